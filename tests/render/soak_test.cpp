// A concurrency soak: eight host threads push set-inputs and output requests, stop and restart,
// pause and resume, switch hard resources and take outputs on four handles, all rendering
// asynchronously, for a bounded time (MORVA_SOAK_SECONDS, 10 by default). Afterwards every
// push's jobDone has arrived, no handle is stuck (a watchdog ends the run if none makes progress),
// every block of the counting host allocator is back, and every output taken equals a
// single-threaded render of one of the values its input was given.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "morva/morva.h"
#include "package_writer.h"
#include "support/package_builder.h"

using namespace std::chrono_literals;

namespace {

std::mutex gLock;
std::set<void*> gLive;           // blocks the host allocator has given out
std::set<uintptr_t> gDone;       // tokens whose jobDone arrived
std::atomic<uint64_t> gProgress{0};

void* countedAllocate(size_t size, size_t alignment) {
    void* p = nullptr;
    if (posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment, size ? size : 1) != 0) return nullptr;
    std::lock_guard<std::mutex> g(gLock);
    gLive.insert(p);
    return p;
}
void countedRelease(void* p) {
    if (!p) return;
    {
        std::lock_guard<std::mutex> g(gLock);
        gLive.erase(p);
    }
    free(p);
}
void jobDone(MorvaHandle*, void* token) {
    if (!token) return;
    std::lock_guard<std::mutex> g(gLock);
    gDone.insert(reinterpret_cast<uintptr_t>(token));
    gProgress++;
}

// Two outputs whose pixels depend on the one float input through package code.
const char* const kGraph = R"json({
  "inputs": [{"name": "v", "id": 1, "type": "float", "default": 0.5}],
  "nodes": [
    {"name": "a", "type": "pixel", "format": "colour", "size": 64, "program": "vec4(v, fract(x * 4 + v), y, 1)"},
    {"name": "b", "type": "uniform", "size": 32, "color": "vec4(v * 0.5, 0.25, 1 - v, 1)"},
    {"name": "c", "type": "blend", "size": 64, "inputs": ["a", "b"], "mode": "add", "opacity": "v"}
  ],
  "outputs": [{"id": 1, "node": "c", "format": "rgba8", "mipmaps": 1}, {"id": 2, "node": "b", "format": "rgba8", "mipmaps": 1}]
})json";

constexpr float kValues[] = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f};

std::vector<uint8_t> pixelsOf(const MorvaOutputResult& r) {
    const auto* p = static_cast<const uint8_t*>(r.buffer);
    return std::vector<uint8_t>(p, p + size_t(r.width) * r.height * 4);
}

// What a single-threaded render gives for each value: expected[value][output].
std::vector<std::vector<std::vector<uint8_t>>> referencePixels(const morva::test::AlignedBytes& pkg) {
    std::vector<std::vector<std::vector<uint8_t>>> out;
    MorvaContext* ctx = nullptr;
    EXPECT_EQ(morvaContextInit(&ctx), MorvaSuccess);
    MorvaHardResources one{};
    for (uint32_t i = 1; i < sizeof one.workerExcluded; ++i) one.workerExcluded[i] = 1;
    for (float v : kValues) {
        MorvaHandle* h = nullptr;
        EXPECT_EQ(morvaHandleInit(&h, ctx, pkg.data, pkg.size, &one), MorvaSuccess);
        morvaHandlePushSetInput(h, 0, 0, 0, &v, nullptr);
        morvaHandlePushOutputs(h, 0, nullptr, 0, nullptr);
        morvaHandleStart(h, 0);
        out.emplace_back();
        for (uint32_t o = 0; o < 2; ++o) {
            MorvaOutputResult r{};
            EXPECT_EQ(morvaHandleGetOutputs(h, 0, o, 1, &r), MorvaSuccess);
            out.back().push_back(pixelsOf(r));
            morvaContextTextureRelease(ctx, &r);
        }
        morvaHandleRelease(h);
    }
    morvaContextRelease(ctx);
    return out;
}

