// The kernel registry, job records and their references, the ready-made jobs and retirement.
#include <gtest/gtest.h>

#include <vector>

#include "engine/ready_jobs.h"
#include "engine/registry.h"
#include "engine_fixture.h"

namespace morva::test {
namespace {

TEST(Registry, EveryFamilyTableHasItsSize) {
    struct Case { uint32_t family, entries; } cases[] = {
        {1, 12}, {2, 4}, {4, 6}, {5, 22}, {6, 9}, {7, 4}, {8, 4}, {9, 2}, {10, 10}, {11, 49},
        {12, 10}, {13, 1}, {14, 1}, {15, 26}, {16, 4}, {17, 4}, {19, 4}, {20, 4}, {21, 5},
        {22, 1}, {23, 1}, {24, 4}, {25, 6}, {26, 4}, {27, 6}, {28, 2}, {29, 4},
        {0, 0}, {3, 0}, {18, 0}, {30, 0}, {127, 0},
    };
    for (auto c : cases) {
        KernelFamilyTable t = familyTable(c.family);
        EXPECT_EQ(t.count, c.entries) << c.family;
        EXPECT_EQ(t.entries != nullptr, c.entries != 0) << c.family;
        for (uint32_t v = 0; v < t.count; ++v) EXPECT_NE(t.entries[v].kernel, nullptr);
    }
}

TEST(Registry, LookupGoesByFamilyAndVariant) {
    EXPECT_EQ(lookupKernel(0x1504), noopKernel); // family 21 has only the no-op
    EXPECT_EQ(lookupKernel(0x1505), nullptr);    // past the table's end
    EXPECT_EQ(lookupKernel(0x0301), nullptr);    // no table
    EXPECT_EQ(lookupKernel(0x8F00), lookupKernel(0x0F00)); // the family is 7 bits
    EXPECT_NE(lookupKernel(0xF19), nullptr);
    EXPECT_EQ(lookupKernel(0xF1A), nullptr);
}

TEST(Registry, DispatchFlagsByFamily) {
    constexpr uint8_t Wide = 8, Tall = 4; // "keep" on a wide and on a square target
    struct Case { uint32_t opcode; uint8_t wide, square; } cases[] = {
        {0x105, 8, 8},    {0x402, 8, 8},    {0x608, 1, 1},    {0x601, Wide, Tall}, {0x606, Wide, Tall},
        {0x701, 3, 3},    {0x802, 3, 3},    {0x900, 3, 3},    {0xA05, 3, 3},       {0x1C01, 3, 3},
        {0x1D00, 3, 3},   {0xB01, 1, 1},    {0xE00, 1, 1},    {0x1101, 1, 1},      {0x1200, 1, 1},
        {0x1302, 1, 1},   {0x1801, 1, 1},   {0x1904, 1, 1},   {0x1A01, 1, 1},      {0x1B05, 1, 1},
        {0xF00, 1, 1},    {0xF11, 1, 1},    {0xF12, 3, 3},    {0xF13, 3, 3},       {0xF15, 3, 3},
        {0xF16, Wide, Tall}, {0xF17, 1, 1}, {0xF18, 1, 1},    {0xF19, Wide, Tall}, {0x1700, 4, 4},
        {0x000, Wide, Tall}, {0x201, Wide, Tall}, {0x50B, Wide, Tall}, {0xC01, Wide, Tall},
        {0xD00, Wide, Tall}, {0x1001, Wide, Tall}, {0x1401, Wide, Tall}, {0x1500, Wide, Tall},
        {0x1600, Wide, Tall}, {0x1E00, Wide, Tall},
    };
    for (auto c : cases) {
        EXPECT_EQ(dispatchFlagsFor(c.opcode, 8, 6), c.wide) << std::hex << c.opcode;
        EXPECT_EQ(dispatchFlagsFor(c.opcode, 6, 6), c.square) << std::hex << c.opcode;
    }
    EXPECT_EQ(dispatchFlagsFor(0x201, 6, 8), Tall);
}

struct JobTest : ::testing::Test {
    TestEngine e{1};
    void SetUp() override { ASSERT_TRUE(e.ok); }
    ImageBuffer* image(uint32_t w, uint32_t h, uint32_t format = FormatL16) {
        return makeImage(*e.core, w, h, format);
    }
};

TEST_F(JobTest, NewJobHoldsOneReferencePerPresentImage) {
    ImageBuffer* t = image(4, 4);
    ImageBuffer* s = image(4, 4);
    KernelJob* only = newJob(*e.core, 0x701, t);
    EXPECT_EQ(only->target, t);
    EXPECT_EQ(only->source1, &emptyImage);
    EXPECT_EQ(only->source2, &emptyImage);
    EXPECT_EQ(only->source3, &emptyImage);
    EXPECT_EQ(t->refCount, 2u);
    EXPECT_EQ(emptyImage.refCount, 0u);
    EXPECT_EQ(only->dispatchFlags, 0);
    EXPECT_EQ(only->kernel, lookupKernel(0x701));

    paramWord(only, 5) = 99;
    freeJob(*e.core, only);
    KernelJob* both = newJob(*e.core, 0x0301, t, s, nullptr, s); // family without a table
    EXPECT_EQ(paramWord(both, 5), 0u); // a recycled record starts clean
    EXPECT_EQ(both->kernel, noopKernel);
    EXPECT_EQ(t->refCount, 2u);
    EXPECT_EQ(s->refCount, 3u);
    EXPECT_EQ(both->source2, &emptyImage);
    freeJob(*e.core, both);
    EXPECT_EQ(t->refCount, 1u);
    EXPECT_EQ(s->refCount, 1u);
    EXPECT_EQ(poolRecordsInUse(e.core->jobPool), 0u);
    releaseImage(*e.core, t);
    releaseImage(*e.core, s);
}

TEST(ResamplePlan, StepRule) {
    struct Case {
        uint32_t fromW, fromH, toW, toH, format;
        std::vector<uint32_t> opcodes;
    } cases[] = {
        // Shrink the width four times, then grow the height four times.
        {10, 4, 6, 8, 1, {0xF0A, 0xF0A, 0xF0A, 0xF0A, 0xF06, 0xF06, 0xF06, 0xF06}},
        {10, 4, 6, 8, 2, {0xF0B, 0xF0B, 0xF0B, 0xF0B, 0xF07, 0xF07, 0xF07, 0xF07}},
        // Both grow: the axis with more growth left goes alone until both are level.
        {4, 4, 7, 5, 1, {0xF04, 0xF04, 0xF02}},
        {4, 4, 5, 7, 2, {0xF07, 0xF07, 0xF03}},
        // Both shrink together while both can.
        {9, 8, 6, 6, 1, {0xF08, 0xF08, 0xF0A}},
        {6, 9, 6, 7, 2, {0xF0D, 0xF0D}},
        // A shrinking axis goes first, even when the other grows.
        {4, 9, 6, 8, 1, {0xF0C, 0xF04, 0xF04}},
        {5, 5, 5, 5, 1, {}},
    };
    for (const auto& c : cases) {
        ResampleStep steps[MaxResampleSteps];
        uint32_t n = planResample(c.fromW, c.fromH, c.toW, c.toH, c.format, steps);
        std::vector<uint32_t> ops;
        for (uint32_t i = 0; i < n; ++i) ops.push_back(steps[i].opcode);
        EXPECT_EQ(ops, c.opcodes) << c.fromW << "x" << c.fromH << " -> " << c.toW << "x" << c.toH;
        if (n) {
            EXPECT_EQ(steps[n - 1].log2Width, c.toW);
            EXPECT_EQ(steps[n - 1].log2Height, c.toH);
        }
    }
    ResampleStep steps[MaxResampleSteps];
    ASSERT_EQ(planResample(10, 4, 6, 8, 1, steps), 8u);
    EXPECT_EQ(steps[3].log2Width, 6u);
    EXPECT_EQ(steps[3].log2Height, 4u);
    EXPECT_EQ(steps[4].log2Height, 5u);
}

// Jobs not yet retired, oldest first: the in-flight chains, then the pending batch.
std::vector<KernelJob*> liveJobs(EngineCore& core) {
    std::vector<KernelJob*> jobs;
    for (KernelJob* h = core.inflight.head; h; h = h->inflightNext)
        for (KernelJob* j = h; j; j = j->chainNext) jobs.push_back(j);
    for (KernelJob* j = core.pendingBatch.head; j; j = j->chainNext) jobs.push_back(j);
    return jobs;
}

TEST_F(JobTest, ResampleToBuildsTheStepChain) {
    ImageBuffer* src = image(10, 4, FormatRGBA8 | 0x20);
    ASSERT_TRUE(ensureImageData(e.memory, src));
    uint32_t headers = poolRecordsInUse(e.core->scratchImagePool);

    ImageBuffer* out = resampleTo(e.scope, src, 6, 8);
    ASSERT_NE(out, src);
    EXPECT_EQ(out->log2Width, 6);
    EXPECT_EQ(out->log2Height, 8);
    EXPECT_EQ(out->formatByte, FormatRGBA8); // host form dropped
    std::vector<KernelJob*> jobs = liveJobs(*e.core);
    ASSERT_FALSE(jobs.empty());
    // Each job reads what the one before it wrote; the last writes the result.
    EXPECT_EQ(jobs.back()->target, out);
    EXPECT_EQ(jobs.back()->opcode, 0xF07u);
    for (size_t i = 1; i < jobs.size(); ++i) EXPECT_EQ(jobs[i]->source1, jobs[i - 1]->target);
    for (KernelJob* j : jobs) EXPECT_EQ(paramWord(j, 0), 3u);

    finishJobs(e.scope);
    EXPECT_EQ(poolRecordsInUse(e.core->jobPool), 0u);
    // Every intermediate image is gone; the source and the result remain.
    EXPECT_EQ(poolRecordsInUse(e.core->scratchImagePool), headers + 1);
    EXPECT_EQ(src->refCount, 1u);
    EXPECT_EQ(out->refCount, 1u);
    releaseImage(*e.core, out);
    releaseImage(*e.core, src);
}

TEST_F(JobTest, ResampleToSameSize) {
    ImageBuffer* src = image(5, 6, FormatL16);
    ImageBuffer* same = resampleTo(e.scope, src, 5, 6);
    EXPECT_EQ(same, src);
    EXPECT_EQ(src->refCount, 2u);
    releaseImage(*e.core, same);

    ImageBuffer* copy = resampleTo(e.scope, src, 5, 6, 0, true);
    ASSERT_NE(copy, src);
    ASSERT_EQ(e.core->pendingBatch.count, 1u);
    EXPECT_EQ(e.core->pendingBatch.head->opcode, 0xF13u);
    EXPECT_EQ(e.core->pendingBatch.head->source1, src);
    discardPendingBatch(*e.core);
    releaseImage(*e.core, copy);
    releaseImage(*e.core, src);
}

TEST_F(JobTest, ResampleToFormatWithoutKernelsGivesAnEmptyImage) {
    ImageBuffer* src = image(6, 6, FormatL8);
    ImageBuffer* out = resampleTo(e.scope, src, 5, 7);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->formatByte, FormatL8);
    ASSERT_NE(out->data, nullptr);
    for (size_t i = 0; i < imageBytes(out); ++i) ASSERT_EQ(out->data[i], 0);
    EXPECT_TRUE(liveJobs(*e.core).empty());
    releaseImage(*e.core, out);
    releaseImage(*e.core, src);
}

TEST_F(JobTest, ConversionJobs) {
    ImageBuffer* src = image(5, 4, FormatL16);
    ImageBuffer* host = toHostForm(e.scope, nullptr, src);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->formatByte, FormatL16 | HostFormFlag);
    EXPECT_EQ(host->log2Width, 5);
    EXPECT_EQ(host->log2Height, 4);
    ASSERT_NE(e.core->inflight.tail, nullptr); // a band job is dispatched at once
    EXPECT_EQ(e.core->inflight.tail->opcode, 0x605u);
    EXPECT_EQ(e.core->inflight.tail->target, host);

