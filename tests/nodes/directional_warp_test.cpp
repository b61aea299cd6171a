// Directional warp: the tile kernels bit for bit against the scalar references on random images and
// intensity maps of every shape (every wrap option, vectors from tiny to huge, NaN and infinity), the
// warp vector and pixel results worked by hand (whole and half pixel shifts, angle 0.25, zero
// intensity), huge displacements on clamped and wrapped axes, operands that do not fit, and whole
// nodes through the exported functions from packages the compiler writes; damaged records and the
// writer's errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "nodes/emboss_test_support.h"
#include "nodes/filters/directional_warp.h"

using namespace morva;
using namespace morva::test;

namespace {

// The defaults describe a warp with full intensity on both axes and tiling 3, which wraps x and y.
// expectReference inverts these bits, so tiling 3 becomes job options 0.
DirectionalWarpFields fields(float amount, float angle, float ix = 1.0f, float iy = 1.0f, uint8_t tiling = 3) {
    DirectionalWarpFields f{};
    f.tiling = tiling;
    f.intensity[0] = ix;
    f.intensity[1] = iy;
    f.amount = amount;
    f.angle = angle;
    return f;
}

struct Vec { float x, y; };

// Sizes are base 2 logarithms here and wherever a TestImage is made: 5, 5 means 32 x 32. The
// vector grows with the image, so one computed for another size moves by another number of pixels.
Vec vectorOf(const DirectionalWarpFields& f, uint32_t lw, uint32_t lh) {
    float v[2];
    directionalWarpVector(f, lw, lh, v);
    return {v[0], v[1]};
}

// Runs one whole job with the kernel that the table holds for the format and returns the result as
// rows of pixels. Passing kFamily17 or kFamily17Reference as the table is what lets the same call
// produce both sides of a comparison. In options, bit 0 clamps x and bit 1 clamps y; a clear bit
// wraps that axis.
Picture run(const KernelEntry* table, uint32_t format, TestImage& img, TestImage& map, Vec v, uint32_t options) {
    TestImage out(img->log2Width, img->log2Height, format);
    // The fill makes a tile that the kernel leaves unwritten show up as 0xCD bytes instead of
    // whatever the buffer held.
    memset(out->data, 0xCD, out.bytes());
    // The grey and colour opcodes lie as far apart as their formats, so FormatL16 gives
    // OpDirectionalWarpGrey itself and FormatRGBA8 the matching colour opcode.
    auto job = makeTestJob(table[format].kernel, OpDirectionalWarpGrey - FormatL16 + format, out.get(), img.get(),
                           map.get());
    DirectionalWarpParams* p = jobParams<DirectionalWarpParams>(job.get());
    p->vx = v.x;
    p->vy = v.y;
    job->jobOptions = options;
    runTiles(job.get());
    return untile(out);
}

// ---- kernels against the references ---------------------------------------------------------------

TEST(DirectionalWarpKernel, MatchesTheReferenceOnEveryMapShape) {
    struct Size { uint32_t w, h; };
    // These are 16 x 16, 64 x 16, 16 x 64 and 32 x 64 pixels, so a mix-up of width and height in
    // the tile addressing or the wrap would change the result.
    const Size sizes[] = {{4, 4}, {6, 4}, {4, 6}, {5, 6}};
    std::vector<Vec> vectors;
    // Six angles and four amounts give 24 vectors. The y intensity of 0.7 keeps the two components
    // from being interchangeable, and the amount of -2.5 reverses the direction. All are computed
    // for 32 x 32 and then used on each size.
    for (float angle : {0.0f, 0.1f, 0.25f, 0.4f, 0.5f, 0.8f})
        for (float amount : {0.3f, 1.0f, 7.0f, -2.5f}) vectors.push_back(vectorOf(fields(amount, angle, 1.0f, 0.7f), 5, 5));
    // beyond any image, beyond 32-bit positions, and not numbers
    vectors.push_back({300.0f, -250.0f});
    vectors.push_back({1e9f, -1e12f});
    // Infinity and NaN have no defined conversion to an integer in C++, so the kernel and the
    // reference must settle on the same outcome by themselves.
    vectors.push_back({kInf, kNaN});
    vectors.push_back({-kInf, 1e-20f});
    // Each image takes the next seed, so no two share their contents and a failing case comes back
    // the same on the next run.
    uint32_t seed = 21;
    for (const Size& s : sizes)
        for (Map m : kMaps) {
            TestImage map(s.w, s.h, FormatL16), grey(s.w, s.h, FormatL16), colour(s.w, s.h, FormatRGBA8);
            fillMap(map, m, seed++);
            fillRandom(grey, seed++);
            fillRandom(colour, seed++);
            for (const Vec& v : vectors)
                for (uint32_t options = 0; options < 4; ++options) {
                    // Picture equality compares whole pixels with no tolerance: a rounding
                    // difference of one unit in one channel fails. Both calls get the same vector
                    // and options, so only the table differs.
                    ASSERT_EQ(run(kFamily17, FormatL16, grey, map, v, options),
                              run(kFamily17Reference, FormatL16, grey, map, v, options))
                        << mapName(m) << " " << s.w << "x" << s.h << " v " << v.x << ", " << v.y << " options " << options;
                    ASSERT_EQ(run(kFamily17, FormatRGBA8, colour, map, v, options),
                              run(kFamily17Reference, FormatRGBA8, colour, map, v, options))
                        << mapName(m) << " " << s.w << "x" << s.h << " v " << v.x << ", " << v.y << " options " << options;
                }
        }
}

// ---- worked numbers ---------------------------------------------------------------------------------

TEST(DirectionalWarpVector, WorkedCases) {
    // k = 32769 * 2^-38 * 65536 = 32769 * 2^-22
    const float k = 32769.0f / 4194304.0f;
    struct Case { const char* name; DirectionalWarpFields f; uint32_t lw, lh; float vx, vy; };
    // Doubling only the width doubles vx, because x follows the width. The y of the last case is
    // the sine of pi rounded to a float, about -8.74e-8; a plain 0 would fail, since
    // EXPECT_FLOAT_EQ allows just four units in the last place.
    const Case cases[] = {
        {"along x at 256", fields(1, 0), 8, 8, 256 * k, 0},
        {"twice the width", fields(1, 0), 9, 8, 512 * k, 0},
        {"amount and x intensity", fields(3, 0, 0.5f), 8, 8, 3 * 0.5f * 256 * k, 0},
        {"along -x", fields(1, 0.5f), 8, 8, -256 * k, -8.74227766e-8f * 256 * k},
    };
    for (const Case& c : cases) {
        const Vec v = vectorOf(c.f, c.lw, c.lh);
        EXPECT_FLOAT_EQ(v.x, c.vx) << c.name;
        EXPECT_FLOAT_EQ(v.y, c.vy) << c.name;
    }
    // A quarter turn moves along y alone: x is below a 65536th of a pixel per unit of intensity.
    const Vec q = vectorOf(fields(4, 0.25f), 8, 8);
    // The cosine of a quarter turn in floats is about 4e-8 in size, not 0. Times 32767 the product
    // stays below 1, so truncation to 65536ths of a pixel leaves x where it was.
    EXPECT_LT(std::fabs(q.x * 32767.0f), 1.0f);
    EXPECT_FLOAT_EQ(q.y, 4 * 256 * k);
    EXPECT_TRUE(directionalWarpIsIdentity(fields(0, 0.3f)));
    // A NaN amount counts as no movement, while the 1e-30 below still counts as a warp: the test
    // for identity is not a comparison with some small threshold.
    EXPECT_TRUE(directionalWarpIsIdentity(fields(kNaN, 0.3f)));
    EXPECT_FALSE(directionalWarpIsIdentity(fields(1e-30f, 0)));
}

// A constant intensity on a 64 x 64 image: amount 4 at full intensity moves by exactly one pixel
// (trunc(32767 * 4 * 64 * k) = 65536), amount 2 by half a pixel.
TEST(DirectionalWarpKernel, WorkedShifts) {
    TestImage map(6, 6, FormatL16), zero(6, 6, FormatL16), grey(6, 6, FormatL16), colour(6, 6, FormatRGBA8);
    // 32767 is full intensity. The exact product with the vector of amount 4 is (2^30 - 1) / 2^14,
    // just under 65536; rounded to a float it is 65536, which is why truncation still gives a
    // whole pixel.
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) setPixel(map, x, y, 32767);
    fillRandom(grey, 5);
    fillRandom(colour, 6);
    const Picture g = untile(grey), c = untile(colour);
    // dx and dy say where a result pixel reads from: pixel (x, y) shows the source at (x + dx, y +
    // dy). "Right" therefore samples to the right, and the picture itself appears to move left.
    struct Case { const char* name; float amount, angle; uint32_t options; int dx, dy; };
    const Case cases[] = {
        {"right, wrapping", 4, 0, 0, 1, 0},
        {"right, clamped", 4, 0, 3, 1, 0},
        {"down, wrapping", 4, 0.25f, 0, 0, 1},
        {"down, clamped", 4, 0.25f, 3, 0, 1},
        {"left, wrapping", 4, 0.5f, 0, -1, 0},
        {"up, clamped", 4, 0.75f, 3, 0, -1},
    };
    for (const Case& k : cases) {
        const Vec v = vectorOf(fields(k.amount, k.angle), 6, 6);
        const Picture pg = run(kFamily17, FormatL16, grey, map, v, k.options);
        const Picture pc = run(kFamily17, FormatRGBA8, colour, map, v, k.options);
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 64; ++x) {
                // The position is signed because it can be -1. Masking with 63 turns -1 into 63
                // and 64 into 0, which is the wrap; clamping gives 0 and 63 for the same two
                // positions.
                int sx = int(x) + k.dx, sy = int(y) + k.dy;
                // wrapping takes the far side, clamping repeats the edge pixel
                if (k.options & 1) sx = sx < 0 ? 0 : sx > 63 ? 63 : sx;
                else sx &= 63;
                // The y axis has its own bit, so options 1 or 2 would mix a clamped and a wrapped
                // axis. The cases here use 0 and 3; the mixed ones are covered by the comparison
                // with the reference.
                if (k.options & 2) sy = sy < 0 ? 0 : sy > 63 ? 63 : sy;
                else sy &= 63;
                ASSERT_EQ(pg.at(x, y), g.at(uint32_t(sx), uint32_t(sy))) << k.name << " at " << x << ", " << y;
                ASSERT_EQ(pc.at(x, y), c.at(uint32_t(sx), uint32_t(sy))) << k.name << " at " << x << ", " << y;
            }
        // Zero intensity copies the image, whatever the vector and the wrap.
        EXPECT_EQ(run(kFamily17, FormatL16, grey, zero, v, k.options), g) << k.name;
        EXPECT_EQ(run(kFamily17, FormatRGBA8, colour, zero, v, k.options), c) << k.name;
    }
    // Half a pixel to the right: each channel is floor((a + b) / 2) of the two neighbours.
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            // Even columns hold 100 and odd ones 201. The colour pixels carry the same pair in
            // their two low bytes, 0xFF and 0x00 in the third and 0x01 and 0xFF in the top one, so
            // that three of the four channels have an odd sum and show the rounding.
            setPixel(grey, x, y, x % 2 ? 201 : 100);
            setPixel(colour, x, y, x % 2 ? 0xFF00C9C9u : 0x01FF6464u);
        }
    // Amount 2 gives 32768 of 65536, so both neighbours weigh the same.
    const Vec half = vectorOf(fields(2, 0), 6, 6);
    const Picture hg = run(kFamily17, FormatL16, grey, map, half, 0), hc = run(kFamily17, FormatRGBA8, colour, map, half, 0);
    EXPECT_EQ(hg.at(10, 3), 150u);
    // The low bytes are floor(301 / 2) = 150 = 0x96, the third floor(255 / 2) = 127 = 0x7F and the
    // top one 256 / 2 = 128 = 0x80. Column 11 blends the same two values in the other order and
    // must agree.
    EXPECT_EQ(hc.at(10, 3), 0x807F9696u);
    EXPECT_EQ(hc.at(11, 3), 0x807F9696u);
}

