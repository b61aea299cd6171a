// Normal map: the band kernel bit for bit against the scalar reference on random heights (every wrap
// option, bands cut by rows and by columns, extreme factors), the worked properties (flat areas,
// edges without wrap, the y flip, alpha), the parameter words, and whole nodes through the exported
// functions from packages the compiler writes, checked against the reference run on the engine's
// own height result; damaged records and the writer's errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "format/tiled.h"
#include "morva/morva.h"
#include "nodes/filters/normal_map.h"
#include "package_writer.h"
#include "support/graph_engine.h"
#include "support/kernel_runner.h"
#include "support/package_builder.h"

using namespace morva;
using namespace morva::test;

namespace {

// Channel 0 is the lowest byte, so 0 to 3 are R, G, B and A of a packed pixel.
uint32_t channel(uint32_t px, int c) { return (px >> (8 * c)) & 255; }

// Takes ordinary x, y coordinates and finds the pixel in the tiled layout; the index counts
// pixels, hence the factor 2 for 16-bit data. Writing data[y * width + x] would scatter the
// heights.
void setHeight(TestImage& img, uint32_t x, uint32_t y, uint16_t v) {
    memcpy(img->data + 2 * tiledPixelIndex(x, y, img->log2Width), &v, 2);
}

// Random heights: smooth hills with noise and a few cliffs, so slopes of every size occur.
void randomHeights(TestImage& img, uint32_t seed) {
    // The output of mt19937 for a given seed is fixed by the C++ standard, so a failing seed gives
    // the same numbers again on another platform.
    std::mt19937 rng(seed);
    const uint32_t w = imageWidth(img.get()), h = imageHeight(img.get());
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // The random number is made signed before 1000 is subtracted, otherwise the noise
            // could wrap round to a huge unsigned value. Hills and noise together stay within 3000
            // to 29000.
            double s = 16000 + 12000 * std::sin(x * 0.3) * std::cos(y * 0.21) + int(rng() % 2001) - 1000;
            // About one pixel in 37 jumps to the very top or bottom, which gives differences close
            // to the full 32767 range beside the gentle slopes.
            if (rng() % 37 == 0) s = (rng() & 1) ? 32767 : 0;
            setHeight(img, x, y, uint16_t(s < 0 ? 0 : s > 32767 ? 32767 : s));
        }
}

// The kernel over the whole image, through its entry with `parts` bands.
Picture runKernel(TestImage& height, const NormalMapParams& np, uint32_t options, uint32_t parts, bool byColumns) {
    TestImage out(height->log2Width, height->log2Height, FormatRGBA8);
    // The fill pattern makes a pixel that no band wrote stand out against the reference, where a
    // cleared image could hide a gap as black.
    memset(out->data, 0xCD, out.bytes());
    auto job = makeTestJob(normalMapKernel, OpNormalMap, out.get(), height.get());
    *jobParams<NormalMapParams>(job.get()) = np;
    // Parameters and wrap options are set on the finished job and must be in place before the
    // bands run. Bit 0 switches off the horizontal wrap and bit 1 the vertical one.
    job->jobOptions = options;
    runBands(job.get(), parts, byColumns);
    return untile(out);
}

Picture runReference(TestImage& height, const NormalMapParams& np, uint32_t options) {
    TestImage out(height->log2Width, height->log2Height, FormatRGBA8);
    // The reference covers the whole image as a single band. Its bounds count 16-pixel tiles, so
    // both sides of the image must be at least 16.
    normalMapBandRef(np, options, height.get(), out.get(), 0, 0, imageWidth(out.get()) / 16,
                     imageHeight(out.get()) / 16);
    return untile(out);
}

// ---- kernel against reference ------------------------------------------------------------------------

