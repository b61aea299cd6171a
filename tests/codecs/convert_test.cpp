#include "codecs/convert.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/kernel_runner.h"

using namespace morva;
using namespace morva::test;

namespace {

uint32_t bitsOf(float f) { uint32_t b; memcpy(&b, &f, 4); return b; }
float floatOf(uint32_t b) { float f; memcpy(&f, &b, 4); return f; }

// Runs a block with flush-to-zero and denormals-are-zero set, as on the rendering threads.
template <class F>
void withFlushToZero(F&& f) {
    unsigned saved = _mm_getcsr();
    _mm_setcsr(saved | 0x8040);
    f();
    _mm_setcsr(saved);
}

// ---------------------------------------------------------------------------------------------

TEST(Half, WorkedValues) {
    struct Case {
        float in;
        uint16_t out;
    } cases[] = {
        {1.0f, 0x3C00},
        {-1.0f, 0xBC00},
        {0.5f, 0x3800},
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {65504.0f, 0x7BFF},                      // largest half
        {65519.0f, 0x7BFF},
        {65520.0f, 0x7C00},                      // rounds up into infinity
        {1e9f, 0x7C00},
        {-65520.0f, 0xFC00},
        {floatOf(0x3F801000u), 0x3C01},          // exactly half way: rounds up
        {floatOf(0x3F800FFFu), 0x3C00},          // just below half way
        {std::numeric_limits<float>::infinity(), 0x7C00},
        {-std::numeric_limits<float>::infinity(), 0xFC00},
        {std::numeric_limits<float>::quiet_NaN(), 0x7E00},
        {std::ldexp(1.0f, -14), 0x0400},         // smallest normal half
    };
    for (const Case& c : cases) EXPECT_EQ(floatToHalf(c.in), c.out) << c.in;
    EXPECT_EQ(floatToHalf(std::ldexp(1.0f, -24)), 0x0001) << "half denormal without flush-to-zero";
    withFlushToZero([] { EXPECT_EQ(floatToHalf(std::ldexp(1.0f, -24)), 0x0000); });
}

TEST(Half, BackToFloat) {
    EXPECT_EQ(halfToFloat(0x3C00), 1.0f);
    EXPECT_EQ(halfToFloat(0xBC00), -1.0f);
    EXPECT_EQ(halfToFloat(0x7BFF), 65504.0f);
    EXPECT_EQ(halfToFloat(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(bitsOf(halfToFloat(0x7C00)), 0x7F800000u);
    EXPECT_EQ(bitsOf(halfToFloat(0xFC00)), 0xFF800000u);
    EXPECT_TRUE(std::isnan(halfToFloat(0x7E00)));
    // Every finite half (denormals included) survives the round trip.
    for (uint32_t h = 0; h < 0x10000; ++h) {
        if ((h & 0x7C00) == 0x7C00) continue;
        ASSERT_EQ(floatToHalf(halfToFloat(uint16_t(h))), h) << std::hex << h;
    }
}

// ---------------------------------------------------------------------------------------------
// The 8 x 8 converter table: SSE2 against scalar, and the worked numbers.

// A 256-pixel chunk of any format 0..7 with random bytes; L16 and RGBA8 chunks also carry their
// extreme values, and the RGBA8 one every sum R + G + B from 0 to 765 once over its pixels.
std::vector<uint8_t> randomChunk(uint32_t format, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> c(size_t(256) << kLog2Bpp[format] >> 3);
    for (auto& b : c) b = uint8_t(rng());
    if (format == FormatL16) {
        const uint16_t edges[] = {0, 1, 255, 256, 16383, 16384, 32767, 32768, 65534, 65535};
        for (size_t i = 0; i < 10; ++i) memcpy(&c[2 * (i * 25)], &edges[i], 2);
    }
    if (format == FormatRGBA8 && (seed & 1)) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t sum = i * 3 + (seed >> 1) % 3; // 0..767, clamped below
            if (sum > 765) sum = 765;
            uint8_t r = uint8_t(std::min(sum, 255u));
            uint32_t rest = sum - r;
            uint8_t g = uint8_t(std::min(rest, 255u));
            c[4 * i] = r;
            c[4 * i + 1] = g;
            c[4 * i + 2] = uint8_t(rest - g);
        }
    }
    return c;
}

// The converter forms under test against the scalar references: the table used at run time (which
// takes the AVX2 forms on a processor that has AVX2) and the one held to SSE2.
struct ChunkForm {
    const char* name;
    bool (*convert)(uint8_t*, uint32_t, const uint8_t*, uint32_t, bool);
};
const ChunkForm kChunkForms[] = {{"dispatched", convertChunk}, {"sse2", convertChunkSse2}};

TEST(Converters, SimdMatchesScalarForEveryPair) {
    for (const ChunkForm& form : kChunkForms)
        for (bool flush : {false, true})
            for (uint32_t sf = 0; sf < 8; ++sf)
                for (uint32_t tf = 0; tf < 8; ++tf)
                    for (bool host : {false, true})
                        for (uint32_t seed = 1; seed <= 6; ++seed) {
                            auto src = randomChunk(sf, seed * 31 + sf);
                            size_t bytes = size_t(256) << kLog2Bpp[tf] >> 3;
                            std::vector<uint8_t> a(bytes, 0x5A), b(bytes, 0x5A);
                            bool ra = false, rb = false;
                            auto run = [&] {
                                ra = form.convert(a.data(), tf, src.data(), sf, host);
                                rb = convertChunkScalar(b.data(), tf, src.data(), sf, host);
                            };
                            if (flush) withFlushToZero(run); else run();
                            ASSERT_EQ(ra, rb) << form.name;
                            ASSERT_EQ(a, b) << form.name << " from " << sf << " to " << tf << " host " << host
                                            << " ftz " << flush;
                        }
}

// RGBA8 to L16 divides by 3 with a multiply whose rounding must hold for every channel sum, and
// saturates only for white (sum 764 gives 65535 exactly); random chunks would rarely reach the top
// sums, so walk all of them, with the sum spread over the channels in different ways and alpha varied.
TEST(Converters, Rgba8ToL16HoldsForEveryChannelSum) {
    std::vector<uint8_t> src(3 * 1024);
    for (uint32_t sum = 0; sum < 768; ++sum) {
        uint32_t v = sum > 765 ? 765 : sum; // the last two repeat white
        uint8_t* p = src.data() + 4 * sum;
        uint32_t r = v > 510 ? v - 510 : (sum & 1 ? 0 : v / 2);
        uint32_t g = (v - r) > 255 ? 255 : (v - r) - (v - r) / 2;
        uint32_t b = v - r - g;
        ASSERT_LE(b, 255u);
        p[0] = uint8_t(r); p[1] = uint8_t(g); p[2] = uint8_t(b); p[3] = uint8_t(sum * 37);
    }
    for (const ChunkForm& form : kChunkForms)
        for (uint32_t chunk = 0; chunk < 3; ++chunk) {
            std::vector<uint8_t> a(512, 0x5A), b(512, 0x5A);
            ASSERT_TRUE(form.convert(a.data(), FormatL16, src.data() + 1024 * chunk, FormatRGBA8, true));
            ASSERT_TRUE(convertChunkScalar(b.data(), FormatL16, src.data() + 1024 * chunk, FormatRGBA8, true));
            ASSERT_EQ(a, b) << form.name << " chunk " << chunk;
        }
    // The formula itself at the ends and around the saturation: (sum + 1) * 257 / 3, capped.
    std::vector<uint8_t> out(512);
    ASSERT_TRUE(convertChunkScalar(out.data(), FormatL16, src.data(), FormatRGBA8, true));
    auto at = [&](const std::vector<uint8_t>& o, uint32_t i) { return uint32_t(o[2 * i] | o[2 * i + 1] << 8); };
    EXPECT_EQ(at(out, 0), 85u);
    EXPECT_EQ(at(out, 2), 257u);
    ASSERT_TRUE(convertChunkScalar(out.data(), FormatL16, src.data() + 2048, FormatRGBA8, true));
    EXPECT_EQ(at(out, 763 - 512), 65449u);
    EXPECT_EQ(at(out, 764 - 512), 65535u); // 765 * 257 / 3 exactly
    EXPECT_EQ(at(out, 765 - 512), 65535u); // 766 * 257 / 3 capped
    EXPECT_EQ(at(out, 767 - 512), 65535u);
}

// One pixel through a converter: first pixel of the chunk given, first pixel of the result read.
struct Convert {
    uint32_t from, to;
    bool host;
    std::vector<uint8_t> pixel;    // source pixel bytes
    std::vector<uint8_t> expected; // target pixel bytes
};

std::vector<uint8_t> u16(std::initializer_list<uint16_t> v) {
    std::vector<uint8_t> out;
    for (uint16_t x : v) { out.push_back(uint8_t(x)); out.push_back(uint8_t(x >> 8)); }
    return out;
}
std::vector<uint8_t> f32(std::initializer_list<float> v) {
    std::vector<uint8_t> out;
    for (float x : v) { uint32_t b = bitsOf(x); for (int i = 0; i < 4; ++i) out.push_back(uint8_t(b >> (8 * i))); }
    return out;
}

TEST(Converters, WorkedNumbers) {
    const Convert cases[] = {
        {FormatRGBA8, FormatL16, false, {255, 255, 255, 9}, u16({65535})},
        {FormatRGBA8, FormatL16, false, {254, 255, 255, 9}, u16({65535})},
        {FormatRGBA8, FormatL16, false, {0, 0, 0, 255}, u16({85})},
        {FormatRGBA8, FormatL8, false, {0, 0, 1, 0}, {0}},
        {FormatRGBA8, FormatL8, false, {1, 1, 0, 0}, {1}},
        {FormatRGBA8, FormatL8, false, {255, 255, 255, 0}, {255}},
        {FormatRGBA8, FormatRGBA16, false, {1, 2, 255, 0}, u16({257, 514, 65535, 0})},
        {FormatRGBA8, FormatL32F, false, {0, 0, 0, 7}, f32({0.0f})},
        {FormatL16, FormatRGBA16, false, u16({32767}), u16({65535, 65535, 65535, 65535})},
        {FormatL16, FormatRGBA16, false, u16({16384}), u16({32769, 32769, 32769, 65535})},
        {FormatL16, FormatRGBA16, true, u16({16384}), u16({16384, 16384, 16384, 65535})},
        {FormatL16, FormatRGBA8, false, u16({32767}), {255, 255, 255, 255}},
        {FormatL16, FormatRGBA8, false, u16({128}), {1, 1, 1, 255}},
        {FormatL16, FormatRGBA8, true, u16({65535}), {255, 255, 255, 255}},
        {FormatL16, FormatRGBA8, true, u16({511}), {1, 1, 1, 255}},
        {FormatL16, FormatL8, true, u16({0xABCD}), {0xAB}},
        {FormatL16, FormatL32F, true, u16({65535}), f32({1.0f})}, // 65535 * 65537 / 2^32 rounds to 1
        {FormatL16, FormatL16F, true, u16({65535}), u16({0x3C00})},
        {FormatL16, FormatRGBA16F, false, u16({32767}), u16({0x3C00, 0x3C00, 0x3C00, 0x3C00})},
        {FormatL16, FormatRGBA32F, false, u16({0}), f32({0.0f, 0.0f, 0.0f, 1.0f})},
        {FormatL16, FormatRGBA32F, false, u16({32767}), f32({1.0f, 1.0f, 1.0f, 1.0f})},
        {FormatRGBA8, FormatRGBA16F, false, {0, 255, 0, 255}, u16({0, 0x3C00, 0, 0x3C00})},
    };
    for (const Convert& c : cases) {
        std::vector<uint8_t> src(size_t(256) << kLog2Bpp[c.from] >> 3, 0);
        memcpy(src.data(), c.pixel.data(), c.pixel.size());
        std::vector<uint8_t> dst(size_t(256) << kLog2Bpp[c.to] >> 3, 0xEE);
        for (auto fn : {convertChunk, convertChunkSse2, convertChunkScalar}) {
            ASSERT_TRUE(fn(dst.data(), c.to, src.data(), c.from, c.host));
            EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + c.expected.size()), c.expected)
                << "from " << c.from << " to " << c.to << " host " << c.host;
        }
    }
}

