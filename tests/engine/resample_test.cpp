#include "engine/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine/resample_layout.h"
#include "support/kernel_runner.h"

using namespace morva;
using namespace morva::test;

namespace {

constexpr uint32_t L16 = FormatL16, RGBA8 = FormatRGBA8;

uint32_t bppOf(uint32_t fmt) { return fmt == RGBA8 ? 4 : 2; }

uint32_t getPixel(ImageBuffer* img, uint32_t x, uint32_t y) {
    size_t i = tiledPixelIndex(x, y, img->log2Width);
    uint32_t v = 0;
    memcpy(&v, img->data + i * bppOf(imageFormat(img)), bppOf(imageFormat(img)));
    return v;
}
void setPixel(ImageBuffer* img, uint32_t x, uint32_t y, uint32_t v) {
    size_t i = tiledPixelIndex(x, y, img->log2Width);
    memcpy(img->data + i * bppOf(imageFormat(img)), &v, bppOf(imageFormat(img)));
}

// Random pixels with a sprinkling of the extreme values of the format. L16 stays 15-bit except for
// a few full-range values, which the kernels must treat the same way in both forms.
void fillRandom(ImageBuffer* img, uint32_t seed) {
    std::mt19937 rng(seed);
    uint32_t fmt = imageFormat(img);
    const uint32_t edgesL16[] = {0, 1, 32766, 32767, 65535};
    const uint32_t edgesRgba[] = {0, 0xFFFFFFFFu, 0xFF000000u, 0x00FF00FFu, 0x01010101u};
    for (uint32_t y = 0; y < imageHeight(img); ++y)
        for (uint32_t x = 0; x < imageWidth(img); ++x) {
            uint32_t r = rng();
            uint32_t v = fmt == L16 ? (r & 0x7FFF) : r;
            if ((r >> 24) % 13 == 0) v = fmt == L16 ? edgesL16[(r >> 8) % 5] : edgesRgba[(r >> 8) % 5];
            setPixel(img, x, y, v);
        }
}

void fillConstant(ImageBuffer* img, uint32_t v) {
    for (uint32_t y = 0; y < imageHeight(img); ++y)
        for (uint32_t x = 0; x < imageWidth(img); ++x) setPixel(img, x, y, v);
}

// Eight floats in an 8 x 8 RGBA8 parameter image, as node setups hand them over.
struct MatrixImage : TestImage {
    MatrixImage(float ax, float bx, float tx, float ay, float by, float ty) : TestImage(3, 3, RGBA8) {
        float m[8] = {ax, bx, 0, tx, ay, by, 0, ty};
        memcpy(img.data, m, sizeof m);
    }
};

struct Affine {
    float ax, bx, tx, ay, by, ty;
};

// Runs one family-15 job from a table on a fresh target and returns the target's bytes. `narrow`
// keeps an x2 / 1/2 step on its SSE2 form even where the processor has AVX2.
std::vector<uint8_t> runJob(const KernelEntry* table, uint32_t variant, ImageBuffer* target, ImageBuffer* source,
                            ImageBuffer* params3, uint32_t word0, uint32_t word1, uint32_t options,
                            bool narrow = false) {
    memset(target->data, 0xCD, imageBytes(target));
    auto job = makeTestJob(table[variant].kernel, 0x0F00 | variant, target, source, nullptr, params3);
    memcpy(job->params, &word0, 4);
    memcpy(job->params + 4, &word1, 4);
    job->jobOptions = options;
    if (!narrow) {
        runTiles(job.get());
    } else {
        KernelFn kernel = job->kernel;
        // The prepare call, the AVX2 choice cleared, then the tile calls.
        auto frame = std::make_unique<KernelFrame>();
        memset(frame.get(), 0, sizeof(KernelFrame));
        frame->job = job.get();
        frame->mode = ModePrepare;
        kernel(frame.get());
        jobParams<ResampleStepParams>(job.get())->wide = 0;
        for (uint32_t ty = 0; ty < tileRows(target); ++ty)
            for (uint32_t tx = 0; tx < tileCols(target); ++tx) {
                frame->mode = ModeTile;
                frame->tileX = tx;
                frame->tileY = ty;
                frame->targetTile = tileAddress(target, tx, ty);
                frame->source1Tile = tileOrNull(source, tx, ty);
                kernel(frame.get());
            }
    }
    return std::vector<uint8_t>(target->data, target->data + imageBytes(target));
}

std::vector<uint8_t> runAffine(const KernelEntry* table, uint32_t fmt, ImageBuffer* target, ImageBuffer* source,
                               const Affine& a, uint32_t background, uint32_t options) {
    MatrixImage m(a.ax, a.bx, a.tx, a.ay, a.by, a.ty);
    return runJob(table, fmt == L16 ? 0 : 1, target, source, m.get(), background, 0, options);
}

// ---------------------------------------------------------------------------------------------

TEST(FixedPoint, ConvertsToSigned32Dot32) {
    struct Case {
        float v;
        int64_t expected;
    } cases[] = {
        {0.0f, 0},
        {1.0f, int64_t(1) << 32},
        {0.5f, 0x80000000LL},
        {-0.5f, -0x80000000LL},
        {1.75f, (int64_t(1) << 32) + 0xC0000000LL},
        {-2.25f, -((int64_t(2) << 32) + 0x40000000LL)},
        {std::ldexp(1.0f, -31), 2},                      // one unit of the 31-bit fraction
        {std::ldexp(1.0f, -32), 0},                      // below it: truncated away
        {1.0f + std::ldexp(1.0f, -23), (int64_t(1) << 32) + 512},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {3.0e9f, int64_t(0x7FFFFFFF) << 32},             // saturates
        {-3.0e9f, -(int64_t(0x7FFFFFFF) << 32)},
    };
    for (const Case& c : cases) EXPECT_EQ(toFixed32(c.v), c.expected) << c.v;
}

TEST(StepPlan, FollowsTheStepRule) {
    struct Case {
        uint32_t fw, fh, tw, th, format;
        std::vector<uint32_t> opcodes;
    } cases[] = {
        // Shrinks width four times, then grows height four times.
        {10, 4, 6, 8, L16, {0xF0A, 0xF0A, 0xF0A, 0xF0A, 0xF06, 0xF06, 0xF06, 0xF06}},
        {10, 4, 6, 8, RGBA8, {0xF0B, 0xF0B, 0xF0B, 0xF0B, 0xF07, 0xF07, 0xF07, 0xF07}},
        // Both grow: the axis with more growth left steps alone until both are equal.
        {4, 4, 7, 5, L16, {0xF04, 0xF04, 0xF02}},
        {4, 4, 5, 7, RGBA8, {0xF07, 0xF07, 0xF03}},
        // Both shrink together, then the rest alone.
        {6, 6, 4, 5, L16, {0xF08, 0xF0A}},
        {8, 9, 7, 6, RGBA8, {0xF09, 0xF0D, 0xF0D}},
        // Shrinking comes before growing.
        {4, 8, 6, 6, L16, {0xF0C, 0xF0C, 0xF04, 0xF04}},
        {5, 5, 5, 5, L16, {}},
    };
    for (const Case& c : cases) {
        ResampleStep steps[32];
        uint32_t n = planResampleSteps(c.fw, c.fh, c.tw, c.th, c.format, steps, 32);
        ASSERT_EQ(n, c.opcodes.size()) << c.fw << "x" << c.fh << " -> " << c.tw << "x" << c.th;
        for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(steps[i].opcode, c.opcodes[i]) << "step " << i;
        if (n) {
            EXPECT_EQ(steps[n - 1].log2Width, c.tw);
            EXPECT_EQ(steps[n - 1].log2Height, c.th);
        }
    }
    // A short buffer still learns the length of the chain.
    ResampleStep one[1];
    EXPECT_EQ(planResampleSteps(10, 4, 6, 8, L16, one, 1), 8u);
    EXPECT_EQ(one[0].log2Width, 9);
}

// ---------------------------------------------------------------------------------------------
// SSE2 kernels against their scalar references.

struct StepShape {
    uint32_t variant; // L16 variant of the pair; the RGBA8 one is variant + 1
    int dw, dh;       // target log2 size minus source log2 size
    bool pairByTarget;
};
const StepShape kSteps[] = {
    {2, 1, 1, false}, {4, 1, 0, true}, {6, 0, 1, true}, {8, -1, -1, false}, {10, -1, 0, false}, {12, 0, -1, false},
};

TEST(ResampleSimd, StepsMatchScalar) {
    const uint32_t sizes[][2] = {{4, 4}, {5, 4}, {4, 6}, {6, 5}};
    uint32_t seed = 1;
    for (uint32_t fmt : {L16, RGBA8})
        for (const StepShape& st : kSteps)
            for (auto sz : sizes)
                for (uint32_t edges = 0; edges < 4; ++edges) {
                    uint32_t sw = sz[0] + (st.dw < 0 ? 1 : 0), sh = sz[1] + (st.dh < 0 ? 1 : 0);
                    TestImage src(sw, sh, fmt), a(sw + st.dw, sh + st.dh, fmt), b(sw + st.dw, sh + st.dh, fmt);
                    fillRandom(src.get(), seed++);
                    // x2 per axis has one kernel for both formats; the pairs differ by format.
                    uint32_t variant = st.variant + (fmt == RGBA8 && !st.pairByTarget ? 1 : 0);
                    auto ref = runJob(kFamily15Scalar, variant, b.get(), src.get(), nullptr, edges, 0, 0);
                    for (bool narrow : {false, true}) {
                        auto simd = runJob(kFamily15, variant, a.get(), src.get(), nullptr, edges, 0, 0, narrow);
                        ASSERT_EQ(simd, ref) << "variant " << variant << " format " << fmt << " source " << sw
                                             << "x" << sh << " edges " << edges << " narrow " << narrow;
                    }
                }
}

// The comparisons above only reach the AVX2 forms if the prepare call picks them: on a processor
// with AVX2 every step with an AVX2 form must be marked wide, or its AVX2 code would go untested.
TEST(ResampleSimd, PrepareChoosesTheAvx2FormsWherePresent) {
    struct Case {
        uint32_t variant, sw, sh, fmt;
    } cases[] = {
        {2, 4, 4, L16}, {4, 4, 5, L16}, {6, 5, 4, L16}, // L16 x2: both axes, horizontally, vertically
        {3, 4, 4, RGBA8},                               // RGBA8 x2 both axes
        {8, 6, 6, L16}, {10, 6, 5, L16},                // L16 1/2: both axes, horizontally
    };
    for (const Case& c : cases) {
        TestImage src(c.sw, c.sh, c.fmt), dst(5, 5, c.fmt);
        auto job = makeTestJob(kFamily15[c.variant].kernel, 0x0F00 | c.variant, dst.get(), src.get());
        runTiles(job.get());
        const ResampleStepParams* p = jobParams<ResampleStepParams>(job.get());
        EXPECT_EQ(p->ready, 1u) << "variant " << c.variant;
        EXPECT_EQ(p->wide != 0, processorHasAvx2()) << "variant " << c.variant;
    }
}

TEST(ResampleSimd, AffineMatchesScalar) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Affine maps[] = {
        {1, 0, 0, 0, 1, 0},                    // identity
        {0, 1, 0, 1, 0, 0},                    // transpose
        {0.8660254f, -0.5f, 3.3f, 0.5f, 0.8660254f, -7.1f}, // rotation by 30 degrees
        {0.37f, 0, 0.25f, 0, 2.5f, -0.75f},    // scale
        {-1.3f, 0.2f, 5000.5f, 0.1f, -0.9f, -4000.25f}, // far outside, both directions
        {2, 0, 0, 0, 2, 0},                    // pyramid step
        {0.5f, 0.5f, -16.5f, -0.25f, 1.0f / 3, 8.125f},
        {1e10f, 0, 0, 0, 1, -1e10f},           // saturating coordinates
        {nan, 0, 1, 0, 1, nan},
    };
    uint32_t seed = 100;
    for (uint32_t fmt : {L16, RGBA8})
        for (const Affine& m : maps)
            for (uint32_t options = 0; options < 8; ++options) {
                TestImage src(5, 4, fmt), a(4, 5, fmt), b(4, 5, fmt);
                fillRandom(src.get(), seed++);
                uint32_t bg = fmt == L16 ? 0x12341234u : 0x80402010u;
                auto simd = runAffine(kFamily15, fmt, a.get(), src.get(), m, bg, options);
                auto ref = runAffine(kFamily15Scalar, fmt, b.get(), src.get(), m, bg, options);
                ASSERT_EQ(simd, ref) << "format " << fmt << " options " << options << " map " << (&m - maps);
            }
    // Larger images, where most tiles lie wholly inside the source and some touch its border.
    const Affine inside[] = {
        {1, 0, 0, 0, 1, 0},
        {0.98f, 0.01f, 0.3f, -0.01f, 0.97f, 0.6f},
        {1, 0, -0.5f, 0, 1, 63.4f},
        {0.5f, 0, 31.0f, 0, 0.5f, 0.49f},
        {1, 0, 0.25f, 0, 1, 0.25f}, // the last row and column blend a quarter of the outside tap
    };
    for (uint32_t fmt : {L16, RGBA8})
        for (const Affine& m : inside)
            for (uint32_t options = 1; options < 8; ++options) {
                TestImage src(6, 6, fmt), a(6, 6, fmt), b(6, 6, fmt);
                fillRandom(src.get(), seed++);
                auto simd = runAffine(kFamily15, fmt, a.get(), src.get(), m, 0x01020304u, options);
                auto ref = runAffine(kFamily15Scalar, fmt, b.get(), src.get(), m, 0x01020304u, options);
                ASSERT_EQ(simd, ref) << "format " << fmt << " options " << options << " map " << (&m - inside);
            }
}

