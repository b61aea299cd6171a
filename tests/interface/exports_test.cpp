#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "morva/morva.h"
#include "state/context.h"
#include "state/handle_record.h"
#include "support/sample_package.h"

using namespace morva::test;

namespace {

struct ContextFixture : ::testing::Test {
    MorvaContext* ctx = nullptr;
    void SetUp() override { ASSERT_EQ(morvaContextInit(&ctx), MorvaSuccess); }
    void TearDown() override {
        if (ctx) {
            EXPECT_EQ(morvaContextRelease(ctx), MorvaSuccess);
        }
    }
};

struct HandleFixture : ContextFixture {
    std::vector<uint8_t> bytes = samplePackage().bytes();
    AlignedBytes pkg{bytes};
    MorvaHandle* h = nullptr;
    void SetUp() override {
        ContextFixture::SetUp();
        ASSERT_EQ(morvaHandleInit(&h, ctx, pkg.data, pkg.size, nullptr), MorvaSuccess);
    }
    void TearDown() override {
        if (h) {
            EXPECT_EQ(morvaHandleRelease(h), MorvaSuccess);
        }
        ContextFixture::TearDown();
    }
};

}  // namespace

TEST(ContextInit, ArgumentChecksInOrder) {
    MorvaContext* ctx = nullptr;
    struct Case { bool out; uint32_t api; int32_t reserved; MorvaErrorCode want; };
    const Case cases[] = {
        {false, 0x20000, 5, MorvaInvalidArgument},       // out checked first
        {true, 0x20000, 5, MorvaApiVersionUnsupported},  // then the interface version
        {true, 0x0FFFF, 0, MorvaApiVersionUnsupported},
        {true, 0x10000, 5, MorvaInvalidReserved},        // then the reserved word
        {true, 0x10000, -2, MorvaInvalidReserved},
    };
    for (const Case& c : cases)
        EXPECT_EQ(morvaContextInitImpl(c.out ? &ctx : nullptr, nullptr, c.api, c.reserved), c.want);
    EXPECT_EQ(ctx, nullptr);
    for (int32_t reserved : {0, -1}) {
        ASSERT_EQ(morvaContextInitImpl(&ctx, reinterpret_cast<void*>(1), 0x1FFFF, reserved), MorvaSuccess);
        EXPECT_GE(ctx->workerCount, 1u);
        EXPECT_LE(ctx->workerCount, 32u);
        EXPECT_EQ(ctx->apiVersion, 0x1FFFFu);
        EXPECT_EQ(morvaContextRelease(ctx), MorvaSuccess);
    }
}