TEST(Converters, DashesLeaveTheTargetAndTheDiagonalCopies) {
    for (uint32_t sf = 0; sf < 8; ++sf)
        for (uint32_t tf = 0; tf < 8; ++tf) {
            // Only L16 and RGBA8 convert to other formats; everything copies to itself.
            bool converts = sf == tf || sf == FormatL16 || sf == FormatRGBA8;
            auto src = randomChunk(sf, 3);
            std::vector<uint8_t> dst(size_t(256) << kLog2Bpp[tf] >> 3, 0xEE);
            EXPECT_EQ(convertChunk(dst.data(), tf, src.data(), sf, true), converts) << sf << " " << tf;
            EXPECT_EQ(convertChunkSse2(dst.data(), tf, src.data(), sf, true), converts) << sf << " " << tf;
            if (!converts) {
                EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), 0xEE));
            }
            if (sf == tf) {
                EXPECT_EQ(dst, src);
            }
        }
    EXPECT_FALSE(convertChunk(nullptr, 8, nullptr, 1, false)) << "block formats are not in the table";
}

// ---------------------------------------------------------------------------------------------
// The kernels, through both tables.

// The three tables: the one used at run time (AVX2 forms where the processor has AVX2), the one
// held to SSE2, and the scalar references.
struct Table {
    const char* name;
    const KernelEntry* entries;
};
const Table kTables[] = {{"Dispatched", kFamily6}, {"Sse2", kFamily6Sse2}, {"Scalar", kFamily6Scalar}};

