// Emboss: the band kernels bit for bit against the scalar references on random images and height
// maps of every shape (bands cut by rows and by columns, every wrap option, extreme words), the
// parameter words and pixel results worked by hand, flat maps, operands that do not fit, and whole
// nodes through the exported functions from packages the compiler writes; damaged records and the
// writer's errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "nodes/filters/emboss.h"
#include "nodes/emboss_test_support.h"

using namespace morva;
using namespace morva::test;

namespace {

// Tiling 3 stands for wrapping on both axes, which expectReference turns into job options 0. The
// levels fill four entries of each colour, so one builder serves grey and colour nodes; tests that
// need real colours overwrite highlight and shadow afterwards.
EmbossFields fields(float amount, float angle, float hi = 1.0f, float lo = 0.0f) {
    EmbossFields f{};
    f.tiling = 3;
    f.intensity[0] = f.intensity[1] = 1.0f;
    f.amount = amount;
    f.angle = angle;
    for (int i = 0; i < 4; ++i) {
        f.highlight[i] = hi;
        f.shadow[i] = lo;
    }
    return f;
}

// The kernel of `table` over the whole target; the target starts as 0xCD bytes.
Picture run(const KernelEntry* table, uint32_t format, TestImage& img, TestImage& map, const uint32_t words[4],
            uint32_t options, uint32_t parts = 1, bool byColumns = false) {
    // The target takes its size from the image, not from the height map. Tests with an image of
    // the wrong size therefore build their own job instead of calling this helper.
    TestImage out(img->log2Width, img->log2Height, format);
    // The filler makes a pixel that no band wrote stand out, where a zeroed target could pass for
    // a kernel that chose to write zeros.
    memset(out->data, 0xCD, out.bytes());
    // Table index and op number both follow from the format: FormatL16 gives OpEmbossGrey itself,
    // and another format is shifted by its distance from FormatL16. Both have to move together, or
    // a kernel would run under the wrong op.
    auto job = makeTestJob(table[format].kernel, OpEmbossGrey - FormatL16 + format, out.get(), img.get(), map.get());
    // The 16 bytes are the four parameter words. They and the options have to be in the job before
    // runBands starts the kernel.
    memcpy(jobParams<EmbossParams>(job.get())->words, words, 16);
    job->jobOptions = options;
    runBands(job.get(), parts, byColumns);
    return untile(out);
}

// ---- kernels against the references ---------------------------------------------------------------

TEST(EmbossKernel, MatchesTheReferenceOnEveryMapShape) {
    struct Size { uint32_t w, h; };
    // These are base-2 logarithms, so the images are 16x16, 64x16, 16x64 and 64x32: square, wide
    // and tall.
    const Size sizes[] = {{4, 4}, {6, 4}, {4, 6}, {6, 5}};
    // Parameter words as the setup makes them, and raw words at the edges of their ranges.
    struct Words { const char* name; uint32_t grey[4]; uint32_t colour[4]; };
    std::vector<Words> words;
    // Five angles and three amounts give 15 sets of words. The amounts include a negative one,
    // which turns the relief over, and a strong one of 60.
    for (float angle : {0.0f, 0.125f, 0.3f, 0.5f, 0.77f})
        for (float amount : {5.0f, -3.0f, 60.0f}) {
            Words w{"setup", {}, {}};
            EmbossFields f = fields(amount, angle, 0.8f, 0.3f);
            const float col[4] = {0.9f, 0.4f, 0.1f, 0.0f}, sh[4] = {0.2f, 0.0f, 0.7f, 0.0f};
            memcpy(f.highlight, col, sizeof col);
            // The grey words come from a fresh set of fields because f.highlight already holds a
            // colour here, while a grey emboss takes one level. The sizes 6 and 5 stay the same
            // for every image size below; that is harmless because kernel and reference get
            // identical words.
            const EmbossWords g = embossWords(fields(amount, angle, 0.8f, 0.3f), FormatL16, 6, 5);
            memcpy(f.shadow, sh, sizeof sh);
            const EmbossWords c = embossWords(f, FormatRGBA8, 6, 5);
            memcpy(w.grey, g.words, 16);
            memcpy(w.colour, c.words, 16);
            words.push_back(w);
        }
    // The packed halves are the ends of the signed 16-bit range, -32768 and 32767, in both axes.
    // The gains of a million either way push grey results far beyond 16 bits, so kernel and
    // reference must also agree on how they clamp.
    words.push_back({"extremes", {0x80008000, 0x7FFF7FFF, bitsOf(1e6f), bitsOf(-1e6f)},
                     {0x8000, 0x7FFF, 0xFFFFFF, 0xFFFFFF}});
    // The grey gains are a NaN and an infinity, whose conversion to an integer has to come out the
    // same in both kernels. The colour lights carry upper halves that differ from a plain 16-bit
    // value: 0xFFFF8000 is a sign-extended -32768, and 0x12345678 has unrelated bits above its low
    // half.
    words.push_back({"not numbers", {0x7FFF7FFF, 0x80018001, bitsOf(kNaN), bitsOf(kInf)},
                     {0xFFFF8000, 0x12345678, 0xFF00FF, 0x00FF00}});
    // 0x4000 and 0xC000 are 16384 and -16384, so the two axes pull in opposite directions. A
    // negative gain reverses the usual brightening and darkening.
    words.push_back({"negative gains", {0x40004000, 0xC000C000, bitsOf(-7.5f), bitsOf(-kInf)},
                     {0x7FFF, 0x8000, 0x010203, 0x804020}});
    // The seed advances with every fill, so the map, the grey image and the colour image of one
    // round do not share a pattern, and neither do two rounds.
    uint32_t seed = 1;
    for (const Size& s : sizes)
        for (Map m : kMaps) {
            TestImage map(s.w, s.h, FormatL16), grey(s.w, s.h, FormatL16), colour(s.w, s.h, FormatRGBA8);
            fillMap(map, m, seed++);
            fillRandom(grey, seed++);
            fillRandom(colour, seed++);
            for (const Words& w : words)
                for (uint32_t options = 0; options < 4; ++options) {
                    // The reference runs once as a single band, and its picture is the yardstick
                    // for the four ways of cutting the job below. The result must not depend on
                    // where the bands meet.
                    const Picture rg = run(kFamily2Reference, FormatL16, grey, map, w.grey, options);
                    const Picture rc = run(kFamily2Reference, FormatRGBA8, colour, map, w.colour, options);
                    // Three parts do not divide 16, 32 or 64 evenly, so the bands come out
                    // unequal. That exercises the rounding of band limits as well as the
                    // neighbours read across a band edge.
                    for (uint32_t parts : {1u, 3u})
                        for (bool byColumns : {false, true}) {
                            // ASSERT ends the test at the first mismatch, so one wrong kernel does
                            // not print a failure for every remaining combination.
                            ASSERT_EQ(run(kFamily2, FormatL16, grey, map, w.grey, options, parts, byColumns), rg)
                                << mapName(m) << " " << s.w << "x" << s.h << " " << w.name << " options " << options;
                            ASSERT_EQ(run(kFamily2, FormatRGBA8, colour, map, w.colour, options, parts, byColumns), rc)
                                << mapName(m) << " " << s.w << "x" << s.h << " " << w.name << " options " << options;
                        }
                }
        }
}

// ---- worked numbers ---------------------------------------------------------------------------------

TEST(EmbossWords, WorkedCases) {
    // The fourth entries, 0.9 and 1.0, must leave no trace: the expected colour words have a zero
    // top byte.
    const float orange[4] = {1.0f, 0.5f, 0.0f, 0.9f}, blue[4] = {0.2f, 0.4f, 1.0f, 1.0f};
    struct Case {
        const char* name;
        EmbossFields f;
        uint32_t format, log2W, log2H;
        bool passThrough;
        // For grey, word 0 holds the x light twice, once in each half, word 1 the y light
        // likewise, and words 2 and 3 the highlight and shadow gains as float bits. For colour,
        // the last two words hold colour bytes with red lowest.
        uint32_t words[4];
    };
    // Shadows are stored as their distance from white. Blue's 0.2 is byte 51 and becomes 255 - 51
    // = 0xCC, 0.4 is 102 and becomes 0x99, and 1.0 becomes 0, giving 0x0099CC. The highlight is
    // stored directly: 1.0, 0.5 and 0 give 0x0080FF.
    EmbossFields coloured = fields(5, 0);
    memcpy(coloured.highlight, orange, 16);
    memcpy(coloured.shadow, blue, 16);
    // At 8, 8 a grey gain is twice the amount times the highlight level, or times one minus the
    // shadow level: 10 * 0.5 = 5 and 10 * 0.75 = 7.5. Colour puts the amount into the light
    // instead, 256 * 5 = 1280. Size 11, 11 multiplies the amount by 8, which turns 200 into the
    // 1600 of the held case.
    const Case cases[] = {
        {"grey, lit from +x", fields(5, 0), FormatL16, 8, 8, false, {0x7FFF7FFF, 0, bitsOf(10), bitsOf(10)}},
        // floor(-32767) + 0.5 truncates toward zero: -32766
        {"grey, lit from -x", fields(5, 0.5f), FormatL16, 8, 8, false, {0x80028002, 0, bitsOf(10), bitsOf(10)}},
        {"grey, lit from +y", fields(5, 0.25f), FormatL16, 8, 8, false, {0, 0x7FFF7FFF, bitsOf(10), bitsOf(10)}},
        {"grey colours", fields(5, 0, 0.5f, 0.25f), FormatL16, 8, 8, false, {0x7FFF7FFF, 0, bitsOf(5), bitsOf(7.5f)}},
        {"grey, twice the map width", fields(5, 0), FormatL16, 9, 8, false, {0x7FFF7FFF, 0, bitsOf(20), bitsOf(20)}},
        {"colour, lit from +x", fields(5, 0), FormatRGBA8, 8, 8, false, {1280, 0, 0xFFFFFF, 0xFFFFFF}},
        {"colour, lit from -x", fields(5, 0.5f), FormatRGBA8, 8, 8, false, {uint32_t(-1279), 0, 0xFFFFFF, 0xFFFFFF}},
        {"colour bytes", coloured, FormatRGBA8, 8, 8, false, {1280, 0, 0x0080FF, 0x0099CC}},
        // 256 * 1600 does not fit the 16 bits the kernel reads: held at the largest light, not wrapped
        {"colour, light beyond 16 bits", fields(200, 0), FormatRGBA8, 11, 11, false, {32767, 0, 0xFFFFFF, 0xFFFFFF}},
        {"amount 0", fields(0, 0.3f), FormatL16, 8, 8, true, {}},
        {"amount 0, colour", fields(0, 0.3f), FormatRGBA8, 8, 8, true, {}},
        {"amount NaN", fields(kNaN, 0), FormatL16, 8, 8, true, {}},
        {"angle NaN", fields(5, kNaN), FormatRGBA8, 8, 8, true, {}},
    };
    for (const Case& c : cases) {
        const EmbossWords w = embossWords(c.f, c.format, c.log2W, c.log2H);
        EXPECT_EQ(w.passThrough, c.passThrough) << c.name;
        // A pass-through result has no meaningful words, and the table leaves them empty, so only
        // the flag is compared.
        if (c.passThrough) continue;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(w.words[i], c.words[i]) << c.name << " word " << i;
    }
    // An infinite amount still gives a unit direction and finite kernel behaviour.
    const EmbossWords inf = embossWords(fields(kInf, 0.125f), FormatL16, 8, 8);
    EXPECT_FALSE(inf.passThrough);
    // 32767 * 0.70711 is about 23169.8. The setup takes the floor before adding a half, so the
    // word is 23169 and not the 23170 that plain rounding would give. The mask picks one of the
    // two equal halves.
    EXPECT_EQ(inf.words[0] & 0xFFFF, 23169u);  // 32767 cos 45 degrees
}

// A ramp rising to the right (100 per pixel) under a uniform image, 64 x 16.
TEST(EmbossKernel, WorkedRampPixels) {
    TestImage map(6, 4, FormatL16), grey(6, 4, FormatL16), colour(6, 4, FormatRGBA8), steep(6, 4, FormatL16);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            setPixel(map, x, y, 100 * x);
            // The ramp restarts every 8 pixels because 3000 * 63 would not fit 16 bits. Columns 5
            // and 6, which are checked below, lie inside a rise, so both see a step of exactly
            // 3000.
            setPixel(steep, x, y, 3000 * (x % 8));
            setPixel(grey, x, y, 10000);
            // The alpha of 77 differs from the other channels, so the expected values also show
            // that shading leaves alpha alone.
            setPixel(colour, x, y, 100 | 150 << 8 | 200 << 16 | 77u << 24);
        }
    EmbossFields coloured = fields(5, 0);
    const float orange[4] = {1.0f, 0.5f, 0.0f, 0.0f};
    memcpy(coloured.highlight, orange, 16);
    struct Case {
        const char* name;
        EmbossFields f;
        uint32_t format;
        uint32_t options;
        // Without wrapping, column 0 has no left neighbour to differ from, so its slope is 0 and
        // it keeps the image's value. That is why most rows expect the untouched pixel here.
        uint32_t inside, firstColumn;  // at x = 5 and x = 0
    };
    const uint32_t px = 77u << 24;
    // In the wrapped row, column 0 sees 0 - 6300, so W = floor(32767 * -6300 / 65536) = -3150;
    // times 10 that is -31500, and 10000 - 31500 clamps to 0. Half shadow gives -50 * 5 = -250.
    // Quarter highlight gives 49 * 2.5 = 122.5, which adds only 122. In colour, 150 + 115 = 265
    // clamps to 255, and 100 - 117 clamps to 0.
    const Case cases[] = {
        // W = (32767 * 100) >> 16 = 49, times 2 * 5 = 490
        {"lit from +x brightens", fields(5, 0), FormatL16, 3, 10490, 10000},
        // W = floor(-32766 * 100 / 65536) = -50, times 10
        {"lit from -x darkens", fields(5, 0.5f), FormatL16, 3, 9500, 10000},
        {"half shadow", fields(5, 0.5f, 1.0f, 0.5f), FormatL16, 3, 9750, 10000},
        {"quarter highlight", fields(5, 0, 0.25f), FormatL16, 3, 10122, 10000},
        // wrapping: x = 0 compares with x = 63, a fall of 6300
        {"wrapped first column", fields(5, 0), FormatL16, 0, 10490, 0},
        // colour on the steep ramp (3000 per pixel): W = (1280 * 3000) >> 16 = 58, m = 116, k = 115
        {"colour lit from +x", fields(5, 0), FormatRGBA8, 3, 215 | 255 << 8 | 255 << 16 | px, 100 | 150 << 8 | 200 << 16 | px},
        // W = floor(-1279 * 3000 / 65536) = -59, m = 118, k = 117 toward black
        {"colour lit from -x", fields(5, 0.5f), FormatRGBA8, 3, 0 | 33 << 8 | 83 << 16 | px, 100 | 150 << 8 | 200 << 16 | px},
        // the highlight's green 128 gives k = (116 * 32896) >> 16 = 58, its blue none
        {"colour highlight", coloured, FormatRGBA8, 3, 215 | 208 << 8 | 200 << 16 | px, 100 | 150 << 8 | 200 << 16 | px},
    };
    for (const Case& c : cases) {
        // The words are made for size 8, 8 although the images are 64 x 16, so that no size
        // scaling enters and the gains are the plain ones worked out above.
        const EmbossWords w = embossWords(c.f, c.format, 8, 8);
        TestImage& img = c.format == FormatL16 ? grey : colour;
        TestImage& h = c.format == FormatL16 ? map : steep;
        const Picture p = run(kFamily2, c.format, img, h, w.words, c.options);
        EXPECT_EQ(p.at(5, 7), c.inside) << c.name;
        EXPECT_EQ(p.at(0, 7), c.firstColumn) << c.name;
        // Row 0 and row 7 must agree: the ramp has no vertical slope, so the top edge makes no
        // difference.
        EXPECT_EQ(p.at(5, 7), p.at(6, 0)) << c.name << ": uniform inside";
    }
}

