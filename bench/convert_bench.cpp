// Format conversion on 2048 x 2048 images, one thread. The counter compares bytes moved per
// second (source read plus target written) with memcpy measured in this binary.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>

#include "codecs/convert.h"
#include "memcpy_ratio.h"
#include "support/kernel_runner.h"

using namespace morva;
using namespace morva::test;
using morva::bench::ratioToMemcpy;
using morva::bench::secondsOf;

namespace {

constexpr uint32_t kLog2 = 11; // 2048

void fill(TestImage& img, uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < img.bytes(); ++i) img->data[i] = uint8_t(rng());
}

void measure(benchmark::State& state, uint32_t variant, uint32_t targetFormat, uint32_t sourceFormat,
             const KernelEntry* table = kFamily6) {
    TestImage src(kLog2, kLog2, sourceFormat), dst(kLog2, kLog2, targetFormat);
    fill(src, variant);
    auto job = makeTestJob(table[variant].kernel, 0x600 | variant, dst.get(), src.get());
    auto run = [&] { variant == 8 ? runTiles(job.get()) : runBands(job.get()); };
    for (auto _ : state) {
        run();
        benchmark::ClobberMemory();
    }
    size_t moved = src.bytes() + dst.bytes();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(moved));
    state.counters["vs_memcpy"] = ratioToMemcpy(run, moved);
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

// Layout changes: 1 and 2 host form to tiled, 5 and 6 back.
void BM_Layout(benchmark::State& state) {
    uint32_t v = uint32_t(state.range(0)), fmt = v & 3;
    bool toTiled = v < 4;
    measure(state, v, fmt | (toTiled ? 0 : HostFormFlag), fmt | (toTiled ? HostFormFlag : 0));
}
BENCHMARK(BM_Layout)->Arg(1)->Arg(2)->Arg(5)->Arg(6)->Unit(benchmark::kMillisecond);

// Every converter of the table that is not a copy: arguments source and target format.
void BM_Convert(benchmark::State& state) {
    uint32_t from = uint32_t(state.range(0)), to = uint32_t(state.range(1));
    measure(state, 8, to | HostFormFlag, from | HostFormFlag);
}
BENCHMARK(BM_Convert)
    ->ArgsProduct({{FormatL16, FormatRGBA8}, {0, 1, 2, 3, 4, 5, 6, 7}})
    ->ArgNames({"from", "to"})
    ->Unit(benchmark::kMillisecond);

// The SSE2 forms of the kernels that have AVX2 ones, for comparison on an AVX2 machine: the L16
// layout changes (variants 1 and 5) and RGBA8 to L16.
void BM_LayoutSse2(benchmark::State& state) {
    uint32_t v = uint32_t(state.range(0));
    bool toTiled = v < 4;
    measure(state, v, FormatL16 | (toTiled ? 0 : HostFormFlag), FormatL16 | (toTiled ? HostFormFlag : 0), kFamily6Sse2);
}
BENCHMARK(BM_LayoutSse2)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

void BM_Rgba8ToL16Sse2(benchmark::State& state) {
    measure(state, 8, FormatL16 | HostFormFlag, FormatRGBA8 | HostFormFlag, kFamily6Sse2);
}
BENCHMARK(BM_Rgba8ToL16Sse2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
