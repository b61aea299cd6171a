// Blend kernels on a 2048 x 2048 RGBA8 image, single thread, against memcpy in the same process.
// Bytes moved: a blend reads background and foreground and writes the target (3 images); memcpy reads
// one and writes one (2 images). The "vs_memcpy" counter is blend bytes/s over the bytes/s of a
// memcpy of one image run after every blend pass.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "nodes/filters/blend.h"
#include "support/kernel_runner.h"

namespace morva {
namespace {

constexpr uint32_t kLog2 = 11;

struct Images {
    test::TestImage bg{kLog2, kLog2, FormatRGBA8}, fg{kLog2, kLog2, FormatRGBA8}, out{kLog2, kLog2, FormatRGBA8};
    Images() {
        std::mt19937 rng(3);
        for (size_t i = 0; i < bg.bytes(); ++i) {
            bg->data[i] = uint8_t(rng());
            fg->data[i] = (i & 3) == 3 ? 255 : uint8_t(rng()); // an opaque foreground
        }
    }
    static Images& get() {
        static Images images;
        return images;
    }
};

void runOnce(KernelJob* job, KernelFrame* frame) {
    frame->job = job;
    frame->mode = ModePrepare;
    job->kernel(frame);
    const uint32_t tiles = 1u << (kLog2 - 4);
    frame->mode = ModeTile;
    for (uint32_t ty = 0; ty < tiles; ++ty)
        for (uint32_t tx = 0; tx < tiles; ++tx) {
            frame->tileX = tx;
            frame->tileY = ty;
            frame->targetTile = tileAddress(job->target, tx, ty);
            frame->source1Tile = tileAddress(job->source1, tx, ty);
            frame->source2Tile = tileAddress(job->source2, tx, ty);
            job->kernel(frame);
        }
}

void BM_Memcpy(benchmark::State& state) {
    Images& im = Images::get();
    for (auto _ : state) {
        memcpy(im.out->data, im.bg->data, im.bg.bytes());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * int64_t(im.bg.bytes()));
}

void BM_Blend(benchmark::State& state) {
    Images& im = Images::get();
    const uint32_t mode = uint32_t(state.range(0));
    const uint32_t opcode = blendOpcode(mode, FormatRGBA8, AlphaStraight);
    auto job = test::makeTestJob(kFamily11[opcodeVariant(opcode)].kernel, opcode, im.out.get(), im.bg.get(),
                                 im.fg.get(), nullptr);
    BlendParams p{};
    p.opacityWord = blendOpacityWord(1.0f);
    p.nodeFlags = BlendAlphaStraight;
    p.region[2] = p.region[3] = 1 << kLog2;
    memcpy(job->params, &p, sizeof(p));
    auto frame = std::make_unique<KernelFrame>();
    memset(frame.get(), 0, sizeof(KernelFrame));
    // Each blend pass is followed by a memcpy pass timed on its own, so both see the same machine.
    using Clock = std::chrono::steady_clock;
    double blendSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        runOnce(job.get(), frame.get());
        benchmark::ClobberMemory();
        auto t1 = Clock::now();
        state.PauseTiming();
        auto t2 = Clock::now();
        memcpy(im.out->data, im.fg->data, im.fg.bytes());
        benchmark::ClobberMemory();
        auto t3 = Clock::now();
        state.ResumeTiming();
        blendSeconds += std::chrono::duration<double>(t1 - t0).count();
        copySeconds += std::chrono::duration<double>(t3 - t2).count();
    }
    const double image = double(im.bg.bytes()) * double(state.iterations());
    state.SetBytesProcessed(int64_t(3 * image));
    state.counters["vs_memcpy"] = (3 * image / blendSeconds) / (2 * image / copySeconds);
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blend)->Arg(BlendCopy)->Arg(BlendAdd)->Arg(BlendMultiply)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morva

BENCHMARK_MAIN();