// With an amount of 40 the lights and gains are strong, so the image survives only because every
// height difference is 0, across wrapped edges too.
TEST(EmbossKernel, FlatMapLeavesTheImage) {
    TestImage map(5, 5, FormatL16), grey(5, 5, FormatL16), colour(5, 5, FormatRGBA8);
    fillMap(map, Map::Flat, 0);
    fillRandom(grey, 3);
    fillRandom(colour, 4);
    for (float angle : {0.0f, 0.3f, 0.6f})
        for (uint32_t options = 0; options < 4; ++options) {
            // The words belong to a temporary EmbossWords, which lives until the end of the full
            // expression. That is long enough because run copies them into the job before it
            // returns; keeping the pointer for a later statement would not work.
            EXPECT_EQ(run(kFamily2, FormatL16, grey, map, embossWords(fields(40, angle), FormatL16, 5, 5).words, options),
                      untile(grey));
            EXPECT_EQ(run(kFamily2, FormatRGBA8, colour, map, embossWords(fields(40, angle), FormatRGBA8, 5, 5).words, options),
                      untile(colour));
        }
}

// The target stays 32 x 32 in every case while one operand differs in size or format. The kernel
// has to notice the mismatch itself, since nothing in the test stops the job from reaching it.
TEST(EmbossKernel, OperandsThatDoNotFitGiveZeros) {
    TestImage map(5, 5, FormatL16), smallMap(4, 5, FormatL16), colourMap(5, 5, FormatRGBA8);
    TestImage grey(5, 5, FormatL16), colour(5, 5, FormatRGBA8), wide(6, 5, FormatL16);
    fillMap(map, Map::Noise, 1);
    fillMap(smallMap, Map::Noise, 2);
    fillRandom(grey, 3);
    fillRandom(colour, 4);
    // The lights and gains are ordinary non-zero values, so the parameters give no reason for an
    // empty result.
    const uint32_t w[4] = {0x7FFF7FFF, 0x40004000, bitsOf(3), bitsOf(3)};
    struct Case { const char* name; uint32_t format; TestImage* img; TestImage* map; };
    const Case cases[] = {
        {"height map of another size", FormatL16, &grey, &smallMap},
        {"colour height map", FormatRGBA8, &colour, &colourMap},
        {"grey image for a colour job", FormatRGBA8, &grey, &map},
        {"image of another size", FormatL16, &wide, &map},
    };
    for (const Case& c : cases) {
        TestImage out(5, 5, c.format);
        // Here the filler proves that the kernel writes the zeros: a kernel that merely returned
        // early would leave 0xCD behind.
        memset(out->data, 0xCD, out.bytes());
        auto job = makeTestJob(kFamily2[c.format].kernel, OpEmbossGrey - FormatL16 + c.format, out.get(), c.img->get(),
                               c.map->get());
        memcpy(jobParams<EmbossParams>(job.get())->words, w, 16);
        // With two bands, each has to detect the mismatch and clear its own share; clearing in
        // just one would leave filler in the other.
        runBands(job.get(), 2);
        for (size_t i = 0; i < out.bytes(); ++i) ASSERT_EQ(out->data[i], 0) << c.name;
    }
    // A host-layout image is not read as tiles either.
    TestImage out(5, 5, FormatL16);
    memset(out->data, 0xCD, out.bytes());
    // Setting the flag with OR keeps the format bits, so the layout is the only thing wrong with
    // this operand. It changes grey for good, which is why this check comes after the cases that
    // use it.
    grey->formatByte |= HostFormFlag;
    auto job = makeTestJob(kFamily2[1].kernel, OpEmbossGrey, out.get(), grey.get(), map.get());
    runBands(job.get(), 1);
    for (size_t i = 0; i < out.bytes(); ++i) ASSERT_EQ(out->data[i], 0) << "host form";
}