    ImageBuffer* dst = image(5, 4, FormatRGBA16 | HostFormFlag);
    convertPixels(e.scope, dst, host);
    ASSERT_EQ(e.core->pendingBatch.count, 1u);
    EXPECT_EQ(e.core->pendingBatch.head->opcode, 0x608u);
    EXPECT_EQ(e.core->pendingBatch.head->source1, host);
    finishJobs(e.scope);
    for (ImageBuffer* img : {src, host, dst}) releaseImage(*e.core, img);
}

TEST_F(JobTest, RetireGoesFromTheOldestAndStopsAtAnUnfinishedJob) {
    ImageBuffer* imgs[3];
    KernelJob* jobs[3];
    for (int i = 0; i < 3; ++i) {
        imgs[i] = image(4, 4);
        jobs[i] = newJob(*e.core, 0x701, imgs[i]);
        jobs[i]->workTotal = 2;
        if (i) jobs[i - 1]->inflightNext = jobs[i];
    }
    e.core->inflight = InflightList{jobs[0], jobs[2]};
    jobs[1]->workDone = 2; // finished, but behind an unfinished one
    retireFinished(*e.core);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(imgs[i]->refCount, 2u);

    jobs[0]->workDone = 2;
    retireFinished(*e.core);
    EXPECT_EQ(imgs[0]->refCount, 1u);
    EXPECT_EQ(imgs[1]->refCount, 1u);
    EXPECT_EQ(imgs[2]->refCount, 2u);
    EXPECT_EQ(e.core->inflight.head, jobs[2]);

    jobs[2]->workDone = 2;
    retireFinished(*e.core);
    EXPECT_EQ(e.core->inflight.head, nullptr);
    EXPECT_EQ(e.core->inflight.tail, nullptr);
    EXPECT_EQ(poolRecordsInUse(e.core->jobPool), 0u);
    for (auto* img : imgs) releaseImage(*e.core, img);
}