// Checks that displacements too large for an integer position saturate towards the proper edge. A
// conversion that overflowed could land on the opposite side or outside the pixel data.
TEST(DirectionalWarpKernel, HugeDisplacementsStayInsideTheImage) {
    TestImage map(5, 5, FormatL16), grey(5, 5, FormatL16);
    fillMap(map, Map::Flat, 0);  // 12345 everywhere
    fillRandom(grey, 9);
    const Picture g = untile(grey);
    // Far to the right on a clamped axis: every pixel takes the last column of its row.
    for (Vec v : {Vec{1e6f, 0}, Vec{kInf, 0}, Vec{1e30f, 0}}) {
        // Intensity 12345 times 1e6 is already above 2^32. The y component is 0, so each pixel
        // must stay in its own row while x ends at column 31.
        const Picture p = run(kFamily17, FormatL16, grey, map, v, 3);
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) ASSERT_EQ(p.at(x, y), g.at(31, y)) << v.x;
    }
    // Far to the left and up: the first column and row.
    const Picture corner = run(kFamily17, FormatL16, grey, map, {-1e20f, -kInf}, 3);
    for (uint32_t v : corner.px) ASSERT_EQ(v, g.at(0, 0));
    // NaN moves nothing.
    EXPECT_EQ(run(kFamily17, FormatL16, grey, map, {kNaN, kNaN}, 0), g);
}