// ---- whole nodes ---------------------------------------------------------------------------------

std::string graph(const std::string& embossFields, const std::string& heightProgram = "fract(x * 3) * 0.6 + y * 0.3") {
    // The same emboss fields go into the colour and the grey node, so they must be valid for both.
    // Highlight and shadow cannot be passed this way, because colour takes a list and grey a
    // single number. The output numbers are a contract with expectReference: 1 and 4 are the
    // reliefs, 2 and 5 their images, 3 the height map.
    return R"J({"inputs": [{"name": "strength", "id": 1, "type": "float", "default": 0}],
      "nodes": [
        {"name": "paint", "type": "pixel", "format": "colour", "size": [64, 32],
         "program": "vec4(fract(x * 5), y, 0.5, 0.75)"},
        {"name": "paint_grey", "type": "pixel", "format": "grey", "size": [64, 32], "program": "fract(x * 2 + y)"},
        {"name": "height", "type": "pixel", "format": "grey", "size": [64, 32], "program": ")J" +
           heightProgram + R"J("},
        {"name": "relief", "type": "emboss", "format": "colour", "size": [64, 32], "inputs": ["paint", "height"], )J" +
           embossFields + R"J(},
        {"name": "relief_grey", "type": "emboss", "format": "grey", "size": [64, 32],
         "inputs": ["paint_grey", "height"], )J" + embossFields + R"J(}],
      "outputs": [{"id": 1, "node": "relief"}, {"id": 2, "node": "paint"}, {"id": 3, "node": "height", "format": "l16"},
                  {"id": 4, "node": "relief_grey", "format": "l16"}, {"id": 5, "node": "paint_grey", "format": "l16"}]})J";
}

