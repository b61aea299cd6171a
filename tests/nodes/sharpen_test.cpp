// Sharpen: the tile kernels bit for bit against the scalar references on random images of every
// shape (every wrap option, weights at the edges of their ranges), the parameter words and pixel
// results worked by hand, constant images, borders, operands that do not fit, and whole nodes
// through the exported functions from packages the compiler writes (intensity 0 handing on the very
// input); damaged records and the writer's errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <array>
#include <limits>
#include <utility>

#include "nodes/emboss_test_support.h"
#include "nodes/filters/sharpen.h"

using namespace morva;
using namespace morva::test;

namespace {

// Builds the setup fields from a strength and one weight per axis; whatever is not set here stays
// zero. Tiling names the axes that wrap, bit 0 being x, which is the inverse of the kernel's
// option bits: tiling 3 goes with options 0, tiling 1 with options 2.
SharpenFields fields(float s, float ax = 1.0f, float ay = 1.0f, uint8_t tiling = 3) {
    SharpenFields f{};
    f.tiling = tiling;
    f.intensity = s;
    f.weights[0] = ax;
    f.weights[1] = ay;
    return f;
}

// Runs one kernel over the whole image and returns the result as a plain picture. The same call
// serves the tested table and the reference table, so two runs differ only in the kernel. The
// output starts as 0xCD bytes, so a pixel the kernel skips shows up as a wrong value. The op is
// derived from the format, which relies on the grey and colour ops lying in the same order as
// their formats.
Picture run(const KernelEntry* table, uint32_t format, TestImage& img, const uint32_t words[2], uint32_t options) {
    TestImage out(img->log2Width, img->log2Height, format);
    memset(out->data, 0xCD, out.bytes());
    auto job = makeTestJob(table[format].kernel, OpSharpenGrey - FormatL16 + format, out.get(), img.get());
    memcpy(jobParams<SharpenParams>(job.get())->words, words, 8);
    job->jobOptions = options;
    runTiles(job.get());
    return untile(out);
}

// Runs the setup's own conversion, so the kernel tests use the words a real node would get.
// Callers pass data() of the returned temporary straight into run, which works because it lives
// until the end of that full expression; a stored pointer would dangle.
std::array<uint32_t, 2> words(const SharpenFields& f, uint32_t format) {
    std::array<uint32_t, 2> w{};
    sharpenWords(f, format, w.data());
    return w;
}

// ---- kernels against the references ---------------------------------------------------------------

TEST(SharpenKernel, MatchesTheReferenceOnEveryImageShape) {
    // Sizes are log2, so {6, 4} is 64 x 16 pixels; the failure messages print the log2 values too.
    struct Size { uint32_t w, h; };
    const Size sizes[] = {{4, 4}, {6, 4}, {4, 6}, {5, 5}};
    // Each case carries both encodings. Grey words are the bits of two floats, one per axis.
    // Colour packs two signed 16-bit mantissas in the first word, x in the low half, and their
    // shifts in the second word in the same order.
    struct Words { const char* name; std::array<uint32_t, 2> grey, colour; };
    std::vector<Words> cases;
    for (float s : {1.0f, 0.35f, 3.0f, 40.0f, -0.5f})
        for (auto [ax, ay] : {std::pair{1.0f, 1.0f}, std::pair{0.0f, 2.0f}, std::pair{1.5f, -1.0f}})
            cases.push_back({"setup", words(fields(s, ax, ay), FormatL16), words(fields(s, ax, ay), FormatRGBA8)});
    // shifts up to 15, 16 and 17 (axis off), large mantissas, non-numbers and huge weights
    cases.push_back({"extremes", {bitsOf(1e30f), bitsOf(-1e30f)}, {0x7FFF4000, 0x000F000E}});
    // The colour words here have shift 16 for x and 17 for y, one more than the 15 at which the
    // setup holds huge strengths, and the shift it gives negative ones.
    cases.push_back({"not numbers", {bitsOf(kNaN), bitsOf(kInf)}, {0x7FFF7FFF, 0x00110010}});
    cases.push_back({"tiny", {bitsOf(1e-30f), bitsOf(-kInf)}, {0x00010001, 0}});
    // A fixed start that advances with every fill gives each image its own content, yet the same
    // content on every run, so a failure can be repeated.
    uint32_t seed = 11;
    for (const Size& s : sizes)
        for (Map m : kMaps) {
            // The colour image is always filled at random, except that the flat map overwrites it
            // with one byte value, so both formats also see an image without any differences.
            TestImage grey(s.w, s.h, FormatL16), colour(s.w, s.h, FormatRGBA8);
            fillMap(grey, m, seed++);
            fillRandom(colour, seed++);
            if (m == Map::Flat) memset(colour->data, 0x5A, colour.bytes());
            for (const Words& w : cases)
                for (uint32_t options = 0; options < 4; ++options) {
                    // Options 0 to 3 cover each combination of wrapping and not wrapping on the
                    // two axes. Exact equality is meant: rounding, saturation and the handling of
                    // non-numbers must agree with the reference to the last bit.
                    ASSERT_EQ(run(kFamily19, FormatL16, grey, w.grey.data(), options),
                              run(kFamily19Reference, FormatL16, grey, w.grey.data(), options))
                        << mapName(m) << " " << s.w << "x" << s.h << " " << w.name << " options " << options;
                    ASSERT_EQ(run(kFamily19, FormatRGBA8, colour, w.colour.data(), options),
                              run(kFamily19Reference, FormatRGBA8, colour, w.colour.data(), options))
                        << mapName(m) << " " << s.w << "x" << s.h << " " << w.name << " options " << options;
                }
        }
}

// ---- worked numbers ---------------------------------------------------------------------------------

TEST(SharpenWords, WorkedCases) {
    // The expected words follow two rules. Grey stores 2 * intensity * weight as a float, so 0.5
    // with weight 0.25 gives 0.25. Colour scales intensity * weight by 131068, rounds, and shifts
    // right until the highest bit is bit 14: 131068 >> 2 = 32767, with the shift of 2 kept in the
    // second word. Values already below 2^15 keep shift 0.
    struct Case {
        const char* name;
        SharpenFields f;
        uint32_t format;
        uint32_t w0, w1;
    };
    const Case cases[] = {
        {"grey", fields(0.5f, 1.0f, 0.25f), FormatL16, bitsOf(1.0f), bitsOf(0.25f)},
        {"grey softening", fields(-1.0f), FormatL16, bitsOf(-2.0f), bitsOf(-2.0f)},
        // ex = 131068: highest bit 16, shift 2, mantissa 32767
        {"colour unit", fields(1.0f), FormatRGBA8, 32767u | 32767u << 16, 2u | 2u << 16},
        // ex = 32767 (below 2^15): shift 0; ey = 0: shift 0, mantissa 0
        {"colour quarter, no y", fields(0.25f, 1.0f, 0.0f), FormatRGBA8, 32767u, 0},
        // ex = trunc(0.1 * 131068 + 0.5) = 13107
        {"colour tenth", fields(0.1f, 1.0f, 2.0f), FormatRGBA8, 13107u | 26214u << 16, 0},
        // negative: highest bit 31, shift 17 (the axis drops out)
        {"colour negative x", fields(1.0f, -1.0f, 1.0f), FormatRGBA8, (uint32_t(-131068 >> 17) & 0xFFFF) | 32767u << 16,
         17u | 2u << 16},
        // beyond 2^30 the strength is held at the largest shift that still sharpens (15)
        {"colour huge", fields(1e6f), FormatRGBA8, 32767u | 32767u << 16, 15u | 15u << 16},
        {"colour NaN weight", fields(1.0f, kNaN, 1.0f), FormatRGBA8, 32767u << 16, 2u << 16},
    };
    // Both words are compared as integers, so the grey floats must match in their bits, not merely
    // in value.
    for (const Case& c : cases) {
        const auto w = words(c.f, c.format);
        EXPECT_EQ(w[0], c.w0) << c.name;
        EXPECT_EQ(w[1], c.w1) << c.name;
    }
    // Zero of either sign and a NaN strength count as identity, but there is no tolerance: 1e-30
    // is still a real sharpen.
    EXPECT_TRUE(sharpenIsIdentity(fields(0.0f)));
    EXPECT_TRUE(sharpenIsIdentity(fields(-0.0f)));
    EXPECT_TRUE(sharpenIsIdentity(fields(kNaN)));
    EXPECT_FALSE(sharpenIsIdentity(fields(1e-30f)));
}

// A one-pixel vertical line of 20000 on 10000 (grey) and of 200 on 100 (colour), 32 x 32.
TEST(SharpenKernel, WorkedLinePixels) {
    // A vertical line has differences along x only. Each pixel becomes itself plus weight times
    // (itself minus the mean of its two neighbours), clamped to 0..32767 for grey and 0..255 for
    // colour. With grey intensity 2 the weight is 4: 20000 + 40000 clamps to 32767 and 10000 -
    // 20000 clamps to 0.
    TestImage grey(5, 5, FormatL16), colour(5, 5, FormatRGBA8);
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
            setPixel(grey, x, y, x == 9 ? 20000 : 10000);
            setPixel(colour, x, y, x == 9 ? 0xC8C8C8C8u : 0x64646464u);
        }
    // Expected values for the line itself at x = 9, for its neighbours at x = 8 and 10, and for x
    // = 20, where both neighbours are equal and nothing may change.
    struct Case { const char* name; SharpenFields f; uint32_t format; uint32_t line, beside, far; };
    const Case cases[] = {
        // Dx = 20000 - 10000 = 10000, weight 2 * 0.5 = 1: 30000; beside: Dx = 10000 - 15000 = -5000
        {"grey", fields(0.5f, 1.0f, 0.0f), FormatL16, 30000, 5000, 10000},
        // the line does not vary along y, so the y weight changes nothing
        {"grey with y", fields(0.5f, 1.0f, 3.0f), FormatL16, 30000, 5000, 10000},
        {"grey saturating", fields(2.0f, 1.0f, 0.0f), FormatL16, 32767, 0, 10000},
        {"grey softening", fields(-0.25f, 1.0f, 0.0f), FormatL16, 15000, 12500, 10000},
        // Dx = 100, (100 * 32767) >> 14 = 199: 299 -> 255; beside Dx = -50: -100 -> 0
        {"colour", fields(1.0f, 1.0f, 0.0f), FormatRGBA8, 0xFFFFFFFF, 0, 0x64646464},
        // s 0.25: ex 32767, shift 0: (100 * 32767) >> 16 = 49; beside (-50 * 32767) >> 16 = -25
        {"colour quarter", fields(0.25f, 1.0f, 0.0f), FormatRGBA8, 0xF9F9F9F9, 0x4B4B4B4B, 0x64646464},
        {"colour negative x", fields(1.0f, -1.0f, 1.0f), FormatRGBA8, 0xC8C8C8C8, 0x64646464, 0x64646464},
    };
    for (const Case& c : cases) {
        // Options 0 wrap both axes. Column 0 and column 31 both hold the background value, so the
        // wrap adds no edge of its own.
        const Picture p = run(kFamily19, c.format, c.format == FormatL16 ? grey : colour, words(c.f, c.format).data(), 0);
        // The first and last rows take a vertical neighbour through the wrap and rows 15 and 16
        // meet in the middle; as columns are constant, all four must agree.
        for (uint32_t y : {0u, 15u, 16u, 31u}) {
            EXPECT_EQ(p.at(9, y), c.line) << c.name << " y " << y;
            EXPECT_EQ(p.at(8, y), c.beside) << c.name << " y " << y;
            EXPECT_EQ(p.at(10, y), c.beside) << c.name << " y " << y;
            EXPECT_EQ(p.at(20, y), c.far) << c.name << " y " << y;
        }
    }
}

