#include "engine/engine.h"

namespace morva {

bool engineInit(EngineCore& core, HostCallbacks* callbacks, uint32_t workerCount) {
    core.callbacks = callbacks;
    core.workerCount = workerCount;
    return true;
}

void engineRelease(EngineCore&) {}

bool imageMemoryInit(ImageMemory& mem, HostCallbacks* callbacks) {
    mem.callbacks = callbacks;
    return true;
}

void imageMemoryRelease(ImageMemory&) {}

}  // namespace morva