TEST(ContextInit, NinthContextIsRefusedUntilOneIsReleased) {
    // Claim all slots from several threads at once: every success must get a different slot.
    std::vector<MorvaContext*> got(8, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { EXPECT_EQ(morvaContextInit(&got[i]), MorvaSuccess); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i)
        for (int j = i + 1; j < 8; ++j) EXPECT_NE(got[i], got[j]);
    MorvaContext* ninth = nullptr;
    EXPECT_EQ(morvaContextInit(&ninth), MorvaNoFreeContext);
    MorvaContext* freed = got[3];
    EXPECT_EQ(morvaContextRelease(freed), MorvaSuccess);
    ASSERT_EQ(morvaContextInit(&ninth), MorvaSuccess);
    EXPECT_EQ(ninth, freed);
    got[3] = ninth;
    for (MorvaContext* c : got) EXPECT_EQ(morvaContextRelease(c), MorvaSuccess);
}

TEST(ContextRelease, PointerMustNameASlot) {
    MorvaContext* pool = morva::contextPool();
    uint8_t below = 0;
    EXPECT_EQ(morvaContextRelease(nullptr), MorvaInvalidContext);
    EXPECT_EQ(morvaContextRelease(reinterpret_cast<MorvaContext*>(&below)), MorvaInvalidContext);
    EXPECT_EQ(morvaContextRelease(reinterpret_cast<MorvaContext*>(reinterpret_cast<uint8_t*>(pool) - 1)),
              MorvaInvalidContext);
    EXPECT_EQ(morvaContextRelease(pool + morva::ContextSlots), MorvaInvalidContext);
    // A pointer inside a slot names that slot (integer quotient of the distance).
    MorvaContext* ctx = nullptr;
    ASSERT_EQ(morvaContextInit(&ctx), MorvaSuccess);
    EXPECT_EQ(morva::contextFromPointer(reinterpret_cast<uint8_t*>(ctx) + 5), ctx);
    EXPECT_EQ(morvaContextRelease(reinterpret_cast<MorvaContext*>(reinterpret_cast<uint8_t*>(ctx) + 5)), MorvaSuccess);
    // Released once, the slot is not a context any more: a second release, or a handle made on it.
    EXPECT_EQ(morvaContextRelease(ctx), MorvaInvalidContext);
    std::vector<uint8_t> bytes = samplePackage().bytes();
    AlignedBytes pkg(bytes);
    MorvaHandle* h = nullptr;
    EXPECT_EQ(morvaHandleInit(&h, ctx, pkg.data, pkg.size, nullptr), MorvaInvalidContext);
    // Nor is a zeroed record of the host's own.
    alignas(16) uint8_t fake[sizeof(MorvaContext)] = {};
    EXPECT_EQ(morvaHandleInit(&h, reinterpret_cast<MorvaContext*>(fake), pkg.data, pkg.size, nullptr),
              MorvaInvalidContext);
    EXPECT_EQ(h, nullptr);
}

// A context whose handle renders on its own thread keeps its workers until the handle is stopped.
TEST_F(HandleFixture, ContextReleaseWaitsForStartedHandles) {
    ASSERT_EQ(morvaHandleStart(h, MorvaStartAsync | MorvaStartStayAlive), MorvaSuccess);
    EXPECT_EQ(morvaContextRelease(ctx), MorvaHandleBusy);
    ASSERT_EQ(morvaHandleStop(h, 0), MorvaSuccess);
    uint32_t state = 1;
    for (int i = 0; i < 2000 && (state & 1); ++i) {
        morvaHandleGetState(h, nullptr, &state);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(state & 1u, 0u);
}

TEST(Workers, CountIsClampedToOneThroughThirtyTwo) {
    const uint32_t cases[][2] = {{0, 1}, {1, 1}, {15, 15}, {32, 32}, {40, 32}};
    for (auto& c : cases) EXPECT_EQ(morva::workerCountFor(c[0]), c[1]);
}

TEST_F(ContextFixture, CallbackSlots) {
    void* fn = reinterpret_cast<void*>(&morvaContextInit);
    for (int32_t bad : {-1, 13, 1000}) EXPECT_EQ(morvaContextSetCallback(ctx, bad, fn), MorvaInvalidArgument);
    for (int32_t i = 0; i < 13; ++i) EXPECT_EQ(ctx->callbacks.slot[i], nullptr);
    EXPECT_EQ(morvaContextSetCallback(nullptr, 13, fn), MorvaInvalidContext);
    EXPECT_EQ(morvaContextSetCallback(ctx, 12, fn), MorvaSuccess);
    EXPECT_EQ(ctx->callbacks.slot[12], fn);
    EXPECT_EQ(morvaContextSetCallback(ctx, 12, nullptr), MorvaSuccess);
    EXPECT_EQ(ctx->callbacks.slot[12], nullptr);
}

namespace {
std::atomic<int> gAllocs{0}, gFrees{0};
void* countingAlloc(size_t size, size_t align) {
    gAllocs++;
    void* p = nullptr;
    return posix_memalign(&p, align, size) == 0 ? p : nullptr;
}
void countingFree(void* p) {
    if (p) gFrees++;
    free(p);
}
}  // namespace

TEST_F(ContextFixture, MemoryGoesThroughTheHostSlots) {
    MorvaOutputResult r{};
    EXPECT_EQ(morvaContextTextureRelease(nullptr, &r), MorvaInvalidContext);
    EXPECT_EQ(morvaContextTextureRelease(ctx, nullptr), MorvaInvalidArgument);
    EXPECT_EQ(morvaContextTextureRelease(ctx, &r), MorvaInvalidArgument);
    EXPECT_EQ(morvaContextMemoryFree(nullptr, nullptr), MorvaInvalidContext);
    EXPECT_EQ(morvaContextMemoryFree(ctx, nullptr), MorvaSuccess);

    morvaContextSetCallback(ctx, MorvaCallbackAllocate, reinterpret_cast<void*>(&countingAlloc));
    morvaContextSetCallback(ctx, MorvaCallbackRelease, reinterpret_cast<void*>(&countingFree));
    gAllocs = gFrees = 0;
    std::vector<uint8_t> bytes = samplePackage().bytes();
    AlignedBytes pkg(bytes);
    MorvaHandle* h = nullptr;
    ASSERT_EQ(morvaHandleInit(&h, ctx, pkg.data, pkg.size, nullptr), MorvaSuccess);
    EXPECT_GE(gAllocs.load(), 1);
    EXPECT_EQ(morvaHandleRelease(h), MorvaSuccess);
    EXPECT_EQ(gAllocs.load(), gFrees.load());

    r.buffer = countingAlloc(64, 16);
    int before = gFrees;
    EXPECT_EQ(morvaContextTextureRelease(ctx, &r), MorvaSuccess);
    EXPECT_EQ(gFrees, before + 1);
    EXPECT_NE(r.buffer, nullptr);  // the record itself is not touched
}

TEST_F(ContextFixture, RestoreStatesAndDevice) {
    EXPECT_EQ(morvaContextRestoreStates(nullptr), MorvaInvalidContext);
    EXPECT_EQ(morvaContextRestoreStates(ctx), MorvaSuccess);
    EXPECT_EQ(morvaContextGetOpaqueGraphicsDevice(ctx), nullptr);
    EXPECT_EQ(morvaContextGetOpaqueGraphicsDevice(nullptr), nullptr);
}

TEST(Version, BytesByInterfaceVersion) {
    for (uint32_t api : {0u, 0x10000u, 0x10001u, 0x1FFFFu}) {
        MorvaVersion v;
        memset(&v, 0xCD, sizeof v);
        if (api == 0) morvaGetCurrentVersion(&v);
        else morvaGetCurrentVersionImpl(&v, api);
        bool extended = api >= 0x10001;
        EXPECT_EQ(v.packageVersion, extended ? 19u : 0u);
        EXPECT_STREQ(v.platformName, "SSE2");
        EXPECT_EQ(v.versionMajor, 6u);
        EXPECT_EQ(v.versionMinor, 1u);
        EXPECT_EQ(v.versionPatch, 0u);
        EXPECT_STREQ(v.versionSuffix, "");
        EXPECT_STREQ(v.buildDate, "Apr 10 2018");
        EXPECT_EQ(v.buildNumber, 0x2776B98u);
        EXPECT_EQ(v.reserved, extended ? 0u : 0xCDCDCDCDu);
        EXPECT_EQ(v.apiVersion, extended ? 0x10006u : 0xCDCDCDCDu);
        EXPECT_EQ(v.pad2, 0xCDCDCDCDu);
    }
    morvaGetCurrentVersion(nullptr);
    morvaGetCurrentVersionImpl(nullptr, 0x10001);
}

TEST_F(ContextFixture, HandleInitChecksInOrder) {
    std::vector<uint8_t> bytes = samplePackage().bytes();
    AlignedBytes aligned(bytes), shifted(bytes, 8);
    MorvaHandle* h = nullptr;
    EXPECT_EQ(morvaHandleInit(nullptr, nullptr, nullptr, 0, nullptr), MorvaInvalidHandle);
    EXPECT_EQ(morvaHandleInit(&h, nullptr, nullptr, 0, nullptr), MorvaInvalidContext);
    EXPECT_EQ(morvaHandleInit(&h, ctx, nullptr, 0, nullptr), MorvaInvalidArgument);
    EXPECT_EQ(morvaHandleInit(&h, ctx, shifted.data, shifted.size, nullptr), MorvaPackageMisaligned);
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(morvaHandleInit(&h, ctx, aligned.data, aligned.size, nullptr), MorvaSuccess);
    EXPECT_EQ(morvaHandleGetParentContext(h), ctx);
    EXPECT_EQ(morvaHandleGetParentContext(nullptr), nullptr);
    EXPECT_EQ(morvaHandleRelease(nullptr), MorvaInvalidHandle);
    EXPECT_EQ(morvaHandleRelease(h), MorvaSuccess);
}

TEST_F(HandleFixture, DescriptorChecksAndAnswers) {
    MorvaPackageDesc pd;
    memset(&pd, 0xEE, sizeof pd);
    EXPECT_EQ(morvaHandleGetDesc(nullptr, &pd), MorvaInvalidHandle);
    EXPECT_EQ(morvaHandleGetDesc(h, nullptr), MorvaInvalidArgument);
    ASSERT_EQ(morvaHandleGetDesc(h, &pd), MorvaSuccess);
    EXPECT_EQ(pd.outputCount, 3u);
    EXPECT_EQ(pd.inputCount, 4u);
    EXPECT_EQ(pd.formatNumber, 9);
    EXPECT_EQ(pd.formatVersion, 19);
    EXPECT_EQ(pd.unused[0], 0xEE);  // bytes 11 and up are not written

    MorvaOutputDesc od;
    EXPECT_EQ(morvaHandleGetOutputDesc(nullptr, 9, nullptr), MorvaInvalidHandle);
    EXPECT_EQ(morvaHandleGetOutputDesc(h, 3, nullptr), MorvaIndexOutOfRange);
    EXPECT_EQ(morvaHandleGetOutputDesc(h, 0, nullptr), MorvaInvalidArgument);
    struct Out { uint32_t id, w, h, format, mips; };
    const Out outs[] = {{10, 64, 64, 2, 3}, {200, 0, 0, 0x0C, 0}, {0xFFFFFFF0u, 16, 16, 0, 0}};
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(morvaHandleGetOutputDesc(h, i, &od), MorvaSuccess);
        EXPECT_EQ(od.outputId, outs[i].id);
        EXPECT_EQ(od.width, outs[i].w);
        EXPECT_EQ(od.height, outs[i].h);
        EXPECT_EQ(od.outputFormat, outs[i].format);
        EXPECT_EQ(od.mipmapCount, outs[i].mips);
        EXPECT_EQ(od.outputState, 0u);
    }

    MorvaInputDesc id;
    EXPECT_EQ(morvaHandleGetInputDesc(nullptr, 0, &id), MorvaInvalidHandle);
    EXPECT_EQ(morvaHandleGetInputDesc(h, 4, &id), MorvaIndexOutOfRange);
    EXPECT_EQ(morvaHandleGetInputDesc(h, 0, nullptr), MorvaInvalidArgument);
    ASSERT_EQ(morvaHandleGetInputDesc(h, 0, &id), MorvaSuccess);
    EXPECT_EQ(id.inputId, 7u);
    EXPECT_EQ(id.inputType, 0u);
    float value;
    memcpy(&value, id.currentValue, 4);
    EXPECT_EQ(value, 0.5f);  // initial values start at slot 16

    MorvaInputImageDesc im;
    EXPECT_EQ(morvaHandleGetInputImageDesc(nullptr, 0, &im), MorvaInvalidHandle);
    EXPECT_EQ(morvaHandleGetInputImageDesc(h, 4, &im), MorvaIndexOutOfRange);
    EXPECT_EQ(morvaHandleGetInputImageDesc(h, 1, nullptr), MorvaInvalidArgument);
    EXPECT_EQ(morvaHandleGetInputImageDesc(h, 0, &im), MorvaNotImageInput);
    EXPECT_EQ(morvaHandleGetInputImageDesc(h, 3, &im), MorvaImageInputUnbound);
    memset(&im, 0xEE, sizeof im);
    ASSERT_EQ(morvaHandleGetInputImageDesc(h, 1, &im), MorvaSuccess);
    EXPECT_EQ(im.width, 32u);
    EXPECT_EQ(im.height, 8u);
    EXPECT_EQ(im.pixelFormat, 0x10);  // colour node, depth 1
    EXPECT_EQ(im.mipmapCount, 1);
    EXPECT_EQ(im.unused[0], 0);       // zero-filled first
}

TEST_F(HandleFixture, UserData) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(morvaHandleSetUserData(nullptr, nullptr), MorvaInvalidHandle);
    EXPECT_EQ(morvaHandleGetUserData(nullptr, &out), MorvaInvalidHandle);
    EXPECT_EQ(morvaHandleGetUserData(h, nullptr), MorvaInvalidArgument);
    EXPECT_EQ(morvaHandleGetUserData(h, &out), MorvaSuccess);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(morvaHandleSetUserData(h, &out), MorvaSuccess);
    EXPECT_EQ(morvaHandleGetUserData(h, &out), MorvaSuccess);
    EXPECT_EQ(out, &out);
}

