// Gradient warp kernels (family 20): the SSE2 kernels against the scalar reference on random images
// over flat, ramp, step and noise height maps, the worked numbers of the formulas, the edge rules of
// clamped and wrapping axes, and operands that do not fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "format/tiled.h"
#include "nodes/filters/warp.h"
#include "support/graph_engine.h"
#include "support/kernel_runner.h"

namespace morva {
namespace {

using test::TestImage;
using test::fill;
using test::pixel;
using test::setPixel;


enum class MapKind { Flat, RampX, RampY, Steps, Noise, Extremes };
const char* mapName(MapKind k) {
    switch (k) {
    case MapKind::Flat: return "flat";
    case MapKind::RampX: return "ramp x";
    case MapKind::RampY: return "ramp y";
    case MapKind::Steps: return "steps";
    case MapKind::Noise: return "noise";
    default: return "extremes";
    }
}

void fillMap(ImageBuffer* map, MapKind kind, std::mt19937& rng) {
    std::uniform_int_distribution<uint32_t> any(0, 32767);
    fill(map, [&](uint32_t x, uint32_t y) -> uint32_t {
        switch (kind) {
        case MapKind::Flat: return 12345;
        case MapKind::RampX: return (x * 97) & 32767;
        case MapKind::RampY: return (y * 211) & 32767;
        case MapKind::Steps: return ((x / 5 + y / 7) & 1) ? 30000 : 200;
        case MapKind::Noise: return any(rng);
        default: return (x ^ y) & 1 ? 32767 : 0;
        }
    });
}

void fillImageRandom(ImageBuffer* img, std::mt19937& rng) {
    std::uniform_int_distribution<uint32_t> any(0, 0xFFFFFFFFu);
    const bool colour = imageFormat(img) == FormatRGBA8;
    fill(img, [&](uint32_t, uint32_t) { return colour ? any(rng) : any(rng) & 32767; });
}

// Runs one family-20 job over the target with the given kernel table, in `parts` bands.
void runWarp(const KernelEntry* table, ImageBuffer* out, ImageBuffer* image, ImageBuffer* map, const float words[4],
             uint32_t jobOptions, uint32_t parts = 1, bool byColumns = false) {
    const uint32_t op = imageFormat(out) == FormatRGBA8 ? OpGradientWarpColour : OpGradientWarpGrey;
    auto job = test::makeTestJob(table[opcodeVariant(op)].kernel, op, out, image, map);
    GradientWarpParams* p = jobParams<GradientWarpParams>(job.get());
    p->scaleX = words[0];
    p->scaleY = words[1];
    p->cosA = words[2];
    p->sinA = words[3];
    job->jobOptions = jobOptions;
    test::runBands(job.get(), parts, byColumns);
}

// ---- SSE2 against the reference ---------------------------------------------------------------------

TEST(GradientWarpKernels, MatchTheReferenceBitForBit) {
    struct Size { uint32_t lw, lh; };
    const Size sizes[] = {{4, 4}, {5, 4}, {4, 6}, {6, 6}, {7, 5}};
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Words { const char* what; float w[4]; };
    const Words params[] = {
        {"gentle, angle 0", {0.02f, 0.02f, 1.0f, 0.0f}},
        {"strong, turned", {0.4f, 0.3f, 0.6f, 0.8f}},
        {"negative scale, quarter turn", {-0.25f, 0.1f, -4.371139e-08f, 1.0f}},
        {"saturating vectors", {80.0f, -80.0f, 0.7071068f, -0.7071068f}},
        {"one axis only", {0.0f, 0.5f, 1.0f, 0.0f}},
        {"infinite and NaN words", {inf, nan, 1.0f, 0.0f}},
        {"rotation out of range", {0.1f, 0.1f, 50.0f, -nan}},
    };
    const MapKind maps[] = {MapKind::Flat, MapKind::RampX, MapKind::RampY, MapKind::Steps, MapKind::Noise,
                            MapKind::Extremes};
    std::mt19937 rng(20);
    for (uint32_t fmt : {uint32_t(FormatL16), uint32_t(FormatRGBA8)})
        for (const Size& s : sizes)
            for (MapKind m : maps)
                for (const Words& w : params)
                    for (uint32_t options = 0; options < 4; ++options) {
                        SCOPED_TRACE(std::string(fmt == FormatL16 ? "L16 " : "RGBA8 ") + mapName(m) + ", " + w.what +
                                     ", size " + std::to_string(s.lw) + "x" + std::to_string(s.lh) +
                                     ", options " + std::to_string(options));
                        TestImage image(s.lw, s.lh, fmt), map(s.lw, s.lh, FormatL16);
                        TestImage fast(s.lw, s.lh, fmt), ref(s.lw, s.lh, fmt);
                        fillImageRandom(image.get(), rng);
                        fillMap(map.get(), m, rng);
                        // bands cut the work as the dispatcher does; the result must not depend on it
                        runWarp(kFamily20, fast.get(), image.get(), map.get(), w.w, options, 3, s.lw > s.lh);
                        runWarp(kFamily20Reference, ref.get(), image.get(), map.get(), w.w, options);
                        ASSERT_EQ(memcmp(fast->data, ref->data, fast.bytes()), 0);
                        // random pixels in, so a job that wrote only zeros would have refused its operands
                        ASSERT_NE(std::count(fast->data, fast->data + fast.bytes(), 0), std::ptrdiff_t(fast.bytes()));
                    }
}

// ---- worked numbers -------------------------------------------------------------------------------------

TEST(GradientWarpSetup, WordsFollowTheSizesIntensityScalesAndAngle) {
    struct Case { const char* what; float s, sx, sy, turns; uint32_t wm, hm, wi, hi; float w[4]; };
    const float cx256 = 256.0f * 256.0f / 65536.0f * (1.0f * 1.0f * 0.8333333f);
    const Case cases[] = {
        {"256 x 256, unit", 1, 1, 1, 0, 8, 8, 8, 8, {cx256 / 8, cx256 / 8, 1.0f, 0.0f}},
        {"scales per axis", 2, 0.5f, 3, 0, 8, 8, 8, 8,
         {256.0f * 256 / 65536 * (2.0f * 0.5f * 0.8333333f) / 8, 256.0f * 256 / 65536 * (2.0f * 3.0f * 0.8333333f) / 8, 1, 0}},
        {"sizes multiply", 1, 1, 1, 0, 10, 4, 9, 5,
         {1024.0f * 512 / 65536 * 0.8333333f / 8, 16.0f * 32 / 65536 * 0.8333333f / 8, 1, 0}},
        {"half a turn", 1, 1, 1, 0.5f, 8, 8, 8, 8, {cx256 / 8, cx256 / 8, cosf(0.5f * 6.2831853f), sinf(0.5f * 6.2831853f)}},
        {"zero intensity", 0, 1, 1, 0.25f, 8, 8, 8, 8, {0, 0, cosf(0.25f * 6.2831853f), sinf(0.25f * 6.2831853f)}},
        {"infinite angle counts as none", 1, 1, 1, std::numeric_limits<float>::infinity(), 8, 8, 8, 8,
         {cx256 / 8, cx256 / 8, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        float w[4];
        gradientWarpWords(c.s, c.sx, c.sy, c.turns, c.wm, c.hm, c.wi, c.hi, w);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(w[i], c.w[i]) << "word " << i;
    }
    const float zero[4] = {0, 0, 1, 0}, one[4] = {0, 1e-30f, 1, 0}, nan[4] = {NAN, NAN, 1, 0};
    EXPECT_TRUE(gradientWarpIsCopy(zero));
    EXPECT_FALSE(gradientWarpIsCopy(one));
    EXPECT_TRUE(gradientWarpIsCopy(nan));  // a NaN intensity moves nothing
}

// A flat map puts the six samples on the pixel itself: colour comes back unchanged, grey as
// ((6p >> 2) * 43690) >> 16. With both axes wrapping that holds for every pixel.
TEST(GradientWarpKernels, FlatMapWithTilingKeepsColourAndRoundsGrey) {
    struct Case { uint32_t p, expected; };
    const Case grey[] = {{1000, 999}, {0, 0}, {1, 0}, {2, 1}, {3, 2}, {32767, 32766}, {16384, 16383}};
    const float words[4] = {0.3f, 0.3f, 1.0f, 0.0f};
    for (const Case& c : grey) {
        TestImage image(5, 4, FormatL16), map(5, 4, FormatL16), out(5, 4, FormatL16);
        fill(image.get(), [&](uint32_t, uint32_t) { return c.p; });
        fill(map.get(), [](uint32_t, uint32_t) { return 777u; });
        runWarp(kFamily20, out.get(), image.get(), map.get(), words, 0);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 32; ++x) ASSERT_EQ(pixel(out.get(), x, y), c.expected) << "p " << c.p;
    }
    std::mt19937 rng(3);
    TestImage image(5, 5, FormatRGBA8), map(5, 5, FormatL16), out(5, 5, FormatRGBA8);
    fillImageRandom(image.get(), rng);
    fill(map.get(), [](uint32_t, uint32_t) { return 5u; });
    runWarp(kFamily20, out.get(), image.get(), map.get(), words, 0);
    EXPECT_EQ(memcmp(out->data, image->data, out.bytes()), 0);
}

// On a clamped axis the sample position 16 x + 9 of the last column lies past 16 size - 17: even a
// flat map reads the column before it there (and the last row likewise).
TEST(GradientWarpKernels, ClampedAxesReadTheColumnBeforeTheLast) {
    std::mt19937 rng(4);
    TestImage image(4, 5, FormatRGBA8), map(4, 5, FormatL16), out(4, 5, FormatRGBA8);
    fillImageRandom(image.get(), rng);
    fill(map.get(), [](uint32_t, uint32_t) { return 100u; });
    const float words[4] = {0.5f, 0.5f, 1.0f, 0.0f};
    struct Case { const char* what; uint32_t options; bool lastColumnMoved, lastRowMoved; };
    const Case cases[] = {
        {"both wrap", 0, false, false},
        {"horizontal clamp", 1, true, false},
        {"vertical clamp", 2, false, true},
        {"both clamp", 3, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        runWarp(kFamily20, out.get(), image.get(), map.get(), words, c.options);
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                const uint32_t sx = (c.lastColumnMoved && x == 15) ? 14 : x;
                const uint32_t sy = (c.lastRowMoved && y == 31) ? 30 : y;
                ASSERT_EQ(pixel(out.get(), x, y), pixel(image.get(), sx, sy)) << x << ", " << y;
            }
    }
}

// A constant horizontal slope: dx = 100 everywhere but the first column, angle 0 and word 0 = 0.16
// give J = 16, DJ = (16 * -26214) >> 16 = -7, offsets 16, 9, 2, -5, -12, -19 sixteenths, so the
// samples are columns x+1, x+1, x, x, x-1, x-1 of the image.
TEST(GradientWarpKernels, ConstantSlopeAveragesAlongTheVector) {
    TestImage image(5, 4, FormatRGBA8), map(5, 4, FormatL16), out(5, 4, FormatRGBA8);
    fill(image.get(), [](uint32_t x, uint32_t) { return 7 * x | (200 - 5 * x) << 8 | 0xFF000000u; });
    fill(map.get(), [](uint32_t x, uint32_t) { return 100 * x; });
    const float words[4] = {0.16f, 0.16f, 1.0f, 0.0f};
    runWarp(kFamily20, out.get(), image.get(), map.get(), words, 3);
    for (uint32_t x = 2; x < 28; ++x) {
        const uint32_t r = ((2 * 7 * (x + 1) + 2 * 7 * x + 2 * 7 * (x - 1)) * 10923) >> 16;
        const uint32_t g = ((2 * (200 - 5 * (x + 1)) + 2 * (200 - 5 * x) + 2 * (200 - 5 * (x - 1))) * 10923) >> 16;
        const uint32_t a = (6 * 255 * 10923) >> 16;
        EXPECT_EQ(pixel(out.get(), x, 7), r | g << 8 | a << 24) << "column " << x;
    }
    // vertical slope only: the same vector turned a quarter moves along x from dy
    TestImage mapY(5, 4, FormatL16), outY(5, 4, FormatRGBA8);
    fill(mapY.get(), [](uint32_t, uint32_t y) { return 100 * y; });
    const float turned[4] = {0.16f, 0.16f, 0.0f, -1.0f};  // x gets dx cos - dy sin = dy
    runWarp(kFamily20, outY.get(), image.get(), mapY.get(), turned, 3);
    EXPECT_EQ(pixel(outY.get(), 10, 5), pixel(out.get(), 10, 5));
}

// Operands the kernel cannot read as they are give zero tiles, never reads of another shape.
TEST(GradientWarpKernels, OperandsThatDoNotFitGiveZeros) {
    const float words[4] = {0.2f, 0.2f, 1, 0};
    struct Case { const char* what; uint32_t imageFmt, mapFmt, mapLw; };
    const Case cases[] = {
        {"colour height map", FormatRGBA8, FormatRGBA8, 5},
        {"height map of another size", FormatRGBA8, FormatL16, 4},
        {"grey image for a colour job", FormatL16, FormatL16, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestImage image(5, 5, c.imageFmt), map(c.mapLw, 5, c.mapFmt), out(5, 5, FormatRGBA8);
        memset(out->data, 0xAB, out.bytes());
        std::mt19937 rng(1);
        fillImageRandom(image.get(), rng);
        runWarp(kFamily20, out.get(), image.get(), map.get(), words, 0);
        for (size_t i = 0; i < out.bytes(); ++i) ASSERT_EQ(out->data[i], 0) << i;
    }
}


// ---- end to end through the exports -------------------------------------------------------------

const char* kWarpGraph = R"J({
  "inputs": [{"name": "strength", "id": 1, "type": "float", "default": 0.7},
             {"name": "turn", "id": 2, "type": "float", "default": 0.1}],
  "nodes": [
    {"name": "img", "type": "pixel", "size": [64, 32], "program": "vec4(fract(x * 7), fract(y * 5), fract((x + y) * 3), 1)"},
    {"name": "hgt", "type": "pixel", "format": "grey", "size": [64, 32], "program": "fbm(x * 4, y * 4, 3)"},
    {"name": "w", "type": "warp", "size": [64, 32], "inputs": ["img", "hgt"], "intensity": "strength * 4",
     "angle": "turn", "scale": [1, 0.5], "tile": "x"},
    {"name": "wg", "type": "warp", "format": "grey", "size": [64, 32], "inputs": ["hgt", "hgt"], "intensity": 3,
     "tile": "none"},
    {"name": "still", "type": "warp", "size": [64, 32], "inputs": ["img", "hgt"], "intensity": 0}
  ],
  "outputs": [{"id": 1, "node": "img", "format": "rgba8"}, {"id": 2, "node": "hgt", "format": "l16"},
              {"id": 3, "node": "w", "format": "rgba8"}, {"id": 4, "node": "wg", "format": "l16"},
              {"id": 5, "node": "still", "format": "rgba8"}]
})J";

// What the engine must deliver for a warp of `image` by `map` with the given parameters: the
// reference kernel run on the delivered inputs.
test::Delivered expectedWarp(const test::Delivered& image, const test::Delivered& map, float intensity, float sx,
                             float sy, float turns, uint32_t tiling) {
    const uint32_t lw = 6, lh = 5;
    const uint32_t fmt = image.unit == 4 ? FormatRGBA8 : FormatL16;
    TestImage img(lw, lh, fmt), hm(lw, lh, FormatL16), out(lw, lh, fmt);
    image.toTiled(img.get());
    map.toTiled(hm.get());
    float words[4];
    gradientWarpWords(intensity, sx, sy, turns, lw, lh, lw, lh, words);
    runWarp(kFamily20Reference, out.get(), img.get(), hm.get(), words, ~tiling & 3);
    return test::Delivered::fromTiled(out.get());
}

TEST(GradientWarpNode, RendersWhatTheReferenceComputes) {
    test::GraphRun run(kWarpGraph);
    const test::Delivered img = run.render(1), hgt = run.render(2);
    ASSERT_EQ(img.width, 64u);
    ASSERT_EQ(hgt.height, 32u);
    const test::Delivered w = run.render(3);
    EXPECT_EQ(w.bytes, expectedWarp(img, hgt, 0.7f * 4.0f, 1, 0.5f, 0.1f, 1).bytes);
    EXPECT_NE(w.bytes, img.bytes);  // the map does move pixels
    EXPECT_EQ(run.render(4).bytes, expectedWarp(hgt, hgt, 3, 1, 1, 0, 0).bytes);
    EXPECT_EQ(run.render(5).bytes, img.bytes);  // intensity 0: a plain copy

    // new input values: the angle and intensity routines run again
    run.setFloat(0, 0.3f);
    run.setFloat(1, -0.4f);
    EXPECT_EQ(run.render(3).bytes, expectedWarp(img, hgt, 0.3f * 4.0f, 1, 0.5f, -0.4f, 1).bytes);
}

// An intensity that comes out as 0 or NaN moves nothing: the node reads its image alone (the height
// map is not needed) and delivers it unchanged; an infinite one gives defined, saturated vectors.
TEST(GradientWarpNode, ZeroNaNAndInfiniteIntensities) {
    test::GraphRun run(kWarpGraph);
    const test::Delivered img = run.render(1), hgt = run.render(2);
    for (float v : {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN()}) {
        run.setFloat(0, v);
        EXPECT_EQ(run.render(3).bytes, img.bytes) << v;
    }
    run.setFloat(0, std::numeric_limits<float>::infinity());
    EXPECT_EQ(run.render(3).bytes,
              expectedWarp(img, hgt, std::numeric_limits<float>::infinity(), 1, 0.5f, 0.1f, 1).bytes);
}


// A colour image where the height map belongs (a package the compiler would refuse, patched) is
// converted to grey first, exactly as a greyscale node would convert it, never read as 16-bit pixels.
const char* kColourMapGraph = R"J({
  "nodes": [
    {"name": "img", "type": "pixel", "size": [64, 32], "program": "vec4(fract(x * 7), fract(y * 5), fract((x + y) * 3), 1)"},
    {"name": "grey", "type": "greyscale", "size": [64, 32], "inputs": ["img"]},
    {"name": "w", "type": "warp", "size": [64, 32], "inputs": ["img", "grey"], "intensity": 3, "tile": "y"}
  ],
  "outputs": [{"id": 1, "node": "w", "format": "rgba8"}]
})J";