// With equal neighbours every difference is zero, so even intensity 7 must return the input
// exactly, under each wrap option. The second half then tells the two border rules apart by a
// single changed column.
TEST(SharpenKernel, ConstantImagesStayAndBordersUseThemselves) {
    TestImage grey(5, 4, FormatL16), colour(5, 4, FormatRGBA8);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
            setPixel(grey, x, y, 23456);
            setPixel(colour, x, y, 0x80FF0110u);
        }
    // These comparisons must run before the last column is brightened below, since they take the
    // input itself as the expected picture.
    for (uint32_t options = 0; options < 4; ++options) {
        EXPECT_EQ(run(kFamily19, FormatL16, grey, words(fields(7.0f), FormatL16).data(), options), untile(grey));
        EXPECT_EQ(run(kFamily19, FormatRGBA8, colour, words(fields(7.0f), FormatRGBA8).data(), options), untile(colour));
    }
    // A bright last column: without wrap it has only itself beyond the border, with wrap it has
    // the first column.
    for (uint32_t y = 0; y < 16; ++y) setPixel(grey, 31, y, 28000);
    // Grey intensity 0.5 makes the x weight exactly 1 and the y weight 0, so the change of a pixel
    // is its x difference itself. The largest expected value, 28000 + 4544 = 32544, stays below
    // 32767, so saturation cannot hide a wrong neighbour.
    const auto w = words(fields(0.5f, 1.0f, 0.0f), FormatL16);
    const Picture clamped = run(kFamily19, FormatL16, grey, w.data(), 3), wrapped = run(kFamily19, FormatL16, grey, w.data(), 0);
    // x = 31: Dx = 28000 - avg(23456, 28000) = 2272 without wrap, 28000 - 23456 = 4544 with it;
    // x = 0 sees the bright column only through the wrap
    EXPECT_EQ(clamped.at(31, 5), 28000u + 2272);
    // Here both x neighbours are 23456, the right one being column 0.
    EXPECT_EQ(wrapped.at(31, 5), 28000u + 4544);
    EXPECT_EQ(clamped.at(0, 5), 23456u);
    // Column 0 has 28000 on its left through the wrap and 23456 on its right: 23456 - 25728 =
    // -2272.
    EXPECT_EQ(wrapped.at(0, 5), 23456u - 2272);
}