TEST_F(HandleFixture, PushOutputsChecks) {
    const uint32_t indices[] = {0, 2}, badIndex[] = {0, 3}, ids[] = {200, 10}, badIds[] = {10, 11};
    struct Case { MorvaHandle* h; uint32_t flags; const uint32_t* list; uint32_t count; MorvaErrorCode want; };
    const Case cases[] = {
        {nullptr, 0, indices, 2, MorvaInvalidHandle},
        {h, 0, badIndex, 2, MorvaIndexOutOfRange},
        {h, 0x1000, badIndex, 2, MorvaIndexOutOfRange},  // indices are range-checked even when read later
        {h, 0, indices, 0, MorvaNoOutputs},
        {h, 0x1000, indices, 0, MorvaSuccess},            // read later: the count is not checked now
        {h, 0x2, badIds, 2, MorvaOutputIdNotFound},
        {h, 0x2, ids, 2, MorvaSuccess},
        {h, 0x2, ids, 0, MorvaNoOutputs},
        {h, 0, indices, 2, MorvaSuccess},
        {h, 0, nullptr, 0, MorvaSuccess},                 // null list: all outputs
        {h, 0, nullptr, 77, MorvaSuccess},
    };
    for (const Case& c : cases) EXPECT_EQ(morvaHandlePushOutputs(c.h, c.flags, c.list, c.count, nullptr), c.want);
}