// What the kernel makes of the engine's own image and height results.
void expectReference(NumberedEngine& e, const EmbossFields& f, const char* name) {
    // Rendering the operands through the engine keeps the pixel programs' own rounding out of the
    // comparison. The second argument is true for the outputs declared as l16.
    const Picture paint = e.render(2, false), height = e.render(3, true), paintGrey = e.render(5, true);
    auto map = tiledFrom(height, FormatL16), colour = tiledFrom(paint, FormatRGBA8), grey = tiledFrom(paintGrey, FormatL16);
    // The record's tiling sets a bit for an axis that wraps, while the job option sets a bit for
    // one that does not, hence the inversion: 3 becomes 0 and 0 becomes 3.
    const uint32_t options = ~uint32_t(f.tiling) & 3;
    // 6 and 5 are the logarithms of the graph's 64 x 32. They must follow any change of size
    // there, because the words scale with it.
    const EmbossWords wc = embossWords(f, FormatRGBA8, 6, 5), wg = embossWords(f, FormatL16, 6, 5);
    EXPECT_EQ(e.render(1, false), run(kFamily2Reference, FormatRGBA8, *colour, *map, wc.words, options)) << name;
    EXPECT_EQ(e.render(4, true), run(kFamily2Reference, FormatL16, *grey, *map, wg.words, options)) << name;
}