TEST(NormalMapKernel, MatchesTheReferenceOnRandomHeights) {
    // NaN, infinity and very large or tiny intensities are included because the kernel must agree
    // with the reference on them too, not only on sensible factors.
    const float kNaN = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();
    struct Size { uint32_t w, h; };
    // Sizes are log2: 16 x 16, 64 x 32 and 32 x 128. The first is a single tile, so splitting it
    // into three parts asks for more bands than there are tiles, and the other two are wide and
    // tall.
    const Size sizes[] = {{4, 4}, {6, 5}, {5, 7}};
    struct Factors { float intensity, sx, sy; bool flip, alpha; };
    const Factors factors[] = {
        {1, 1, 1, false, false}, {8, 1, 0.5f, true, true}, {-3, 2, 1, false, true}, {0, 1, 1, false, false},
        {1e20f, 1, 1, false, false}, {kNaN, 1, 1, true, false}, {kInf, 1, 1, false, true}, {1e-30f, 1, 1, false, false},
    };
    uint32_t seed = 1;
    for (const Size& s : sizes) {
        TestImage height(s.w, s.h, FormatL16);
        randomHeights(height, seed++);
        for (const Factors& f : factors)
            for (uint32_t options = 0; options < 4; ++options) {
                const NormalMapParams np =
                    normalMapParams(f.intensity, f.sx, f.sy, 1u << s.w, 1u << s.h, f.flip, f.alpha);
                // Computed once per parameter set. The four runs that follow must all give these
                // pixels, so the result may not depend on how many bands there are or which way
                // they are cut.
                const Picture ref = runReference(height, np, options);
                for (uint32_t parts : {1u, 3u})
                    for (bool byColumns : {false, true}) {
                        const Picture got = runKernel(height, np, options, parts, byColumns);
                        ASSERT_EQ(got.px, ref.px) << "size " << s.w << "x" << s.h << " intensity " << f.intensity
                                                  << " options " << options << " parts " << parts << " columns "
                                                  << byColumns;
                    }
            }
    }
}

TEST(NormalMapKernel, ParameterWords) {
    const NormalMapParams p = normalMapParams(2, 1, 0.5f, 512, 256, false, false);
    // The divisor is 2^38, so kx is -2 * 512 * 32769 / 2^38, close to -1/8192. Height differences
    // are multiplied by it, which makes the slope grow with the width of the image.
    EXPECT_FLOAT_EQ(p.kx, -2.0f * 512 * 32769 / 274877906944.0f);
    // The same scale in another form, since 256 * 2^30 is 2^38. Half the size and half the scale
    // make ky a quarter of kx.
    EXPECT_FLOAT_EQ(p.ky, -2.0f * (256 * 0.5f / 256) * 32769 / 1073741824.0f);
    // The biases serve truncation: a normal straight up gives 127 + 128.5 = 255.5, cut to 255, for
    // blue, and 0 + 127 = 127 for red and green.
    EXPECT_EQ(p.zBias, 128.5f);
    EXPECT_EQ(p.xyBias, 127.0f);
    // The opaque setting is a word of two 0x7FFF halves, and taking alpha from the height gives 0.
    // The shift by 7 that turns a height into its alpha byte takes 0x7FFF to 255.
    EXPECT_EQ(p.alphaWord, 0x7FFF7FFFu);
    const NormalMapParams f = normalMapParams(2, 1, 0.5f, 512, 256, true, true);
    // The flip lives entirely in the sign of ky, so kx and the biases are untouched by it.
    EXPECT_EQ(f.ky, -p.ky);
    EXPECT_EQ(f.alphaWord, 0u);
    // Factors that are not numbers give a flat map instead of NaN pixels.
    const NormalMapParams n = normalMapParams(std::numeric_limits<float>::quiet_NaN(), 1, 1, 64, 64, false, false);
    EXPECT_EQ(n.kx, 0.0f);
    EXPECT_EQ(n.ky, 0.0f);
}

// ---- worked properties ------------------------------------------------------------------------------

TEST(NormalMapKernel, FlatHeightsPointStraightUp) {
    for (uint16_t v : {uint16_t(0), uint16_t(12345), uint16_t(32767)})
        for (float intensity : {1.0f, 50.0f})
            for (bool alpha : {false, true}) {
                TestImage height(5, 5, FormatL16);
                for (uint32_t y = 0; y < 32; ++y)
                    for (uint32_t x = 0; x < 32; ++x) setHeight(height, x, y, v);
                // Equal heights have no difference to multiply, so neither the intensity nor
                // wrapping across the edges (options 0) can tilt the normal.
                const Picture p = runKernel(height, normalMapParams(intensity, 1, 1, 32, 32, false, alpha), 0, 2, false);
                // Alpha from height keeps the upper 8 of the 15 bits: 12345 gives 96 and 32767
                // gives 255.
                const uint32_t a = alpha ? v >> 7 : 255;
                for (uint32_t px : p.px) ASSERT_EQ(px, 127u | 127u << 8 | 255u << 16 | a << 24) << v;
            }
}

