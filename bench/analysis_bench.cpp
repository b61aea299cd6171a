// Hue/saturation/lightness, gradient lookup and distance kernels, measured against memcpy or their
// scalar references in the same run.
//   hsl: one worker on 2048 x 2048, bytes moved (read + written) over memcpy's ("x_memcpy").
//   gradient lookup: one worker on 2048 x 2048, the scalar reference's time over the kernel's.
//   distance: each pass on 2048 x 2048 against a memcpy of the seed image ("pass_over_memcpy", time
//   over time), and every pass of a node at sides 256, 1024 and 4096 ("ns_per_pixel_pass": time over
//   pixels x log2 of the side, flat for N log N work).
//   scaling: the same tile work cut into row bands over 1, 2, 4 and 8 plain threads ("speedup").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "engine/fpmode.h"
#include "memcpy_ratio.h"
#include "nodes/filters/distance.h"
#include "nodes/filters/gradient_lookup.h"
#include "nodes/filters/hsl.h"
#include "support/kernel_runner.h"
#include "thread_crew.h"

namespace morva {
namespace {

using test::TestImage;
constexpr uint32_t kLog2 = 11;

// Tile rows r0..r1 of a prepared tile job, as a worker runs its share.
void runRows(KernelJob* job, uint32_t r0, uint32_t r1) {
    KernelFrame frame;
    memset(&frame, 0, offsetof(KernelFrame, chainTiles));
    frame.job = job;
    frame.mode = ModeTile;
    const uint32_t cols = test::tileCols(job->target);
    for (uint32_t ty = r0; ty < r1; ++ty)
        for (uint32_t tx = 0; tx < cols; ++tx) {
            frame.tileX = tx;
            frame.tileY = ty;
            frame.targetTile = tileAddress(job->target, tx, ty);
            frame.source1Tile = job->source1 && job->source1->data ? tileAddress(job->source1, tx, ty) : nullptr;
            frame.source2Tile = job->source2 && job->source2->data ? tileAddress(job->source2, tx, ty) : nullptr;
            job->kernel(&frame);
        }
}

void prepare(KernelJob* job) {
    KernelFrame frame;
    memset(&frame, 0, offsetof(KernelFrame, chainTiles));
    frame.job = job;
    frame.mode = ModePrepare;
    job->kernel(&frame);
}

void runAll(KernelJob* job) { runRows(job, 0, test::tileRows(job->target)); }

void fillRandom(TestImage& img, uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < img.bytes(); ++i) img->data[i] = uint8_t(rng());
}

// A sparse mask: one pixel in a hundred inside.
void fillMask(TestImage& img, uint32_t seed) {
    std::mt19937 rng(seed);
    auto* m = reinterpret_cast<uint16_t*>(img->data);
    for (size_t i = 0; i < img.bytes() / 2; ++i) m[i] = rng() % 100 == 0 ? 30000 : 1000;
}

double memcpySeconds(size_t bytes) {
    std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
    return bench::secondsOf([&] { memcpy(b.data(), a.data(), bytes); benchmark::ClobberMemory(); }, 7);
}

void BM_HslVsMemcpy(benchmark::State& state) {
    KernelFpScope fp;
    TestImage in(kLog2, kLog2, FormatRGBA8), out(kLog2, kLog2, FormatRGBA8);
    fillRandom(in, 1);
    auto job = test::makeTestJob(hslKernel, OpHsl, out.get(), in.get());
    jobParams<HslParams>(job.get())->word = hslParamWord(0.6f, 0.4f, 0.55f);
    prepare(job.get());
    double ratio = 0;
    for (auto _ : state) ratio = bench::ratioToMemcpy([&] { runAll(job.get()); }, 2 * in.bytes());
    state.counters["x_memcpy"] = ratio;
}

void BM_GradientLookupVsReference(benchmark::State& state) {
    KernelFpScope fp;
    const bool colour = state.range(0) != 0;
    const uint32_t f = colour ? FormatRGBA8 : FormatL16;
    TestImage coords(kLog2, kLog2, FormatL16), gradient(8, 4, f), out(kLog2, kLog2, f);
    fillRandom(coords, 2);
    fillRandom(gradient, 3);
    auto* c = reinterpret_cast<uint16_t*>(coords->data);
    for (size_t i = 0; i < coords.bytes() / 2; ++i) c[i] &= 0x7FFF;
    if (!colour) {
        auto* g = reinterpret_cast<uint16_t*>(gradient->data);
        for (size_t i = 0; i < gradient.bytes() / 2; ++i) g[i] &= 0x7FFF;
    }
    auto job = test::makeTestJob(colour ? gradientLookupColourKernel : gradientLookupGreyKernel,
                                 colour ? OpGradientLookupColour : OpGradientLookupGrey, out.get(), coords.get(), gradient.get());
    jobParams<GradientLookupParams>(job.get())->position = 0.4f;
    prepare(job.get());
    const GradientLookupParams* p = jobParams<GradientLookupParams>(job.get());
    auto reference = [&] {
        const uint32_t n = 1u << (kLog2 - 4);
        for (uint32_t ty = 0; ty < n; ++ty)
            for (uint32_t tx = 0; tx < n; ++tx) {
                const auto* src = reinterpret_cast<const uint16_t*>(tileAddress(coords.get(), tx, ty));
                if (colour)
                    gradientLookupColourTileRef(src, reinterpret_cast<uint32_t*>(gradient->data), p,
                                                reinterpret_cast<uint32_t*>(tileAddress(out.get(), tx, ty)));
                else
                    gradientLookupGreyTileRef(src, reinterpret_cast<uint16_t*>(gradient->data), p,
                                              reinterpret_cast<uint16_t*>(tileAddress(out.get(), tx, ty)));
            }
        benchmark::ClobberMemory();
    };
    double ratio = 0;
    for (auto _ : state) {
        const double ref = bench::secondsOf(reference, 5), fast = bench::secondsOf([&] { runAll(job.get()); }, 5);
        ratio = ref / fast;
    }
    state.counters["x_reference"] = ratio;
}

// The seed images of a node on a sparse mask after its initial pass.
struct DistanceSetup {
    uint32_t lw;
    TestImage mask, a, b, out;
    DistanceParams common{};
    explicit DistanceSetup(uint32_t log2Side)
        : lw(log2Side), mask(lw, lw, FormatL16), a(lw, lw, FormatRGBA8), b(lw, lw, FormatRGBA8), out(lw, lw, FormatL16) {
        fillMask(mask, 4);
        common.fx = common.fy = distanceFactor(1u << lw, 1.0f);
        common.maxDistance = 10.0f;
    }
    std::unique_ptr<KernelJob> job(KernelFn fn, uint32_t opcode, ImageBuffer* t, ImageBuffer* s, uint32_t pass) {
        auto j = test::makeTestJob(fn, opcode, t, s);
        *jobParams<DistanceParams>(j.get()) = common;
        jobParams<DistanceParams>(j.get())->pass = pass;
        prepare(j.get());
        return j;
    }
    // Every job of a node, in order.
    void whole() {
        runAll(job(distanceInitialKernel, OpDistanceInitial, a.get(), mask.get(), 1).get());
        ImageBuffer *cur = a.get(), *other = b.get();
        for (uint32_t k = 2; k + 1 <= lw; ++k) {
            runAll(job(distancePropagateKernel, OpDistancePropagate, other, cur, k).get());
            std::swap(cur, other);
        }
        runAll(job(distanceFalloffKernel, OpDistanceFalloff, out.get(), cur, 0).get());
    }
};

void BM_DistancePassVsMemcpy(benchmark::State& state) {
    KernelFpScope fp;
    DistanceSetup s(kLog2);
    s.whole();  // seeds in a and b as a node leaves them
    const uint32_t kind = uint32_t(state.range(0));
    std::unique_ptr<KernelJob> j;
    if (kind == 0) j = s.job(distanceInitialKernel, OpDistanceInitial, s.b.get(), s.mask.get(), 1);
    if (kind == 1) j = s.job(distancePropagateKernel, OpDistancePropagate, s.b.get(), s.a.get(), 2);
    if (kind == 2) j = s.job(distancePropagateKernel, OpDistancePropagate, s.b.get(), s.a.get(), 8);
    if (kind == 3) j = s.job(distancePropagateKernel, OpDistancePropagate, s.b.get(), s.a.get(), kLog2 - 1);
    if (kind == 4) j = s.job(distanceFalloffKernel, OpDistanceFalloff, s.out.get(), s.a.get(), 0);
    double ratio = 0;
    for (auto _ : state) {
        const double copy = memcpySeconds(s.a.bytes());
        ratio = bench::secondsOf([&] { runAll(j.get()); }, 5) / copy;
    }
    state.counters["pass_over_memcpy"] = ratio;
}

void BM_DistanceWhole(benchmark::State& state) {
    KernelFpScope fp;
    const uint32_t lw = uint32_t(state.range(0));
    DistanceSetup s(lw);
    double t = 0;
    for (auto _ : state) t = bench::secondsOf([&] { s.whole(); }, lw >= 12 ? 2 : 5);
    state.counters["ns_per_pixel_pass"] = t * 1e9 / (double(1u << lw) * double(1u << lw) * lw);
    state.counters["seconds"] = t;
}

// Row bands of one prepared job over n plain threads.
double bandSeconds(KernelJob* job, uint32_t n) {
    const uint32_t rows = test::tileRows(job->target);
    bench::ThreadCrew crew(n, [&](uint32_t i) { runRows(job, rows * i / n, rows * (i + 1) / n); });
    double best = 1e30;
    for (int r = 0; r < 7; ++r) best = std::min(best, crew.run());
    return best;
}

void BM_Scaling(benchmark::State& state) {
    KernelFpScope fp;
    const uint32_t kind = uint32_t(state.range(0)), n = uint32_t(state.range(1));
    TestImage in(kLog2, kLog2, FormatRGBA8), out(kLog2, kLog2, FormatRGBA8), coords(kLog2, kLog2, FormatL16),
        gradient(8, 4, FormatRGBA8);
    fillRandom(in, 5);
    fillRandom(gradient, 6);
    fillRandom(coords, 7);
    DistanceSetup s(kLog2);
    std::unique_ptr<KernelJob> j;
    if (kind == 0) {
        j = test::makeTestJob(hslKernel, OpHsl, out.get(), in.get());
        jobParams<HslParams>(j.get())->word = hslParamWord(0.6f, 0.4f, 0.55f);
        prepare(j.get());
    } else if (kind == 1) {
        j = test::makeTestJob(gradientLookupColourKernel, OpGradientLookupColour, out.get(), coords.get(), gradient.get());
        prepare(j.get());
    } else {
        s.whole();
        j = s.job(distancePropagateKernel, OpDistancePropagate, s.b.get(), s.a.get(), 3);
    }
    double speedup = 0;
    for (auto _ : state) speedup = bandSeconds(j.get(), 1) / bandSeconds(j.get(), n);
    state.counters["speedup"] = speedup;
    state.counters["per_worker"] = speedup / n;
}

BENCHMARK(BM_HslVsMemcpy)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GradientLookupVsReference)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
// 0 initial, 1 first propagation (step 512), 2 step 8, 3 last propagation (step 2), 4 final falloff.
BENCHMARK(BM_DistancePassVsMemcpy)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistanceWhole)->Arg(8)->Arg(10)->Arg(12)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scaling)->ArgsProduct({{0, 1, 2}, {2, 4, 8}})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morva

BENCHMARK_MAIN();