TEST(EmbossNode, ShadesAsTheReferenceKernel) {
    struct Case { const char* name; const char* json; EmbossFields f; };
    EmbossFields tinted = fields(8, 0.6f);
    tinted.tiling = 0;
    tinted.intensity[1] = 0.5f;
    // The first case names neither amount nor angle, so comparing it with fields(5, 0) also pins
    // the writer's defaults: amount 5, angle 0, white highlight and black shadow.
    const Case cases[] = {
        {"defaults", R"("tile": "both")", fields(5, 0)},
        {"no wrap, half y", R"("amount": 8, "angle": 0.6, "intensity": [1, 0.5], "tile": "none")", tinted},
    };
    for (const Case& c : cases) {
        NumberedEngine e;
        ASSERT_TRUE(e.compile(graph(c.json))) << c.name;
        expectReference(e, c.f, c.name);
    }
    EmbossFields lit = fields(3, 0.125f, 0.9f, 0.2f);
    const float hi[4] = {1.0f, 0.9f, 0.6f, 0.0f}, lo[4] = {0.1f, 0.0f, 0.3f, 0.0f};
    // Colours on the colour node, levels on the grey one.
    NumberedEngine e;
    // This graph is written out because the two emboss nodes need different highlight and shadow
    // forms. It keeps the sizes, programs and output numbers of graph().
    const std::string g = R"J({"nodes": [
        {"name": "paint", "type": "pixel", "format": "colour", "size": [64, 32], "program": "vec4(fract(x * 5), y, 0.5, 0.75)"},
        {"name": "paint_grey", "type": "pixel", "format": "grey", "size": [64, 32], "program": "fract(x * 2 + y)"},
        {"name": "height", "type": "pixel", "format": "grey", "size": [64, 32], "program": "fract(x * 3) * 0.6 + y * 0.3"},
        {"name": "relief", "type": "emboss", "format": "colour", "size": [64, 32], "inputs": ["paint", "height"],
         "amount": 3, "angle": 0.125, "highlight": [1, 0.9, 0.6], "shadow": [0.1, 0, 0.3]},
        {"name": "relief_grey", "type": "emboss", "format": "grey", "size": [64, 32], "inputs": ["paint_grey", "height"],
         "amount": 3, "angle": 0.125, "highlight": 0.9, "shadow": 0.2}],
      "outputs": [{"id": 1, "node": "relief"}, {"id": 2, "node": "paint"}, {"id": 3, "node": "height", "format": "l16"},
                  {"id": 4, "node": "relief_grey", "format": "l16"}, {"id": 5, "node": "paint_grey", "format": "l16"}]})J";
    ASSERT_TRUE(e.compile(g));
    const Picture paint = e.render(2, false), height = e.render(3, true), paintGrey = e.render(5, true);
    auto map = tiledFrom(height, FormatL16), colour = tiledFrom(paint, FormatRGBA8), grey = tiledFrom(paintGrey, FormatL16);
    EmbossFields fc = fields(3, 0.125f);
    memcpy(fc.highlight, hi, 16);
    memcpy(fc.shadow, lo, 16);
    // No tile field is given, and options 0 expects wrapping on both axes, so this covers the
    // default tiling as well.
    EXPECT_EQ(e.render(1, false), run(kFamily2Reference, FormatRGBA8, *colour, *map, embossWords(fc, FormatRGBA8, 6, 5).words, 0));
    EXPECT_EQ(e.render(4, true), run(kFamily2Reference, FormatL16, *grey, *map, embossWords(lit, FormatL16, 6, 5).words, 0));
    // Guards against a hollow match: the relief must really differ from the image it was made
    // from.
    EXPECT_NE(e.render(1, false), paint);
}

