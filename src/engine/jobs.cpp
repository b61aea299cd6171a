#include "engine/jobs.h"

#include <atomic>
#include <cstring>

#include "engine/images.h"
#include "engine/registry.h"

namespace morva {

namespace {

ImageBuffer* orEmpty(ImageBuffer* img) { return img ? img : &emptyImage; }

uint32_t tileCount(uint32_t log2Side) { return 1u << (log2Side - (log2Side < 4 ? log2Side : 4)); }

void clearFrameHeader(KernelFrame& f, KernelJob* job, uint32_t mode) {
    f.job = job;
    f.mode = mode;
    f.x0 = f.y0 = f.x1 = f.y1 = 0;
    f.tileX = f.tileY = 0;
    f.targetTile = f.source1Tile = f.source2Tile = f.source3Tile = nullptr;
}

bool isChainTarget(const JobBatch& b, const ImageBuffer* img) {
    for (const KernelJob* j = b.head; j; j = j->chainNext)
        if (j->target == img) return true;
    return false;
}

// A tile job may follow the chain only where running it tile by tile behind the others gives what
// running it alone would: it must take the chain's last result as its first source (that is the
// operand the scratch tile stands for), must not read any other chain target (those are never
// written), and must cover the same tile grid. The scratch tiles hold 1 KiB, so the last target's
// pixels must be at most 32 bits wide.
bool canJoinChain(const JobBatch& b, const KernelJob* job) {
    const ImageBuffer* last = b.lastTarget;
    if (!(job->dispatchFlags & DispatchChain) || job->source1 != last) return false;
    if (isChainTarget(b, job->source2) || isChainTarget(b, job->source3)) return false;
    if (job->target->log2Width != last->log2Width || job->target->log2Height != last->log2Height) return false;
    return log2Bpp(last) <= 5;
}

bool hasPixels(const ImageBuffer* img) { return img == &emptyImage || img->data != nullptr; }

// Every image the batch reads from memory and the image it writes must have pixels; a missing one
// means an earlier allocation failed, and running the kernels would touch null memory.
bool batchReady(const JobBatch& b) {
    if (!b.lastTarget->data) return false;
    for (const KernelJob* j = b.head; j; j = j->chainNext) {
        if (j == b.head && !hasPixels(j->source1)) return false;
        if (!hasPixels(j->source2) || !hasPixels(j->source3)) return false;
    }
    return true;
}

void appendInflight(EngineCore& core, KernelJob* head) {
    head->inflightNext = nullptr;
    if (core.inflight.tail) core.inflight.tail->inflightNext = head;
    else core.inflight.head = head;
    core.inflight.tail = head;
}

// Runs an item on this thread when no work item could be allocated for it.
void runItemHere(KernelJob* head, KernelJob* tail, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    WorkItem item;
    item.run = runBatchItem;
    item.job = head;
    item.lastJob = tail;
    item.x0 = x0;
    item.y0 = y0;
    item.x1 = x1;
    item.y1 = y1;
    item.owner = 0;
    item.taskArg = nullptr;
    alignas(64) KernelFrame frame;
    runBatchItem(&item, &frame);
}

}  // namespace

KernelJob* newJob(EngineCore& core, uint32_t opcode, ImageBuffer* target, ImageBuffer* source1,
                  ImageBuffer* source2, ImageBuffer* source3) {
    auto* job = static_cast<KernelJob*>(poolTake(core.jobPool));
    if (!job) return nullptr;
    // Zeroed so that no parameter of an earlier job leaks into this one.
    memset(static_cast<void*>(job), 0, sizeof(KernelJob));
    KernelFn fn = lookupKernel(opcode);
    job->kernel = fn ? fn : noopKernel;
    job->opcode = opcode;
    job->target = orEmpty(target);
    job->source1 = orEmpty(source1);
    job->source2 = orEmpty(source2);
    job->source3 = orEmpty(source3);
    retainImage(job->target);
    retainImage(job->source1);
    retainImage(job->source2);
    retainImage(job->source3);
    return job;
}

void freeJob(EngineCore& core, KernelJob* job) {
    releaseImage(core, job->target);
    releaseImage(core, job->source1);
    releaseImage(core, job->source2);
    releaseImage(core, job->source3);
    poolGive(core.jobPool, job);
}

void submitJob(JobScope& scope, KernelJob* job) {
    if (!job) return;
    EngineCore& core = scope.core;
    retireFinished(core);
    job->dispatchFlags = dispatchFlagsFor(job->opcode, job->target->log2Width, job->target->log2Height);
    job->chainNext = nullptr;
    job->inflightNext = nullptr;
    {
        alignas(64) KernelFrame frame;
        clearFrameHeader(frame, job, ModePrepare);
        job->kernel(&frame);
    }
    JobBatch& b = core.pendingBatch;
    if (job->dispatchFlags & DispatchTile) {
        if (b.count && !canJoinChain(b, job)) dispatchPending(scope);
        if (b.count) b.tail->chainNext = job;
        else b.head = job;
        b.tail = job;
        ++b.count;
        b.lastTarget = job->target;
        if (b.count >= MaxChainJobs) dispatchPending(scope);
    } else {
        dispatchPending(scope);
        b = JobBatch{job, job, 1, job->target};
        dispatchPending(scope);
    }
}

uint32_t workersInUse(const uint8_t* workerExcluded, uint32_t count) {
    if (!workerExcluded) return count ? count : 1;
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) n += workerExcluded[i] != 1;
    return n ? n : 1;
}