// A set-input applied before any request followed it must still count when the next request works
// out which inputs its parameter-dependent nodes read: here the blend's opacity (the input itself)
// turns its second input on. The soak found this: the request narrowed the blend by a stale value.
TEST(Requests, InputsOfParameterDependentNodesFollowEveryAppliedValue) {
    const std::vector<uint8_t> bytes = morva::authoring::compileGraph(kGraph, "soak.json");
    morva::test::AlignedBytes pkg(bytes);
    const auto expected = referencePixels(pkg);
    MorvaContext* ctx = nullptr;
    ASSERT_EQ(morvaContextInit(&ctx), MorvaSuccess);
    MorvaHandle* h = nullptr;
    ASSERT_EQ(morvaHandleInit(&h, ctx, pkg.data, pkg.size, nullptr), MorvaSuccess);
    auto render = [&] {
        morvaHandlePushOutputs(h, 0, nullptr, 0, nullptr);
        morvaHandleStart(h, 0);
        MorvaOutputResult r{};
        EXPECT_EQ(morvaHandleGetOutputs(h, 0, 0, 1, &r), MorvaSuccess);
        std::vector<uint8_t> px = pixelsOf(r);
        morvaContextTextureRelease(ctx, &r);
        return px;
    };
    const float zero = 0.0f, threeQuarters = 0.75f;
    morvaHandlePushSetInput(h, 0, 0, 0, &zero, nullptr);
    EXPECT_TRUE(render() == expected[0][0]);  // opacity 0: the blend reads its first input only
    // Applied on its own, with no request behind it.
    morvaHandlePushSetInput(h, 0, 0, 0, &threeQuarters, nullptr);
    ASSERT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
    EXPECT_TRUE(render() == expected[3][0]);
    morvaHandleRelease(h);
    morvaContextRelease(ctx);
}