// A job whose operands disagree must still write its whole target, with zeros, since later readers
// would otherwise see old memory. The loop at the end checks each byte of the buffer, and the 0xCD
// fill makes a skipped one visible.
TEST(DirectionalWarpKernel, OperandsThatDoNotFitGiveZeros) {
    TestImage map(5, 5, FormatL16), smallMap(5, 4, FormatL16), colourMap(5, 5, FormatRGBA8);
    TestImage grey(5, 5, FormatL16), colour(5, 5, FormatRGBA8);
    fillRandom(grey, 1);
    fillRandom(colour, 2);
    // The format belongs to the job and its target; the image and map may contradict it, which is
    // the point of the table.
    struct Case { const char* name; uint32_t format; TestImage* img; TestImage* map; };
    const Case cases[] = {
        {"intensity map of another size", FormatL16, &grey, &smallMap},
        {"colour intensity map", FormatRGBA8, &colour, &colourMap},
        {"colour image for a grey job", FormatL16, &colour, &map},
    };
    for (const Case& c : cases) {
        TestImage out(5, 5, c.format);
        memset(out->data, 0xCD, out.bytes());
        auto job = makeTestJob(kFamily17[c.format].kernel, OpDirectionalWarpGrey - FormatL16 + c.format, out.get(),
                               c.img->get(), c.map->get());
        // A nonzero vector makes this a real warp, so the zeros cannot be taken for the effect of
        // a job that moves nothing.
        jobParams<DirectionalWarpParams>(job.get())->vx = 3.0f;
        runTiles(job.get());
        for (size_t i = 0; i < out.bytes(); ++i) ASSERT_EQ(out->data[i], 0) << c.name;
    }
}