TEST_F(HandleFixture, PushSetInputChecks) {
    float v = 1.0f;
    struct Case { MorvaHandle* h; uint32_t flags, index, type; const void* value; MorvaErrorCode want; };
    const Case cases[] = {
        {nullptr, 0, 9, 9, nullptr, MorvaInvalidHandle},
        {h, 0, 4, 0, &v, MorvaIndexOutOfRange},
        {h, 0, 0, 0, nullptr, MorvaInvalidArgument},
        {h, 0x800, 0, 0, nullptr, MorvaSuccess},        // no value asked for
        {h, 0, 0, 2, &v, MorvaInputTypeMismatch},
        {h, 0x800, 0, 2, nullptr, MorvaSuccess},        // type only compared when a value is given
        {h, 0, 0, 5, nullptr, MorvaInputTypeMismatch},  // image type is always compared
        {h, 0, 1, 5, nullptr, MorvaSuccess},            // an image input may be cleared
        {h, 0, 0, 0, &v, MorvaSuccess},
    };
    for (const Case& c : cases)
        EXPECT_EQ(morvaHandlePushSetInput(c.h, c.flags, c.index, c.type, c.value, nullptr), c.want);
}

TEST_F(HandleFixture, GetOutputsChecks) {
    MorvaOutputResult out[3];
    struct Case { MorvaHandle* h; uint32_t flags, first, count; MorvaOutputResult* out; MorvaErrorCode want; };
    const Case cases[] = {
        {nullptr, 0, 0, 1, out, MorvaInvalidHandle},
        {h, 0x2, 11, 1, out, MorvaOutputIdNotFound},
        {h, 0x2, 10, 0, nullptr, MorvaInvalidArgument},
        {h, 0, 2, 2, out, MorvaIndexOutOfRange},
        {h, 0, 0xFFFFFFFFu, 2, out, MorvaIndexOutOfRange},
        {h, 0, 1, 0, out, MorvaInvalidArgument},
        {h, 0, 0, 1, nullptr, MorvaInvalidArgument},
        {h, 0, 0, 3, out, MorvaOutputNotReady},
        {h, 0x2, 0xFFFFFFF0u, 0, out, MorvaOutputNotReady},
    };
    for (const Case& c : cases) EXPECT_EQ(morvaHandleGetOutputs(c.h, c.flags, c.first, c.count, c.out), c.want);
}