TEST(ResampleSimd, TileKernelsMatchScalar) {
    struct Case {
        uint32_t variant, sw, sh, tw, th;
        int32_t dx, dy;
    } cases[] = {
        {15, 5, 6, 6, 5, 0, 0},   {16, 5, 6, 6, 5, 0, 0},   {15, 4, 4, 4, 4, 0, 0},   {16, 6, 4, 4, 6, 0, 0},
        {19, 5, 4, 5, 4, 0, 0},   {20, 4, 5, 4, 5, 0, 0},   {23, 5, 5, 5, 5, 16, -32},
        {24, 5, 5, 5, 5, -48, 16}, {23, 5, 4, 5, 4, 5, 3},  {24, 6, 5, 5, 4, -7, 100},
    };
    uint32_t seed = 500;
    for (const Case& c : cases) {
        uint32_t fmt = (c.variant & 1) ? L16 : RGBA8;
        TestImage src(c.sw, c.sh, fmt), a(c.tw, c.th, fmt), b(c.tw, c.th, fmt);
        fillRandom(src.get(), seed++);
        auto simd = runJob(kFamily15, c.variant, a.get(), src.get(), nullptr, uint32_t(c.dx), uint32_t(c.dy), 0);
        auto ref = runJob(kFamily15Scalar, c.variant, b.get(), src.get(), nullptr, uint32_t(c.dx), uint32_t(c.dy), 0);
        ASSERT_EQ(simd, ref) << "variant " << c.variant;
    }
}

