// Gradient map and greyscale kernels on 2048 x 2048 images, one thread, against memcpy measured in
// the same run. Throughput counts bytes moved: bytes read plus bytes written. Each kernel's
// "x_memcpy" counter is its rate over memcpy's, measured just before it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "nodes/filters/gradient_map.h"
#include "nodes/filters/greyscale.h"
#include "support/kernel_runner.h"

namespace morva {
namespace {

constexpr uint32_t kLog2Side = 11; // 2048 x 2048

void fillRandom(test::TestImage& img, uint32_t seed, uint32_t mask) {
    std::mt19937 rng(seed);
    auto* w = reinterpret_cast<uint16_t*>(img->data);
    for (size_t i = 0; i < img.bytes() / 2; ++i) w[i] = uint16_t(rng() & mask);
}

// memcpy's rate in bytes moved per second (read plus written) over a colour image's worth of
// bytes, best of a few copies, measured right before each kernel so both see the same machine.
double memcpyRate() {
    size_t bytes = imageBytes(FormatRGBA8, kLog2Side, kLog2Side);
    std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
    double best = 1e30;
    for (int i = 0; i < 9; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return 2.0 * double(bytes) / best;
}

// Runs one job over the whole target for every benchmark iteration; reports bytes moved, and the
// same rate as a fraction of memcpy's ("x_memcpy").
void runJob(benchmark::State& state, KernelJob* job, size_t bytesPerIteration) {
    double reference = memcpyRate();
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        test::runTiles(job);
        benchmark::ClobberMemory();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double total = double(state.iterations()) * double(bytesPerIteration);
    state.SetBytesProcessed(int64_t(total));
    state.counters["x_memcpy"] = total / seconds / reference;
}

void BM_Memcpy(benchmark::State& state) {
    // The size of the colour result: the largest buffer the gradient map writes.
    size_t bytes = imageBytes(FormatRGBA8, kLog2Side, kLog2Side);
    std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * bytes));
}

// A colour and a grey table from four keys, as a gradient map setup builds them.
void buildTables(test::TestImage& colour, test::TestImage& grey) {
    const uint8_t colourKeys[] = {0, 0, 10, 20, 30, 255,  0x00, 0x40, 200, 40, 90, 255,
                                  0, 0xC0, 30, 220, 60, 255, 0xFF, 0xFF, 250, 250, 250, 255};
    const uint8_t greyKeys[] = {0, 0, 0, 0, 0x00, 0x40, 0xFF, 0x7F, 0, 0xC0, 0, 0x40, 0xFF, 0xFF, 0xFF, 0xFF};
    buildGradientTable(colourKeys, 4, 0, true, colour->data);
    buildGradientTable(greyKeys, 4, 0, false, grey->data);
}

void runLookup(benchmark::State& state, uint32_t opcode) {
    test::TestImage src(kLog2Side, kLog2Side, FormatL16);
    fillRandom(src, 1, 0x7FFF);
    bool colourOut = opcode != OpGradientGrey;
    test::TestImage dst(kLog2Side, kLog2Side, colourOut ? FormatRGBA8 : FormatL16);
    test::TestImage colourTable(GradientTableLog2Width, GradientTableLog2Height, FormatRGBA8);
    test::TestImage greyTable(GradientTableLog2Width, GradientTableLog2Height, FormatL16);
    buildTables(colourTable, greyTable);
    ImageBuffer* table = opcode == OpGradientColour ? colourTable.get()
                         : opcode == OpGradientGrey ? greyTable.get() : nullptr;
    auto job = test::makeTestJob(kFamily7[opcode & 0xFF].kernel, opcode, dst.get(), src.get(), nullptr,
                                 table);
    runJob(state, job.get(), src.bytes() + dst.bytes());
}

void runGreyscale(benchmark::State& state, uint32_t opcode) {
    test::TestImage src(kLog2Side, kLog2Side, FormatRGBA8);
    fillRandom(src, 2, 0xFFFF);
    test::TestImage dst(kLog2Side, kLog2Side, FormatL16);
    auto job = test::makeTestJob(kFamily8[opcode & 0xFF].kernel, opcode, dst.get(), src.get());
    const uint16_t words[5] = {9798, 19235, 3736, 0, 32768};
    memcpy(job->params, words, sizeof(words));
    runJob(state, job.get(), src.bytes() + dst.bytes());
}

void BM_GradientMapColour(benchmark::State& s) { runLookup(s, OpGradientColour); }
void BM_GradientMapGrey(benchmark::State& s) { runLookup(s, OpGradientGrey); }
void BM_GreyToColour(benchmark::State& s) { runLookup(s, OpGreyToColour); }
void BM_GreyscaleWeighted(benchmark::State& s) { runGreyscale(s, OpGreyWeighted); }
void BM_GreyscaleFlattened(benchmark::State& s) { runGreyscale(s, OpGreyFlattened); }


void BM_BuildGradientTable(benchmark::State& state) {
    // Eight colour keys in the float format with curve values: the slowest table to build.
    std::vector<float> keys;
    for (int k = 0; k < 8; ++k) {
        float f[6] = {k / 7.0f, (k * 37 % 11) / 10.0f, (k * 53 % 7) / 6.0f, 0.5f, 1.0f, (k % 3) * 0.4f};
        keys.insert(keys.end(), f, f + 6);
    }
    std::vector<uint8_t> table(gradientTableBytes(true));
    for (auto _ : state) {
        buildGradientTable(reinterpret_cast<const uint8_t*>(keys.data()), 8, 3, true, table.data());
        benchmark::DoNotOptimize(table.data());
    }
}

// Repeated, and compared by medians: the machine the benchmark runs on is usually shared.
#define IMAGE_BENCHMARK(fn) \
    BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)
IMAGE_BENCHMARK(BM_Memcpy);
IMAGE_BENCHMARK(BM_GradientMapColour);
IMAGE_BENCHMARK(BM_GradientMapGrey);
IMAGE_BENCHMARK(BM_GreyToColour);
IMAGE_BENCHMARK(BM_GreyscaleWeighted);
IMAGE_BENCHMARK(BM_GreyscaleFlattened);
BENCHMARK(BM_BuildGradientTable)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morva

BENCHMARK_MAIN();