class ConvertTables : public ::testing::TestWithParam<Table> {
protected:
    const KernelEntry* table() const { return GetParam().entries; }
    void run(uint32_t variant, ImageBuffer* target, ImageBuffer* source, uint32_t bands = 3) {
        auto job = makeTestJob(table()[variant].kernel, 0x600 | variant, target, source);
        if (variant == 8) runTiles(job.get()); else runBands(job.get(), bands, bands & 1);
    }
};
INSTANTIATE_TEST_SUITE_P(All, ConvertTables, ::testing::ValuesIn(kTables),
                         [](const auto& info) { return std::string(info.param.name); });

void fillBytes(TestImage& img, uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < img.bytes(); ++i) img->data[i] = uint8_t(rng());
}

TEST_P(ConvertTables, LayoutFollowsTheTileIndexRule) {
    const uint32_t shapes[][2] = {{4, 4}, {6, 5}, {5, 7}};
    for (auto s : shapes)
        for (uint32_t fmt : {FormatL16, FormatRGBA8}) {
            TestImage host(s[0], s[1], fmt | HostFormFlag), tiled(s[0], s[1], fmt), back(s[0], s[1], fmt | HostFormFlag);
            fillBytes(host, s[0] * 10 + s[1] + fmt);
            run(fmt, tiled.get(), host.get());
            run(4 + fmt, back.get(), tiled.get(), 2);
            uint32_t bpp = fmt == FormatRGBA8 ? 4 : 2;
            for (uint32_t y = 0; y < imageHeight(host.get()); ++y)
                for (uint32_t x = 0; x < imageWidth(host.get()); ++x) {
                    size_t h = (size_t(y) << s[0]) + x, t = tiledPixelIndex(x, y, s[0]);
                    uint32_t hv = 0, tv = 0, bv = 0;
                    memcpy(&hv, host->data + h * bpp, bpp);
                    memcpy(&tv, tiled->data + t * bpp, bpp);
                    memcpy(&bv, back->data + h * bpp, bpp);
                    // L16 comes in halved and goes out doubled: every value rounded down to even.
                    ASSERT_EQ(tv, fmt == FormatL16 ? hv >> 1 : hv);
                    ASSERT_EQ(bv, fmt == FormatL16 ? (hv & 0xFFFE) : hv);
                }
        }
}