// ---------------------------------------------------------------------------------------------
// Worked numbers, for both tables.

class ResampleTables : public ::testing::TestWithParam<bool> {
protected:
    const KernelEntry* table() const { return GetParam() ? kFamily15 : kFamily15Scalar; }
};
INSTANTIATE_TEST_SUITE_P(Both, ResampleTables, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Sse2" : "Scalar"; });

TEST_P(ResampleTables, IdentityNearestReproducesTheSource) {
    for (uint32_t fmt : {L16, RGBA8})
        for (uint32_t options : {0u, 1u, 2u, 3u}) {
            TestImage src(5, 4, fmt), dst(5, 4, fmt);
            fillRandom(src.get(), 7 + options);
            runAffine(table(), fmt, dst.get(), src.get(), {1, 0, 0, 0, 1, 0}, 0, options);
            EXPECT_EQ(0, memcmp(src->data, dst->data, src.bytes())) << fmt << " " << options;
        }
}

TEST_P(ResampleTables, BilinearHalfPixelAveragesNeighbours) {
    // Source columns alternate a, b; half a pixel to the right every target pixel sits between
    // one a and one b, with no vertical blend.
    struct Case {
        uint32_t a, b, expected;
    } cases[] = {{1000, 2000, 1500}, {0, 32767, 16384}, {100, 101, 101}, {32767, 32767, 32767}, {0, 0, 0}};
    for (const Case& c : cases) {
        TestImage src(4, 4, L16), dst(4, 4, L16);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x) setPixel(src.get(), x, y, (x & 1) ? c.b : c.a);
        runAffine(table(), L16, dst.get(), src.get(), {1, 0, 0.5f, 0, 1, 0}, 0, AffineBilinear);
        for (uint32_t x = 0; x < 16; x += 2) EXPECT_EQ(getPixel(dst.get(), x, 3), c.expected) << c.a << "," << c.b;
    }
}

