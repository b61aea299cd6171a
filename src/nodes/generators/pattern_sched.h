// The handle's pattern scheduler: pages of primitives, per-kind bins of each evaluator slot, the ring
// of full pages and the band tasks cut from them, and the evaluator slots lent to idle workers.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/engine.h"
#include "nodes/generators/pattern.h"
#include "platform/platform.h"

struct MorvaHandle;

namespace morva {

constexpr uint32_t PatternPageBytes = 128 * 1024;
constexpr uint32_t PatternPagePrims = PatternPageBytes / sizeof(PatternPrimitive);
constexpr uint32_t PatternMaxPages = 256;   // pool pages plus pages taken on demand
constexpr uint32_t PatternMaxBands = 1024;  // 16384 / 16
constexpr uint32_t PatternShapeKinds = 30;  // 15 shapes x 2 blend rules
constexpr uint32_t PatternImageModes = 12;

// One bin: the page being filled for one kind by one evaluator slot.
struct alignas(64) PatternBin {
    int32_t page;           // index into the scheduler's pages, -1 when it has none
    uint32_t used;          // primitives written
    int32_t minX, minY, maxX, maxY;  // bounding box; empty when minX > maxX
    // Bands some primitive of the page touches: bands of the box that none touches get no task
    // (it would draw nothing), so a page that mixes distant squares costs no idle band scans.
    uint64_t bands[PatternMaxBands / 64];
};

struct PatternRingEntry {
    int32_t page;
    uint32_t count;         // primitives
    uint32_t kind;
    uint32_t firstBand, endBand;
    uint32_t inProgress;    // band tasks running on it
    uint64_t bands[PatternMaxBands / 64];  // the bands with primitives
};

struct PatternTask {
    uint32_t entry;         // ring position
    uint32_t band;
};

struct PatternWalkFrame {
    float x, y, repeat, size, level;
    int32_t depth;
    uint32_t seed;
    float intensity;
};

struct PatternScatter;

// Work lent to a worker slot: one child subtree.
struct PatternSpawn {
    PatternWalkFrame frame;
    uint32_t offset;
    uint32_t nesting;
};

struct alignas(64) PatternSlot {
    Semaphore wake;
    bool wakeMade;
    bool drawPending;
    bool evalPending;
    bool exit;
    PatternTask task;
    PatternSpawn spawn;
    CodeState* code;
    PatternBin* bins;       // binCount bins
    struct PatternScheduler* owner;
    uint32_t index;
};

// Per-node drawing context (what a band task needs besides its page).
struct PatternDrawContext {
    ImageBuffer* target;
    bool colour;
    const KernelEntry* table;
    const PatternImage* images;
    uint32_t imageCount;
};

struct PatternScheduler {
    Mutex lock;
    Semaphore room;         // evaluators wait here for ring space or a task
    uint32_t waiting;
    uint32_t usable;        // U
    uint32_t workers;       // W
    uint32_t busyMask;
    uint32_t evaluatorMask;
    std::atomic<bool> moreEvaluators;  // read without the lock as a hint by the tree walk
    bool active;            // a scatter node is running
    uint32_t spawnDepth;

    // Bumped whenever a task ends or a page enters the ring; sleepers spin on it briefly.
    alignas(64) std::atomic<uint32_t> changes;

    // Pages: the pool first (engine images), then pages taken on demand (host memory). Writers read
    // `pages` for every primitive, so it starts a cache line of its own, away from what the lock guards.
    alignas(64) uint8_t* pages[PatternMaxPages];
    ImageBuffer* pageImages[PatternMaxPages];
    uint32_t pageCount, poolPages;
    int32_t freePages[PatternMaxPages];
    uint32_t freeCount;

    // Ring.
    alignas(64) PatternRingEntry ring[64];
    uint32_t capacity, head, count, started;
    uint32_t log2Width;
    uint64_t busyBands[PatternMaxBands / 64];
    uint64_t startable[PatternMaxBands / 64];
    uint64_t unstarted[PatternMaxBands / 64];
    uint32_t unstartedCount;

    // Slots and their bins.
    PatternSlot slots[MaxWorkers];
    PatternBin* binBlock;
    uint32_t binCount;      // bins per slot
    uint32_t binCapacity;   // bins per slot the block holds

    PatternDrawContext draw;
    const HostCallbacks* callbacks;
    MorvaHandle* handle;
    PatternScatter* scatter;
    // Counters for tests and benches.
    uint64_t pagesDrawn, tasksRun, pagesAllocated, waits, spawns, slotTasks, bandsPushed;
};

// The handle's scheduler, made on first use (null when it cannot be made).
PatternScheduler* patternScheduler(MorvaHandle* h);

// Kind of a bin: shapes 0..29 (shape * 2 + blend bit), then 12 modes per image.
inline uint32_t shapeKind(uint32_t shape, uint32_t blendBit) { return shape * 2 + blendBit; }
inline uint32_t imageKind(uint32_t image, uint32_t mode) { return PatternShapeKinds + image * PatternImageModes + mode; }

// The scheduler's side of one node. Everything here runs under the scheduler lock unless it says so.
// False when the bins cannot be had (the node then draws nothing).
bool schedOpen(PatternScheduler& s, uint32_t usable, uint32_t log2Width, uint32_t bins, CodeState* decoding,
               CodeState* workerStates);
// Appends a primitive to the bin of `slot`; hands the page over when it is full. Takes the lock
// only when a page is needed or handed over.
void schedWrite(PatternScheduler& s, uint32_t slot, uint32_t kind, const PatternPrimitive& p);
// Hands over the page of one bin (final flush or full page).
void schedHandOver(PatternScheduler& s, uint32_t slot, uint32_t kind);
// Reserves a free evaluator slot for one subtree, gives it a copy of `from`'s variable area and the
// subtree, and wakes it; false when no slot is free.
bool schedSpawn(PatternScheduler& s, const CodeState& from, size_t areaBytes, const PatternSpawn& spawn);
// The render thread's end of the node: drains everything and stops the slot loops.
void schedFinish(PatternScheduler& s, WorkerPool& pool);

// Runs one band task's drawing on the calling thread.
void runPatternTask(PatternScheduler& s, const PatternTask& t);

// Evaluates a subtree with the bins of `slot` (defined with the tree walk).
void evaluatePatternSpawn(PatternScheduler& s, uint32_t slot, const PatternSpawn& spawn);

// Long-lived worker item of one slot while a node runs.
void patternSlotLoop(WorkItem* item, KernelFrame* frame);

}  // namespace morva