TEST(NormalMapKernel, EdgesWithoutWrapAndTheFlip) {
    TestImage height(5, 5, FormatL16);
    randomHeights(height, 21);
    const NormalMapParams np = normalMapParams(4, 1, 1, 32, 32, false, false);
    const Picture plain = runKernel(height, np, 3, 1, false);  // neither axis wraps
    // Without wrap the top row has no neighbour above and the left column none to the left, so
    // that difference is zero and the channel stays at its bias of 127. The other axis may still
    // slope.
    for (uint32_t x = 0; x < 32; ++x) EXPECT_EQ(channel(plain.at(x, 0), 1), 127u) << "top row, x " << x;
    for (uint32_t y = 0; y < 32; ++y) EXPECT_EQ(channel(plain.at(0, y), 0), 127u) << "left column, y " << y;
    // With wrap the edge pixels compare with the far side.
    const Picture wrapped = runKernel(height, np, 0, 1, false);
    // Asks for one differing pixel only, because single random pixels can match the far side
    // closely enough to give 127 again.
    int differ = 0;
    for (uint32_t x = 0; x < 32; ++x) differ += channel(wrapped.at(x, 0), 1) != 127;
    EXPECT_GT(differ, 0);
    // The flip mirrors G around 127: the two truncations meet within one unit.
    const Picture flipped = runKernel(height, normalMapParams(4, 1, 1, 32, 32, true, false), 3, 1, false);
    for (size_t i = 0; i < plain.px.size(); ++i) {
        // An offset of 10.4 gives 137.4 and 116.6, cut to 137 and 116, so the sum is 253 and not
        // 254. That is why one unit is allowed.
        const int g = int(channel(plain.px[i], 1)), gf = int(channel(flipped.px[i], 1));
        ASSERT_LE(std::abs(g + gf - 254), 1) << i;
        // The mask leaves out green. The other channels must be identical, since the length of the
        // normal depends on the square of the vertical slope and not on its sign.
        ASSERT_EQ(plain.px[i] & 0xFFFF00FF, flipped.px[i] & 0xFFFF00FF) << i;
    }
}

TEST(NormalMapKernel, WorkedSlope) {
    // A ramp rising 64 per pixel to the right: dx = 64 everywhere but the left edge (no wrap); with
    // intensity 1 on 256 pixels X = 64 * -256 * 32769 / 2^38, and the channels follow the formula.
    TestImage height(8, 4, FormatL16);
    // The ramp ends at 64 * 255 = 16320, inside the 15-bit range, so no step is cut off at the
    // top.
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 256; ++x) setHeight(height, x, y, uint16_t(64 * x));
    const Picture p = runKernel(height, normalMapParams(1, 1, 1, 256, 16, false, false), 3, 1, false);
    // X comes to about -1/512. Red is then 127 - 0.25, cut to 126, and blue stays at 255. The
    // expectation is worked out in double, which is why red and blue are compared with a tolerance
    // of one.
    const double X = 64.0 * -256 * 32769 / 274877906944.0, r = 1 / std::sqrt(X * X + 1);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 1; x < 256; ++x) {
            const uint32_t px = p.at(x, y);
            EXPECT_NEAR(double(channel(px, 0)), std::trunc(r * X * 127 + 127), 1.0);
            EXPECT_EQ(channel(px, 1), 127u);
            EXPECT_NEAR(double(channel(px, 2)), std::trunc(r * 127 + 128.5), 1.0);
        }
    EXPECT_LT(channel(p.at(5, 5), 0), 127u);  // rising to the right leans the normal left
}

TEST(NormalMapKernel, MismatchedImagesAreLeftAlone) {
    TestImage height(5, 5, FormatL16), out(4, 4, FormatRGBA8);
    // A 32 x 32 height with a 16 x 16 output must make the kernel return without writing. The
    // parameters are valid, so the sizes are the only reason to refuse, and any byte that lost the
    // pattern shows a write.
    memset(out->data, 0xAB, out.bytes());
    auto job = makeTestJob(normalMapKernel, OpNormalMap, out.get(), height.get());
    *jobParams<NormalMapParams>(job.get()) = normalMapParams(1, 1, 1, 32, 32, false, false);
    runBands(job.get());
    for (size_t i = 0; i < out.bytes(); ++i) ASSERT_EQ(out->data[i], 0xAB);
}