// The kernel is chosen by the output's format, then handed an input of the other format or of half
// the width. It must refuse to read it and still write the whole output.
TEST(SharpenKernel, OperandsThatDoNotFitGiveZeros) {
    TestImage grey(5, 5, FormatL16), colour(5, 5, FormatRGBA8), small(4, 5, FormatL16);
    fillRandom(grey, 1);
    fillRandom(colour, 2);
    struct Case { const char* name; uint32_t format; TestImage* in; };
    const Case cases[] = {{"colour into grey", FormatL16, &colour}, {"grey into colour", FormatRGBA8, &grey},
                          {"other size", FormatL16, &small}};
    // The 0xCD fill matters here: zeros can only come from the kernel writing them, not from an
    // untouched buffer. The parameter words are not set, as the result must not depend on them.
    for (const Case& c : cases) {
        TestImage out(5, 5, c.format);
        memset(out->data, 0xCD, out.bytes());
        auto job = makeTestJob(kFamily19[c.format].kernel, OpSharpenGrey - FormatL16 + c.format, out.get(), c.in->get());
        runTiles(job.get());
        for (size_t i = 0; i < out.bytes(); ++i) ASSERT_EQ(out->data[i], 0) << c.name;
    }
}

// ---- whole nodes ---------------------------------------------------------------------------------

