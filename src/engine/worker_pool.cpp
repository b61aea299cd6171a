#include "engine/worker_pool.h"

#include <emmintrin.h>

#include <memory>
#include <new>

#include "engine/fpmode.h"
#include "platform/platform.h"

namespace morva {

namespace {

constexpr int32_t WorkerSemaphoreMax = 64;

// How long a thread that ran out of work keeps looking before it sleeps on its semaphore. Batches
// follow each other closely while a graph renders, and waking a sleeping thread costs tens of
// microseconds (far more on virtual machines): about as long as a whole memory-bound job takes on
// many workers. A thread that leaves its wait early leaves the semaphore's count behind; its next
// wait then returns at once and it looks at its queue again, which is harmless.
constexpr uint64_t SpinMicroseconds = 50;

// Spins until `ready()` holds or the spin time is over; true when it holds.
template <class Ready>
bool spinFor(Ready ready) {
    const uint64_t start = counterNow(), limit = counterFrequency() * SpinMicroseconds / 1000000;
    for (;;) {
        for (int i = 0; i < 16; ++i) {
            if (ready()) return true;
            _mm_pause();
        }
        if (counterNow() - start > limit) return false;
    }
}

bool allIdle(const WorkerPool& pool) {
    for (uint32_t i = 0; i < pool.count; ++i)
        if (pool.workers[i].busy.load(std::memory_order_acquire) != 0) return false;
    return true;
}

void runItems(Worker& w, KernelFrame* frame) {
    while (QueueNode* node = w.work.pop()) {
        auto* item = static_cast<WorkItem*>(node);
        item->run(item, frame);
        w.recycled.push(item);
        w.recycled.count.fetch_add(1, std::memory_order_relaxed);
        // Release: whoever sees busy drop also sees the item's pixels and the recycled push.
        w.busy.fetch_sub(1, std::memory_order_release);
        w.work.count.fetch_sub(1, std::memory_order_relaxed);
    }
}

void* workerMain(void* arg) {
    auto& w = *static_cast<Worker*>(arg);
    enterKernelFpMode();
    // The frame holds the two chain tiles; it lives on this thread's stack for the thread's life.
    alignas(64) KernelFrame frame;
    while (w.running.load(std::memory_order_acquire)) {
        runItems(w, &frame);
        if (w.idleSignal) w.idleSignal->release();
        if (spinFor([&] { return w.work.count.load(std::memory_order_acquire) != 0 ||
                                 !w.running.load(std::memory_order_relaxed); }))
            continue;
        w.semaphore.wait();
    }
    return nullptr;
}

}  // namespace

bool startWorkers(WorkerPool& pool, uint32_t count, const HostCallbacks* callbacks) {
    if (count < 1) count = 1;
    if (count > MaxWorkers) count = MaxWorkers;
    pool.hooks.callbacks = callbacks;
    pool.count = 0;
    for (uint32_t i = 0; i < count; ++i) {
        Worker& w = pool.workers[i];
        w.recycled.init();
        w.work.init();
        w.thread.started = false;
        w.busy.store(0, std::memory_order_relaxed);
        w.idleSignal = i > 0 ? &pool.workers[0].semaphore : nullptr;
        w.index = i;
        w.hooks = &pool.hooks;
        bool ok = w.semaphore.create(0, WorkerSemaphoreMax);
        if (ok) {
            w.running.store(1, std::memory_order_release);
            if (i > 0 && !w.thread.start(workerMain, &w)) {
                w.running.store(0, std::memory_order_relaxed);
                w.semaphore.destroy();
                ok = false;
            }
        }
        if (!ok) {
            // Workers above 0 first: they signal worker 0's semaphore until they end.
            while (i > 0) stopWorker(pool.workers[--i]);
            return false;
        }
        pool.count = i + 1;
    }
    return true;
}

void stopWorker(Worker& w) {
    w.running.store(0, std::memory_order_release);
    w.semaphore.release();
    w.thread.join();
    w.semaphore.destroy();
    while (QueueNode* node = w.recycled.pop()) {
        w.recycled.count.fetch_sub(1, std::memory_order_relaxed);
        memFree(*w.hooks->callbacks, static_cast<WorkItem*>(node));
    }
}

void helpAndWait(WorkerPool& pool) {
    if (pool.count == 0) return;
    Worker& w0 = pool.workers[0];
    alignas(64) KernelFrame frame;
    for (;;) {
        runItems(w0, &frame);
        if (allIdle(pool)) return;
        if (spinFor([&] { return w0.work.count.load(std::memory_order_acquire) != 0 || allIdle(pool); })) continue;
        w0.semaphore.wait();
    }
}

WorkItem* takeWorkItem(WorkerPool& pool, uint32_t worker) {
    Worker& w = pool.workers[worker];
    if (QueueNode* node = w.recycled.pop()) {
        w.recycled.count.fetch_sub(1, std::memory_order_relaxed);
        return static_cast<WorkItem*>(node);
    }
    void* p = memAlloc(*pool.hooks.callbacks, sizeof(WorkItem), alignof(WorkItem));
    if (!p) return nullptr;
    auto* item = new (p) WorkItem;
    item->owner = worker;
    return item;
}

void pushWorkItem(WorkerPool& pool, WorkItem* item) {
    Worker& w = pool.workers[item->owner];
    w.busy.fetch_add(1, std::memory_order_relaxed);
    w.work.push(item);
    w.work.count.fetch_add(1, std::memory_order_relaxed);
    // A release beyond the maximum fails harmlessly: the count is then already non-zero, so the
    // worker looks at its queue again before it sleeps.
    w.semaphore.release();
}

bool queueWorkerTask(WorkerPool& pool, uint32_t worker, WorkRunFn fn, void* arg) {
    if (worker >= pool.count) return false;
    WorkItem* item = takeWorkItem(pool, worker);
    if (!item) return false;
    item->run = fn;
    item->job = nullptr;
    item->lastJob = nullptr;
    item->x0 = item->y0 = item->x1 = item->y1 = 0;
    item->owner = worker;
    item->taskArg = arg;
    pushWorkItem(pool, item);
    return true;
}

void runBatchItem(WorkItem* item, KernelFrame* frame) {
    KernelJob* head = item->job;
    frame->x0 = item->x0;
    frame->y0 = item->y0;
    frame->x1 = item->x1;
    frame->y1 = item->y1;
    if (!(head->dispatchFlags & DispatchTile)) {
        frame->job = head;
        frame->mode = ModeBand;
        frame->tileX = frame->tileY = 0;
        frame->targetTile = frame->source1Tile = frame->source2Tile = frame->source3Tile = nullptr;
        head->kernel(frame);
    } else {
        // The tile walks of every job of the chain, worked out once per item rather than per tile.
        struct Walks {
            TileWalk target, source1, source2, source3;
        } walks[MaxChainJobs];
        uint32_t jobs = 0;
        for (KernelJob* j = head; j && jobs < MaxChainJobs; j = j->chainNext)
            walks[jobs++] = {tileWalk(j->target), tileWalk(j->source1), tileWalk(j->source2), tileWalk(j->source3)};
        frame->mode = ModeTile;
        if (jobs == 1) {
            // A lone job: only the tile position and the four tile addresses change from call to call.
            const Walks& w = walks[0];
            frame->job = head;
            for (uint32_t ty = item->y0; ty < item->y1; ++ty)
                for (uint32_t tx = item->x0; tx < item->x1; ++tx) {
                    frame->tileX = tx;
                    frame->tileY = ty;
                    frame->targetTile = w.target.at(tx, ty);
                    frame->source1Tile = w.source1.at(tx, ty);
                    frame->source2Tile = w.source2.at(tx, ty);
                    frame->source3Tile = w.source3.at(tx, ty);
                    head->kernel(frame);
                }
        } else {
            for (uint32_t ty = item->y0; ty < item->y1; ++ty)
                for (uint32_t tx = item->x0; tx < item->x1; ++tx) {
                    uint8_t* previous = nullptr;
                    uint32_t scratch = 1; // the second chain tile first, then alternating
                    uint32_t k = 0;
                    for (KernelJob* j = head; k < jobs; j = j->chainNext, ++k) {
                        const Walks& w = walks[k];
                        frame->job = j;
                        frame->tileX = tx;
                        frame->tileY = ty;
                        uint8_t* out;
                        if (k + 1 < jobs) {
                            out = frame->chainTiles[scratch];
                            scratch ^= 1;
                        } else {
                            out = w.target.at(tx, ty);
                        }
                        frame->targetTile = out;
                        frame->source1Tile = previous ? previous : w.source1.at(tx, ty);
                        frame->source2Tile = w.source2.at(tx, ty);
                        frame->source3Tile = w.source3.at(tx, ty);
                        j->kernel(frame);
                        previous = out;
                    }
                }
        }
    }
    // Last touch of the job: once the count is full the render thread may retire it.
    std::atomic_ref<uint32_t>(head->workDone).fetch_add(1, std::memory_order_release);
}

}  // namespace morva
