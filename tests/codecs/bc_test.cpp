// Block compression: the single-colour tables, the reference encoders against worked blocks, the
// four-block encoders against the reference, the decoders, and the family-5 kernels over images.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "codecs/bc.h"
#include "support/kernel_runner.h"

namespace morva {
namespace {

using bc::Format;
using Block = std::array<uint8_t, 64>;  // 16 RGBA pixels, row-major

constexpr Format kFormats[] = {bc::BC1, bc::BC2, bc::BC3, bc::BC4, bc::BC5};

uint32_t load16(const uint8_t* p) { return p[0] | (p[1] << 8); }
uint32_t load32(const uint8_t* p) { return load16(p) | (load16(p + 2) << 16); }

Block uniformBlock(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    Block px;
    for (int i = 0; i < 16; ++i) {
        px[4 * i] = r; px[4 * i + 1] = g; px[4 * i + 2] = b; px[4 * i + 3] = a;
    }
    return px;
}

// Encodes one block with the reference and, four copies side by side, with the four-block form;
// both must agree.
std::array<uint8_t, 16> encodeBoth(Format f, const Block& px) {
    std::array<uint8_t, 16> ref{};
    bc::encodeBlockRef(f, px.data(), ref.data());
    std::vector<uint8_t> strips(4 * 256);
    for (int k = 0; k < 4; ++k) memcpy(&strips[k * 256], px.data(), 64);
    uint8_t fast[64];
    bc::encode4(f, strips.data(), 256, fast);
    const uint32_t bytes = bc::blockBytes(f);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(0, memcmp(fast + k * bytes, ref.data(), bytes)) << "block " << k;
    return ref;
}

// ---------------------------------------------------------------------------------------------
// Single-colour tables

TEST(BcSingleColourTable, WorkedEntries) {
    struct Case { bool six; int v; int e0, e1; };
    const Case cases[] = {
        {false, 3, 1, 0}, {false, 7, 1, 1}, {false, 255, 31, 31}, {false, 0, 0, 0},
        {true, 5, 2, 0},  {true, 9, 3, 1},  {true, 252, 63, 61},  {true, 255, 63, 63},
    };
    for (const Case& c : cases) {
        const bc::EndpointPair p = (c.six ? bc::kSingleColour6 : bc::kSingleColour5).entry[c.v];
        EXPECT_EQ(p.e0, c.e0) << (c.six ? "6-bit v=" : "5-bit v=") << c.v;
        EXPECT_EQ(p.e1, c.e1) << (c.six ? "6-bit v=" : "5-bit v=") << c.v;
    }
}

// Every entry reaches the smallest error, and no pair after it in the search order ties it.
TEST(BcSingleColourTable, EntriesAreTheLastBestPair) {
    for (int six = 0; six < 2; ++six) {
        const int top = six ? 63 : 31;
        auto expand = [&](int e) { return int(six ? bc::expand6(e) : bc::expand5(e)); };
        for (int v = 0; v < 256; ++v) {
            const bc::EndpointPair p = (six ? bc::kSingleColour6 : bc::kSingleColour5).entry[v];
            ASSERT_GE(p.e0, p.e1);
            auto err = [&](int e0, int e1) { return std::abs((2 * expand(e0) + expand(e1) + 1) / 3 - v); };
            const int chosen = err(p.e0, p.e1);
            for (int e1 = 0; e1 <= top; ++e1)
                for (int e0 = e1; e0 <= top; ++e0) {
                    ASSERT_GE(err(e0, e1), chosen) << "v=" << v;
                    bool later = e1 > p.e1 || (e1 == p.e1 && e0 > p.e0);
                    if (later) {
                        ASSERT_GT(err(e0, e1), chosen) << "v=" << v << " pair " << e0 << "," << e1;
                    }
                }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Reference encoders on worked blocks

struct ColourCase {
    const char* name;
    Block px;
    uint32_t c0, c1, indices;
};

TEST(BcColourEncode, WorkedBlocks) {
    Block alphaOnly = uniformBlock(100, 50, 200, 0);
    for (int i = 0; i < 16; ++i) alphaOnly[4 * i + 3] = uint8_t(i * 17);
    Block blackAlpha = uniformBlock(0, 0, 0, 0);
    for (int i = 0; i < 16; ++i) blackAlpha[4 * i + 3] = uint8_t(255 - i);

    // Two colours along the red-green anti-diagonal: red flips, so c0 is the high-red end.
    Block antiRG = uniformBlock(0, 252, 0, 255);
    for (int i = 8; i < 16; ++i) { antiRG[4 * i] = 248; antiRG[4 * i + 1] = 0; }

    const ColourCase cases[] = {
        {"white", uniformBlock(255, 255, 255, 255), 0xFFFF, 0xFFFF, 0xAAAAAAAA},
        {"one colour", uniformBlock(3, 5, 7, 9), (1u << 11) | (2u << 5) | 1u, (0u << 11) | (0u << 5) | 1u, 0xAAAAAAAA},
        // Box (99..107, 48..52, 198..206), no flip; every pixel is closest to P0, which packs
        // below P1, so the ends are exchanged and index 0 becomes 1.
        {"differs only in alpha", alphaOnly, 0x69B9, 0x6198, 0x55555555},
        {"ends coincide after packing", blackAlpha, 0x0000, 0x0000, 0x00000000},
        // Red flips, so P0 = (255, 0, 0) packs to 0xF800 and P1 = (0, 255, 0) to 0x07E0: no
        // exchange; the green half takes index 1, the red half index 0.
        {"red-green anti-diagonal", antiRG, 0xF800, 0x07E0, 0x00005555},
    };
    for (const ColourCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto encoded = encodeBoth(bc::BC1, c.px);
        const uint8_t* out = encoded.data();
        EXPECT_EQ(load16(out), c.c0) << c.name;
        EXPECT_EQ(load16(out + 2), c.c1) << c.name;
        EXPECT_EQ(load32(out + 4), c.indices) << c.name;
    }
}

// Value blocks: endpoints and the index of each listed pixel (the rest repeat the last value).
struct ValueCase {
    const char* name;
    std::vector<uint8_t> values;
    uint8_t a0, a1;
    std::vector<int> indices;
};

TEST(BcValueEncode, WorkedBlocks) {
    const ValueCase cases[] = {
        {"flat", {77}, 77, 77, {1}},
        // Full range: m = 128, p = 146.
        {"full range", {0, 255, 128, 64, 200, 0}, 255, 0, {1, 0, 5, 6, 3, 1}},
        // Narrow range: m = 10, p = 11, values doubled before comparing.
        {"narrow range", {10, 20, 15, 17, 11, 10}, 20, 10, {1, 0, 5, 3, 7, 1}},
        // Doubling 64 gives 128, whose bit 7 carries into bit 0: 129 - 86 = 43, doubled 86 = p.
        {"carry into bit 0", {0, 76, 6, 70}, 76, 0, {1, 0, 1, 0}},
    };
    for (const ValueCase& c : cases) {
        Block px{};
        for (int i = 0; i < 16; ++i) px[4 * i] = c.values[std::min<size_t>(i, c.values.size() - 1)];
        SCOPED_TRACE(c.name);
        const auto encoded = encodeBoth(bc::BC4, px);
        const uint8_t* out = encoded.data();
        EXPECT_EQ(out[0], c.a0) << c.name;
        EXPECT_EQ(out[1], c.a1) << c.name;
        uint64_t bits = 0;
        for (int i = 0; i < 6; ++i) bits |= uint64_t(out[2 + i]) << (8 * i);
        for (int i = 0; i < 16; ++i) {
            int expected = c.indices[std::min<size_t>(i, c.indices.size() - 1)];
            EXPECT_EQ(int((bits >> (3 * i)) & 7), expected) << c.name << " pixel " << i;
        }
    }
}

TEST(BcAlphaEncode, TopNibbles) {
    Block px = uniformBlock(0, 0, 0, 0);
    for (int i = 0; i < 16; ++i) px[4 * i + 3] = uint8_t(i * 16 + 15 - i);  // top nibble i
    const auto encoded = encodeBoth(bc::BC2, px);
    const uint8_t* out = encoded.data();
    const uint8_t expected[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
    EXPECT_EQ(0, memcmp(out, expected, 8));
}

// ---------------------------------------------------------------------------------------------
// Decoders

TEST(BcDecode, ColourPalettes) {
    struct Case {
        const char* name;
        uint16_t c0, c1;
        uint8_t colour[4][4];  // expected RGBA of indices 0..3
    };
    const Case cases[] = {
        // Four-colour mode; the inner colours sit at about 21/32 of the way (168, 87), not 170/85.
        {"red to black", 0xF800, 0x0000, {{255, 0, 0, 255}, {0, 0, 0, 255}, {168, 0, 0, 255}, {87, 0, 0, 255}}},
        {"black to red", 0x0001, 0xF800,
         {{0, 0, 8, 255}, {255, 0, 0, 255}, {128, 0, 4, 255}, {0, 0, 0, 0}}},
        // c0 = c1: three-colour mode, index 3 is transparent black.
        {"equal ends", 0x1234, 0x1234,
         {{16, 69, 165, 255}, {16, 69, 165, 255}, {16, 69, 165, 255}, {0, 0, 0, 0}}},
        // Green rises from c1 to c0 while blue falls: each channel orders its pair separately.
        {"mixed directions", 0x07E0, 0x001F,
         {{0, 255, 0, 255}, {0, 0, 255, 255}, {0, 168, 87, 255}, {0, 87, 168, 255}}},
    };
    for (const Case& c : cases) {
        uint8_t block[8] = {uint8_t(c.c0), uint8_t(c.c0 >> 8), uint8_t(c.c1), uint8_t(c.c1 >> 8),
                            0xE4, 0xE4, 0xE4, 0xE4};  // each row: indices 0, 1, 2, 3
        uint8_t px[64];
        bc::decodeBlock(bc::BC1, block, px);
        for (int i = 0; i < 16; ++i)
            for (int ch = 0; ch < 4; ++ch)
                EXPECT_EQ(px[4 * i + ch], c.colour[i & 3][ch]) << c.name << " pixel " << i << " channel " << ch;
    }
}

TEST(BcDecode, ValueLevels) {
    struct Case { uint8_t a0, a1; int index; uint8_t level; };
    const Case cases[] = {
        {10, 200, 2, 48},   // six-level mode: 10 + 190 * 1 / 5
        {200, 10, 2, 173},  // eight-level mode: 200 + (-190 * 1) / 7, truncated toward zero
        {200, 10, 7, 38},   // 200 + (-190 * 6) / 7 = 200 - 162
        {10, 200, 5, 162},  // 10 + 190 * 4 / 5
        {10, 200, 6, 0},
        {10, 200, 7, 255},
        {50, 50, 1, 50},
        {50, 50, 0, 50},
    };
    for (const Case& c : cases) {
        uint64_t bits = 0;
        for (int i = 0; i < 16; ++i) bits |= uint64_t(c.index) << (3 * i);
        uint8_t block[8] = {c.a0, c.a1};
        for (int i = 0; i < 6; ++i) block[2 + i] = uint8_t(bits >> (8 * i));
        uint8_t px[64];
        bc::decodeBlock(bc::BC4, block, px);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(px[4 * i], c.level) << int(c.a0) << "," << int(c.a1) << " index " << c.index;
            EXPECT_EQ(px[4 * i + 1], c.level);
            EXPECT_EQ(px[4 * i + 2], c.level);
            EXPECT_EQ(px[4 * i + 3], 255);
        }
    }
}

// Alpha of BC2 and BC3 is ANDed with the colour's, so a three-colour index 3 stays transparent.
TEST(BcDecode, AlphaCombinesWithColour) {
    const uint8_t colour[8] = {0x34, 0x12, 0x34, 0x12, 0xE4, 0xE4, 0xE4, 0xE4};  // three-colour mode
    uint8_t bc2[16], bc3[16];
    for (int i = 0; i < 8; ++i) bc2[i] = uint8_t(0x5A);  // nibbles 10, 5 alternate
    bc3[0] = 200; bc3[1] = 200;
    memset(bc3 + 2, 0, 6);  // every index 0: 200
    memcpy(bc2 + 8, colour, 8);
    memcpy(bc3 + 8, colour, 8);
    uint8_t p2[64], p3[64];
    bc::decodeBlock(bc::BC2, bc2, p2);
    bc::decodeBlock(bc::BC3, bc3, p3);
    for (int i = 0; i < 16; ++i) {
        const bool transparent = (i & 3) == 3;
        const uint8_t nibbleAlpha = (i & 1) ? 5 * 17 : 10 * 17;
        EXPECT_EQ(p2[4 * i + 3], transparent ? 0 : nibbleAlpha) << "BC2 pixel " << i;
        EXPECT_EQ(p3[4 * i + 3], transparent ? 0 : 200) << "BC3 pixel " << i;
        EXPECT_EQ(p3[4 * i], transparent ? 0 : 16);
    }
}

TEST(BcDecode, TwoChannelBlocks) {
    uint8_t block[16] = {90, 90, 0, 0, 0, 0, 0, 0, 30, 30, 0, 0, 0, 0, 0, 0};
    uint8_t px[64];
    bc::decodeBlock(bc::BC5, block, px);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(px[4 * i], 90);
        EXPECT_EQ(px[4 * i + 1], 30);
        EXPECT_EQ(px[4 * i + 2], 0);
        EXPECT_EQ(px[4 * i + 3], 255);
    }
}

// ---------------------------------------------------------------------------------------------
// Four-block encoders against the reference

// Blocks of many kinds: uniform noise, narrow ranges around random bases (ties in the diagonal
// choice and snapping near grid points), few distinct colours, gradients, alpha edges, extremes.
std::vector<Block> structuredBlocks(uint32_t seed, int count) {
    std::mt19937 rng(seed);
    auto u = [&](int n) { return int(rng() % uint32_t(n)); };
    std::vector<Block> blocks;
    blocks.reserve(count);
    for (int n = 0; n < count; ++n) {
        Block px{};
        const int kind = n % 9;
        if (kind == 0) {
            for (auto& b : px) b = uint8_t(u(256));
        } else if (kind == 1) {
            int base[4], range[4];
            for (int c = 0; c < 4; ++c) { base[c] = u(256); range[c] = 1 + u(12); }
            for (int i = 0; i < 16; ++i)
                for (int c = 0; c < 4; ++c) px[4 * i + c] = uint8_t(std::min(255, base[c] + u(range[c])));
        } else if (kind == 2) {
            uint8_t colours[3][4];
            for (auto& col : colours) for (auto& ch : col) ch = uint8_t(u(256));
            for (int i = 0; i < 16; ++i) memcpy(&px[4 * i], colours[u(2 + (n & 1))], 4);
        } else if (kind == 3) {
            int from[4], to[4];
            for (int c = 0; c < 4; ++c) { from[c] = u(256); to[c] = u(256); }
            const bool diagonal = u(2);
            for (int i = 0; i < 16; ++i) {
                int t = diagonal ? (i & 3) + (i >> 2) : (i & 3) * 2;
                for (int c = 0; c < 4; ++c) px[4 * i + c] = uint8_t(from[c] + (to[c] - from[c]) * t / 6);
            }
        } else if (kind == 4) {
            // Opaque and transparent halves split by a random edge; colour constant or noisy.
            const uint8_t r = uint8_t(u(256)), g = uint8_t(u(256)), b = uint8_t(u(256));
            const int edge = u(5);
            for (int i = 0; i < 16; ++i) {
                px[4 * i] = r; px[4 * i + 1] = g; px[4 * i + 2] = uint8_t(u(2) ? b : b ^ 1);
                px[4 * i + 3] = (i & 3) < edge ? 0 : 255;
            }
        } else if (kind == 5) {
            for (auto& b : px) b = u(2) ? 255 : 0;
        } else if (kind == 6) {
            // Uniform block, sometimes with one channel of one pixel nudged.
            px = uniformBlock(uint8_t(u(256)), uint8_t(u(256)), uint8_t(u(256)), uint8_t(u(256)));
            if (u(2)) px[u(64)] ^= uint8_t(1 << u(8));
        } else if (kind == 7) {
            // Channels equal (grey) or one channel mirrored: covariances of equal weight.
            for (int i = 0; i < 16; ++i) {
                uint8_t v = uint8_t(u(256));
                px[4 * i] = v; px[4 * i + 1] = uint8_t(n & 2 ? 255 - v : v); px[4 * i + 2] = v;
                px[4 * i + 3] = 255;
            }
        } else {
            // Near-grid values: multiples of 8 or 4 give exact snaps, off by one miss them.
            for (int i = 0; i < 16; ++i)
                for (int c = 0; c < 4; ++c) px[4 * i + c] = uint8_t(std::min(255, u(33) * 8 + u(3) - 1 + (u(3) == 0)));
        }
        blocks.push_back(px);
    }
    return blocks;
}

TEST(BcEncode4, MatchesReference) {
    for (uint32_t seed : {1u, 7u, 2024u}) {
        std::vector<Block> blocks = structuredBlocks(seed, 9 * 800);
        // Lay the blocks out four at a time with the tile's strip stride.
        std::vector<uint8_t> strip(256 * 4);
        for (Format f : kFormats) {
            const uint32_t bytes = bc::blockBytes(f);
            for (size_t g = 0; g + 4 <= blocks.size(); g += 4) {
                for (int k = 0; k < 4; ++k) memcpy(&strip[k * 256], blocks[g + k].data(), 64);
                uint8_t fast[64], ref[64];
                bc::encode4(f, strip.data(), 256, fast);
                for (int k = 0; k < 4; ++k) bc::encodeBlockRef(f, blocks[g + k].data(), ref + k * bytes);
                for (int k = 0; k < 4; ++k) {
                    ASSERT_EQ(0, memcmp(fast + k * bytes, ref + k * bytes, bytes))
                        << "format BC" << int(f) + 1 << " seed " << seed << " block " << g + k << " kind "
                        << (g + k) % 9;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Kernels over images

void fillSmooth(test::TestImage& img, uint32_t seed) {
    const uint32_t w = imageWidth(img.get()), h = imageHeight(img.get());
    std::mt19937 rng(seed);
    const float phase = float(rng() % 100) / 10.0f;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = img->data + 4 * tiledPixelIndex(x, y, img->log2Width);
            p[0] = uint8_t(127.5f + 127.0f * std::sin(x * 0.05f + phase));
            p[1] = uint8_t(127.5f + 127.0f * std::cos(y * 0.04f + x * 0.01f));
            p[2] = uint8_t(255 * (x + y) / (w + h));
            p[3] = uint8_t(255 * y / h);
        }
}

void fillNoise(test::TestImage& img, uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < img.bytes(); ++i) img->data[i] = uint8_t(rng());
}

Block blockAt(const ImageBuffer* img, uint32_t bx, uint32_t by) {
    Block px;
    for (uint32_t i = 0; i < 16; ++i)
        memcpy(&px[4 * i], img->data + 4 * tiledPixelIndex(4 * bx + (i & 3), 4 * by + (i >> 2), img->log2Width), 4);
    return px;
}

std::unique_ptr<KernelJob> jobFor(uint32_t variant, ImageBuffer* target, ImageBuffer* source) {
    return test::makeTestJob(kFamily5[variant].kernel, 0x500 + variant, target, source);
}

TEST(BcKernels, TableLayout) {
    const KernelFn noop = kFamily5[5].kernel;
    for (uint32_t v = 0; v < 22; ++v) {
        const bool works = v <= 4 || (v >= 11 && v <= 15);
        ASSERT_NE(kFamily5[v].kernel, nullptr);
        if (works) EXPECT_NE(kFamily5[v].kernel, noop) << v;
        else EXPECT_EQ(kFamily5[v].kernel, noop) << v;
    }
}

// Each block of the encoded image is the reference encoding of the tiled pixels at its place, for
// one band or several bands along either axis.
TEST(BcKernels, EncodeImageInBands) {
    test::TestImage rgba(6, 5, FormatRGBA8);
    fillNoise(rgba, 3);
    // Flat and smooth areas in part of the image.
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            uint8_t* p = rgba->data + 4 * tiledPixelIndex(x, y, 6);
            p[0] = uint8_t(x < 32 ? 40 : x * 4); p[1] = 200; p[2] = uint8_t(y * 16); p[3] = 255;
        }
    struct Split { uint32_t parts; bool byColumns; };
    for (Format f : kFormats) {
        const uint32_t bytes = bc::blockBytes(f);
        for (Split split : {Split{1, false}, Split{2, false}, Split{3, true}, Split{4, true}}) {
            // The output path hands over block images marked as host form; that flag changes nothing.
            const uint32_t flag = split.parts == 2 ? HostFormFlag : 0;
            test::TestImage out(6, 5, (uint32_t(FormatBC1) + f) | flag);
            auto job = jobFor(f, out.get(), rgba.get());
            test::runBands(job.get(), split.parts, split.byColumns);
            for (uint32_t by = 0; by < 8; ++by)
                for (uint32_t bx = 0; bx < 16; ++bx) {
                    uint8_t ref[16];
                    Block px = blockAt(rgba.get(), bx, by);
                    bc::encodeBlockRef(f, px.data(), ref);
                    ASSERT_EQ(0, memcmp(out->data + (by * 16 + bx) * bytes, ref, bytes))
                        << "BC" << f + 1 << " block " << bx << "," << by << " parts " << split.parts;
                }
        }
    }
}

TEST(BcKernels, DecodeImageInBands) {
    for (Format f : kFormats) {
        test::TestImage blocks(5, 6, uint32_t(FormatBC1) + f);
        fillNoise(blocks, 11 + f);
        for (uint32_t parts : {1u, 4u}) {
            test::TestImage rgba(5, 6, FormatRGBA8);
            auto job = jobFor(11 + f, rgba.get(), blocks.get());
            test::runBands(job.get(), parts);
            const uint32_t bytes = bc::blockBytes(f);
            for (uint32_t by = 0; by < 16; ++by)
                for (uint32_t bx = 0; bx < 8; ++bx) {
                    uint8_t ref[64];
                    bc::decodeBlock(f, blocks->data + (by * 8 + bx) * bytes, ref);
                    Block got = blockAt(rgba.get(), bx, by);
                    ASSERT_EQ(0, memcmp(got.data(), ref, 64)) << "BC" << f + 1 << " block " << bx << "," << by;
                }
        }
    }
}

// Only the band call does work; images that do not fit together are left alone.
TEST(BcKernels, IgnoresOtherCallsAndMismatchedImages) {
    test::TestImage rgba(4, 4, FormatRGBA8);
    fillNoise(rgba, 5);
    struct Case { const char* name; uint32_t log2W, log2H, format; };
    const Case mismatched[] = {
        {"other size", 5, 4, FormatBC1},
        {"other format", 4, 4, FormatBC3},
        {"uncompressed target", 4, 4, FormatRGBA8},
    };
    for (const Case& c : mismatched) {
        test::TestImage out(c.log2W, c.log2H, c.format);
        memset(out->data, 0x5C, out.bytes());
        auto job = jobFor(0, out.get(), rgba.get());
        test::runBands(job.get());
        for (size_t i = 0; i < out.bytes(); ++i) ASSERT_EQ(out->data[i], 0x5C) << c.name;
    }
    // A missing source, and calls in the other modes.
    test::TestImage out(4, 4, FormatBC1);
    memset(out->data, 0x5C, out.bytes());
    auto job = jobFor(0, out.get(), nullptr);
    test::runBands(job.get());
    job->source1 = rgba.get();
    test::runTiles(job.get());
    KernelFrame frame{};
    frame.job = job.get();
    frame.mode = ModeInline;
    frame.x1 = frame.y1 = 1;
    job->kernel(&frame);
    for (size_t i = 0; i < out.bytes(); ++i) ASSERT_EQ(out->data[i], 0x5C);
    // A band past the tile grid is cut to it.
    frame.mode = ModeBand;
    frame.x1 = frame.y1 = 100;
    job->kernel(&frame);
    uint8_t ref[8];
    Block px = blockAt(rgba.get(), 3, 3);
    bc::encodeBlockRef(bc::BC1, px.data(), ref);
    EXPECT_EQ(0, memcmp(out->data + 15 * 8, ref, 8));
}

double psnr(const ImageBuffer* a, const ImageBuffer* b, int channels) {
    double se = 0;
    const size_t pixels = size_t(imageWidth(a)) * imageHeight(a);
    for (size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < channels; ++c) {
            double d = double(a->data[4 * i + c]) - double(b->data[4 * i + c]);
            se += d * d;
        }
    double mse = se / double(pixels * channels);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Encoding then decoding a smooth image keeps it close: channels compared per format.
TEST(BcKernels, RoundTripOfSmoothImage) {
    test::TestImage rgba(7, 7, FormatRGBA8);
    fillSmooth(rgba, 9);
    struct Case { Format f; int channels; double minPsnr; };
    const Case cases[] = {{bc::BC1, 3, 35.0}, {bc::BC2, 4, 33.0}, {bc::BC3, 4, 36.0},
                          {bc::BC4, 1, 48.0}, {bc::BC5, 2, 48.0}};
    for (const Case& c : cases) {
        test::TestImage blocks(7, 7, uint32_t(FormatBC1) + c.f);
        test::TestImage back(7, 7, FormatRGBA8);
        auto enc = jobFor(c.f, blocks.get(), rgba.get());
        test::runBands(enc.get());
        auto dec = jobFor(11 + c.f, back.get(), blocks.get());
        test::runBands(dec.get());
        double q = psnr(rgba.get(), back.get(), c.channels);
        EXPECT_GE(q, c.minPsnr) << "BC" << c.f + 1;
        if (c.f == bc::BC3) {
            // A vertical alpha ramp: each block's alpha within one level step.
            for (size_t i = 0; i < 128 * 128; ++i)
                ASSERT_LE(std::abs(int(rgba->data[4 * i + 3]) - int(back->data[4 * i + 3])), 3);
        }
    }
}

}  // namespace
}  // namespace morva