TEST(EmbossNode, NoReliefLeavesTheImage) {
    struct Case { const char* name; std::string json; };
    // The three cases reach an unchanged image in different ways: a literal amount of 0, a
    // constant height of 0.4 without slopes, and an expression over an input whose default is 0.
    const Case cases[] = {
        {"amount 0", graph(R"("amount": 0)")},
        {"flat height map", graph(R"("amount": 9, "angle": 0.3)", "0.4")},
        // computed amount of 0: the node reads only its image
        {"computed amount 0", graph(R"("amount": "strength")")},
    };
    for (const Case& c : cases) {
        NumberedEngine e;
        ASSERT_TRUE(e.compile(c.json)) << c.name;
        EXPECT_EQ(e.render(1, false), e.render(2, false)) << c.name;
        EXPECT_EQ(e.render(4, true), e.render(5, true)) << c.name;
    }
    // The computed amount taking effect once the input is set.
    NumberedEngine e;
    ASSERT_TRUE(e.compile(graph(R"("amount": "strength * 2", "tile": "both")")));
    // The input has to be set before expectReference renders anything. The amount is then 1.5 * 2
    // = 3, matching the fields passed below.
    e.setFloat(1, 1.5f);
    expectReference(e, fields(3, 0), "strength 1.5");
}

