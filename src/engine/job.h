// Kernel jobs, the frame a kernel is called with, and opcodes.
#pragma once
#include <cstdint>

#include "engine/image.h"

namespace morva {

struct KernelFrame;
using KernelFn = void (*)(KernelFrame* frame);

// Opcode 0xFFVV: family FF (7 bits), variant VV.
inline uint32_t opcodeFamily(uint32_t opcode) { return (opcode >> 8) & 0x7F; }
inline uint32_t opcodeVariant(uint32_t opcode) { return opcode & 0xFF; }

enum DispatchFlag : uint8_t {
    DispatchTile = 1,       // kernel works tile by tile
    DispatchChain = 2,      // may follow the previous job in a tile chain
    DispatchBandRows = 4,   // band split by tile rows
    DispatchBandColumns = 8 // band split by tile columns
};

constexpr int KernelParamBytes = 832;
// Tile jobs that feed each other run as one chain of at most this many jobs.
constexpr uint32_t MaxChainJobs = 16;

struct KernelJob {
    alignas(16) uint8_t params[KernelParamBytes]; // the family's parameter block
    uint32_t jobOptions;                          // bit 0 set: no horizontal wrap; bit 1: no vertical wrap
    uint32_t opcode;
    uint8_t dispatchFlags;
    KernelFn kernel;
    ImageBuffer* target;
    ImageBuffer* source1;
    ImageBuffer* source2;
    ImageBuffer* source3;
    KernelJob* chainNext;
    KernelJob* inflightNext;
    uint32_t workTotal;
    uint32_t workDone; // incremented atomically by workers
};

enum KernelMode : uint32_t { ModePrepare = 1, ModeBand = 2, ModeInline = 3, ModeTile = 4 };

// Built on the stack of the thread that calls a kernel.
struct KernelFrame {
    KernelJob* job;
    uint32_t mode;
    uint32_t x0, y0, x1, y1;  // tile rectangle, end exclusive (band and tile calls)
    uint32_t tileX, tileY;    // current tile (tile calls)
    uint8_t* targetTile;
    uint8_t* source1Tile;
    uint8_t* source2Tile;
    uint8_t* source3Tile;
    alignas(64) uint8_t chainTiles[2][1024];
};

// Typed view of a job's parameter block.
template <class T>
inline T* jobParams(KernelJob* job) {
    static_assert(sizeof(T) <= KernelParamBytes, "parameter block too large");
    return reinterpret_cast<T*>(job->params);
}

// The kernel that serves no mode: the registry's filler for variants without work. Inline so that
// kernel tables linked without the registry still name this one function.
inline void noopKernel(KernelFrame*) {}

}  // namespace morva
