// Gradient warp, slope warp and shape list kernels on 2048 x 2048 images. Each counter is a ratio
// measured in the same run, so both sides see the same load on a shared machine:
//   vs_reference  the scalar reference's time over the SSE2 kernel's (one thread);
//   per_worker    the speed-up of n threads (bands split as the dispatcher splits them) over one
//                 thread, divided by n;
//   vs_memcpy     memcpy's time to copy the image over the shape kernel's time to paint it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "engine/fpmode.h"
#include "memcpy_ratio.h"
#include "nodes/filters/slope_warp.h"
#include "nodes/filters/warp.h"
#include "nodes/generators/shape_list.h"
#include "support/kernel_runner.h"
#include "thread_crew.h"

namespace morva {
namespace {

constexpr uint32_t kLog2 = 11;
constexpr uint32_t kTiles = 1u << (kLog2 - 4);

// A noise height map with slopes of every size, and random images of both formats.
struct Inputs {
    test::TestImage grey{kLog2, kLog2, FormatL16}, colour{kLog2, kLog2, FormatRGBA8}, map{kLog2, kLog2, FormatL16};
    Inputs() {
        std::mt19937 rng(11);
        auto* g = reinterpret_cast<uint16_t*>(grey->data);
        for (size_t i = 0; i < grey.bytes() / 2; ++i) g[i] = uint16_t(rng() & 32767);
        for (size_t i = 0; i < colour.bytes(); ++i) colour->data[i] = uint8_t(rng());
        // a material's relief: smooth hills with a little grain, so vectors run up to some 25
        // pixels and change from pixel to pixel (neither all zero nor all saturated)
        auto* m = reinterpret_cast<uint16_t*>(map->data);
        for (uint32_t y = 0; y < (1u << kLog2); ++y)
            for (uint32_t x = 0; x < (1u << kLog2); ++x) {
                const uint32_t hill = uint32_t(16000 + 12000 * __builtin_sinf(float(x) * 0.01f) * __builtin_cosf(float(y) * 0.013f));
                m[tiledPixelIndex(x, y, kLog2)] = uint16_t((hill + (rng() & 31)) & 32767);
            }
    }
    static Inputs& get() {
        static Inputs in;
        return in;
    }
};

// One job with its prepare call made, run as bands of tile rows.
struct Job {
    std::unique_ptr<KernelJob> job;
    std::unique_ptr<KernelFrame> frame;
    void prepare() {
        frame = std::make_unique<KernelFrame>();
        memset(frame.get(), 0, sizeof(KernelFrame));
        frame->job = job.get();
        frame->mode = ModePrepare;
        job->kernel(frame.get());
    }
    // Band `part` of `parts` (rows), on the calling thread.
    void band(uint32_t part, uint32_t parts) const {
        KernelFrame f;
        f.job = job.get();
        f.mode = ModeBand;
        f.x0 = 0;
        f.x1 = kTiles;
        f.y0 = kTiles * part / parts;
        f.y1 = kTiles * (part + 1) / parts;
        job->kernel(&f);
    }
};

Job warpJob(const KernelEntry* table, bool colour, test::TestImage& out) {
    Inputs& in = Inputs::get();
    const uint32_t op = colour ? OpGradientWarpColour : OpGradientWarpGrey;
    Job j;
    j.job = test::makeTestJob(table[opcodeVariant(op)].kernel, op, out.get(), colour ? in.colour.get() : in.grey.get(),
                              in.map.get());
    GradientWarpParams* p = jobParams<GradientWarpParams>(j.job.get());
    float words[4];
    gradientWarpWords(0.5f, 1, 1, 0.1f, kLog2, kLog2, kLog2, kLog2, words);
    p->scaleX = words[0];
    p->scaleY = words[1];
    p->cosA = words[2];
    p->sinA = words[3];
    j.job->jobOptions = 0;
    j.prepare();
    return j;
}

Job slopeJob(const KernelEntry* table, bool colour, test::TestImage& out) {
    Inputs& in = Inputs::get();
    const uint32_t op = colour ? OpSlopeWarpColour : OpSlopeWarpGrey;
    Job j;
    j.job = test::makeTestJob(table[opcodeVariant(op)].kernel, op, out.get(), colour ? in.colour.get() : in.grey.get(),
                              in.map.get());
    SlopeWarpParams* p = jobParams<SlopeWarpParams>(j.job.get());
    float f[2];
    slopeWarpFactors(1u << kLog2, 1u << kLog2, 1u << kLog2, 1u << kLog2, 0.02f, 1, 1, f);
    p->ax = f[0];
    p->ay = f[1];
    j.prepare();
    return j;
}

using MakeJob = Job (*)(const KernelEntry*, bool, test::TestImage&);

void kernelVsReference(benchmark::State& state, MakeJob make, const KernelEntry* fast, const KernelEntry* ref) {
    KernelFpScope fp;
    const bool colour = state.range(0) != 0;
    test::TestImage out(kLog2, kLog2, colour ? FormatRGBA8 : FormatL16);
    Job f = make(fast, colour, out), r = make(ref, colour, out);
    double fastBest = 1e30, refBest = 1e30;
    for (auto _ : state) {
        fastBest = std::min(fastBest, bench::secondsOf([&] { f.band(0, 1); benchmark::ClobberMemory(); }, 1));
        refBest = std::min(refBest, bench::secondsOf([&] { r.band(0, 1); benchmark::ClobberMemory(); }, 1));
    }
    state.counters["vs_reference"] = refBest / fastBest;
    state.counters["Mpix_per_s"] = double(1u << (2 * kLog2)) / fastBest / 1e6;
}

void BM_GradientWarp(benchmark::State& state) { kernelVsReference(state, warpJob, kFamily20, kFamily20Reference); }
void BM_SlopeWarp(benchmark::State& state) { kernelVsReference(state, slopeJob, kFamily16, kFamily16Reference); }

// n threads each running one band, against one thread running them all.
void scaling(benchmark::State& state, MakeJob make, const KernelEntry* fast) {
    KernelFpScope fp;
    const uint32_t n = uint32_t(state.range(0));
    test::TestImage out(kLog2, kLog2, FormatRGBA8);
    Job j = make(fast, true, out);
    bench::ThreadCrew crew(n, [&](uint32_t i) { j.band(i, n); });
    double oneBest = 1e30, manyBest = 1e30;
    for (auto _ : state) {
        oneBest = std::min(oneBest, bench::secondsOf([&] { j.band(0, 1); }, 1));
        manyBest = std::min(manyBest, crew.run());
    }
    state.counters["per_worker"] = oneBest / manyBest / double(n);
}

void BM_GradientWarpScaling(benchmark::State& state) { scaling(state, warpJob, kFamily20); }
void BM_SlopeWarpScaling(benchmark::State& state) { scaling(state, slopeJob, kFamily16); }

// A list of one strip over the whole image: every tile is painted whole.
void BM_ShapeListFullCover(benchmark::State& state) {
    KernelFpScope fp;
    const bool colour = state.range(0) != 0;
    test::TestImage out(kLog2, kLog2, colour ? FormatRGBA8 : FormatL16);
    const float pts[8] = {0, 0, 1, 0, 0, 1, 1, 1};
    std::vector<uint8_t> list(4 * 4 + sizeof pts + 4, 0);
    const uint32_t head[3] = {ShapeColour | 0x204080u << 8, ShapeStrip, 4};
    memcpy(list.data(), head, sizeof head);
    memcpy(list.data() + 12, pts, sizeof pts);
    const uint32_t op = colour ? OpShapeListColour : OpShapeListGrey;
    auto job = test::makeTestJob(kFamily24[opcodeVariant(op)].kernel, op, out.get());
    ShapeListParams* p = jobParams<ShapeListParams>(job.get());
    p->list = list.data();
    p->bytes = list.size();
    auto frame = std::make_unique<KernelFrame>();
    memset(frame.get(), 0, sizeof(KernelFrame));
    frame->job = job.get();
    frame->mode = ModePrepare;
    job->kernel(frame.get());
    auto paint = [&] {
        frame->mode = ModeTile;
        for (uint32_t ty = 0; ty < kTiles; ++ty)
            for (uint32_t tx = 0; tx < kTiles; ++tx) {
                frame->tileX = tx;
                frame->tileY = ty;
                frame->targetTile = tileAddress(out.get(), tx, ty);
                job->kernel(frame.get());
            }
        benchmark::ClobberMemory();
    };
    double ratio = 0;
    for (auto _ : state) ratio = std::max(ratio, bench::ratioToMemcpy(paint, 2 * out.bytes()));
    state.counters["vs_memcpy"] = ratio;
}

BENCHMARK(BM_GradientWarp)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlopeWarp)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GradientWarpScaling)->Arg(2)->Arg(4)->Arg(8)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlopeWarpScaling)->Arg(2)->Arg(4)->Arg(8)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShapeListFullCover)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morva

BENCHMARK_MAIN();