TEST(EmbossNode, DamagedRecordsGiveDefinedImages) {
    // A colour emboss whose byte 4 promises literal amount, angle and colours that the record (the
    // last bytes of the package) does not hold: a zero image, nothing read beyond the package.
    PackageBuilder p;
    std::vector<uint8_t> image = PackageBuilder::node(13, 0x55, 3, {0});
    PackageBuilder::put32(image, image.size(), 0xFF336699);
    std::vector<uint8_t> height = PackageBuilder::node(12, 0x55, 1, {0});
    PackageBuilder::put32(height, height.size(), bitsOf(0.5f));
    // The record stops after its two input indexes, 16 bytes in, which is where the promised
    // literals would begin.
    std::vector<uint8_t> emboss = {17, 0x55, 3, 0x10, 0x55, 0, 0, 0};
    PackageBuilder::put32(emboss, 8, 0);
    PackageBuilder::put32(emboss, 12, 1);
    // The order matters twice: the indexes 0 and 1 in the emboss record refer to positions in this
    // list, and the emboss must come last so that its absent values would lie past the end of the
    // package.
    p.nodes = {image, height, emboss};
    p.outputs.push_back({1, 0 << 4 | 1, 0, 2});
    NumberedEngine e;
    // Loading is expected to succeed; the damage has to be handled when the node is rendered.
    ASSERT_TRUE(e.load(p.bytes()));
    const Picture out = e.render(1, false);
    ASSERT_EQ(out.width, 32u);
    for (uint32_t v : out.px) ASSERT_EQ(v, 0u);
}

