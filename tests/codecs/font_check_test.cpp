// The font file check: hostile files are refused, sound ones accepted, and whatever it accepts the
// font library can parse, measure, kern and rasterise without reading outside the file (every file
// sits in a heap block of exactly its size, so the address sanitizer sees any such read).
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "codecs/font_check.h"
#include "codecs/font_fixtures.h"
#include "nodes/generators/text.h"

namespace morva {
namespace {

using test::ExactBytes;
using test::FontBuilder;

const HostCallbacks kDefaultCallbacks{};

bool accepts(const std::vector<uint8_t>& file, uint32_t face = 0, FontFacts* facts = nullptr) {
    ExactBytes b(file);
    FontFacts f;
    return checkFont(b.p, b.n, face, kDefaultCallbacks, facts ? facts : &f);
}

// Glyph data offset of glyph g in a file FontBuilder made (long loca).
uint32_t glyphAt(const std::vector<uint8_t>& f, uint32_t g) {
    return test::tableOffset(f, "glyf") + test::get32(f, test::tableOffset(f, "loca") + 4 * g);
}
void set16(std::vector<uint8_t>& f, size_t at, uint32_t v) { FontBuilder::set16(f, at, v); }

// Everything the text node asks of an accepted face: glyph lookup over a range of code points,
// metrics, kerning, every outline, and a drawn text.
void exercise(const uint8_t* file, size_t length, uint32_t face) {
    FontRegistry reg{};
    poolInit(reg.pool, sizeof(FontEntry), FontEntriesPerBlock, &kDefaultCallbacks);
    reg.head = nullptr;
    FontEntry* font = registerFont(&reg, file, length, false, 1, face, kDefaultCallbacks);
    if (font) {
        std::vector<uint32_t> text;
        for (uint32_t cp = 0; cp < 300; ++cp) text.push_back(cp == 10 ? 32 : cp);
        text.push_back(0x10FFFF);
        text.push_back(0xFFFFFFFF);
        std::vector<TextGlyph> glyphs(text.size());
        prepareGlyphs(*font, text.data(), uint32_t(text.size()), glyphs.data());
        for (uint32_t g = 0; g < font->numGlyphs && g < 4096; ++g) {
            stbtt_vertex* v = nullptr;
            stbtt_GetGlyphShape(&font->info, int(g), &v);
            stbtt_FreeShape(&font->info, v);
        }
        TextLayoutParams p{{1, 0, 0, 1}, {-0.45f, -0.2f}, 0.2f, 0, 1, 8, 8};
        TextLayout layout;
        if (layoutText(*font, glyphs.data(), 40, p, layout)) {
            std::vector<uint8_t> canvas(size_t(1) << (layout.log2CanvasWidth + layout.log2CanvasHeight));
            drawText(*font, glyphs.data(), 40, p, layout, canvas.data(), 1u << layout.log2CanvasWidth);
        }
    }
    poolRelease(reg.pool);
}

TEST(FontCheck, AcceptsSoundFonts) {
    FontBuilder b;
    FontFacts facts{};
    ASSERT_TRUE(accepts(b.build(), 0, &facts));
    EXPECT_EQ(facts.numGlyphs, 4u);
    EXPECT_EQ(facts.ascent, 800);
    EXPECT_EQ(facts.descent, -200);
    EXPECT_EQ(facts.lineGap, 100);
    EXPECT_EQ(facts.unitsPerEm, 1000u);
    std::vector<uint8_t> dejavu = test::readFileBytes(test::kDejaVuSans);
    ASSERT_FALSE(dejavu.empty()) << "fonts-dejavu-core is installed by scripts/setup.sh";
    EXPECT_TRUE(accepts(dejavu));
    // A single font answers every face index with its one face, as the font library does.
    EXPECT_TRUE(accepts(dejavu, 7));
}

struct Hostile {
    const char* name;
    std::function<void(FontBuilder&)> beforeBuild;           // changes to glyphs or metrics
    std::function<void(std::vector<uint8_t>&)> afterBuild;  // byte patches of the file
};

TEST(FontCheck, RefusesHostileFonts) {
    const Hostile cases[] = {
        {"table offset past the end", nullptr,
         [](auto& f) { test::put32be(f, test::directoryEntry(f, "glyf") + 8, uint32_t(f.size())); }},
        {"table length past the end", nullptr,
         [](auto& f) {
             size_t e = test::directoryEntry(f, "maxp");
             test::put32be(f, e + 12, uint32_t(f.size()) - test::get32(f, e + 8) + 1);
         }},
        {"directory longer than the file", nullptr, [](auto& f) { set16(f, 4, 0xFFFF); }},
        {"loca past the end of glyf", nullptr,
         [](auto& f) {
             size_t loca = test::tableOffset(f, "loca");
             test::put32be(f, loca + 16, test::get32(f, test::directoryEntry(f, "glyf") + 12) + 4);
         }},
        {"loca going backwards", nullptr,
         [](auto& f) { test::put32be(f, test::tableOffset(f, "loca") + 8, 2); }},
        {"more glyphs than loca entries", nullptr, [](auto& f) { set16(f, test::tableOffset(f, "maxp") + 4, 9); }},
        {"huge contour count", nullptr, [](auto& f) { set16(f, glyphAt(f, 1), 0x7FFF); }},
        {"point count beyond the glyph", nullptr, [](auto& f) { set16(f, glyphAt(f, 1) + 10, 0xFFFE); }},
        {"instructions beyond the glyph", nullptr, [](auto& f) { set16(f, glyphAt(f, 1) + 12, 0x4000); }},
        {"last contour starting off the curve",
         [](FontBuilder& b) {
             // Two contours, the second a single off-curve point: its start would look past the
             // last point.
             auto g = FontBuilder::simpleGlyph({{0, 0}, {100, 0}, {100, 100}, {50, 50}});
             std::vector<uint8_t> h(g.begin(), g.begin() + 10);
             FontBuilder::be16(h, 2);
             FontBuilder::be16(h, 3);
             h.insert(h.end(), g.begin() + 12, g.end());
             FontBuilder::set16(h, 0, 2);
             h[16 + 3] = 0;  // flag of point 3: off the curve
             b.glyphs[2] = h;
         },
         nullptr},
        {"composite naming itself", [](FontBuilder& b) { b.glyphs[3] = FontBuilder::compositeGlyph(3, 10, 0); }, nullptr},
        {"composites naming each other",
         [](FontBuilder& b) {
             b.glyphs[3] = FontBuilder::compositeGlyph(4, 10, 0);
             b.glyphs.push_back(FontBuilder::compositeGlyph(3, 10, 0));
         },
         nullptr},
        {"composite chain too deep",
         [](FontBuilder& b) {
             for (uint16_t g = 3; g < 3 + FontMaxCompositeDepth + 2; ++g)
                 b.glyphs.push_back(FontBuilder::compositeGlyph(uint16_t(g + 2), 10, 0));
             b.glyphs[3] = FontBuilder::compositeGlyph(4, 10, 0);
             b.glyphs.push_back(b.glyphs[1]);
         },
         nullptr},
        {"composite component running past the glyph",
         [](FontBuilder& b) { b.glyphs[3] = FontBuilder::compositeGlyph(1, 10, 0, 0x20); }, nullptr},
        {"composite multiplying outlines past the limit",
         [](FontBuilder& b) {
             std::vector<std::pair<int, int>> pts;
             for (int i = 0; i < 8000; ++i) pts.push_back({i % 500, (i * 7) % 700});
             b.glyphs[1] = FontBuilder::simpleGlyph(pts);
             std::vector<uint8_t> g = FontBuilder::compositeGlyph(1, 0, 0, 0x20);
             g.resize(10);
             for (int i = 0; i < 40; ++i) {
                 FontBuilder::be16(g, i < 39 ? 0x23 : 0x03);
                 FontBuilder::be16(g, 1);
                 FontBuilder::be16(g, 0);
                 FontBuilder::be16(g, 0);
             }
             b.glyphs[3] = g;
         },
         nullptr},
        {"composites fanning out over empty components",
         [](FontBuilder& b) {
             // Two levels of 300 components each: 90000 outline builds for a glyph of no vertices.
             std::vector<uint8_t> g = FontBuilder::compositeGlyph(0, 0, 0);
             g.resize(10);
             std::vector<uint8_t> top = g;
             for (int i = 0; i < 300; ++i) {
                 FontBuilder::be16(g, i < 299 ? 0x23 : 0x03);
                 FontBuilder::be16(g, 0);
                 FontBuilder::be16(g, 0);
                 FontBuilder::be16(g, 0);
                 FontBuilder::be16(top, i < 299 ? 0x23 : 0x03);
                 FontBuilder::be16(top, 4);
                 FontBuilder::be16(top, 0);
                 FontBuilder::be16(top, 0);
             }
             b.glyphs[3] = top;
             b.glyphs.push_back(g);
         },
         nullptr},
        {"cmap search stepping past sense", nullptr,
         [](auto& f) { set16(f, test::tableOffset(f, "cmap") + 12 + 10, 0xFFFF); }},
        {"zero units per em", [](FontBuilder& b) { b.unitsPerEm = 0; }, nullptr},
        {"ascent equal to descent", [](FontBuilder& b) { b.ascent = 0, b.descent = 0; }, nullptr},
        {"no long metrics", nullptr, [](auto& f) { set16(f, test::tableOffset(f, "hhea") + 34, 0); }},
        {"metrics table too short", nullptr,
         [](auto& f) { test::put32be(f, test::directoryEntry(f, "hmtx") + 12, 8); }},
        {"unknown loca format", nullptr, [](auto& f) { set16(f, test::tableOffset(f, "head") + 50, 2); }},
        {"cmap subtable past the table", nullptr,
         [](auto& f) { test::put32be(f, test::tableOffset(f, "cmap") + 8, 0x10000); }},
        {"cmap without a Unicode record", nullptr, [](auto& f) { set16(f, test::tableOffset(f, "cmap") + 4, 1); }},
        {"cmap segments past the table", nullptr,
         [](auto& f) { set16(f, test::tableOffset(f, "cmap") + 12 + 6, 0x2000); }},
        {"cmap search reaching past the segments", nullptr,
         [](auto& f) { set16(f, test::tableOffset(f, "cmap") + 12 + 12, 0x400); }},
        {"cmap range offset past the table", nullptr,
         [](auto& f) { set16(f, test::tableOffset(f, "cmap") + 12 + 14 + 6 * 2 + 2 + 2, 0x7000); }},
        {"cmap format the library cannot map", nullptr,
         [](auto& f) { set16(f, test::tableOffset(f, "cmap") + 12, 2); }},
        {"kerning pairs past the table", nullptr, [](auto& f) { set16(f, test::tableOffset(f, "kern") + 10, 500); }},
        {"charstring outlines only", nullptr,
         [](auto& f) { memcpy(f.data() + test::directoryEntry(f, "glyf"), "CFF ", 4); }},
        {"collection face past the file", nullptr,
         [](auto& f) {
             std::vector<uint8_t> c = {'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0};
             f.insert(f.begin(), c.begin(), c.end());
         }},
    };
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.name);
        FontBuilder b;
        if (c.beforeBuild) c.beforeBuild(b);
        std::vector<uint8_t> f = b.build();
        if (c.afterBuild) c.afterBuild(f);
        EXPECT_FALSE(accepts(f));
        EXPECT_FALSE(accepts(f, 1));
        ExactBytes e(f);
        exercise(e.p, e.n, 0);  // refused: nothing of it is read past the check
    }
}

TEST(FontCheck, FacesOfACollection) {
    // A collection of the fixture twice: face 1 is found through the header, a face past the count
    // reads as offset 0, which is the collection header and no font.
    std::vector<uint8_t> one = FontBuilder().build();
    std::vector<uint8_t> c = {'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    test::put32be(c, 12, 16);
    // Table offsets count from the start of the file: shift them by the header.
    for (uint32_t i = 0; i < (uint32_t(one[4]) << 8 | one[5]); ++i)
        test::put32be(one, 12 + 16 * i + 8, test::get32(one, 12 + 16 * i + 8) + 16);
    c.insert(c.end(), one.begin(), one.end());
    FontFacts facts{};
    EXPECT_TRUE(accepts(c, 0, &facts));
    EXPECT_EQ(facts.faceOffset, 16u);
    EXPECT_EQ(fontFaceOffset(c.data(), c.size(), 1), 0);
    EXPECT_FALSE(accepts(c, 1));
    EXPECT_FALSE(accepts(c, 0x80000000u));
}

TEST(FontCheck, TruncatedFilesAreRefusedUntilWhole) {
    std::vector<uint8_t> f = FontBuilder().build();
    const uint32_t maxpEnd = test::tableOffset(f, "maxp") + 6;
    for (size_t n = 0; n <= f.size(); ++n) {
        std::vector<uint8_t> cut(f.begin(), f.begin() + long(n));
        SCOPED_TRACE(n);
        EXPECT_EQ(accepts(cut), n >= maxpEnd);
        ExactBytes e(cut);
        exercise(e.p, e.n, 0);
    }
}

// Random damage: whatever the check lets through must be safe to use in full.
TEST(FontCheck, DamagedFilesItAcceptsAreSafeToUse) {
    std::mt19937 rng(1234);
    const std::vector<uint8_t> base = FontBuilder().build();
    for (int round = 0; round < 600; ++round) {
        std::vector<uint8_t> f = base;
        int edits = 1 + int(rng() % 4);
        for (int i = 0; i < edits; ++i) {
            size_t at = rng() % f.size();
            f[at] = (rng() & 1) ? uint8_t(rng()) : uint8_t(f[at] ^ (1u << (rng() % 8)));
        }
        ExactBytes e(f);
        exercise(e.p, e.n, 0);
    }
    const std::vector<uint8_t> dejavu = test::readFileBytes(test::kDejaVuSans);
    ASSERT_FALSE(dejavu.empty());
    // The directory and the small tables in front of the outlines are where damage matters most.
    const size_t head = std::min<size_t>(dejavu.size(), test::tableOffset(dejavu, "glyf") + 4096);
    for (int round = 0; round < 24; ++round) {
        std::vector<uint8_t> f = dejavu;
        for (int i = 0; i < 3; ++i) f[rng() % head] = uint8_t(rng());
        ExactBytes e(f);
        exercise(e.p, e.n, 0);
    }
}

}  // namespace
}  // namespace morva
