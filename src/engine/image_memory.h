// A handle's image memory: pixel blocks in power-of-two size classes 0..32, each behind a 64-byte
// block header, recycled through one free list per class under a critical section and counted
// (headers included) against the handle's budget.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/memory.h"
#include "engine/image.h"
#include "platform/platform.h"

namespace morva {

struct EngineCore;
struct ImageMemory;

constexpr uint32_t SizeClassCount = 33;
constexpr size_t ImageBlockHeaderBytes = 64;
constexpr uint64_t UnlimitedBudget = ~uint64_t(0);

// The 64-byte header in front of every pixel block. `owner` lets a released image find its way back
// to the free lists of the handle that allocated it.
struct ImageBlock {
    ImageBlock* nextFree;
    uint64_t sizeClass;
    uint64_t blockSize; // bytes obtained from the host, header included
    ImageMemory* owner;
    uint8_t pad[32];
};
static_assert(sizeof(ImageBlock) == ImageBlockHeaderBytes, "pixels start 64 bytes into the block");

// Calls from the budget path into the handle's result cache. A null function does nothing
// (hasPendingRequests then answers false).
struct ImageMemoryHooks {
    void* owner;
    bool (*hasPendingRequests)(void* owner);
    void (*trimCache)(void* owner, uint64_t goal);
    void (*dropAllCached)(void* owner); // every cached result and the scratch memory manager
    void (*budgetExceeded)(void* owner, uint32_t which);
};

struct ImageMemory {
    Mutex lock;                           // guards the free lists and the amount in use
    ImageBlock* freeLists[SizeClassCount];
    uint64_t imageMemoryInUse;            // every block obtained and not given back, free-listed too
    uint64_t imageMemoryBudget;           // UnlimitedBudget when the host gave 0
    uint64_t secondaryInUse;              // nothing is counted against the second budget
    uint64_t secondaryBudget;
    bool trimRunning;                     // guards the trim against re-entry
    const HostCallbacks* callbacks;
    EngineCore* core;                     // whose finished jobs the budget path retires; may be null
    ImageMemoryHooks hooks;
};

// Empty free lists, nothing in use, unlimited budgets, no hooks. False when the critical section
// cannot be made.
bool imageMemoryInit(ImageMemory& mem, const HostCallbacks* callbacks, EngineCore* core);
// Frees every free-listed block and deletes the critical section. Blocks still held by images are
// not touched (their images must be gone first).
void imageMemoryRelease(ImageMemory& mem);

// Budgets as the host gives them: 0 means unlimited.
void imageMemorySetBudgets(ImageMemory& mem, uint64_t budget, uint64_t secondary);

// The smallest class c with 2^c >= bytes; 0 bytes gives class 1. SizeClassCount when too large.
uint32_t sizeClassFor(uint64_t bytes);

// Pixel memory for `bytes` bytes (64-byte aligned), from the class's free list or a new block.
// Null when the request is too large or the host allocation fails.
void* imageAlloc(ImageMemory& mem, uint64_t bytes);
// Obtains a new block of `size` bytes (header included) for class `sizeClass`, making room under the
// budget first. Returns the block header, or null when the host allocation fails.
ImageBlock* blockAlloc(ImageMemory& mem, uint64_t size, uint32_t sizeClass);
// Puts the block behind `pixels` back on its owner's free list.
void imageFree(void* pixels);
// Gives every free-listed block back to the host.
void freeCachedBlocks(ImageMemory& mem);

// Cache transfer between handles: `dst` takes over the amounts in use of `src`, whose become 0.
void transferImageMemory(ImageMemory& dst, ImageMemory& src);
// Makes the owned pixel block of `image` (a result moved to another handle) return to `mem`'s free
// lists when it is released, instead of to the handle it came from, which may be gone by then.
void adoptImageData(ImageMemory& mem, ImageBuffer* image);

inline ImageBlock* blockOf(void* pixels) {
    return reinterpret_cast<ImageBlock*>(static_cast<uint8_t*>(pixels) - ImageBlockHeaderBytes);
}

}  // namespace morva
