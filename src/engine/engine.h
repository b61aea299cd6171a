// The context's job machinery (record pools, workers, the pending batch, in-flight jobs) and a
// handle's image memory. Placeholder: the runtime core replaces these records with the real ones.
#pragma once
#include <cstdint>

#include "interface/memory.h"

namespace morva {

struct EngineCore {
    HostCallbacks* callbacks;
    uint32_t workerCount;
};

// Starts `workerCount` workers (worker 0 is the caller) and sets up the pools. False on failure,
// with everything already made released again.
bool engineInit(EngineCore& core, HostCallbacks* callbacks, uint32_t workerCount);
void engineRelease(EngineCore& core);

struct ImageMemory {
    HostCallbacks* callbacks;
};

bool imageMemoryInit(ImageMemory& mem, HostCallbacks* callbacks);
void imageMemoryRelease(ImageMemory& mem);

}  // namespace morva
