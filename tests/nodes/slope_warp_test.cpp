// Slope warp kernels (family 16): the SSE2 kernels against the scalar reference on random images and
// slope maps of their own sizes, the worked numbers of the subdivision filter and of the factors,
// and the flat, clamped and out-of-range cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "format/tiled.h"
#include "nodes/filters/slope_warp.h"
#include "support/graph_engine.h"
#include "support/kernel_runner.h"

namespace morva {
namespace {

using test::TestImage;
using test::fill;
using test::pixel;
using test::setPixel;

void fillRandom(ImageBuffer* img, std::mt19937& rng) {
    std::uniform_int_distribution<uint32_t> any(0, 0xFFFFFFFFu);
    const bool colour = imageFormat(img) == FormatRGBA8;
    fill(img, [&](uint32_t, uint32_t) { return colour ? any(rng) : any(rng) & 32767; });
}

void runSlope(const KernelEntry* table, ImageBuffer* out, ImageBuffer* image, ImageBuffer* map, float ax, float ay,
              uint32_t jobOptions, uint32_t parts = 1, bool byColumns = false) {
    const uint32_t op = imageFormat(out) == FormatRGBA8 ? OpSlopeWarpColour : OpSlopeWarpGrey;
    auto job = test::makeTestJob(table[opcodeVariant(op)].kernel, op, out, image, map);
    SlopeWarpParams* p = jobParams<SlopeWarpParams>(job.get());
    p->ax = ax;
    p->ay = ay;
    job->jobOptions = jobOptions;
    test::runBands(job.get(), parts, byColumns);
}

// ---- SSE2 against the reference -------------------------------------------------------------------

TEST(SlopeWarpKernels, MatchTheReferenceBitForBit) {
    // target, input 1 and input 2 each of their own size
    struct Shape { uint32_t tw, th, iw, ih, mw, mh; };
    const Shape shapes[] = {{4, 4, 4, 4, 4, 4}, {5, 4, 5, 4, 5, 4}, {5, 5, 4, 6, 6, 4},
                            {6, 5, 4, 4, 5, 5}, {4, 6, 6, 6, 4, 4}};
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Factors { const char* what; float ax, ay; };
    const Factors factors[] = {
        {"small", 0.01f, 0.013f}, {"eighths", 0.125f, -0.125f}, {"large", 3.7f, 2.1f},
        {"huge", 1e9f, -1e12f},   {"infinite", inf, -inf},     {"NaN", nan, 0.5f},
        {"one axis", 0.0f, 0.3f},
    };
    enum Map { Flat, RampX, RampY, Steps, Noise };
    std::mt19937 rng(16);
    for (uint32_t fmt : {uint32_t(FormatL16), uint32_t(FormatRGBA8)})
        for (const Shape& s : shapes)
            for (int m = Flat; m <= Noise; ++m)
                for (const Factors& f : factors)
                    for (uint32_t options = 0; options < 4; ++options) {
                        SCOPED_TRACE(std::string(fmt == FormatL16 ? "L16, " : "RGBA8, ") + f.what + ", map " +
                                     std::to_string(m) + ", options " + std::to_string(options) + ", target " +
                                     std::to_string(s.tw) + "x" + std::to_string(s.th));
                        TestImage image(s.iw, s.ih, fmt), map(s.mw, s.mh, FormatL16);
                        TestImage fast(s.tw, s.th, fmt), ref(s.tw, s.th, fmt);
                        fillRandom(image.get(), rng);
                        std::uniform_int_distribution<uint32_t> any(0, 32767);
                        fill(map.get(), [&](uint32_t x, uint32_t y) -> uint32_t {
                            switch (m) {
                            case Flat: return 4000;
                            case RampX: return x * 301 & 32767;
                            case RampY: return y * 57;
                            case Steps: return (x / 3 + y / 4) % 3 * 16000;
                            default: return any(rng);
                            }
                        });
                        runSlope(kFamily16, fast.get(), image.get(), map.get(), f.ax, f.ay, options, 3, s.tw > s.th);
                        runSlope(kFamily16Reference, ref.get(), image.get(), map.get(), f.ax, f.ay, options);
                        ASSERT_EQ(memcmp(fast->data, ref->data, fast.bytes()), 0);
                        // random pixels in, so a job that wrote only zeros would have refused its operands
                        ASSERT_NE(std::count(fast->data, fast->data + fast.bytes(), 0), std::ptrdiff_t(fast.bytes()));
                    }
}

// ---- worked numbers ---------------------------------------------------------------------------------

TEST(SlopeWarpSetup, FactorsAreTheSizesTimesIntensityAndScale) {
    struct Case { uint32_t w1, h1, w2, h2; float i, sx, sy, ax, ay; };
    const Case cases[] = {
        {256, 256, 256, 256, 1, 1, 1, 0.125f, 0.125f},
        {512, 128, 256, 64, 2, 0.5f, -1, 512.0f * 256 / 65536 * 1.0f * 0.125f, 128.0f * 64 / 65536 * -2.0f * 0.125f},
        {16, 16, 16, 16, 0, 1, 1, 0, 0},
        {64, 64, 64, 64, NAN, 1, 1, 0, 0},  // NaN intensity: nothing moves
    };
    for (const Case& c : cases) {
        float out[2];
        slopeWarpFactors(c.w1, c.h1, c.w2, c.h2, c.i, c.sx, c.sy, out);
        EXPECT_EQ(out[0], c.ax);
        EXPECT_EQ(out[1], c.ay);
    }
}

// The filter uses bits 3, 2, 1 of the fraction: one horizontal step between taps 0 and 160.
TEST(SlopeWarpKernels, SubdivisionFollowsTheFractionBits) {
    // px = 16 x + 1 + trunc(ax * dx): dx = 1 everywhere past column 0 with ax = fraction - 1
    struct Case { int32_t fraction; uint32_t expected; };
    const Case cases[] = {
        {1, 0},     // no bit: lo stays
        {9, 80},    // 1001: avg(0,160)=80 to lo, then hi 120, 100: 80
        {15, 140},  // 1111: 80, 120, 140
        {8, 80},    // 1000
        {6, 60},    // 0110: hi 80, lo 40, lo 60
        {2, 20},    // 0010: hi 80, hi 40, lo 20
    };
    for (const Case& c : cases) {
        TestImage image(4, 4, FormatRGBA8), map(4, 4, FormatL16), out(4, 4, FormatRGBA8);
        fill(image.get(), [](uint32_t x, uint32_t) { return (x & 1) ? 160u : 0u; });
        fill(map.get(), [](uint32_t x, uint32_t) { return x; });
        runSlope(kFamily16, out.get(), image.get(), map.get(), float(c.fraction - 1), 0.0f, 0);
        // column 4 (even, value 0) blends toward column 5 (160)
        uint32_t lo = 0, hi = 160;
        for (int bit = 8; bit >= 2; bit >>= 1) {
            const uint32_t m = (lo + hi + 1) >> 1;
            if (c.fraction & bit) lo = m;
            else hi = m;
        }
        EXPECT_EQ(pixel(out.get(), 4, 3) & 0xFF, lo) << "fraction " << c.fraction;
        EXPECT_EQ(lo, c.expected) << "fraction " << c.fraction;
    }
}

// A flat slope map leaves input 1 exactly as it is where both axes wrap; a clamped axis moves its
// last column (row) to 15/16 of the way from the one before, position 16 size - 17.
TEST(SlopeWarpKernels, FlatMapCopiesWithTilingAndShiftsTheLastColumnWhenClamped) {
    for (uint32_t fmt : {uint32_t(FormatL16), uint32_t(FormatRGBA8)}) {
        SCOPED_TRACE(fmt);
        std::mt19937 rng(8);
        TestImage image(5, 4, fmt), map(4, 4, FormatL16), out(5, 4, fmt);
        fillRandom(image.get(), rng);
        fill(map.get(), [](uint32_t, uint32_t) { return 9000u; });
        runSlope(kFamily16, out.get(), image.get(), map.get(), 0.7f, 0.7f, 0);
        EXPECT_EQ(memcmp(out->data, image->data, out.bytes()), 0);

        runSlope(kFamily16, out.get(), image.get(), map.get(), 0.7f, 0.7f, 1);
        for (uint32_t y = 0; y < 16; ++y) {
            for (uint32_t x = 0; x < 31; ++x) ASSERT_EQ(pixel(out.get(), x, y), pixel(image.get(), x, y));
            // fraction 15: three steps toward column 31
            const uint32_t a = pixel(image.get(), 30, y), b = pixel(image.get(), 31, y);
            uint32_t expected = 0;
            for (int ch = 0; ch < (fmt == FormatRGBA8 ? 4 : 1); ++ch) {
                const int shift = fmt == FormatRGBA8 ? 8 * ch : 0;
                const uint32_t mask = fmt == FormatRGBA8 ? 0xFF : 0xFFFF;
                uint32_t lo = (a >> shift) & mask, hi = (b >> shift) & mask;
                for (int k = 0; k < 3; ++k) lo = (lo + hi + 1) >> 1;
                expected |= lo << shift;
            }
            ASSERT_EQ(pixel(out.get(), 31, y), expected) << "row " << y;
        }
    }
}

// Huge displacements: clamped axes stop at the last pair of columns (fraction 15), wrapping ones
// stay inside the image; nothing is read outside either buffer (the sanitizers watch).
TEST(SlopeWarpKernels, HugeDisplacementsStayInside) {
    TestImage image(4, 4, FormatL16), map(4, 4, FormatL16), out(5, 5, FormatL16);
    fill(image.get(), [](uint32_t x, uint32_t y) { return 100 * x + y; });
    fill(map.get(), [](uint32_t x, uint32_t) { return x == 3 ? 32767u : 0u; });
    runSlope(kFamily16, out.get(), image.get(), map.get(), 3e38f, 0.0f, 3);
    // column 3 of each tile of input 2 rises by 32767: pushed right past the edge, to 16 W1 - 17
    uint32_t lo = 1400, hi = 1500;
    for (int k = 0; k < 3; ++k) lo = (lo + hi + 1) >> 1;
    EXPECT_EQ(pixel(out.get(), 3, 0), lo);
    // column 4 falls by 32767: pushed left past 0, clamped to position 0 (column 0, no fraction)
    EXPECT_EQ(pixel(out.get(), 4, 0), 0u);
    runSlope(kFamily16, out.get(), image.get(), map.get(), -1e30f, 1e30f, 0);
    TestImage ref(5, 5, FormatL16);
    runSlope(kFamily16Reference, ref.get(), image.get(), map.get(), -1e30f, 1e30f, 0);
    EXPECT_EQ(memcmp(out->data, ref->data, out.bytes()), 0);
}

TEST(SlopeWarpKernels, OperandsThatDoNotFitGiveZeros) {
    TestImage image(4, 4, FormatRGBA8), colourMap(4, 4, FormatRGBA8), out(4, 4, FormatRGBA8);
    memset(out->data, 0x5A, out.bytes());
    runSlope(kFamily16, out.get(), image.get(), colourMap.get(), 0.5f, 0.5f, 0);
    for (size_t i = 0; i < out.bytes(); ++i) ASSERT_EQ(out->data[i], 0);
}


// ---- end to end through the exports -------------------------------------------------------------

// Input 1 is 32 x 32, input 2 64 x 32, the node 64 x 64: each is read at its own size.
const char* kSlopeGraph = R"J({
  "inputs": [{"name": "strength", "id": 1, "type": "float", "default": 0.6}],
  "nodes": [
    {"name": "img", "type": "pixel", "size": 32, "program": "vec4(fract(x * 3), fract(y * 2), 0.5, fract(x + y))"},
    {"name": "hgt", "type": "pixel", "format": "grey", "size": [64, 32], "program": "fbm(x * 5, y * 3, 3)"},
    {"name": "sw", "type": "slope_warp", "size": 64, "inputs": ["img", "hgt"], "intensity": "strength * 3",
     "scale": [1, 2], "tile": "y"},
    {"name": "swg", "type": "slope_warp", "format": "grey", "size": [64, 32], "inputs": ["hgt", "hgt"],
     "intensity": -2, "tile": "none"},
    {"name": "still", "type": "slope_warp", "size": 64, "inputs": ["img", "hgt"], "intensity": 0}
  ],
  "outputs": [{"id": 1, "node": "img", "format": "rgba8"}, {"id": 2, "node": "hgt", "format": "l16"},
              {"id": 3, "node": "sw", "format": "rgba8"}, {"id": 4, "node": "swg", "format": "l16"},
              {"id": 5, "node": "still", "format": "rgba8"}]
})J";

