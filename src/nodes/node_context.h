// The records of graph evaluation: pending output requests and set-input batches, the bit sets over
// nodes they carry, and the record a node is evaluated through.
#pragma once
#include <cstdint>

#include "engine/engine.h"
#include "params/node_decode.h"

struct MorvaHandle;

namespace morva {

// A set of node indices with the first and after-last marked indices kept up to date.
struct NodeSet {
    uint32_t first;      // N when empty
    uint32_t afterLast;  // 0 when empty
    uint32_t* words;     // N / 32 + 1 words
    bool has(uint32_t i) const { return (words[i >> 5] >> (i & 31)) & 1; }
    // has() for any index, checked against the marked range first.
    bool contains(uint32_t i) const { return i >= first && i < afterLast && has(i); }
    void add(uint32_t i) {
        words[i >> 5] |= 1u << (i & 31);
        if (i < first) first = i;
        if (i + 1 > afterLast) afterLast = i + 1;
    }
    void remove(uint32_t i) { words[i >> 5] &= ~(1u << (i & 31)); }
};

// Effective inputs of a node whose input set depends on its parameters, and its evaluated header.
struct SlotEntry {
    uint32_t inputs[3];
    uint32_t count;
    NodeParamsHeader header;
};

struct SetInputEntry {
    uint32_t input;
    uint32_t valueSlot;
    uint32_t wordCount;
    uint32_t words[4];
    void* userData;
};

constexpr uint32_t SetInputBatchEntries = 16;

enum RequestKind : uint32_t { KindOutputs = 0, KindHint = 0x10, KindSetInput = 0x100 };

struct OutputRequest {
    uint32_t kind;
    MorvaHandle* handle;
    void* allocation;
    OutputRequest* next;
    OutputRequest** link;
    NodeSet needed;      // nodes this request computes (for a batch: the nodes it invalidates)
    SlotEntry* slotTable;
    NodeSet targets;     // nodes of outputs not yet delivered
    void* userData;
    uint32_t* outputList;
    uint32_t outputListCount;
    uint32_t position;
    uint32_t scan;
    uint32_t trimState;  // bit 0: compute only nodes marked for the current output; bits 1..: ordinal
    uint64_t totalCost;
    SetInputEntry* entries;  // set-input batches only
    uint32_t entryCount;
    uint32_t progressFirst;  // first node of the scan, for progress reports
    bool isBatch() const { return (kind & KindSetInput) != 0; }
    bool isHint() const { return (kind & KindHint) != 0; }
};

// Input slot states of an evaluation record.
enum EvalInputState : uint32_t { InputEmpty = 0, InputInlined = 1, InputCached = 2, InputUnresolved = 3 };

struct EvalRecord;

struct EvalInput {
    uint32_t state;
    uint32_t node;
    EvalRecord* inlined;  // state 1
    ImageBuffer* image;   // state 2: the cached input's image
};

// One per node being evaluated, on the render thread's stack.
struct EvalRecord {
    EvalRecord* parent;
    NodeParams* params;
    uint32_t node;
    uint8_t cursor;
    uint8_t walkFlags;   // bit 1: an input is handed out
    uint8_t leaf;
    bool bad;            // the record could not be decoded: the node yields a zero image
    EvalInput inputs[3];
    ImageBuffer* result; // the result of an inlined node
    // Further inputs named by the parameters (pattern and per-pixel nodes).
    const uint32_t* extraInputs;
    uint32_t extraInputCount;
};

// The cached result of any node (its image, brought back first when it is handed out to the host),
// or null when it has none: how a node reads inputs named by its parameters.
using CachedResultFn = ImageBuffer* (*)(MorvaHandle* h, uint32_t node);

// What a node setup works with.
struct NodeContext {
    MorvaHandle* handle;
    JobScope& scope;
    OutputRequest* request;
    EvalRecord& record;
    CachedResultFn cachedResult;
    // Input images by input slot (null when absent), one reference held by the caller.
    ImageBuffer* input(uint32_t slot) const {
        const EvalInput& in = record.inputs[slot];
        if (in.state == InputInlined) return in.inlined ? in.inlined->result : nullptr;
        if (in.state == InputCached) return in.image;
        return nullptr;
    }
};

}  // namespace morva
