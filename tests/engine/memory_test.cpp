// Record pools, size-class image memory with its budget path, and image headers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/image_memory.h"
#include "engine/images.h"
#include "engine/pool.h"
#include "engine_fixture.h"

namespace morva::test {
namespace {

struct PoolTest : ::testing::Test {
    HostCallbacks cb = countingCallbacks();
    RecordPool pool{};
    void SetUp() override { poolInit(pool, 40, 4, &cb); }
    void TearDown() override { poolRelease(pool); }
};

TEST_F(PoolTest, TakesRecordsInAddressOrderAndReusesGivenOnes) {
    void* r[4];
    for (auto& p : r) p = poolTake(pool);
    EXPECT_EQ(poolBlockCount(pool), 1u);
    EXPECT_EQ(poolRecordsInUse(pool), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(r[i]) % 16, 0u);
        if (i) {
            EXPECT_GT(r[i], r[i - 1]);
        }
    }
    poolGive(pool, r[2]);
    EXPECT_EQ(poolRecordsInUse(pool), 3u);
    EXPECT_EQ(poolTake(pool), r[2]);
}

TEST_F(PoolTest, EmptyBlockIsFreedUnlessItIsTheOnlyOne) {
    std::vector<void*> r;
    for (int i = 0; i < 5; ++i) r.push_back(poolTake(pool));
    ASSERT_EQ(poolBlockCount(pool), 2u);
    uint64_t frees = AllocCounters::frees;

    poolGive(pool, r[4]); // the new head block empties while an older block follows it
    EXPECT_EQ(poolBlockCount(pool), 1u);
    EXPECT_EQ(AllocCounters::frees, frees + 1);

    for (int i = 0; i < 4; ++i) poolGive(pool, r[i]); // the only block stays
    EXPECT_EQ(poolBlockCount(pool), 1u);
    EXPECT_EQ(poolRecordsInUse(pool), 0u);

    // An older block behind the head is freed too once it empties.
    for (int i = 0; i < 8; ++i) r[i] = poolTake(pool);
    ASSERT_EQ(poolBlockCount(pool), 2u);
    for (int i = 0; i < 4; ++i) poolGive(pool, r[i]);
    EXPECT_EQ(poolBlockCount(pool), 1u);
    EXPECT_EQ(poolRecordsInUse(pool), 4u);
}

TEST_F(PoolTest, ForeignOrRepeatedRecordIsLeftAlone) {
    void* mine = poolTake(pool);
    void* other = poolTake(pool);
    RecordPool second{};
    poolInit(second, 40, 4, &cb);
    void* theirs = poolTake(second);
    alignas(16) uint8_t onStack[64];

    poolGive(pool, theirs);
    poolGive(pool, onStack);
    poolGive(pool, static_cast<uint8_t*>(mine) + 8); // inside a record, not its start
    EXPECT_EQ(poolRecordsInUse(pool), 2u);
    EXPECT_EQ(poolRecordsInUse(second), 1u);

    poolGive(pool, mine);
    poolGive(pool, mine); // a second give must not put it on the free list twice
    EXPECT_EQ(poolRecordsInUse(pool), 1u);
    void* a = poolTake(pool);
    void* b = poolTake(pool);
    EXPECT_EQ(a, mine);
    EXPECT_NE(b, mine);
    EXPECT_NE(b, other);
    poolRelease(second);
}

TEST(SizeClass, SmallestPowerOfTwoHoldingTheBytes) {
    struct Case { uint64_t bytes; uint32_t sizeClass; } cases[] = {
        {1, 0}, {2, 1}, {3, 2}, {4096, 12}, {4097, 13}, {0, 1},
        {uint64_t(1) << 32, 32}, {(uint64_t(1) << 32) + 1, SizeClassCount},
    };
    for (auto c : cases) EXPECT_EQ(sizeClassFor(c.bytes), c.sizeClass) << c.bytes;
}

struct MemoryTest : ::testing::Test {
    HostCallbacks cb = countingCallbacks();
    ImageMemory mem{};
    void SetUp() override { ASSERT_TRUE(imageMemoryInit(mem, &cb, nullptr)); }
    void TearDown() override { imageMemoryRelease(mem); }
};

TEST_F(MemoryTest, BlocksCarryTheirClassAndOwner) {
    struct Case { uint64_t bytes; uint32_t sizeClass; } cases[] = {{1, 0}, {3, 2}, {4096, 12}, {0, 1}};
    for (auto c : cases) {
        void* p = imageAlloc(mem, c.bytes);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
        ImageBlock* b = blockOf(p);
        EXPECT_EQ(b->sizeClass, c.sizeClass) << c.bytes;
        EXPECT_EQ(b->blockSize, (uint64_t(1) << c.sizeClass) + 64);
        EXPECT_EQ(b->owner, &mem);
        imageFree(p);
    }
    EXPECT_EQ(imageAlloc(mem, (uint64_t(1) << 32) + 1), nullptr);
}

TEST_F(MemoryTest, InUseCountsHeadersAndFreeListedBlocks) {
    uint64_t allocs = AllocCounters::allocations, frees = AllocCounters::frees;
    void* a = imageAlloc(mem, 100); // class 7
    void* b = imageAlloc(mem, 128);
    EXPECT_EQ(mem.imageMemoryInUse, 2 * (128 + 64u));
    imageFree(a);
    EXPECT_EQ(mem.imageMemoryInUse, 2 * (128 + 64u)); // free-listed blocks still count
    EXPECT_EQ(imageAlloc(mem, 65), a);                 // same class: the free-listed block again
    EXPECT_EQ(AllocCounters::allocations, allocs + 2);
    imageFree(a);
    imageFree(b);
    freeCachedBlocks(mem);
    EXPECT_EQ(mem.imageMemoryInUse, 0u);
    EXPECT_EQ(AllocCounters::frees, frees + 2);
}

// Records the calls the budget path makes into the result cache.
struct BudgetProbe {
    BudgetProbe(ImageMemory* m, bool p) : mem(m), pending(p) {}
    ImageMemory* mem;
    bool pending;
    void* releaseOnDrop = nullptr; // a block the drop hook gives back (as dropping a result would)
    std::vector<std::string> calls;
    uint64_t goal = 0;
};

ImageMemoryHooks probeHooks(BudgetProbe& p) {
    ImageMemoryHooks h{};
    h.owner = &p;
    h.hasPendingRequests = [](void* o) { return static_cast<BudgetProbe*>(o)->pending; };
    h.trimCache = [](void* o, uint64_t goal) {
        auto* p = static_cast<BudgetProbe*>(o);
        p->calls.push_back("trim");
        p->goal = goal;
        EXPECT_TRUE(p->mem->trimRunning);
    };
    h.dropAllCached = [](void* o) {
        auto* p = static_cast<BudgetProbe*>(o);
        p->calls.push_back("drop");
        EXPECT_TRUE(p->mem->trimRunning);
        if (p->releaseOnDrop) imageFree(p->releaseOnDrop);
    };
    h.budgetExceeded = [](void* o, uint32_t which) {
        static_cast<BudgetProbe*>(o)->calls.push_back("exceeded " + std::to_string(which));
    };
    return h;
}

TEST_F(MemoryTest, BudgetPathCallsTheCacheInOrder) {
    struct Case {
        const char* name;
        uint64_t budget;
        bool pending;
        bool trimRunning;
        bool dropFreesHeld;
        std::vector<std::string> calls;
    };
    // One block of class 12 (4160 bytes) is held; the request is another one of class 12.
    const Case cases[] = {
        {"pending requests trim", 6000, true, false, false, {"trim", "exceeded 0"}},
        {"large goal trims", 8300, false, false, false, {"trim", "exceeded 0"}},
        {"small goal drops all", 6000, false, false, true, {"drop"}},
        {"drop that frees nothing", 6000, false, false, false, {"drop", "exceeded 0"}},
        {"trim already running", 6000, true, true, false, {"exceeded 0"}},
        {"within budget", 8320, true, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BudgetProbe probe{&mem, c.pending};
        mem.hooks = probeHooks(probe);
        imageMemorySetBudgets(mem, 0, 0);
        void* held = imageAlloc(mem, 4096);
        probe.releaseOnDrop = c.dropFreesHeld ? held : nullptr;
        imageMemorySetBudgets(mem, c.budget, 0);
        mem.trimRunning = c.trimRunning;
        void* p = imageAlloc(mem, 4000);
        ASSERT_NE(p, nullptr); // the allocation is made even when the budget cannot be met
        EXPECT_EQ(probe.calls, c.calls);
        if (!probe.calls.empty() && probe.calls[0] == "trim") {
            EXPECT_EQ(probe.goal, c.budget - 4160);
        }
        EXPECT_EQ(mem.trimRunning, c.trimRunning);
        imageFree(p);
        if (!c.dropFreesHeld) imageFree(held);
        mem.trimRunning = false;
        freeCachedBlocks(mem);
        ASSERT_EQ(mem.imageMemoryInUse, 0u);
    }
}

TEST_F(MemoryTest, BudgetPathFreesCachedBlocksBeforeAskingTheCache) {
    BudgetProbe probe{&mem, true};
    mem.hooks = probeHooks(probe);
    imageFree(imageAlloc(mem, 4096)); // cached, not held
    imageMemorySetBudgets(mem, 6000, 0);
    void* p = imageAlloc(mem, 2048); // another class: the cached block must go to make room
    EXPECT_TRUE(probe.calls.empty());
    EXPECT_EQ(mem.imageMemoryInUse, 2048 + 64u);
    imageFree(p);
}

TEST_F(MemoryTest, MovedImageReturnsToItsNewHandle) {
    EngineCore* none = nullptr;
    ImageMemory other{};
    ASSERT_TRUE(imageMemoryInit(other, &cb, none));
    auto core = std::make_unique<EngineCore>();
    ASSERT_TRUE(engineInit(*core, &cb, 1));
    ImageBuffer* img = makeImage(*core, 4, 4, FormatRGBA8);
    ASSERT_TRUE(ensureImageData(mem, img));
    uint64_t used = mem.imageMemoryInUse;

    transferImageMemory(other, mem);
    adoptImageData(other, img);
    EXPECT_EQ(other.imageMemoryInUse, used);
    EXPECT_EQ(mem.imageMemoryInUse, 0u);
    releaseImage(*core, img);
    EXPECT_NE(other.freeLists[10], nullptr);
    EXPECT_EQ(mem.freeLists[10], nullptr);
    imageMemoryRelease(other);
    EXPECT_EQ(other.imageMemoryInUse, 0u);
    engineRelease(*core);
}

TEST(Budget, ZeroMeansUnlimited) {
    ImageMemory mem{};
    ASSERT_TRUE(imageMemoryInit(mem, nullptr, nullptr));
    imageMemorySetBudgets(mem, 0, 1);
    EXPECT_EQ(mem.imageMemoryBudget, UnlimitedBudget);
    EXPECT_EQ(mem.secondaryBudget, 1u);
    imageMemoryRelease(mem);
}

TEST(ImageSize, BytesFollowTheSizeRule) {
    struct Case { uint32_t format, log2W, log2H; size_t bytes; } cases[] = {
        {FormatL16, 4, 4, 512}, {FormatRGBA8, 11, 10, 8u << 20}, {FormatBC1, 4, 4, 128},
        {FormatL8, 4, 4, 256}, {FormatRGBA32F, 4, 3, 2048},
    };
    for (auto c : cases) EXPECT_EQ(imageBytes(c.format, c.log2W, c.log2H), c.bytes) << c.format;
}

struct ImageTest : ::testing::Test {
    TestEngine e{1};
    void SetUp() override { ASSERT_TRUE(e.ok); }
};

TEST_F(ImageTest, LastReleaseReturnsPixelsAndHeader) {
    ImageBuffer* img = makeImage(*e.core, 4, 4, FormatL16);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->data, nullptr);
    EXPECT_EQ(img->refCount, 1u);
    ASSERT_TRUE(ensureImageData(e.memory, img));
    EXPECT_EQ(img->ownsData, 1);
    EXPECT_EQ(blockOf(img->data)->sizeClass, 9u);
    retainImage(img);
    releaseImage(*e.core, img);
    EXPECT_EQ(e.memory.freeLists[9], nullptr);
    EXPECT_EQ(poolRecordsInUse(e.core->scratchImagePool), 1u);
    releaseImage(*e.core, img);
    EXPECT_NE(e.memory.freeLists[9], nullptr);
    EXPECT_EQ(poolRecordsInUse(e.core->scratchImagePool), 0u);
}

TEST_F(ImageTest, ReleaseWithoutOwnedDataLeavesThePixelsAlone) {
    alignas(64) uint8_t pixels[512];
    memset(pixels, 0xAB, sizeof pixels);
    ImageBuffer* img = makeImage(*e.core, 4, 4, FormatL16);
    img->data = pixels;
    img->ownsData = 0;
    releaseImage(*e.core, img);
    for (uint8_t p : pixels) ASSERT_EQ(p, 0xAB);
    for (ImageBlock* list : e.memory.freeLists) EXPECT_EQ(list, nullptr);
    EXPECT_EQ(poolRecordsInUse(e.core->scratchImagePool), 0u);
}

TEST_F(ImageTest, EmptyImageIsNeverCounted) {
    retainImage(&emptyImage);
    releaseImage(*e.core, &emptyImage);
    releaseImage(*e.core, nullptr);
    EXPECT_EQ(emptyImage.refCount, 0u);
    EXPECT_EQ(emptyImage.data, nullptr);
    EXPECT_FALSE(ensureImageData(e.memory, &emptyImage));
}

TEST_F(ImageTest, NodeImageTakesClampedSizeAndFormatFromTheRecord) {
    struct Case { uint8_t record[3]; bool eightBit; uint32_t w, h, format; } cases[] = {
        {{4, 0x23, 0}, false, 4, 4, FormatL16},
        {{5, 0xF0, 0}, false, 14, 4, FormatRGBA8},
        {{0x80 | 7, 0x9A, 0x0F}, false, 9, 10, FormatRGBA8}, // precision bits alone do not decide
        {{6, 0x56, 0}, true, 5, 6, FormatL8},
    };
    for (auto& c : cases) {
        ImageBuffer* img = makeNodeImage(e.scope, c.record, c.eightBit);
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img->log2Width, c.w);
        EXPECT_EQ(img->log2Height, c.h);
        EXPECT_EQ(img->formatByte, c.format);
        if (c.format == FormatL8) {
            // Allocated and cleared at once: no kernel family writes L8, stale pixels must not show.
            ASSERT_NE(img->data, nullptr);
            for (size_t i = 0; i < imageBytes(img); ++i) ASSERT_EQ(img->data[i], 0) << i;
        }
        releaseImage(*e.core, img);
    }
}