TEST(GradientWarpNode, AColourHeightMapIsConvertedNotMisread) {
    test::GraphRun proper(kColourMapGraph);
    test::GraphRun patched(kColourMapGraph, [](std::vector<uint8_t>& b) {
        const uint32_t outputs = uint32_t(b[2]) | uint32_t(b[3]) << 8;
        uint32_t nodes;
        memcpy(&nodes, b.data() + 4 + 12 * outputs, 4);
        for (uint32_t n = 0; n < nodes; ++n) {
            uint32_t at;
            memcpy(&at, b.data() + 8 + 12 * outputs + 4 * n, 4);
            if (b[at] == 19) memcpy(b.data() + at + 8, b.data() + at + 4, 4);  // the map is the image
        }
    });
    const test::Delivered a = proper.render(1), b = patched.render(1);
    ASSERT_EQ(a.width, 64u);
    EXPECT_EQ(a.bytes, b.bytes);
}

// Sets bits of byte `at` of every record of type `type` (the format selector, to ask for 8 bits).
void setRecordBits(std::vector<uint8_t>& b, uint8_t type, size_t at, uint8_t bits) {
    const uint32_t outputs = uint32_t(b[2]) | uint32_t(b[3]) << 8;
    uint32_t nodes;
    memcpy(&nodes, b.data() + 4 + 12 * outputs, 4);
    for (uint32_t n = 0; n < nodes; ++n) {
        uint32_t rec;
        memcpy(&rec, b.data() + 8 + 12 * outputs + 4 * n, 4);
        if (b[rec] == type) b[rec + at] |= bits;
    }
}