test::Delivered expectedSlope(const test::Delivered& image, const test::Delivered& map, uint32_t tw, uint32_t th,
                              float intensity, float sx, float sy, uint32_t tiling) {
    auto log2of = [](uint32_t v) { return uint32_t(__builtin_ctz(v)); };
    const uint32_t fmt = image.unit == 4 ? FormatRGBA8 : FormatL16;
    TestImage img(log2of(image.width), log2of(image.height), fmt);
    TestImage hm(log2of(map.width), log2of(map.height), FormatL16), out(tw, th, fmt);
    image.toTiled(img.get());
    map.toTiled(hm.get());
    float f[2];
    slopeWarpFactors(image.width, image.height, map.width, map.height, intensity, sx, sy, f);
    runSlope(kFamily16Reference, out.get(), img.get(), hm.get(), f[0], f[1], ~tiling & 3);
    return test::Delivered::fromTiled(out.get());
}

TEST(SlopeWarpNode, RendersWhatTheReferenceComputes) {
    test::GraphRun run(kSlopeGraph);
    const test::Delivered img = run.render(1), hgt = run.render(2);
    const test::Delivered sw = run.render(3);
    ASSERT_EQ(sw.width, 64u);
    ASSERT_EQ(sw.height, 64u);
    EXPECT_EQ(sw.bytes, expectedSlope(img, hgt, 6, 6, 0.6f * 3.0f, 1, 2, 2).bytes);
    EXPECT_EQ(run.render(4).bytes, expectedSlope(hgt, hgt, 6, 5, -2, 1, 1, 0).bytes);
    run.setFloat(0, 0.25f);
    EXPECT_EQ(run.render(3).bytes, expectedSlope(img, hgt, 6, 6, 0.25f * 3.0f, 1, 2, 2).bytes);
}