// The L16 layout changes move two side-by-side tiles at a time, so band rectangles that start on
// odd tiles, hold an odd number of them or a single one must give the same image as the
// references; so must an inline call over the whole image.
TEST(Layout, SimdMatchesScalar) {
    struct Split {
        uint32_t log2W, log2H, parts;
        bool byColumns;
    } splits[] = {
        {6, 5, 4, true},  // one tile per band
        {7, 5, 3, true},  // 2, 3 and 3 tiles starting at 0, 2 and 5
        {7, 6, 3, false}, // whole rows of 8 tiles
        {4, 4, 1, false}, // a single tile
        {5, 4, 0, false}, // inline
    };
    for (const Table& t : {kTables[0], kTables[1]})
        for (uint32_t variant : {1u, 2u, 5u, 6u})
            for (const Split& sp : splits) {
                uint32_t fmt = variant & 3;
                bool toTiled = variant < 4;
                uint32_t targetFmt = fmt | (toTiled ? 0 : HostFormFlag);
                TestImage src(sp.log2W, sp.log2H, fmt | (toTiled ? HostFormFlag : 0));
                TestImage a(sp.log2W, sp.log2H, targetFmt), b(sp.log2W, sp.log2H, targetFmt);
                fillBytes(src, variant * 7 + sp.log2W);
                memset(a->data, 0xEE, a.bytes());
                auto ja = makeTestJob(t.entries[variant].kernel, 0x600 | variant, a.get(), src.get());
                auto jb = makeTestJob(kFamily6Scalar[variant].kernel, 0x600 | variant, b.get(), src.get());
                if (sp.parts) {
                    runBands(ja.get(), sp.parts, sp.byColumns);
                } else {
                    auto frame = std::make_unique<KernelFrame>();
                    memset(frame.get(), 0, sizeof(KernelFrame));
                    frame->job = ja.get();
                    frame->mode = ModeInline;
                    ja->kernel(frame.get());
                }
                runBands(jb.get(), 1);
                EXPECT_EQ(0, memcmp(a->data, b->data, a.bytes()))
                    << t.name << " variant " << variant << " size " << sp.log2W << "x" << sp.log2H << " parts "
                    << sp.parts;
            }
}

