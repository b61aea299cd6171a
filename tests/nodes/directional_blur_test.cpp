// Directional blur: the reduction of an angle to column work, and the sheared column blur and row
// shear kernels bit-exact against their scalar references.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "format/tiled.h"
#include "nodes/filters/blur.h"
#include "nodes/filters/directional_blur.h"
#include "nodes/blur_render.h"
#include "support/kernel_runner.h"
#include "support/package_builder.h"

namespace morva {
namespace {

using test::TestImage;
using test::fillConstant;
using test::fillRandom;
using test::pixel16;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ----- planning ----------------------------------------------------------------------------------

TEST(DirectionalPlan, ReducesEachAngleToItsPath) {
    // Both elements of a pair are the strength on the x and y axes. With amount 10 the pair small
    // gives 0.1 * 10/256 = 1/256 of a 256-pixel axis, one pixel; less the half pixel that the plan
    // takes off, half a pixel is left, which is why that case must land on the three-tap path.
    const float unit[2] = {1.0f, 1.0f}, small[2] = {0.1f, 0.1f}, none[2] = {0.0f, 0.0f};
    // An infinite strength must end in the radius limit and still give a usable slope; the ratio
    // of two infinite extents would be NaN.
    const float huge[2] = {kInf, kInf};
    struct Case {
        const char* what;
        uint32_t log2W, log2H, format, tiling;
        const float* intensity;
        float amount, angle;
        DirectionalPath path;
        bool horizontal;
    } cases[] = {
        {"angle 0 is horizontal", 8, 8, FormatL16, 3, unit, 10, 0.0f, DirectionalPath::AxisAligned, true},
        {"angle 0.25 is vertical", 8, 8, FormatL16, 3, unit, 10, 0.25f, DirectionalPath::AxisAligned, false},
        {"angle 0.5 is horizontal", 8, 7, FormatRGBA8, 0, unit, 10, 0.5f, DirectionalPath::AxisAligned, true},
        {"45 degrees, square grey, tiled", 8, 8, FormatL16, 3, unit, 10, 0.125f, DirectionalPath::IntegerShear, false},
        {"45 degrees, colour, tiled", 8, 8, FormatRGBA8, 3, unit, 10, 0.125f, DirectionalPath::RowShear, false},
        {"45 degrees, grey, not square", 9, 8, FormatL16, 3, unit, 10, 0.125f, DirectionalPath::RowShear, true},
        {"30 degrees, tiled", 8, 8, FormatL16, 3, unit, 10, 1.0f / 12, DirectionalPath::RowShear, true},
        {"30 degrees, no tiling", 8, 8, FormatRGBA8, 0, unit, 10, 1.0f / 12, DirectionalPath::Affine, true},
        {"60 degrees, only vertical tiling", 8, 8, FormatL16, 2, unit, 10, 1.0f / 6, DirectionalPath::Affine, false},
        {"below a pixel, slanted", 8, 8, FormatL16, 3, small, 10, 0.1f, DirectionalPath::ThreeTap, true},
        {"amount 0", 8, 8, FormatL16, 3, unit, 0, 0.1f, DirectionalPath::PassThrough, false},
        {"intensity 0", 8, 8, FormatRGBA8, 3, none, 10, 0.1f, DirectionalPath::PassThrough, false},
        {"NaN angle", 8, 8, FormatL16, 3, unit, 10, kNaN, DirectionalPath::PassThrough, false},
        {"infinite angle", 8, 8, FormatL16, 3, unit, 10, kInf, DirectionalPath::PassThrough, false},
        {"NaN amount", 8, 8, FormatL16, 3, unit, kNaN, 0.1f, DirectionalPath::PassThrough, false},
        {"infinite intensity, slanted", 8, 8, FormatL16, 0, huge, 10, 0.1f, DirectionalPath::AxisAligned, false},
        {"no tiling across 16384 pixels", 14, 12, FormatRGBA8, 0, unit, 10, 0.2f, DirectionalPath::RowShear, false},
    };
    for (const Case& c : cases) {
        const DirectionalPlan p = planDirectionalBlur(c.log2W, c.log2H, c.format, c.tiling, c.intensity, c.amount, c.angle);
        EXPECT_EQ(int(p.path), int(c.path)) << c.what;
        // A pass-through plan has no blur axis, so its direction is not compared. The slope below
        // is checked for that path too, since NaN and infinite angles end there.
        if (p.path != DirectionalPath::PassThrough) {
            EXPECT_EQ(p.horizontal, c.horizontal) << c.what;
        }
        EXPECT_TRUE(std::isfinite(p.slope)) << c.what;
    }
}

TEST(DirectionalPlan, WorkedNumbers) {
    // 256 x 256, intensity 1, amount 10, 30 degrees: k = 10/256, e = k - 0.5/256 = 9.5/256 on both
    // axes, ex = e cos 30, ey = e sin 30; horizontal, L = gx = 9.5 cos 30 = 8.227 px, R = 2106,
    // w = ey / ex = tan 30 = 0.57735.
    const float unit[2] = {1.0f, 1.0f};
    DirectionalPlan p = planDirectionalBlur(8, 8, FormatL16, 3, unit, 10.0f, 1.0f / 12);
    EXPECT_TRUE(p.horizontal);
    // The expected radius repeats the float arithmetic and its truncation, since the plan must
    // match exactly: 9.5 * 0.8660 = 8.227 pixels, times 256 is 2106.2, so 2106.
    EXPECT_EQ(p.radius, uint32_t(9.5f * std::cos(6.28318531f / 12) * 256.0f));
    EXPECT_NEAR(p.slope, 0.57735f, 1e-5f);
    // Slopes are steps of 1/65536 pixel for each row. The forward slope rounds: 0.57735 * 65536 =
    // 37837.2, plus 0.5, is cut to 37837.
    EXPECT_EQ(p.slope16, int32_t(p.slope * 65536.0f + 0.5f));
    // The way back has no rounding term, and the conversion cuts toward zero: -37837.2 becomes
    // -37837. Here the two words are exact opposites, so the second shear undoes the first.
    EXPECT_EQ(p.backSlope16, int32_t(-p.slope * 65536.0f));
    // The radius never exceeds half the blur axis minus one pixel: 2^8 / 2 - 1 = 127 pixels.
    const float huge[2] = {1e6f, 1e6f};
    p = planDirectionalBlur(8, 5, FormatRGBA8, 0, huge, 10.0f, 0.25f);
    EXPECT_FALSE(p.horizontal);
    // The limit belongs to the axis being blurred. The same 256 x 32 target allows 15 pixels when
    // the blur is vertical and 127 when it is horizontal.
    EXPECT_EQ(p.radius, 15u * 256);  // along the 32-pixel height: 16 - 1
    p = planDirectionalBlur(8, 5, FormatRGBA8, 0, huge, 10.0f, 0.0f);
    EXPECT_EQ(p.radius, 127u * 256);
    // Non-square slope: w counts pixels, ratio * 2^(a - d).
    p = planDirectionalBlur(9, 8, FormatL16, 0, unit, 10.0f, 0.2f);
    EXPECT_FALSE(p.horizontal);
    // The half pixel taken off is half of each axis's own pixel, 0.5/512 across and 0.5/256 down,
    // so the two extents differ slightly before the angle is applied. The ratio is about 0.333,
    // and 512 columns against 256 rows double it to a slope of about 0.667 columns for each row.
    const float k = 10.0f / 256, exv = (k - 0.5f / 512) * std::cos(0.2f * 6.28318531f),
                eyv = (k - 0.5f / 256) * std::sin(0.2f * 6.28318531f);
    EXPECT_NEAR(p.slope, exv / eyv * 2.0f, 1e-5f);
}

TEST(DirectionalPlan, ShearedWordsFollowTheRadius) {
    // For colour the words are integers. Radius 2106 is 8 whole pixels (2048) and 58/256 of
    // another: r = 8, norm = 16776960 / 4468 rounded to 3755, and edge = 59 << 8 = 15104.
    ShearedBlurParams p = shearedBlurParams(2106, FormatRGBA8, 37837);
    EXPECT_EQ(p.r, 8u);
    EXPECT_EQ(p.norm, uint32_t(16776960.0 / (2 * 2106 + 256) + 0.5));
    EXPECT_EQ(p.edge, uint32_t((2106 & 0xFF) + 1) << 8);
    EXPECT_EQ(p.slope, 37837);
    p = shearedBlurParams(100, FormatL16, -5);
    // For grey the same two words hold float bit patterns, so they are copied out and not
    // converted. A three-tap has weight 1 in the middle and q = 100/256 on either side; the sum is
    // 456/256 and n is its inverse, which keeps the brightness unchanged.
    float n, q;
    memcpy(&n, &p.norm, 4);
    memcpy(&q, &p.edge, 4);
    EXPECT_EQ(p.r, 0u);
    EXPECT_EQ(n, 256.0f / 456.0f);
    EXPECT_EQ(q, 100.0f / 256.0f);
}

// ----- sheared column blurs ----------------------------------------------------------------------

void runSheared(const KernelEntry* table, uint32_t opcode, const ShearedBlurParams& p, uint32_t options, ImageBuffer* src,
                ImageBuffer* dst) {
    // The low byte of the opcode picks the row of the family table, so the table passed in must
    // belong to the opcode's family. Parameters and options have to be in the job before the bands
    // run.
    auto job = test::makeTestJob(table[opcode & 0xFF].kernel, opcode, dst, src);
    memcpy(job->params, &p, sizeof p);
    job->jobOptions = options;
    test::runBands(job.get(), 3, true);
}

TEST(ShearedColumnBlur, KernelsMatchTheReferenceBitForBit) {
    struct Shape {
        uint32_t log2W, log2H;
    } shapes[] = {{4, 4}, {6, 5}, {5, 7}, {11, 4}, {4, 10}};
    // In columns for each row: exactly one either way, the 30 degree slope either way, the
    // smallest step there is, about three columns (-200000 / 65536 = -3.05), and a shallow one.
    const int32_t slopes[] = {65536, -65536, 37837, -37837, 1, -200000, 6000};
    // Radii count 1/256 pixel. Values below 256 take the three-tap kernels, and 256 is the first
    // to take the box. The last two are there for tall images.
    const uint32_t radii[] = {0, 100, 255, 256, 700, 3000, 127 * 256 + 200, 130 * 256};
    uint32_t seed = 7;
    for (uint32_t format : {uint32_t(FormatL16), uint32_t(FormatRGBA8)})
        for (const Shape& s : shapes)
            for (uint32_t radius : radii) {
                // Skips windows whose whole-pixel radius exceeds the image height. With 128 rows
                // the radius of 127 pixels still runs and 130 does not; only the 1024-row shape
                // reaches 130.
                if ((radius >> 8) > (1u << s.log2H)) continue;
                // The seed advances once for each slope, so the seven slopes of one format, shape
                // and radius cover all four option values. Removing slopes until fewer than four
                // are left would lose some combinations.
                for (int32_t slope : slopes) {
                    // Each case takes one of the four wrap combinations in turn.
                    const uint32_t options = seed % 4;
                    {
                        const bool threeTap = radius < 256;
                        const uint32_t opcode = threeTap ? (format == FormatL16 ? OpShearedThreeTapL16 : OpShearedThreeTapRgba)
                                                         : (format == FormatL16 ? OpShearedBoxL16 : OpShearedBoxRgba);
                        // The box also writes double-wide targets (no wrap across).
                        const uint32_t tw = s.log2W + (!threeTap && (options & ShearNoWrapAcross) ? 1 : 0);
                        // The kernel and the reference write to separate images of one shape, so
                        // the raw tiled bytes can be compared without converting either.
                        TestImage src(s.log2W, s.log2H, format), fast(tw, s.log2H, format), ref(tw, s.log2H, format);
                        fillRandom(src, seed++);
                        const ShearedBlurParams p = shearedBlurParams(radius, format, slope);
                        runSheared(kFamily4, opcode, p, options, src.get(), fast.get());
                        // The reference gets the same opcode, parameter words and options as the
                        // kernel, so a wrong parameter word would not show here; the worked
                        // numbers above check those.
                        shearedBlurReference(opcode, p, options, src.get(), ref.get());
                        ASSERT_EQ(memcmp(fast->data, ref->data, fast.bytes()), 0)
                            << "format " << format << " " << s.log2W << "x" << s.log2H << " R " << radius << " slope "
                            << slope << " options " << options;
                    }
                }
            }
}

TEST(ShearedColumnBlur, ConstantImagesStayConstantThroughTheBox) {
    for (uint32_t format : {uint32_t(FormatL16), uint32_t(FormatRGBA8)})
        for (uint32_t value : {0u, 1u, 200u, 255u, 32767u}) {
            // A colour channel is one byte, so 32767 is only meaningful for grey.
            if (format == FormatRGBA8 && value > 255) continue;
            // The multiplication repeats the byte in all four channels: 200 (0xC8) becomes
            // 0xC8C8C8C8.
            const uint32_t word = format == FormatL16 ? value : value * 0x01010101u;
            // 300 is just over one pixel. 40000 is 156 whole pixels each way, a window of at least
            // 313 rows over an image of 256, so some rows are counted more than once and the
            // normalisation must still return the exact value.
            for (uint32_t radius : {300u, 2106u, 40000u}) {
                TestImage src(5, 8, format), dst(5, 8, format), expect(5, 8, format);
                fillConstant(src, word);
                fillConstant(expect, word);
                const uint32_t opcode = format == FormatL16 ? OpShearedBoxL16 : OpShearedBoxRgba;
                runSheared(kFamily4, opcode, shearedBlurParams(radius, format, 37837), 0, src.get(), dst.get());
                EXPECT_EQ(memcmp(dst->data, expect->data, dst.bytes()), 0) << format << " " << value << " R " << radius;
            }
        }
}

// The slope is deliberately not zero. Only the outer taps are displaced by it, and at weight 0
// their position must not matter.
TEST(ShearedColumnBlur, ZeroRadiusThreeTapKeepsGreyPixels) {
    // R = 0: neighbour weight 0 and n = 1, so out = trunc(p * 1.0) = p.
    TestImage src(5, 5, FormatL16), dst(5, 5, FormatL16);
    fillRandom(src, 3);
    runSheared(kFamily4, OpShearedThreeTapL16, shearedBlurParams(0, FormatL16, 40000), 0, src.get(), dst.get());
    EXPECT_EQ(memcmp(src->data, dst->data, src.bytes()), 0);
}

TEST(ShearedColumnBlur, AWholePixelSlopeFollowsTheDiagonal) {
    // One bright pixel at (8, 8) in a dark image; slope +1 and r = 1: target (x', y) averages the taps
    // at x' + k in rows k = y - 1 .. y + 1, so the pixel appears where x' + 8 = 8 and |y - 8| <= 1.
    TestImage src(5, 5, FormatL16), dst(5, 5, FormatL16);
    const uint16_t v = 30000;
    // Pixels are stored in tiles, so the byte position comes from the tiled index (5 is the log2
    // of the width) and not from y * width + x. Grey pixels take two bytes.
    memcpy(src->data + 2 * tiledPixelIndex(8, 8, 5), &v, 2);
    // A radius of 512 is two whole pixels with no fraction, so each result averages 2 * 2 + 1 = 5
    // rows. The bright pixel then shows in rows 6 to 10.
    runSheared(kFamily4, OpShearedBoxL16, shearedBlurParams(512, FormatL16, 65536), 0, src.get(), dst.get());
    EXPECT_EQ(pixel16(dst.get(), 0, 8), 6000u);   // 30000 / 5 (r = 2)
    EXPECT_EQ(pixel16(dst.get(), 0, 10), 6000u);
    // Row 11 is three rows away from the bright pixel, one past the window.
    EXPECT_EQ(pixel16(dst.get(), 0, 11), 0u);
    // From column 1, row 8 is read at column 9, which misses the pixel. The streak stands upright
    // in column 0 because the box leaves its result sheared; a later row shear slants it back.
    EXPECT_EQ(pixel16(dst.get(), 1, 8), 0u);
}

TEST(ShearedColumnBlur, UnfitOperandsGiveZeros) {
    // Target four times as wide, other heights, other formats.
    for (int c = 0; c < 3; ++c) {
        TestImage src(5, c == 1 ? 6 : 5, c == 2 ? FormatRGBA8 : FormatL16), dst(c == 0 ? 7 : 5, 5, FormatL16);
        // The fill makes a kernel that returns without writing fail too: an unfit job must write
        // zeros over the whole target.
        memset(dst->data, 0x5A, dst.bytes());
        runSheared(kFamily4, OpShearedBoxL16, shearedBlurParams(1000, FormatL16, 30000), 1, src.get(), dst.get());
        std::vector<uint8_t> zeros(dst.bytes(), 0);
        EXPECT_EQ(memcmp(dst->data, zeros.data(), zeros.size()), 0) << c;
    }
}

// ----- row shears --------------------------------------------------------------------------------

TEST(RowShear, KernelsMatchTheReferenceBitForBit) {
    struct Shape {
        uint32_t log2W, log2H;
    } shapes[] = {{4, 4}, {6, 5}, {5, 8}, {11, 4}};
    // Slope 0 is a plain copy or transpose. -1000000 is about -15.3 columns for each row, so on
    // the 32 x 256 image the last rows move by nearly 3900 columns and wrap round the width over a
    // hundred times.
    const int32_t slopes[] = {0, 65536, -65536, -37837, 37837, 123, -1000000};
    uint32_t seed = 11;
    for (uint32_t format : {uint32_t(FormatL16), uint32_t(FormatRGBA8)})
        for (const Shape& s : shapes)
            for (int32_t slope : slopes)
                for (uint32_t transpose : {0u, 1u}) {
                    const uint32_t opcode = format == FormatL16 ? OpRowShearL16 : OpRowShearRgba;
                    // When transposing, the target swaps the two sizes: a 2048 x 16 source needs a
                    // 16 x 2048 target.
                    const uint32_t tw = transpose ? s.log2H : s.log2W, th = transpose ? s.log2W : s.log2H;
                    TestImage src(s.log2W, s.log2H, format), fast(tw, th, format), ref(tw, th, format);
                    fillRandom(src, seed++);
                    const RowShearParams p{slope, transpose};
                    auto job = test::makeTestJob(kFamily25[opcode & 0xFF].kernel, opcode, fast.get(), src.get());
                    memcpy(job->params, &p, sizeof p);
                    test::runTiles(job.get());
                    rowShearReference(opcode, p, src.get(), ref.get());
                    ASSERT_EQ(memcmp(fast->data, ref->data, fast.bytes()), 0)
                        << format << " " << s.log2W << "x" << s.log2H << " slope " << slope << " transpose " << transpose;
                }
}

TEST(RowShear, IntegerShearMovesEachRowByItsIndex) {
    TestImage src(5, 5, FormatL16);
    fillRandom(src, 5);
    // For this opcode the first parameter word is a direction and not a slope: 1 reads from column
    // x + y, 0 from column x - y.
    for (int32_t word : {0, 1}) {
        TestImage fast(5, 5, FormatL16), ref(5, 5, FormatL16);
        const RowShearParams p{word, 0};
        auto job = test::makeTestJob(kFamily25[4].kernel, OpRowShearInteger, fast.get(), src.get());
        memcpy(job->params, &p, sizeof p);
        test::runTiles(job.get());
        rowShearReference(OpRowShearInteger, p, src.get(), ref.get());
        ASSERT_EQ(memcmp(fast->data, ref->data, fast.bytes()), 0) << word;
        // Checks positions directly, so an error shared by kernel and reference would still be
        // seen. At row 5, word 1 takes x = 31 from column 36 & 31 = 4, and word 0 takes x = 0 from
        // column 27.
        for (uint32_t y : {0u, 5u, 31u})
            for (uint32_t x : {0u, 7u, 31u})
                EXPECT_EQ(pixel16(fast.get(), x, y), pixel16(src.get(), (word ? x + y : x + 32 - y) & 31, y));
    }
}

TEST(RowShear, WrongShapesGiveZeroTiles) {
    // A transposing shear into a target of the source's own (non-square) shape.
    TestImage src(6, 5, FormatRGBA8), dst(6, 5, FormatRGBA8);
    // The source is filled with random pixels, so a kernel that sheared it anyway would leave
    // bytes that are not zero. A target that fits would be 32 x 64.
    fillRandom(src, 1);
    memset(dst->data, 0x77, dst.bytes());
    const RowShearParams p{1000, 1};
    auto job = test::makeTestJob(kFamily25[2].kernel, OpRowShearRgba, dst.get(), src.get());
    memcpy(job->params, &p, sizeof p);
    test::runTiles(job.get());
    std::vector<uint8_t> zeros(dst.bytes(), 0);
    EXPECT_EQ(memcmp(dst->data, zeros.data(), zeros.size()), 0);
}

// ----- the node end to end -----------------------------------------------------------------------

const char* kDirectionalGraph = R"json({
  "inputs": [{"name": "turn", "id": 1, "type": "float", "default": 0.0833333}],
  "nodes": [
    {"name": "src", "type": "pixel", "format": "colour", "size": 64,
     "program": "vec4(value(x * 40, y * 40), value(x * 13 + 5, y * 29), fbm(x * 9, y * 9, 3), 1)"},
    {"name": "grey", "type": "pixel", "format": "grey", "size": 64, "program": "value(x * 30, y * 50)"},
    {"name": "dot", "type": "pixel", "format": "colour", "size": 64,
     "program": "select(abs(x - 0.5) < 0.01 && abs(y - 0.5) < 0.01, vec4(1), vec4(0, 0, 0, 1))"},
    {"name": "slanted", "type": "directional_blur", "size": 64, "inputs": ["src"], "angle": "turn", "amount": 12},
    {"name": "diagonal", "type": "directional_blur", "size": 64, "inputs": ["grey"], "angle": 0.125, "amount": 10},
    {"name": "short", "type": "directional_blur", "size": 64, "inputs": ["src"], "angle": 0.1, "intensity": 0.4,
     "amount": 10},
    {"name": "still", "type": "directional_blur", "size": 64, "inputs": ["src"], "angle": 0.3, "amount": 0},
    {"name": "dot_tiled", "type": "directional_blur", "size": 64, "inputs": ["dot"], "angle": "turn", "amount": 20},
    {"name": "dot_clamped", "type": "directional_blur", "size": 64, "inputs": ["dot"], "angle": "turn", "amount": 20,
     "tile": "none"},
    {"name": "dot_steep", "type": "directional_blur", "size": 64, "inputs": ["dot"], "angle": 0.2, "amount": 40,
     "tile": "none"}
  ],
  "outputs": [
    {"id": 1, "node": "src", "format": "rgba8"},
    {"id": 2, "node": "grey", "format": "l16"},
    {"id": 3, "node": "slanted", "format": "rgba8"},
    {"id": 4, "node": "diagonal", "format": "l16"},
    {"id": 5, "node": "short", "format": "rgba8"},
    {"id": 6, "node": "still", "format": "rgba8"},
    {"id": 7, "node": "dot_tiled", "format": "rgba8"},
    {"id": 8, "node": "dot_clamped", "format": "rgba8"},
    {"id": 9, "node": "dot_steep", "format": "rgba8"}
  ]
})json";

