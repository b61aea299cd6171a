// Pattern scatter pieces on their own: primitives from pattern blocks (rotation, extents, copies,
// bounds), level intensities, shape values and the family-12 kernels against their scalar forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/image.h"
#include "nodes/generators/pattern.h"

using namespace morva;

namespace {

// Pattern block with the default lanes, then the given overrides.
struct Block {
    // The tests here use lanes 0 to 3 as colour with alpha last, 8 and 9 as side factors, 10 as
    // rotation in turns, 12 and 13 as the centre and 14 as the square size. With these defaults
    // the square is centred at 0.5 and covers the whole unit canvas.
    float b[16] = {1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0.5f, 0.5f, 1, 1};
};

// Both windows run from 0 to 1 on each axis, so a block centre is a fraction of the output: 0.5 on
// a 64 pixel side lands on the edge between pixels 31 and 32.
ScatterMapping unitMapping(uint32_t w, uint32_t h, uint32_t wrap) {
    ScatterMapping m;
    const float unit[4] = {0, 1, 0, 1};
    makeScatterMapping(m, unit, unit, false, wrap, w, h);
    return m;
}

// The extents are the sides of the upright box around the turned pattern, so a quarter turn has to
// exchange the sides 1 and 0.5.
TEST(PatternPrimitives, QuarterTurnSwapsTheSides) {
    float cs, sn, ex, ey;
    Block k;
    k.b[10] = 0.25f;
    k.b[8] = 1.0f;
    k.b[9] = 0.5f;
    patternRotation(k.b[10], cs, sn);
    patternExtents(k.b, cs, sn, ex, ey);
    EXPECT_NEAR(ex, 0.5f, 1e-5f);
    EXPECT_NEAR(ey, 1.0f, 1e-5f);
    // The series against the library for a spread of turns.
    for (float t : {0.1f, -0.3f, 0.7f, 2.45f, -7.125f}) {
        // A turn may exceed one revolution: -7.125 must give the same pair as -0.125, about 0.7071
        // and -0.7071. The tolerance of 2e-4 leaves room for the series.
        patternRotation(t, cs, sn);
        EXPECT_NEAR(cs, std::cos(2 * M_PI * t), 2e-4) << t;
        EXPECT_NEAR(sn, std::sin(2 * M_PI * t), 2e-4) << t;
    }
    // A NaN turn counts as no rotation, and the pair is exactly 1 and 0 rather than merely close
    // to it.
    patternRotation(std::numeric_limits<float>::quiet_NaN(), cs, sn);
    EXPECT_EQ(cs, 1.0f);
    EXPECT_EQ(sn, 0.0f);
}

// The bounds are inclusive pixel indices, and they are not compared when copies is 0.
struct CopyCase {
    const char* what;
    float x, y, size;  // centre (absolute) and the pattern's square size
    uint32_t wrap;
    uint32_t copies;
    int32_t x0, y0, x1, y1;  // first copy's bounds
};

// On 64 pixels a size of 0.25 is 16 pixels. A centre of 0.95 is pixel 60.8, so the box runs from
// 52.8 to 68.8: the start rounds down to 52 and the end is cut at 63. In the corner case y is
// 1.28, giving -6.72 to 9.28; one canvas further down that is 57.28 to 73.28, hence rows 56 to 63.
TEST(PatternPrimitives, CopiesAndBoundsFollowTheWindow) {
    const CopyCase cases[] = {
        {"inside, no wrap", 0.5f, 0.5f, 0.25f, 0, 1, 24, 24, 39, 39},
        {"inside, wrap", 0.5f, 0.5f, 0.25f, 3, 1, 24, 24, 39, 39},
        {"across the right edge, wrap", 0.95f, 0.5f, 0.25f, 1, 2, 52, 24, 63, 39},
        {"across the right edge, no wrap", 0.95f, 0.5f, 0.25f, 0, 1, 52, 24, 63, 39},
        {"across a corner, both wraps", 0.95f, 0.02f, 0.25f, 3, 4, 52, 56, 63, 63},  // shifted down first
        {"collapsed box", 0.5f, 0.5f, 0.001f, 0, 0, 0, 0, 0, 0},
        {"wholly outside", 3.0f, 0.5f, 0.1f, 0, 0, 0, 0, 0, 0},
    };
    const ScatterMapping m64 = unitMapping(64, 64, 0);
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScatterMapping m = m64;
        // Bit 0 of wrap repeats the canvas along x and bit 1 along y, so 3 can yield four copies
        // at a corner while 1 yields two at the right edge.
        m.wrap = c.wrap;
        Block k;
        k.b[12] = c.x;
        k.b[13] = c.y;
        k.b[14] = c.size;
        PatternPrimitive p[MaxPatternCopies];
        const uint32_t n = buildPrimitiveList(k.b, m, p);
        ASSERT_EQ(n, c.copies);
        if (!n) continue;
        EXPECT_EQ(p[0].x0, c.x0);
        EXPECT_EQ(p[0].y0, c.y0);
        EXPECT_EQ(p[0].x1, c.x1);
        EXPECT_EQ(p[0].y1, c.y1);
        // Bounds are widened to groups of four pixels: a start is a multiple of 4 and an inclusive
        // end is one less than a multiple of 4. They must still stay on the canvas.
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(p[i].x0 % 4, 0);
            EXPECT_EQ(p[i].y0 % 4, 0);
            EXPECT_EQ((p[i].x1 + 1) % 4, 0);
            EXPECT_EQ((p[i].y1 + 1) % 4, 0);
            EXPECT_GE(p[i].x0, 0);
            EXPECT_LE(p[i].x1, 63);
        }
    }
    // The second copy of the right-edge case is the wrapped piece at the left.
    ScatterMapping m = m64;
    m.wrap = 1;
    Block k;
    k.b[12] = 0.95f;
    k.b[14] = 0.25f;
    PatternPrimitive p[MaxPatternCopies];
    ASSERT_EQ(buildPrimitiveList(k.b, m, p), 2u);
    EXPECT_EQ(p[1].x0, 0);
    EXPECT_EQ(p[1].x1, 7);
    // Its first pixel continues the first copy past the right edge.
    EXPECT_NEAR(p[1].uStart, p[0].uStart + float(64 - p[0].x0) * p[0].ux, 1e-4f);
}