// ---- whole nodes ---------------------------------------------------------------------------------

std::string graph(const std::string& warpFields, const std::string& intensity = "fract(x * 2 + y * 3)") {
    return R"J({"inputs": [{"name": "drift", "id": 1, "type": "float", "default": 0}],
      "nodes": [
        {"name": "pattern", "type": "pixel", "format": "colour", "size": [64, 32],
         "program": "vec4(step(0.5, fract(x * 8)), fract(y * 4), 0.3, 1)"},
        {"name": "pattern_grey", "type": "pixel", "format": "grey", "size": [64, 32], "program": "step(0.5, fract(x * 6 + y * 2))"},
        {"name": "push", "type": "pixel", "format": "grey", "size": [64, 32], "program": ")J" + intensity + R"J("},
        {"name": "w", "type": "directional_warp", "format": "colour", "size": [64, 32], "inputs": ["pattern", "push"], )J" +
           warpFields + R"J(},
        {"name": "w_grey", "type": "directional_warp", "format": "grey", "size": [64, 32],
         "inputs": ["pattern_grey", "push"], )J" + warpFields + R"J(}],
      "outputs": [{"id": 1, "node": "w"}, {"id": 2, "node": "pattern"}, {"id": 3, "node": "push", "format": "l16"},
                  {"id": 4, "node": "w_grey", "format": "l16"}, {"id": 5, "node": "pattern_grey", "format": "l16"}]})J";
}