// Rendered colour pictures are plain rows of four bytes with red first. The coordinates are not
// checked and must lie inside the picture.
uint32_t red(const test::Rendered& r, int x, int y) { return r.bytes[(size_t(y) * r.width + x) * 4]; }

TEST(DirectionalBlurNode, CompiledGraphsRenderAsTheReferencePipeline) {
    const std::vector<test::Rendered> out = test::renderGraph(kDirectionalGraph);
    // Results come in the order of the graph's output list, so out[i] has id i + 1. The count has
    // to be fatal because the code below indexes up to the last one.
    ASSERT_EQ(out.size(), 9u);
    TestImage src(6, 6, FormatRGBA8), grey(6, 6, FormatL16);
    // The rendered inputs are put back into tiled form and fed to the reference kernels, so the
    // comparison does not depend on how the pixel programs evaluate.
    test::toTiled(out[0], src);
    test::toTiled(out[1], grey);
    const float unit[2] = {1.0f, 1.0f};

    {  // 30 degrees, tiled: transpose, sheared box, transposing row shear back.
        // The size, amount and angle repeat the slanted node of the graph and must change with it.
        // Here 12/256 of 64 pixels is 3, less a half is 2.5, times cos 30 is 2.165 pixels: radius
        // 554, well inside the box range.
        const DirectionalPlan p = planDirectionalBlur(6, 6, FormatRGBA8, 3, unit, 12.0f, 0.0833333f);
        ASSERT_EQ(int(p.path), int(DirectionalPath::RowShear));
        TestImage t(6, 6, FormatRGBA8), s(6, 6, FormatRGBA8), want(6, 6, FormatRGBA8), got(6, 6, FormatRGBA8);
        test::transposeTiled(src.get(), t.get());
        shearedBlurReference(OpShearedBoxRgba, shearedBlurParams(p.radius, FormatRGBA8, p.slope16), 0, t.get(), s.get());
        // The blur kernels work down columns, so a mostly horizontal blur runs on the transposed
        // image. This one pass both removes the shear and turns the image upright again.
        rowShearReference(OpRowShearRgba, RowShearParams{p.backSlope16, 1}, s.get(), want.get());
        test::toTiled(out[2], got);
        EXPECT_TRUE(test::sameImage(got, want)) << "slanted";
    }
    {  // 45 degrees on a square grey image: integer shears around a plain column blur.
        const DirectionalPlan p = planDirectionalBlur(6, 6, FormatL16, 3, unit, 10.0f, 0.125f);
        ASSERT_EQ(int(p.path), int(DirectionalPath::IntegerShear));
        TestImage a(6, 6, FormatL16), b(6, 6, FormatL16), want(6, 6, FormatL16), got(6, 6, FormatL16);
        // For slope +1 the first shear reads (x + y, y), the column blur then averages along y,
        // and the last shear reads (x - y, y). Together a pixel averages the source at (x + k, y +
        // k), the diagonal. A negative slope swaps the two directions.
        rowShearReference(OpRowShearInteger, RowShearParams{p.slope > 0 ? 1 : 0, 0}, grey.get(), a.get());
        const ColumnBlurJob j = columnBlurJob(p.radius, FormatL16);
        columnBlurReference(j.opcode, j.params, 0, a.get(), b.get());
        rowShearReference(OpRowShearInteger, RowShearParams{p.slope < 0 ? 1 : 0, 0}, b.get(), want.get());
        test::toTiled(out[3], got);
        EXPECT_TRUE(test::sameImage(got, want)) << "diagonal";
    }
    {  // Below one pixel: the sheared three-tap on the transposed image, transposed back.
        // Intensity 0.4 with amount 10 is one pixel at this size, less a half, times cos 36: 0.40
        // pixel, or radius 103, below the 256 where the box begins.
        const float small[2] = {0.4f, 0.4f};
        const DirectionalPlan p = planDirectionalBlur(6, 6, FormatRGBA8, 3, small, 10.0f, 0.1f);
        ASSERT_EQ(int(p.path), int(DirectionalPath::ThreeTap));
        TestImage t(6, 6, FormatRGBA8), s(6, 6, FormatRGBA8), want(6, 6, FormatRGBA8), got(6, 6, FormatRGBA8);
        test::transposeTiled(src.get(), t.get());
        shearedBlurReference(OpShearedThreeTapRgba, shearedBlurParams(p.radius, FormatRGBA8, p.slope16), 0, t.get(),
                             s.get());
        // A plain transpose is enough here. The three-tap keeps its middle tap on the target pixel
        // and displaces only the neighbours, so its result is not sheared.
        test::transposeTiled(s.get(), want.get());
        test::toTiled(out[4], got);
        EXPECT_TRUE(test::sameImage(got, want)) << "short";
    }
    EXPECT_EQ(out[5].bytes, out[0].bytes) << "amount 0 returns the input";
}