TEST(PatternPrimitives, PixelBoxRoundsOutToFourAndInverseTransformHitsTheEdges) {
    // Box (5, 6)..(13, 14) in pixels on a 64 x 64 output: bounds 4, 4, 15, 15.
    ScatterMapping m = unitMapping(64, 64, 0);
    Block k;
    k.b[12] = 9.0f / 64.0f;
    k.b[13] = 10.0f / 64.0f;
    k.b[14] = 8.0f / 64.0f;
    PatternPrimitive p[MaxPatternCopies];
    ASSERT_EQ(buildPrimitiveList(k.b, m, p), 1u);
    EXPECT_EQ(p[0].x0, 4);
    EXPECT_EQ(p[0].y0, 4);
    EXPECT_EQ(p[0].x1, 15);
    EXPECT_EQ(p[0].y1, 15);
    // u runs from -1 to 1 across the 8 pixels of the box: pixel 5's centre is at u = -7/8.
    const float u5 = p[0].uStart + p[0].ux * 1.0f;
    EXPECT_NEAR(u5, -0.875f, 1e-5f);
    EXPECT_NEAR(p[0].ux, 0.25f, 1e-6f);
    EXPECT_NEAR(p[0].vy, 0.25f, 1e-6f);
    // Non-finite sizes give nothing.
    k.b[14] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(buildPrimitiveList(k.b, m, p), 0u);
}

// The root intensity is 1 over the sum of the powers of the roughness from 0 to the height: for
// 0.5 and height 2 that is 1 / 1.75 = 0.5714. The factor is the roughness itself, except that 0
// and NaN give 1.
TEST(PatternLevels, IntensitiesFollowRoughnessAndHeight) {
    struct Case { float r; uint32_t h; float root, factor; };
    const Case cases[] = {
        {0.5f, 2, 0.5714286f, 0.5f}, {1.0f, 3, 0.25f, 1.0f}, {0.0f, 5, 1.0f, 1.0f},
        {std::numeric_limits<float>::quiet_NaN(), 3, 1.0f, 1.0f}, {0.5f, 0, 1.0f, 0.5f},
    };
    for (const Case& c : cases) {
        float root, factor;
        levelIntensity(c.r, c.h, root, factor);
        EXPECT_NEAR(root, c.root, 1e-6f) << c.r << " " << c.h;
        EXPECT_EQ(factor, c.factor);
    }
    float root, factor;
    levelIntensity(0.5f, 2, root, factor);
    // Each level down multiplies by the factor once more, so 0.5714, 0.2857 and 0.1429 add up to 1
    // and a full stack of levels reaches full intensity.
    EXPECT_NEAR(root * factor, 0.2857143f, 1e-6f);
    EXPECT_NEAR(root * factor * factor, 0.1428571f, 1e-6f);
}

