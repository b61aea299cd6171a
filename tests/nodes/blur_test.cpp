// Column box blur: the radius and parameter arithmetic, and the family-1 kernels bit-exact against
// their scalar references on random images of several shapes and radii.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "format/tiled.h"
#include "nodes/filters/blur.h"
#include "nodes/blur_render.h"
#include "support/kernel_runner.h"
#include "support/package_builder.h"

namespace morva {
namespace {

using test::TestImage;
using test::fillConstant;
using test::fillRandom;
using test::pixel16;

// Reads back a parameter word that holds a float. Copying the bits with memcpy avoids the aliasing
// rule a pointer cast would break; the word 0x3F800000, for instance, comes back as 1.0f.
float asFloat(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// Builds one column job just as columnBlurJob plans it and runs it over the whole image. The plan
// picks the kernel as well: the low byte of its opcode is the index into the table, so the table
// has to be laid out by that byte. A test that compares with columnBlurReference must plan again
// with the same radius and format, so that both sides work from the same words.
void runColumn(const KernelEntry* table, uint32_t radius, uint32_t format, uint32_t options, ImageBuffer* src,
               ImageBuffer* dst, uint32_t parts = 3) {
    // The radius is in 1/256 of a pixel: 640 means 2.5 rows to each side.
    const ColumnBlurJob plan = columnBlurJob(radius, format);
    auto job = test::makeTestJob(table[plan.opcode & 0xFF].kernel, plan.opcode, dst, src);
    memcpy(job->params, &plan.params, sizeof plan.params);
    // The options select the edge mode: 0 wraps around the column, ColumnNoWrap repeats the edge
    // row. They and the parameters must be set before the bands run.
    job->jobOptions = options;
    test::runBands(job.get(), parts, true);
}

// ----- radius and parameter words ----------------------------------------------------------------

TEST(BlurRadius, FollowsTheFormulaAndItsClamps) {
    // Each row follows trunc(2^log2Size * intensity * amount - 127.5), limited to 0 .. 2^(log2Size
    // + 7). With log2Size 10, intensity 0.5 and amount 1 that is 512 - 127.5 = 384.5, so 384. A
    // NaN product has to end as 0 and not reach the integer conversion, which is undefined for it
    // in C++.
    struct Case {
        uint32_t log2Size;
        float intensity, amount;
        uint32_t radius;
    } cases[] = {
        {8, 0.0f, 10.0f, 0},                                            // intensity 0
        {8, 1.0f, 0.5f, 0},                                             // 128 - 127.5 = 0.5 truncates to 0
        {8, 1.0f, 1.0f, 128},                                           // 256 - 127.5
        {10, 0.5f, 1.0f, 384},                                          // 512 - 127.5
        {8, 1.0f, 10.0f, 2432},                                         // 2560 - 127.5
        {8, 100.0f, 10.0f, 1u << 15},                                   // capped at 2^(s+7)
        {4, 1e30f, 1e30f, 1u << 11},                                    // inf product: the cap
        {8, -1.0f, 10.0f, 0},                                           // negative
        {8, std::numeric_limits<float>::quiet_NaN(), 10.0f, 0},         // NaN
        {8, std::numeric_limits<float>::infinity(), 0.0f, 0},           // inf * 0 = NaN
        {8, -std::numeric_limits<float>::infinity(), 1.0f, 0},
    };
    // EXPECT keeps the loop going after a mismatch, so one run reports each wrong row with its
    // three inputs.
    for (const Case& c : cases)
        EXPECT_EQ(blurRadius(c.log2Size, c.intensity, c.amount), c.radius)
            << c.log2Size << " " << c.intensity << " " << c.amount;
}

// Pins the switch points of the plan: which opcode a radius selects, and whether the words hold
// integer weights or float bits. The kernel tests feed one plan to both sides and so would not
// notice a wrong weight here.
TEST(BlurRadius, PicksTheVariantAndWordsByRadius) {
    // Three-tap up to R = 256, box beyond; RGBA8 integer words up to 32767, float past it.
    ColumnBlurJob j = columnBlurJob(0, FormatL16);
    EXPECT_EQ(j.opcode, OpColumnThreeTapL16);
    // The three-tap weights are 16-bit fractions: words[1] for the centre row, words[2] for the
    // neighbours. At radius 0 the centre holds the full 65535 and the neighbours nothing.
    EXPECT_EQ(j.params.words[1], 65535u);
    EXPECT_EQ(j.params.words[2], 0u);
    j = columnBlurJob(256, FormatRGBA8);
    EXPECT_EQ(j.opcode, OpColumnThreeTapRgba);
    // One whole pixel of radius makes three equal rows: 65535 / 3 = 21845 for the centre and twice
    // that, 43690, for the two neighbours together. The sum is still 65535.
    EXPECT_EQ(j.params.words[1], 21845u);
    EXPECT_EQ(j.params.words[2], 43690u);
    j = columnBlurJob(257, FormatL16);
    EXPECT_EQ(j.opcode, OpColumnBoxL16);
    EXPECT_EQ(j.params.words[0], 1u);
    // 257 splits into r = 1 whole row and a fraction q = 1/256. The box is 2 * 257 / 256 + 1 = 770
    // / 256 rows wide, so words[1] is its reciprocal and words[2] is q, the share of the two
    // outermost rows.
    EXPECT_EQ(asFloat(j.params.words[1]), 256.0f / 770.0f);
    EXPECT_EQ(asFloat(j.params.words[2]), 1.0f / 256.0f);
    j = columnBlurJob(640, FormatRGBA8);  // r = 2, q = 128/256
    EXPECT_EQ(j.opcode, OpColumnBoxRgba);
    EXPECT_EQ(j.params.words[0], 2u);
    // The box is 2 * 640 / 256 + 1 = 6 rows wide, and the words come to 21931 and 10966. For a
    // constant 255 the five full rows sum to 1275 and the two edge rows to 510; the high halves of
    // the products are 426 and 85, and (426 + 85) >> 1 = 255.
    EXPECT_EQ(j.params.words[1], uint32_t(33686020.0 / 1536.0 + 0.5));
    EXPECT_EQ(j.params.words[2], uint32_t(128 * 65793.01 / 768.0 + 0.5));
    j = columnBlurJob(32768, FormatRGBA8);  // r = 128: float path
    EXPECT_EQ(j.params.words[0], 128u);
    // On the float path the word is the plain reciprocal of the box width, here 2 * 128 + 1 = 257
    // rows.
    EXPECT_EQ(asFloat(j.params.words[1]), 1.0f / 257.0f);
}

// ----- kernels against the references ------------------------------------------------------------

struct Shape {
    // Base-2 logarithms of the sides: {5, 8} is 32 pixels wide and 256 high.
    uint32_t log2W, log2H;
};

// Runs the family-1 kernels and the scalar reference on the same random source and demands equal
// bytes, float path included. A change to the order of float operations in one of the two can
// therefore fail this test even when the result looks the same.
TEST(ColumnBoxBlur, KernelsMatchTheReferenceBitForBit) {
    const Shape shapes[] = {{4, 4}, {5, 8}, {8, 5}, {11, 4}, {4, 11}, {6, 9}};
    // 0, fractional below a pixel, exactly one pixel, just past it, integer limit edges, float path,
    // the cap (a box wider than the column).
    const uint32_t radii[] = {0, 77, 256, 257, 300, 512, 1000, 127 * 256 + 255, 128 * 256, 128 * 256 + 77, 5000, 1u << 15};
    // Advances with each image, so that no two combinations share their pixels, while a failing
    // one still repeats from run to run.
    uint32_t seed = 1;
    for (uint32_t format : {uint32_t(FormatL16), uint32_t(FormatRGBA8)})
        for (const Shape& s : shapes)
            for (uint32_t radius : radii) {
                // 128 << log2H is the cap 2^(log2H + 7) that blurRadius applies, so larger radii
                // cannot come from it. For 16 rows the cap is 2048 and 5000 is skipped; for 256
                // rows 32768 stays in, a box of 257 rows.
                if (radius > (128u << s.log2H)) continue;
                for (uint32_t options : {0u, ColumnNoWrap}) {
                    TestImage src(s.log2W, s.log2H, format), fast(s.log2W, s.log2H, format),
                        ref(s.log2W, s.log2H, format);
                    fillRandom(src, seed++);
                    runColumn(kFamily1, radius, format, options, src.get(), fast.get());
                    // Same inputs as the plan made inside runColumn, hence the same opcode and
                    // words for the reference.
                    const ColumnBlurJob plan = columnBlurJob(radius, format);
                    columnBlurReference(plan.opcode, plan.params, options, src.get(), ref.get());
                    // Compares the raw tiled storage, so a pixel written to the wrong place fails
                    // just as a wrong value does. ASSERT ends the test at the first mismatch.
                    ASSERT_EQ(memcmp(fast->data, ref->data, fast.bytes()), 0)
                        << "format " << format << " size " << s.log2W << "x" << s.log2H << " R " << radius
                        << " options " << options;
                }
            }
}

// Covers sums that run down many rows, where a slip in a running total would have room to build
// up. In RGBA8, 127 * 256 = 32512 still takes the integer words and 200 * 256 + 3 = 51203 the
// float ones.
TEST(ColumnBoxBlur, LongColumnsMatchTheReference) {
    // 2048 rows, both formats, radii on both sides of the integer limit.
    for (uint32_t format : {uint32_t(FormatL16), uint32_t(FormatRGBA8)})
        for (uint32_t radius : {2u * 256 + 100, 127u * 256, 200u * 256 + 3}) {
            TestImage src(5, 11, format), fast(5, 11, format), ref(5, 11, format);
            fillRandom(src, radius + format);
            // Two bands instead of the default three, which splits the work at other columns than
            // the test above.
            runColumn(kFamily1, radius, format, 0, src.get(), fast.get(), 2);
            const ColumnBlurJob plan = columnBlurJob(radius, format);
            columnBlurReference(plan.opcode, plan.params, 0, src.get(), ref.get());
            ASSERT_EQ(memcmp(fast->data, ref->data, fast.bytes()), 0) << format << " R " << radius;
        }
}

// ----- worked numbers ----------------------------------------------------------------------------

TEST(ColumnBoxBlur, ZeroRadiusPassesTheImageThrough) {
    for (uint32_t format : {uint32_t(FormatL16), uint32_t(FormatRGBA8)}) {
        TestImage src(6, 5, format), dst(6, 5, format);
        fillRandom(src, 99);
        // Goes straight to the kernel with the words 65535 and 0. The expected node result below
        // copies the image when a radius is 0, so this is where the identity of the kernel itself
        // gets checked.
        runColumn(kFamily1, 0, format, 0, src.get(), dst.get());
        EXPECT_EQ(memcmp(src->data, dst->data, src.bytes()), 0) << format;
    }
}

TEST(ColumnBoxBlur, ConstantImagesFollowTheFormulas) {
    // The L16 box keeps every constant; the L16 three-tap truncates its two products separately
    // (2 becomes 1 with c = 21845); the RGBA8 integer box may move a constant by one, its float
    // path keeps it.
    struct Case {
        // Both value and expect are whole pixels: 16 bits used for L16, four packed channels for
        // RGBA8, so one RGBA8 row checks several channel values at once.
        uint32_t format, radius, value, expect;
    } cases[] = {
        {FormatL16, 256, 2, 1},         {FormatL16, 256, 32767, 32767}, {FormatL16, 100, 1000, 1000},
        {FormatL16, 300, 12345, 12345}, {FormatL16, 5000, 32767, 32767}, {FormatL16, 1u << 15, 7, 7},
        {FormatRGBA8, 512, 0x64FF0100, 0x64FF0100},                     // (511 + 0) >> 1 = 255 for 255
        {FormatRGBA8, 640, 0x80808080, 0x80808080},
        {FormatRGBA8, 40000, 0x01FE7F00, 0x01FE7F00},
    };
    // Rows beyond the edge hold the same value whether they wrap or repeat, so both edge modes
    // must give the same constant.
    for (const Case& c : cases)
        for (uint32_t options : {0u, ColumnNoWrap}) {
            TestImage src(5, 6, c.format), dst(5, 6, c.format), expect(5, 6, c.format);
            fillConstant(src, c.value);
            fillConstant(expect, c.expect);
            runColumn(kFamily1, c.radius, c.format, options, src.get(), dst.get());
            EXPECT_EQ(memcmp(dst->data, expect->data, dst.bytes()), 0) << c.format << " R " << c.radius;
        }
    // The integer RGBA8 box, channel by channel against (mulhi(S, N) + mulhi(E, W)) >> 1.
    const uint32_t radius = 3 * 256 + 200;
    const ColumnBlurJob plan = columnBlurJob(radius, FormatRGBA8);
    // Steps of 17 reach both ends of the range: 0, 17, 34 and so on up to 255.
    for (uint32_t v = 0; v < 256; v += 17) {
        TestImage src(4, 5, FormatRGBA8), dst(4, 5, FormatRGBA8);
        // The multiplication copies v into all four bytes: 17 becomes 0x11111111.
        fillConstant(src, v * 0x01010101u);
        runColumn(kFamily1, radius, FormatRGBA8, 0, src.get(), dst.get());
        // Radius 968 is r = 3 with a fraction of 200/256. S sums the 2 * 3 + 1 = 7 full rows and E
        // the two partial rows beyond them, which on a constant image are 7v and 2v.
        const uint32_t s = 7 * v, e = 2 * v;
        const uint32_t want = (((s * plan.params.words[1]) >> 16) + ((e * plan.params.words[2]) >> 16)) >> 1;
        EXPECT_EQ(dst->data[0], want) << v;
        // Subtracts the smaller from the larger, as the unsigned difference would otherwise wrap
        // around when want is below v.
        EXPECT_LE(want > v ? want - v : v - want, 1u) << v;
    }
}

TEST(ColumnBoxBlur, EdgesRepeatWithoutWrapAndWrapWithIt) {
    // A single bright row 0 in a dark L16 image: with wrap the last row sees it, clamped it does not,
    // and row 0 is brighter clamped (it repeats itself above the edge).
    TestImage src(4, 5, FormatL16), wrap(4, 5, FormatL16), clamp(4, 5, FormatL16);
    // Width 2^4 gives 16 columns. Only this row is written, so the zeros expected below depend on
    // a fresh TestImage starting out dark.
    for (uint32_t x = 0; x < 16; ++x) {
        const uint16_t v = 30000;
        // Pixels lie in tiles, so the position comes from tiledPixelIndex with the log2 width; the
        // factor 2 is the size of an L16 pixel.
        memcpy(src->data + 2 * tiledPixelIndex(x, 0, 4), &v, 2);
    }
    // Radius 512 is exactly r = 2 with no fraction, so each result is the mean of five rows.
    runColumn(kFamily1, 512, FormatL16, 0, src.get(), wrap.get());
    runColumn(kFamily1, 512, FormatL16, ColumnNoWrap, src.get(), clamp.get());
    // Row 31 reads rows 29 to 33; 32 and 33 wrap to 0 and 1, so one of the five is bright.
    EXPECT_EQ(pixel16(wrap.get(), 3, 31), 6000u);  // 30000 / 5
    // Here rows 32 and 33 repeat the dark row 31, and the bright row is out of reach.
    EXPECT_EQ(pixel16(clamp.get(), 3, 31), 0u);
    // Row 0 reads rows 30, 31, 0, 1 and 2, again with one bright row among the five.
    EXPECT_EQ(pixel16(wrap.get(), 3, 0), 6000u);
    EXPECT_EQ(pixel16(clamp.get(), 3, 0), 18000u);  // rows -2, -1, 0 all read row 0
}

// The kernel must notice that the source does not match its target before it reads a pixel, and
// still has to write the target, so that later steps never see leftover memory.
TEST(ColumnBoxBlur, UnfitOperandsGiveZerosInsteadOfReads) {
    // Source of another shape, another format, or without pixels: the target's columns become 0.
    for (int c = 0; c < 3; ++c) {
        TestImage dst(5, 5, FormatL16);
        // A pattern other than zero proves that the zeros found afterwards were written by the
        // job.
        memset(dst->data, 0xAB, dst.bytes());
        TestImage other(c == 0 ? 6 : 5, 5, c == 1 ? FormatRGBA8 : FormatL16);
        if (c == 2) {
            // The pointer is cleared together with the free, so that neither the kernel nor a
            // later release of the image can touch the old block.
            free(other->data);
            other->data = nullptr;
        }
        runColumn(kFamily1, 1000, FormatL16, 0, other.get(), dst.get());
        std::vector<uint8_t> zeros(dst.bytes(), 0);
        EXPECT_EQ(memcmp(dst->data, zeros.data(), zeros.size()), 0) << c;
    }
}

// ----- the node end to end -----------------------------------------------------------------------

// What the node's four jobs give, from the references: columns, transpose, columns, transpose back.
void expectedBlur(const ImageBuffer* src, float ix, float iy, float amount, uint32_t tiling, ImageBuffer* out) {
    const uint32_t f = imageFormat(src), w = src->log2Width, h = src->log2Height;
    // Each axis uses its own side length, so equal intensities give different radii on a picture
    // that is not square. With 64 x 32, intensity (1, 0.5) and amount 3, rx is 192 - 127.5 = 64
    // after truncation, while ry is 48 - 127.5, below zero and so 0.
    const uint32_t ry = blurRadius(h, iy, amount), rx = blurRadius(w, ix, amount);
    // t2 and t3 swap width and height because they hold the transposed picture.
    TestImage t1(w, h, f), t2(h, w, f), t3(h, w, f);
    if (ry > 0) {
        const ColumnBlurJob j = columnBlurJob(ry, f);
        // Bit 1 of tiling, value 2, stands for vertical wrapping; without it the columns repeat
        // their edge rows.
        columnBlurReference(j.opcode, j.params, (tiling & 2) ? 0 : ColumnNoWrap, src, t1.get());
    } else {
        memcpy(t1->data, src->data, t1.bytes());
    }
    if (rx == 0) {
        // With no horizontal radius the picture after the vertical pass is already the result, and
        // both transposes are left out.
        memcpy(out->data, t1->data, t1.bytes());
        return;
    }
    test::transposeTiled(t1.get(), t2.get());
    const ColumnBlurJob j = columnBlurJob(rx, f);
    // The columns of the transposed picture are the rows of the original, so this pass looks at
    // the horizontal bit, value 1.
    columnBlurReference(j.opcode, j.params, (tiling & 1) ? 0 : ColumnNoWrap, t2.get(), t3.get());
    test::transposeTiled(t3.get(), out);
}

// The nodes cover the ways to give a blur its settings: expressions over the inputs, plain
// numbers, a pair or a single value for both axes, and fields left out. Both sources are outputs
// too, so that the test can start its reference from the very pixels the engine blurred. The order
// of the outputs fixes the indices used in the test below.
const char* kBlurGraph = R"json({
  "inputs": [{"name": "amt", "id": 1, "type": "float", "default": 3},
             {"name": "soft", "id": 2, "type": "float", "default": 0.5}],
  "nodes": [
    {"name": "src", "type": "pixel", "format": "colour", "size": [64, 32],
     "program": "vec4(value(x * 40, y * 40), value(x * 13 + 5, y * 29), fbm(x * 9, y * 9, 3), value(x * 70, y * 3))"},
    {"name": "grey", "type": "pixel", "format": "grey", "size": [32, 128], "program": "value(x * 30, y * 90)"},
    {"name": "b_expr", "type": "blur", "size": [64, 32], "inputs": ["src"], "intensity": "vec2(1, soft)",
     "amount": "amt", "tile": "x"},
    {"name": "b_vertical", "type": "blur", "size": [64, 32], "inputs": ["src"], "intensity": [0, 1],
     "amount": 40, "tile": "none"},
    {"name": "b_none", "type": "blur", "size": [64, 32], "inputs": ["src"], "intensity": 0},
    {"name": "b_wide", "type": "blur", "size": [64, 32], "inputs": ["src"], "intensity": "soft * 2",
     "amount": 300},
    {"name": "g_blur", "type": "blur", "size": [32, 128], "inputs": ["grey"], "intensity": [2, 0.25],
     "amount": 7, "tile": "y"}
  ],
  "outputs": [
    {"id": 1, "node": "src", "format": "rgba8"},
    {"id": 2, "node": "b_expr", "format": "rgba8"},
    {"id": 3, "node": "b_vertical", "format": "rgba8"},
    {"id": 4, "node": "b_none", "format": "rgba8"},
    {"id": 5, "node": "b_wide", "format": "rgba8"},
    {"id": 6, "node": "grey", "format": "l16"},
    {"id": 7, "node": "g_blur", "format": "l16"}
  ]
})json";

// Renders the graph once and rebuilds each blur from the rendered source with expectedBlur. The
// parameters are restated by hand in the table, so an edit to the graph has to be repeated there.
TEST(BlurNode, CompiledGraphsRenderAsTheReferencePipeline) {
    const std::vector<test::Rendered> out = test::renderGraph(kBlurGraph);
    ASSERT_EQ(out.size(), 7u);
    TestImage src(6, 5, FormatRGBA8), grey(5, 7, FormatL16);
    // expectedBlur works on tiled images, so the rendered pictures are put into that layout first.
    // The sizes given here must match those in the graph: 2^6 x 2^5 for src and 2^5 x 2^7 for
    // grey.
    test::toTiled(out[0], src);
    test::toTiled(out[5], grey);
    struct Case {
        const char* what;
        // Index into the rendered outputs, counted from 0, and therefore one less than the id in
        // the graph.
        size_t output;
        const ImageBuffer* source;
        float ix, iy, amount;
        // Bit 0 wraps horizontally and bit 1 vertically. A node without a "tile" field is expected
        // to wrap both ways, which is 3.
        uint32_t tiling;
    } cases[] = {
        {"expressions, horizontal tiling", 1, src.get(), 1.0f, 0.5f, 3.0f, 1},
        {"vertical only, clamped", 2, src.get(), 0.0f, 1.0f, 40.0f, 0},
        {"intensity 0", 3, src.get(), 0.0f, 0.0f, 10.0f, 3},
        {"past the integer limit (float sums), capped", 4, src.get(), 1.0f, 1.0f, 300.0f, 3},
        {"grey, vertical tiling", 6, grey.get(), 2.0f, 0.25f, 7.0f, 2},
    };
    for (const Case& c : cases) {
        const ImageBuffer* s = c.source;
        TestImage got(s->log2Width, s->log2Height, imageFormat(s)), want(s->log2Width, s->log2Height, imageFormat(s));
        test::toTiled(out[c.output], got);
        expectedBlur(s, c.ix, c.iy, c.amount, c.tiling, want.get());
        EXPECT_TRUE(test::sameImage(got, want)) << c.what;
    }
    EXPECT_EQ(out[3].bytes, out[0].bytes) << "intensity 0 passes the input through";
}

// ----- malformed records -------------------------------------------------------------------------

using test::PackageBuilder;

// Writing at offset r.size() makes put32 an append.
void push32(std::vector<uint8_t>& r, uint32_t v) { PackageBuilder::put32(r, r.size(), v); }
// The inverse of asFloat. Copying bits lets NaN and the infinities go into a record unchanged.
uint32_t bitsOf(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// A uniform colour node feeding one blur record; output 0 is the blur, as RGBA8.
std::vector<uint8_t> blurPackage(uint8_t size, uint8_t byte2, uint8_t byte3, std::vector<uint32_t> words) {
    PackageBuilder b;
    // This record must be pushed first: the blur refers to it by position, as node 0.
    std::vector<uint8_t> colour = PackageBuilder::node(13, size, 3, {0});
    push32(colour, 0x80402010u);
    b.nodes.push_back(colour);
    std::vector<uint8_t> blur = PackageBuilder::node(21, size, byte2, {byte3});
    // The index of the input node, which comes ahead of the parameter words.
    push32(blur, 0);
    // Nothing checks the words against what byte2 and byte3 announce, which is what lets a test
    // build a record that ends too early.
    for (uint32_t w : words) push32(blur, w);
    b.nodes.push_back(blur);
    // The last field is the position of the blur among the nodes, 1.
    b.outputs.push_back({1, uint16_t(0 << 4 | 1), 0, 1});
    return b.bytes();
}

// Takes a package through the exported functions from context to release and copies the picture
// out. The checks are EXPECT because ASSERT returns without a value and so cannot be used in a
// function that returns one. If a step fails, the result keeps empty bytes, which allPixels
// rejects.
test::Rendered renderPackage(const std::vector<uint8_t>& bytes) {
    test::Rendered img;
    MorvaContext* ctx = nullptr;
    MorvaHandle* h = nullptr;
    EXPECT_EQ(morvaContextInit(&ctx), MorvaSuccess);
    // Declared at function level, so the package bytes remain valid until after the handle is
    // released.
    test::AlignedBytes pkg(bytes);
    EXPECT_EQ(morvaHandleInit(&h, ctx, pkg.data, pkg.size, nullptr), MorvaSuccess);
    if (h) {
        const uint32_t o = 0;
        EXPECT_EQ(morvaHandlePushOutputs(h, 0, &o, 1, nullptr), MorvaSuccess);
        EXPECT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
        // Zeroed, so that buffer is null if fetching the output fails.
        MorvaOutputResult r{};
        EXPECT_EQ(morvaHandleGetOutputs(h, 0, 0, 1, &r), MorvaSuccess);
        if (r.buffer) {
            img.width = r.width;
            img.height = r.height;
            img.unit = 4;
            const uint8_t* p = static_cast<const uint8_t*>(r.buffer);
            // The copy has to come before the texture goes back to the context. Widening to size_t
            // first keeps the product from overflowing 32 bits.
            img.bytes.assign(p, p + size_t(r.width) * r.height * 4);
            morvaContextTextureRelease(ctx, &r);
        }
        EXPECT_EQ(morvaHandleRelease(h), MorvaSuccess);
    }
    EXPECT_EQ(morvaContextRelease(ctx), MorvaSuccess);
    return img;
}

// An empty picture counts as a failure; otherwise a render that gave nothing would pass for every
// colour.
bool allPixels(const test::Rendered& r, uint32_t word) {
    if (r.bytes.empty()) return false;
    for (size_t i = 0; i < r.bytes.size(); i += 4)
        if (memcmp(r.bytes.data() + i, &word, 4) != 0) return false;
    return true;
}

// The source is one uniform colour, so the pixel check tells a zero image from a kept colour; it
// does not measure how wide a box was used.
TEST(BlurNode, MalformedRecordsGiveAZeroImageOrTheDocumentedClamp) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        // In these rows byte2 is 0 for no intensity, 1 for two float words and 2 for a code
        // offset, and bit 3 of byte3 announces an amount. Size holds a log2 side in each half:
        // 0x55 is 32 x 32.
        uint8_t size, byte2, byte3;
        std::vector<uint32_t> words;
        uint32_t width, height;
        uint32_t pixel;  // every pixel of the result
    } cases[] = {
        // intensity from a routine at an offset past the code section: zero image
        {"code offset past the package", 0x55, 2, 0, {0x7FFFFFF0u}, 32, 32, 0},
        // two intensity words and an amount announced; the record ends (with its padding) before them
        {"words past the package", 0x55, 1, 1 << 3, {}, 32, 32, 0},
        {"NaN intensity: no blur", 0x55, 1, 0, {bitsOf(nan), bitsOf(nan)}, 32, 32, 0x80402010u},
        {"NaN amount: no blur", 0x55, 0, 1 << 3, {bitsOf(nan)}, 32, 32, 0x80402010u},
        {"infinite intensity: the widest box", 0x55, 1, 1 << 3, {bitsOf(inf), bitsOf(inf), bitsOf(inf)}, 32, 32,
         0x80402010u},
        {"negative infinite amount: no blur", 0x55, 0, 1 << 3, {bitsOf(-inf)}, 32, 32, 0x80402010u},
        {"size 0 is clamped to 16 x 16", 0x00, 1, 0, {bitsOf(2.0f), bitsOf(2.0f)}, 16, 16, 0x80402010u},
    };
    for (const Case& c : cases) {
        const test::Rendered r = renderPackage(blurPackage(c.size, c.byte2, c.byte3, c.words));
        EXPECT_EQ(r.width, c.width) << c.what;
        EXPECT_EQ(r.height, c.height) << c.what;
        EXPECT_TRUE(allPixels(r, c.pixel)) << c.what;
    }
}