std::string graph(const std::string& sharpenFields) {
    // The fields are spliced into both sharpen nodes right after a comma, so they must be at least
    // one JSON member without a trailing comma. The raw string needs its J delimiter because the
    // programs contain a closing bracket followed by a quote, which would end a plain one. Outputs
    // 2 and 4 expose the unsharpened inputs of outputs 1 and 3, so tests can compute the expected
    // result from them.
    return R"J({"inputs": [{"name": "crisp", "id": 1, "type": "float", "default": 0}],
      "nodes": [
        {"name": "detail", "type": "pixel", "format": "colour", "size": [32, 64],
         "program": "vec4(fract(x * 7 + y * 3), step(0.5, fract(y * 4)), 0.4, fract(x * 2))"},
        {"name": "detail_grey", "type": "pixel", "format": "grey", "size": [32, 64], "program": "fract(x * 5) * step(0.3, y)"},
        {"name": "s", "type": "sharpen", "format": "colour", "size": [32, 64], "inputs": ["detail"], )J" +
           sharpenFields + R"J(},
        {"name": "s_grey", "type": "sharpen", "format": "grey", "size": [32, 64], "inputs": ["detail_grey"], )J" +
           sharpenFields + R"J(}],
      "outputs": [{"id": 1, "node": "s"}, {"id": 2, "node": "detail"}, {"id": 3, "node": "s_grey", "format": "l16"},
                  {"id": 4, "node": "detail_grey", "format": "l16"}]})J";
}

