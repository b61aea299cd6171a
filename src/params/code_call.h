// How the engine calls the native routines of a package: the CodeState each call goes through and
// the call itself. The records routines see are in format/call_block.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "format/call_block.h"
#include "format/constant_pool.h"

namespace morva {

// Fills a view for an image of the given log2 size whose pixels start at `data`.
void fillImageView(InputImageView& view, const uint8_t* data, const ImageBuffer* image,
                   uint32_t log2Width, uint32_t log2Height);

// The parsed package fields this call path uses (a copy of the handle's package view).
struct CodePackageView {
    const uint8_t* base;         // package start; every package-data offset counts from here
    const uint32_t* nodeOffsets; // byte offset of each node record, by node index
    uint32_t nodeCount;
    uint32_t variableSlots;      // n: package slots after the 16 header slots (a power of two)
};

// The record every call into package code goes through. One thread at a time uses a CodeState; each
// takes whole cache lines, so the states of workers side by side in one array never share a line
// (every call writes its result into the call block).
struct alignas(64) CodeState {
    CodePackageView package;
    const uint8_t* codeBase;     // executable copy of the code section (null when there is none)
    uint32_t codeSize;           // bytes of code; offsets at or beyond it are refused
    uint32_t unused;
    CallBlock call;
};
static_assert(offsetof(CodeState, call) % 16 == 0);

// Sets up a CodeState over executable code, constant data and a VariableArea.
void initCodeState(CodeState& state, const CodePackageView& package, const uint8_t* codeBase,
                   uint32_t codeSize, const void* constants, void* variables);

// Calls the routine at codeBase + offset with the constant pool and the state's call block. A routine
// offset outside the code section is not called (false): a malformed package must not send the engine
// into arbitrary memory. The result is in state.call.result afterwards.
bool callPackageCode(CodeState& state, uint32_t offset);

// Result lanes as floats / words.
inline float resultLane(const CodeState& state, int lane) {
    float v;
    __builtin_memcpy(&v, state.call.result + 4 * lane, 4);
    return v;
}
inline uint32_t resultWord(const CodeState& state, int lane) {
    uint32_t v;
    __builtin_memcpy(&v, state.call.result + 4 * lane, 4);
    return v;
}

}  // namespace morva
