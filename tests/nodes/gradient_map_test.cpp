// Gradient tables, the family 7 and family 8 kernels, and the decisions of the gradient map and
// greyscale conversion setups.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "nodes/filters/gradient_map.h"
#include "nodes/filters/greyscale.h"
#include "support/kernel_runner.h"

namespace morva {
namespace {

using test::TestImage;

// ---- Key arrays as the package stores them ----------------------------------------------------------

struct KeyDef {
    double pos;
    double ch[4]; // R, G, B, A or the grey value in ch[0], all in 0..1 (bytes / 255, words / 65535)
    double curve; // raw curve field: i16 for format 1, float for format 3
};

void put16(std::vector<uint8_t>& out, uint16_t v) { out.push_back(uint8_t(v)); out.push_back(uint8_t(v >> 8)); }
void putF(std::vector<uint8_t>& out, float f) {
    uint8_t b[4];
    memcpy(b, &f, 4);
    out.insert(out.end(), b, b + 4);
}

std::vector<uint8_t> encodeKeys(const std::vector<KeyDef>& keys, uint32_t format, bool colour) {
    std::vector<uint8_t> out;
    for (const KeyDef& k : keys) {
        if (format < 2) {
            put16(out, uint16_t(std::lround(k.pos * 65535)));
            if (colour)
                for (int j = 0; j < 4; ++j) out.push_back(uint8_t(std::lround(k.ch[j] * 255)));
            else
                put16(out, uint16_t(std::lround(k.ch[0] * 65535)));
            if (format == 1) put16(out, uint16_t(int16_t(k.curve)));
        } else {
            putF(out, float(k.pos));
            for (int j = 0; j < (colour ? 4 : 1); ++j) putF(out, float(k.ch[j]));
            if (format == 3) putF(out, float(k.curve));
        }
    }
    EXPECT_EQ(out.size(), keys.size() * gradientKeyBytes(format, colour));
    return out;
}

// A built table with its entries widened to 0..65535 (grey) or kept as bytes (colour channel c).
struct Table {
    bool colour;
    std::vector<uint8_t> raw;
    explicit Table(bool c) : colour(c), raw(gradientTableBytes(c)) {}
    uint32_t at(uint32_t i, uint32_t channel = 0) const {
        if (colour) return raw[i * 4 + channel];
        uint16_t v;
        memcpy(&v, raw.data() + 2 * i, 2);
        return v;
    }
};

Table build(const std::vector<KeyDef>& keys, uint32_t format, bool colour) {
    std::vector<uint8_t> bytes = encodeKeys(keys, format, colour);
    Table t(colour);
    buildGradientTable(bytes.empty() ? nullptr : bytes.data(), uint32_t(keys.size()), format, colour,
                       t.raw.data());
    return t;
}

constexpr double kLinearI16 = -32768; // format 1 curve field meaning "linear"
constexpr double kLinearF = -1.0;     // format 3 curve field meaning "linear"

double linearCurve(uint32_t format) { return format == 1 ? kLinearI16 : kLinearF; }

struct FormatCase {
    uint32_t format;
    bool colour;
};
const FormatCase kAllFormats[] = {{0, false}, {1, false}, {2, false}, {3, false},
                                  {0, true},  {1, true},  {2, true},  {3, true}};

std::string describe(const FormatCase& f) {
    return std::string(f.colour ? "colour" : "grey") + " format " + std::to_string(f.format);
}

// ---- Gradient tables -------------------------------------------------------------------------------

TEST(GradientTable, KeySizesFollowTheFormat) {
    const size_t colour[] = {6, 8, 20, 24}, grey[] = {4, 6, 8, 12};
    for (uint32_t f = 0; f < 4; ++f) {
        EXPECT_EQ(gradientKeyBytes(f, true), colour[f]);
        EXPECT_EQ(gradientKeyBytes(f, false), grey[f]);
    }
    EXPECT_EQ(gradientKeyBytes(4, true), 0u);
}

TEST(GradientTable, OneKeyFillsTheWholeTable) {
    // 0.6 of a byte range and of a word range are exact in every format (153/255, 39321/65535).
    for (const FormatCase& f : kAllFormats) {
        SCOPED_TRACE(describe(f));
        KeyDef k{0.4, {0.6, 0.2, 1.0, 0.0}, f.format == 1 ? 1000.0 : 0.5};
        Table t = build({k}, f.format, f.colour);
        for (uint32_t i = 0; i < GradientTableEntries; ++i) {
            if (f.colour) {
                ASSERT_EQ(t.at(i, 0), 153u) << i;
                ASSERT_EQ(t.at(i, 1), 51u) << i;
                ASSERT_EQ(t.at(i, 2), 255u) << i;
                ASSERT_EQ(t.at(i, 3), 0u) << i;
            } else {
                ASSERT_EQ(t.at(i), 39321u) << i;
            }
        }
    }
}

TEST(GradientTable, LinearRampBetweenTwoKeys) {
    // Black at 0.25, white at 0.75, linear: black up to 255, a ramp over 256..767, white from 768.
    for (const FormatCase& f : kAllFormats) {
        if (f.format == 0 || f.format == 2) continue; // no curve field: those are smooth
        SCOPED_TRACE(describe(f));
        double lin = linearCurve(f.format);
        Table t = build({{0.25, {0, 0, 0, 0}, lin}, {0.75, {1, 1, 1, 1}, lin}}, f.format, f.colour);
        uint32_t full = f.colour ? 255 : 65535;
        for (uint32_t i = 0; i < GradientTableEntries; ++i) {
            double ideal = i <= 255 ? 0 : i >= 768 ? full : (i - 255.75) / 511.5 * full;
            uint32_t v = t.at(i, i % 4 * f.colour);
            ASSERT_NEAR(double(v), ideal, f.colour ? 1.0 : 3.0) << i;
            if (i <= 255) {
                ASSERT_EQ(v, 0u) << i;
            }
            if (i >= 768) {
                ASSERT_EQ(v, full) << i;
            }
            if (i > 0) {
                ASSERT_GE(v, t.at(i - 1, i % 4 * f.colour)) << i;
            }
        }
    }
}

TEST(GradientTable, LinearByteRampRoundsToNearest) {
    // Black at 0 to white at 1, linear: entry i is the nearest byte to i * 255 / 1023 (never within
    // 1/682 of a rounding boundary, so single-precision steps cannot move it).
    for (uint32_t format : {1u, 3u}) {
        SCOPED_TRACE(format);
        double lin = linearCurve(format);
        Table t = build({{0, {0, 0, 0, 0}, lin}, {1, {1, 1, 1, 1}, lin}}, format, true);
        for (uint32_t i = 0; i < GradientTableEntries; ++i) {
            uint32_t expect = (i * 255 * 2 + 1023) / (2 * 1023);
            for (uint32_t c = 0; c < 4; ++c) ASSERT_EQ(t.at(i, c), expect) << i;
        }
    }
}

TEST(GradientTable, CurveValuesBendTheSegment) {
    // Grey keys 0 -> 1 over the whole table. Curve w: u = (w t - w + 1) t, s = (3 - 2u) u^2.
    struct Case {
        const char* name;
        uint32_t format;
        double curve;
        double w; // the curve value the field stands for
    };
    const Case cases[] = {
        {"integer keys: smooth step", 0, 0, 0.0},
        {"float keys: smooth step", 2, 0, 0.0},
        {"i16 0 is the smooth step", 1, 0, 0.0},
        {"i16 32767 eases in", 1, 32767, 32767.0 * 32769 / (1 << 30)},
        {"i16 -32767 eases out", 1, -32767, -32767.0 * 32769 / (1 << 30)},
        {"float 0.5 eases in", 3, 0.5, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Table t = build({{0, {0}, c.curve}, {1, {1}, c.curve}}, c.format, false);
        for (uint32_t i = 0; i < GradientTableEntries; i += 31) {
            double x = i / 1023.0;
            double u = (c.w * x - c.w + 1) * x;
            double s = (3 - 2 * u) * u * u;
            ASSERT_NEAR(double(t.at(i)), s * 65535, 3.0) << i;
        }
        EXPECT_EQ(t.at(0), 0u);
        EXPECT_EQ(t.at(1023), 65535u);
    }
    // Easing in stays below the plain smooth step in the middle, easing out above it.
    Table smooth = build({{0, {0}, 0}, {1, {1}, 0}}, 1, false);
    Table in = build({{0, {0}, 32767}, {1, {1}, 32767}}, 1, false);
    Table out = build({{0, {0}, -32767}, {1, {1}, -32767}}, 1, false);
    EXPECT_LT(in.at(400), smooth.at(400));
    EXPECT_GT(out.at(400), smooth.at(400));
}

TEST(GradientTable, RepeatedPositionDropsTheLaterKey) {
    for (const FormatCase& f : kAllFormats) {
        SCOPED_TRACE(describe(f));
        double lin = f.format == 1 || f.format == 3 ? linearCurve(f.format) : 0;
        KeyDef black{0.2, {0, 0, 0, 1}, lin}, white{0.6, {1, 1, 1, 1}, lin};
        KeyDef red{0.6, {1, 0, 0, 1}, lin}; // same position as white: ignored, tail included
        Table with = build({black, white, red}, f.format, f.colour);
        Table without = build({black, white}, f.format, f.colour);
        EXPECT_EQ(with.raw, without.raw);
        EXPECT_EQ(with.at(1023), f.colour ? 255u : 65535u);
    }
}

TEST(GradientTable, KeysFormTheSegmentsInOrder) {
    // Three colour keys, integer format 0 (smooth): each key's colour is reached exactly at its
    // entry and held after the last key; a key at 0 replaces the virtual start.
    Table t = build({{0, {1, 0, 0, 1}, 0}, {0.5, {0, 1, 0, 1}, 0}, {0.75, {0, 0, 1, 0.5}, 0}}, 0, true);
    struct Probe {
        uint32_t entry;
        uint8_t rgba[4];
    };
    const Probe probes[] = {
        {0, {255, 0, 0, 255}},      // the first key
        {511, {0, 255, 0, 255}},    // segment end: h = int(0.5 * 1023) = 511, t = 1
        {767, {0, 0, 255, 128}},    // int(0.75 * 1023) = 767
        {1023, {0, 0, 255, 128}},   // held to the end
    };
    for (const Probe& p : probes)
        for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(t.at(p.entry, c), p.rgba[c]) << p.entry << " " << c;
    // In the first segment red falls while green rises.
    EXPECT_GT(t.at(100, 0), t.at(400, 0));
    EXPECT_LT(t.at(100, 1), t.at(400, 1));
}

TEST(GradientTable, DegenerateKeysGiveDefinedTables) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        uint32_t format;
        std::vector<KeyDef> keys;
        uint32_t entry;
        uint32_t expect;
    };
    // Float grey keys: values clamp, NaN becomes 0, odd positions never leave the table.
    const Case cases[] = {
        {"no keys", 2, {}, 500, 0},
        {"value above 1 saturates", 2, {{0.5, {7.0}, 0}}, 10, 65535},
        {"negative value gives 0", 2, {{0.5, {-3.0}, 0}}, 10, 0},
        {"NaN value gives 0", 2, {{0.5, {nan}, 0}}, 10, 0},
        {"NaN curve gives 0", 3, {{0, {0.0}, nan}, {1, {1.0}, nan}}, 600, 0},
        {"NaN position is dropped", 2, {{0, {0.25}, 0}, {nan, {1.0}, 0}}, 900, 16384},
        {"infinite position holds the start", 2, {{0, {0.25}, 0}, {inf, {1.0}, 0}}, 900, 16384},
        {"huge position ends at the last entry", 2, {{0.5, {0.25}, 0}, {1e30, {1.0}, 0}}, 1023, 16384},
        {"falling positions fill nothing", 2, {{0.5, {0.0}, 0}, {0.25, {1.0}, 0}}, 1023, 65535},
        {"negative position extrapolates, clamped", 3, {{0.5, {1.0}, -1}, {-0.5, {0.0}, -1}}, 1023, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Table t = build(c.keys, c.format, false);
        EXPECT_EQ(t.at(c.entry), c.expect);
    }
}

TEST(GradientTable, NoKeysGiveAZeroTable) {
    Table t(true);
    memset(t.raw.data(), 0xAB, t.raw.size());
    buildGradientTable(nullptr, 0, 0, true, t.raw.data());
    EXPECT_EQ(t.raw, std::vector<uint8_t>(4096, 0));
}

// ---- Kernels: SSE2 against the references -------------------------------------------------------------

// Grey tiles: random 15-bit values with the range ends and, in some tiles, values above it.
std::vector<uint16_t> randomGreyTile(std::mt19937& rng, bool overRange) {
    std::vector<uint16_t> v(256);
    for (auto& x : v) {
        uint32_t r = rng() % 8;
        x = r == 0 ? 0 : r == 1 ? 32767 : r == 2 ? 31 : r == 3 ? 32 : uint16_t(rng() & 0x7FFF);
        if (overRange && rng() % 4 == 0) x = uint16_t(0x8000 | rng());
    }
    return v;
}

std::vector<uint8_t> randomColourTile(std::mt19937& rng) {
    std::vector<uint8_t> v(1024);
    for (auto& x : v) {
        uint32_t r = rng() % 4;
        x = r == 0 ? 0 : r == 1 ? 255 : uint8_t(rng());
    }
    return v;
}

TEST(Family7Kernels, Sse2MatchesReference) {
    std::mt19937 rng(7);
    std::vector<uint32_t> colourTable(1024);
    std::vector<uint16_t> greyTable(1024);
    for (int seed = 0; seed < 64; ++seed) {
        for (auto& e : colourTable) e = rng();
        for (auto& e : greyTable) e = uint16_t(rng());
        std::vector<uint16_t> src = randomGreyTile(rng, seed % 2 == 1);
        std::vector<uint32_t> c1(256), c2(256);
        std::vector<uint16_t> g1(256), g2(256);
        gradientColourTileRef(src.data(), colourTable.data(), c1.data());
        gradientColourTileSse2(src.data(), colourTable.data(), c2.data());
        ASSERT_EQ(c1, c2) << "colour lookup, seed " << seed;
        gradientGreyTileRef(src.data(), greyTable.data(), g1.data());
        gradientGreyTileSse2(src.data(), greyTable.data(), g2.data());
        ASSERT_EQ(g1, g2) << "grey lookup, seed " << seed;
        greyToColourTileRef(src.data(), c1.data());
        greyToColourTileSse2(src.data(), c2.data());
        ASSERT_EQ(c1, c2) << "grey to colour, seed " << seed;
    }
}

TEST(Family7Kernels, WorkedValues) {
    std::vector<uint32_t> colourTable(1024);
    std::vector<uint16_t> greyTable(1024);
    for (uint32_t i = 0; i < 1024; ++i) {
        colourTable[i] = 0x01000000u * (i & 0xFF) + i;
        greyTable[i] = uint16_t(i * 64 + 1);
    }
    struct Case {
        uint16_t v;
        uint32_t entry; // table entry the value selects
        uint8_t grey;   // grey-to-colour channel byte
    };
    const Case cases[] = {
        {0, 0, 0}, {31, 0, 0}, {32, 1, 0}, {127, 3, 0}, {128, 4, 1}, {16383, 511, 127},
        {16384, 512, 128}, {32735, 1022, 255}, {32736, 1023, 255}, {32767, 1023, 255},
        // Above the 15-bit range: held at the last entry instead of reading past the table.
        {32768, 1023, 255}, {65535, 1023, 255},
    };
    std::vector<uint16_t> src(256);
    for (size_t i = 0; i < 256; ++i) src[i] = cases[i % std::size(cases)].v;
    std::vector<uint32_t> c(256), rgba(256);
    std::vector<uint16_t> g(256);
    gradientColourTileSse2(src.data(), colourTable.data(), c.data());
    gradientGreyTileSse2(src.data(), greyTable.data(), g.data());
    greyToColourTileSse2(src.data(), rgba.data());
    for (size_t i = 0; i < 256; ++i) {
        const Case& k = cases[i % std::size(cases)];
        ASSERT_EQ(c[i], colourTable[k.entry]) << k.v;
        ASSERT_EQ(g[i], greyTable[k.entry] >> 1) << k.v;
        ASSERT_EQ(rgba[i], 0xFF000000u | k.grey * 0x010101u) << k.v;
    }
}

GreyscaleParams makeGreyParams(uint16_t w0, uint16_t w1, uint16_t w2, uint16_t w3, uint16_t b) {
    GreyscaleParams p{};
    p.weights[0] = w0; p.weights[1] = w1; p.weights[2] = w2; p.weights[3] = w3;
    p.background = b;
    prepareGreyscaleParams(&p);
    return p;
}

TEST(Family8Kernels, Sse2MatchesReference) {
    std::mt19937 rng(8);
    const uint16_t edgeWeights[] = {0, 1, 10922, 10923, 32767, 32768, 65535};
    auto weight = [&] {
        return rng() % 2 ? edgeWeights[rng() % std::size(edgeWeights)] : uint16_t(rng() % 32769);
    };
    for (int seed = 0; seed < 96; ++seed) {
        // Weights beyond 1.0 (up to 65535) are allowed by the block and must still agree.
        GreyscaleParams p = makeGreyParams(weight(), weight(), weight(), weight(), weight());
        std::vector<uint8_t> src = randomColourTile(rng);
        std::vector<uint16_t> a(256), b(256);
        greyWeightedTileRef(src.data(), &p, a.data());
        greyWeightedTileSse2(src.data(), &p, b.data());
        ASSERT_EQ(a, b) << "weighted, seed " << seed;
        greyFlattenedTileRef(src.data(), &p, a.data());
        greyFlattenedTileSse2(src.data(), &p, b.data());
        ASSERT_EQ(a, b) << "flattened, seed " << seed;
    }
}

TEST(Family8Kernels, WorkedValues) {
    const uint16_t third = 10923;
    struct Case {
        const char* name;
        uint32_t opcode;
        uint8_t rgba[4];
        uint16_t w[4];
        uint16_t b;
        uint16_t expect;
    };
    const Case cases[] = {
        {"white, a third each", 0x801, {255, 255, 255, 255}, {third, third, third, 0}, 0, 3 * 10922},
        {"red, a third each", 0x801, {255, 0, 0, 255}, {third, third, third, 0}, 0, 10922},
        {"sum limited to 32767", 0x801, {255, 255, 255, 255}, {32768, 32768, 0, 0}, 0, 32767},
        {"alpha weight", 0x801, {0, 0, 0, 128}, {0, 0, 0, 32768}, 0, (128 * 257 * 32768) >> 16},
        {"transparent over b = 1.0", 0x802, {90, 10, 200, 0}, {third, third, third, 0}, 32768, 32767},
        {"transparent over b = 0", 0x802, {90, 10, 200, 0}, {third, third, third, 0}, 0, 0},
        {"transparent over b = 0.5", 0x802, {0, 0, 0, 0}, {third, third, third, 0}, 16384, 16383},
        {"opaque keeps the sum", 0x802, {255, 0, 0, 255}, {third, third, third, 0}, 32768, 10922},
        {"half alpha", 0x802, {255, 255, 255, 128}, {32768, 0, 0, 0}, 0, (32768 * 32896) >> 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GreyscaleParams p = makeGreyParams(c.w[0], c.w[1], c.w[2], c.w[3], c.b);
        std::vector<uint8_t> src(1024);
        for (size_t i = 0; i < 1024; ++i) src[i] = c.rgba[i & 3];
        std::vector<uint16_t> ref(256), simd(256);
        if (c.opcode == 0x801) {
            greyWeightedTileRef(src.data(), &p, ref.data());
            greyWeightedTileSse2(src.data(), &p, simd.data());
        } else {
            greyFlattenedTileRef(src.data(), &p, ref.data());
            greyFlattenedTileSse2(src.data(), &p, simd.data());
        }
        EXPECT_EQ(ref[0], c.expect);
        EXPECT_EQ(simd, std::vector<uint16_t>(256, c.expect));
    }
}

// ---- Kernels through jobs ---------------------------------------------------------------------------

// A 64 x 32 L16 source with a value pattern that differs per pixel and per tile.
void fillGreyPattern(TestImage& img) {
    for (uint32_t y = 0; y < imageHeight(img.get()); ++y)
        for (uint32_t x = 0; x < imageWidth(img.get()); ++x)
            reinterpret_cast<uint16_t*>(img->data)[tiledPixelIndex(x, y, img->log2Width)] =
                uint16_t((x * 517 + y * 1031) & 0x7FFF);
}

TEST(GradientJobs, TableLookupsReadTheTableFlat) {
    // The table image is 256 x 4: its tiles do not matter, entry i is simply the i-th pixel.
    TestImage src(6, 5, FormatL16);
    fillGreyPattern(src);
    TestImage colourTable(GradientTableLog2Width, GradientTableLog2Height, FormatRGBA8);
    TestImage greyTable(GradientTableLog2Width, GradientTableLog2Height, FormatL16);
    for (uint32_t i = 0; i < 1024; ++i) {
        reinterpret_cast<uint32_t*>(colourTable->data)[i] = i * 0x9E3779B1u;
        reinterpret_cast<uint16_t*>(greyTable->data)[i] = uint16_t(65535 - i * 61);
    }
    TestImage colourOut(6, 5, FormatRGBA8), greyOut(6, 5, FormatL16), rgbaOut(6, 5, FormatRGBA8);
    auto j0 = test::makeTestJob(kFamily7[0].kernel, OpGradientColour, colourOut.get(), src.get(),
                                nullptr, colourTable.get());
    auto j1 = test::makeTestJob(kFamily7[1].kernel, OpGradientGrey, greyOut.get(), src.get(), nullptr,
                                greyTable.get());
    auto j2 = test::makeTestJob(kFamily7[2].kernel, OpGreyToColour, rgbaOut.get(), src.get());
    test::runTiles(j0.get());
    test::runTiles(j1.get());
    test::runTiles(j2.get());
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            size_t p = tiledPixelIndex(x, y, 6);
            uint16_t v = reinterpret_cast<uint16_t*>(src->data)[p];
            uint32_t c = v >> 7;
            ASSERT_EQ(reinterpret_cast<uint32_t*>(colourOut->data)[p], (v >> 5) * 0x9E3779B1u);
            ASSERT_EQ(reinterpret_cast<uint16_t*>(greyOut->data)[p], uint16_t(65535 - (v >> 5) * 61) >> 1);
            ASSERT_EQ(reinterpret_cast<uint32_t*>(rgbaOut->data)[p], 0xFF000000u | c * 0x010101u);
        }
}

TEST(GradientJobs, GreyscaleJobsPrepareTheirLanes) {
    // The prepare call alone turns the five words the setup wrote into the kernel's lanes.
    TestImage src(5, 6, FormatRGBA8);
    std::mt19937 rng(3);
    for (size_t i = 0; i < src.bytes(); ++i) src->data[i] = uint8_t(rng());
    const uint16_t words[5] = {9000, 20000, 3000, 1500, 25000};
    for (uint32_t variant : {1u, 2u}) {
        SCOPED_TRACE(variant);
        TestImage out(5, 6, FormatL16);
        auto job = test::makeTestJob(kFamily8[variant].kernel, 0x800 + variant, out.get(), src.get());
        memcpy(job->params, words, sizeof(words));
        test::runTiles(job.get());
        GreyscaleParams ref = makeGreyParams(words[0], words[1], words[2], words[3], words[4]);
        for (uint32_t ty = 0; ty < 4; ++ty)
            for (uint32_t tx = 0; tx < 2; ++tx) {
                uint16_t expect[256];
                const uint8_t* tile = tileAddress(src.get(), tx, ty);
                if (variant == 1) greyWeightedTileRef(tile, &ref, expect);
                else greyFlattenedTileRef(tile, &ref, expect);
                ASSERT_EQ(memcmp(tileAddress(out.get(), tx, ty), expect, 512), 0) << tx << "," << ty;
            }
    }
}

TEST(GradientJobs, KernelsIgnoreModesTheyDoNotServe) {
    // Band and inline calls (and every call to the unused variants) return at once: with null
    // tile pointers any access would fault.
    auto job = std::make_unique<KernelJob>();
    memset(job.get(), 0, sizeof(KernelJob));
    auto frame = std::make_unique<KernelFrame>();
    memset(frame.get(), 0, sizeof(KernelFrame));
    frame->job = job.get();
    for (const KernelEntry* table : {kFamily7, kFamily8})
        for (int v = 0; v < 4; ++v)
            for (uint32_t mode : {uint32_t(ModeBand), uint32_t(ModeInline)}) {
                frame->mode = mode;
                table[v].kernel(frame.get());
            }
    for (uint32_t mode : {uint32_t(ModePrepare), uint32_t(ModeTile)}) {
        frame->mode = mode;
        kFamily7[3].kernel(frame.get());
        kFamily8[0].kernel(frame.get());
        kFamily8[3].kernel(frame.get());
    }
    EXPECT_EQ(kFamily7[0].kernel, &gradientColourKernel);
    EXPECT_EQ(kFamily7[1].kernel, &gradientGreyKernel);
    EXPECT_EQ(kFamily7[2].kernel, &greyToColourKernel);
    EXPECT_EQ(kFamily8[1].kernel, &greyWeightedKernel);
    EXPECT_EQ(kFamily8[2].kernel, &greyFlattenedKernel);
    // The variants without work share one idle kernel per family, distinct from the real ones.
    EXPECT_EQ(kFamily8[0].kernel, kFamily8[3].kernel);
    for (const KernelEntry* e : {&kFamily7[3], &kFamily8[0]})
        for (KernelFn k : {&gradientColourKernel, &gradientGreyKernel, &greyToColourKernel,
                           &greyWeightedKernel, &greyFlattenedKernel})
            EXPECT_NE(e->kernel, k);
}

// ---- Records and setups ------------------------------------------------------------------------------

std::vector<uint8_t> gradientRecordPackage(uint8_t type, uint8_t b2, uint8_t b3, uint16_t count,
                                           uint32_t keyOffset, size_t packageSize) {
    std::vector<uint8_t> pkg(packageSize, 0);
    uint8_t* r = pkg.data() + 16;
    r[0] = type; r[1] = 0x7A; r[2] = b2; r[3] = b3;
    uint32_t input = 12345;
    memcpy(r + 4, &input, 4);
    memcpy(r + 8, &count, 2);
    memcpy(r + 12, &keyOffset, 4);
    return pkg;
}

TEST(GradientMapSetup, RecordFields) {
    // Colour node (type 1, bit 7 set as the package may), key format 3 (byte 3 bits 5..6), 10 keys of
    // 24 bytes at offset 64: 240 bytes, fits a 304-byte package exactly.
    auto pkg = gradientRecordPackage(0x81, 0x02, 0x60 | 0x80, 10, 64, 304);
    GradientMapFields f;
    ASSERT_TRUE(readGradientMapRecord(pkg.data(), pkg.size(), 16, &f));
    EXPECT_EQ(f.type, 1);
    EXPECT_EQ(f.sizeByte, 0x7A);
    EXPECT_EQ(f.formatSelector, 2);
    EXPECT_EQ(f.keyFormat, 3);
    EXPECT_EQ(f.inputNode, 12345u);
    EXPECT_EQ(f.keyCount, 10u);
    EXPECT_EQ(f.keys, pkg.data() + 64);
}

TEST(GradientMapSetup, KeysOutsideThePackageCountAsNone) {
    struct Case {
        const char* name;
        uint16_t count;
        uint32_t offset;
        size_t size;
        uint32_t expectCount;
    };
    const Case cases[] = {
        {"fits exactly", 10, 64, 304, 10},
        {"one byte short", 10, 64, 303, 0},
        {"offset past the end", 1, 400, 304, 0},
        {"offset near 2^32", 2, 0xFFFFFFF0u, 304, 0},
        {"no keys", 0, 64, 304, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pkg = gradientRecordPackage(1, 0, 0x60, c.count, c.offset, c.size);
        GradientMapFields f;
        ASSERT_TRUE(readGradientMapRecord(pkg.data(), pkg.size(), 16, &f));
        EXPECT_EQ(f.keyCount, c.expectCount);
        EXPECT_EQ(f.keys == nullptr, c.expectCount == 0);
    }
    // The record's own 16 bytes must lie inside the package.
    auto pkg = gradientRecordPackage(0, 0, 0, 0, 0, 32);
    GradientMapFields f;
    EXPECT_TRUE(readGradientMapRecord(pkg.data(), 32, 16, &f));
    EXPECT_FALSE(readGradientMapRecord(pkg.data(), 31, 16, &f));
    EXPECT_FALSE(readGradientMapRecord(pkg.data(), 32, 40, &f));
}

TEST(GradientMapSetup, Plans) {
    struct Case {
        uint8_t type, sizeByte, selector;
        uint8_t log2W, log2H, format;
        bool runs;
        uint32_t opcode;
        uint8_t tableFormat;
    };
    const Case cases[] = {
        {0, 0x9A, 0, 9, 10, FormatL16, true, 0x701, FormatL16},
        {1, 0x9A, 0, 9, 10, FormatRGBA8, true, 0x700, FormatRGBA8},
        {1, 0x00, 0, 4, 4, FormatRGBA8, true, 0x700, FormatRGBA8},   // raised to 16 x 16
        {0, 0xFF, 0, 14, 14, FormatL16, true, 0x701, FormatL16},     // limited to 16384
        {0, 0x55, 1, 5, 5, FormatL8, false, 0, 0},                   // 8-bit: zero-filled, no job
        {1, 0x55, 3, 5, 5, FormatL8, false, 0, 0},
    };
    for (const Case& c : cases) {
        GradientMapFields f{};
        f.type = c.type; f.sizeByte = c.sizeByte; f.formatSelector = c.selector;
        GradientMapPlan p = planGradientMap(f);
        SCOPED_TRACE(int(c.type) * 1000 + c.sizeByte);
        EXPECT_EQ(p.log2Width, c.log2W);
        EXPECT_EQ(p.log2Height, c.log2H);
        EXPECT_EQ(p.resultFormat, c.format);
        EXPECT_EQ(p.runsKernel, c.runs);
        if (c.runs) {
            EXPECT_EQ(p.opcode, c.opcode);
            EXPECT_EQ(p.tableFormat, c.tableFormat);
            EXPECT_EQ(gradientTableBytes(c.tableFormat == FormatRGBA8),
                      imageBytes(c.tableFormat, GradientTableLog2Width, GradientTableLog2Height));
        }
    }
}

TEST(GreyscaleSetup, Plans) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        GreyscaleFields fields;
        uint32_t opcode;
        uint16_t params[5];
    };
    const Case cases[] = {
        {"defaults", {0x88, 0, false, {1.f / 3, 1.f / 3, 1.f / 3, 0}, 1.0f}, 0x801,
         {10923, 10923, 10923, 0, 32768}},
        {"flatten", {0x88, 0, true, {0.299f, 0.587f, 0.114f, 0}, 0.5f}, 0x802,
         {9798, 19235, 3736, 0, 16384}},
        {"clamped to 0..1", {0x88, 0, true, {-0.5f, 2.0f, nan, 1.0f}, -1.0f}, 0x802,
         {0, 32768, 0, 32768, 0}},
        {"rounded half up", {0x88, 0, false, {0.5f / 32768, 1.5f / 32768, 0, 0}, 0}, 0x801,
         {1, 2, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GreyscalePlan p = planGreyscale(c.fields);
        EXPECT_TRUE(p.runsKernel);
        EXPECT_EQ(p.resultFormat, FormatL16);
        EXPECT_EQ(p.log2Width, 8);
        EXPECT_EQ(p.opcode, c.opcode);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(p.params[i], c.params[i]) << i;
    }
    GreyscaleFields eightBit{0x2F, 2, true, {0.3f, 0.3f, 0.3f, 0}, 1.0f};
    GreyscalePlan p = planGreyscale(eightBit);
    EXPECT_FALSE(p.runsKernel);
    EXPECT_EQ(p.resultFormat, FormatL8);
    EXPECT_EQ(p.log2Width, 4);
    EXPECT_EQ(p.log2Height, 14);
}

TEST(GreyscaleSetup, RecordTagsAndDefaults) {
    EXPECT_EQ(greyscaleWeightsTag(0x40), 1u);
    EXPECT_EQ(greyscaleWeightsTag(0x80), 2u);
    EXPECT_EQ(greyscaleBackgroundTag(0x10), 1u);
    EXPECT_EQ(greyscaleBackgroundTag(0x20), 2u);
    EXPECT_EQ(greyscaleBackgroundTag(0xCF), 0u);
    EXPECT_TRUE(greyscaleFlattens(0x01));
    EXPECT_FALSE(greyscaleFlattens(0xFE));
    EXPECT_EQ(unitToQ15(kGreyscaleDefaultWeights[0]), 10923);
    EXPECT_EQ(unitToQ15(kGreyscaleDefaultWeights[3]), 0);
    EXPECT_EQ(unitToQ15(kGreyscaleDefaultBackground), 32768);
}

}  // namespace
}  // namespace morva
