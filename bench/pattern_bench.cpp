// Pattern scatter speed.
// BM_DrawMillionPrimitives: 1,000,000 small primitives (grey add, shape 3) over a 2048 x 2048 L16
// image, band by band on one thread, against a plain loop that adds a constant over the same 4-aligned
// pixel boxes in the same run. "vs_fill" is the fill loop's time over the kernel's (1/3 or more meets
// the aim of at most 3x a constant fill).
// BM_ScatterNode: the same kind of scatter as a whole node through the exported functions (tree walk,
// a routine per pattern, pages, bands), on 1 worker and on 8 (or all when fewer); "speedup" is the
// one-worker time over the eight-worker time. "allocs_second_node" counts host allocations while a
// second scatter node of the same handle runs (its result image and the delivered buffer are two).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <random>
#include <vector>

#include "morva/morva.h"
#include "nodes/generators/pattern_sched.h"
#include "state/handle_record.h"
#include "nodes/pattern_support.h"
#include "support/package_builder.h"

#include "engine/image.h"
#include "memcpy_ratio.h"
#include "nodes/generators/pattern.h"

namespace morva {
namespace {

constexpr uint32_t kLog2 = 11, kSide = 1u << kLog2, kPrims = 1000000;

struct Scene {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(size_t(kSide) * kSide * 2, 0);
    ImageBuffer img{};
    // Primitives sorted by band, as the scheduler's pages hand them to one band at a time.
    std::vector<std::vector<PatternPrimitive>> bands = std::vector<std::vector<PatternPrimitive>>(kSide / 16);
    Scene() {
        img.data = bytes.data();
        img.log2Width = img.log2Height = uint8_t(kLog2);
        img.formatByte = FormatL16;
        img.refCount = 1;
        ScatterMapping m;
        const float unit[4] = {0, 1, 0, 1};
        makeScatterMapping(m, unit, unit, false, 0, kSide, kSide);
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> pos(0.0f, 1.0f), rot(0.0f, 1.0f), sz(2.0f, 6.0f);
        for (uint32_t n = 0; n < kPrims; ++n) {
            float b[16] = {1, 1, 1, 0.1f, 0, 0, 0, 0, 1, 1, 0, 0, pos(rng), pos(rng), sz(rng) / float(kSide), 1};
            b[10] = rot(rng);
            PatternPrimitive p[MaxPatternCopies];
            const uint32_t c = buildPrimitiveList(b, m, p);
            for (uint32_t i = 0; i < c; ++i)
                for (int32_t band = p[i].x0 >> 4; band <= (p[i].x1 >> 4); ++band) bands[band].push_back(p[i]);
        }
    }
};

void drawAll(Scene& s) {
    for (uint32_t band = 0; band < kSide / 16; ++band) {
        const auto& v = s.bands[band];
        PatternDrawParams p{v.data(), v.data() + v.size(), band * 16, band * 16 + 16, 3, 0, nullptr};
        drawPatternBand(kFamily12, 0, &s.img, p);
    }
}

// The same boxes, clipped to each band, each pixel given a constant with saturation.
void fillAll(Scene& s) {
    for (uint32_t band = 0; band < kSide / 16; ++band)
        for (const PatternPrimitive& p : s.bands[band]) {
            const int32_t xs = std::max<int32_t>(p.x0, band * 16), xe = std::min<int32_t>(p.x1 + 1, band * 16 + 16);
            for (int32_t y = p.y0; y <= p.y1; ++y)
                for (int32_t x = xs; x < xe; ++x) {
                    auto* px = reinterpret_cast<int16_t*>(s.bytes.data()) + tiledPixelIndex(x, y, kLog2);
                    const int32_t v = *px + 3276;
                    *px = int16_t(v > 32767 ? 32767 : v);
                }
        }
}

void BM_DrawMillionPrimitives(benchmark::State& state) {
    static Scene scene;
    for (auto _ : state) drawAll(scene);
    const double kernel = bench::secondsOf([] { drawAll(scene); }, 3);
    const double fill = bench::secondsOf([] { fillAll(scene); }, 3);
    state.counters["vs_fill"] = fill / kernel;
}
BENCHMARK(BM_DrawMillionPrimitives)->Unit(benchmark::kMillisecond)->Iterations(2);

using namespace pattern_test;

uint32_t mix(uint32_t s) {
    s ^= s >> 15;
    s *= 0x2C1B3C6Du;
    s ^= s >> 12;
    return s;
}

// A small rotated bell at a place drawn from the seed, anywhere in the element's square.
void __attribute__((ms_abi)) smallLeaf(const void*, void* block) noexcept {
    auto* call = static_cast<CallBlock*>(block);
    const auto* v = static_cast<const float*>(call->variables);
    const uint32_t h = mix(call->auxWord);
    const float side = v[SlotSide];
    float b[16] = {1, 1, 1, 0.2f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    b[8] = b[9] = (1.5f + float(h & 7)) / 2048.0f / side;
    b[10] = float((h >> 3) & 255) / 256.0f;
    b[12] = (float((h >> 11) & 1023) / 1024.0f - 0.5f) * side;
    b[13] = (float((h >> 21) & 1023) / 1024.0f - 0.5f) * side;
    memcpy(call->result, b, 64);
}

std::atomic<uint64_t> gAllocs{0};
void* countingAlloc(size_t size, size_t alignment) {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    void* p = nullptr;
    if (posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment, size ? size : 1) != 0) return nullptr;
    return p;
}
void countingFree(void* p) { free(p); }

// 1,048,576 leaves: four quadrant levels (256 squares), 4096 repeats in each.
PackageBuilder millionLeaves(Routines& code, uint32_t nodes) {
    const uint32_t leaf = code.host(smallLeaf), count = code.scalar(4096.0f);
    Tree t;
    uint32_t e = t.repeat(0, 0, t.quad(2, leaf, 1, 3, {0, 0, 0, 0}), count);
    for (int i = 0; i < 4; ++i) e = t.quad(0, 0, 8, 0, {e, 0, 0, 0});
    ScatterOptions s;
    s.size = 0xBB;
    s.wrap = 3;
    return scatterPackage(s, t, e, code.bytes(), nodes);
}

double renderSeconds(MorvaContext* ctx, const test::AlignedBytes& pkg, uint32_t workers, uint32_t output,
                     MorvaHandle** keep = nullptr) {
    MorvaHardResources hard{};
    for (uint32_t i = workers; i < 68; ++i) hard.workerExcluded[i] = 1;
    MorvaHandle* h = nullptr;
    if (morvaHandleInit(&h, ctx, pkg.data, pkg.size, &hard) != MorvaSuccess) return -1;
    const auto t0 = std::chrono::steady_clock::now();
    morvaHandlePushOutputs(h, 0, &output, 1, nullptr);
    morvaHandleStart(h, 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    MorvaOutputResult r{};
    morvaHandleGetOutputs(h, 0, output, 1, &r);
    if (r.buffer) morvaContextTextureRelease(ctx, &r);
    if (keep) *keep = h;
    else morvaHandleRelease(h);
    return s;
}

void BM_ScatterNode(benchmark::State& state) {
    MorvaContext* ctx = nullptr;
    morvaContextInit(&ctx);
    morvaContextSetCallback(ctx, MorvaCallbackAllocate, reinterpret_cast<void*>(countingAlloc));
    morvaContextSetCallback(ctx, MorvaCallbackAllocate + 1, reinterpret_cast<void*>(countingFree));
    Routines code;
    const PackageBuilder p = millionLeaves(code, 2);
    test::AlignedBytes pkg(p.bytes());
    double one = 1e30, eight = 1e30;
    for (auto _ : state) {
        one = std::min(one, renderSeconds(ctx, pkg, 1, 0));
        eight = std::min(eight, renderSeconds(ctx, pkg, 8, 0));
    }
    state.counters["one_worker_ms"] = one * 1e3;
    state.counters["eight_workers_ms"] = eight * 1e3;
    state.counters["speedup"] = one / eight;
    // The second node of a handle: everything the first took is reused.
    MorvaHandle* h = nullptr;
    renderSeconds(ctx, pkg, 8, 0, &h);
    const uint64_t before = gAllocs.load();
    uint32_t second = 1;
    morvaHandlePushOutputs(h, 0, &second, 1, nullptr);
    morvaHandleStart(h, 0);
    state.counters["allocs_second_node"] = double(gAllocs.load() - before);
    if (const char* v = getenv("PATTERN_BENCH_DETAIL")) {
        (void)v;
        auto* s = static_cast<PatternScheduler*>(h->patternScheduler);
        fprintf(stderr, "tasks %llu slot tasks %llu waits %llu spawns %llu pages %llu bands %llu usable %u\n",
                (unsigned long long)s->tasksRun, (unsigned long long)s->slotTasks, (unsigned long long)s->waits,
                (unsigned long long)s->spawns, (unsigned long long)s->pagesDrawn,
                (unsigned long long)s->bandsPushed, s->usable);
    }
    MorvaOutputResult r{};
    morvaHandleGetOutputs(h, 0, second, 1, &r);
    if (r.buffer) morvaContextTextureRelease(ctx, &r);
    morvaHandleRelease(h);
    morvaContextRelease(ctx);
}
BENCHMARK(BM_ScatterNode)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace morva

BENCHMARK_MAIN();
