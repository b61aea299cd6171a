// Text node: the family-29 kernels against their scalar references and the worked compositing
// values, the layout against the font library's own metrics, the drawn coverage against a direct
// rasterisation, wrap and cut-off, the font registry, and the node end to end through the exports.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "codecs/font_fixtures.h"
#include "morva/morva.h"
#include "nodes/generators/text.h"
#include "state/context.h"
#include "state/handle_record.h"
#include "support/kernel_runner.h"
#include "support/package_builder.h"

namespace morva {
namespace {

using test::TestImage;

// ---- kernels ------------------------------------------------------------------------------------

struct KernelRun {
    // The run's variant picks both the kernel table entry and the opcode. What the other two
    // fields hold depends on greyVariant: a grey level from 0 to 32767, or a packed RGBA8 word.
    uint32_t variant;
    uint32_t background;
    uint32_t text;
};

// Grey variants write FormatL16 and take grey levels as background and text; the others work on
// RGBA8 words. The image variants below read input 1 per pixel, so the two predicates together
// choose the output format and the inputs of a job.
bool greyVariant(uint32_t v) { return v == TextGreyUniform || v == TextGreyImage; }
bool imageVariant(uint32_t v) { return v == TextColourImage || v == TextGreyImage; }

// Runs `table`'s kernel of the run's variant over a 64 x 64 output whose canvas covers tiles
// (1, 1)..(3, 3); returns the output bytes.
std::vector<uint8_t> runKernel(const KernelEntry* table, const KernelRun& r, const TestImage& canvas,
                               TestImage* background) {
    const bool grey = greyVariant(r.variant);
    TestImage out(6, 6, grey ? FormatL16 : FormatRGBA8);
    // A 16 x 16 RGBA8 image has 256 entries, one for each possible coverage byte. The test leaves
    // it unfilled and passes it for TextColourUniform alone, so its contents have to come from the
    // run itself.
    TestImage lut(4, 4, FormatRGBA8);
    // Inputs that a variant does not use are set to emptyImage instead of null. The canvas is
    // shared by all runs and held const here, so the cast is needed to fit it into the job's
    // mutable image slots.
    auto job = test::makeTestJob(table[r.variant].kernel, textOpcode(r.variant), out.get(),
                                 imageVariant(r.variant) ? background->get() : &emptyImage,
                                 const_cast<ImageBuffer*>(&canvas.img), r.variant == TextColourUniform ? lut.get() : &emptyImage);
    TextJobParams* p = jobParams<TextJobParams>(job.get());
    // The rectangle counts 16-pixel tiles and excludes its end. The output has 4 x 4 tiles and the
    // 32 x 32 canvas has 2 x 2, so tiles 1 and 2 on each axis are composited and the ring around
    // them takes the background path in the same run.
    p->rect[0] = 1, p->rect[1] = 1, p->rect[2] = 3, p->rect[3] = 3;
    p->background = r.background;
    p->text = r.text;
    test::runTiles(job.get());
    // The output image dies with this function, so its bytes are copied out. Comparing whole
    // buffers also covers the tiles outside the canvas.
    return std::vector<uint8_t>(out->data, out->data + out.bytes());
}

TEST(TextKernels, MatchTheReferenceBitForBit) {
    // A fixed seed keeps the canvas, backgrounds and extra runs the same on each execution, so a
    // failing combination named by the trace can be reproduced.
    std::mt19937 rng(29);
    TestImage canvas(5, 5, FormatL8 | HostFormFlag);
    for (size_t i = 0; i < canvas.bytes(); ++i) {
        // About half of the coverage bytes are forced to the extremes 0 and 255, where compositing
        // must give pure background or pure text; uniform random bytes would reach each of them
        // only once in 256 pixels.
        uint32_t pick = rng() % 4;
        canvas->data[i] = uint8_t(pick == 0 ? 0 : pick == 1 ? 255 : rng());
    }
    TestImage greyBg(6, 6, FormatL16), colourBg(6, 6, FormatRGBA8);
    auto* g16 = reinterpret_cast<uint16_t*>(greyBg->data);
    // Each seventh grey pixel is 0 or 32767, alternating with the parity of its index. The other
    // values stay below 32768, the 15-bit range of the grey format.
    for (size_t i = 0; i < greyBg.bytes() / 2; ++i) g16[i] = uint16_t(i % 7 == 0 ? (i % 2 ? 32767 : 0) : rng() % 32768);
    // Eleven shares no factor with the four bytes of a pixel, so the forced 255 bytes rotate
    // through all channels, alpha included, instead of landing in one of them.
    for (size_t i = 0; i < colourBg.bytes(); ++i) colourBg->data[i] = uint8_t(i % 11 == 0 ? 255 : rng());

    // The two ends of the grey range, their direct neighbours and the middle are the values where
    // a rounding difference between a kernel and its reference is likely to show.
    const uint32_t greys[] = {0, 1, 16384, 32766, 32767};
    // The list mixes fully transparent, opaque and half transparent words. 0x00FFFFFF has white
    // channels with alpha 0, which tells a kernel that honours the text alpha from one that does
    // not.
    const uint32_t colours[] = {0, 0xFFFFFFFF, 0x00FFFFFF, 0x80808080, 0x12345678, 0xFF00C864};
    std::vector<KernelRun> runs;
    for (uint32_t v = 0; v < 4; ++v) {
        const bool grey = greyVariant(v);
        const uint32_t* vals = grey ? greys : colours;
        const size_t n = grey ? std::size(greys) : std::size(colours);
        // Each value is paired with each other and with itself, then eight random pairs follow: 5
        // * 5 + 8 = 33 runs for a grey variant and 6 * 6 + 8 = 44 for a colour one.
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) runs.push_back({v, vals[i], vals[j]});
        for (int i = 0; i < 8; ++i)
            runs.push_back({v, uint32_t(grey ? rng() % 32768 : rng()), uint32_t(grey ? rng() % 32768 : rng())});
    }
    for (const KernelRun& r : runs) {
        SCOPED_TRACE(testing::Message() << "variant " << r.variant << " background " << r.background << " text "
                                        << r.text);
        // The background is handed over for uniform variants too; runKernel replaces it with
        // emptyImage there, so this choice needs to follow the format alone.
        TestImage* bg = greyVariant(r.variant) ? &greyBg : &colourBg;
        EXPECT_EQ(runKernel(kFamily29, r, canvas, bg), runKernel(kFamily29Reference, r, canvas, bg));
    }
}

// One 32 x 16 output: tile 0 is the canvas (every pixel coverage `k` in row 0, the rest as given),
// tile 1 lies outside it.
struct WorkedTile {
    // Pixels are stored tile by tile, so indices 0 to 255 of the output are the composited tile
    // and 256 to 511 the tile outside the canvas. The tests below rely on that split when they
    // index the data directly.
    TestImage out;
    TestImage canvas{4, 4, FormatL8 | HostFormFlag};
    TestImage lut{4, 4, FormatRGBA8};
    WorkedTile(bool grey) : out(5, 4, grey ? FormatL16 : FormatRGBA8) {}
    // A null bg stands for a uniform background, for which the job gets emptyImage. Unlike
    // runKernel, this always passes the table image, whether or not the variant reads it. One
    // object can be run after its canvas has been filled by the test.
    void run(uint32_t variant, uint32_t background, uint32_t text, ImageBuffer* bg) {
        auto job = test::makeTestJob(kFamily29[variant].kernel, textOpcode(variant), out.get(), bg ? bg : &emptyImage,
                                     canvas.get(), lut.get());
        TextJobParams* p = jobParams<TextJobParams>(job.get());
        p->rect[0] = 0, p->rect[1] = 0, p->rect[2] = 1, p->rect[3] = 1;
        p->background = background;
        p->text = text;
        test::runTiles(job.get());
    }
};

TEST(TextKernels, WorkedGreyValues) {
    // Text 32767 over 0: coverage 255 gives the text value, 0 the background, 128 gives 16448.
    const struct { uint8_t k; uint16_t out; } cases[] = {{255, 32767}, {0, 0}, {128, 16448}, {1, 128}};
    WorkedTile t(true);
    // The canvas is in host form, so byte i of its data is pixel i of row 0. The expected outputs
    // equal (k * 257) >> 1: coverage 128 gives 32896 >> 1 = 16448, coverage 1 gives 257 >> 1 =
    // 128, and 255 gives 65535 >> 1 = 32767.
    for (size_t i = 0; i < std::size(cases); ++i) t.canvas->data[i] = cases[i].k;
    t.run(TextGreyUniform, 0, 32767, nullptr);
    auto* o = reinterpret_cast<uint16_t*>(t.out->data);
    // The output is in tiled order, unlike the canvas, so the x position has to go through
    // pixelInTile to find the pixel that belongs to canvas byte i.
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(o[pixelInTile(uint32_t(i), 0)], cases[i].out) << int(cases[i].k);
    // The tile outside the canvas is the background value.
    EXPECT_EQ(o[256 + 17], 0);
}

// Shows that the round trip through 15 bits is not an identity. Byte 128 becomes 32896 >> 1 =
// 16448, then (16448 + 64) >> 7 = 129; byte 200 becomes 25700, then 25764 >> 7 = 201. For 255 the
// sum 32831 >> 7 would be 256, so the expected 255 depends on saturation.
TEST(TextKernels, TransparentColourTextGivesTheBackgroundThroughFifteenBits) {
    // Alpha 0 over an image: each byte b becomes (((b * 257) >> 1) + 64) >> 7 inside the canvas and
    // stays b outside.
    const struct { uint8_t b, inside; } cases[] = {{0, 0}, {100, 100}, {255, 255}, {128, 129}, {200, 201}};
    WorkedTile t(false);
    TestImage bg(5, 4, FormatRGBA8);
    auto* b32 = reinterpret_cast<uint32_t*>(bg->data);
    // The cases repeat over both tiles in storage order. The background and the output share size
    // and format, so the same index names the same pixel in both and no tile conversion is needed.
    for (size_t i = 0; i < 512; ++i) {
        uint8_t b = cases[i % std::size(cases)].b;
        // Multiplying by 0x01010101 copies the byte into all four channels, so one case checks
        // colour and alpha together.
        b32[i] = b * 0x01010101u;
    }
    // With full coverage everywhere, the text's alpha of 0 is the one thing that keeps its white
    // channels out of the result.
    memset(t.canvas->data, 255, t.canvas.bytes());
    t.run(TextColourImage, 0, 0x00FFFFFF, bg.get());
    auto* o = reinterpret_cast<uint32_t*>(t.out->data);
    for (size_t i = 0; i < 512; ++i) {
        const auto& c = cases[i % std::size(cases)];
        uint32_t want = (i < 256 ? c.inside : c.b) * 0x01010101u;
        ASSERT_EQ(o[i], want) << "pixel " << i << " byte " << int(c.b);
    }
}

TEST(TextKernels, ColourTableOverAUniformBackground) {
    // Full coverage gives the text colour through the 15-bit round trip, none gives the background;
    // white on white stays white (the +64 rounding saturates instead of wrapping to 256).
    const struct { uint32_t bg, text, k, out; } cases[] = {
        {0xFF000000, 0xFF6400FF, 255, 0xFF6400FF}, {0xFF000000, 0xFF6400FF, 0, 0xFF000000},
        {0xFFFFFFFF, 0xFFFFFFFF, 255, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF, 77, 0xFFFFFFFF},
        {0x00000000, 0xFFFFFFFF, 128, 0x81818181}, {0xFFFFFFFF, 0x00000000, 128, 0x7F7F7F7F},
    };
    // The 128 rows work out as follows. Coverage 128 is 16448 in 15 bits, so white over 0 gives
    // (16448 + 64) >> 7 = 129 = 0x81. The remainder 32767 - 16448 = 16319 keeps white under 0 text
    // at (16319 + 64) >> 7 = 127 = 0x7F. In this variant alpha is blended by coverage like the
    // other channels and does not weight them.
    for (const auto& c : cases) {
        WorkedTile t(false);
        memset(t.canvas->data, int(c.k), t.canvas.bytes());
        t.run(TextColourUniform, c.bg, c.text, nullptr);
        auto* o = reinterpret_cast<uint32_t*>(t.out->data);
        EXPECT_EQ(o[0], c.out) << std::hex << c.bg << " " << c.text << " k " << c.k;
        // Pixel 300 lies in the second tile, outside the canvas, and must be the exact background
        // word without the 15-bit round trip.
        EXPECT_EQ(o[300], c.bg);
        uint32_t e = 0;
        // Rebuilds the expected word from textTableChannel, one channel at a time. Comparing it
        // with the same pixel ties the helper to the literal values as well, so a change of
        // rounding must be made in both places to pass.
        for (int ch = 0; ch < 4; ++ch) e |= textTableChannel(c.k, (c.bg >> (8 * ch)) & 255, (c.text >> (8 * ch)) & 255) << (8 * ch);
        EXPECT_EQ(o[0], e);
    }
}

// ---- layout ---------------------------------------------------------------------------------------

const HostCallbacks kDefaultCallbacks{};

// Holds a font file together with the registry that refers to it. The font is registered without a
// private copy, so bytes has to stay unchanged for as long as font is used. An empty file leaves
// font null, which the tests assert before they go on.
struct LoadedFont {
    std::vector<uint8_t> bytes;
    FontRegistry reg{};
    FontEntry* font = nullptr;
    explicit LoadedFont(std::vector<uint8_t> b) : bytes(std::move(b)) {
        // The pool must be set up before registerFont, which takes its entry from this registry;
        // the destructor gives the pool's memory back.
        poolInit(reg.pool, sizeof(FontEntry), FontEntriesPerBlock, &kDefaultCallbacks);
        if (!bytes.empty()) font = registerFont(&reg, bytes.data(), bytes.size(), false, 7, 0, kDefaultCallbacks);
    }
    ~LoadedFont() { poolRelease(reg.pool); }
};

LoadedFont& dejavu() {
    // The file is read and parsed once, on the first call, and the tests share the result. They
    // treat the font as read only.
    static LoadedFont f(test::readFileBytes(test::kDejaVuSans));
    return f;
}

// Gives one TextGlyph per code point, line breaks included, so index i of the result still belongs
// to character i of the string. The layout and drawing calls take the same array.
std::vector<TextGlyph> glyphsOf(const FontEntry& font, const std::u32string& s) {
    std::vector<uint32_t> cps(s.begin(), s.end());
    std::vector<TextGlyph> g(cps.size());
    prepareGlyphs(font, cps.data(), uint32_t(cps.size()), g.data());
    return g;
}

// Identity matrix, no alignment and no wrap. The position is an offset from the output's centre in
// fractions of its size: x = 0 on a 256 pixel wide output puts the origin at (0 + 0.5) * 256 =
// 128. The size is a fraction too, so 0.25 means 64 pixels from ascent to descent.
TextLayoutParams params(float x, float y, float size, uint32_t log2W = 8, uint32_t log2H = 8) {
    return TextLayoutParams{{1, 0, 0, 1}, {x, y}, size, 0, 0, log2W, log2H};
}

TEST(TextLayout, WorkedNumbersOfTheDefaultPlacement) {
    const FontEntry* font = dejavu().font;
    ASSERT_TRUE(font);
    auto g = glyphsOf(*font, U"AB");
    TextLayout L;
    ASSERT_TRUE(layoutText(*font, g.data(), 2, params(0, 0, 0.25f), L));
    // 64 pixels from ascent to descent, first origin at (128, 128) in output pixels.
    EXPECT_FLOAT_EQ(L.s * L.m11 * float(font->ascent - font->descent), 64.0f);
    EXPECT_FLOAT_EQ(L.s * L.m00 * float(font->ascent - font->descent), 64.0f);
    // The translation and the box are relative to the canvas, and span holds the canvas' place in
    // the output. Adding the span start turns them into output pixels, as the tests below do
    // throughout.
    EXPECT_FLOAT_EQ(L.tx + float(L.span[0]), 128.0f);
    EXPECT_FLOAT_EQ(L.ty + float(L.span[1]), 128.0f);
    EXPECT_EQ(L.box[1] + L.span[1], int32_t(std::floor(128.0f - 64.0f * float(font->ascent) / float(font->ascent - font->descent))));
    // The kernels composite whole tiles, so the canvas has to begin and end on a multiple of 16
    // columns.
    EXPECT_EQ(L.span[0] % 16, 0);
    EXPECT_EQ(L.span[2] % 16, 0);
}

// Recomputes the box from stb_truetype's metrics and compares it with the layout for each
// alignment. Horizontally the box runs from the leftmost first-glyph edge to the rightmost
// last-glyph edge over all lines; vertically it follows line metrics and not the ink.
TEST(TextLayout, BoxFollowsTheFontsOwnMetrics) {
    const FontEntry* font = dejavu().font;
    ASSERT_TRUE(font);
    const stbtt_fontinfo* info = &font->info;
    // Text with kerning pairs and two lines of different widths.
    const std::u32string text = U"AVAT\nWo";
    auto g = glyphsOf(*font, text);
    // Without a kerned pair the widths would come out right even if the layout ignored kerning, so
    // the test stops when the font has none here.
    ASSERT_NE(stbtt_GetCodepointKernAdvance(info, 'A', 'V'), 0) << "the pair should be kerned";
    // Measures one line in font units. The left edge is the first glyph's own x0, and the right
    // edge is the sum of the earlier advances, each corrected by the kerning with its successor,
    // plus the last glyph's x1. The last glyph's advance is left out because only its outline
    // counts.
    auto measure = [&](const std::u32string& line, int64_t& left, int64_t& right) {
        int64_t sum = 0;
        for (size_t i = 0; i < line.size(); ++i) {
            int adv, lsb, x0, y0, x1, y1;
            int gi = stbtt_FindGlyphIndex(info, int(line[i]));
            stbtt_GetGlyphHMetrics(info, gi, &adv, &lsb);
            stbtt_GetGlyphBox(info, gi, &x0, &y0, &x1, &y1);
            if (i == 0) left = x0;
            if (i + 1 == line.size()) right = sum + x1;
            else sum += adv + stbtt_GetCodepointKernAdvance(info, int(line[i]), int(line[i + 1]));
        }
    };
    int64_t l1 = 0, r1 = 0, l2 = 0, r2 = 0;
    // The lines are measured apart because the pen returns to the origin at a break and no kerning
    // applies across it.
    measure(U"AVAT", l1, r1);
    measure(U"Wo", l2, r2);
    const int64_t b = std::min(l1, l2), a = std::max(r1, r2);
    // The same float steps as the layout: s = size / (ascent - descent), then s * (1024 * X).
    const float s = 0.1f * (1.0f / float(font->ascent - font->descent));
    // The origin is (0.4 * 1024, 0.3 * 1024), about (409.6, 307.2). The edges are then rounded
    // outward with floor and ceil and compared exactly, so another order of float operations could
    // move one by a whole pixel.
    const float tx = (-0.1f + 0.5f) * 1024.0f, ty = (-0.2f + 0.5f) * 1024.0f;
    auto px = [&](int64_t X) { return tx + s * (1024.0f * float(X)); };
    auto py = [&](int64_t T) { return ty + s * (1024.0f * float(T)); };
    const int lineAdvance = font->ascent - font->descent + font->lineGap;
    // In y the units grow downward. The top is one ascent above the first baseline, and the bottom
    // is two line advances below that top, so the last line's gap is part of the box.
    const int32_t want[4] = {int32_t(std::floor(px(b))), int32_t(std::floor(py(-font->ascent))),
                             int32_t(std::ceil(px(a))), int32_t(std::ceil(py(2 * lineAdvance - font->ascent)))};
    // Alignment moves the text left by half its width, rounded up, or by its full width: a width
    // of 5 units shifts by 3 or by 5. With the full shift the right edge lands where the left edge
    // was. The vertical edges must not change.
    const struct { uint32_t alignment; int64_t shift; } aligns[] = {{0, 0}, {1, (a - b + 1) / 2}, {2, a - b}};
    for (const auto& al : aligns) {
        SCOPED_TRACE(al.alignment);
        TextLayoutParams p = params(-0.1f, -0.2f, 0.1f, 10, 10);
        p.alignment = al.alignment;
        TextLayout L;
        ASSERT_TRUE(layoutText(*font, g.data(), uint32_t(g.size()), p, L));
        EXPECT_EQ(L.lineAdvance, lineAdvance);
        EXPECT_EQ(L.box[0] + L.span[0], int32_t(std::floor(px(b - al.shift))));
        EXPECT_EQ(L.box[2] + L.span[0], int32_t(std::ceil(px(a - al.shift))));
        EXPECT_EQ(L.box[1] + L.span[1], want[1]);
        EXPECT_EQ(L.box[3] + L.span[1], want[3]);
        if (al.alignment == 0) {
            EXPECT_EQ(L.box[0] + L.span[0], want[0]);
            EXPECT_EQ(L.box[2] + L.span[0], want[2]);
        }
    }
}

TEST(TextLayout, EachLineBreakAddsOneLineAdvance) {
    const FontEntry* font = dejavu().font;
    ASSERT_TRUE(font);
    const int lineAdvance = font->ascent - font->descent + font->lineGap;
    const float s = 0.05f * (1.0f / float(font->ascent - font->descent)), ty = (-0.45f + 0.5f) * 1024.0f;
    // The first origin is at 0.05 * 1024 = 51.2 pixels, near the top, and each line is 51.2 pixels
    // plus its gap. Even the six lines of the last case stay inside the 1024 rows, so the output's
    // edge does not limit the box being measured.
    for (int breaks : {0, 1, 2, 5}) {
        std::u32string text = U"I";
        for (int i = 0; i < breaks; ++i) text += U"\nI";
        auto g = glyphsOf(*font, text);
        TextLayout L;
        ASSERT_TRUE(layoutText(*font, g.data(), uint32_t(g.size()), params(0, -0.45f, 0.05f, 10, 10), L));
        EXPECT_EQ(L.box[3] + L.span[1], int32_t(std::ceil(ty + s * (1024.0f * float((breaks + 1) * lineAdvance - font->ascent)))))
            << breaks << " breaks";
    }
}

TEST(TextLayout, DegenerateMatricesActAsTheIdentity) {
    const FontEntry* font = dejavu().font;
    ASSERT_TRUE(font);
    auto g = glyphsOf(*font, U"Ab");
    TextLayout id, flat;
    ASSERT_TRUE(layoutText(*font, g.data(), 2, params(0.1f, 0.1f, 0.2f), id));
    // The first matrix has the determinant 2 * 2 - 4 * 1 = 0, the second is all zero and the third
    // contains a NaN. None can be inverted, and the layout must equal the identity's exactly.
    for (auto m : {std::array<float, 4>{2, 4, 1, 2}, std::array<float, 4>{0, 0, 0, 0}, std::array<float, 4>{NAN, 1, 1, 1}}) {
        TextLayoutParams p = params(0.1f, 0.1f, 0.2f);
        memcpy(p.matrix, m.data(), sizeof p.matrix);
        ASSERT_TRUE(layoutText(*font, g.data(), 2, p, flat));
        EXPECT_EQ(flat.m00, id.m00);
        EXPECT_EQ(flat.m01, 0.0f);
        EXPECT_EQ(flat.m10, 0.0f);
        EXPECT_EQ(flat.m11, id.m11);
        EXPECT_EQ(memcmp(flat.box, id.box, sizeof id.box), 0);
    }
}

TEST(TextLayout, NothingToDrawGivesNoCanvas) {
    const FontEntry* font = dejavu().font;
    ASSERT_TRUE(font);
    // One layout object is reused across the calls. Where layoutText returns false there is no
    // canvas, and its contents are not read.
    TextLayout L;
    auto breaks = glyphsOf(*font, U"\n\n");
    EXPECT_FALSE(layoutText(*font, breaks.data(), 2, params(0, 0, 0.25f), L));
    auto g = glyphsOf(*font, U"A");
    // An offset of 3 puts the origin at 3.5 * 256 = 896, far beyond the 256 columns. In the next
    // check, -3 puts it at -640, and 64 pixels of text cannot reach row 0 from there.
    EXPECT_FALSE(layoutText(*font, g.data(), 1, params(3.0f, 0, 0.25f), L));   // right of the output
    EXPECT_FALSE(layoutText(*font, g.data(), 1, params(0, -3.0f, 0.25f), L));  // above it
    EXPECT_FALSE(layoutText(*font, g.data(), 1, params(0, 0, NAN), L));
    // Huge sizes: the box is clamped to the output; a glyph far larger than the output is clipped to
    // the canvas, one beyond the glyph size limit is left out.
    for (float size : {50.0f, 1000.0f, 1e30f}) {
        SCOPED_TRACE(size);
        std::vector<TextGlyph> big = glyphsOf(*font, U"A");
        TextLayoutParams p = params(-0.6f, 0.4f, size);
        // Reporting nothing to draw is an accepted answer for these sizes. When a canvas is
        // reported, it must be drawable without leaving its bounds.
        if (!layoutText(*font, big.data(), 1, p, L)) continue;
        // The buffer takes both canvas dimensions from the layout because drawText is given just
        // the stride and reads the rest from L. The shift is done in size_t.
        std::vector<uint8_t> canvas(size_t(1) << (L.log2CanvasWidth + L.log2CanvasHeight), 0);
        drawText(*font, big.data(), 1, p, L, canvas.data(), 1u << L.log2CanvasWidth);
        size_t inked = 0;
        for (uint8_t v : canvas) inked += v != 0;
        if (size == 50.0f) EXPECT_GT(inked, 0u);
        else EXPECT_EQ(inked, 0u);
    }
}

// ---- drawing --------------------------------------------------------------------------------------

struct Drawn {
    // The layout and the pixels belong together: box and span in L are needed to find an output
    // position in the canvas. When ok is false the canvas is empty and stride is 0.
    TextLayout L;
    std::vector<uint8_t> canvas;
    uint32_t stride = 0;
    bool ok = false;
};

// Runs the order that the two functions need: layoutText decides the canvas size, the buffer is
// allocated and cleared, and drawText gets the same glyphs, parameters and layout. Clearing
// matters because the tests compare pixels that no glyph touches.
Drawn draw(const FontEntry& font, const std::vector<TextGlyph>& g, const TextLayoutParams& p) {
    Drawn d;
    d.ok = layoutText(font, g.data(), uint32_t(g.size()), p, d.L);
    if (!d.ok) return d;
    d.stride = 1u << d.L.log2CanvasWidth;
    d.canvas.assign(size_t(d.stride) << d.L.log2CanvasHeight, 0);
    drawText(font, g.data(), uint32_t(g.size()), p, d.L, d.canvas.data(), d.stride);
    return d;
}

TEST(TextDraw, CoverageEqualsADirectRasterisationOfTheGlyphs) {
    const FontEntry* font = dejavu().font;
    ASSERT_TRUE(font);
    const std::u32string text = U"Hi AV\nWag";
    auto g = glyphsOf(*font, text);
    TextLayoutParams p = params(-0.35f, -0.1f, 0.12f, 9, 9);
    Drawn d = draw(*font, g, p);
    ASSERT_TRUE(d.ok);
    // The same glyphs placed by hand: origins from the advances and kerning, one line advance down,
    // each glyph's whole bitmap box written in order.
    std::vector<uint8_t> ref(d.canvas.size(), 0);
    // With the identity matrix the two diagonal terms are the whole transform, so they serve as
    // stb_truetype's x and y scales from font units to pixels.
    const float sx = d.L.s * d.L.m00, sy = d.L.s * d.L.m11;
    float x = d.L.tx, y = d.L.ty;
    int line = 0;
    size_t drawnGlyphs = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == U'\n') {
            ++line;
            x = d.L.tx;
            // The line's origin is computed from the line count instead of being added up, so
            // rounding errors do not grow from line to line.
            y = d.L.ty + sy * float(line * d.L.lineAdvance);
            continue;
        }
        int gi = stbtt_FindGlyphIndex(&font->info, int(text[i]));
        int ix0, iy0, ix1, iy1;
        // The full pen position is passed as the shift, not just its fraction, so the box comes
        // back in canvas coordinates. The bitmap call below gets the same shift and therefore
        // rasterises exactly this box.
        stbtt_GetGlyphBitmapBoxSubpixel(&font->info, gi, sx, sy, x, y, &ix0, &iy0, &ix1, &iy1);
        if (ix1 > ix0 && iy1 > iy0) {
            ASSERT_GE(ix0, 0);
            ASSERT_GE(iy0, 0);
            ASSERT_LE(ix1, int(d.stride));
            stbtt_MakeGlyphBitmapSubpixel(&font->info, ref.data() + size_t(iy0) * d.stride + size_t(ix0), ix1 - ix0,
                                          iy1 - iy0, int(d.stride), sx, sy, x, y, gi);
            ++drawnGlyphs;
        }
        // The pen moves only if another glyph follows on the same line, because the kerning term
        // needs that successor.
        if (i + 1 < text.size() && text[i + 1] != U'\n') {
            int adv, lsb;
            stbtt_GetGlyphHMetrics(&font->info, gi, &adv, &lsb);
            adv += stbtt_GetCodepointKernAdvance(&font->info, int(text[i]), int(text[i + 1]));
            x += sx * float(adv);
        }
    }
    EXPECT_EQ(drawnGlyphs, 7u);  // the space has no box
    EXPECT_EQ(d.canvas, ref);
    size_t inked = 0;
    for (uint8_t v : d.canvas) inked += v != 0;
    // Guards the comparison above: two blank canvases would be equal as well.
    EXPECT_GT(inked, 500u);
}

