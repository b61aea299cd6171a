// A host allocator that refuses the k-th allocation, for every k over a whole session (package load,
// commands, requests, images, outputs): each refusal is reported with a result code or an output
// that is not ready, nothing is leaked, and the handle can still be released (or render again once
// memory is back).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "morva/morva.h"
#include "package_writer.h"
#include "support/package_builder.h"

namespace {

// Every block the host gives out, and the one allocation it refuses.
struct Ledger {
    std::mutex lock;
    std::set<void*> live;
    uint64_t count = 0;
    uint64_t failAt = 0;  // 0: never
    uint64_t refused = 0;
    uint64_t strangers = 0;  // frees of blocks this allocator never gave
} gLedger;

void* ledgerAllocate(size_t size, size_t alignment) {
    std::lock_guard<std::mutex> g(gLedger.lock);
    if (++gLedger.count == gLedger.failAt) {
        gLedger.refused++;
        return nullptr;
    }
    void* p = nullptr;
    if (posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment, size ? size : 1) != 0) return nullptr;
    gLedger.live.insert(p);
    return p;
}

void ledgerRelease(void* p) {
    if (!p) return;
    std::lock_guard<std::mutex> g(gLedger.lock);
    if (gLedger.live.erase(p) == 0) {
        gLedger.strangers++;
        return;
    }
    free(p);
}

// A graph that takes most paths that allocate: package code, per-pixel jobs on several workers, a
// blend, a gradient map, an output with its whole mip chain and a block-compressed one.
const char* const kGraph = R"json({
  "inputs": [{"name": "scale", "id": 1, "type": "float", "default": 4}],
  "nodes": [
    {"name": "noise", "type": "pixel", "format": "grey", "size": 128, "program": "fbm(x * scale, y * scale, 3)"},
    {"name": "tint", "type": "gradient_map", "size": 128, "inputs": ["noise"],
     "keys": [{"position": 0, "color": [0.1, 0.2, 0.3]}, {"position": 1, "color": [0.9, 0.8, 0.5]}]},
    {"name": "spots", "type": "pixel", "format": "colour", "size": 128, "program": "vec4(x, y, 0.5, 1)"},
    {"name": "mix", "type": "blend", "size": 128, "inputs": ["tint", "spots"], "mode": "multiply", "mask": "noise"}
  ],
  "outputs": [
    {"id": 1, "node": "mix", "format": "rgba8", "mipmaps": 0},
    {"id": 2, "node": "noise", "format": "bc4"},
    {"id": 3, "node": "mix", "format": "rgba16f", "mipmaps": 1}
  ]
})json";

struct Session {
    MorvaContext* ctx = nullptr;
    MorvaHandle* h = nullptr;
    uint32_t delivered = 0;
    uint64_t firstRenderAllocations = 0;  // up to the end of the render with the refusal armed
};

// One whole session with the ledger's refusal armed after the context exists (its own records come
// from the default allocator, before a host can set callbacks).
void runSession(const morva::test::AlignedBytes& pkg, uint64_t failAt, Session& s) {
    ASSERT_EQ(morvaContextInit(&s.ctx), MorvaSuccess);
    morvaContextSetCallback(s.ctx, MorvaCallbackAllocate, reinterpret_cast<void*>(&ledgerAllocate));
    morvaContextSetCallback(s.ctx, MorvaCallbackRelease, reinterpret_cast<void*>(&ledgerRelease));
    {
        std::lock_guard<std::mutex> g(gLedger.lock);
        gLedger.count = 0;
        gLedger.failAt = failAt;
    }
    const MorvaErrorCode init = morvaHandleInit(&s.h, s.ctx, pkg.data, pkg.size, nullptr);
    if (init != MorvaSuccess) {
        EXPECT_EQ(init, MorvaOutOfMemory);
        EXPECT_EQ(s.h, nullptr);
        s.h = nullptr;
    } else {
        const float scale = 6.0f;
        const MorvaErrorCode set = morvaHandlePushSetInput(s.h, 0, 0, 0, &scale, nullptr);
        const MorvaErrorCode push = morvaHandlePushOutputs(s.h, 0, nullptr, 0, nullptr);
        EXPECT_TRUE(set == MorvaSuccess || set == MorvaOutOfMemory) << set;
        EXPECT_TRUE(push == MorvaSuccess || push == MorvaOutOfMemory) << push;
        EXPECT_EQ(morvaHandleStart(s.h, 0), MorvaSuccess);
        for (uint32_t i = 0; i < 3; ++i) {
            MorvaOutputResult r{};
            const MorvaErrorCode got = morvaHandleGetOutputs(s.h, 0, i, 1, &r);
            if (got == MorvaSuccess) {
                s.delivered++;
                EXPECT_NE(r.buffer, nullptr);
                EXPECT_EQ(morvaContextTextureRelease(s.ctx, &r), MorvaSuccess);
            } else {
                EXPECT_EQ(got, MorvaOutputNotReady);
            }
        }
        // Memory is back: the same handle renders everything again.
        {
            std::lock_guard<std::mutex> g(gLedger.lock);
            gLedger.failAt = 0;
            s.firstRenderAllocations = gLedger.count;
        }
        EXPECT_EQ(morvaHandlePushOutputs(s.h, 0, nullptr, 0, nullptr), MorvaSuccess);
        EXPECT_EQ(morvaHandleStart(s.h, 0), MorvaSuccess);
        for (uint32_t i = 0; i < 3; ++i) {
            MorvaOutputResult r{};
            EXPECT_EQ(morvaHandleGetOutputs(s.h, 0, i, 1, &r), MorvaSuccess) << "output " << i;
            if (r.buffer) morvaContextTextureRelease(s.ctx, &r);
        }
        EXPECT_EQ(morvaHandleRelease(s.h), MorvaSuccess);
    }
    EXPECT_EQ(morvaContextRelease(s.ctx), MorvaSuccess);
}

TEST(AllocationFailure, EveryRefusalIsReportedAndNothingLeaks) {
    const std::vector<uint8_t> bytes = morva::authoring::compileGraph(kGraph, "session.json");
    morva::test::AlignedBytes pkg(bytes);
    // A session without refusals counts the allocations there are to refuse.
    Session clean;
    runSession(pkg, 0, clean);
    const uint64_t total = clean.firstRenderAllocations;
    ASSERT_GT(total, 10u);
    EXPECT_EQ(clean.delivered, 3u);
    EXPECT_TRUE(gLedger.live.empty());
    for (uint64_t k = 1; k <= total; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(total) + " refused");
        const uint64_t refusedBefore = gLedger.refused;
        Session s;
        runSession(pkg, k, s);
        EXPECT_EQ(gLedger.refused, refusedBefore + 1);
        std::lock_guard<std::mutex> g(gLedger.lock);
        EXPECT_TRUE(gLedger.live.empty()) << gLedger.live.size() << " blocks leaked";
        EXPECT_EQ(gLedger.strangers, 0u);
        if (!gLedger.live.empty() || HasFailure()) break;  // the first fault tells the story
    }
}

}  // namespace