// Inputs of another size or format than the node's: converted and resized by the setup, never read
// as another pixel size. Flat inputs keep the result uniform; each node is checked against the same
// node with amount 0, which hands on the converted image.
TEST(EmbossNode, InputsOfOtherFormatsAndSizesAreConverted) {
    const uint32_t colour = 0xFF336699;
    NumberedEngine e;
    // The last two numbers of a case index the node list above, image first and map second. None
    // of those nodes is 64 x 32: they are 16 x 16, 32 x 64, 16 x 16 and 128 x 128. The second has
    // the right number of pixels in the wrong shape, so a check of the total alone would miss it.
    expectConvertedInputs(e,
                          {uniformColourNode(0x44, colour), uniformColourNode(0x56, 0xFF102030),
                           uniformGreyNode(0x44, 0.3f), uniformGreyNode(0x77, 0.6f)},
                          {{"colour map, small image", 17, 0, 1},
                           {"grey map of another size", 17, 0, 3},
                           {"colour image of a grey node", 16, 1, 2},
                           {"larger grey image, colour map", 16, 3, 0}},
                          16, [](const ConversionCase& c, bool active) {
                              std::vector<uint8_t> r = {c.type, 0x65, 3, 0, 0x40, 0, 0, 0};  // 64 x 32, literal amount
                              PackageBuilder::put32(r, 8, c.image);
                              PackageBuilder::put32(r, 12, c.map);
                              // The literal amount comes right after the two input indexes, at
                              // byte 16. Only this value separates the active node from the one
                              // that hands on its image.
                              PackageBuilder::put32(r, 16, bitsOf(active ? 6.0f : 0.0f));
                              return r;
                          });
    // Comparing two nodes would not reveal an error they share, so one pixel is also held to the
    // exact colour put in.
    EXPECT_EQ(e.render(1, false).px[0], colour);
}

TEST(EmbossWriter, RefusesWhatTheEngineWouldMisread) {
    const std::string pre = R"({"nodes": [
        {"name": "c", "type": "uniform", "color": [1, 0, 0, 1]},
        {"name": "g", "type": "uniform", "format": "grey", "color": 0.5},
        {"name": "e", "type": "emboss", )";
    const std::string post = R"(}], "outputs": [{"id": 1, "node": "e"}]})";
    // Apart from the inputs, each fragment breaks one rule: a highlight above 1, a single number
    // for a colour emboss, a list for a grey one, an amount past the largest float (about 3.4e38),
    // an intensity with one entry, an unknown tile word and an unknown field. The first lacks its
    // height map.
    const char* bad[] = {
        R"("inputs": ["c"])",
        R"("inputs": ["c", "c"])",                                   // colour height map
        R"("format": "grey", "inputs": ["c", "g"])",                 // colour image of a grey emboss
        R"("inputs": ["c", "g"], "highlight": [1.5, 0, 0])",
        R"("inputs": ["c", "g"], "highlight": 0.5)",
        R"("format": "grey", "inputs": ["g", "g"], "shadow": [0, 0, 0])",
        R"("inputs": ["c", "g"], "amount": 1e39)",
        R"("inputs": ["c", "g"], "intensity": [1])",
        R"("inputs": ["c", "g"], "tile": "diagonal")",
        R"("inputs": ["c", "g"], "strength": 2)",
    };
    for (const char* b : bad) EXPECT_ANY_THROW(morva::authoring::compileGraph(pre + b + post, "t.json")) << b;
    // The valid counterpart shows that the surrounding text compiles, so the failures above come
    // from the fragments. It also shows that an amount may be a constant expression in a string.
    EXPECT_NO_THROW(morva::authoring::compileGraph(pre + R"("inputs": ["c", "g"], "amount": "2.0 + 1", "angle": 0.1)" + post,
                                                   "t.json"));
}

}  // namespace