// Columns [c0, c0 + n) of canvas a against columns [d0, d0 + n) of b, over the rows both share.
bool sameColumns(const Drawn& a, int32_t c0, const Drawn& b, int32_t d0, int32_t n) {
    // The row count comes from the span, since the canvas height is a power of two and may exceed
    // it. Canvases with different row counts are never treated as equal.
    const int32_t rows = a.L.span[3] - a.L.span[1];
    if (rows != b.L.span[3] - b.L.span[1]) return false;
    for (int32_t r = 0; r < rows; ++r)
        if (memcmp(a.canvas.data() + size_t(r) * a.stride + c0, b.canvas.data() + size_t(r) * b.stride + d0, size_t(n)) != 0)
            return false;
    return true;
}
bool anyInk(const Drawn& a, int32_t c0, int32_t n) {
    for (int32_t r = 0; r < a.L.span[3] - a.L.span[1]; ++r)
        for (int32_t c = c0; c < c0 + n; ++c)
            if (a.canvas[size_t(r) * a.stride + size_t(c)]) return true;
    return false;
}

// Draws the text once on an output wide enough to hold it and uses that as the reference for the
// cut and the wrapped version. Both origins fall on column 192: 0.75 * 256 for the narrow output,
// 0.375 * 512 for the wide one.
TEST(TextDraw, WrapRepeatsFromTheLeftEdgeAndNoWrapCutsOff) {
    const FontEntry* font = dejavu().font;
    ASSERT_TRUE(font);
    auto g = glyphsOf(*font, U"WOMB");
    // 256 wide, the text starting at 0.75 of the width runs about 100 pixels past the right edge.
    TextLayoutParams narrow = params(0.25f, 0.0f, 0.25f, 8, 8);
    // The same pixels on an output twice as wide, with the matrix keeping the scale and the origin.
    TextLayoutParams wide = params((0.25f + 0.5f) / 2 - 0.5f, 0.0f, 0.25f, 9, 8);
    wide.matrix[0] = 2.0f;
    Drawn full = draw(*font, g, wide);
    ASSERT_TRUE(full.ok);
    ASSERT_EQ(full.L.span[0] % 16, 0);
    // The box's right edge in output columns minus the narrow width is the number of columns that
    // must vanish without wrap and return with it.
    const int32_t pastEdge = full.L.box[2] + full.L.span[0] - 256;
    ASSERT_GT(pastEdge, 32);

    Drawn cut = draw(*font, g, narrow);
    ASSERT_TRUE(cut.ok);
    EXPECT_EQ(cut.L.span[2], 256);
    EXPECT_EQ(cut.L.span[0], full.L.span[0]);
    // Counts the columns from the canvas start to the output's edge. The cut and the full canvas
    // start at the same output column, so their first columns can be compared directly.
    const int32_t kept = 256 - cut.L.span[0];
    EXPECT_TRUE(sameColumns(cut, 0, full, 0, kept));
    EXPECT_TRUE(anyInk(cut, kept - 16, 16));  // cut off at the edge

    // Wrap value 1 repeats along x and, as the next test uses it, 2 along y. Since the text may
    // now touch both edges, the canvas has to span the full width.
    narrow.wrap = 1;
    Drawn wrapped = draw(*font, g, narrow);
    ASSERT_TRUE(wrapped.ok);
    EXPECT_EQ(wrapped.L.span[0], 0);
    EXPECT_EQ(wrapped.L.span[2], 256);
    // Columns past the edge come back on the left; the rest is the unwrapped text.
    EXPECT_TRUE(sameColumns(wrapped, 0, full, 256 - full.L.span[0], pastEdge));
    EXPECT_TRUE(anyInk(wrapped, 0, pastEdge));
    // The wrapped canvas begins at output column 0, so the text's first column is found at
    // full.L.span[0], while the full canvas has it at 0.
    EXPECT_TRUE(sameColumns(wrapped, full.L.span[0], full, 0, kept));
    // The columns between the part that came back and the start of the text must stay empty, which
    // shows that nothing is drawn twice.
    EXPECT_FALSE(anyInk(wrapped, pastEdge, full.L.span[0] - pastEdge));
}