TEST_P(ResampleTables, NonWrappingBorderBlendsTheBackground) {
    struct Case {
        uint32_t fmt, value, background, options, lastColumn;
    } cases[] = {
        // Wrapping: the right neighbour of the last column is the first column (same value).
        {L16, 20000, 0, AffineBilinear, 20000},
        // No horizontal wrap: the outside tap is the background, here 0, so the edge is halved.
        {L16, 20000, 0, AffineBilinear | AffineNoWrapX, 10000},
        {L16, 20000, 0x7FFF7FFF, AffineBilinear | AffineNoWrapX, 26384},
        {RGBA8, 0xC8C8C8C8u, 0, AffineBilinear | AffineNoWrapX, 0x64646464u},
        {RGBA8, 0xC8C8C8C8u, 0, AffineBilinear | AffineNoWrapY, 0xC8C8C8C8u},
    };
    for (const Case& c : cases) {
        TestImage src(4, 4, c.fmt), dst(4, 4, c.fmt);
        fillConstant(src.get(), c.value);
        runAffine(table(), c.fmt, dst.get(), src.get(), {1, 0, 0.5f, 0, 1, 0}, c.background, c.options);
        EXPECT_EQ(getPixel(dst.get(), 15, 5), c.lastColumn) << c.fmt << " " << c.options;
        EXPECT_EQ(getPixel(dst.get(), 3, 5), c.value);
    }
}

