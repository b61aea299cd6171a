// The workers of a context. Worker 0 is the thread that runs the render loop: it has queues like the
// others but no thread, and runs its share inside helpAndWait. Workers 1..n-1 are threads that sleep on
// their own semaphore and take work items from a lock-free queue; finished items go back through a
// second queue to the dispatcher, which reuses them.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/memory.h"
#include "engine/job.h"
#include "engine/mpsc_queue.h"
#include "platform/platform.h"

namespace morva {

constexpr uint32_t MaxWorkers = 32;

struct WorkItem;
struct Worker;
// Runs one item on the worker that popped it; `frame` is that worker's kernel frame.
using WorkRunFn = void (*)(WorkItem* item, KernelFrame* frame);

// A rectangle of one batch (in tiles, end exclusive) for one worker. Made on demand, then recycled
// between the worker's two queues; freed only when the worker stops.
struct alignas(16) WorkItem : QueueNode {
    WorkRunFn run;
    KernelJob* job;     // head job of the batch
    KernelJob* lastJob; // tail job of the batch
    uint32_t x0, y0, x1, y1;
    uint32_t owner;     // the worker the item belongs to
    void* taskArg;      // for items that run something other than a batch
};

// Where work items come from and go back to: host slots 5 and 6.
struct WorkerHooks {
    const HostCallbacks* callbacks;
};

struct Worker {
    MpscQueue recycled;              // finished items: the worker pushes, the dispatcher pops
    MpscQueue work;                  // items to run: the dispatcher pushes, the worker pops
    Thread thread;                   // not started for worker 0
    Semaphore semaphore;             // initial 0, maximum 64
    std::atomic<uint32_t> running{0};
    alignas(64) std::atomic<uint32_t> busy{0}; // items pushed and not yet finished
    Semaphore* idleSignal;           // worker 0's semaphore; null for worker 0
    uint32_t index;
    const WorkerHooks* hooks;
};

struct WorkerPool {
    uint32_t count;
    Worker workers[MaxWorkers];
    WorkerHooks hooks;
};

// Sets up workers 0..count-1 and starts a thread for each but the first. On failure every worker
// already started is stopped again and false is returned.
bool startWorkers(WorkerPool& pool, uint32_t count, const HostCallbacks* callbacks);
// Stops the worker: clears `running`, wakes it, joins its thread, closes its semaphore and frees the
// items left in its recycled queue. Its work queue must be empty.
void stopWorker(Worker& worker);

// On the render thread: runs worker 0's items until every worker has finished all of its items.
void helpAndWait(WorkerPool& pool);

// Takes a recycled item of `worker` or allocates one; null only when the allocation fails.
WorkItem* takeWorkItem(WorkerPool& pool, uint32_t worker);
// Queues a filled item on its owner's work queue and wakes that worker.
void pushWorkItem(WorkerPool& pool, WorkItem* item);

// Queues fn(item, frame) on `worker` with `arg` in item->taskArg (render thread only). False when no
// item could be had; nothing is queued then.
bool queueWorkerTask(WorkerPool& pool, uint32_t worker, WorkRunFn fn, void* arg);

// Runs one batch item: band call, or tile calls along the batch's tile chain, then counts it done.
void runBatchItem(WorkItem* item, KernelFrame* frame);

}  // namespace morva
