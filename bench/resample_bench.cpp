// Resampling kernels on 2048 x 2048 images, one thread. Counters compare each kernel with memcpy
// measured in this binary (bytes moved per second, read plus write) or with its scalar reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <random>

#include "memcpy_ratio.h"
#include "engine/resample.h"
#include "support/kernel_runner.h"

using namespace morva;
using namespace morva::test;
using morva::bench::ratioToMemcpy;
using morva::bench::secondsOf;

namespace {

constexpr uint32_t kLog2 = 11; // 2048

void fill(TestImage& img, uint32_t seed) {
    std::mt19937 rng(seed);
    uint32_t* p = reinterpret_cast<uint32_t*>(img->data);
    for (size_t i = 0; i < img.bytes() / 4; ++i) p[i] = rng() & 0x7FFF7FFF;
}

void BM_Memcpy(benchmark::State& state) {
    size_t bytes = size_t(4) << (2 * kLog2);
    std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * bytes));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// A family-15 job over a whole target, with the ratio of its bytes moved per second to memcpy's.
void runAgainstMemcpy(benchmark::State& state, uint32_t variant, uint32_t fmt, uint32_t sw, uint32_t sh,
                      uint32_t tw, uint32_t th, uint32_t word0) {
    TestImage src(sw, sh, fmt), dst(tw, th, fmt);
    fill(src, 1);
    auto job = makeTestJob(kFamily15[variant].kernel, 0x0F00 | variant, dst.get(), src.get());
    memcpy(job->params, &word0, 4);
    size_t moved = src.bytes() + dst.bytes();
    for (auto _ : state) {
        runTiles(job.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(moved));
    state.counters["vs_memcpy"] = ratioToMemcpy([&] { runTiles(job.get()); }, moved);
}

void BM_TileCopy(benchmark::State& state) {
    uint32_t fmt = uint32_t(state.range(0));
    runAgainstMemcpy(state, fmt == FormatL16 ? 19 : 20, fmt, kLog2, kLog2, kLog2, kLog2, 0);
}
BENCHMARK(BM_TileCopy)->Arg(FormatL16)->Arg(FormatRGBA8)->Unit(benchmark::kMillisecond);

void BM_Translate(benchmark::State& state) {
    uint32_t fmt = uint32_t(state.range(0));
    runAgainstMemcpy(state, fmt == FormatL16 ? 23 : 24, fmt, kLog2, kLog2, kLog2, kLog2, 48);
}
BENCHMARK(BM_Translate)->Arg(FormatL16)->Arg(FormatRGBA8)->Unit(benchmark::kMillisecond);

void BM_Transpose(benchmark::State& state) {
    uint32_t fmt = uint32_t(state.range(0));
    runAgainstMemcpy(state, fmt == FormatL16 ? 15 : 16, fmt, kLog2, kLog2, kLog2, kLog2, 0);
}
BENCHMARK(BM_Transpose)->Arg(FormatL16)->Arg(FormatRGBA8)->Unit(benchmark::kMillisecond);

// The x2 steps write a 2048 x 2048 target; the 1/2 steps read a 2048 x 2048 source.
// Arguments: L16 variant of the step, format.
void BM_Step(benchmark::State& state) {
    uint32_t v = uint32_t(state.range(0)), fmt = uint32_t(state.range(1));
    bool up = v < 8, wide = v == 2 || v == 4 || v == 8 || v == 10, tall = v == 2 || v == 6 || v == 8 || v == 12;
    uint32_t variant = v + ((fmt == FormatRGBA8 && v != 4 && v != 6) ? 1 : 0);
    uint32_t big = kLog2, small = kLog2 - 1;
    uint32_t sw = up ? (wide ? small : big) : big, sh = up ? (tall ? small : big) : big;
    uint32_t tw = up ? big : (wide ? small : big), th = up ? big : (tall ? small : big);
    runAgainstMemcpy(state, variant, fmt, sw, sh, tw, th, 0);
}
BENCHMARK(BM_Step)
    ->ArgsProduct({{2, 4, 6, 8, 10, 12}, {FormatL16, FormatRGBA8}})
    ->ArgNames({"step", "fmt"})
    ->Unit(benchmark::kMillisecond);

// Affine resampling with a rotation; the counter is the speed-up over the scalar reference.
void BM_Affine(benchmark::State& state) {
    uint32_t fmt = uint32_t(state.range(0)), options = uint32_t(state.range(1));
    TestImage src(kLog2, kLog2, fmt), dst(kLog2, kLog2, fmt), params(3, 3, FormatRGBA8);
    fill(src, 2);
    float c = std::cos(0.3f) * 0.9f, s = std::sin(0.3f) * 0.9f;
    float m[8] = {c, -s, 0, 100.25f, s, c, 0, -37.5f};
    memcpy(params->data, m, sizeof m);
    uint32_t variant = fmt == FormatL16 ? 0 : 1;
    auto job = makeTestJob(kFamily15[variant].kernel, 0x0F00 | variant, dst.get(), src.get(), nullptr, params.get());
    auto ref = makeTestJob(kFamily15Scalar[variant].kernel, 0x0F00 | variant, dst.get(), src.get(), nullptr,
                           params.get());
    job->jobOptions = ref->jobOptions = options;
    for (auto _ : state) {
        runTiles(job.get());
        benchmark::ClobberMemory();
    }
    double simd = 1e30, scalar = 1e30;
    for (int round = 0; round < 4; ++round) {
        simd = std::min(simd, secondsOf([&] { runTiles(job.get()); }, 2));
        scalar = std::min(scalar, secondsOf([&] { runTiles(ref.get()); }, 1));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) << (2 * kLog2));
    state.counters["vs_scalar"] = scalar / simd;
}
BENCHMARK(BM_Affine)
    ->ArgsProduct({{FormatL16, FormatRGBA8}, {0, AffineBilinear, AffineBilinear | AffineNoWrapX | AffineNoWrapY}})
    ->ArgNames({"fmt", "options"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