TEST(Soak, ManyHostThreadsOnAsynchronousHandles) {
    const char* env = getenv("MORVA_SOAK_SECONDS");
    const int seconds = env ? atoi(env) : 10;
    const std::vector<uint8_t> bytes = morva::authoring::compileGraph(kGraph, "soak.json");
    morva::test::AlignedBytes pkg(bytes);
    const auto expected = referencePixels(pkg);

    // One rendering handle per context: the handles of one context share its workers, so only one of
    // them may render at a time, and a host keeps to that.
    MorvaContext* ctx[4] = {};
    MorvaHandle* h[4] = {};
    for (int c = 0; c < 4; ++c) {
        ASSERT_EQ(morvaContextInit(&ctx[c]), MorvaSuccess);
        morvaContextSetCallback(ctx[c], MorvaCallbackAllocate, reinterpret_cast<void*>(&countedAllocate));
        morvaContextSetCallback(ctx[c], MorvaCallbackRelease, reinterpret_cast<void*>(&countedRelease));
        morvaContextSetCallback(ctx[c], MorvaCallbackJobDone, reinterpret_cast<void*>(&jobDone));
    }
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(morvaHandleInit(&h[i], ctx[i], pkg.data, pkg.size, nullptr), MorvaSuccess);
        ASSERT_EQ(morvaHandleStart(h[i], MorvaStartAsync | MorvaStartStayAlive), MorvaSuccess);
    }

    std::atomic<uintptr_t> nextToken{1};
    std::mutex pushedLock;
    std::set<uintptr_t> pushed;
    std::atomic<uint64_t> taken{0}, mismatches{0};
    std::atomic<bool> finished{false};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);

    // No progress for 60 s means a handle is stuck: say where and end the run.
    std::thread watchdog([&] {
        uint64_t last = gProgress.load();
        auto since = std::chrono::steady_clock::now();
        while (!finished.load()) {
            std::this_thread::sleep_for(100ms);
            const uint64_t now = gProgress.load();
            if (now != last) {
                last = now;
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since > 60s) {
                fprintf(stderr, "soak: no progress for 60 s, a handle is stuck\n");
                std::abort();
            }
        }
    });

    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 rng(1234 + t);
            while (std::chrono::steady_clock::now() < end) {
                MorvaHandle* hh = h[rng() % 4];
                const uint32_t action = rng() % 100;
                // About as fast as the handles render, so the queues stay short enough to drain.
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
                if (action < 35) {
                    const uintptr_t token = nextToken++;
                    const float v = kValues[rng() % 5];
                    if (morvaHandlePushSetInput(hh, 0, 0, 0, &v, reinterpret_cast<void*>(token)) == MorvaSuccess) {
                        std::lock_guard<std::mutex> g(pushedLock);
                        pushed.insert(token);
                    }
                } else if (action < 65) {
                    const uintptr_t token = nextToken++;
                    if (morvaHandlePushOutputs(hh, 0, nullptr, 0, reinterpret_cast<void*>(token)) == MorvaSuccess) {
                        std::lock_guard<std::mutex> g(pushedLock);
                        pushed.insert(token);
                    }
                } else if (action < 85) {
                    for (uint32_t o = 0; o < 2; ++o) {
                        MorvaOutputResult r{};
                        if (morvaHandleGetOutputs(hh, 0, o, 1, &r) != MorvaSuccess) continue;
                        const std::vector<uint8_t> px = pixelsOf(r);
                        bool known = false;
                        for (const auto& perValue : expected) known |= perValue[o] == px;
                        mismatches += known ? 0 : 1;
                        taken++;
                        gProgress++;
                        morvaContextTextureRelease(morvaHandleGetParentContext(hh), &r);
                    }
                } else if (action < 92) {
                    // Pause or resume, or use fewer workers, now or after a short delay.
                    MorvaHardResources hard{};
                    const uint32_t kind = rng() % 3;
                    if (kind == 0) hard.workerExcluded[0] = 1;
                    if (kind == 1)
                        for (uint32_t i = 1 + rng() % 4; i < sizeof hard.workerExcluded; ++i) hard.workerExcluded[i] = 1;
                    const uint32_t mode = rng() % 2, delay = rng() % 2 ? 0 : 200;
                    morvaHandleSwitchHard(hh, mode, &hard, nullptr, delay);
                } else if (action < 97) {
                    // Stop (blocking or not) and start again; Busy or Pending answers are expected here.
                    morvaHandleStop(hh, rng() % 2);
                    morvaHandleStart(hh, MorvaStartAsync | MorvaStartStayAlive);
                } else {
                    uint32_t state = 0;
                    morvaHandleGetState(hh, nullptr, &state);
                    morvaHandleSyncSetLabel(hh, rng());
                }
            }
        });
    for (auto& t : threads) t.join();

    // Unpause, stop and drain: a synchronous run executes whatever is still queued.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(morvaHandleSwitchHard(h[i], 0, nullptr, nullptr, 0), MorvaSuccess);
        ASSERT_EQ(morvaHandleStop(h[i], 0), MorvaSuccess);
        for (int k = 0; k < 5000 && morvaHandleStart(h[i], 0) == MorvaHandleBusy; ++k) std::this_thread::sleep_for(1ms);
        for (uint32_t o = 0; o < 2; ++o) {
            MorvaOutputResult r{};
            if (morvaHandleGetOutputs(h[i], 0, o, 1, &r) == MorvaSuccess)
                morvaContextTextureRelease(morvaHandleGetParentContext(h[i]), &r);
        }
    }
    finished = true;
    watchdog.join();

    {
        std::lock_guard<std::mutex> g(gLock);
        size_t lost = 0;
        for (uintptr_t token : pushed) lost += gDone.count(token) ? 0 : 1;
        EXPECT_EQ(lost, 0u) << "of " << pushed.size() << " pushes";
    }
    EXPECT_GT(taken.load(), 0u);
    EXPECT_EQ(mismatches.load(), 0u) << "of " << taken.load() << " outputs taken";
    for (int i = 0; i < 4; ++i) EXPECT_EQ(morvaHandleRelease(h[i]), MorvaSuccess);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(morvaContextRelease(ctx[c]), MorvaSuccess);
    std::lock_guard<std::mutex> g(gLock);
    EXPECT_TRUE(gLive.empty()) << gLive.size() << " blocks not given back";
}

}  // namespace
