// Render control across threads (asynchronous starts, stay-alive, stop, pause and hard switches),
// the result cache under memory pressure with hand-out to the host, host level buffers, block
// compressed outputs, cache transfer between handles and the memory ledger of a whole session.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "morva/morva.h"
#include "state/handle_record.h"
#include "support/package_builder.h"

using namespace morva::test;
using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> colourNode(uint8_t size, float r, float g, float b, float a) {
    std::vector<uint8_t> rec = PackageBuilder::node(13, size, 1, {0});
    const float c[4] = {r, g, b, a};
    rec.resize(rec.size() + 16);
    memcpy(rec.data() + 4, c, 16);
    return rec;
}

// Package with `n` independent colour nodes, one output each (RGBA8, one level).
PackageBuilder colours(uint32_t n, uint8_t size = 0x55) {
    PackageBuilder p;
    for (uint32_t i = 0; i < n; ++i) {
        p.nodes.push_back(colourNode(size, float(i) / float(n), 0.5f, 0.25f, 1.0f));
        p.outputs.push_back({i, 1, 0, i});
    }
    p.inputReferenceCount = 0;
    return p;
}

bool waitUntil(const std::function<bool()>& f, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool outputReady(MorvaHandle* h, uint32_t output) {
    MorvaOutputDesc d{};
    morvaHandleGetOutputDesc(h, output, &d);
    return d.outputState == 1;
}

uint32_t stateOf(MorvaHandle* h) {
    uint32_t s = 0;
    morvaHandleGetState(h, nullptr, &s);
    return s;
}

struct Session : ::testing::Test {
    MorvaContext* ctx = nullptr;
    MorvaHandle* h = nullptr;
    std::unique_ptr<AlignedBytes> pkg;
    void SetUp() override { ASSERT_EQ(morvaContextInit(&ctx), MorvaSuccess); }
    void TearDown() override {
        if (h) {
            EXPECT_EQ(morvaHandleRelease(h), MorvaSuccess);
        }
        EXPECT_EQ(morvaContextRelease(ctx), MorvaSuccess);
    }
    void load(const PackageBuilder& b, const MorvaHardResources* hard = nullptr) {
        pkg = std::make_unique<AlignedBytes>(b.bytes());
        ASSERT_EQ(morvaHandleInit(&h, ctx, pkg->data, pkg->size, hard), MorvaSuccess);
    }
    void takeAndRelease(uint32_t first, uint32_t count) {
        std::vector<MorvaOutputResult> out(count);
        ASSERT_EQ(morvaHandleGetOutputs(h, 0, first, count, out.data()), MorvaSuccess);
        for (auto& r : out) EXPECT_EQ(morvaContextTextureRelease(ctx, &r), MorvaSuccess);
    }
};

}  // namespace

TEST_F(Session, AsyncStayAliveWakesOnPushAndStopsOnRequest) {
    load(colours(2));
    ASSERT_EQ(morvaHandleStart(h, MorvaStartAsync | MorvaStartStayAlive), MorvaSuccess);
    EXPECT_TRUE(waitUntil([&] { return stateOf(h) == (1u | 2u | 4u | 8u); }));
    EXPECT_EQ(morvaHandleStart(h, MorvaStartStayAlive), MorvaHandleBusy);
    EXPECT_EQ(morvaHandleRelease(h), MorvaHandleBusy);
    ASSERT_EQ(morvaHandlePushOutputs(h, 0, nullptr, 0, nullptr), MorvaSuccess);
    EXPECT_TRUE(waitUntil([&] { return outputReady(h, 1); }));
    // A blocking stop wakes the idle loop, which executes it and ends.
    ASSERT_EQ(morvaHandleStop(h, 0), MorvaSuccess);
    EXPECT_TRUE(waitUntil([&] { return (stateOf(h) & 1) == 0; }));
    takeAndRelease(0, 2);
}

