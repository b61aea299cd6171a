// The band scheduler: full pages enter a ring in hand-over order; each page is cut into one task per
// 16-column band it touches; a band of a page becomes startable only once no older page is still
// drawing on it, so every band sees pages in ring order. Idle worker slots draw; an evaluator that
// finds the ring full draws too, or sleeps until a task frees room.
#include <emmintrin.h>

#include <cstring>

#include "core/memory.h"
#include "engine/images.h"
#include "nodes/generators/pattern_sched.h"
#include "state/context.h"
#include "state/handle_record.h"

namespace morva {

namespace {

constexpr uint32_t BandWords = PatternMaxBands / 64;
constexpr uint64_t WaitMicroseconds = 2000;
constexpr uint64_t SpinMicroseconds = 30;

bool testBit(const uint64_t* set, uint32_t b) { return (set[b >> 6] >> (b & 63)) & 1; }
void setBit(uint64_t* set, uint32_t b) { set[b >> 6] |= uint64_t(1) << (b & 63); }
void clearBit(uint64_t* set, uint32_t b) { set[b >> 6] &= ~(uint64_t(1) << (b & 63)); }

bool hasCandidate(const PatternScheduler& s) { return s.started < s.count; }
PatternRingEntry& entryAt(PatternScheduler& s, uint32_t i) { return s.ring[(s.head + i) % s.capacity]; }

// The oldest unstarted page becomes the candidate: its bands minus those still drawing.
void makeCandidate(PatternScheduler& s) {
    memset(s.startable, 0, sizeof s.startable);
    memset(s.unstarted, 0, sizeof s.unstarted);
    s.unstartedCount = 0;
    if (!hasCandidate(s)) return;
    const PatternRingEntry& e = entryAt(s, s.started);
    for (uint32_t b = e.firstBand; b < e.endBand; ++b) {
        if (!testBit(e.bands, b)) continue;
        setBit(s.unstarted, b);
        if (!testBit(s.busyBands, b)) setBit(s.startable, b);
        ++s.unstartedCount;
    }
}

bool canTake(const PatternScheduler& s) {
    if (!hasCandidate(s)) return false;
    for (uint32_t w = 0; w < BandWords; ++w)
        if (s.startable[w]) return true;
    return false;
}

bool canPush(const PatternScheduler& s) {
    if (s.count >= s.capacity) return false;
    return !(s.count > s.capacity / 2 && canTake(s));
}

bool takeTask(PatternScheduler& s, PatternTask& t) {
    if (!hasCandidate(s)) return false;
    int32_t band = -1;
    for (int32_t w = int32_t(BandWords) - 1; w >= 0 && band < 0; --w)
        if (s.startable[w]) band = w * 64 + 63 - __builtin_clzll(s.startable[w]);
    if (band < 0) return false;
    const uint32_t b = uint32_t(band);
    PatternRingEntry& e = entryAt(s, s.started);
    t.entry = (s.head + s.started) % s.capacity;
    t.band = b;
    clearBit(s.startable, b);
    clearBit(s.unstarted, b);
    setBit(s.busyBands, b);
    ++e.inProgress;
    if (--s.unstartedCount == 0) {
        ++s.started;
        makeCandidate(s);
    }
    return true;
}

void releaseWaiters(PatternScheduler& s) {
    // One sleeper looks again; the others are woken by later changes or by their timed wait, so a
    // task that ends does not wake every evaluator at once.
    s.changes.fetch_add(1, std::memory_order_release);
    if (s.waiting) s.room.release(1);
}

void finishTask(PatternScheduler& s, const PatternTask& t) {
    clearBit(s.busyBands, t.band);
    s.changes.fetch_add(1, std::memory_order_release);
    PatternRingEntry& done = s.ring[t.entry];
    --done.inProgress;
    ++s.tasksRun;
    if (hasCandidate(s) && (s.head + s.started) % s.capacity != t.entry && testBit(s.unstarted, t.band))
        setBit(s.startable, t.band);
    while (s.count && s.started && entryAt(s, 0).inProgress == 0) {
        PatternRingEntry& old = entryAt(s, 0);
        s.freePages[s.freeCount++] = old.page;
        old.page = -1;
        ++s.pagesDrawn;
        s.head = (s.head + 1) % s.capacity;
        --s.count;
        --s.started;
    }
}

void dispatch(PatternScheduler& s) {
    for (uint32_t i = 1; i < s.usable && canTake(s); ++i) {
        if (s.busyMask & (1u << i)) continue;
        PatternSlot& slot = s.slots[i];
        if (!takeTask(s, slot.task)) break;
        slot.drawPending = true;
        s.busyMask |= 1u << i;
        slot.wake.release();
    }
    if (s.waiting && (s.count < s.capacity || canTake(s))) releaseWaiters(s);
}

// Waits for a change (lock held on entry and on return).
void waitForChange(PatternScheduler& s) {
    ++s.waits;
    ++s.waiting;
    const uint32_t seen = s.changes.load(std::memory_order_acquire);
    s.lock.unlock();
    // Tasks are short: a change usually comes within microseconds, sooner than a sleep and a wake.
    const uint64_t start = counterNow(), spin = counterFrequency() * SpinMicroseconds / 1000000;
    bool changed = false;
    while (!(changed = s.changes.load(std::memory_order_acquire) != seen) && counterNow() - start < spin) _mm_pause();
    if (!changed) s.room.waitFor(WaitMicroseconds);
    s.lock.lock();
    --s.waiting;
}

// Runs one task on this thread (lock held on entry and on return).
void runHere(PatternScheduler& s, const PatternTask& t) {
    dispatch(s);
    s.lock.unlock();
    runPatternTask(s, t);
    s.lock.lock();
    finishTask(s, t);
    dispatch(s);
}

// An empty box and no bands: the bin's page is written from its start.
void clearBox(PatternBin& bin) {
    bin.used = 0;
    bin.minX = bin.minY = INT32_MAX;
    bin.maxX = bin.maxY = INT32_MIN;
    memset(bin.bands, 0, sizeof bin.bands);
}

// Pushes the bin's page into the ring (lock held).
void pushLocked(PatternScheduler& s, PatternBin& bin, uint32_t kind) {
    while (!canPush(s)) {
        PatternTask t;
        if (takeTask(s, t)) runHere(s, t);
        else waitForChange(s);
    }
    PatternRingEntry& e = entryAt(s, s.count);
    e.page = bin.page;
    e.count = bin.used;
    e.kind = kind;
    e.firstBand = uint32_t(bin.minX) >> 4;
    e.endBand = (uint32_t(bin.maxX) >> 4) + 1;
    if (e.endBand > PatternMaxBands) e.endBand = PatternMaxBands;
    e.inProgress = 0;
    memcpy(e.bands, bin.bands, sizeof e.bands);
    s.bandsPushed += e.endBand - e.firstBand;
    ++s.count;
    s.changes.fetch_add(1, std::memory_order_release);
    if (s.started == s.count - 1) makeCandidate(s);
    bin.page = s.freeCount ? s.freePages[--s.freeCount] : -1;
    clearBox(bin);
    dispatch(s);
}

// A page for a bin that has none (lock held): a free one, a new one, or one freed by drawing.
void acquirePage(PatternScheduler& s, uint32_t slot, PatternBin& bin) {
    for (;;) {
        if (s.freeCount) {
            bin.page = s.freePages[--s.freeCount];
            return;
        }
        if (s.pageCount < PatternMaxPages) {
            // More bins in use than the pool has pages: one more page, kept for later nodes.
            if (void* p = memAlloc(*s.callbacks, PatternPageBytes, 64)) {
                s.pages[s.pageCount] = static_cast<uint8_t*>(p);
                s.pageImages[s.pageCount] = nullptr;
                bin.page = int32_t(s.pageCount++);
                ++s.pagesAllocated;
                return;
            }
        }
        PatternTask t;
        if (takeTask(s, t)) {
            runHere(s, t);
            continue;
        }
        // Nothing to draw: hand over another bin of this slot so drawing can free its page.
        PatternBin* other = nullptr;
        for (uint32_t k = 0; k < s.binCount; ++k) {
            PatternBin& b = s.slots[slot].bins[k];
            if (&b != &bin && b.page >= 0 && b.used && b.minX <= b.maxX && (!other || b.used > other->used)) other = &b;
        }
        if (other && s.count < s.capacity) {
            pushLocked(s, *other, uint32_t(other - s.slots[slot].bins));
            continue;
        }
        waitForChange(s);
    }
}

}  // namespace

void schedWrite(PatternScheduler& s, uint32_t slot, uint32_t kind, const PatternPrimitive& p) {
    PatternBin& bin = s.slots[slot].bins[kind];
    if (bin.page < 0) {
        MutexGuard g(s.lock);
        acquirePage(s, slot, bin);
    }
    auto* prims = reinterpret_cast<PatternPrimitive*>(s.pages[bin.page]);
    prims[bin.used++] = p;
    if (p.x0 < bin.minX) bin.minX = p.x0;
    if (p.y0 < bin.minY) bin.minY = p.y0;
    if (p.x1 > bin.maxX) bin.maxX = p.x1;
    if (p.y1 > bin.maxY) bin.maxY = p.y1;
    const uint32_t last = uint32_t(p.x1) >> 4 < PatternMaxBands ? uint32_t(p.x1) >> 4 : PatternMaxBands - 1;
    for (uint32_t b = uint32_t(p.x0) >> 4; b <= last; ++b) bin.bands[b >> 6] |= uint64_t(1) << (b & 63);
    if (bin.used == PatternPagePrims) schedHandOver(s, slot, kind);
}

void schedHandOver(PatternScheduler& s, uint32_t slot, uint32_t kind) {
    PatternBin& bin = s.slots[slot].bins[kind];
    if (bin.page < 0) return;
    if (!bin.used || bin.minX > bin.maxX) {
        // Nothing to draw: the page is written again from its start.
        clearBox(bin);
        return;
    }
    MutexGuard g(s.lock);
    pushLocked(s, bin, kind);
}

namespace {

// Every bin of every slot goes into the ring (no evaluator is left to write them).
void flushAllLocked(PatternScheduler& s) {
    for (uint32_t i = 0; i < s.usable; ++i)
        for (uint32_t k = 0; k < s.binCount; ++k) {
            PatternBin& bin = s.slots[i].bins[k];
            if (bin.page < 0) continue;
            if (bin.used && bin.minX <= bin.maxX) {
                pushLocked(s, bin, k);
            } else {
                clearBox(bin);
            }
        }
}

// Draws tasks on a worker slot until none is left or the slot is wanted for evaluation (lock held).
void drawLoop(PatternScheduler& s, PatternSlot& slot, PatternTask t) {
    for (;;) {
        ++s.slotTasks;
        s.lock.unlock();
        runPatternTask(s, t);
        s.lock.lock();
        finishTask(s, t);
        dispatch(s);
        if (slot.evalPending || !takeTask(s, t)) return;
    }
}

void resetBin(PatternBin& b) {
    b.page = -1;
    clearBox(b);
}

}  // namespace

uint32_t patternVariant(bool image, uint32_t mode, bool colour) {
    const uint32_t c = colour ? 2 : 0;
    if (!image) return (mode & 1) + c;
    return 4 + 3 * (((mode >> 2) & 3) != 2 ? 1 : 0) + c;
}

void drawPatternBand(const KernelEntry* table, uint32_t variant, ImageBuffer* target, const PatternDrawParams& p) {
    if (variant >= 10 || !table[variant].kernel) return;
    KernelJob job;
    job.target = target;
    job.source1 = job.source2 = job.source3 = nullptr;
    memcpy(job.params, &p, sizeof p);
    KernelFrame frame;
    frame.job = &job;
    frame.mode = ModeBand;
    frame.x0 = frame.y0 = frame.x1 = frame.y1 = 0;
    table[variant].kernel(&frame);
}

void runPatternTask(PatternScheduler& s, const PatternTask& t) {
    const PatternRingEntry& e = s.ring[t.entry];
    const auto* prims = reinterpret_cast<const PatternPrimitive*>(s.pages[e.page]);
    PatternDrawParams p{};
    p.first = prims;
    p.end = prims + e.count;
    p.firstColumn = t.band * 16;
    p.endColumn = t.band * 16 + 16;
    uint32_t variant;
    if (e.kind < PatternShapeKinds) {
        p.shape = e.kind >> 1;
        p.mode = e.kind & 1;
        variant = patternVariant(false, p.mode, s.draw.colour);
    } else {
        const uint32_t k = e.kind - PatternShapeKinds, image = k / PatternImageModes;
        p.mode = k % PatternImageModes;
        if (image >= s.draw.imageCount) return;
        p.image = &s.draw.images[image];
        variant = patternVariant(true, p.mode, s.draw.colour);
    }
    drawPatternBand(s.draw.table, variant, s.draw.target, p);
}

PatternScheduler* patternScheduler(MorvaHandle* h) {
    if (h->patternScheduler) return static_cast<PatternScheduler*>(h->patternScheduler);
    const HostCallbacks& cb = h->context->callbacks;
    auto* s = static_cast<PatternScheduler*>(memAlloc(cb, sizeof(PatternScheduler), 64));
    if (!s) return nullptr;
    memset(static_cast<void*>(s), 0, sizeof *s);
    if (!s->lock.create()) {
        memFree(cb, s);
        return nullptr;
    }
    if (!s->room.create(0, 64)) {
        s->lock.destroy();
        memFree(cb, s);
        return nullptr;
    }
    s->callbacks = &cb;
    s->handle = h;
    const uint64_t w = h->context->workerCount;
    s->workers = w < 1 ? 1 : w > MaxWorkers ? MaxWorkers : uint32_t(w);
    const uint32_t pool = 2 * s->workers < 64 ? 2 * s->workers : 64;
    for (uint32_t i = 0; i < pool; ++i) {
        ImageBuffer* img = makeImage(h->context->core, 8, 8, FormatL16);  // 256 x 256 x 2 bytes
        if (!img) break;
        if (!ensureImageData(h->imageMemory, img)) {
            releaseImage(h->context->core, img);
            break;
        }
        s->pageImages[s->pageCount] = img;
        s->pages[s->pageCount++] = img->data;
    }
    s->poolPages = s->pageCount;
    for (uint32_t i = 0; i < MaxWorkers; ++i) {
        s->slots[i].owner = s;
        s->slots[i].index = i;
    }
    h->patternScheduler = s;
    return s;
}

void releasePatternScratch(MorvaHandle* h) {
    auto* s = static_cast<PatternScheduler*>(h->patternScheduler);
    if (!s || s->active) return;
    const HostCallbacks& cb = h->context->callbacks;
    for (uint32_t i = 0; i < s->pageCount; ++i) {
        if (s->pageImages[i]) releaseImage(h->context->core, s->pageImages[i]);
        else memFree(cb, s->pages[i]);
    }
    if (s->binBlock) memFree(cb, s->binBlock);
    for (uint32_t i = 0; i < MaxWorkers; ++i)
        if (s->slots[i].wakeMade) s->slots[i].wake.destroy();
    s->room.destroy();
    s->lock.destroy();
    memFree(cb, s);
    h->patternScheduler = nullptr;
}

bool schedOpen(PatternScheduler& s, uint32_t usable, uint32_t log2Width, uint32_t bins, CodeState* decoding,
               CodeState* workerStates) {
    s.usable = usable < 1 ? 1 : usable > s.workers ? s.workers : usable;
    if (!workerStates) s.usable = 1;
    s.capacity = 2 * s.usable < 64 ? 2 * s.usable : 64;
    s.head = s.count = s.started = 0;
    s.log2Width = log2Width;
    memset(s.busyBands, 0, sizeof s.busyBands);
    makeCandidate(s);
    s.waiting = 0;
    s.busyMask = 0;
    s.evaluatorMask = 1;
    s.moreEvaluators.store(s.usable > 1);
    s.spawnDepth = s.usable < 2 ? 0 : 255;
    // Bins are kept between nodes; the block only grows.
    if (bins > s.binCapacity || !s.binBlock) {
        if (s.binBlock) memFree(*s.callbacks, s.binBlock);
        s.binBlock = static_cast<PatternBin*>(memAlloc(*s.callbacks, sizeof(PatternBin) * bins * s.workers, 64));
        s.binCapacity = s.binBlock ? bins : 0;
        if (!s.binBlock) return false;
    }
    s.binCount = bins;
    s.freeCount = 0;
    for (uint32_t i = s.pageCount; i-- > 0;) s.freePages[s.freeCount++] = int32_t(i);
    for (uint32_t i = 0; i < s.usable; ++i) {
        PatternSlot& slot = s.slots[i];
        if (!slot.wakeMade) {
            if (!slot.wake.create(0, 64)) {
                s.usable = i > 0 ? i : 1;
                break;
            }
            slot.wakeMade = true;
        }
        slot.drawPending = slot.evalPending = slot.exit = false;
        slot.code = i == 0 ? decoding : &workerStates[i];
        slot.bins = s.binBlock + size_t(i) * bins;
        for (uint32_t k = 0; k < bins; ++k) resetBin(slot.bins[k]);
    }
    if (s.usable == 1) {
        s.moreEvaluators.store(false);
        s.spawnDepth = 0;
        s.capacity = 2;
    }
    s.active = true;
    return true;
}

bool schedSpawn(PatternScheduler& s, const CodeState& from, size_t areaBytes, const PatternSpawn& spawn) {
    MutexGuard g(s.lock);
    if (!s.moreEvaluators.load()) return false;
    for (uint32_t i = s.usable; i-- > 1;) {
        const uint32_t bit = 1u << i;
        if (s.evaluatorMask & bit) continue;
        PatternSlot& slot = s.slots[i];
        s.evaluatorMask |= bit;
        s.busyMask |= bit;
        if ((s.evaluatorMask | 1u) == (s.usable >= 32 ? 0xFFFFFFFFu : (1u << s.usable) - 1)) s.moreEvaluators.store(false);
        memcpy(slot.code->call.variables, from.call.variables, areaBytes);
        slot.code->call.auxWord = spawn.frame.seed;
        slot.spawn = spawn;
        slot.evalPending = true;
        ++s.spawns;
        slot.wake.release();
        return true;
    }
    s.moreEvaluators.store(false);
    return false;
}

void patternSlotLoop(WorkItem* item, KernelFrame*) {
    PatternSlot& slot = *static_cast<PatternSlot*>(item->taskArg);
    PatternScheduler& s = *slot.owner;
    const uint32_t bit = 1u << slot.index;
    s.lock.lock();
    for (;;) {
        if (slot.drawPending) {
            slot.drawPending = false;
            drawLoop(s, slot, slot.task);
            continue;
        }
        if (slot.evalPending) {
            slot.evalPending = false;
            const PatternSpawn spawn = slot.spawn;
            s.lock.unlock();
            evaluatePatternSpawn(s, slot.index, spawn);
            s.lock.lock();
            // The last evaluator flushes every bin before it counts as done: the flush may let go of
            // the lock while it draws, and the node must not end before the last page is in the ring.
            if (s.evaluatorMask == bit) flushAllLocked(s);
            s.evaluatorMask &= ~bit;
            s.moreEvaluators.store(true);
            dispatch(s);
            releaseWaiters(s);
            PatternTask t;
            if (!slot.evalPending && takeTask(s, t)) drawLoop(s, slot, t);
            continue;
        }
        s.busyMask &= ~bit;
        if (slot.exit) break;
        s.lock.unlock();
        slot.wake.wait();
        s.lock.lock();
    }
    s.lock.unlock();
}

void schedFinish(PatternScheduler& s, WorkerPool& pool) {
    s.lock.lock();
    if (s.evaluatorMask == 1u) flushAllLocked(s);
    s.evaluatorMask &= ~1u;
    for (;;) {
        PatternTask t;
        if (takeTask(s, t)) {
            runHere(s, t);
            continue;
        }
        if (s.evaluatorMask == 0 && s.count == 0) break;
        waitForChange(s);
    }
    for (uint32_t i = 0; i < s.usable; ++i)
        for (uint32_t k = 0; k < s.binCount; ++k) {
            PatternBin& b = s.slots[i].bins[k];
            if (b.page >= 0) s.freePages[s.freeCount++] = b.page;
            resetBin(b);
        }
    for (uint32_t i = 1; i < s.usable; ++i) {
        s.slots[i].exit = true;
        s.slots[i].wake.release();
    }
    s.lock.unlock();
    helpAndWait(pool);
    s.active = false;
}

}  // namespace morva