TEST_P(ResampleTables, NearestOutsideReadsTheBackgroundWord) {
    TestImage src(4, 5, RGBA8), dst(4, 5, RGBA8);
    fillRandom(src.get(), 3);
    runAffine(table(), RGBA8, dst.get(), src.get(), {1, 0, -5, 0, 1, 0}, 0xFF0000FFu, AffineNoWrapX);
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            EXPECT_EQ(getPixel(dst.get(), x, y), x < 5 ? 0xFF0000FFu : getPixel(src.get(), x - 5, y));
    // L16 takes the low half of the word.
    TestImage g(4, 4, L16), gd(4, 4, L16);
    fillConstant(g.get(), 77);
    runAffine(table(), L16, gd.get(), g.get(), {1, 0, 0, 0, 1, 40}, 0x00001234u, AffineNoWrapY);
    EXPECT_EQ(getPixel(gd.get(), 0, 0), 0x1234u);
}

TEST_P(ResampleTables, QuarterTurnIsExact) {
    // Source x = y + 1/2, source y = H - (x + 1/2): a rotation by 90 degrees.
    TestImage src(5, 5, RGBA8), dst(5, 5, RGBA8);
    fillRandom(src.get(), 11);
    runAffine(table(), RGBA8, dst.get(), src.get(), {0, 1, 0, -1, 0, 32}, 0, 0);
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) ASSERT_EQ(getPixel(dst.get(), x, y), getPixel(src.get(), y, 31 - x));
}

TEST_P(ResampleTables, UpsampleEdgeWrapsOrRepeats) {
    // One tile wide (16 pixels): the left neighbour of column 0 is column 15 when wrapping.
    struct Case {
        uint32_t variant, edges, first, last;
    } cases[] = {
        {4, 0, 8000, 24000},  // wrap: avg(0, avg(0, 32000)), avg(32000, avg(32000, 0))
        {4, 1, 0, 32000},     // no wrap: the edge pixel is its own neighbour
        {6, 0, 8000, 24000},
        {6, 2, 0, 32000},
        {2, 0, 8000, 24000},
        {2, 3, 0, 32000},
    };
    for (const Case& c : cases) {
        bool horizontal = c.variant != 6;
        TestImage src(4, 4, L16);
        TestImage dst(c.variant == 6 ? 4 : 5, c.variant == 4 ? 4 : 5, L16);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                uint32_t i = horizontal ? x : y;
                setPixel(src.get(), x, y, i == 15 ? 32000 : (i == 0 ? 0 : 5000));
            }
        // For the both-axes step make the other axis constant so one axis shows the edge rule.
        if (c.variant == 2)
            for (uint32_t y = 0; y < 16; ++y)
                for (uint32_t x = 0; x < 16; ++x) setPixel(src.get(), x, y, x == 15 ? 32000 : (x == 0 ? 0 : 5000));
        runJob(table(), c.variant, dst.get(), src.get(), nullptr, c.edges, 0, 0);
        uint32_t lastIndex = 31;
        uint32_t first = horizontal ? getPixel(dst.get(), 0, 7) : getPixel(dst.get(), 7, 0);
        uint32_t last = horizontal ? getPixel(dst.get(), lastIndex, 7) : getPixel(dst.get(), 7, lastIndex);
        EXPECT_EQ(first, c.first) << "variant " << c.variant << " edges " << c.edges;
        EXPECT_EQ(last, c.last) << "variant " << c.variant << " edges " << c.edges;
    }
}