TEST(TextDraw, VerticalWrapBringsDescendersBackAtTheTop) {
    const FontEntry* font = dejavu().font;
    ASSERT_TRUE(font);
    auto g = glyphsOf(*font, U"gjpq");
    // The baseline 8 pixels above the bottom edge: the descenders run past it.
    TextLayoutParams p = params(-0.2f, 0.5f - 8.0f / 256.0f, 0.25f);
    auto rowsInked = [](const Drawn& d, int32_t r0, int32_t n) {
        for (int32_t r = r0; r < r0 + n; ++r)
            for (uint32_t c = 0; c < d.stride; ++c)
                if (d.canvas[size_t(r) * d.stride + c]) return true;
        return false;
    };
    // Without wrap the canvas ends at row 256 and the descenders are lost; the wrapped drawing is
    // compared against that state.
    Drawn cut = draw(*font, g, p);
    ASSERT_TRUE(cut.ok);
    EXPECT_EQ(cut.L.span[3], 256);
    EXPECT_GT(cut.L.span[1], 0);
    p.wrap = 2;
    Drawn wrapped = draw(*font, g, p);
    ASSERT_TRUE(wrapped.ok);
    EXPECT_EQ(wrapped.L.span[1], 0);
    EXPECT_EQ(wrapped.L.span[3], 256);
    // The span now starts at row 0, so the box's bottom is already an output row, and what exceeds
    // 256 is the height that returns at the top.
    const int32_t below = wrapped.L.box[3] - 256;
    ASSERT_GT(below, 2);
    EXPECT_TRUE(rowsInked(wrapped, 0, below));
    // The baseline is at row 248 and the text is 64 pixels from ascent to descent, so its own rows
    // begin no higher than 184. The 100 rows under the returned descenders must therefore be
    // blank.
    EXPECT_FALSE(rowsInked(wrapped, below, 100));
}