TEST_F(Session, BlockingStopReleasesAPausedLoop) {
    load(colours(1));
    // Worker 0 excluded: once there is work, the asynchronous loop pauses instead of computing.
    MorvaHardResources paused{};
    paused.workerExcluded[0] = 1;
    ASSERT_EQ(morvaHandleSwitchHard(h, 1, &paused, nullptr, 0), MorvaSuccess);
    ASSERT_EQ(morvaHandleStart(h, MorvaStartAsync | MorvaStartStayAlive), MorvaSuccess);
    uint32_t zero = 0;
    ASSERT_EQ(morvaHandlePushOutputs(h, 0, &zero, 1, nullptr), MorvaSuccess);
    EXPECT_TRUE(waitUntil([&] { return (stateOf(h) & 16) != 0; }));
    MorvaOutputDesc d;
    morvaHandleGetOutputDesc(h, 0, &d);
    EXPECT_EQ(d.outputState, 0u);
    ASSERT_EQ(morvaHandleStop(h, 0), MorvaSuccess);  // returns once the loop has executed it
    EXPECT_TRUE(waitUntil([&] { return (stateOf(h) & 1) == 0; }));
}

TEST_F(Session, ExcludingWorkerZeroEndsASynchronousLoop) {
    load(colours(1));
    MorvaHardResources paused{};
    paused.workerExcluded[0] = 1;
    ASSERT_EQ(morvaHandleSwitchHard(h, 0, &paused, nullptr, 0), MorvaSuccess);
    uint32_t zero = 0;
    ASSERT_EQ(morvaHandlePushOutputs(h, 0, &zero, 1, nullptr), MorvaSuccess);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
        MorvaOutputDesc d;
        morvaHandleGetOutputDesc(h, 0, &d);
        EXPECT_EQ(d.outputState, 0u);  // paused: nothing was computed
    }
    ASSERT_EQ(morvaHandleSwitchHard(h, 0, nullptr, nullptr, 0), MorvaSuccess);  // back to the initial record
    ASSERT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
    takeAndRelease(0, 1);
}

TEST_F(Session, PushesFromManyThreadsWhileRendering) {
    load(colours(8));
    ASSERT_EQ(morvaHandleStart(h, MorvaStartAsync | MorvaStartStayAlive), MorvaSuccess);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < 20; ++i) {
                uint32_t out = (t * 20 + i) % 8;
                EXPECT_EQ(morvaHandlePushOutputs(h, 0, &out, 1, nullptr), MorvaSuccess);
                EXPECT_EQ(morvaHandleSyncSetLabel(h, t * 100 + i), MorvaSuccess);
                uint32_t state;
                morvaHandleGetState(h, nullptr, &state);
            }
        });
    for (auto& t : threads) t.join();
    // Labels pushed while the loop idles wait for the next wake; a last output push wakes it, so
    // every command is executed and every request finished.
    ASSERT_EQ(morvaHandlePushOutputs(h, 0, nullptr, 0, nullptr), MorvaSuccess);
    EXPECT_TRUE(waitUntil([&] { return (stateOf(h) & 8) != 0 && (stateOf(h) & 32) == 0; }, 30s));
    uint64_t label = 0;
    morvaHandleSyncGetLabel(h, &label);
    EXPECT_TRUE(label % 100 == 19) << label;  // the last label of one of the threads
    ASSERT_EQ(morvaHandleStop(h, 0), MorvaSuccess);
    EXPECT_TRUE(waitUntil([&] { return (stateOf(h) & 1) == 0; }));
    for (uint32_t i = 0; i < 8; ++i) {
        MorvaOutputResult r;
        if (morvaHandleGetOutputs(h, 0, i, 1, &r) == MorvaSuccess) morvaContextTextureRelease(ctx, &r);
    }
}

namespace {

// Stands for a push that released `wake` while the loop was still marked idle after an earlier
// push had already woken it: the release lands while the loop is busy with the work it was woken for.
void lateWake(MorvaHandle* h, void*) { h->wake.release(); }

}  // namespace

// Blocking calls made from an output-ready callback run on the render thread: they are queued and
// return instead of waiting for the thread that is making them.
std::atomic<int> gCallbackCalls{0};
std::atomic<uint32_t> gCallbackResult{99};
void stopFromCallback(MorvaHandle* h, uint32_t output, void*) {
    if (output != 0) return;
    MorvaHardResources hard{};
    gCallbackResult = morvaHandleSwitchHard(h, 0, &hard, nullptr, 0) | morvaHandleStop(h, 0);
    gCallbackCalls++;
}

