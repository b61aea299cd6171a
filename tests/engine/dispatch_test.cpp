// Batches, the split into work items, the workers that run them, tile chains and the dispatch path's
// allocations.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "engine/fpmode.h"
#include "engine/ready_jobs.h"
#include "engine_fixture.h"

namespace morva::test {
namespace {

// What a recording kernel saw: one entry per call.
struct Call {
    uint32_t mode, x0, y0, x1, y1, tileX, tileY;
    pthread_t thread;
    uint32_t mxcsr;
};

struct Recorder {
    std::mutex lock;
    std::vector<Call> calls;
};

void setRecorder(KernelJob* job, Recorder* r) { memcpy(job->params + 16, &r, sizeof r); }

void recordingKernel(KernelFrame* f) {
    Recorder* r;
    memcpy(&r, f->job->params + 16, sizeof r);
    std::lock_guard<std::mutex> g(r->lock);
    r->calls.push_back({f->mode, f->x0, f->y0, f->x1, f->y1, f->tileX, f->tileY, pthread_self(), readMxcsr()});
}

// The worker whose thread made a call (worker 0 is the test's own thread).
uint32_t workerOf(TestEngine& e, pthread_t t) {
    for (uint32_t i = 1; i < e.core->workers.count; ++i)
        if (pthread_equal(e.core->workers.workers[i].thread.t, t)) return i;
    return pthread_equal(t, pthread_self()) ? 0 : 99;
}

TEST(Split, WorkedExamples) {
    struct Case { uint32_t workers; uint8_t flags; uint32_t w, h, columnParts, rowParts; } cases[] = {
        {8, DispatchBandColumns, 10, 8, 8, 1}, // 1024 x 256: 8 parts of 8 tile columns
        {8, DispatchBandColumns, 6, 10, 4, 1}, // 64 x 1024: 4 parts of one tile column
        {8, DispatchTile, 4, 4, 1, 1},         // one tile
        {5, DispatchTile, 5, 5, 1, 2},         // five workers, but only two tile rows
        {5, DispatchBandRows, 10, 10, 1, 5},   // not a power of two: one run per worker
        {15, DispatchTile, 12, 12, 1, 15},     // 256 tile rows in runs of 17 or 18
        {6, DispatchBandColumns, 6, 10, 4, 1}, // four tile columns for six workers
        {4, DispatchTile, 12, 12, 1, 4},       // a power of two keeps the stated split
        {8, DispatchTile, 10, 8, 8, 1},        // tile jobs cut the longer axis
        {8, DispatchTile, 8, 8, 1, 8},
        {8, DispatchBandRows, 10, 8, 1, 8},    // band jobs follow their flag
        {1, DispatchBandColumns, 14, 14, 1, 1},
        {32, DispatchTile | DispatchChain, 3, 3, 1, 1}, // narrower than a tile
    };
    for (auto c : cases) {
        SplitPlan p = planSplit(c.workers, c.flags, c.w, c.h);
        EXPECT_EQ(p.columnParts, c.columnParts) << c.workers << " " << c.w << "x" << c.h;
        EXPECT_EQ(p.rowParts, c.rowParts) << c.workers << " " << c.w << "x" << c.h;
    }
    EXPECT_EQ(workersInUse(nullptr, 6), 6u);
    const uint8_t excluded[6] = {0, 1, 2, 1, 0, 1};
    EXPECT_EQ(workersInUse(excluded, 6), 3u);
    EXPECT_EQ(workersInUse(excluded + 3, 1), 1u); // never below one
}

TEST(Dispatch, ItemsGoRoundRobinFromWorkerZero) {
    TestEngine e(8);
    ASSERT_TRUE(e.ok);
    struct Case { uint32_t inUse, opcode, w, h, items; std::set<uint32_t> workers; } cases[] = {
        {8, BandColumnsOp, 10, 8, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
        {8, BandColumnsOp, 6, 10, 4, {0, 1, 2, 3}},
        {8, PlainTileOp, 4, 4, 1, {0}},
        {5, PlainTileOp, 5, 5, 2, {0, 1}},
        {5, BandRowsOp, 10, 10, 5, {0, 1, 2, 3, 4}},
        {7, PlainTileOp, 8, 8, 7, {0, 1, 2, 3, 4, 5, 6}},
        {1, BandRowsOp, 10, 10, 1, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inUse << " workers, " << c.w << "x" << c.h);
        e.useWorkers(c.inUse);
        Recorder rec;
        ImageBuffer* target = makeImage(*e.core, c.w, c.h, FormatL16);
        KernelJob* job = testJob(e, c.opcode, recordingKernel, target);
        setRecorder(job, &rec);
        submitJob(e.scope, job);
        finishJobs(e.scope);
        releaseImage(*e.core, target);

        std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> rects;
        std::set<uint32_t> workers;
        uint32_t tiles = 0;
        for (const Call& call : rec.calls) {
            if (call.mode == ModePrepare) continue;
            rects.insert({call.x0, call.y0, call.x1, call.y1});
            workers.insert(workerOf(e, call.thread));
            tiles += call.mode == ModeTile ? 1 : (call.x1 - call.x0) * (call.y1 - call.y0);
        }
        EXPECT_EQ(rects.size(), c.items);
        EXPECT_EQ(workers, c.workers);
        EXPECT_EQ(tiles, 1u << (c.w - 4 + c.h - 4)); // the parts cover the target exactly once
        EXPECT_EQ(rec.calls.front().mode, uint32_t(ModePrepare));
        EXPECT_TRUE(pthread_equal(rec.calls.front().thread, pthread_self()));
    }
}

TEST(Dispatch, WithOneWorkerInUseTheRenderThreadRunsEverythingWhenItWaits) {
    TestEngine e(4);
    ASSERT_TRUE(e.ok);
    e.useWorkers(1);
    Recorder rec;
    ImageBuffer* target = makeImage(*e.core, 8, 8, FormatRGBA8);
    KernelJob* job = testJob(e, PlainTileOp, recordingKernel, target);
    setRecorder(job, &rec);
    submitJob(e.scope, job);
    dispatchPending(e.scope);
    EXPECT_EQ(rec.calls.size(), 1u); // only the prepare call so far
    EXPECT_EQ(e.core->workers.workers[0].busy.load(), 1u);
    helpAndWait(e.core->workers);
    ASSERT_EQ(rec.calls.size(), 1u + 256);
    for (const Call& call : rec.calls) EXPECT_TRUE(pthread_equal(call.thread, pthread_self()));
    // Tiles run row by row inside the item.
    EXPECT_EQ(rec.calls[1].tileX, 0u);
    EXPECT_EQ(rec.calls[2].tileX, 1u);
    EXPECT_EQ(rec.calls[17].tileY, 1u);
    retireFinished(*e.core);
    releaseImage(*e.core, target);
}

TEST(Dispatch, WorkersRunInTheKernelFloatingPointMode) {
    TestEngine e(8);
    ASSERT_TRUE(e.ok);
    Recorder rec;
    ImageBuffer* target = makeImage(*e.core, 10, 8, FormatL16);
    KernelJob* job = testJob(e, BandColumnsOp, recordingKernel, target);
    setRecorder(job, &rec);
    uint32_t before = readMxcsr();
    {
        KernelFpScope fp;
        EXPECT_EQ(readMxcsr(), before | kernelFpBits());
        submitJob(e.scope, job);
        finishJobs(e.scope);
    }
    EXPECT_EQ(readMxcsr(), before);
    uint32_t bits = 0x9F80 | ((cpuFeatures() & CpuSse3) ? 0x40 : 0);
    EXPECT_EQ(kernelFpBits(), bits);
    ASSERT_EQ(rec.calls.size(), 9u);
    for (const Call& call : rec.calls) EXPECT_EQ(call.mxcsr & bits, bits);
    releaseImage(*e.core, target);
}

// Three chained L16 jobs and a fourth that mixes in an image computed before: gen -> map -> map ->
// mix(., other). Returns the final pixels.
std::vector<uint16_t> runChain(TestEngine& e, uint32_t w, uint32_t h, bool oneByOne, bool* chained) {
    ImageBuffer* other = makeImage(*e.core, w, h, FormatL16);
    KernelJob* g0 = testJob(e, ChainTileOp, genTileKernel, other);
    paramWord(g0, 0) = 555;
    submitJob(e.scope, g0);
    finishJobs(e.scope);

    ImageBuffer* img[4];
    for (auto& i : img) i = makeImage(*e.core, w, h, FormatL16);
    KernelJob* jobs[4] = {
        testJob(e, ChainTileOp, genTileKernel, img[0]),
        testJob(e, ChainTileOp, mapTileKernel, img[1], img[0]),
        testJob(e, ChainTileOp, mapTileKernel, img[2], img[1]),
        testJob(e, ChainTileOp, mixTileKernel, img[3], img[2], other),
    };
    paramWord(jobs[0], 0) = 17;
    paramWord(jobs[1], 0) = 5, paramWord(jobs[1], 1) = 3;
    paramWord(jobs[2], 0) = 11, paramWord(jobs[2], 1) = 1000;
    for (KernelJob* j : jobs) {
        submitJob(e.scope, j);
        if (oneByOne) finishJobs(e.scope);
    }
    if (chained) *chained = e.core->pendingBatch.count == 4 && !img[0]->data && !img[1]->data && !img[2]->data;
    for (int i = 0; i < 3; ++i) releaseImage(*e.core, img[i]);
    releaseImage(*e.core, other);
    finishJobs(e.scope);
    std::vector<uint16_t> pixels(reinterpret_cast<uint16_t*>(img[3]->data),
                                 reinterpret_cast<uint16_t*>(img[3]->data) + (1u << (w + h)));
    releaseImage(*e.core, img[3]);
    return pixels;
}

TEST(Chain, GivesTheSamePixelsAsTheJobsOneByOne) {
    TestEngine e(8);
    ASSERT_TRUE(e.ok);
    for (auto [w, h] : {std::pair{8u, 7u}, std::pair{4u, 9u}, std::pair{6u, 6u}}) {
        bool chained = false;
        std::vector<uint16_t> alone = runChain(e, w, h, true, nullptr);
        std::vector<uint16_t> chain = runChain(e, w, h, false, &chained);
        EXPECT_TRUE(chained) << "intermediate images of a chain are never written";
        EXPECT_EQ(alone, chain) << w << "x" << h;
    }
    EXPECT_EQ(poolRecordsInUse(e.core->jobPool), 0u);
    EXPECT_EQ(poolRecordsInUse(e.core->scratchImagePool), 0u);
}

TEST(Chain, SixteenthJobDispatchesTheBatch) {
    TestEngine e(2);
    ASSERT_TRUE(e.ok);
    std::vector<ImageBuffer*> imgs;
    for (int i = 0; i < 17; ++i) {
        imgs.push_back(makeImage(*e.core, 5, 5, FormatL16));
        KernelJob* j = i ? testJob(e, ChainTileOp, mapTileKernel, imgs[i], imgs[i - 1])
                         : testJob(e, ChainTileOp, genTileKernel, imgs[0]);
        submitJob(e.scope, j);
        EXPECT_EQ(e.core->pendingBatch.count, i < 15 ? uint32_t(i + 1) : uint32_t(i - 15)) << i;
    }
    ASSERT_NE(e.core->inflight.head, nullptr);
    uint32_t n = 0;
    for (KernelJob* j = e.core->inflight.head; j; j = j->chainNext) ++n;
    EXPECT_EQ(n, 16u);
    finishJobs(e.scope);
    for (ImageBuffer* img : imgs) releaseImage(*e.core, img);
}

TEST(Chain, JobsThatCannotFollowStartANewBatch) {
    TestEngine e(4);
    ASSERT_TRUE(e.ok);
    struct Case { const char* name; uint32_t opcode; bool readsFirst, readsSecond; uint32_t w; } cases[] = {
        {"not chainable", PlainTileOp, true, false, 6},
        {"band job", BandRowsOp, true, false, 6},
        {"first source is another image", ChainTileOp, false, false, 6},
        {"previous target only as second source", ChainTileOp, false, true, 6},
        {"other tile grid", ChainTileOp, true, false, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageBuffer* first = makeImage(*e.core, 6, 6, FormatL16);
        ImageBuffer* other = makeImage(*e.core, 6, 6, FormatL16);
        ImageBuffer* out = makeImage(*e.core, c.w, 6, FormatL16);
        KernelJob* g = testJob(e, ChainTileOp, genTileKernel, other);
        submitJob(e.scope, g);
        finishJobs(e.scope);

        submitJob(e.scope, testJob(e, ChainTileOp, genTileKernel, first));
        KernelJob* j = testJob(e, c.opcode, c.opcode == BandRowsOp ? noopKernel : mixTileKernel, out,
                               c.readsFirst ? first : other, c.readsSecond ? first : other);
        submitJob(e.scope, j);
        // The first job went out alone and its target was written.
        ASSERT_NE(e.core->inflight.head, nullptr);
        EXPECT_EQ(e.core->inflight.head->target, first);
        EXPECT_EQ(e.core->inflight.head->chainNext, nullptr);
        EXPECT_NE(first->data, nullptr);
        finishJobs(e.scope);
        if (c.readsSecond) {
            // out = other ^ (first * 3), with first as the generator wrote it.
            auto* o = reinterpret_cast<uint16_t*>(out->data);
            auto* a = reinterpret_cast<uint16_t*>(other->data);
            auto* b = reinterpret_cast<uint16_t*>(first->data);
            for (int i = 0; i < 4096; ++i) ASSERT_EQ(o[i], (a[i] ^ (b[i] * 3)) & 0x7FFF) << i;
        }
        for (ImageBuffer* img : {first, other, out}) releaseImage(*e.core, img);
    }
}

TEST(Chain, BandJobNeverJoinsABatch) {
    TestEngine e(2);
    ASSERT_TRUE(e.ok);
    ImageBuffer* a = makeImage(*e.core, 5, 5, FormatL16);
    ImageBuffer* b = makeImage(*e.core, 5, 5, FormatL16);
    submitJob(e.scope, testJob(e, ChainTileOp, genTileKernel, a));
    submitJob(e.scope, testJob(e, BandRowsOp, noopKernel, b, a));
    EXPECT_EQ(e.core->pendingBatch.count, 0u);
    ASSERT_NE(e.core->inflight.head, nullptr);
    EXPECT_EQ(e.core->inflight.head->target, a);
    ASSERT_NE(e.core->inflight.tail, e.core->inflight.head);
    EXPECT_EQ(e.core->inflight.tail->target, b);
    finishJobs(e.scope);
    releaseImage(*e.core, a);
    releaseImage(*e.core, b);
}

TEST(Dispatch, NoAllocationAfterWarmUp) {
    TestEngine e(8);
    ASSERT_TRUE(e.ok);
    auto round = [&] {
        ImageBuffer* a = makeImage(*e.core, 8, 7, FormatL16);
        ImageBuffer* b = makeImage(*e.core, 8, 7, FormatL16);
        ImageBuffer* c = makeImage(*e.core, 9, 9, FormatRGBA8);
        submitJob(e.scope, testJob(e, ChainTileOp, genTileKernel, a));
        submitJob(e.scope, testJob(e, ChainTileOp, mapTileKernel, b, a));
        submitJob(e.scope, testJob(e, BandColumnsOp, noopKernel, c, b));
        submitJob(e.scope, testJob(e, PlainTileOp, noopKernel, c, c));
        finishJobs(e.scope);
        for (ImageBuffer* img : {a, b, c}) releaseImage(*e.core, img);
    };
    round();
    round();
    uint64_t allocations = AllocCounters::allocations;
    for (int i = 0; i < 50; ++i) round();
    EXPECT_EQ(AllocCounters::allocations, allocations);
}

TEST(Dispatch, BatchWithoutPixelMemoryIsRetiredUnrun) {
    TestEngine e(4);
    ASSERT_TRUE(e.ok);
    Recorder rec;
    ImageBuffer* target = makeImage(*e.core, 8, 8, FormatL16);
    KernelJob* job = testJob(e, BandRowsOp, recordingKernel, target);
    setRecorder(job, &rec);
    AllocCounters::failAfter = 0;
    submitJob(e.scope, job);
    AllocCounters::failAfter = -1;
    EXPECT_TRUE(e.core->allocationFailed);
    EXPECT_EQ(target->data, nullptr);
    finishJobs(e.scope);
    EXPECT_EQ(rec.calls.size(), 1u); // the prepare call only
    EXPECT_EQ(poolRecordsInUse(e.core->jobPool), 0u);
    EXPECT_EQ(target->refCount, 1u);

    // A job reading that image does not run either.
    e.core->allocationFailed = false;
    ImageBuffer* next = makeImage(*e.core, 8, 8, FormatL16);
    KernelJob* reader = testJob(e, PlainTileOp, recordingKernel, next, target);
    setRecorder(reader, &rec);
    submitJob(e.scope, reader);
    finishJobs(e.scope);
    EXPECT_TRUE(e.core->allocationFailed);
    EXPECT_EQ(rec.calls.size(), 2u);
    releaseImage(*e.core, target);
    releaseImage(*e.core, next);
}

TEST(Engine, ReleaseRunsOutstandingWorkBeforeFreeingJobs) {
    HostCallbacks cb = countingCallbacks();
    for (uint32_t workers : {1u, 3u, 32u}) {
        auto core = std::make_unique<EngineCore>();
        ImageMemory mem{};
        uint64_t allocs = AllocCounters::allocations, frees = AllocCounters::frees;
        ASSERT_TRUE(engineInit(*core, &cb, workers));
        ASSERT_TRUE(imageMemoryInit(mem, &cb, core.get()));
        JobScope scope{*core, mem, nullptr};
        Recorder rec;
        // Host memory: the job is never retired, so its target must not hold image memory.
        std::vector<uint32_t> pixels(1u << 20);
        ImageBuffer* target = makeImage(*core, 10, 10, FormatRGBA8);
        target->data = reinterpret_cast<uint8_t*>(pixels.data());
        KernelJob* job = newJob(*core, BandRowsOp, target);
        job->kernel = recordingKernel;
        setRecorder(job, &rec);
        submitJob(scope, job); // dispatched; worker 0's share waits for the render thread
        releaseImage(*core, target);
        engineRelease(*core);
        const SplitPlan plan = planSplit(workers, DispatchBandRows, 10, 10);
        EXPECT_EQ(rec.calls.size(), 1u + plan.rowParts) << workers;  // the prepare call and every part
        imageMemoryRelease(mem);
        EXPECT_EQ(AllocCounters::allocations - allocs, AllocCounters::frees - frees) << workers;
    }
}

TEST(Jobs, InlineRunCoversTheTargetOnTheCallingThread) {
    TestEngine e(2);
    ASSERT_TRUE(e.ok);
    ImageBuffer* target = makeImage(*e.core, 6, 5, FormatL16);
    ASSERT_TRUE(ensureImageData(e.memory, target));
    for (uint32_t opcode : {PlainTileOp, BandRowsOp}) {
        Recorder rec;
        KernelJob* job = testJob(e, opcode, recordingKernel, target);
        setRecorder(job, &rec);
        runJobInline(job);
        freeJob(*e.core, job);
        for (const Call& call : rec.calls) EXPECT_TRUE(pthread_equal(call.thread, pthread_self()));
        if (opcode == BandRowsOp) {
            ASSERT_EQ(rec.calls.size(), 1u);
            EXPECT_EQ(rec.calls[0].mode, uint32_t(ModeInline));
            EXPECT_EQ(rec.calls[0].x1, 4u);
            EXPECT_EQ(rec.calls[0].y1, 2u);
            continue;
        }
        ASSERT_EQ(rec.calls.size(), 9u);
        EXPECT_EQ(rec.calls[0].mode, uint32_t(ModePrepare));
        for (uint32_t i = 0; i < 8; ++i) {
            EXPECT_EQ(rec.calls[i + 1].mode, uint32_t(ModeTile));
            EXPECT_EQ(rec.calls[i + 1].tileX, i % 4);
            EXPECT_EQ(rec.calls[i + 1].tileY, i / 4);
        }
    }
    releaseImage(*e.core, target);
}


// A fill shared among the workers writes what the one-thread fill writes, whatever the size, the
// format and the number of workers in use (parts of whole pages, the last one taking the rest).
TEST(Fill, OnWorkersMatchesTheFillOnOneThread) {
    struct Case { uint32_t log2W, log2H, format; };
    const Case cases[] = {{8, 8, FormatRGBA8}, {9, 9, FormatRGBA8}, {10, 10, FormatRGBA8}, {11, 4, FormatL16},
                          {10, 10, FormatL16}, {12, 9, FormatRGBA8}};
    TestEngine e(4);
    ASSERT_TRUE(e.ok);
    for (uint32_t workers : {1u, 3u, 4u})
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << workers << " workers, " << (1 << c.log2W) << " x " << (1 << c.log2H)
                                              << (c.format == FormatRGBA8 ? " RGBA8" : " L16"));
            e.useWorkers(workers);
            const uint32_t value = 0x80FF4020u;  // L16 keeps 0x4020 in every pixel
            ImageBuffer* a = makeImage(*e.core, c.log2W, c.log2H, c.format);
            ImageBuffer* b = makeImage(*e.core, c.log2W, c.log2H, c.format);
            ASSERT_TRUE(a && b && ensureImageData(e.memory, a) && ensureImageData(e.memory, b));
            memset(a->data, 0xEE, imageBytes(a));
            memset(b->data, 0xEE, imageBytes(b));
            fillImage(a, value);
            fillImageOnWorkers(e.scope, b, value);
            EXPECT_EQ(memcmp(a->data, b->data, imageBytes(a)), 0);
            const uint16_t last = reinterpret_cast<const uint16_t*>(b->data)[imageBytes(b) / 2 - 1];
            EXPECT_EQ(last, c.format == FormatRGBA8 ? 0x80FF : 0x4020);
            releaseImage(*e.core, a);
            releaseImage(*e.core, b);
        }
}

}  // namespace
}  // namespace morva::test
