// Tone kernels (channel shuffle, normal map, curves, levels) on 2048 x 2048 images. Counters:
// "vs_memcpy" is the kernel's bytes/s on one thread over memcpy's for the same bytes in the same run
// (bytes moved = every source image read plus the target written); "eff_N" is the speed on N
// threads over N times the one-thread speed (each thread runs an equal band of tile rows).
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/fpmode.h"
#include "memcpy_ratio.h"
#include "nodes/filters/curves_tone_tables.h"
#include "support/kernel_runner.h"
#include "thread_crew.h"

namespace morva {
namespace {

constexpr uint32_t kLog2 = 11;
// A tile is 2^4 = 16 pixels on a side, so 2^11 pixels make 2^7 = 128 tiles each way.
constexpr uint32_t kTiles = 1u << (kLog2 - 4);

// Writes the image as 16-bit words from a fixed seed, so each run measures the same data. Grey
// values stay within 15384 to 17383: a draw of 65535 leaves 1535 after the modulo and becomes
// 16919.
void randomFill(test::TestImage& img, uint32_t seed, bool grey) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i + 1 < img.bytes(); i += 2) {
        uint16_t v = uint16_t(rng());
        if (grey) v = uint16_t(16384 + int(v % 2000) - 1000);
        memcpy(img->data + i, &v, 2);
    }
}

struct Images {
    test::TestImage colourA{kLog2, kLog2, FormatRGBA8}, colourB{kLog2, kLog2, FormatRGBA8};
    test::TestImage greyA{kLog2, kLog2, FormatL16}, out{kLog2, kLog2, FormatRGBA8}, greyOut{kLog2, kLog2, FormatL16};
    // The short grey curve table has 1024 entries, the full one 256 x 128 = 32768.
    test::TestImage curveGrey{10, 0, FormatL16}, curveGreyFull{8, 7, FormatL16}, curveColour{8, 0, FormatRGBA8};
    test::TestImage levelsTable{8, 7, FormatL16}, levelsValues{3, 3, FormatRGBA8};
    Images() {
        randomFill(colourA, 1, false);
        randomFill(colourB, 2, false);
        randomFill(greyA, 3, true);
        const CurvePoint s[3] = {{0, 0, 0, 0, 0.3f, 0.1f}, {0.5f, 0.5f, 0.4f, 0.3f, 0.6f, 0.7f}, {1, 1, 0.7f, 0.9f, 1, 1}};
        buildGreyCurveTable(curveOf(s, 3), reinterpret_cast<uint16_t*>(curveGrey->data));
        // Expands the table built just above, so the two calls must stay in this order.
        expandGreyCurveTable(reinterpret_cast<uint16_t*>(curveGrey->data), reinterpret_cast<uint16_t*>(curveGreyFull->data));
        // Slots 2 and 4 keep default curves, and slot 3 takes just the first two points of s.
        CurveRef c[5] = {curveOf(s, 3), curveOf(s, 3), {}, curveOf(s, 2), {}};
        buildColourCurveTable(c, curveColour->data);
    }
    // Built on the first call and kept until exit, because the jobs are given pointers into these
    // images. The cases share the output images, so each one overwrites what an earlier one wrote.
    static Images& get() {
        static Images images;
        return images;
    }
};

// A job and how to run a band of its tile rows.
struct Work {
    std::unique_ptr<KernelJob> job;
    // True gives the kernel its whole range of tile rows in one call; false calls it once per
    // tile.
    bool band = false;
    size_t moved = 0;
    // The frame is dropped on return and rows() makes its own, so whatever preparation leaves for
    // the tiles has to live outside the frame.
    void prepare() {
        KernelFrame f{};
        f.job = job.get();
        f.mode = ModePrepare;
        job->kernel(&f);
    }
    // Runs tile rows y0 up to but not including y1. Each call has its own frame on its own stack,
    // so crew threads share the job but not the tile state.
    void rows(uint32_t y0, uint32_t y1) {
        alignas(64) KernelFrame f{};
        f.job = job.get();
        if (band) {
            f.mode = ModeBand;
            f.x0 = 0;
            f.x1 = kTiles;
            f.y0 = y0;
            f.y1 = y1;
            job->kernel(&f);
            return;
        }
        f.mode = ModeTile;
        // An absent source gets a walk with a null base, so the loop below needs no test per tile.
        auto walk = [](const ImageBuffer* img) { return img ? tileWalk(img) : TileWalk{nullptr, 0, 0}; };
        const TileWalk t = walk(job->target), s1 = walk(job->source1), s2 = walk(job->source2);
        for (uint32_t ty = y0; ty < y1; ++ty)
            for (uint32_t tx = 0; tx < kTiles; ++tx) {
                f.tileX = tx;
                f.tileY = ty;
                f.targetTile = t.at(tx, ty);
                f.source1Tile = s1.at(tx, ty);
                f.source2Tile = s2.at(tx, ty);
                job->kernel(&f);
            }
    }
};

// The order must match kNames and the benchmark's range, since the argument is cast straight to
// Kind: 6 is LevelsA01 and prints "levels_gamma_table".
enum Kind { Shuffle, ShuffleGreyColour, Normal, CurvesColour, CurvesGrey, CurvesGreyFull, LevelsA01, LevelsA02, LevelsA05,
            LevelsA06, LevelsA09 };
const char* const kNames[] = {"shuffle", "shuffle_grey_colour", "normal_map", "curves_colour", "curves_grey",
                              "curves_grey_full_table",
                              "levels_gamma_table", "levels_colour_table", "levels_grey_direct", "levels_colour_direct",
                              "levels_grey_general"};

