#include "engine/engine.h"

#include "engine/jobs.h"

namespace morva {

namespace {
const HostCallbacks kDefaultCallbacks{};
}

bool engineInit(EngineCore& core, const HostCallbacks* callbacks, uint32_t workerCount) {
    if (!callbacks) callbacks = &kDefaultCallbacks;
    core.callbacks = callbacks;
    core.allocationFailed = false;
    core.pendingBatch = JobBatch{};
    core.inflight = InflightList{};
    poolInit(core.jobPool, sizeof(KernelJob), JobsPerBlock, callbacks);
    poolInit(core.imagePool, sizeof(ImageBuffer), ImageHeadersPerBlock, callbacks);
    poolInit(core.scratchImagePool, sizeof(ImageBuffer), ScratchHeadersPerBlock, callbacks);
    return startWorkers(core.workers, workerCount, callbacks);
}

void engineRelease(EngineCore& core) {
    // Workers may still be running jobs of the last batch: the job records must outlive them, so
    // wait first and free the pools afterwards.
    helpAndWait(core.workers);
    core.pendingBatch = JobBatch{};
    core.inflight = InflightList{};
    poolRelease(core.imagePool);
    poolRelease(core.jobPool);
    // Threads first: their idle signal is worker 0's semaphore.
    for (uint32_t i = core.workers.count; i-- > 0;) stopWorker(core.workers.workers[i]);
    core.workers.count = 0;
    poolRelease(core.scratchImagePool);
}

}  // namespace morva