// ---- registry -------------------------------------------------------------------------------------

int gLive = 0;
// Counts live blocks so the tests can find leaks and unexpected copies. Alignments below 16 are
// raised because posix_memalign rejects very small ones, and a size of 0 becomes 1 to get a
// pointer that can be freed. Failed requests are not counted.
void* countedAlloc(size_t size, size_t alignment) {
    void* p = nullptr;
    if (posix_memalign(&p, alignment < 16 ? 16 : alignment, size ? size : 1) != 0) return nullptr;
    ++gLive;
    return p;
}
// Null returns early, so releasing an empty pointer does not upset the balance of gLive.
void countedFree(void* p) {
    if (!p) return;
    --gLive;
    free(p);
}

// A zeroed context and two handles with just the fields that the font registry needs: the
// allocation callbacks and the link to the context. They use calloc and free directly and so do
// not show up in gLive. The destructor does not release registries, so a test has to call
// releaseFontRegistry first.
struct FakeHandles {
    MorvaContext* ctx = static_cast<MorvaContext*>(calloc(1, sizeof(MorvaContext)));
    MorvaHandle* a = static_cast<MorvaHandle*>(calloc(1, sizeof(MorvaHandle)));
    MorvaHandle* b = static_cast<MorvaHandle*>(calloc(1, sizeof(MorvaHandle)));
    FakeHandles() {
        ctx->callbacks.slot[SlotAllocate] = reinterpret_cast<void*>(&countedAlloc);
        ctx->callbacks.slot[SlotRelease] = reinterpret_cast<void*>(&countedFree);
        a->context = b->context = ctx;
    }
    ~FakeHandles() {
        free(a);
        free(b);
        free(ctx);
    }
};