// Takes the engine's own renders of the sources, puts them back into tiles and runs the reference
// kernel on them. Only the warp node is judged this way: a change in the pattern programs moves
// both sides alike.
void expectReference(NumberedEngine& e, const DirectionalWarpFields& f, const char* name) {
    const Picture pattern = e.render(2, false), push = e.render(3, true), patternGrey = e.render(5, true);
    auto map = tiledFrom(push, FormatL16), colour = tiledFrom(pattern, FormatRGBA8), grey = tiledFrom(patternGrey, FormatL16);
    // A set tiling bit means wrap and a set option bit means clamp. Tiling 1, which wraps x alone,
    // gives ~1 & 3 = 2, which clamps y alone.
    const uint32_t options = ~uint32_t(f.tiling) & 3;
    const Vec v = vectorOf(f, 6, 5);
    EXPECT_EQ(e.render(1, false), run(kFamily17Reference, FormatRGBA8, *colour, *map, v, options)) << name;
    EXPECT_EQ(e.render(4, true), run(kFamily17Reference, FormatL16, *grey, *map, v, options)) << name;
}

TEST(DirectionalWarpNode, WarpsAsTheReferenceKernel) {
    struct Case { const char* name; const char* json; DirectionalWarpFields f; };
    // Each record on the right must spell out what its JSON means, including fields the JSON
    // leaves out: the first case names only the tiling and so expects amount 1, angle 0 and
    // intensity 1 on both axes.
    const Case cases[] = {
        {"defaults", R"("tile": "both")", fields(1, 0)},
        {"diagonal, no wrap", R"("amount": 5, "angle": 0.375, "intensity": [1, 0.5], "tile": "none")",
         fields(5, 0.375f, 1, 0.5f, 0)},
        {"down, x wraps", R"("amount": 2.5, "angle": 0.25, "tile": "x")", fields(2.5f, 0.25f, 1, 1, 1)},
    };
    for (const Case& c : cases) {
        NumberedEngine e;
        ASSERT_TRUE(e.compile(graph(c.json))) << c.name;
        expectReference(e, c.f, c.name);
    }
}

// The still image is reached in three ways: a literal amount of 0, an intensity map that is 0
// throughout, and an amount computed from the input drift, whose default is 0. The last is known
// only when the node is rendered.
TEST(DirectionalWarpNode, NothingMovedLeavesTheImage) {
    struct Case { const char* name; std::string json; };
    const Case cases[] = {
        {"amount 0", graph(R"("amount": 0, "angle": 0.2)")},
        {"zero intensity", graph(R"("amount": 6)", "0.0")},
        {"computed amount 0", graph(R"("amount": "drift")")},
    };
    for (const Case& c : cases) {
        NumberedEngine e;
        ASSERT_TRUE(e.compile(c.json)) << c.name;
        EXPECT_EQ(e.render(1, false), e.render(2, false)) << c.name;
        EXPECT_EQ(e.render(4, true), e.render(5, true)) << c.name;
    }
    NumberedEngine e;
    ASSERT_TRUE(e.compile(graph(R"("amount": "drift * 2", "angle": 0.1)")));
    // With drift at 1.5 the expression gives 1.5 * 2 = 3, the amount in the expected fields.
    // Leaving this call out would render the default, an amount of 0.
    e.setFloat(1, 1.5f);
    expectReference(e, fields(3, 0.1f), "drift 1.5");
}