TEST_F(ImageTest, FillWritesEveryPixel) {
    ImageBuffer* grey = makeImage(*e.core, 4, 5, FormatL16);
    ImageBuffer* colour = makeImage(*e.core, 5, 4, FormatRGBA8);
    ASSERT_TRUE(ensureImageData(e.memory, grey) && ensureImageData(e.memory, colour));
    fillImage(grey, 0xABCD1234);
    fillImage(colour, 0x80402010);
    auto* g = reinterpret_cast<uint16_t*>(grey->data);
    auto* c = reinterpret_cast<uint32_t*>(colour->data);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(g[i], 0x1234);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(c[i], 0x80402010u);
    releaseImage(*e.core, grey);
    releaseImage(*e.core, colour);
}

TEST_F(ImageTest, ScratchTileHasItsMemoryAtOnce) {
    ImageBuffer* t = makeScratchTile(e.scope);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->log2Width, 3);
    EXPECT_EQ(t->log2Height, 3);
    EXPECT_EQ(t->formatByte, FormatRGBA8);
    ASSERT_NE(t->data, nullptr);
    EXPECT_EQ(imageBytes(t), 256u);
    EXPECT_EQ(blockOf(t->data)->sizeClass, 8u);
    releaseImage(*e.core, t);
}

}  // namespace
}  // namespace morva::test
