// Engine memory: every allocation goes through host callback slot 5 and every free through slot 6 when
// they are set, else through the platform's aligned allocation.
#pragma once
#include <cstddef>
#include <cstdint>

namespace morva {

enum CallbackSlot : int {
    SlotProgress = 0, SlotUnused1 = 1, SlotOutputReady = 2, SlotBudgetExceeded = 3, SlotJobDone = 4,
    SlotAllocate = 5, SlotRelease = 6, SlotUnused7 = 7, SlotOutputLevelBuffer = 8,
    SlotImageInputAcquire = 9, SlotImageInputRelease = 10, SlotCacheSwap = 11, SlotNodeStep = 12,
    CallbackSlotCount = 13,
};

// The 13 host callback slots; null means the default behaviour.
struct HostCallbacks {
    void* slot[CallbackSlotCount];
};

using AllocateFn = void* (*)(size_t size, size_t alignment);
using ReleaseFn = void (*)(void* p);

// Allocates `size` bytes aligned to `alignment` (a power of two, at least 8). Null on failure.
void* memAlloc(const HostCallbacks& cb, size_t size, size_t alignment);
// Frees what memAlloc gave; null is passed on to the host's release callback, ignored otherwise.
void memFree(const HostCallbacks& cb, void* p);

}  // namespace morva
