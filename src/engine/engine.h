// The context's job machinery: its workers, the record pools behind jobs and image headers, the
// batch being collected and the jobs in flight. Everything here is used by the thread that runs a
// handle's render loop (worker 0) and, for work items only, by the worker threads.
#pragma once
#include <cstdint>

#include "core/memory.h"
#include "engine/image_memory.h"
#include "engine/job.h"
#include "engine/pool.h"
#include "engine/worker_pool.h"

namespace morva {

constexpr uint32_t JobsPerBlock = 16;
constexpr uint32_t ImageHeadersPerBlock = 32;
constexpr uint32_t ScratchHeadersPerBlock = 128;

// Jobs submitted and not yet dispatched: a tile chain (linked through chainNext) or one band job.
struct JobBatch {
    KernelJob* head;
    KernelJob* tail;
    uint32_t count;
    ImageBuffer* lastTarget;
};

// Head jobs of dispatched batches, oldest first (linked through inflightNext).
struct InflightList {
    KernelJob* head;
    KernelJob* tail;
};

struct EngineCore {
    WorkerPool workers;
    RecordPool jobPool;          // KernelJob records
    JobBatch pendingBatch;
    InflightList inflight;
    RecordPool imagePool;        // long-lived ImageBuffer headers (cache entries, handed-out results)
    RecordPool scratchImagePool; // ImageBuffer headers made while building jobs
    const HostCallbacks* callbacks;
    // Set when a batch could not run because an image it writes or reads has no pixel memory (an
    // allocation failed); the render loop reads and clears it to report the failure.
    bool allocationFailed;
};

// Sets up the pools and starts workers 1..workerCount-1 (clamped to 1..32; the caller is worker 0).
// False on failure, with everything made so far released again.
bool engineInit(EngineCore& core, const HostCallbacks* callbacks, uint32_t workerCount);
// Context release: waits until every worker is idle (running worker 0's share on this thread), frees
// the job and long-lived header pools, stops every worker, frees the scratch header pool.
void engineRelease(EngineCore& core);

// What building and running jobs needs of the handle that renders: the context's machinery, the
// handle's image memory and its worker exclusion bytes (bytes 4.. of the hard-resources record in
// force: byte i excludes worker i when it is 1; null allows every worker).
struct JobScope {
    EngineCore& core;
    ImageMemory& memory;
    const uint8_t* workerExcluded;
};

}  // namespace morva
