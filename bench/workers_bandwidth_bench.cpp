// Memory-bound kernels on 2048 x 2048 images run through the engine's dispatch on all workers,
// against memcpy of the same number of bytes split evenly over as many threads; likewise on one
// worker (a plain memcpy) and on eight. A job is cut into a power of two of parts dealt
// round-robin, so a worker count that is not a power of two leaves some workers two parts: eight
// shows the pool without that, and "vs_dealt_memcpy" compares with a copy cut and dealt the same
// way. Bytes moved are source bytes read plus target bytes written; a blend reads two images. Runs
// alternate in short rounds (a few kernel jobs back to back, as a graph issues them, then as many
// copies) so both see the same load, and each side is taken at its best run: on a shared machine
// the slow runs are other people's work.
#include <benchmark/benchmark.h>

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/engine.h"
#include "engine/fpmode.h"
#include "engine/images.h"
#include "engine/jobs.h"
#include "nodes/filters/blend.h"
#include "nodes/filters/gradient_map.h"
#include "platform/platform.h"
#include "thread_crew.h"

namespace morva {
namespace {

constexpr uint32_t kLog2 = 11;  // 2048 x 2048
constexpr int kRounds = 50;

// The memory limit with every worker busy: as many threads as the engine has workers (the caller
// being one of them), each copying an equal contiguous share of two buffers, woken together.
// With `parts` above n the bytes are cut into that many equal pieces dealt round-robin, the first
// to the caller, as the engine deals a job's parts to its workers.
class CopyCrew {
public:
    CopyCrew(uint32_t n, size_t bytes, uint32_t parts = 0)
        : n_(n), parts_(parts > n ? parts : n), from_(bytes, 1), to_(bytes, 2) {}
    // Seconds from the wake-up to the last share copied.
    double run() { return crew_.run(); }
    size_t moved() const { return 2 * from_.size(); }

private:
    void share(uint32_t i) {
        for (uint32_t p = i; p < parts_; p += n_) {
            size_t a = from_.size() * p / parts_, b = from_.size() * (p + 1) / parts_;
            memcpy(to_.data() + a, from_.data() + a, b - a);
        }
        benchmark::ClobberMemory();
    }
    uint32_t n_, parts_;
    std::vector<uint8_t> from_, to_;
    bench::ThreadCrew crew_{n_, [this](uint32_t i) { share(i); }};  // last: its threads use the above
};

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

struct Bench {
    std::unique_ptr<EngineCore> core = std::make_unique<EngineCore>();
    ImageMemory memory{};
    uint8_t excluded[32] = {};
    JobScope scope{*core, memory, excluded};
    uint32_t workers = 1;
    std::vector<ImageBuffer*> images;

    Bench() {
        workers = std::min<uint32_t>(physicalCoreCount(), 32);
        engineInit(*core, nullptr, workers);
        imageMemoryInit(memory, nullptr, core.get());
    }
    ~Bench() {
        releaseImages();
        imageMemoryRelease(memory);
        engineRelease(*core);
    }
    void releaseImages() {
        for (ImageBuffer* img : images) releaseImage(*core, img);
        images.clear();
    }
    static Bench& get() {
        static Bench b;
        return b;
    }

    ImageBuffer* image(uint32_t log2W, uint32_t log2H, uint32_t format, uint32_t seed) {
        ImageBuffer* img = makeImage(*core, log2W, log2H, format);
        ensureImageData(memory, img);
        std::mt19937 rng(seed);
        auto* w = reinterpret_cast<uint16_t*>(img->data);
        for (size_t i = 0; i < imageBytes(img) / 2; ++i) w[i] = uint16_t(rng() & 0x7FFF);
        images.push_back(img);
        return img;
    }