TEST(DirectionalWarpNode, DamagedRecordsGiveDefinedImages) {
    // Byte 3 promises intensity words and an angle the record (the package's last bytes) lacks.
    PackageBuilder p;
    std::vector<uint8_t> image = uniformGreyNode(0x55, 0.5f);
    // Byte 1 holds the size, 32 x 32. The two words that follow name node 0 as both the image and
    // the intensity map, and the record ends there.
    std::vector<uint8_t> warp = {24, 0x55, 3, 0x11};
    PackageBuilder::put32(warp, 4, 0);
    PackageBuilder::put32(warp, 8, 0);
    p.nodes = {image, warp};
    p.outputs.push_back({1, 28 << 4 | 1, 0, 1});
    NumberedEngine e;
    ASSERT_TRUE(e.load(p.bytes()));
    const Picture out = e.render(1, true);
    // The size comes from the intact start of the record, so the output keeps its 32 pixels of
    // width although the rest cannot be read.
    ASSERT_EQ(out.width, 32u);
    for (uint32_t v : out.px) ASSERT_EQ(v, 0u);
}

// Inputs of another size or format than the node's: converted and resized by the setup, never read
// as another pixel size. Flat inputs keep the result uniform; each node is checked against the same
// node with amount 0, which hands on the converted image.
TEST(DirectionalWarpNode, InputsOfOtherFormatsAndSizesAreConverted) {
    const uint32_t colour = 0xFF336699;
    NumberedEngine e;
    expectConvertedInputs(e,
                          {uniformColourNode(0x44, colour), uniformColourNode(0x56, 0xFF102030),
                           uniformGreyNode(0x44, 0.3f), uniformGreyNode(0x77, 0.6f)},
                          {{"colour map, small image", 25, 0, 1},
                           {"grey map of another size", 25, 0, 3},
                           {"colour image of a grey node", 24, 1, 2},
                           {"larger grey image, colour map", 24, 3, 0}},
                          24, [](const ConversionCase& c, bool active) {
                              // The active node gets an amount of 1e9, so it cannot pass as an
                              // identity and its sample positions lie far outside the image; its
                              // twin gets 0. Words 4 and 8 are the indices of the image and map
                              // among the four nodes above.
                              std::vector<uint8_t> r = {c.type, 0x65, 3, 0};  // 64 x 32, literal amount, angle 0
                              PackageBuilder::put32(r, 4, c.image);
                              PackageBuilder::put32(r, 8, c.map);
                              PackageBuilder::put32(r, 12, bitsOf(active ? 1e9f : 0.0f));
                              return r;
                          });
    // Comparing two nodes would also pass if both were wrong alike, so this fixes the actual value
    // that must come through.
    EXPECT_EQ(e.render(1, false).px[0], colour);
}

TEST(DirectionalWarpWriter, RefusesWhatTheEngineWouldMisread) {
    // The text stops inside node w; each entry of the table supplies its remaining fields and post
    // closes it. The two uniform nodes give the entries one colour and one grey input to choose
    // from.
    const std::string pre = R"({"nodes": [
        {"name": "c", "type": "uniform", "color": [1, 0, 0, 1]},
        {"name": "g", "type": "uniform", "format": "grey", "color": 0.5},
        {"name": "w", "type": "directional_warp", )";
    const std::string post = R"(}], "outputs": [{"id": 1, "node": "w"}]})";
    // The entries are a missing map, operands of the wrong format, 1e39, which exceeds the largest
    // float of about 3.4e38, fields of the wrong shape and an unknown tile word.
    const char* bad[] = {
        R"("inputs": ["c"])",
        R"("inputs": ["c", "c"])",                      // colour intensity map
        R"("format": "grey", "inputs": ["c", "g"])",
        R"("inputs": ["c", "g"], "amount": 1e39)",
        R"("inputs": ["c", "g"], "angle": [0, 1])",
        R"("inputs": ["c", "g"], "intensity": 1)",
        R"("inputs": ["c", "g"], "tile": "yes")",
    };
    for (const char* b : bad) EXPECT_ANY_THROW(morva::authoring::compileGraph(pre + b + post, "t.json")) << b;
    // The same frame with a valid entry must compile, which shows that the throws above come from
    // the entries and not from the surrounding text. The angle is an expression here, so a string
    // is accepted where an array is not.
    EXPECT_NO_THROW(morva::authoring::compileGraph(pre + R"("inputs": ["c", "g"], "angle": "0.5 * 0.5")" + post, "t.json"));
}

}  // namespace
