// Blur kernels on 2048 x 2048 images, L16 and RGBA8. Each benchmark reports its ratio measured in the
// same run, alternating the two sides so both see the same load:
//   BM_BoxRadius      column box blur at radius 64 over radius 2 (the running sums: near 1)
//   BM_BlurOneWorker  the blur node's four jobs at radius 8 (two column passes, two transposes) on one
//                     thread, bytes moved per second over memcpy's
//   BM_BlurWorkers    the same on n threads: speed-up over one thread, divided by n
//   BM_Directional30  a 30 degree directional blur (transpose, sheared box, transposing row shear)
//                     over the plain blur at the same radius
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "kernel_job.h"
#include "memcpy_ratio.h"
#include "thread_crew.h"
#include "engine/resample.h"
#include "nodes/filters/blur.h"
#include "nodes/filters/directional_blur.h"
#include "support/kernel_runner.h"

namespace morva {
namespace {

constexpr uint32_t kLog2 = 11;

struct Images {
    uint32_t format;
    test::TestImage src, a, b, c, out;
    explicit Images(uint32_t f)
        : format(f), src(kLog2, kLog2, f), a(kLog2, kLog2, f), b(kLog2, kLog2, f), c(kLog2, kLog2, f),
          out(kLog2, kLog2, f) {
        std::mt19937 rng(5);
        bench::fillRandomSource(src, rng);
    }
    static Images& get(uint32_t f) {
        static Images grey(FormatL16), colour(FormatRGBA8);
        return f == FormatL16 ? grey : colour;
    }
};

using bench::Job;

Job columnJob(uint32_t radius, ImageBuffer* src, ImageBuffer* dst) {
    const ColumnBlurJob plan = columnBlurJob(radius, imageFormat(dst));
    Job j{test::makeTestJob(kFamily1[plan.opcode & 0xFF].kernel, plan.opcode, dst, src), true};
    memcpy(j.job->params, &plan.params, sizeof plan.params);
    j.prepare();
    return j;
}

Job transposeJob(ImageBuffer* src, ImageBuffer* dst) {
    const uint32_t opcode = imageFormat(dst) == FormatRGBA8 ? 0xF10 : 0xF0F;
    Job j{test::makeTestJob(kFamily15[opcode & 0xFF].kernel, opcode, dst, src), false};
    j.prepare();
    return j;
}

// The blur node's jobs at radius R on both axes, tiling on.
std::vector<Job> blurJobs(Images& im, uint32_t radius) {
    std::vector<Job> jobs;
    jobs.push_back(columnJob(radius, im.src.get(), im.a.get()));
    jobs.push_back(transposeJob(im.a.get(), im.b.get()));
    jobs.push_back(columnJob(radius, im.b.get(), im.c.get()));
    jobs.push_back(transposeJob(im.c.get(), im.out.get()));
    return jobs;
}

// The directional blur's jobs at 30 degrees (horizontal, tiled: the row shear path).
std::vector<Job> directionalJobs(Images& im, uint32_t radius) {
    const double w = std::tan(3.14159265358979 / 6);
    const int32_t slope = int32_t(w * 65536 + 0.5), back = int32_t(-w * 65536);
    const bool grey = im.format == FormatL16;
    std::vector<Job> jobs;
    jobs.push_back(transposeJob(im.src.get(), im.a.get()));
    const uint32_t op = grey ? OpShearedBoxL16 : OpShearedBoxRgba;
    Job s{test::makeTestJob(kFamily4[op & 0xFF].kernel, op, im.b.get(), im.a.get()), true};
    const ShearedBlurParams sp = shearedBlurParams(radius, im.format, slope);
    memcpy(s.job->params, &sp, sizeof sp);
    s.prepare();
    jobs.push_back(std::move(s));
    const uint32_t rop = grey ? OpRowShearL16 : OpRowShearRgba;
    Job r{test::makeTestJob(kFamily25[rop & 0xFF].kernel, rop, im.out.get(), im.b.get()), false};
    const RowShearParams rp{back, 1};
    memcpy(r.job->params, &rp, sizeof rp);
    r.prepare();
    jobs.push_back(std::move(r));
    return jobs;
}

void runAll(const std::vector<Job>& jobs) {
    for (const Job& j : jobs) j.run(0, 1);
    benchmark::ClobberMemory();
}

void BM_BoxRadius(benchmark::State& state) {
    Images& im = Images::get(uint32_t(state.range(0)));
    std::vector<Job> r2, r64;
    r2.push_back(columnJob(2 * 256, im.src.get(), im.a.get()));
    r64.push_back(columnJob(64 * 256, im.src.get(), im.a.get()));
    double t2 = 1e30, t64 = 1e30;
    for (auto _ : state) {
        t2 = std::min(t2, bench::secondsOf([&] { runAll(r2); }, 1));
        t64 = std::min(t64, bench::secondsOf([&] { runAll(r64); }, 1));
    }
    state.counters["r64_over_r2"] = t64 / t2;
    state.counters["r2_ms"] = t2 * 1e3;
}

void BM_BlurOneWorker(benchmark::State& state) {
    Images& im = Images::get(uint32_t(state.range(0)));
    const std::vector<Job> jobs = blurJobs(im, 8 * 256);
    double ratio = 0;
    for (auto _ : state) ratio = bench::ratioToMemcpy([&] { runAll(jobs); }, 4 * 2 * im.src.bytes());
    state.counters["vs_memcpy"] = ratio;
    // Where the time goes: one column pass and one transpose.
    state.counters["column_ms"] = 1e3 * bench::secondsOf([&] { jobs[0].run(0, 1); });
    state.counters["transpose_ms"] = 1e3 * bench::secondsOf([&] { jobs[1].run(0, 1); });
    std::vector<uint8_t> a(im.src.bytes(), 1), b(im.src.bytes(), 2);
    state.counters["memcpy_ms"] = 1e3 * bench::secondsOf([&] { memcpy(b.data(), a.data(), a.size()); });
}

void BM_BlurWorkers(benchmark::State& state) {
    Images& im = Images::get(uint32_t(state.range(0)));
    const uint32_t n = uint32_t(state.range(1));
    const std::vector<Job> jobs = blurJobs(im, 8 * 256);
    const Job* current = nullptr;
    bench::ThreadCrew crew(n, [&](uint32_t i) { current->run(i, n); });
    bench::ThreadCrew one(1, [&](uint32_t) { current->run(0, 1); });
    auto timed = [&](bench::ThreadCrew& c) {
        double t = 0;
        for (const Job& j : jobs) {
            current = &j;
            t += c.run();
        }
        return t;
    };
    double tn = 1e30, t1 = 1e30;
    for (auto _ : state) {
        t1 = std::min(t1, timed(one));
        tn = std::min(tn, timed(crew));
    }
    state.counters["speedup_per_worker"] = t1 / tn / n;
    state.counters["ms"] = tn * 1e3;
}

void BM_Directional30(benchmark::State& state) {
    Images& im = Images::get(uint32_t(state.range(0)));
    const std::vector<Job> plain = blurJobs(im, 8 * 256), slanted = directionalJobs(im, 8 * 256);
    double tp = 1e30, ts = 1e30;
    for (auto _ : state) {
        tp = std::min(tp, bench::secondsOf([&] { runAll(plain); }, 1));
        ts = std::min(ts, bench::secondsOf([&] { runAll(slanted); }, 1));
    }
    state.counters["over_blur"] = ts / tp;
    state.counters["ms"] = ts * 1e3;
}

BENCHMARK(BM_BoxRadius)->Arg(FormatL16)->Arg(FormatRGBA8)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlurOneWorker)->Arg(FormatL16)->Arg(FormatRGBA8)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlurWorkers)
    ->ArgsProduct({{FormatL16, FormatRGBA8}, {2, 4, 8}})
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Directional30)->Arg(FormatL16)->Arg(FormatRGBA8)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morva

BENCHMARK_MAIN();
