// Emboss, sharpen and directional warp kernels on 2048 x 2048 images, L16 and RGBA8. Each benchmark
// reports its ratio measured in the same run, alternating the two sides so both see the same load:
//   BM_EmbossOneWorker   emboss band job on one thread: bytes moved (image, height map, target) per
//                        second over memcpy's
//   BM_SharpenOneWorker  sharpen tile job on one thread: bytes moved (source, target) over memcpy's
//   BM_WarpOneWorker     directional warp tile job on one thread over its scalar reference
//   BM_Workers           each job on n threads: speed-up over one thread, divided by n
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "kernel_job.h"
#include "memcpy_ratio.h"
#include "thread_crew.h"
#include "nodes/filters/directional_warp.h"
#include "nodes/filters/emboss.h"
#include "nodes/filters/sharpen.h"
#include "support/kernel_runner.h"

namespace morva {
namespace {

constexpr uint32_t kLog2 = 11;

struct Images {
    uint32_t format;
    test::TestImage src, map, out;
    explicit Images(uint32_t f) : format(f), src(kLog2, kLog2, f), map(kLog2, kLog2, FormatL16), out(kLog2, kLog2, f) {
        std::mt19937 rng(5);
        bench::fillRandomSource(src, rng);
        // A smooth map with some grain: slopes and displacements of every size.
        auto* m = reinterpret_cast<uint16_t*>(map->data);
        const uint32_t w = 1u << kLog2;
        for (uint32_t y = 0; y < w; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const double v = 16000 + 12000 * std::sin(x * 0.01) * std::cos(y * 0.013) + int(rng() % 2001) - 1000;
                m[tiledPixelIndex(x, y, kLog2)] = uint16_t(v);
            }
    }
    static Images& get(uint32_t f) {
        static Images grey(FormatL16), colour(FormatRGBA8);
        return f == FormatL16 ? grey : colour;
    }
};

using bench::Job;

enum Kind : int64_t { Emboss = 0, Sharpen = 1, Warp = 2 };

Job makeJob(Kind kind, Images& im, bool reference = false) {
    const uint32_t f = im.format;
    Job j;
    if (kind == Emboss) {
        EmbossFields ef{};
        ef.tiling = 3;
        ef.intensity[0] = ef.intensity[1] = 1;
        ef.amount = 5;
        ef.angle = 0.125f;
        for (int i = 0; i < 4; ++i) ef.highlight[i] = 1;
        const EmbossWords w = embossWords(ef, f, kLog2, kLog2);
        const KernelEntry* t = reference ? kFamily2Reference : kFamily2;
        j = Job{test::makeTestJob(t[f].kernel, OpEmbossGrey - FormatL16 + f, im.out.get(), im.src.get(), im.map.get()), true};
        memcpy(jobParams<EmbossParams>(j.job.get())->words, w.words, 16);
    } else if (kind == Sharpen) {
        SharpenFields sf{3, 0.6f, {1, 1}};
        const KernelEntry* t = reference ? kFamily19Reference : kFamily19;
        j = Job{test::makeTestJob(t[f].kernel, OpSharpenGrey - FormatL16 + f, im.out.get(), im.src.get()), false};
        sharpenWords(sf, f, jobParams<SharpenParams>(j.job.get())->words);
    } else {
        DirectionalWarpFields df{3, {1, 1}, 0.5f, 0.1f};
        const KernelEntry* t = reference ? kFamily17Reference : kFamily17;
        j = Job{test::makeTestJob(t[f].kernel, OpDirectionalWarpGrey - FormatL16 + f, im.out.get(), im.src.get(),
                                  im.map.get()),
                false};
        float v[2];
        directionalWarpVector(df, kLog2, kLog2, v);
        jobParams<DirectionalWarpParams>(j.job.get())->vx = v[0];
        jobParams<DirectionalWarpParams>(j.job.get())->vy = v[1];
    }
    j.prepare();
    return j;
}

void BM_EmbossOneWorker(benchmark::State& state) {
    Images& im = Images::get(uint32_t(state.range(0)));
    const Job j = makeJob(Emboss, im);
    double ratio = 0;
    for (auto _ : state) ratio = bench::ratioToMemcpy([&] { j.runAll(); }, 2 * im.src.bytes() + im.map.bytes());
    state.counters["vs_memcpy"] = ratio;
}

void BM_SharpenOneWorker(benchmark::State& state) {
    Images& im = Images::get(uint32_t(state.range(0)));
    const Job j = makeJob(Sharpen, im);
    double ratio = 0;
    for (auto _ : state) ratio = bench::ratioToMemcpy([&] { j.runAll(); }, 2 * im.src.bytes());
    state.counters["vs_memcpy"] = ratio;
}

void BM_WarpOneWorker(benchmark::State& state) {
    Images& im = Images::get(uint32_t(state.range(0)));
    const Job simd = makeJob(Warp, im), ref = makeJob(Warp, im, true);
    double ts = 1e30, tr = 1e30;
    for (auto _ : state) {
        ts = std::min(ts, bench::secondsOf([&] { simd.runAll(); }, 1));
        tr = std::min(tr, bench::secondsOf([&] { ref.runAll(); }, 1));
    }
    state.counters["vs_reference"] = tr / ts;
    state.counters["ms"] = ts * 1e3;
}

void BM_Workers(benchmark::State& state) {
    Images& im = Images::get(uint32_t(state.range(1)));
    const uint32_t n = uint32_t(state.range(2));
    const Job j = makeJob(Kind(state.range(0)), im);
    bench::ThreadCrew crew(n, [&](uint32_t i) { j.run(i, n); });
    bench::ThreadCrew one(1, [&](uint32_t) { j.run(0, 1); });
    double tn = 1e30, t1 = 1e30;
    for (auto _ : state) {
        t1 = std::min(t1, one.run());
        tn = std::min(tn, crew.run());
    }
    state.counters["speedup_per_worker"] = t1 / tn / n;
    state.counters["ms"] = tn * 1e3;
}

BENCHMARK(BM_EmbossOneWorker)->Arg(FormatL16)->Arg(FormatRGBA8)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharpenOneWorker)->Arg(FormatL16)->Arg(FormatRGBA8)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarpOneWorker)->Arg(FormatL16)->Arg(FormatRGBA8)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Workers)
    ->ArgsProduct({{Emboss, Sharpen, Warp}, {FormatL16, FormatRGBA8}, {2, 4, 8}})
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morva

BENCHMARK_MAIN();