TEST_F(HandleFixture, GetOutputsTakesReadyResultsOnce) {
    // Output 0 ready, output 1 not: the walk takes output 0 and stops at 1.
    h->outputStates[0].result.width = 64;
    h->outputStates[0].state = morva::OutputReady;
    MorvaOutputResult out[2] = {};
    EXPECT_EQ(morvaHandleGetOutputs(h, 0, 0, 2, out), MorvaOutputNotReady);
    EXPECT_EQ(out[0].width, 64);
    MorvaOutputDesc od;
    ASSERT_EQ(morvaHandleGetOutputDesc(h, 0, &od), MorvaSuccess);
    EXPECT_EQ(od.outputState, 2u);
    EXPECT_EQ(morvaHandleGetOutputs(h, 0, 0, 1, out), MorvaOutputNotReady);
}

TEST_F(HandleFixture, ControlChecks) {
    uint64_t label = 5;
    uint32_t state = 99;
    void* ud = reinterpret_cast<void*>(1);
    EXPECT_EQ(morvaHandleFlush(nullptr), MorvaInvalidHandle);
    EXPECT_EQ(morvaHandleFlush(h), MorvaSuccess);
    EXPECT_EQ(morvaHandleSyncSetLabel(nullptr, 1), MorvaInvalidHandle);
    EXPECT_EQ(morvaHandleSyncGetLabel(nullptr, &label), MorvaInvalidHandle);
    EXPECT_EQ(morvaHandleSyncGetLabel(h, nullptr), MorvaInvalidArgument);
    EXPECT_EQ(morvaHandleSyncGetLabel(h, &label), MorvaSuccess);
    EXPECT_EQ(label, 0u);
    EXPECT_EQ(morvaHandleStart(nullptr, 0), MorvaInvalidHandle);
    EXPECT_EQ(morvaHandleStop(nullptr, 0), MorvaInvalidHandle);
    EXPECT_EQ(morvaHandleSwitchHard(nullptr, 0, nullptr, nullptr, 0), MorvaInvalidHandle);
    EXPECT_EQ(morvaHandleGetState(nullptr, &ud, &state), MorvaInvalidHandle);
    EXPECT_EQ(morvaHandleGetState(h, nullptr, nullptr), MorvaSuccess);
    EXPECT_EQ(morvaHandleGetState(h, &ud, nullptr), MorvaSuccess);
    EXPECT_EQ(ud, nullptr);
    // A synchronous start with nothing requested returns at once and leaves the handle idle.
    EXPECT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
    EXPECT_EQ(morvaHandleGetState(h, nullptr, &state), MorvaSuccess);
    EXPECT_EQ(state & 1u, 0u);
}