TEST(FontRegistry, ReusesEntriesAndReleasesEverything) {
    const std::vector<uint8_t> file = test::FontBuilder().build();
    std::vector<uint8_t> broken = file;
    // Forty bytes are too few for a usable font, which makes registration fail for key 12 below.
    broken.resize(40);
    FakeHandles f;
    const HostCallbacks& cb = f.ctx->callbacks;
    const int before = gLive;
    {
        // The second argument asks for the registry to be created if the handle has none; with
        // false it is only looked up, as in the transfer test.
        FontRegistry* reg = fontRegistry(f.a, true);
        ASSERT_TRUE(reg);
        std::vector<uint8_t> hostCopy = file;
        FontEntry* e = registerFont(reg, hostCopy.data(), hostCopy.size(), true, 11, 0, cb);
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->ownsCopy);
        EXPECT_NE(e->file, hostCopy.data());
        hostCopy.assign(hostCopy.size(), 0);  // the host may reuse its buffer at once
        EXPECT_EQ(e->ascent, 800);
        EXPECT_FLOAT_EQ(e->unitScale, 1.0f / 1000.0f);
        EXPECT_EQ(textGlyphIndex(*e, 'B'), 2u);
        // The baseline for the following steps: by now the registry and the private file copy
        // exist. Later entries must come out of memory already held, so an increase would mean an
        // extra copy or block.
        const int afterFirst = gLive;
        // The same key and face: the same entry, nothing new.
        EXPECT_EQ(registerFont(reg, file.data(), file.size(), true, 11, 0, cb), e);
        // A known key is enough to find the entry, so no file has to be given. The same call with
        // the unknown key 13 returns null below.
        EXPECT_EQ(registerFont(reg, nullptr, 0, false, 11, 0, cb), e);
        EXPECT_EQ(gLive, afterFirst);
        // Another face of the same key shares the file.
        FontEntry* face1 = registerFont(reg, file.data(), file.size(), true, 11, 1, cb);
        ASSERT_TRUE(face1);
        EXPECT_EQ(face1->file, e->file);
        // One entry alone may own the shared file. If the second face claimed it too, the release
        // would free it twice.
        EXPECT_FALSE(face1->ownsCopy);
        EXPECT_EQ(gLive, afterFirst);
        // A font that fails keeps no copy and stays failed; an unknown key without a file is nothing.
        EXPECT_FALSE(registerFont(reg, broken.data(), broken.size(), true, 12, 0, cb));
        // The failure is stored under key 12, so even the intact file is refused there afterwards.
        EXPECT_FALSE(registerFont(reg, file.data(), file.size(), true, 12, 0, cb));
        EXPECT_FALSE(registerFont(reg, nullptr, 0, false, 13, 0, cb));
        EXPECT_EQ(gLive, afterFirst);
        // Embedded data is referred to, not copied.
        FontEntry* embedded = registerFont(reg, file.data(), file.size(), false, 14, 0, cb);
        ASSERT_TRUE(embedded);
        EXPECT_EQ(embedded->file, file.data());
        EXPECT_EQ(gLive, afterFirst);
    }
    releaseFontRegistry(f.a);
    EXPECT_EQ(f.a->fontCache, nullptr);
    // The count returns to its starting value, which covers the registry, its entries and the
    // private copy. The embedded file was never counted, as it belongs to the test.
    EXPECT_EQ(gLive, before);
}