// ---- whole nodes -----------------------------------------------------------------------------------

std::string heightPixels(uint32_t w, uint32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s;
    for (uint32_t i = 0; i < w * h; ++i) {
        const uint32_t x = i % w, y = i / w;
        // The sum stays within 5000 to 59000, so the values fit 16-bit raw pixels without
        // clamping.
        const double v = 32000 + 25000 * std::sin(x * 0.4) * std::sin(y * 0.3) + int(rng() % 4001) - 2000;
        s += (i ? "," : "") + std::to_string(int(v));
    }
    return s;
}

TEST(NormalMapNode, MatchesTheReferenceOnTheEnginesHeight) {
    struct Case { const char* fields; float intensity, sx, sy; bool flip, alpha; uint32_t options; };
    // With k at 2.5, "k - 2.5" is 0 and switches a flag off, while "k" is not zero and switches it
    // on. The last column is the wrap word: tiling false gives 3, [true, false] gives 2 for
    // vertical only, and [false, true] gives 1.
    const Case cases[] = {
        {"", 1, 1, 1, false, false, 0},
        {R"("intensity": 3, "scale": [1, 2], "flip_y": true, "alpha": "height", "tiling": false)", 3, 1, 2, true, true, 3},
        {R"("intensity": "k * 2", "tiling": [true, false], "flip_y": "k - 2.5", "alpha": "k - 2.5")", 5, 1, 1, false, false, 2},
        {R"j("intensity": "k", "scale": "vec2(0.5, k)", "tiling": [false, true], "flip_y": "k", "alpha": "k")j", 2.5f, 0.5f, 2.5f, true, true, 1},
    };
    for (const Case& c : cases) {
        Engine e;
        // The height is exported beside the normal map, so the test can read back the heights the
        // filter was given. The size 64 x 32 is deliberately not square, which shows up swapped
        // axes.
        ASSERT_TRUE(e.compile(R"({"inputs": [{"name": "k", "id": 1, "type": "float", "default": 2.5}], "nodes": [
          {"name": "h", "type": "bitmap", "format": "grey", "size": [64, 32], "depth": 16, "pixels": [)" +
                              heightPixels(64, 32, 5) + R"(]},
          {"name": "n", "type": "normal_map", "size": [64, 32], "inputs": ["h"])" +
                              (c.fields[0] ? std::string(", ") + c.fields : "") + R"(}],
          "outputs": [{"id": 1, "node": "h", "format": "l16", "mipmaps": 1},
                      {"id": 2, "node": "n", "format": "rgba8", "mipmaps": 1}]})"))
            << c.fields;
        const Picture h = e.render(0, true), n = e.render(1, false);
        ASSERT_EQ(n.width, 64u);
        ASSERT_EQ(n.height, 32u);
        TestImage height(6, 5, FormatL16);
        // The rendered picture is in plain row order while the reference reads a tiled image, so
        // the pixels go back through setHeight first.
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 64; ++x) setHeight(height, x, y, uint16_t(h.at(x, y)));
        const Picture ref =
            runReference(height, normalMapParams(c.intensity, c.sx, c.sy, 64, 32, c.flip, c.alpha), c.options);
        EXPECT_EQ(n.px, ref.px) << c.fields;
    }
}

TEST(NormalMapNode, FlatHeightThroughTheExports) {
    Engine e;
    // The height is 64 x 64 and the normal map 128 x 128, so the node must also work on an input
    // of another size. On a flat height the intensity of 10 has nothing to amplify.
    ASSERT_TRUE(e.compile(R"({"nodes": [
      {"name": "h", "type": "uniform", "format": "grey", "size": 64, "color": 0.6},
      {"name": "n", "type": "normal_map", "size": 128, "inputs": ["h"], "intensity": 10}],
      "outputs": [{"id": 1, "node": "n", "format": "rgba8", "mipmaps": 1}]})"));
    const Picture n = e.render(0, false);
    ASSERT_EQ(n.width, 128u);
    // Read from the top byte down this is alpha 255, blue 255, green 127 and red 127.
    for (uint32_t px : n.px) ASSERT_EQ(px, 0xFFFF7F7Fu);
}

