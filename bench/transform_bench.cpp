// Transform node speed, each figure a ratio measured in this run:
//   identity_vs_plain    rendering an identity transform of a picture over rendering the picture
//                        itself (the identity runs no job: about 1.0);
//   vs_memcpy            the job a whole-tile shift becomes (the tile translation), one thread, over
//                        memcpy moving the same bytes (at least 0.8 wanted);
//   vs_affine_alone      what a general rotation adds to a render, one worker, over the affine
//                        kernel alone on the same picture (at most 1.2 wanted).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/resample.h"
#include "memcpy_ratio.h"
#include "morva/morva.h"
#include "nodes/filters/transform.h"
#include "package_writer.h"
#include "support/kernel_runner.h"

using namespace morva;
using namespace morva::test;
using morva::bench::ratioToMemcpy;
using morva::bench::secondsOf;

namespace {

constexpr uint32_t kLog2 = 11;  // 2048 x 2048

// A noise picture "src" and transforms of it; outputs: 0 the picture, 1 an identity transform,
// 2 a rotation by 30 degrees.
const char* kGraph = R"J({"nodes": [
  {"name": "src", "type": "pixel", "format": "colour", "size": 2048,
   "program": "vec4(fract(x * 37.0 + y * 11.0), fract(y * 23.0), fract((x + y) * 5.0), 1)"},
  {"name": "same", "type": "transform", "format": "colour", "size": 2048, "inputs": ["src"]},
  {"name": "turned", "type": "transform", "format": "colour", "size": 2048, "inputs": ["src"],
   "matrix": [0.866025404, 0.5, -0.5, 0.866025404]}],
  "outputs": [{"id": 1, "node": "src", "mipmaps": 1}, {"id": 2, "node": "same", "mipmaps": 1},
              {"id": 3, "node": "turned", "mipmaps": 1}]})J";

struct Renderer {
    MorvaContext* ctx = nullptr;
    MorvaHandle* h = nullptr;
    std::vector<uint8_t> bytes;
    void* block = nullptr;
    explicit Renderer(bool oneWorker) {
        bytes = morva::authoring::compileGraph(kGraph, "bench.json");
        block = aligned_alloc(16, (bytes.size() + 15) & ~size_t(15));
        memcpy(block, bytes.data(), bytes.size());
        morvaContextInit(&ctx);
        MorvaHardResources hard{};
        if (oneWorker)
            for (int i = 1; i < 68; ++i) hard.workerExcluded[i] = 1;
        morvaHandleInit(&h, ctx, block, bytes.size(), &hard);
    }
    ~Renderer() {
        morvaHandleRelease(h);
        morvaContextRelease(ctx);
        free(block);
    }
    void render(uint32_t output) {
        morvaHandlePushOutputs(h, 0, &output, 1, nullptr);
        morvaHandleStart(h, 0);
        MorvaOutputResult r{};
        morvaHandleGetOutputs(h, 0, output, 1, &r);
        if (r.buffer) morvaContextTextureRelease(ctx, &r);
    }
};

void BM_IdentityCostsNothing(benchmark::State& state) {
    Renderer r(false);
    for (auto _ : state) r.render(1);
    const double plain = secondsOf([&] { r.render(0); }, 7), identity = secondsOf([&] { r.render(1); }, 7);
    state.counters["identity_vs_plain"] = identity / plain;
}
BENCHMARK(BM_IdentityCostsNothing)->Unit(benchmark::kMillisecond);

// The job a shift by whole tiles becomes, on a 2048 x 2048 picture.
void BM_WholeTileShift(benchmark::State& state) {
    const uint32_t fmt = uint32_t(state.range(0));
    const float m[4] = {1, 0, 0, 1}, o[2] = {0.25f, 0.5f};
    const FinalMapping f = planFinalMapping(m, o, kLog2, kLog2, 1, 1, kLog2, kLog2, 0, false);
    if (!f.translate) {
        state.SkipWithError("the shift did not become a translation");
        return;
    }
    TestImage src(kLog2, kLog2, fmt), dst(kLog2, kLog2, fmt);
    memset(src->data, 0x5A, src.bytes());
    auto job = makeTestJob(kFamily15[fmt == FormatL16 ? 23 : 24].kernel, 0x0F16 + fmt, dst.get(), src.get());
    memcpy(job->params, &f.dx, 4);
    memcpy(job->params + 4, &f.dy, 4);
    for (auto _ : state) {
        runTiles(job.get());
        benchmark::ClobberMemory();
    }
    const size_t moved = src.bytes() + dst.bytes();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(moved));
    state.counters["vs_memcpy"] = ratioToMemcpy([&] { runTiles(job.get()); }, moved);
}
BENCHMARK(BM_WholeTileShift)->Arg(FormatL16)->Arg(FormatRGBA8)->Unit(benchmark::kMillisecond);

// A rotation through the exports with one worker, less the same render without it, over the affine
// kernel alone with the coefficients the plan gives.
void BM_RotationOverAffineAlone(benchmark::State& state) {
    Renderer r(true);
    for (auto _ : state) r.render(2);
    const double plain = secondsOf([&] { r.render(0); }, 5), turned = secondsOf([&] { r.render(2); }, 5);

    const float m[4] = {0.866025404f, 0.5f, -0.5f, 0.866025404f}, o[2] = {0, 0};
    const FinalMapping f = planFinalMapping(m, o, kLog2, kLog2, 1, 1, kLog2, kLog2, 0, true);
    TestImage src(kLog2, kLog2, FormatRGBA8), dst(kLog2, kLog2, FormatRGBA8), table(3, 3, FormatRGBA8);
    memset(src->data, 0x5A, src.bytes());
    const float coeff[8] = {f.ax, f.bx, 0, f.tx, f.ay, f.by, 0, f.ty};
    memcpy(table->data, coeff, sizeof coeff);
    auto job = makeTestJob(kFamily15[1].kernel, 0x0F01, dst.get(), src.get(), nullptr, table.get());
    job->jobOptions = f.options;
    const double alone = secondsOf([&] { runTiles(job.get()); }, 5);
    state.counters["vs_affine_alone"] = (turned - plain) / alone;
}
BENCHMARK(BM_RotationOverAffineAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