TEST_P(ConvertTables, FormatConversionWalksChunks) {
    // 32 x 16 host-form L16 into host-form RGBA8: each tile call converts 256 consecutive pixels.
    TestImage src(5, 4, FormatL16 | HostFormFlag), dst(5, 4, FormatRGBA8 | HostFormFlag);
    for (uint32_t i = 0; i < 512; ++i) {
        uint16_t v = uint16_t(i * 128);
        memcpy(src->data + 2 * i, &v, 2);
    }
    run(8, dst.get(), src.get());
    for (uint32_t i = 0; i < 512; ++i) {
        uint8_t g = uint8_t((i * 128) >> 8);
        ASSERT_EQ(dst->data[4 * i], g);
        ASSERT_EQ(dst->data[4 * i + 3], 255);
    }
    // A pair the table leaves alone does not touch the target.
    TestImage grey(4, 4, FormatL8), wide(4, 4, FormatL16);
    memset(wide->data, 0xEE, wide.bytes());
    run(8, wide.get(), grey.get());
    EXPECT_EQ(std::vector<uint8_t>(wide->data, wide->data + wide.bytes()), std::vector<uint8_t>(wide.bytes(), 0xEE));
}

TEST_P(ConvertTables, UnservedModesAndBadOperandsWriteNothing) {
    auto untouched = [](TestImage& img) {
        return std::vector<uint8_t>(img->data, img->data + img.bytes()) == std::vector<uint8_t>(img.bytes(), 0xEE);
    };
    TestImage host(5, 5, FormatL16 | HostFormFlag), tiled(5, 5, FormatL16);
    fillBytes(host, 9);
    memset(tiled->data, 0xEE, tiled.bytes());
    // The idle variants, and 0x608 called as a band kernel.
    for (uint32_t v : {0u, 3u, 4u, 7u, 8u}) {
        auto job = makeTestJob(table()[v].kernel, 0x600 | v, tiled.get(), host.get());
        runBands(job.get(), 2);
        EXPECT_TRUE(untouched(tiled)) << "variant " << v;
    }
    // Layout changes between images of different sizes or formats.
    TestImage small(4, 5, FormatL16), rgba(5, 5, FormatRGBA8);
    memset(small->data, 0xEE, small.bytes());
    memset(rgba->data, 0xEE, rgba.bytes());
    run(1, small.get(), host.get());
    run(1, rgba.get(), host.get());
    run(2, rgba.get(), host.get());
    EXPECT_TRUE(untouched(small));
    EXPECT_TRUE(untouched(rgba));
    // A band rectangle beyond the image is cut to it.
    auto job = makeTestJob(table()[1].kernel, 0x601, tiled.get(), host.get());
    auto frame = std::make_unique<KernelFrame>();
    memset(frame.get(), 0, sizeof(KernelFrame));
    frame->job = job.get();
    frame->mode = ModeBand;
    frame->x1 = 100;
    frame->y1 = 100;
    job->kernel(frame.get());
    EXPECT_FALSE(untouched(tiled));
    // Format conversion from a source smaller than the target reads only the chunks it has.
    TestImage big(6, 6, FormatRGBA8 | HostFormFlag), little(4, 4, FormatL16 | HostFormFlag);
    memset(big->data, 0xEE, big.bytes());
    run(8, big.get(), little.get());
    EXPECT_EQ(big->data[3], 255) << "first chunk converted";
    EXPECT_EQ(big->data[4 * 256], 0xEE) << "chunks past the source left alone";
}

}  // namespace