// No displacement, whether the intensity is a literal 0 or comes out as 0 or NaN at render time:
// input 1 brought to the node's size, the same pixels both ways.
TEST(SlopeWarpNode, NoDisplacementIsInputOneAtTheNodeSize) {
    test::GraphRun run(kSlopeGraph);
    const test::Delivered still = run.render(5);
    ASSERT_EQ(still.width, 64u);
    EXPECT_NE(std::count(still.bytes.begin(), still.bytes.end(), 0), std::ptrdiff_t(still.bytes.size()));
    for (float v : {0.0f, std::numeric_limits<float>::quiet_NaN()}) {
        run.setFloat(0, v);
        EXPECT_EQ(run.render(3).bytes, still.bytes) << v;
    }
}


// ---- the compiler's writer --------------------------------------------------------------------------

using test::compileError;
using test::expectWriterErrors;
using test::graphAround;

TEST(SlopeWarpWriter, RejectsWhatTheEngineWouldMisread) {
    expectWriterErrors({
        {"one input", R"({"name": "x", "type": "slope_warp", "inputs": ["c"]})", "reads two images"},
        {"colour slope map", R"({"name": "x", "type": "slope_warp", "inputs": ["c", "c"]})", "must be a grey node"},
        {"grey node of a colour image", R"({"name": "x", "type": "slope_warp", "format": "grey", "inputs": ["c", "g"]})",
         "cannot read colour node"},
        {"scale beyond a float", R"({"name": "x", "type": "slope_warp", "inputs": ["c", "g"], "scale": [1, -1e40]})",
         "beyond the range"},
        {"unknown field", R"({"name": "x", "type": "slope_warp", "inputs": ["c", "g"], "angle": 2})", "angle"},
    });
    EXPECT_EQ(compileError(graphAround(R"J({"name": "x", "type": "slope_warp", "inputs": ["g", "h"], "format": "grey",
                                            "intensity": 2, "scale": "vec2(1, 0.5)", "tile": "x"})J")), "");
}

}  // namespace
}  // namespace morva