    // Seconds for one dispatch of the job built by `make`, start to last tile.
    template <class Make>
    double run(Make make) {
        uint64_t t0 = counterNow();
        submitJob(scope, make());
        finishJobs(scope);
        return double(counterNow() - t0) / double(counterFrequency());
    }
};

// Runs the kernel job and the copy of as many bytes alternately; reports bytes moved per second on
// the workers asked for and the ratio of the best runs.
template <class Make>
void measure(benchmark::State& state, Make make, size_t moved) {
    KernelFpScope fp;
    Bench& b = Bench::get();
    // Second argument: the workers to use, 0 for all of them.
    const uint32_t n = state.range(1) == 0 ? b.workers : std::min<uint32_t>(uint32_t(state.range(1)), b.workers);
    for (uint32_t i = 0; i < 32; ++i) b.excluded[i] = i < n ? 0 : 1;
    CopyCrew crew(n, moved / 2);
    // The copy dealt as the engine deals a job: 2^ceil(log2 n) equal parts, round-robin.
    uint32_t parts = 1;
    while (parts < n) parts *= 2;
    CopyCrew dealt(n, moved / 2, parts);
    b.run(make);
    crew.run();
    dealt.run();
    std::vector<double> kernel, copy, dealtCopy;
    for (auto _ : state) {
        // Rounds of a few jobs back to back, as a graph issues them, then as many copies.
        for (int i = 0; i < kRounds; ++i) {
            for (int j = 0; j < 4; ++j) kernel.push_back(b.run(make));
            for (int j = 0; j < 4; ++j) copy.push_back(crew.run());
            if (parts != n)
                for (int j = 0; j < 4; ++j) dealtCopy.push_back(dealt.run());
        }
        state.SetIterationTime(best(kernel));
    }
    const double k = best(kernel), c = best(copy), d = parts != n ? best(dealtCopy) : c;
    state.counters["workers"] = n;
    state.counters["GB/s"] = double(moved) / k * 1e-9;
    state.counters["memcpy_GB/s"] = double(crew.moved()) / c * 1e-9;
    state.counters["vs_memcpy"] = (double(moved) / k) / (double(crew.moved()) / c);
    // Against the copy cut into the same parts as the job: what is left once the split is the same.
    state.counters["vs_dealt_memcpy"] = (double(moved) / k) / (double(crew.moved()) / d);
    b.releaseImages();
}

// Family-15 tile copy (variants 19 L16, 20 RGBA8) and the x2 / 1/2 steps on both axes (2, 3 and 8, 9).
void BM_Resample(benchmark::State& state) {
    const uint32_t variant = uint32_t(state.range(0));
    const bool rgba = variant == 20 || variant == 3 || variant == 9;
    const uint32_t fmt = rgba ? FormatRGBA8 : FormatL16;
    const bool up = variant == 2 || variant == 3, down = variant == 8 || variant == 9;
    Bench& b = Bench::get();
    ImageBuffer* src = b.image(up ? kLog2 - 1 : kLog2, up ? kLog2 - 1 : kLog2, fmt, 1);
    ImageBuffer* dst = b.image(down ? kLog2 - 1 : kLog2, down ? kLog2 - 1 : kLog2, fmt, 2);
    auto make = [&] { return newJob(*b.core, 0x0F00 | variant, dst, src); };
    measure(state, make, imageBytes(src) + imageBytes(dst));
}
BENCHMARK(BM_Resample)->ArgsProduct({{19, 20, 2, 3, 8, 9}, {1, 8, 0}})->ArgNames({"variant", "workers"})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Layout changes (0x601 L16 and 0x602 RGBA8 host form to tiled, 0x605 and 0x606 back) and the format
// converter 0x608 (host-form RGBA8 to L16 and L16 to RGBA8).
void BM_Convert(benchmark::State& state) {
    const uint32_t v = uint32_t(state.range(0)) & 0xF, to = uint32_t(state.range(0)) >> 4;
    uint32_t sourceFormat, targetFormat;
    if (v == 8) {
        sourceFormat = (to == FormatL16 ? FormatRGBA8 : FormatL16) | HostFormFlag;
        targetFormat = to | HostFormFlag;
    } else {
        const uint32_t fmt = v & 3;
        sourceFormat = v < 4 ? fmt | HostFormFlag : fmt;
        targetFormat = v < 4 ? fmt : fmt | HostFormFlag;
    }
    Bench& b = Bench::get();
    ImageBuffer* src = b.image(kLog2, kLog2, sourceFormat, 9);
    ImageBuffer* dst = b.image(kLog2, kLog2, targetFormat, 10);
    auto make = [&] { return newJob(*b.core, 0x600 | v, dst, src); };
    measure(state, make, imageBytes(src) + imageBytes(dst));
}
BENCHMARK(BM_Convert)
    ->ArgsProduct({{1, 2, 5, 6, 8 | (FormatL16 << 4), 8 | (FormatRGBA8 << 4)}, {1, 8, 0}})
    ->ArgNames({"variant", "workers"})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Blend Copy, Add and Multiply at full weight of an opaque foreground, straight alpha, RGBA8.
void BM_Blend(benchmark::State& state) {
    const uint32_t mode = uint32_t(state.range(0));
    Bench& b = Bench::get();
    ImageBuffer* bg = b.image(kLog2, kLog2, FormatRGBA8, 3);
    ImageBuffer* fg = b.image(kLog2, kLog2, FormatRGBA8, 4);
    for (size_t i = 3; i < imageBytes(fg); i += 4) fg->data[i] = 255;  // an opaque foreground
    ImageBuffer* out = b.image(kLog2, kLog2, FormatRGBA8, 5);
    BlendParams p{};
    p.opacityWord = blendOpacityWord(1.0f);
    p.nodeFlags = BlendAlphaStraight;
    p.region[2] = p.region[3] = 1 << kLog2;
    auto make = [&] {
        KernelJob* job = newJob(*b.core, blendOpcode(mode, FormatRGBA8, AlphaStraight), out, bg, fg);
        memcpy(job->params, &p, sizeof p);
        return job;
    };
    measure(state, make, 3 * imageBytes(out));
}
BENCHMARK(BM_Blend)->ArgsProduct({{BlendCopy, BlendAdd, BlendMultiply}, {1, 8, 0}})->ArgNames({"mode", "workers"})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Gradient maps, colour (0x700) and grey (0x701).
void BM_GradientMap(benchmark::State& state) {
    const uint32_t opcode = uint32_t(state.range(0));
    const bool colour = opcode == OpGradientColour;
    Bench& b = Bench::get();
    ImageBuffer* src = b.image(kLog2, kLog2, FormatL16, 6);
    ImageBuffer* dst = b.image(kLog2, kLog2, colour ? FormatRGBA8 : FormatL16, 7);
    ImageBuffer* table = b.image(GradientTableLog2Width, GradientTableLog2Height, colour ? FormatRGBA8 : FormatL16, 8);
    auto make = [&] { return newJob(*b.core, opcode, dst, src, nullptr, table); };
    measure(state, make, imageBytes(src) + imageBytes(dst));
}
BENCHMARK(BM_GradientMap)->ArgsProduct({{OpGradientColour, OpGradientGrey}, {1, 8, 0}})->ArgNames({"opcode", "workers"})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morva

BENCHMARK_MAIN();