Work makeWork(Kind k) {
    Images& im = Images::get();
    Work w;
    const size_t colour = im.colourA.bytes(), grey = im.greyA.bytes();
    // The levels cases share one kernel function and differ in opcode, mid, clamp and image
    // format.
    auto levels = [&](uint32_t opcode, float mid, bool clamp, bool colourImage) {
        LevelsValues v{};
        for (int c = 0; c < 4; ++c) {
            v.inLow[c] = 0.1f;
            v.inHigh[c] = 0.9f;
            v.mid[c] = mid;
            v.outLow[c] = 0.05f;
            v.outHigh[c] = 0.95f;
        }
        v.clamp = clamp;
        // There is one shared values image, so making another levels job replaces the settings of
        // the one before.
        memcpy(im.levelsValues->data, &v, sizeof v);
        ImageBuffer* in = colourImage ? im.colourA.get() : im.greyA.get();
        ImageBuffer* out = colourImage ? im.out.get() : im.greyOut.get();
        w.job = test::makeTestJob(levelsKernel, opcode, out, in, im.levelsTable.get(), im.levelsValues.get());
        w.moved = colourImage ? 2 * colour : 2 * grey;
    };
    switch (k) {
    case Shuffle:
    case ShuffleGreyColour: {
        w.job = test::makeTestJob(channelShuffleKernel, OpChannelShuffle, im.out.get(),
                                  k == Shuffle ? im.colourA.get() : im.greyA.get(), im.colourB.get());
        const uint8_t sel[4] = {2, 4, 0, 7};
        memcpy(jobParams<ChannelShuffleParams>(w.job.get())->selectors, sel, 4);
        // Two sources and the target: three colour images for Shuffle, two colour and one grey
        // otherwise.
        w.moved = (k == Shuffle ? colour : grey) + 2 * colour;
        break;
    }
    case Normal:
        w.job = test::makeTestJob(normalMapKernel, OpNormalMap, im.out.get(), im.greyA.get());
        *jobParams<NormalMapParams>(w.job.get()) = normalMapParams(2, 1, 1, 2048, 2048, false, false);
        w.band = true;
        w.moved = grey + colour;
        break;
    case CurvesColour:
        w.job = test::makeTestJob(curvesColourKernel, OpCurvesColour, im.out.get(), im.colourA.get(), nullptr,
                                  im.curveColour.get());
        w.moved = 2 * colour;
        break;
    case CurvesGrey:
        w.job = test::makeTestJob(curvesGreyKernel, OpCurvesGrey, im.greyOut.get(), im.greyA.get(), nullptr,
                                  im.curveGrey.get());
        w.moved = 2 * grey;
        break;
    // Same kernel, opcode and images as CurvesGrey, so the two results differ by the table's size.
    case CurvesGreyFull:
        w.job = test::makeTestJob(curvesGreyKernel, OpCurvesGrey, im.greyOut.get(), im.greyA.get(), nullptr,
                                  im.curveGreyFull.get());
        w.moved = 2 * grey;
        break;
    case LevelsA01: levels(OpLevelsGammaTable, 0.7f, true, false); break;
    case LevelsA02: levels(OpLevelsColourTable, 0.7f, true, true); break;
    case LevelsA05: levels(OpLevelsGreyDirect, 0.5f, true, false); break;
    case LevelsA06: levels(OpLevelsColourDirect, 0.5f, true, true); break;
    case LevelsA09: levels(OpLevelsGreyGeneral, 0.7f, false, false); break;
    }
    // Keeps the low 16 bits of the opcode. The kernel pointer is already set, so the function
    // called stays the same.
    w.job->opcode &= 0xFFFF;
    return w;
}

void BM_Tone(benchmark::State& state) {
    // Covers the one-thread runs and the crew's share 0, which run on this thread; the crew's
    // other threads open their own scope.
    KernelFpScope fp;
    const Kind kind = Kind(state.range(0));
    state.SetLabel(kNames[kind]);
    Work w = makeWork(kind);
    // The prepare call is part of the work (the general levels kernel builds its table there).
    auto whole = [&] {
        w.prepare();
        w.rows(0, kTiles);
        benchmark::ClobberMemory();
    };
    for (auto _ : state) {
        state.counters["vs_memcpy"] = bench::ratioToMemcpy(whole, w.moved);
        const double one = bench::secondsOf(whole, 7);
        for (uint32_t n : {2u, 4u, 8u}) {
            // The crew's shares call only rows(), so the job has to be prepared before they start.
            w.prepare();
            // 128 rows divide evenly by 2, 4 and 8: with n = 8, share 3 runs rows 48 to 63. The
            // crew joins its threads at the end of each pass, before the n and w they refer to go
            // away.
            bench::ThreadCrew crew(n, [&](uint32_t i) { w.rows(kTiles * i / n, kTiles * (i + 1) / n); });
            double best = 1e30;
            for (int r = 0; r < 7; ++r) best = std::min(best, crew.run());
            // If one thread takes 8 ms and four take 2.5 ms, this gives 8 / (4 x 2.5) = 0.8.
            state.counters["eff_" + std::to_string(n)] = one / (double(n) * best);
        }
    }
}

// Both ends of the range count, giving the eleven kinds; a new kind needs a higher end. One
// iteration is enough because the body repeats its own measurements.
BENCHMARK(BM_Tone)->DenseRange(0, 10)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morva

BENCHMARK_MAIN();