TEST(FontRegistry, TransferMovesPrivateCopiesOnly) {
    const std::vector<uint8_t> file = test::FontBuilder().build();
    FakeHandles f;
    const HostCallbacks& cb = f.ctx->callbacks;
    const int before = gLive;
    FontRegistry* src = fontRegistry(f.a, true);
    FontEntry* pushed = registerFont(src, file.data(), file.size(), true, 21, 0, cb);
    FontEntry* sibling = registerFont(src, file.data(), file.size(), true, 21, 3, cb);
    FontEntry* embedded = registerFont(src, file.data(), file.size(), false, 22, 0, cb);
    ASSERT_TRUE(pushed && sibling && embedded);
    // The copy's address is saved before the transfer because the pushed entry belongs to the
    // source registry, which gives it up. The check below uses it to show that the file is handed
    // over and not duplicated.
    const uint8_t* copy = pushed->file;

    transferFonts(f.b, f.a);
    // Nothing in the test created a registry for this handle, so finding one here shows that the
    // transfer made it.
    FontRegistry* dst = fontRegistry(f.b, false);
    ASSERT_TRUE(dst);
    FontEntry* moved = findFontEntry(dst, 21, 0);
    FontEntry* movedSibling = findFontEntry(dst, 21, 3);
    ASSERT_TRUE(moved && movedSibling);
    EXPECT_TRUE(moved->ownsCopy);
    EXPECT_EQ(moved->file, copy);
    EXPECT_EQ(movedSibling->file, copy);
    EXPECT_FALSE(findFontEntry(dst, 22, 0));
    // The source keeps its package font and no longer reaches the moved copy.
    EXPECT_FALSE(findFontEntry(src, 21, 0));
    EXPECT_FALSE(findFontEntry(src, 21, 3));
    EXPECT_TRUE(findFontEntry(src, 22, 0));
    // The moved faces still work.
    EXPECT_EQ(textGlyphIndex(*moved, 'A'), 1u);
    stbtt_vertex* v = nullptr;
    // Reading an outline goes through the font's internal data pointer, so it fails if the moved
    // entry was not left pointing at a valid file. The vertices are allocated by the library and
    // must be freed with the same font info.
    EXPECT_GT(stbtt_GetGlyphShape(&movedSibling->info, 3, &v), 0);
    stbtt_FreeShape(&movedSibling->info, v);

    // The source goes first and must leave the moved copy alone; the destination then frees it. A
    // double or missing release would show in the count.
    releaseFontRegistry(f.a);
    releaseFontRegistry(f.b);
    EXPECT_EQ(gLive, before);
}

// ---- end to end ----------------------------------------------------------------------------------

using test::AlignedBytes;
using test::PackageBuilder;

// Appends one 32-bit word, since the current size is the offset at which put32 writes.
void push32(std::vector<uint8_t>& r, uint32_t v) { PackageBuilder::put32(r, r.size(), v); }
uint32_t bitsOf(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}
// Reads the absolute offset of the constant block out of the built package. The position depends
// on how many outputs and nodes there are: with one of each, trailer is 4 + 12 + 4 + 4 = 24 and
// the word is read at byte 48. Tests therefore add outputs and placeholder nodes before calling
// this, and fill in the node records afterwards.
uint32_t constantsOffset(const PackageBuilder& p) {
    std::vector<uint8_t> b = p.bytes();
    size_t trailer = 4 + 12 * p.outputs.size() + 4 + 4 * p.nodes.size();
    uint32_t at;
    memcpy(&at, b.data() + trailer + 4 + 20, 4);
    return at;
}

// Owns the context, one handle and the package bytes for the tests. The handle is released before
// its context, and pkg is a member because embedded fonts are read in place from the package while
// the handle lives. A test that loads again has to release h beforehand.
struct TextNodes : ::testing::Test {
    MorvaContext* ctx = nullptr;
    MorvaHandle* h = nullptr;
    std::unique_ptr<AlignedBytes> pkg;
    void SetUp() override { ASSERT_EQ(morvaContextInit(&ctx), MorvaSuccess); }
    void TearDown() override {
        if (h) {
            EXPECT_EQ(morvaHandleRelease(h), MorvaSuccess);
        }
        EXPECT_EQ(morvaContextRelease(ctx), MorvaSuccess);
    }
    void load(const PackageBuilder& b) {
        pkg = std::make_unique<AlignedBytes>(b.bytes());
        ASSERT_EQ(morvaHandleInit(&h, ctx, pkg->data, pkg->size, nullptr), MorvaSuccess);
    }
    // Output 0 as host pixels (RGBA8 words or 16-bit grey in 32-bit slots).
    std::vector<uint32_t> render(uint32_t& width) {
        uint32_t output = 0;
        std::vector<uint32_t> px;
        // Failures are recorded with EXPECT because gtest's ASSERT macros cannot be used in a
        // function that returns a value. A missing result gives an empty vector, so callers assert
        // the size before they index it.
        EXPECT_EQ(morvaHandlePushOutputs(h, 0, &output, 1, nullptr), MorvaSuccess);
        EXPECT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
        MorvaOutputResult r{};
        EXPECT_EQ(morvaHandleGetOutputs(h, 0, output, 1, &r), MorvaSuccess);
        if (!r.buffer) {
            ADD_FAILURE() << "not delivered";
            return px;
        }
        width = r.width;
        const bool grey = r.outputFormat == 28;
        const uint8_t* p = static_cast<const uint8_t*>(r.buffer);
        // Pixels are read as tightly packed rows, so pixel (x, y) ends up at y * width + x. Grey
        // values fill the low two bytes of their slot.
        for (size_t i = 0; i < size_t(r.width) * r.height; ++i) {
            uint32_t v = 0;
            memcpy(&v, p + i * (grey ? 2 : 4), grey ? 2 : 4);
            px.push_back(v);
        }
        // The delivered buffer is given back through the context once its pixels are copied; the
        // returned vector does not depend on it.
        EXPECT_EQ(morvaContextTextureRelease(ctx, &r), MorvaSuccess);
        return px;
    }
};