TEST_F(HandleFixture, TransferCacheChecks) {
    std::vector<uint8_t> bytes = samplePackage().bytes();
    AlignedBytes pkg2(bytes);
    MorvaHandle* other = nullptr;
    ASSERT_EQ(morvaHandleInit(&other, ctx, pkg2.data, pkg2.size, nullptr), MorvaSuccess);
    MorvaCacheTransferRecord rec{};
    rec.tag = 0x434D4150;
    rec.recordVersion = 0x10000;
    rec.present = 1;
    MorvaCacheTransferRecord badTag = rec, badVersion = rec, empty = rec;
    badTag.tag = 0x434D4151;
    badVersion.recordVersion = 0x20000;
    empty.present = 0;
    struct Case { MorvaHandle* dst; MorvaHandle* src; const MorvaCacheTransferRecord* rec; MorvaErrorCode want; };
    const Case cases[] = {
        {nullptr, other, &rec, MorvaInvalidHandle}, {h, nullptr, &rec, MorvaInvalidHandle},
        {h, h, &rec, MorvaInvalidHandle},           {h, other, nullptr, MorvaInvalidArgument},
        {h, other, &badTag, MorvaCacheRecordInvalid}, {h, other, &badVersion, MorvaCacheRecordInvalid},
        {h, other, &empty, MorvaCacheRecordEmpty},
    };
    for (const Case& c : cases) EXPECT_EQ(morvaHandleTransferCache(c.dst, c.src, c.rec), c.want);
    EXPECT_EQ(morvaHandleRelease(other), MorvaSuccess);
}
