// Hue, saturation and lightness: the SSE2 kernel bit-exact against the scalar reference over every
// 24-bit colour, the round trip without change, the fixed-point result against an exact model, the
// parameter word, and whole nodes through the exports from packages the compiler writes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "analysis_engine.h"
#include "nodes/filters/hsl.h"

using namespace morva;
using namespace morva::test;

namespace {

// Packs hue, saturation and lightness steps into the low three bytes. Negative steps are kept in
// two's complement, so -127 becomes 0x81 and a hue of -40 becomes 216, the same turn.
uint32_t word(int h, int s, int l) { return uint32_t(h & 0xFF) | uint32_t(s & 0xFF) << 8 | uint32_t(l & 0xFF) << 16; }

// Sets the word alone and leaves prepareHslParams to derive whatever else the kernels read, so a
// test can state its adjustment as plain steps.
HslParams prepared(uint32_t w) {
    HslParams p{};
    p.word = w;
    prepareHslParams(&p);
    return p;
}

// Tile t of the 65536 tiles that hold every 24-bit colour once (alpha varies too).
void colourTile(uint32_t t, uint8_t* px) {
    // Red and green stay fixed within a tile while blue runs through 0..255, and t supplies the
    // upper 16 bits of the colour. Running t over 0..65535 therefore visits each colour once.
    for (uint32_t i = 0; i < 256; ++i) {
        const uint32_t c = t * 256 + i;
        px[4 * i] = uint8_t(c >> 16);
        px[4 * i + 1] = uint8_t(c >> 8);
        px[4 * i + 2] = uint8_t(c);
        px[4 * i + 3] = uint8_t(c * 7 + t);
    }
}

TEST(HslParameters, WordFromTheThreeAdjustments) {
    struct Case { float h, s, l; uint32_t want; };
    const Case cases[] = {
        {0.5f, 0.5f, 0.5f, 0},
        {0.75f, 0.5f, 0.5f, word(128, 0, 0)},
        {0.25f, 0.5f, 0.5f, word(128, 0, 0)},   // -128 steps: the same half turn
        {1.75f, 0.5f, 0.5f, word(128, 0, 0)},   // only the fraction counts
        {-0.25f, 0.5f, 0.5f, word(128, 0, 0)},
        {0.0f, 0.5f, 0.5f, 0},                  // -256 steps: a whole turn
        {0.5f + 1.0f / 512, 0.5f, 0.5f, word(1, 0, 0)},
        {0.5f, 1.0f, 0.5f, word(0, 127, 0)},
        {0.5f, 0.0f, 0.5f, word(0, -127, 0)},
        {0.5f, 7.0f, -3.0f, word(0, 127, -127)},  // clamped to 0..1
        {0.5f, 0.5f, 0.75f, word(0, 0, 63)},
        {NAN, NAN, NAN, 0},                     // not a number: no change
        {INFINITY, 0.5f, 0.5f, 0},
    };
    // The middle value 0.5 means no change. Hue has 512 steps per unit and wraps at 256, so 0.75
    // gives 128. Saturation and lightness are cut toward zero: lightness 0.75 gives 63, not 64.
    for (const Case& c : cases) EXPECT_EQ(hslParamWord(c.h, c.s, c.l), c.want) << c.h << " " << c.s << " " << c.l;
}

TEST(HslKernel, MatchesTheReferenceOnEveryColour) {
    // The words cover no change, a pure half turn, and mixtures that push saturation and lightness
    // to 127 or -127, where the sums run into the ends of the byte range.
    const uint32_t words[] = {0, word(128, 0, 0), word(37, -90, 20), word(200, 127, -127), word(1, -127, 127),
                              word(255, 60, -5)};
    alignas(16) uint8_t src[1024], want[1024], got[1024];
    for (uint32_t w : words) {
        const HslParams p = prepared(w);
        uint32_t bad = 0;
        // Stops a word after five differing tiles, so a broken kernel does not flood the log with
        // thousands of failures.
        for (uint32_t t = 0; t < 65536 && bad < 5; ++t) {
            colourTile(t, src);
            hslTileRef(src, &p, want);
            hslTileSse2(src, &p, got);
            if (memcmp(want, got, sizeof want) != 0) {
                for (int i = 0; i < 256; ++i)
                    if (memcmp(want + 4 * i, got + 4 * i, 4) != 0) {
                        // Reports just the first differing pixel of a tile. The number is printed
                        // in hexadecimal with red in the highest byte, so it reads as RRGGBB.
                        ADD_FAILURE() << "word " << std::hex << w << " colour " << t * 256 + i;
                        break;
                    }
                ++bad;
            }
        }
    }
}

TEST(HslKernel, RoundTripWithoutChangeIsWithinOneUnit) {
    const HslParams p = prepared(0);
    alignas(16) uint8_t src[1024], out[1024];
    int worst = 0;
    for (uint32_t t = 0; t < 65536; ++t) {
        colourTile(t, src);
        hslTileSse2(src, &p, out);
        for (int i = 0; i < 1024; ++i) {
            const int e = std::abs(int(out[i]) - int(src[i]));
            // Every fourth byte is alpha, which must come through exactly; the one-unit allowance
            // is for the colour bytes, lost in going to hue, saturation and lightness and back.
            if ((i & 3) == 3) {
                ASSERT_EQ(e, 0) << "alpha changed";
            }
            worst = std::max(worst, e);
        }
    }
    EXPECT_LE(worst, 1);
}

// The same steps in exact arithmetic: what the fixed-point conversion approximates.
void idealHsl(const uint8_t* in, int H, int S, int L, double* out) {
    const int r = in[0], g = in[1], b = in[2];
    const int mx = std::max({r, g, b}), mn = std::min({r, g, b}), c = mx - mn;
    // Lightness is still rounded to a whole unit, halves upwards, so pure red gives (255 + 0 + 1)
    // >> 1 = 128. Saturation is rounded below as well; the hue and the final channels are not.
    int l = (mx + mn + 1) >> 1;
    double hue = 0;  // turns
    // A grey has no hue and would divide by zero, so its hue stays 0. When two channels tie for
    // the maximum, red is tested first, then green.
    if (c > 0) {
        if (r == mx) hue = double(g - b) / c / 6;
        else if (g == mx) hue = 1.0 / 3 + double(b - r) / c / 6;
        else hue = 2.0 / 3 + double(r - g) / c / 6;
    }
    // The divisor is the largest chroma possible at this lightness. It is 0 at both ends, even for
    // a colour such as (255, 254, 254) whose lightness rounds to 255, so saturation is then taken
    // as 0. Pure red gives 255 * 255 / 254, which rounds to 256 and needs the cap of 255.
    const int den = l < 128 ? 2 * l : 2 * (255 - l);
    int s = den > 0 ? std::min(255, int(std::floor(double(c) * 255 / den + 0.5))) : 0;
    hue += H / 256.0;
    s = std::clamp(s + S, 0, 255);
    l = std::clamp(l + L, 0, 255);
    // Chroma is recomputed from the adjusted lightness, so a colour moved towards black or white
    // loses its spread and the channels stay within range.
    const double chroma = double(s) * (l < 128 ? 2 * l : 2 * (255 - l)) / 255;
    const double low = l - chroma / 2;
    for (int k = 0; k < 3; ++k) {
        double t = hue - k / 3.0;
        // Red, green and blue peak at 0, 1/3 and 2/3 of a turn. A channel is full within 1/6 turn
        // of its peak, zero from 1/3 turn on, and linear between: at 1/4 turn the ramp is (1/3 -
        // 1/4) * 6 = 0.5. Red turned by a half gives ramps of 0, 1 and 1, which is cyan.
        t -= std::floor(t + 0.5);  // -1/2..1/2 turn from the channel's peak
        const double ramp = std::clamp((1.0 / 3 - std::fabs(t)) * 6, 0.0, 1.0);
        out[k] = low + chroma * ramp;
    }
}

TEST(HslKernel, FollowsTheExactConversionWithinTwoUnits) {
    const int adjust[][3] = {{0, 0, 0}, {128, 0, 0}, {85, 0, 0}, {-40, 30, 0}, {10, -127, 0}, {0, 127, 0},
                             {0, 0, 60}, {0, 0, -60}, {200, 50, -20}, {255, -10, 127}};
    std::mt19937 rng(29);
    alignas(16) uint8_t src[1024], out[1024];
    for (const auto& a : adjust) {
        // The hue step -40 is packed as 216 for the kernel but reaches the model as -40. Both name
        // the same angle, since the model wraps whole turns.
        const HslParams p = prepared(word(a[0], a[1], a[2]));
        double worst = 0;
        for (int rep = 0; rep < 64; ++rep) {
            for (uint8_t& v : src) v = uint8_t(rng());
            hslTileSse2(src, &p, out);
            for (int i = 0; i < 256; ++i) {
                double ideal[3];
                idealHsl(src + 4 * i, a[0], a[1], a[2], ideal);
                // Compares the three colour channels against unrounded values, so the limit of 2
                // also includes the kernel's final rounding to a byte.
                for (int k = 0; k < 3; ++k) worst = std::max(worst, std::fabs(out[4 * i + k] - ideal[k]));
            }
        }
        EXPECT_LE(worst, 2.0) << a[0] << " " << a[1] << " " << a[2];
    }
}

TEST(HslKernel, GreyStaysGreyUnderEveryHueStep) {
    alignas(16) uint8_t src[1024], out[1024];
    // The tile holds each grey level once, with alpha equal to the level. Saturation is 0 for
    // these pixels, so no hue step may alter a single byte.
    for (int i = 0; i < 256; ++i) memset(src + 4 * i, i, 4);
    for (int h = 0; h < 256; ++h) {
        const HslParams p = prepared(word(h, 0, 0));
        hslTileSse2(src, &p, out);
        ASSERT_EQ(memcmp(src, out, sizeof src), 0) << "hue step " << h;
    }
}

TEST(HslKernel, NamedColoursTurnAsExpected) {
    struct Case { uint32_t in; int h, s, l; uint32_t want; };
    auto rgb = [](uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16 | 0xFFu << 24; };
    // A turn of 85 steps is 85/256, slightly short of a third, so red keeps about 2 of 255. In the
    // fifth case the saturation of 51 minus 127 is clamped to 0, leaving the lightness (150 + 100
    // + 1) >> 1 = 125.
    const Case cases[] = {
        {rgb(255, 0, 0), 128, 0, 0, rgb(0, 255, 255)},   // half a turn: the complement
        {rgb(0, 0, 255), 128, 0, 0, rgb(255, 255, 0)},
        {rgb(255, 255, 0), 128, 0, 0, rgb(0, 0, 255)},
        {rgb(255, 0, 0), 85, 0, 0, rgb(2, 255, 0)},      // a third less a third of a step
        {rgb(150, 125, 100), 0, -127, 0, rgb(125, 125, 125)},  // no saturation left: the lightness
        {rgb(100, 100, 100), 0, 0, 127, rgb(227, 227, 227)},
        {rgb(100, 100, 100), 0, 0, -127, rgb(0, 0, 0)},
    };
    alignas(16) uint8_t src[1024], out[1024];
    for (const Case& c : cases) {
        for (int i = 0; i < 256; ++i) memcpy(src + 4 * i, &c.in, 4);
        const HslParams p = prepared(word(c.h, c.s, c.l));
        hslTileSse2(src, &p, out);
        uint32_t got;
        memcpy(&got, out, 4);
        // Channels are compared one by one with a tolerance of one unit, because a difference of
        // the packed words would carry from one channel into the next.
        for (int k = 0; k < 4; ++k)
            EXPECT_LE(std::abs(int((got >> (8 * k)) & 0xFF) - int((c.want >> (8 * k)) & 0xFF)), 1)
                << std::hex << c.in << " " << c.h << " " << c.s << " " << c.l << " gives " << got;
    }
}

// ---- whole nodes --------------------------------------------------------------------------------

std::vector<uint32_t> randomColours(uint32_t n, uint32_t seed) {
    // The seed fixes the pixels, and alpha is random as well, so the node tests also notice a
    // change to alpha.
    std::mt19937 rng(seed);
    std::vector<uint32_t> v(n);
    for (uint32_t& c : v) c = rng();
    return v;
}

// The output refers to a node named h, so the node text passed in must contain one by that name.
// It is the single output, which is why the tests render index 0.
std::string graph(const std::string& nodes, const std::string& inputs = "[]") {
    return "{\"inputs\":" + inputs + ",\"nodes\":[" + nodes + "],\"outputs\":[{\"id\":1,\"node\":\"h\",\"format\":\"rgba8\",\"mipmaps\":1}]}";
}

TEST(HslNode, AdjustsEveryPixelAsTheReference) {
    const std::vector<uint32_t> px = randomColours(32 * 16, 5);
    struct Case { const char* fields; float h, s, l; };
    const Case cases[] = {
        {"\"hue\":0.6,\"saturation\":0.3,\"lightness\":0.7", 0.6f, 0.3f, 0.7f},
        {"\"saturation\":1", 0.5f, 1.0f, 0.5f},
        {"\"lightness\":0.2", 0.5f, 0.5f, 0.2f},
        {"\"hue\":\"0.25 + 0.5\"", 0.75f, 0.5f, 0.5f},
    };
    for (const Case& c : cases) {
        Engine e;
        ASSERT_TRUE(e.compile(graph(colourBitmap("b", 32, 16, px) +
                                    ",{\"name\":\"h\",\"type\":\"hsl\",\"size\":[32,16],\"inputs\":[\"b\"]," + c.fields + "}")));
        const Picture out = e.render(0, false);
        ASSERT_EQ(out.px.size(), px.size());
        const uint32_t w = hslParamWord(c.h, c.s, c.l);
        // Makes sure the case really adjusts something; with a zero word the comparison below
        // would say little about the node.
        ASSERT_NE(w, 0u);
        for (size_t i = 0; i < px.size(); ++i) {
            uint32_t want;
            hslPixelRef(reinterpret_cast<const uint8_t*>(&px[i]), w, reinterpret_cast<uint8_t*>(&want));
            ASSERT_EQ(out.px[i], want) << c.fields << " pixel " << i;
        }
    }
}

TEST(HslNode, NoAdjustmentReturnsTheInputItself) {
    const std::vector<uint32_t> px = randomColours(16 * 16, 6);
    // Three ways to ask for no change: defaults, a hue whose fraction is 0.5, and a hue read from
    // an input that defaults to 0.5. The comparison is exact, although the kernel's own round trip
    // is allowed to be one unit off.
    for (const char* fields : {"", "\"hue\":1.5,\"saturation\":0.5", "\"hue\":\"shift\""}) {
        Engine e;
        ASSERT_TRUE(e.compile(graph(colourBitmap("b", 16, 16, px) + ",{\"name\":\"h\",\"type\":\"hsl\",\"size\":16,\"inputs\":[\"b\"]" +
                                        (*fields ? "," : "") + fields + "}",
                                    "[{\"name\":\"shift\",\"id\":3,\"type\":\"float\",\"default\":0.5}]")));
        EXPECT_EQ(e.render(0, false).px, px) << fields;
    }
}

TEST(HslNode, HueFromAnInputFollowsSetInputs) {
    const std::vector<uint32_t> px = randomColours(16 * 16, 7);
    Engine e;
    ASSERT_TRUE(e.compile(graph(colourBitmap("b", 16, 16, px) + ",{\"name\":\"h\",\"type\":\"hsl\",\"size\":16,\"inputs\":[\"b\"],\"hue\":\"shift\"}",
                                "[{\"name\":\"shift\",\"id\":3,\"type\":\"float\",\"default\":0.5}]")));
    EXPECT_EQ(e.render(0, false).px, px);
    for (float shift : {0.75f, 0.1f, 0.5f}) {
        // The input is addressed by its index in the table, 0, and not by its id 3. The same
        // engine is reused, so each render must pick up the new value, and the last shift returns
        // to no change.
        e.setFloat(0, shift);
        const Picture out = e.render(0, false);
        const uint32_t w = hslParamWord(shift, 0.5f, 0.5f);
        for (size_t i = 0; i < px.size(); ++i) {
            uint32_t want = px[i];
            if (w) hslPixelRef(reinterpret_cast<const uint8_t*>(&px[i]), w, reinterpret_cast<uint8_t*>(&want));
            ASSERT_EQ(out.px[i], want) << shift << " pixel " << i;
        }
    }
}

TEST(HslNode, GreyInputIsReadAsOpaqueGrey) {
    std::vector<uint32_t> v16(256);
    for (uint32_t i = 0; i < 256; ++i) v16[i] = i * 257;
    Engine e;
    ASSERT_TRUE(e.compile(graph(greyBitmap("g", 16, 16, v16) +
                                ",{\"name\":\"h\",\"type\":\"hsl\",\"size\":16,\"inputs\":[\"g\"],\"hue\":0.9,\"lightness\":0.6}")));
    const Picture out = e.render(0, false);
    const int lift = int(0.1f * 255.9f);
    for (uint32_t i = 0; i < 256; ++i) {
        // The 16-bit sample drops to 15 bits and then to 8: 200 * 257 = 51400 becomes 25700 and
        // then 200. The lightness 0.6 adds 25, giving 225, and sums above 255 stay at 255. The hue
        // of 0.9 has no effect on grey.
        const uint32_t c = std::min(255u, ((v16[i] >> 1) >> 7) + uint32_t(lift));
        ASSERT_EQ(out.px[i], c | c << 8 | c << 16 | 0xFF000000u) << i;
    }
}

TEST(HslNode, DamagedRecordGivesAZeroImage) {
    // A record at the very end of the package whose three literal words run past it.
    PackageBuilder p;
    std::vector<uint8_t> colour = PackageBuilder::node(13, 0x44, 3, {0});
    PackageBuilder::put32(colour, colour.size(), 0xFF336699u);
    // The record ends after these eight bytes although its flags announce three values. Loading
    // must still succeed, and the render must deliver a full 16 x 16 image of zeros.
    std::vector<uint8_t> hsl = {29, 0x44, 0, uint8_t(1 << 1 | 1 << 3 | 1 << 5), 0, 0, 0, 0};
    p.nodes = {colour, hsl};
    p.outputs = {{1, 0 << 4 | 1, 0, 1}};
    Engine e;
    ASSERT_TRUE(e.load(p.bytes()));
    const Picture out = e.render(0, false);
    ASSERT_EQ(out.px.size(), 256u);
    for (uint32_t v : out.px) ASSERT_EQ(v, 0u);
}

TEST(HslNode, HeaderValuesComeBeforeTheAdjustments) {
    const uint32_t colour = 0xFF336699u;
    PackageBuilder p;
    std::vector<uint8_t> uniform = PackageBuilder::node(13, 0x44, 3, {0});
    PackageBuilder::put32(uniform, uniform.size(), colour);
    const float hue = 0.8f;
    uint32_t bits;
    memcpy(&bits, &hue, 4);
    std::vector<uint8_t> hsl = {29, 0x44, 0, uint8_t(0x80 | 1 << 5), 0, 0, 0, 0};
    // The two header words precede the hue, so taking the first word after the record's fixed
    // bytes as the hue would read 0x00020001 instead of 0.8 and fail the comparison.
    for (uint32_t w : {0x00020001u, 0x00040003u, bits}) PackageBuilder::put32(hsl, hsl.size(), w);
    p.nodes = {uniform, hsl};
    p.outputs = {{1, 0 << 4 | 1, 0, 1}};
    Engine e;
    ASSERT_TRUE(e.load(p.bytes()));
    uint32_t want;
    hslPixelRef(reinterpret_cast<const uint8_t*>(&colour), hslParamWord(hue, 0.5f, 0.5f), reinterpret_cast<uint8_t*>(&want));
    const Picture out = e.render(0, false);
    ASSERT_EQ(out.px.size(), 256u);
    for (uint32_t v : out.px) ASSERT_EQ(v, want);
}

TEST(HslWriter, RefusesWhatTheEngineWouldMisread) {
    const std::string bitmap = colourBitmap("b", 16, 16, std::vector<uint32_t>(256, 0xFF0000FFu));
    const char* bad[] = {
        "\"format\":\"grey\"",
        "\"saturation\":1.5",
        "\"lightness\":-0.1",
        "\"hue\":1e9",
        "\"tint\":0.5",
    };
    for (const char* f : bad) {
        EXPECT_ANY_THROW(morva::authoring::compileGraph(
            graph(bitmap + ",{\"name\":\"h\",\"type\":\"hsl\",\"inputs\":[\"b\"]," + f + "}"), "t.json"))
            << f;
    }
    EXPECT_ANY_THROW(morva::authoring::compileGraph(
        graph(bitmap + "," + bitmap.substr(0, 9) + "c" + bitmap.substr(10) + ",{\"name\":\"h\",\"type\":\"hsl\",\"inputs\":[\"b\",\"c\"]}"),
        "t.json"));
}

}  // namespace