TEST(NormalMapNode, DamagedRecordsGiveDefinedImages) {
    // type, size, byte 2 (tiling), byte 3 (flip, tags), byte 4 (alpha), 3 bytes, input, words
    auto normal = [&](uint8_t b3, uint8_t b4, std::vector<uint32_t> words, uint32_t input = 0) {
        // The words appended after the input reference are the literals announced by the tags in
        // b3, so their number has to match those bits. 0x55 gives the 32 x 32 size checked below.
        std::vector<uint8_t> r = {37, 0x55, 3, b3, b4, 0, 0, 0};
        PackageBuilder::put32(r, r.size(), input);
        for (uint32_t w : words) PackageBuilder::put32(r, r.size(), w);
        return r;
    };
    struct Case { const char* name; std::vector<uint8_t> record; uint32_t want; };
    // Broken factors must give a flat normal, not NaN pixels. 0x4C in the alpha is the height 0.3:
    // about 9830 of 32767, shifted right by 7, is 76. The colour input gives the same height,
    // while the 8-bit input makes every pixel 0, alpha included.
    const Case cases[] = {
        {"NaN intensity", normal(1 << 2, 0, {bitsOf(std::numeric_limits<float>::quiet_NaN())}), 0xFFFF7F7Fu},
        {"infinite scale", normal(1 << 4, 1, {bitsOf(INFINITY), bitsOf(-INFINITY)}), 0x4CFF7F7Fu},
        {"alpha mode 3 is opaque", normal(0, 3, {}), 0xFFFF7F7Fu},
        {"colour input read as grey", normal(0, 1, {}, 1), 0x4CFF7F7Fu},
        {"8-bit input", normal(0, 1, {}, 2), 0u},
    };
    for (const Case& c : cases) {
        PackageBuilder p;
        // A grey 0.3, a colour of grey 0.3 (bytes 76), an 8-bit grey uniform, then the normal map.
        std::vector<uint8_t> colour = PackageBuilder::node(13, 0x55, 3, {0});
        PackageBuilder::put32(colour, colour.size(), 0xFF4C4C4Cu);
        // The order fixes the indices: 0, 1 and 2 are the three sources that the records name as
        // input, and 3 is the normal map, which the output entry refers to.
        p.nodes = {uniformGreyNode(0x55, 0.3f), colour, PackageBuilder::node(12, 0x55, 0x08, {0}), c.record};
        p.outputs = {{1, 0 << 4 | 1, 0, 3}};
        p.inputReferenceCount = 1;
        Engine e;
        ASSERT_TRUE(e.load(p.bytes())) << c.name;
        const Picture pic = e.render(0, false);
        ASSERT_EQ(pic.width, 32u) << c.name;
        for (uint32_t v : pic.px) ASSERT_EQ(v, c.want) << c.name;
    }
}

TEST(NormalMapWriter, RefusesWhatTheEngineWouldMisread) {
    struct Case { const char* fields; const char* message; };
    // As in the cases for other fields, the second string is a fragment the error must contain,
    // except "compile", which is only a marker for the first row.
    const Case cases[] = {
        {R"("alpha": "transparent" )", "compile"},  // an expression naming nothing known
        {R"("alpha": true)", "opaque, height"},
        {R"("flip_y": 1)", "true or false"},
        {R"("tiling": [true])", "horizontal, vertical"},
        {R"("scale": [1, 2, 3])", "2 numbers"},
        {R"("strength": 2)", "strength"},
    };
    for (const Case& c : cases) {
        const std::string g = R"({"nodes": [{"name": "h", "type": "uniform", "format": "grey"},
          {"name": "n", "type": "normal_map", "inputs": ["h"], )" + std::string(c.fields) +
                              R"(}], "outputs": [{"id": 1, "node": "n"}]})";
        try {
            morva::authoring::compileGraph(g, "t.json");
            ADD_FAILURE() << "accepted: " << c.fields;
        } catch (const std::exception& ex) {
            // An unknown name in an expression may be reported in wording this test does not fix,
            // so for the marked row any exception is enough.
            if (std::string(c.message) != "compile") {
                EXPECT_NE(std::string(ex.what()).find(c.message), std::string::npos) << ex.what();
            }
        }
    }
    // Two inputs are one too many.
    EXPECT_ANY_THROW(morva::authoring::compileGraph(R"({"nodes": [{"name": "h", "type": "uniform", "format": "grey"},
      {"name": "n", "type": "normal_map", "inputs": ["h", "h"]}], "outputs": [{"id": 1, "node": "n"}]})", "t.json"));
}

}  // namespace