TEST_P(ResampleTables, ConstantsSurviveEveryStep) {
    for (uint32_t fmt : {L16, RGBA8})
        for (const StepShape& st : kSteps) {
            uint32_t value = fmt == L16 ? 12345 : 0x80FF01C3u;
            TestImage src(5, 5, fmt), dst(5 + st.dw, 5 + st.dh, fmt);
            fillConstant(src.get(), value);
            uint32_t variant = st.variant + (fmt == RGBA8 && !st.pairByTarget ? 1 : 0);
            runJob(table(), variant, dst.get(), src.get(), nullptr, 0, 0, 0);
            for (uint32_t y = 0; y < imageHeight(dst.get()); ++y)
                for (uint32_t x = 0; x < imageWidth(dst.get()); ++x)
                    ASSERT_EQ(getPixel(dst.get(), x, y), value) << "variant " << variant;
        }
}

TEST_P(ResampleTables, DownsampleOrderOfPairs) {
    // Every 2 x 2 block is 0 2 / 1 1. RGBA8 pairs rows first: avg(avg(0, 2), avg(1, 1)) = 1;
    // L16 pairs columns first: avg(avg(0, 1), avg(2, 1)) = avg(1, 2) = 2.
    for (uint32_t fmt : {L16, RGBA8}) {
        TestImage src(5, 5, fmt), dst(4, 4, fmt);
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                uint32_t v = (y & 1) ? 1 : ((x & 1) ? 2 : 0);
                setPixel(src.get(), x, y, fmt == RGBA8 ? v * 0x01010101u : v);
            }
        runJob(table(), fmt == L16 ? 8 : 9, dst.get(), src.get(), nullptr, 0, 0, 0);
        EXPECT_EQ(getPixel(dst.get(), 5, 9), fmt == RGBA8 ? 0x01010101u : 2u);
    }
}

TEST_P(ResampleTables, TransposeCopyAndTranslate) {
    for (uint32_t fmt : {L16, RGBA8}) {
        TestImage src(5, 6, fmt), turned(6, 5, fmt), copy(5, 6, fmt), moved(5, 6, fmt), shifted(5, 6, fmt);
        fillRandom(src.get(), 21 + fmt);
        uint32_t f = fmt - 1;
        runJob(table(), 15 + f, turned.get(), src.get(), nullptr, 0, 0, 0);
        runJob(table(), 19 + f, copy.get(), src.get(), nullptr, 0, 0, 0);
        runJob(table(), 23 + f, moved.get(), src.get(), nullptr, uint32_t(16), uint32_t(-32), 0);
        runJob(table(), 23 + f, shifted.get(), src.get(), nullptr, uint32_t(-3), uint32_t(70), 0);
        EXPECT_EQ(0, memcmp(src->data, copy->data, src.bytes()));
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                ASSERT_EQ(getPixel(turned.get(), y, x), getPixel(src.get(), x, y));
                ASSERT_EQ(getPixel(moved.get(), x, y), getPixel(src.get(), (x + 16) & 31, (y - 32) & 63));
                ASSERT_EQ(getPixel(shifted.get(), x, y), getPixel(src.get(), (x - 3) & 31, (y + 70) & 63));
            }
    }
}

TEST_P(ResampleTables, TileCopyReadsTheChainTile) {
    // Inside a tile chain the source has no pixels yet; its tile is a scratch tile of the frame.
    TestImage dst(4, 4, RGBA8);
    ImageBuffer previous{};
    previous.log2Width = 4;
    previous.log2Height = 4;
    previous.formatByte = RGBA8;
    auto job = makeTestJob(table()[20].kernel, 0x0F14, dst.get(), &previous);
    auto frame = std::make_unique<KernelFrame>();
    memset(frame.get(), 0, sizeof(KernelFrame));
    frame->job = job.get();
    frame->mode = ModePrepare;
    job->kernel(frame.get());
    for (int i = 0; i < 1024; ++i) frame->chainTiles[1][i] = uint8_t(i * 7);
    frame->mode = ModeTile;
    frame->targetTile = dst->data;
    frame->source1Tile = frame->chainTiles[1];
    job->kernel(frame.get());
    EXPECT_EQ(0, memcmp(dst->data, frame->chainTiles[1], 1024));
}