SplitPlan planSplit(uint32_t workers, uint8_t dispatchFlags, uint32_t log2Width, uint32_t log2Height) {
    uint32_t tx = log2Width - (log2Width < 4 ? log2Width : 4);
    uint32_t ty = log2Height - (log2Height < 4 ? log2Height : 4);
    bool byColumns = (dispatchFlags & DispatchTile) ? tx > ty : (dispatchFlags & DispatchBandColumns) != 0;
    SplitPlan p{1, 1, 1u << tx, 1u << ty};
    const uint32_t t = byColumns ? tx : ty, lines = 1u << t;
    uint32_t parts;
    if (workers == 0 || (workers & (workers - 1)) == 0) {
        // A power of two of workers: 2^k parts of equal size, k = log2 of the workers.
        uint32_t k = 0;
        while ((1u << k) < workers) ++k;
        parts = 1u << (k < t ? k : t);
    } else {
        // Any other count: one run of whole tile lines per worker, so none of them idles while another
        // runs two parts (2^ceil(log2 n) parts would give some workers two).
        parts = workers < lines ? workers : lines;
    }
    if (byColumns) p.columnParts = parts;
    else p.rowParts = parts;
    return p;
}

void dispatchPending(JobScope& scope) {
    EngineCore& core = scope.core;
    // Detached first: making room for the target's pixels may call back into the result cache,
    // which may dispatch again; it must find nothing pending.
    JobBatch b = core.pendingBatch;
    core.pendingBatch = JobBatch{};
    if (!b.count) return;
    KernelJob* head = b.head;
    WorkerPool& pool = core.workers;
    uint32_t n = workersInUse(scope.workerExcluded, pool.count);
    if (n > pool.count) n = pool.count;
    bool ready = ensureImageData(scope.memory, b.lastTarget) && batchReady(b);
    SplitPlan plan = planSplit(n, head->dispatchFlags, b.lastTarget->log2Width, b.lastTarget->log2Height);
    head->workTotal = ready ? plan.columnParts * plan.rowParts : 0;
    std::atomic_ref<uint32_t>(head->workDone).store(0, std::memory_order_relaxed);
    appendInflight(core, head);
    if (!ready) {
        // Retires at the next retire without running; the render loop learns of it from the flag.
        core.allocationFailed = true;
        return;
    }
    helpAndWait(pool);
    uint32_t current = 0;
    for (uint32_t c = 0; c < plan.columnParts; ++c)
        for (uint32_t r = 0; r < plan.rowParts; ++r) {
            uint32_t x0 = splitBound(plan.tileColumns, plan.columnParts, c);
            uint32_t x1 = splitBound(plan.tileColumns, plan.columnParts, c + 1);
            uint32_t y0 = splitBound(plan.tileRows, plan.rowParts, r);
            uint32_t y1 = splitBound(plan.tileRows, plan.rowParts, r + 1);
            WorkItem* item = takeWorkItem(pool, current);
            if (item) {
                item->run = runBatchItem;
                item->job = head;
                item->lastJob = b.tail;
                item->x0 = x0;
                item->y0 = y0;
                item->x1 = x1;
                item->y1 = y1;
                item->owner = current;
                item->taskArg = nullptr;
                pushWorkItem(pool, item);
            } else {
                runItemHere(head, b.tail, x0, y0, x1, y1);
            }
            current = current + 1 == n ? 0 : current + 1;
        }
}

void finishJobs(JobScope& scope) {
    dispatchPending(scope);
    helpAndWait(scope.core.workers);
    retireFinished(scope.core);
}

void retireFinished(EngineCore& core) {
    while (KernelJob* head = core.inflight.head) {
        if (std::atomic_ref<uint32_t>(head->workDone).load(std::memory_order_acquire) != head->workTotal) break;
        core.inflight.head = head->inflightNext;
        if (!core.inflight.head) core.inflight.tail = nullptr;
        for (KernelJob* j = head; j;) {
            KernelJob* next = j->chainNext;
            freeJob(core, j);
            j = next;
        }
    }
}

void discardPendingBatch(EngineCore& core) {
    for (KernelJob* j = core.pendingBatch.head; j;) {
        KernelJob* next = j->chainNext;
        freeJob(core, j);
        j = next;
    }
    core.pendingBatch = JobBatch{};
}

void runJobInline(KernelJob* job) {
    ImageBuffer* t = job->target;
    job->dispatchFlags = dispatchFlagsFor(job->opcode, t->log2Width, t->log2Height);
    uint32_t cols = tileCount(t->log2Width), rows = tileCount(t->log2Height);
    alignas(64) KernelFrame frame;
    if (!(job->dispatchFlags & DispatchTile)) {
        clearFrameHeader(frame, job, ModeInline);
        frame.x1 = cols;
        frame.y1 = rows;
        job->kernel(&frame);
        return;
    }
    clearFrameHeader(frame, job, ModePrepare);
    job->kernel(&frame);
    const TileWalk target = tileWalk(t), source1 = tileWalk(job->source1), source2 = tileWalk(job->source2),
                   source3 = tileWalk(job->source3);
    for (uint32_t ty = 0; ty < rows; ++ty)
        for (uint32_t tx = 0; tx < cols; ++tx) {
            clearFrameHeader(frame, job, ModeTile);
            frame.x1 = cols;
            frame.y1 = rows;
            frame.tileX = tx;
            frame.tileY = ty;
            frame.targetTile = target.at(tx, ty);
            frame.source1Tile = source1.at(tx, ty);
            frame.source2Tile = source2.at(tx, ty);
            frame.source3Tile = source3.at(tx, ty);
            job->kernel(&frame);
        }
}

}  // namespace morva