// A non-zero format selector makes the result 8-bit grey, which neither family writes: the result is
// zero-filled, never uninitialised memory.
TEST(GradientWarpNode, AnEightBitResultIsZeroFilled) {
    const char* graph = R"J({
      "nodes": [
        {"name": "img", "type": "pixel", "size": 32, "program": "vec4(x, y, 0.5, 1)"},
        {"name": "hgt", "type": "pixel", "format": "grey", "size": 32, "program": "x * y"},
        {"name": "w", "type": "warp", "size": 32, "inputs": ["img", "hgt"], "intensity": 3},
        {"name": "s", "type": "slope_warp", "size": 32, "inputs": ["img", "hgt"], "intensity": 3}
      ],
      "outputs": [{"id": 1, "node": "w", "format": "l8"}, {"id": 2, "node": "s", "format": "l8"}]
    })J";
    test::GraphRun run(graph, [](std::vector<uint8_t>& b) {
        setRecordBits(b, 19, 3, 0x20);  // warp: byte 3 bits 5..6
        setRecordBits(b, 15, 2, 0x04);  // slope warp: byte 2 bits 2..3
    });
    for (uint32_t id : {1u, 2u}) {
        const test::Delivered d = run.render(id);
        ASSERT_EQ(d.width, 32u);
        EXPECT_EQ(std::count(d.bytes.begin(), d.bytes.end(), 0), std::ptrdiff_t(d.bytes.size())) << id;
    }
}