TEST_F(Session, BlockingCallsFromTheRenderThreadDoNotWaitForIt) {
    load(colours(2));
    morvaContextSetCallback(ctx, MorvaCallbackOutputReady, reinterpret_cast<void*>(&stopFromCallback));
    ASSERT_EQ(morvaHandleStart(h, MorvaStartAsync | MorvaStartStayAlive), MorvaSuccess);
    ASSERT_EQ(morvaHandlePushOutputs(h, 0, nullptr, 0, nullptr), MorvaSuccess);
    ASSERT_TRUE(waitUntil([&] { return gCallbackCalls.load() == 1; }));
    EXPECT_EQ(gCallbackResult.load(), uint32_t(MorvaSuccess));
    EXPECT_TRUE(waitUntil([&] { return (stateOf(h) & 1) == 0; }));  // the queued stop ended the loop
    morvaContextSetCallback(ctx, MorvaCallbackOutputReady, nullptr);
    // Afterwards the handle works as before: a blocking stop of a new run waits and returns.
    ASSERT_EQ(morvaHandleStart(h, MorvaStartAsync | MorvaStartStayAlive), MorvaSuccess);
    ASSERT_EQ(morvaHandleStop(h, 0), MorvaSuccess);
    EXPECT_TRUE(waitUntil([&] { return (stateOf(h) & 1) == 0; }));
    MorvaOutputResult r{};
    if (morvaHandleGetOutputs(h, 0, 0, 1, &r) == MorvaSuccess) morvaContextTextureRelease(ctx, &r);
    if (morvaHandleGetOutputs(h, 0, 1, 1, &r) == MorvaSuccess) morvaContextTextureRelease(ctx, &r);
}

// A blocking delayed switch replaced by a non-blocking one before it falls due returns once the new
// one does (the soak found its caller blocked for ever).
TEST_F(Session, AReplacedDelayedSwitchStillReleasesItsCaller) {
    load(colours(2));
    ASSERT_EQ(morvaHandleStart(h, MorvaStartAsync | MorvaStartStayAlive), MorvaSuccess);
    ASSERT_TRUE(waitUntil([&] { return stateOf(h) == (1u | 2u | 4u | 8u); }));
    MorvaHardResources fewer{};
    for (uint32_t i = 2; i < sizeof fewer.workerExcluded; ++i) fewer.workerExcluded[i] = 1;
    std::atomic<bool> returned{false};
    std::thread blocked([&] {
        EXPECT_EQ(morvaHandleSwitchHard(h, 0, &fewer, nullptr, 200000), MorvaSuccess);
        returned = true;
    });
    // Let the blocking switch be executed, then replace it before its 200 ms are over.
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(morvaHandleSwitchHard(h, 1, &fewer, nullptr, 1000), MorvaSuccess);
    EXPECT_TRUE(waitUntil([&] { return returned.load(); }, 5000ms));
    blocked.join();
    ASSERT_EQ(morvaHandleStop(h, 0), MorvaSuccess);
    EXPECT_TRUE(waitUntil([&] { return (stateOf(h) & 1) == 0; }));
}