TEST(DirectionalBlurNode, StreaksRunAlongTheAngleOnEveryPath) {
    const std::vector<test::Rendered> out = test::renderGraph(kDirectionalGraph);
    ASSERT_EQ(out.size(), 9u);
    // A bright 2 x 2 dot at (31..32, 31..32) smeared at 30 degrees: lit along (cos, sin), dark along the
    // mirrored direction (cos, -sin); the tiled (row shear) and untiled (affine) paths agree closely.
    const double c = std::cos(6.28318531 / 12), s = std::sin(6.28318531 / 12);
    for (size_t o : {size_t(6), size_t(7)})
        for (int d : {-3, 3}) {
            // For d = 3 this is (35, 34) and the mirrored point is (35, 30). A sign error in the
            // slope would swap the lit and the dark point.
            const int x = 32 + int(std::lround(d * c)), y = 32 + int(std::lround(d * s));
            const int xm = 32 + int(std::lround(d * c)), ym = 32 - int(std::lround(d * s));
            EXPECT_GT(red(out[o], x, y), 10u) << o << " " << d;
            EXPECT_LT(red(out[o], xm, ym), 3u) << o << " " << d;
        }
    int most = 0;
    // The two nodes differ only in tiling. The blur reaches about four pixels from a dot in the
    // middle, so no edge is involved and the remaining difference comes from the two ways of
    // resampling.
    for (size_t i = 0; i < out[6].bytes.size(); ++i)
        most = std::max(most, std::abs(int(out[6].bytes[i]) - int(out[7].bytes[i])));
    EXPECT_LE(most, 3);
    // Steeper than 45 degrees the work is not transposed; the streak still follows the angle.
    const double c2 = std::cos(0.2 * 6.28318531), s2 = std::sin(0.2 * 6.28318531);
    // At 72 degrees the point for d = 6 is (34, 38) and its mirror is (30, 38). Amount 40 reaches
    // about nine rows, so both lie within the length of the streak.
    for (int d : {-6, 6}) {
        EXPECT_GT(red(out[8], 32 + int(std::lround(d * c2)), 32 + int(std::lround(d * s2))), 10u) << d;
        EXPECT_LT(red(out[8], 32 - int(std::lround(d * c2)), 32 + int(std::lround(d * s2))), 3u) << d;
    }
}