// ----- the compiler's writers --------------------------------------------------------------------

TEST(BlurWriters, RefuseValuesTheEngineWouldMisread) {
    // Head, node and tail are joined as text. Two grey sources are there so that a row can offer
    // one input too many, and the tail asks for a node called "n", which each row must therefore
    // define.
    const std::string head =
        R"j({"nodes": [{"name": "src", "type": "pixel", "format": "grey", "size": 64, "program": "x"},
                      {"name": "src2", "type": "pixel", "format": "grey", "size": 64, "program": "y"}, )j";
    const std::string tail = R"j(], "outputs": [{"id": 1, "node": "n", "format": "l16"}]})j";
    struct Case {
        const char* node;
        const char* message;  // part of the error; null when the graph compiles
    } cases[] = {
        {R"j({"name": "n", "type": "blur", "inputs": ["src"], "intensity": [1, 0.5], "amount": 4})j", nullptr},
        {R"j({"name": "n", "type": "blur", "inputs": ["src"], "intensity": "x_scale", "amount": "2"})j", "unknown name"},
        {R"j({"name": "n", "type": "blur", "inputs": ["src"], "intensity": "vec2(1, 2)"})j", nullptr},
        {R"j({"name": "n", "type": "blur", "inputs": ["src"], "intensity": "0.5 * 3"})j", nullptr},
        {R"j({"name": "n", "type": "blur", "inputs": ["src", "src2"]})j", "reads one image"},
        {R"j({"name": "n", "type": "blur", "inputs": ["src"], "intensity": -1})j", "must lie in"},
        {R"j({"name": "n", "type": "blur", "inputs": ["src"], "intensity": [1, 2, 3]})j", "[x, y]"},
        {R"j({"name": "n", "type": "blur", "inputs": ["src"], "amount": 1e39})j", "must lie in"},
        {R"j({"name": "n", "type": "blur", "inputs": ["src"], "amount": "vec2(1, 2)"})j", "must be a float"},
        {R"j({"name": "n", "type": "blur", "inputs": ["src"], "tile": "diagonal"})j", "is one of"},
        {R"j({"name": "n", "type": "blur", "inputs": ["src"], "angle": 0.1})j", "angle"},
        {R"j({"name": "n", "type": "directional_blur", "inputs": ["src"], "angle": "x_angle"})j", "unknown name"},
        {R"j({"name": "n", "type": "directional_blur", "inputs": ["src"], "angle": -0.3, "amount": 20})j", nullptr},
        {R"j({"name": "n", "type": "directional_blur", "inputs": ["src"], "angle": 1e40})j", "must lie in"},
        {R"j({"name": "n", "type": "directional_blur", "inputs": ["src"], "amount": -2})j", "must lie in"},
        {R"j({"name": "n", "type": "directional_blur", "inputs": []})j", "reads one image"},
    };
    // Rows with 1e39 or 1e40 exceed the largest float, about 3.4e38, and would turn into infinity
    // if narrowed without a range check.
    for (const Case& c : cases) {
        const std::string graph = head + c.node + tail;
        // Declared inside the loop, so it starts empty for each row; staying empty means that the
        // graph compiled.
        std::string error;
        try {
            authoring::compileGraph(graph, "writers.json");
        } catch (const std::exception& e) {
            error = e.what();
        }
        // Leaving out the braces works because the gtest macros guard against a dangling else. The
        // message is matched as a substring, so its wording may change around the quoted part.
        if (!c.message)
            EXPECT_EQ(error, "") << c.node;
        else
            EXPECT_NE(error.find(c.message), std::string::npos) << c.node << " gave: " << error;
    }
}

}  // namespace
}  // namespace morva