// Constant data: the code points of "A" and the fixture font (key, length, file).
struct TextData {
    // The text block is a count followed by the code points, and the font block is a key, the file
    // length and the file. For two characters the text takes 4 + 8 bytes, so fontAt is 12. Both
    // offsets are relative to the constant block and need constantsOffset added.
    std::vector<uint8_t> bytes;
    uint32_t textAt = 0, fontAt = 0;
    TextData(const std::vector<uint8_t>& font, const std::vector<uint32_t>& text) {
        textAt = 0;
        push32(bytes, uint32_t(text.size()));
        for (uint32_t c : text) push32(bytes, c);
        fontAt = uint32_t(bytes.size());
        push32(bytes, 0x5EED);
        push32(bytes, uint32_t(font.size()));
        bytes.insert(bytes.end(), font.begin(), font.end());
    }
};

// A text record: type, size, byte 2 (format 0), byte 3 tags, byte 4, face, text and font words.
std::vector<uint8_t> textRecord(uint8_t type, uint8_t b3, uint8_t b4, uint32_t textRef, uint32_t fontRef) {
    // The five listed bytes complete an eight-byte head, so byte 5 of the record is the third of
    // them. Byte 4 decides how the two words are read: with 4 the font word, and with 8 the text
    // word, is a slot number and not a package offset.
    std::vector<uint8_t> r = PackageBuilder::node(type, 0x77, 0, {b3, b4, 0, 0, 0});
    push32(r, textRef);
    push32(r, fontRef);
    return r;
}

TEST_F(TextNodes, ColourTextWithAnEmbeddedFontOverAUniformColour) {
    const TextData data(test::FontBuilder().build(), {'A', 'B'});
    PackageBuilder b;
    b.constants = data.bytes;
    b.outputs.push_back({1, 0 << 4 | 1, 0, 0});
    b.nodes.push_back({});
    const uint32_t base = constantsOffset(b);
    // Background: four literal floats (mode 1); text: packed colour (tag 3).
    std::vector<uint8_t> r = textRecord(35, 0x40 | 0x30, 0, base + data.textAt, base + data.fontAt);
    // Parameter words follow the text and font references in a fixed order, background first and
    // then the text value. The floats 0, 0, 0, 1 appear in the output as 0xFF000000.
    for (float v : {0.0f, 0.0f, 0.0f, 1.0f}) push32(r, bitsOf(v));
    push32(r, 0xFF6400FF);
    b.nodes[0] = r;
    load(b);
    uint32_t w = 0;
    std::vector<uint32_t> px = render(w);
    // The size 0.25 gives 32 pixels for 1000 units. The square covers x from 65.6 to 78.4 and y
    // from 41.6 to 64, so pixel (70, 55) is well inside it.
    ASSERT_EQ(px.size(), 128u * 128u);
    // 128 pixels: the square of 'A' spans x 64 + 50..450 units, y 64 - 700..0 units, at 0.032 px per unit.
    EXPECT_EQ(px[55 * 128 + 70], 0xFF6400FFu);
    EXPECT_EQ(px[5 * 128 + 5], 0xFF000000u);
    EXPECT_EQ(px[100 * 128 + 120], 0xFF000000u);
    // The triangle of 'B' follows one advance (600 units less the kerning of 100) later.
    EXPECT_EQ(px[62 * 128 + 64 + 16 + 8], 0xFF6400FFu);
}

TEST_F(TextNodes, GreyTextOverABackgroundImageAndFontsPushedByTheHost) {
    const std::vector<uint8_t> font = test::FontBuilder().build();
    const TextData data(font, {'A'});
    PackageBuilder b;
    b.constants = data.bytes;
    // The last field selects node 1, the text node; node 0 is its background and is not delivered
    // itself.
    b.outputs.push_back({1, 28 << 4 | 1, 0, 1});
    b.inputs.push_back({7, 16, 70, {1}});
    b.nodes.push_back({});
    b.nodes.push_back({});
    const uint32_t base = constantsOffset(b);
    std::vector<uint8_t> bg = PackageBuilder::node(12, 0x77, 1, {0});
    push32(bg, bitsOf(0.25f));
    b.nodes[0] = bg;
    // Font from slots 16..17, background image (node 0), text grey literal 1.0.
    std::vector<uint8_t> r = textRecord(34, 0xC0 | 0x10, 4, base + data.textAt, 16);
    push32(r, 0);  // background node
    push32(r, bitsOf(1.0f));
    b.nodes[1] = r;
    load(b);
    uint32_t w = 0;
    // 0.25 * 32767 + 0.5 is 8192.25, so the level is 8192. A delivered 16-bit pixel is twice the
    // internal 15-bit level, here 16384, and full text gives 32767 * 2 = 65534.
    const uint32_t bgLevel = uint32_t(0.25f * 32767.0f + 0.5f);
    // No font pushed yet: the background alone.
    std::vector<uint32_t> px = render(w);
    ASSERT_EQ(px.size(), 128u * 128u);
    EXPECT_EQ(px[55 * 128 + 70], bgLevel * 2);

    struct FontValue {
        const uint8_t* file;
        uint32_t length, face;
    } value{font.data(), uint32_t(font.size()), 0};
    EXPECT_EQ(morvaHandlePushSetInput(h, 0, 0, 7, &value, nullptr), MorvaSuccess);
    // Pushing the same file again must succeed like the first time and leave the font usable for
    // the next render.
    EXPECT_EQ(morvaHandlePushSetInput(h, 0, 0, 7, &value, nullptr), MorvaSuccess);
    px = render(w);
    EXPECT_EQ(px[55 * 128 + 70], 32767u * 2);
    EXPECT_EQ(px[5 * 128 + 5], bgLevel * 2);

    // A file the check refuses: 34, the value queued all the same, and no font for the node.
    std::vector<uint8_t> truncated(font.begin(), font.begin() + 100);
    FontValue bad{truncated.data(), uint32_t(truncated.size()), 0};
    EXPECT_EQ(morvaHandlePushSetInput(h, 0, 0, 7, &bad, nullptr), MorvaInputValueRejected);
    px = render(w);
    EXPECT_EQ(px[55 * 128 + 70], bgLevel * 2);
}