// ----- malformed records -------------------------------------------------------------------------

using test::PackageBuilder;

// Appends one word by writing at the current end; the vector grows to hold it.
void push32(std::vector<uint8_t>& r, uint32_t v) { PackageBuilder::put32(r, r.size(), v); }
uint32_t bitsOf(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// Renders a uniform colour through one handwritten directional blur record. The words are appended
// as given, with no check against the two flag bytes, so a record can ask for more words than it
// has. A failed call leaves the picture empty, which the caller sees from its size.
test::Rendered renderDirectional(uint8_t byte2, uint8_t byte3, const std::vector<uint32_t>& words) {
    PackageBuilder b;
    std::vector<uint8_t> colour = PackageBuilder::node(13, 0x55, 3, {0});
    push32(colour, 0x80402010u);
    b.nodes.push_back(colour);
    std::vector<uint8_t> blur = PackageBuilder::node(23, 0x55, byte2, {byte3});
    // The blur's input is node 0, so the uniform node has to be added to the package first.
    push32(blur, 0);
    for (uint32_t w : words) push32(blur, w);
    b.nodes.push_back(blur);
    b.outputs.push_back({1, uint16_t(0 << 4 | 1), 0, 1});
    test::Rendered img;
    MorvaContext* ctx = nullptr;
    MorvaHandle* h = nullptr;
    // The checks here are EXPECT because the function returns a value, and fatal gtest assertions
    // only work in functions that return void. That is why the handle and the buffer are tested
    // before they are used.
    EXPECT_EQ(morvaContextInit(&ctx), MorvaSuccess);
    test::AlignedBytes pkg(b.bytes());
    EXPECT_EQ(morvaHandleInit(&h, ctx, pkg.data, pkg.size, nullptr), MorvaSuccess);
    if (h) {
        const uint32_t o = 0;
        EXPECT_EQ(morvaHandlePushOutputs(h, 0, &o, 1, nullptr), MorvaSuccess);
        EXPECT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
        MorvaOutputResult r{};
        EXPECT_EQ(morvaHandleGetOutputs(h, 0, 0, 1, &r), MorvaSuccess);
        if (r.buffer) {
            const uint8_t* p = static_cast<const uint8_t*>(r.buffer);
            img.width = r.width;
            img.height = r.height;
            // The pixels are copied while the result still holds its buffer; the release that
            // follows ends its use. Only the first width * height pixels are taken.
            img.bytes.assign(p, p + size_t(r.width) * r.height * 4);
            morvaContextTextureRelease(ctx, &r);
        }
        // The handle goes before the context it was created in.
        EXPECT_EQ(morvaHandleRelease(h), MorvaSuccess);
    }
    EXPECT_EQ(morvaContextRelease(ctx), MorvaSuccess);
    return img;
}

TEST(DirectionalBlurNode, MalformedRecordsGiveAZeroImageOrTheDocumentedClamp) {
    struct Case {
        const char* what;
        uint8_t byte2, byte3;
        // Words follow the input reference in the order intensity, amount, angle, each present
        // only if the flag bytes ask for it.
        std::vector<uint32_t> words;
        // The colour every pixel must have. Blurring a uniform image leaves it as it was, so
        // 0x80402010 means the node produced a proper image, whether it blurred or passed the
        // input through, while 0 means the record gave an empty one.
        uint32_t pixel;
    } cases[] = {
        {"angle routine past the code section", 0, 2 << 2, {0x7FFFFFF0u}, 0},
        {"angle and amount words past the package", 1, 1 << 2 | 1 << 4, {}, 0},
        {"NaN angle: no blur", 0, 1 << 2, {bitsOf(kNaN)}, 0x80402010u},
        {"infinite angle: no blur", 0, 1 << 2, {bitsOf(kInf)}, 0x80402010u},
        {"infinite amount, slanted: the radius limit", 3 << 3, 1 << 2 | 1 << 4, {bitsOf(kInf), bitsOf(0.1f)}, 0x80402010u},
        {"huge intensity, slanted", 1 | 3 << 3, 1 << 2 | 1 << 4, {bitsOf(1e30f), bitsOf(1e30f), bitsOf(10.0f),
                                                                   bitsOf(0.3f)}, 0x80402010u},
    };
    for (const Case& c : cases) {
        const test::Rendered r = renderDirectional(c.byte2, c.byte3, c.words);
        // Size byte 0x55 is 32 x 32. The check is fatal, since an empty picture would pass the
        // loop below without comparing a single pixel.
        ASSERT_EQ(r.bytes.size(), 32u * 32 * 4) << c.what;
        bool all = true;
        for (size_t i = 0; i < r.bytes.size(); i += 4) all = all && memcmp(r.bytes.data() + i, &c.pixel, 4) == 0;
        EXPECT_TRUE(all) << c.what;
    }
}

}  // namespace
}  // namespace morva