// The expected picture comes from the engine's own rendered input, tiled again and run through the
// reference kernel, so only the sharpen step is under test. Fields left out of the JSON check the
// writer's defaults: intensity 1 and weights 1, 1.
TEST(SharpenNode, SharpensAsTheReferenceKernel) {
    struct Case { const char* name; const char* json; SharpenFields f; };
    const Case cases[] = {
        {"defaults", R"("tile": "both")", fields(1.0f)},
        {"weights, no wrap", R"("intensity": 0.4, "weights": [1, 0.25], "tile": "none")", fields(0.4f, 1.0f, 0.25f, 0)},
        {"x wraps", R"("intensity": 2.5, "tile": "x")", fields(2.5f, 1.0f, 1.0f, 1)},
    };
    for (const Case& c : cases) {
        NumberedEngine e;
        ASSERT_TRUE(e.compile(graph(c.json))) << c.name;
        const Picture detail = e.render(2, false), detailGrey = e.render(4, true);
        auto colour = tiledFrom(detail, FormatRGBA8), grey = tiledFrom(detailGrey, FormatL16);
        // Turns the wrap axes into the kernel's no-wrap bits, masked to two: tiling 1 (x wraps)
        // gives 2, tiling 0 gives 3.
        const uint32_t options = ~uint32_t(c.f.tiling) & 3;
        EXPECT_EQ(e.render(1, false), run(kFamily19Reference, FormatRGBA8, *colour, words(c.f, FormatRGBA8).data(), options))
            << c.name;
        EXPECT_EQ(e.render(3, true), run(kFamily19Reference, FormatL16, *grey, words(c.f, FormatL16).data(), options))
            << c.name;
    }
}

TEST(SharpenNode, IntensityZeroHandsOnTheInput) {
    // Zero is given once as a literal and once through the input crisp, whose default is 0, so
    // both the stored and the run-time value must take the identity path.
    for (const char* json : {R"("intensity": 0)", R"("intensity": "crisp")"}) {
        NumberedEngine e;
        ASSERT_TRUE(e.compile(graph(json))) << json;
        EXPECT_EQ(e.render(1, false), e.render(2, false)) << json;
        EXPECT_EQ(e.render(3, true), e.render(4, true)) << json;
    }
    NumberedEngine e;
    ASSERT_TRUE(e.compile(graph(R"("intensity": "crisp", "tile": "both")")));
    // Set before the first render, so the same kind of graph that passed its input through above
    // must now sharpen with 0.75.
    e.setFloat(1, 0.75f);
    const Picture detail = e.render(2, false);
    auto colour = tiledFrom(detail, FormatRGBA8);
    EXPECT_EQ(e.render(1, false), run(kFamily19Reference, FormatRGBA8, *colour, words(fields(0.75f), FormatRGBA8).data(), 0));
}