TEST_F(TextNodes, AFontInputFallsBackToItsDefaultUntilTheHostPushesOne) {
    const std::vector<uint8_t> font = test::FontBuilder().build();
    const TextData data(font, {'A'});
    PackageBuilder b;
    b.constants = data.bytes;
    b.outputs.push_back({1, 28 << 4 | 1, 0, 0});
    b.inputs.push_back({7, 16, 70, {0}});
    b.nodes.push_back({});
    const uint32_t base = constantsOffset(b);
    // Font from slots 16..17 with the embedded default after the word stream (byte 5 bit 0).
    std::vector<uint8_t> r = textRecord(34, 0x10, 4, base + data.textAt, 16);
    // Bit 0 of byte 5 announces the extra reference, which has to be the last word, after the
    // literal text value.
    r[5] = 1;
    push32(r, bitsOf(1.0f));
    push32(r, base + data.fontAt);
    b.nodes[0] = r;
    load(b);
    uint32_t w = 0;
    std::vector<uint32_t> px = render(w);
    ASSERT_EQ(px.size(), 128u * 128u);
    EXPECT_EQ(px[55 * 128 + 70], 32767u * 2);  // drawn with the default
    EXPECT_EQ(px[5 * 128 + 5], 0u);

    struct FontValue {
        const uint8_t* file;
        uint32_t length, face;
    };
    std::vector<uint8_t> truncated(font.begin(), font.begin() + 100);
    FontValue bad{truncated.data(), uint32_t(truncated.size()), 0};
    EXPECT_EQ(morvaHandlePushSetInput(h, 0, 0, 7, &bad, nullptr), MorvaInputValueRejected);
    px = render(w);
    EXPECT_EQ(px[55 * 128 + 70], 0u);  // the host's font failed: no font, not the default
    // This push is rejected with the same code as the truncated file but has another effect. An
    // absent file clears the host's choice and brings the default back, while a bad file counts as
    // a choice that failed.
    FontValue none{nullptr, 0, 0};
    EXPECT_EQ(morvaHandlePushSetInput(h, 0, 0, 7, &none, nullptr), MorvaInputValueRejected);
    px = render(w);
    EXPECT_EQ(px[55 * 128 + 70], 32767u * 2);  // no file at all: back to the default
}

TEST_F(TextNodes, PushedFontsMoveWithACacheTransferAndOutliveTheOldHandle) {
    const std::vector<uint8_t> font = test::FontBuilder().build();
    const TextData data(font, {'A'});
    PackageBuilder b;
    b.constants = data.bytes;
    b.outputs.push_back({1, 28 << 4 | 1, 0, 0});
    b.inputs.push_back({7, 16, 70, {0}});
    b.nodes.push_back({});
    const uint32_t base = constantsOffset(b);
    std::vector<uint8_t> r = textRecord(34, 0x10, 4, base + data.textAt, 16);
    push32(r, bitsOf(1.0f));
    b.nodes[0] = r;
    load(b);
    // The loaded handle becomes the source and a second one is opened on the same package bytes.
    // Only h is released by TearDown, so the test has to release old itself.
    MorvaHandle* old = h;
    h = nullptr;
    ASSERT_EQ(morvaHandleInit(&h, ctx, pkg->data, pkg->size, nullptr), MorvaSuccess);
    {
        // The host's copy is gone once pushed.
        std::vector<uint8_t> copy = font;
        struct {
            const uint8_t* file;
            uint32_t length, face;
        } value{copy.data(), uint32_t(copy.size()), 0};
        ASSERT_EQ(morvaHandlePushSetInput(old, 0, 0, 7, &value, nullptr), MorvaSuccess);
        uint32_t output = 0;
        ASSERT_EQ(morvaHandlePushOutputs(old, 0, &output, 1, nullptr), MorvaSuccess);
        // The render makes the old handle take up the queued font before the transfer. Its picture
        // is not examined, just released.
        ASSERT_EQ(morvaHandleStart(old, 0), MorvaSuccess);
        MorvaOutputResult res{};
        ASSERT_EQ(morvaHandleGetOutputs(old, 0, 0, 1, &res), MorvaSuccess);
        morvaContextTextureRelease(ctx, &res);
    }
    // Header, one value pair (slot 16 to slot 16).
    std::vector<uint8_t> rec;
    // The words are appended one by one to a byte vector, and its start is passed as the transfer
    // record. The final two words are the source and destination slot of the pair.
    for (uint32_t w : {0x434D4150u, 0x10000u, 1u, 0u, 0u, 1u, 0u, 0u, 0u, 16u, 16u}) push32(rec, w);
    // The destination comes first and the source second, as in transferFonts.
    ASSERT_EQ(morvaHandleTransferCache(h, old, reinterpret_cast<const MorvaCacheTransferRecord*>(rec.data())), MorvaSuccess);
    // The old handle goes first: the moved font is the new handle's alone.
    ASSERT_EQ(morvaHandleRelease(old), MorvaSuccess);
    uint32_t w = 0;
    std::vector<uint32_t> px = render(w);
    ASSERT_EQ(px.size(), 128u * 128u);
    EXPECT_EQ(px[55 * 128 + 70], 32767u * 2);

    // The other order: the new handle released first frees the copy; the old handle, which still
    // holds the key in its slots, no longer finds the font and draws its background.
    MorvaHandle* second = nullptr;
    ASSERT_EQ(morvaHandleInit(&second, ctx, pkg->data, pkg->size, nullptr), MorvaSuccess);
    ASSERT_EQ(morvaHandleTransferCache(second, h, reinterpret_cast<const MorvaCacheTransferRecord*>(rec.data())),
              MorvaSuccess);
    ASSERT_EQ(morvaHandleRelease(second), MorvaSuccess);
    const std::vector<uint32_t> after = render(w);
    ASSERT_EQ(after.size(), 128u * 128u);
    EXPECT_EQ(after[55 * 128 + 70], 0u);
}

TEST_F(TextNodes, MalformedReferencesGiveDefinedResults) {
    const TextData data(test::FontBuilder().build(), {'A'});
    PackageBuilder b;
    b.constants = data.bytes;
    b.outputs.push_back({1, 0 << 4 | 1, 0, 0});
    b.nodes.push_back({});
    const uint32_t base = constantsOffset(b);
    const struct { const char* name; uint32_t textRef, fontRef; uint8_t b4; } cases[] = {
        {"text past the package", 0x7FFFFFF0, base + data.fontAt, 0},
        {"font past the package", base + data.textAt, 0x7FFFFFF0, 0},
        {"font slot past the area", base + data.textAt, 0xFFFFFFF0, 4},
        {"text slot past the area", 0xFFFFFFF0, base + data.fontAt, 8},
        {"no font", base + data.textAt, 0, 0},
        {"font data that is not a font", base + data.textAt, base + data.textAt, 0},
    };
    // One builder serves all cases. Replacing the node's record keeps the number of outputs and
    // nodes, so base stays valid, but the previous handle must be released before load replaces
    // the package bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (h) {
            EXPECT_EQ(morvaHandleRelease(h), MorvaSuccess);
        }
        h = nullptr;
        std::vector<uint8_t> r = textRecord(35, 0x30, c.b4, c.textRef, c.fontRef);
        // The text is opaque white, so any glyph drawn by mistake would differ from both accepted
        // values.
        push32(r, 0xFFFFFFFF);
        b.nodes[0] = r;
        load(b);
        uint32_t w = 0;
        std::vector<uint32_t> px = render(w);
        ASSERT_EQ(px.size(), 128u * 128u);
        // Either the whole record is refused (zero image) or it renders its background alone.
        EXPECT_TRUE(px[55 * 128 + 70] == 0 || px[55 * 128 + 70] == 0xFF000000u) << std::hex << px[55 * 128 + 70];
        // Pixel (70, 55) is where the letter would be, and pixel 0 is the corner. Equal values
        // show that no glyph was drawn.
        EXPECT_EQ(px[55 * 128 + 70], px[0]);
    }
}

}  // namespace
}  // namespace morva