// ---- shapes ----

TEST(PatternShapes, SimdMatchesReferenceBitForBit) {
    std::mt19937 rng(1234);
    // Both ranges overshoot on purpose: positions pass the unit square on each side, and the
    // parameter leaves 0 to 1.
    std::uniform_real_distribution<float> pos(-1.6f, 1.6f), par(-0.2f, 1.2f);
    const float edges[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.999999f, 1.000001f, 1e30f, -1e30f,
                           std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    for (uint32_t n = 0; n < 16; ++n) {
        for (int iter = 0; iter < 4000; ++iter) {
            float u[4], v[4], out[4];
            for (int i = 0; i < 4; ++i) {
                // The first 100 rounds walk the edge list, u by the units digit of iter and v by
                // the tens digit, so each lane meets all 100 pairs of edge values.
                u[i] = iter < 100 ? edges[(iter + i) % 10] : pos(rng);
                v[i] = iter < 100 ? edges[(iter / 10 + i) % 10] : pos(rng);
            }
            const float e = iter % 7 == 0 ? 0.0f : par(rng);
            shapeValue4(n, u, v, e, out);
            for (int i = 0; i < 4; ++i) {
                const float ref = shapeValueRef(n, u[i], v[i], e);
                // The bit patterns are compared because float equality would accept 0 for -0 and
                // would reject two identical NaNs.
                uint32_t a, b;
                memcpy(&a, &out[i], 4);
                memcpy(&b, &ref, 4);
                ASSERT_EQ(a, b) << "shape " << n << " u " << u[i] << " v " << v[i] << " e " << e;
            }
        }
    }
}

TEST(PatternShapes, ValuesAtCentreEdgeAndOutside) {
    struct Case { uint32_t n; float e; float centre; };
    // Shape 8 depends on the parameter even at its centre, from 0.5 down to 0, and shape 4 stops
    // 2^-16 short of 1. The tolerance of 1e-6 is tight enough to tell that apart from 1.
    const Case cases[] = {
        {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1 - 1.52587891e-05f}, {5, 0, 1}, {6, 0, 1},
        {7, 0.5f, 1}, {8, 0, 0.5f}, {8, 1, 0}, {10, 0, 1}, {11, 0, 1}, {13, 0.5f, 1}, {14, 0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(shapeValueRef(c.n, 0, 0, c.e), c.centre, 1e-6f) << "shape " << c.n;
        // Outside the unit square every shape is zero.
        EXPECT_EQ(shapeValueRef(c.n, 1.5f, 0.2f, c.e), 0.0f) << "shape " << c.n;
        EXPECT_EQ(shapeValueRef(c.n, 0.1f, -1.2f, c.e), 0.0f) << "shape " << c.n;
    }
    // Values lie in 0..1 everywhere inside for every shape.
    for (uint32_t n = 0; n < 15; ++n)
        for (float u = -1; u <= 1; u += 0.125f)
            for (float v = -1; v <= 1; v += 0.125f) {
                const float s = shapeValueRef(n, u, v, 0.3f);
                EXPECT_GE(s, -1e-6f) << n;
                EXPECT_LE(s, 1.0f + 1e-6f) << n;
            }
    // Number 15 draws nothing, even at the centre, which is why the range loop above stops at 14.
    EXPECT_EQ(shapeValueRef(15, 0, 0, 0), 0.0f);
}

// ---- kernels ----

struct Canvas {
    // The image's data pointer refers to this vector, so a canvas must not be copied or its bytes
    // resized after construction.
    std::vector<uint8_t> bytes;
    ImageBuffer img{};
    // Sizes are powers of two: 6 and 5 make 64 x 32. The noise depends only on the seed, so two
    // canvases built alike start with identical bytes.
    Canvas(uint32_t log2W, uint32_t log2H, bool colour, uint32_t seed) {
        img.log2Width = uint8_t(log2W);
        img.log2Height = uint8_t(log2H);
        img.formatByte = colour ? FormatRGBA8 : FormatL16;
        img.refCount = 1;
        // The byte count is derived from the sizes and format, so those fields have to be set
        // first; the data pointer is taken only after this resize.
        bytes.resize(imageBytes(&img));
        std::mt19937 rng(seed);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(rng());
        if (!colour)
            for (size_t i = 1; i < bytes.size(); i += 2) bytes[i] &= 0x7F;  // 15-bit values
        img.data = bytes.data();
    }
    // Pixels are stored in tiled order, so x and y must go through the index function; a grey
    // pixel takes 2 bytes and a colour pixel 4.
    uint8_t* px(uint32_t x, uint32_t y) {
        return bytes.data() + tiledPixelIndex(x, y, img.log2Width) * (imageFormat(&img) == FormatL16 ? 2 : 4);
    }
};

// The count is a minimum. A block that misses the canvas adds nothing and another is drawn, while
// the last block keeps all its wrapped copies and may pass the count.
std::vector<PatternPrimitive> randomPrimitives(uint32_t count, uint32_t w, uint32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pos(-0.1f, 1.1f), sz(0.01f, 0.4f), rot(-1, 1), col(-0.2f, 1.3f);
    const ScatterMapping m = unitMapping(w, h, 3);
    std::vector<PatternPrimitive> out;
    while (out.size() < count) {
        Block k;
        // Colours reach below 0 and above 1, so the kernels' limits at both ends come into play.
        for (int c = 0; c < 4; ++c) k.b[c] = col(rng);
        k.b[8] = sz(rng) * 4;
        k.b[9] = sz(rng) * 4;
        k.b[10] = rot(rng);
        k.b[11] = col(rng);
        k.b[12] = pos(rng);
        k.b[13] = pos(rng);
        k.b[14] = sz(rng);
        PatternPrimitive p[MaxPatternCopies];
        const uint32_t n = buildPrimitiveList(k.b, m, p);
        out.insert(out.end(), p, p + n);
    }
    return out;
}

TEST(PatternKernels, SimdMatchesReferenceOnEveryBandShapeAndBlend) {
    const std::vector<PatternPrimitive> prims = randomPrimitives(60, 64, 32, 77);
    // Variants 0 to 3 are the ones patternVariant gives for shapes, with colour from 2 upwards.
    for (uint32_t variant = 0; variant < 4; ++variant)
        for (uint32_t shape = 0; shape < 15; ++shape) {
            const bool colour = variant >= 2;
            Canvas a(6, 5, colour, 9 + shape), b(6, 5, colour, 9 + shape);
            for (uint32_t band = 0; band < 4; ++band) {
                // A band is a half-open range of 16 columns, so four of them cover the 64 pixel
                // width once.
                PatternDrawParams p{prims.data(), prims.data() + prims.size(), band * 16, band * 16 + 16, shape, 0, nullptr};
                drawPatternBand(kFamily12, variant, &a.img, p);
                drawPatternBand(kFamily12Scalar, variant, &b.img, p);
            }
            ASSERT_EQ(a.bytes, b.bytes) << "variant " << variant << " shape " << shape;
        }
}

// One primitive covering a 16 x 16 output, shape 0 (value 1 everywhere inside).
PatternPrimitive fullSquare(float r, float g, float b, float a) {
    Block k;
    k.b[0] = r;
    k.b[1] = g;
    k.b[2] = b;
    k.b[3] = a;
    PatternPrimitive p[MaxPatternCopies];
    const ScatterMapping m = unitMapping(16, 16, 0);
    // EXPECT is needed here because a gtest ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_EQ(buildPrimitiveList(k.b, m, p), 1u);
    return p[0];
}

TEST(PatternKernels, CombiningRulesWorkedValues) {
    struct Case {
        const char* what;
        uint32_t variant;
        float colour[4];
        uint8_t before[4];  // grey: bytes of one 16-bit value in [0..1]
        uint8_t after[4];
    };
    auto g16 = [](uint16_t v, uint8_t* b) { b[0] = uint8_t(v); b[1] = uint8_t(v >> 8); };
    (void)g16;
    // Grey takes its value from lane 3: 0.5 x 32767 is cut to 16383. Colour rounds instead, so 0.5
    // becomes 128 and 10 + 128 = 138. Compositing at half opacity moves green from 200 to 100 and
    // alpha from 0 to 128, since the source alpha counts as 255.
    const Case cases[] = {
        {"grey add", 0, {0, 0, 0, 0.5f}, {0x00, 0x10}, {0xFF, 0x4F}},         // 4096 + 16383 = 20479
        {"grey add saturates", 0, {0, 0, 0, 1.0f}, {0x00, 0x70}, {0xFF, 0x7F}},
        {"grey subtract floors at 0", 0, {0, 0, 0, -1.0f}, {0x00, 0x10}, {0x00, 0x00}},
        {"grey max keeps larger", 1, {0, 0, 0, 0.25f}, {0x00, 0x30}, {0x00, 0x30}},
        {"grey max takes value", 1, {0, 0, 0, 0.5f}, {0x00, 0x10}, {0xFF, 0x3F}},
        {"colour add, alpha not applied to RGB", 2, {0.5f, 1.0f, 0.0f, 0.0f}, {10, 250, 7, 100}, {138, 255, 7, 100}},
        {"colour over, opaque", 3, {1.0f, 0.0f, 0.5f, 1.0f}, {10, 250, 7, 100}, {255, 0, 128, 255}},
        {"colour over, half", 3, {1.0f, 0.0f, 0.0f, 0.5f}, {0, 200, 0, 0}, {128, 100, 0, 128}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool colour = c.variant >= 2;
        for (const KernelEntry* table : {kFamily12, kFamily12Scalar}) {
            Canvas cv(4, 4, colour, 1);
            for (uint32_t y = 0; y < 16; ++y)
                for (uint32_t x = 0; x < 16; ++x) memcpy(cv.px(x, y), c.before, colour ? 4 : 2);
            const PatternPrimitive p = fullSquare(c.colour[0], c.colour[1], c.colour[2], c.colour[3]);
            drawPatternBand(table, c.variant, &cv.img, PatternDrawParams{&p, &p + 1, 0, 16, 0, 0, nullptr});
            for (uint32_t y = 0; y < 16; ++y)
                for (uint32_t x = 0; x < 16; ++x)
                    ASSERT_EQ(memcmp(cv.px(x, y), c.after, colour ? 4 : 2), 0)
                        << x << "," << y << ": " << int(cv.px(x, y)[0]) << " " << int(cv.px(x, y)[1]) << " "
                        << (colour ? int(cv.px(x, y)[2]) : 0) << " " << (colour ? int(cv.px(x, y)[3]) : 0);
        }
    }
}

TEST(PatternKernels, OnlyTheBandAndTheBoxAreWritten) {
    // A square over pixels 20..27 drawn into band 1 (columns 16..31) of a 64-wide grey canvas.
    Canvas a(6, 4, false, 5), before(6, 4, false, 5);
    ScatterMapping m = unitMapping(64, 16, 0);
    Block k;
    k.b[12] = 24.0f / 64.0f;
    k.b[13] = 0.5f;
    k.b[14] = 8.0f / 64.0f;
    k.b[8] = 1.0f;
    k.b[9] = 8.0f;  // 8 pixels high (relative to the 8-pixel square: 64 canvas px / 64)
    PatternPrimitive p[MaxPatternCopies];
    ASSERT_EQ(buildPrimitiveList(k.b, m, p), 1u);
    // All four bands are run. The box, columns 20 to 27, lies in band 1, so the other three must
    // leave their columns alone. The maximum rule with full opacity writes 32767 whatever noise
    // was there.
    for (uint32_t band = 0; band < 4; ++band)
        drawPatternBand(kFamily12, 1, &a.img, PatternDrawParams{p, p + 1, band * 16, band * 16 + 16, 0, 0, nullptr});
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            uint16_t v, w;
            memcpy(&v, a.px(x, y), 2);
            memcpy(&w, before.px(x, y), 2);
            if (x >= 20 && x < 28) EXPECT_EQ(v, 32767) << x << "," << y;
            else EXPECT_EQ(v, w) << x << "," << y;
        }
}

// For shapes, mode 1 adds 1 and colour adds 2. For images, mode 8 gives 4 or 6, and modes 0 and 5
// give 7 and 9.
TEST(PatternKernels, VariantsFollowKindModeAndFormat) {
    struct Case { bool image; uint32_t mode; bool colour; uint32_t variant; };
    const Case cases[] = {{false, 0, false, 0}, {false, 1, false, 1}, {false, 0, true, 2}, {false, 1, true, 3},
                          {true, 8, false, 4}, {true, 8, true, 6}, {true, 0, false, 7}, {true, 5, true, 9}};
    for (const Case& c : cases) EXPECT_EQ(patternVariant(c.image, c.mode, c.colour), c.variant);
}

}  // namespace