// ---- the compiler's writer --------------------------------------------------------------------------

using test::compileError;
using test::expectWriterErrors;
using test::graphAround;

TEST(GradientWarpWriter, RejectsWhatTheEngineWouldMisread) {
    expectWriterErrors({
        {"one input", R"({"name": "x", "type": "warp", "inputs": ["c"]})", "reads two images"},
        {"three inputs", R"({"name": "x", "type": "warp", "inputs": ["c", "g", "h"]})", "reads two images"},
        {"colour height map", R"({"name": "x", "type": "warp", "inputs": ["g", "c"]})", "must be a grey node"},
        {"grey warp of a colour image", R"({"name": "x", "type": "warp", "format": "grey", "inputs": ["c", "g"]})",
         "cannot read colour node"},
        {"unknown tiling", R"({"name": "x", "type": "warp", "inputs": ["c", "g"], "tile": "diagonal"})", "one of both"},
        {"intensity beyond a float", R"({"name": "x", "type": "warp", "inputs": ["c", "g"], "intensity": 1e39})",
         "beyond the range"},
        {"scale of one number", R"({"name": "x", "type": "warp", "inputs": ["c", "g"], "scale": 2})", "list of 2"},
        {"unknown field", R"({"name": "x", "type": "warp", "inputs": ["c", "g"], "amount": 2})", "amount"},
    });
    EXPECT_EQ(compileError(graphAround(R"({"name": "x", "type": "warp", "inputs": ["c", "g"], "intensity": "0.5",
                                            "scale": [1, 2], "angle": 0.1, "tile": "none"})")), "");
}

}  // namespace
}  // namespace morva