TEST_F(Session, AWakeLeftOverFromBusyTimeDoesNotEndAStayAliveLoop) {
    load(colours(2));
    morvaContextSetCallback(ctx, MorvaCallbackJobDone, reinterpret_cast<void*>(&lateWake));
    ASSERT_EQ(morvaHandleStart(h, MorvaStartAsync | MorvaStartStayAlive), MorvaSuccess);
    uint32_t zero = 0, one = 1;
    ASSERT_EQ(morvaHandlePushOutputs(h, 0, &zero, 1, nullptr), MorvaSuccess);
    EXPECT_TRUE(waitUntil([&] { return stateOf(h) == (1u | 2u | 4u | 8u); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(stateOf(h), 1u | 2u | 4u | 8u);  // still alive and idle
    morvaContextSetCallback(ctx, MorvaCallbackJobDone, nullptr);
    ASSERT_EQ(morvaHandlePushOutputs(h, 0, &one, 1, nullptr), MorvaSuccess);
    EXPECT_TRUE(waitUntil([&] { return outputReady(h, 1); }));
    ASSERT_EQ(morvaHandleStop(h, 0), MorvaSuccess);
    EXPECT_TRUE(waitUntil([&] { return (stateOf(h) & 1) == 0; }));
    takeAndRelease(0, 2);
}

TEST_F(Session, DelayedSwitchReleasesItsCallerOnAnIdleLoop) {
    // A blocking delayed switch on a loop that stays alive without work: the caller is released once
    // the delay has passed (or at once when the loop ends), never left waiting for another push.
    load(colours(1));
    MorvaHardResources later{};
    later.imageMemoryBudget = 12345;
    ASSERT_EQ(morvaHandleStart(h, MorvaStartAsync | MorvaStartStayAlive), MorvaSuccess);
    for (int round = 0; round < 3; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(morvaHandleSwitchHard(h, 0, nullptr, &later, 100000), MorvaSuccess);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
        if ((stateOf(h) & 1) == 0) {
            ASSERT_EQ(morvaHandleStart(h, MorvaStartAsync | MorvaStartStayAlive), MorvaSuccess);
        }
    }
    ASSERT_EQ(morvaHandleStop(h, 0), MorvaSuccess);
    EXPECT_TRUE(waitUntil([&] { return (stateOf(h) & 1) == 0; }));
}

namespace {

// A host-side cache for handed-out results, and a ledger of every allocation.
struct HostSide {
    std::mutex m;
    std::map<uint32_t, std::vector<uint8_t>> swapped;
    int handedOut = 0, broughtBack = 0, forgotten = 0;
    std::map<void*, size_t> live;
};
HostSide* gHost = nullptr;

void onSwap(MorvaHandle*, uint32_t event, uint32_t node, void* pixels, uint32_t size) {
    std::lock_guard<std::mutex> g(gHost->m);
    auto* p = static_cast<uint8_t*>(pixels);
    if (event == 1) {
        gHost->swapped[node].assign(p, p + size);
        gHost->handedOut++;
    } else if (event == 6) {
        auto& v = gHost->swapped[node];
        ASSERT_EQ(v.size(), size);
        memcpy(p, v.data(), size);
        gHost->broughtBack++;
    } else if (event == 4) {
        gHost->swapped.erase(node);
        gHost->forgotten++;
    }
}

void* ledgerAlloc(size_t size, size_t align) {
    void* p = nullptr;
    if (posix_memalign(&p, align < 8 ? 8 : align, size ? size : 1) != 0) return nullptr;
    std::lock_guard<std::mutex> g(gHost->m);
    gHost->live[p] = size;
    return p;
}
void ledgerFree(void* p) {
    if (!p) return;
    {
        std::lock_guard<std::mutex> g(gHost->m);
        EXPECT_EQ(gHost->live.erase(p), 1u) << "freed memory the engine did not allocate";
    }
    free(p);
}

}  // namespace

TEST(Memory, EveryAllocationIsFreedAndHandedOutResultsComeBack) {
    HostSide host;
    gHost = &host;
    {
        MorvaContext* ctx = nullptr;
        ASSERT_EQ(morvaContextInit(&ctx), MorvaSuccess);
        morvaContextSetCallback(ctx, MorvaCallbackAllocate, reinterpret_cast<void*>(&ledgerAlloc));
        morvaContextSetCallback(ctx, MorvaCallbackRelease, reinterpret_cast<void*>(&ledgerFree));
        morvaContextSetCallback(ctx, MorvaCallbackCacheSwap, reinterpret_cast<void*>(&onSwap));
        // Node 3 blends node 0 under node 2. While node 2 is made the budget cannot hold both
        // images, and node 0 (still needed for the output) is handed out and brought back for node 3.
        auto blend = [](uint32_t bg, uint32_t fg) {
            std::vector<uint8_t> r = {3, 0x77, 0, uint8_t(0x20 | 1 << 6), 0, 0, 0, 0};
            r.resize(20);
            const float half = 0.5f;
            memcpy(r.data() + 8, &bg, 4);
            memcpy(r.data() + 12, &fg, 4);
            memcpy(r.data() + 16, &half, 4);
            return r;
        };
        PackageBuilder p;
        p.nodes.push_back(colourNode(0x77, 0.0f, 1.0f, 0.0f, 1.0f));
        p.nodes.push_back(colourNode(0x44, 1.0f, 1.0f, 1.0f, 1.0f));
        p.nodes.push_back(colourNode(0x77, 0.2f, 0.4f, 0.6f, 1.0f));
        p.nodes.push_back(blend(0, 2));
        p.outputs = {{3, 1, 0, 3}};
        p.inputReferenceCount = 2;
        std::vector<uint8_t> bytes = p.bytes();
        AlignedBytes pkg(bytes);
        std::vector<uint8_t> expected;
        for (uint64_t budget : {uint64_t(0), uint64_t(100000)}) {
            MorvaHardResources hard{};
            hard.imageMemoryBudget = budget;
            MorvaHandle* h = nullptr;
            ASSERT_EQ(morvaHandleInit(&h, ctx, pkg.data, pkg.size, &hard), MorvaSuccess);
            ASSERT_EQ(morvaHandlePushOutputs(h, 0, nullptr, 0, nullptr), MorvaSuccess);
            ASSERT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
            MorvaOutputResult out;
            ASSERT_EQ(morvaHandleGetOutputs(h, 0, 0, 1, &out), MorvaSuccess);
            const uint8_t* px = static_cast<const uint8_t*>(out.buffer);
            if (budget == 0) expected.assign(px, px + 128 * 128 * 4);
            else EXPECT_EQ(memcmp(px, expected.data(), expected.size()), 0) << "pixels differ under the budget";
            morvaContextTextureRelease(ctx, &out);
            if (budget) break;  // the handle of the budgeted run is checked and released below
            ASSERT_EQ(morvaHandleRelease(h), MorvaSuccess);
        }
        MorvaHandle* h = ctx->handles;
        EXPECT_EQ(host.broughtBack, 1);
        ASSERT_EQ(morvaHandleRelease(h), MorvaSuccess);
        EXPECT_GT(host.handedOut, 0);
        EXPECT_EQ(host.handedOut, host.broughtBack + host.forgotten);
        EXPECT_EQ(morvaContextRelease(ctx), MorvaSuccess);
    }
    EXPECT_TRUE(host.live.empty()) << host.live.size() << " allocations still live";
    gHost = nullptr;
}

namespace {

struct LevelBuffers {
    std::vector<std::vector<uint8_t>> levels;
    uint32_t pitchAdd = 0;
};
LevelBuffers* gLevels = nullptr;

void* onLevel(MorvaHandle*, void*, uint32_t, uint32_t level, uint32_t* pitch, size_t size, size_t) {
    if (level >= 2) return nullptr;  // the engine allocates from here on
    *pitch += gLevels->pitchAdd;
    gLevels->levels.emplace_back(size + 256 * gLevels->pitchAdd, 0xEE);
    return gLevels->levels.back().data();
}

}  // namespace

TEST_F(Session, HostLevelBuffersAndChangedPitch) {
    PackageBuilder p;
    p.nodes.push_back(colourNode(0x66, 1.0f, 0.0f, 0.0f, 1.0f));
    p.outputs.push_back({0, 3, 0, 0});  // RGBA8, 3 levels
    p.inputReferenceCount = 0;
    load(p);
    LevelBuffers lb;
    lb.pitchAdd = 8;
    gLevels = &lb;
    morvaContextSetCallback(ctx, MorvaCallbackOutputLevelBuffer, reinterpret_cast<void*>(&onLevel));
    uint32_t zero = 0;
    ASSERT_EQ(morvaHandlePushOutputs(h, 0, &zero, 1, nullptr), MorvaSuccess);
    ASSERT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
    MorvaOutputResult r;
    ASSERT_EQ(morvaHandleGetOutputs(h, 0, 0, 1, &r), MorvaSuccess);
    EXPECT_EQ(r.mipmapCount, 3);
    ASSERT_EQ(lb.levels.size(), 2u);
    // Level 0: 64 rows of 256 bytes at a pitch of 264; the gap bytes stay as the host left them.
    const std::vector<uint8_t>& l0 = lb.levels[0];
    EXPECT_EQ(l0[0], 255);
    EXPECT_EQ(l0[3], 255);
    EXPECT_EQ(l0[256], 0xEE);
    EXPECT_EQ(l0[264], 255);
    EXPECT_EQ(l0[264 * 63 + 252], 255);
    ASSERT_NE(r.buffer, nullptr);  // level 2 onwards in the engine's own buffer
    morvaContextTextureRelease(ctx, &r);
    gLevels = nullptr;
}

TEST_F(Session, BlockCompressedOutputWithEveryLevel) {
    PackageBuilder p;
    p.nodes.push_back(colourNode(0x65, 1.0f, 0.0f, 0.0f, 1.0f));
    p.outputs.push_back({0, uint16_t(1 << 4), 0, 0});  // BC1, full chain
    p.inputReferenceCount = 0;
    load(p);
    uint32_t zero = 0;
    ASSERT_EQ(morvaHandlePushOutputs(h, 0, &zero, 1, nullptr), MorvaSuccess);
    ASSERT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
    MorvaOutputResult r;
    ASSERT_EQ(morvaHandleGetOutputs(h, 0, 0, 1, &r), MorvaSuccess);
    EXPECT_EQ(r.mipmapCount, 7);   // 64 x 32 down to 1 x 1
    EXPECT_EQ(r.channelOrder, 0);
    // Every block of every level encodes pure red: colour 0 = 0xF800.
    size_t blocks = 0;
    for (uint32_t k = 0; k < 7; ++k) {
        uint32_t w = std::max(64u >> k, 1u), hh = std::max(32u >> k, 1u);
        blocks += size_t(std::max(w / 4, 1u)) * std::max(hh / 4, 1u);
    }
    const uint8_t* b = static_cast<const uint8_t*>(r.buffer);
    for (size_t i = 0; i < blocks; ++i) {
        uint16_t c0;
        memcpy(&c0, b + 8 * i, 2);
        ASSERT_EQ(c0, 0xF800) << "block " << i;
    }
    morvaContextTextureRelease(ctx, &r);
}

TEST_F(Session, CacheTransferMovesResultsAndValues) {
    // Source: two colour nodes and a float input at slot 16.
    PackageBuilder p = colours(2);
    p.inputs = {{0, 16, 1, {0}}};
    p.initialValues.assign(4, 0);
    float seven = 7.0f;
    memcpy(p.initialValues.data(), &seven, 4);
    load(p);
    std::vector<uint8_t> bytes = p.bytes();
    AlignedBytes pkg2(bytes);
    MorvaHandle* dst = nullptr;
    ASSERT_EQ(morvaHandleInit(&dst, ctx, pkg2.data, pkg2.size, nullptr), MorvaSuccess);
    // Keep the source's results cached with a hint request behind the real one.
    const uint32_t both[] = {0, 1};
    ASSERT_EQ(morvaHandlePushOutputs(h, 0, both, 2, nullptr), MorvaSuccess);
    ASSERT_EQ(morvaHandlePushOutputs(h, 0x800, both, 2, nullptr), MorvaSuccess);
    ASSERT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
    takeAndRelease(0, 2);
    float nine = 9.0f;
    ASSERT_EQ(morvaHandlePushSetInput(h, 0, 0, 0, &nine, nullptr), MorvaSuccess);

    struct Rec {
        MorvaCacheTransferRecord head;
        uint32_t pairs[4];
        uint32_t values[2];
    } rec{};
    rec.head.tag = 0x434D4150;
    rec.head.recordVersion = 0x10001;
    rec.head.present = 1;
    rec.head.nodePairCount = 2;
    rec.head.valuePairCount = 1;
    const uint32_t pairs[] = {1, 0, 0, 1};  // swap the two nodes
    memcpy(rec.pairs, pairs, sizeof pairs);
    rec.values[0] = 16;
    rec.values[1] = 16;
    ASSERT_EQ(morvaHandleTransferCache(dst, h, &rec.head), MorvaSuccess);
    MorvaInputDesc d;
    morvaHandleGetInputDesc(dst, 0, &d);
    float v;
    memcpy(&v, d.currentValue, 4);
    EXPECT_EQ(v, 7.0f);  // the committed value, not the one still queued on the source
    EXPECT_EQ(morvaHandleRelease(h), MorvaSuccess);
    h = nullptr;
    // Output 0 of the destination now reads the source's node 1 (green channel 128, red 128).
    uint32_t zero = 0;
    ASSERT_EQ(morvaHandlePushOutputs(dst, 0, &zero, 1, nullptr), MorvaSuccess);
    ASSERT_EQ(morvaHandleStart(dst, 0), MorvaSuccess);
    MorvaOutputResult r;
    ASSERT_EQ(morvaHandleGetOutputs(dst, 0, 0, 1, &r), MorvaSuccess);
    EXPECT_EQ(static_cast<const uint8_t*>(r.buffer)[0], 128);
    morvaContextTextureRelease(ctx, &r);
    EXPECT_EQ(morvaHandleRelease(dst), MorvaSuccess);
}

// A value pair copies only between inputs of one type: a float never becomes an image input's pointer.
TEST_F(Session, CacheTransferValuePairsMatchInputTypes) {
    PackageBuilder p = colours(1);
    p.inputs = {{0, 16, 1, {0}}};  // a float at slot 16
    p.initialValues.assign(8, 0xAB);
    load(p);
    PackageBuilder q = colours(1);
    q.inputs = {{5, 16, 1, {0}}};  // an image input: a pointer in slots 16..17
    q.initialValues.assign(8, 0);
    std::vector<uint8_t> bytes = q.bytes();
    AlignedBytes pkg2(bytes);
    MorvaHandle* dst = nullptr;
    ASSERT_EQ(morvaHandleInit(&dst, ctx, pkg2.data, pkg2.size, nullptr), MorvaSuccess);
    struct Rec {
        MorvaCacheTransferRecord head;
        uint32_t values[2];
    } rec{};
    rec.head.tag = 0x434D4150;
    rec.head.recordVersion = 0x10001;
    rec.head.present = 1;
    rec.head.valuePairCount = 1;
    rec.values[0] = 16;
    rec.values[1] = 16;
    ASSERT_EQ(morvaHandleTransferCache(dst, h, &rec.head), MorvaSuccess);
    MorvaInputDesc d;
    ASSERT_EQ(morvaHandleGetInputDesc(dst, 0, &d), MorvaSuccess);
    uint64_t pointer;
    memcpy(&pointer, d.currentValue, 8);
    EXPECT_EQ(pointer, 0u);
    EXPECT_EQ(morvaHandleRelease(dst), MorvaSuccess);
}

TEST(Memory, ResultsNeverTakenAreFreedWithTheHandle) {
    HostSide host;
    gHost = &host;
    MorvaContext* ctx = nullptr;
    ASSERT_EQ(morvaContextInit(&ctx), MorvaSuccess);
    morvaContextSetCallback(ctx, MorvaCallbackAllocate, reinterpret_cast<void*>(&ledgerAlloc));
    morvaContextSetCallback(ctx, MorvaCallbackRelease, reinterpret_cast<void*>(&ledgerFree));
    std::vector<uint8_t> bytes = colours(2).bytes();
    AlignedBytes pkg(bytes);
    MorvaHandle* h = nullptr;
    ASSERT_EQ(morvaHandleInit(&h, ctx, pkg.data, pkg.size, nullptr), MorvaSuccess);
    ASSERT_EQ(morvaHandlePushOutputs(h, 0, nullptr, 0, nullptr), MorvaSuccess);
    ASSERT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
    MorvaOutputDesc d;
    morvaHandleGetOutputDesc(h, 1, &d);
    EXPECT_EQ(d.outputState, 1u);
    ASSERT_EQ(morvaHandleRelease(h), MorvaSuccess);  // both results still waiting
    EXPECT_EQ(morvaContextRelease(ctx), MorvaSuccess);
    EXPECT_TRUE(host.live.empty()) << host.live.size() << " allocations still live";
    gHost = nullptr;
}

namespace {

// A cache-transfer record: the header, then the word tables in order.
std::vector<uint32_t> transferRecord(std::vector<uint32_t> pairs, std::vector<uint32_t> values,
                                     std::vector<uint32_t> invalidated, std::vector<uint32_t> conditional,
                                     std::vector<uint32_t> valueEntries) {
    std::vector<uint32_t> r = {0x434D4150, 0x10000, 1, 0, uint32_t(pairs.size() / 2), uint32_t(values.size() / 2),
                               uint32_t(invalidated.size()), uint32_t(4 * conditional.size()),
                               uint32_t(4 * valueEntries.size())};
    for (auto* part : {&pairs, &values, &invalidated, &conditional, &valueEntries})
        r.insert(r.end(), part->begin(), part->end());
    return r;
}

}  // namespace

TEST_F(Session, CacheTransferRecordsDropWhatTheySay) {
    // Node 1 reads node 0 (a transform reading it). Source and destination load the same package;
    // the source holds both results, kept by a hint request, and a float input at slot 16 = 7.
    PackageBuilder p = colours(1);
    std::vector<uint8_t> reader = PackageBuilder::node(5, 0x44, 0, {0});
    PackageBuilder::put32(reader, 8, 0);
    p.nodes.push_back(reader);
    p.outputs.push_back({1, 1, 0, 1});
    p.inputs = {{0, 16, 1, {0}}};
    p.initialValues.assign(4, 0);
    float seven = 7.0f;
    memcpy(p.initialValues.data(), &seven, 4);
    p.inputReferenceCount = 1;
    uint32_t sevenBits;
    memcpy(&sevenBits, &seven, 4);

    struct Case {
        const char* what;
        std::vector<uint32_t> record;
        bool node0Kept, node1Kept;
        uint32_t slot16;  // destination value afterwards
    };
    const Case cases[] = {
        {"header only: nothing moves", transferRecord({}, {}, {}, {}, {}), false, false, sevenBits},
        {"pairs move both results", transferRecord({0, 0, 1, 1}, {}, {}, {}, {}), true, true, sevenBits},
        {"an invalidated node drops its readers", transferRecord({0, 0, 1, 1}, {}, {0}, {}, {}), false, false, sevenBits},
        {"k = 0 compares equal and is skipped", transferRecord({0, 0, 1, 1}, {}, {}, {16u | (1u << 20), 0}, {}), true, true,
         sevenBits},
        {"equal values keep the listed nodes", transferRecord({0, 0, 1, 1}, {}, {}, {16u | (1u << 16) | (1u << 20), sevenBits, 0}, {}),
         true, true, sevenBits},
        {"differing values with m = 0xFFF drop everything",
         transferRecord({0, 0, 1, 1}, {}, {}, {16u | (1u << 16) | (0xFFFu << 20), 0}, {}), false, false, sevenBits},
        {"value entries write the destination", transferRecord({}, {}, {}, {}, {16u | (1u << 16), 0x40000000u}), false,
         false, 0x40000000u},
    };
    std::vector<uint8_t> bytes = p.bytes();
    AlignedBytes pkgA(bytes), pkgB(bytes);
    for (const Case& c : cases) {
        MorvaHandle* src = nullptr;
        MorvaHandle* dst = nullptr;
        ASSERT_EQ(morvaHandleInit(&src, ctx, pkgA.data, pkgA.size, nullptr), MorvaSuccess);
        ASSERT_EQ(morvaHandleInit(&dst, ctx, pkgB.data, pkgB.size, nullptr), MorvaSuccess);
        const uint32_t both[] = {0, 1};
        ASSERT_EQ(morvaHandlePushOutputs(src, 0, both, 2, nullptr), MorvaSuccess);
        ASSERT_EQ(morvaHandlePushOutputs(src, 0x800, both, 2, nullptr), MorvaSuccess);
        ASSERT_EQ(morvaHandleStart(src, 0), MorvaSuccess);
        ASSERT_NE(src->nodeTable[0].result, nullptr);
        ASSERT_NE(src->nodeTable[1].result, nullptr);
        ASSERT_EQ(morvaHandleTransferCache(dst, src, reinterpret_cast<const MorvaCacheTransferRecord*>(c.record.data())),
                  MorvaSuccess)
            << c.what;
        EXPECT_EQ(dst->nodeTable[0].result != nullptr, c.node0Kept) << c.what;
        EXPECT_EQ(dst->nodeTable[1].result != nullptr, c.node1Kept) << c.what;
        EXPECT_EQ(src->nodeTable[0].result, nullptr) << c.what;  // the source is left empty
        EXPECT_EQ(src->imageMemory.imageMemoryInUse, 0u) << c.what;
        uint32_t v;
        memcpy(&v, dst->committedArea + 64, 4);
        EXPECT_EQ(v, c.slot16) << c.what;
        MorvaOutputResult out[2] = {};
        EXPECT_EQ(morvaHandleGetOutputs(src, 0, 0, 2, out), MorvaSuccess);
        for (auto& o : out) morvaContextTextureRelease(ctx, &o);
        EXPECT_EQ(morvaHandleRelease(src), MorvaSuccess);
        EXPECT_EQ(morvaHandleRelease(dst), MorvaSuccess);
    }
}