TEST_P(ResampleTables, EightStepChainKeepsAConstant) {
    // 2^10 x 2^4 to 2^6 x 2^8, one job per step as the size rule plans it.
    ResampleStep steps[16];
    uint32_t n = planResampleSteps(10, 4, 6, 8, RGBA8, steps, 16);
    ASSERT_EQ(n, 8u);
    auto current = std::make_unique<TestImage>(10, 4, RGBA8);
    fillConstant(current->get(), 0x11223344u);
    for (uint32_t i = 0; i < n; ++i) {
        auto next = std::make_unique<TestImage>(steps[i].log2Width, steps[i].log2Height, RGBA8);
        runJob(table(), opcodeVariant(steps[i].opcode), next->get(), current->get(), nullptr, 3, 0, 0);
        current = std::move(next);
    }
    ASSERT_EQ(current->img.log2Width, 6);
    ASSERT_EQ(current->img.log2Height, 8);
    for (uint32_t y = 0; y < 256; ++y)
        for (uint32_t x = 0; x < 64; ++x) ASSERT_EQ(getPixel(current->get(), x, y), 0x11223344u);
}

TEST_P(ResampleTables, MismatchedOperandsClearTheTarget) {
    struct Case {
        uint32_t variant, sw, sh, sfmt, tw, th, tfmt;
    } cases[] = {
        {0, 4, 4, RGBA8, 4, 4, L16},  // affine: source of the other format
        {1, 4, 4, RGBA8, 4, 4, L16},  // RGBA8 kernel, L16 target: would write past the tile
        {2, 4, 4, L16, 6, 6, L16},    // x2 both into a target four times larger
        {4, 4, 4, L16, 6, 4, L16},
        {6, 4, 4, RGBA8, 4, 4, RGBA8},
        {8, 4, 4, L16, 4, 4, L16},    // 1/2 of an image that is not larger
        {11, 5, 4, L16, 4, 4, L16},
        {15, 4, 5, L16, 4, 5, L16},   // transpose without swapped sides
        {19, 4, 4, L16, 5, 4, L16},   // copy between sizes
        {24, 4, 4, L16, 4, 4, RGBA8}, // translation across formats
    };
    for (const Case& c : cases) {
        TestImage src(c.sw, c.sh, c.sfmt), dst(c.tw, c.th, c.tfmt);
        fillRandom(src.get(), 5);
        MatrixImage m(1, 0, 0, 0, 1, 0);
        auto out = runJob(table(), c.variant, dst.get(), src.get(), m.get(), 0, 0, 0);
        EXPECT_EQ(out, std::vector<uint8_t>(dst.bytes(), 0)) << "variant " << c.variant;
    }
    // An affine job without its parameter image.
    TestImage src(4, 4, L16), dst(4, 4, L16);
    auto out = runJob(table(), 0, dst.get(), src.get(), nullptr, 0, 0, 0);
    EXPECT_EQ(out, std::vector<uint8_t>(dst.bytes(), 0));
}

TEST_P(ResampleTables, PrepareMarksTheFormatAndIdleVariantsWriteNothing) {
    TestImage src(4, 4, RGBA8), dst(4, 4, RGBA8);
    MatrixImage m(1, 0, 0, 0, 1, 0);
    auto job = makeTestJob(table()[1].kernel, 0x0F01, dst.get(), src.get(), nullptr, m.get());
    job->jobOptions = AffineBilinear | AffineRgba;
    runTiles(job.get());
    EXPECT_EQ(job->jobOptions, AffineBilinear | AffineRgba);
    auto l16 = makeTestJob(table()[0].kernel, 0x0F00, dst.get(), src.get(), nullptr, m.get());
    l16->jobOptions = AffineRgba | AffineNoWrapX;
    runTiles(l16.get());
    EXPECT_EQ(l16->jobOptions, AffineNoWrapX) << "the format bit is the kernel's, not the caller's";
    for (uint32_t v : {14u, 17u, 18u, 21u, 22u, 25u}) {
        auto out = runJob(table(), v, dst.get(), src.get(), nullptr, 0, 0, 0);
        EXPECT_EQ(out, std::vector<uint8_t>(dst.bytes(), 0xCD)) << "variant " << v;
    }
}

}  // namespace