TEST(SharpenNode, DamagedRecordsGiveDefinedImages) {
    // Byte 3 promises literal weights and intensity the record (the package's last bytes) lacks.
    PackageBuilder p;
    std::vector<uint8_t> image = uniformGreyNode(0x55, 0.5f);
    // Type 26 is the grey sharpen. Two weights and an intensity would need twelve bytes from
    // offset 8, but only one float follows, so the record has to stay last in the node list for
    // the missing values to lie beyond the package.
    std::vector<uint8_t> sharpen = {26, 0x55, 3, 0x22};
    PackageBuilder::put32(sharpen, 4, 0);
    PackageBuilder::put32(sharpen, 8, bitsOf(1.0f));
    p.nodes = {image, sharpen};
    p.outputs.push_back({1, 28 << 4 | 1, 0, 1});
    NumberedEngine e;
    ASSERT_TRUE(e.load(p.bytes()));
    const Picture out = e.render(1, true);
    // The size is checked first, as the loop below would pass on an empty picture. The input is a
    // 0.5 grey, so zeros also rule out that it was simply handed on.
    ASSERT_EQ(out.width, 32u);
    for (uint32_t v : out.px) ASSERT_EQ(v, 0u);
}

// An input of another size or format than the node's: converted and resized by the setup, never
// read as another pixel size; a constant input stays constant, equal to the intensity-0 node.
TEST(SharpenNode, InputsOfOtherFormatsAndSizesAreConverted) {
    // The nodes are 64 x 32 while the inputs are 16 x 16 and 128 x 128, so one case enlarges and
    // the other reduces. Each case also crosses formats, with type 26 for grey and 27 for colour.
    NumberedEngine e;
    expectConvertedInputs(e, {uniformColourNode(0x44, 0xFF336699), uniformGreyNode(0x77, 0.6f)},
                          {{"small colour into grey", 26, 0, 0}, {"large grey into colour", 27, 1, 0}}, 26,
                          [](const ConversionCase& c, bool active) {
                              // Offset 4 holds the index of the input node and offset 8 the
                              // intensity. Strength 5 would magnify any unevenness left by the
                              // conversion, while 0 gives the picture to compare with.
                              std::vector<uint8_t> r = {c.type, 0x65, 3, 0x02};  // 64 x 32, literal intensity
                              PackageBuilder::put32(r, 4, c.image);
                              PackageBuilder::put32(r, 8, bitsOf(active ? 5.0f : 0.0f));
                              return r;
                          });
}

// Each bad text is placed in the same otherwise valid graph, where s is a colour node unless the
// text sets another format.
TEST(SharpenWriter, RefusesWhatTheEngineWouldMisread) {
    const std::string pre = R"({"nodes": [
        {"name": "c", "type": "uniform", "color": [1, 0, 0, 1]},
        {"name": "g", "type": "uniform", "format": "grey", "color": 0.5},
        {"name": "s", "type": "sharpen", )";
    const std::string post = R"(}], "outputs": [{"id": 1, "node": "s"}]})";
    // Besides the sign rules, these cover two inputs instead of one, a colour input to a grey
    // node, 1e40, which is beyond the range of a float, a single weight instead of two, and an
    // unknown field name.
    const char* bad[] = {
        R"("inputs": ["c", "g"])",
        R"("format": "grey", "inputs": ["c"])",
        R"("inputs": ["c"], "intensity": -1)",        // a colour sharpen cannot soften
        R"("inputs": ["c"], "weights": [1, -0.5])",
        R"("inputs": ["c"], "intensity": 1e40)",
        R"("inputs": ["c"], "weights": [1])",
        R"("inputs": ["c"], "amount": 1)",
    };
    for (const char* b : bad) EXPECT_ANY_THROW(morva::authoring::compileGraph(pre + b + post, "t.json")) << b;
    // The same frame with a grey input compiles with intensity -1, which shows that the frame
    // itself is valid and that the ban on softening applies to colour only.
    EXPECT_NO_THROW(morva::authoring::compileGraph(pre + R"("format": "grey", "inputs": ["g"], "intensity": -1)" + post,
                                                   "t.json"));
}

}  // namespace