TEST_F(JobTest, BudgetPathRetiresFinishedJobsFirst) {
    static int exceeded;
    exceeded = 0;
    e.memory.hooks.budgetExceeded = [](void*, uint32_t) { ++exceeded; };
    ImageBuffer* held = image(6, 6); // 8 KiB of L16: a class-13 block
    submitJob(e.scope, testJob(e, ChainTileOp, genTileKernel, held));
    dispatchPending(e.scope);
    helpAndWait(e.core->workers);
    releaseImage(*e.core, held); // the finished, unretired job still holds the image
    ASSERT_NE(e.core->inflight.head, nullptr);
    EXPECT_EQ(e.memory.imageMemoryInUse, 8192 + 64u);

    imageMemorySetBudgets(e.memory, 9000, 0);
    void* p = imageAlloc(e.memory, 4096);
    EXPECT_EQ(e.core->inflight.head, nullptr);
    EXPECT_EQ(exceeded, 0);
    EXPECT_EQ(e.memory.imageMemoryInUse, 4096 + 64u);
    imageFree(p);
    imageMemorySetBudgets(e.memory, 0, 0);
}

}  // namespace
}  // namespace morva::test

namespace morva::test {

// Each step of a size change is prepared when it is submitted, before the step writing its source has
// been dispatched: the chain must still carry the pixels through every step.
TEST(ResampleChain, MultiStepChangesCarryThePixels) {
    struct Case { uint32_t fromW, fromH, toW, toH, format, value; };
    const Case cases[] = {
        {6, 6, 4, 4, FormatL16, 12345},         // two halvings
        {4, 4, 7, 5, FormatRGBA8, 0x80402010u}, // doublings on both axes, one alone
        {10, 4, 6, 8, FormatL16, 777},          // the 8-step mixed change
    };
    for (const Case& c : cases) {
        TestEngine e(4);
        ASSERT_TRUE(e.ok);
        ImageBuffer* src = makeImage(*e.core, c.fromW, c.fromH, c.format);
        ASSERT_TRUE(ensureImageData(e.memory, src));
        fillImage(src, c.format == FormatL16 ? (c.value | (c.value << 16)) : c.value);
        ImageBuffer* out = resampleTo(e.scope, src, c.toW, c.toH, 0);
        finishJobs(e.scope);
        ASSERT_NE(out, nullptr);
        ASSERT_NE(out->data, nullptr);
        size_t pixels = size_t(1) << (c.toW + c.toH);
        for (size_t i = 0; i < pixels; ++i) {
            uint32_t v = 0;
            memcpy(&v, out->data + i * (c.format == FormatL16 ? 2 : 4), c.format == FormatL16 ? 2 : 4);
            ASSERT_EQ(v, c.value) << "pixel " << i << " of " << c.fromW << "x" << c.fromH;
        }
        releaseImage(*e.core, out);
        releaseImage(*e.core, src);
    }
}

}  // namespace morva::test
