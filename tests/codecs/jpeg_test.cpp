// The JPEG decoder: transform and writers against their scalar statements, headers and their
// rejections, whole streams against libjpeg, band splits, restart handling and damaged streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include "codecs/jpeg_fixtures.h"
#include "codecs/jpeg_internal.h"

namespace morva::test {
namespace {

using jpeg::kZigZagColumns;

// ---------------------------------------------------------------------------------------------
// Inverse transform

TEST(JpegIdct, Sse2MatchesReferenceOnRandomBlocks) {
    std::mt19937 rng(23);
    // Magnitude classes: typical, the 16-bit edge, and far beyond it (wrapping arithmetic).
    const int32_t limits[] = {64, 1024, 32767, 40000, 1 << 30};
    for (int32_t limit : limits)
        for (int trial = 0; trial < 400; ++trial) {
            alignas(16) int32_t coef[64] = {};
            int nonzero = trial % 3 == 0 ? 64 : 1 + int(rng() % 12);
            std::uniform_int_distribution<int32_t> value(-limit, limit);
            for (int i = 0; i < nonzero; ++i) coef[rng() % 64] = value(rng);
            if (trial % 50 == 0) std::fill(coef, coef + 64, trial % 100 ? limit : -limit);
            alignas(16) uint8_t a[64], b[64];
            jpeg::idctReference(coef, a);
            jpeg::idctSse2(coef, b);
            ASSERT_EQ(0, memcmp(a, b, 64)) << "limit " << limit << " trial " << trial;
        }
}

TEST(JpegIdct, WorkedValues) {
    // A flat block: only the DC coefficient, every sample ((2048 dc + 8192) >> 14) + 128.
    struct Case {
        int32_t dc;
        uint8_t sample;
    } cases[] = {{0, 128}, {8, 129}, {-8, 127}, {-1024, 0}, {1016, 255}, {100, 141}, {-5, 127}, {32767, 255}};
    for (const Case& c : cases) {
        alignas(16) int32_t coef[64] = {};
        coef[0] = c.dc;
        alignas(16) uint8_t ref[64], fast[64];
        jpeg::idctReference(coef, ref);
        jpeg::idctBlock(coef, 0, fast);
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(c.sample, ref[i]) << "dc " << c.dc;
            ASSERT_EQ(c.sample, fast[i]) << "dc " << c.dc;
        }
    }
    // One horizontal cosine: every row alike, columns mirror around the middle.
    alignas(16) int32_t coef[64] = {};
    coef[kZigZagColumns[1]] = 160;
    alignas(16) uint8_t out[64];
    jpeg::idctReference(coef, out);
    for (int y = 1; y < 8; ++y) EXPECT_EQ(0, memcmp(out, out + y * 8, 8));
    for (int x = 0; x < 4; ++x) EXPECT_NEAR(256, out[x] + out[7 - x], 1) << x;
    EXPECT_GT(out[0], out[3]);
}

// ---------------------------------------------------------------------------------------------
// Colour conversion and the writers

TEST(JpegColour, WorkedValues) {
    struct Case {
        uint8_t y, cb, cr, r, g, b;
    } cases[] = {
        {128, 128, 128, 128, 128, 128}, {255, 255, 255, 255, 121, 255}, {0, 0, 0, 0, 136, 0},
        {76, 85, 255, 254, 0, 0},       {0, 128, 128, 0, 0, 0},         {200, 100, 150, 231, 194, 150},
    };
    for (const Case& c : cases) {
        uint8_t rgb[3];
        jpeg::yccToRgb(c.y, c.cb, c.cr, rgb);
        EXPECT_EQ(c.r, rgb[0]) << int(c.y) << "," << int(c.cb) << "," << int(c.cr);
        EXPECT_EQ(c.g, rgb[1]) << int(c.y) << "," << int(c.cb) << "," << int(c.cr);
        EXPECT_EQ(c.b, rgb[2]) << int(c.y) << "," << int(c.cb) << "," << int(c.cr);
    }
}

TEST(JpegColour, WritersMatchReference) {
    std::mt19937 rng(9);
    auto fillRandom = [&](uint8_t* p, size_t n, int trial) {
        for (size_t i = 0; i < n; ++i) {
            uint32_t r = rng();
            // Every fourth trial uses only the extremes, where clamping matters.
            p[i] = trial % 4 == 0 ? uint8_t((r & 1) ? 255 : 0) : uint8_t(r);
        }
    };
    for (int trial = 0; trial < 64; ++trial) {
        alignas(16) uint8_t luma[256], cb[64], cr[64];
        fillRandom(luma, 256, trial);
        fillRandom(cb, 64, trial);
        fillRandom(cr, 64, trial);
        alignas(16) uint8_t a[1024], b[1024];
        // Prefill both tiles alike so that the untouched parts compare too.
        fillRandom(a, 1024, 1);
        memcpy(b, a, 1024);

        jpeg::writeColour16Reference(luma, cb, cr, a);
        jpeg::writeColour16Sse2(luma, cb, cr, b);
        ASSERT_EQ(0, memcmp(a, b, 1024)) << "colour16 trial " << trial;

        uint32_t qx = (trial & 1) * 8, qy = (trial & 2) * 4;
        jpeg::writeColour8Reference(luma, cb, cr, a, qx, qy);
        jpeg::writeColour8Sse2(luma, cb, cr, b, qx, qy);
        ASSERT_EQ(0, memcmp(a, b, 1024)) << "colour8 trial " << trial;

        jpeg::writeAlpha8Reference(cb, a, qx, qy);
        jpeg::writeAlpha8Sse2(cb, b, qx, qy);
        ASSERT_EQ(0, memcmp(a, b, 1024)) << "alpha8 trial " << trial;

        jpeg::writeGrey8Reference(luma, a, qx, qy);
        jpeg::writeGrey8Sse2(luma, b, qx, qy);
        ASSERT_EQ(0, memcmp(a, b, 512)) << "grey8 trial " << trial;
    }
}

TEST(JpegColour, WritersPlacePixelsByTheTileRule) {
    // Distinct luma per pixel, neutral chroma: R = G = B = luma lands at pixelInTile(x, y).
    alignas(16) uint8_t luma[256], cb[64], cr[64];
    for (int i = 0; i < 256; ++i) luma[i] = uint8_t(i);
    memset(cb, 128, 64);
    memset(cr, 128, 64);
    alignas(16) uint8_t tile[1024];
    jpeg::writeColour16Sse2(luma, cb, cr, tile);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            uint8_t expect = luma[((y >> 3) * 2 + (x >> 3)) * 64 + (y & 7) * 8 + (x & 7)];
            const uint8_t* px = tile + pixelInTile(x, y) * 4;
            ASSERT_EQ(expect, px[0]);
            ASSERT_EQ(expect, px[2]);
            ASSERT_EQ(255, px[3]);
        }
    // Grey: sample 128 becomes 16512, 255 becomes 32767.
    alignas(16) uint8_t grey[64];
    memset(grey, 128, 64);
    grey[63] = 255;
    alignas(16) uint16_t l16[256] = {};
    jpeg::writeGrey8Sse2(grey, reinterpret_cast<uint8_t*>(l16), 8, 8);
    EXPECT_EQ(16512, l16[pixelInTile(8, 8)]);
    EXPECT_EQ(32767, l16[pixelInTile(15, 15)]);
    EXPECT_EQ(0, l16[pixelInTile(7, 8)]);
}

// ---------------------------------------------------------------------------------------------
// Huffman tables

TEST(JpegHuffman, CanonicalFill) {
    std::vector<uint16_t> table(65536, 0xABCD);
    // Lengths 1, 2, 3, 3: codes 0, 10, 110, 111.
    uint8_t counts[16] = {1, 1, 2};
    uint8_t symbols[] = {0x11, 0x22, 0x33, 0x44};
    ASSERT_TRUE(jpeg::buildHuffmanTable(counts, symbols, table.data()));
    struct Span {
        uint32_t first, last;
        uint16_t entry;
    } spans[] = {{0, 32767, 0x1101}, {32768, 49151, 0x2202}, {49152, 57343, 0x3303}, {57344, 65535, 0x4403}};
    for (const Span& s : spans) {
        EXPECT_EQ(s.entry, table[s.first]);
        EXPECT_EQ(s.entry, table[s.last]);
    }
    // A table that leaves room: entries past the last code are no code (length 0).
    uint8_t sparse[16] = {0, 2};
    ASSERT_TRUE(jpeg::buildHuffmanTable(sparse, symbols, table.data()));
    EXPECT_EQ(0x2202, table[32767]);
    EXPECT_EQ(0, table[32768] & 0xFF);
    EXPECT_EQ(0, table[65535] & 0xFF);
    // More codes than 16 bits can tell apart are refused, and nothing is written past the table.
    uint8_t over[16] = {3};
    EXPECT_FALSE(jpeg::buildHuffmanTable(over, symbols, table.data()));
    // 255 codes of length 8 and 2 of length 9 fill the table exactly; a third does not fit.
    std::vector<uint8_t> many(512, 7);
    uint8_t exact[16] = {0, 0, 0, 0, 0, 0, 0, 255, 2};
    uint8_t overByOne[16] = {0, 0, 0, 0, 0, 0, 0, 255, 3};
    EXPECT_TRUE(jpeg::buildHuffmanTable(exact, many.data(), table.data()));
    EXPECT_EQ(0x0709, table[65535]);
    EXPECT_FALSE(jpeg::buildHuffmanTable(overByOne, many.data(), table.data()));
}

// ---------------------------------------------------------------------------------------------
// Whole streams

struct Decoded {
    uint32_t log2W, log2H, format;
    std::unique_ptr<TestImage> image;
};

// Decodes into a fresh target of the stream's padded size, prefilled with `fill`.
Decoded decode(const Bytes& stream, uint32_t w, uint32_t h, uint32_t format, uint32_t parts,
               uint8_t fill = 0x5A, uint64_t length = 0) {
    Decoded d{ceilLog2(w), ceilLog2(h), format, nullptr};
    d.image = std::make_unique<TestImage>(d.log2W, d.log2H, format);
    memset(d.image->img.data, fill, d.image->bytes());
    JpegScratch scratch;
    auto job = jpegJob(stream.data(), length ? length : stream.size(), d.image->get(), scratch);
    runBands(job.get(), parts);
    return d;
}

// Pixel (x, y) of a decoded image as RGB or grey bytes.
void pixelAt(const Decoded& d, uint32_t x, uint32_t y, uint8_t* out) {
    size_t i = tiledPixelIndex(x, y, d.log2W);
    if (d.format == FormatRGBA8) {
        memcpy(out, d.image->img.data + i * 4, 4);
    } else {
        uint16_t v;
        memcpy(&v, d.image->img.data + i * 2, 2);
        // v = (s << 7) | s: bit 0 of s is bit 0 of v, bits 1..7 of s are bits 8..14 of v.
        out[0] = uint8_t(((v >> 7) & 0xFE) | (v & 1));
    }
}

struct StreamCase {
    const char* name;
    uint32_t w, h, channels;
    const char* options;
};

const StreamCase kStreams[] = {
    {"colour 2x2", 64, 64, 3, "-quality 90 -sample 2x2"},
    {"colour 1x1", 48, 40, 3, "-quality 75 -sample 1x1"},
    {"colour 2x2 odd size", 37, 23, 3, "-quality 85 -sample 2x2"},
    {"colour quality 100", 40, 40, 3, "-quality 100 -sample 1x1"},
    {"grey", 100, 75, 1, "-grayscale -quality 80"},
    {"grey odd size", 9, 13, 1, "-grayscale -quality 95"},
    {"colour 2x2 restart per row", 128, 96, 3, "-quality 90 -sample 2x2 -restart 1"},
    {"colour 1x1 restart every 3 MCUs", 80, 56, 3, "-quality 90 -sample 1x1 -restart 3B"},
    {"grey restart every 2 rows", 64, 128, 1, "-grayscale -quality 70 -restart 2"},
    {"grey restart per MCU", 24, 40, 1, "-grayscale -restart 1B"},
    {"grey coded with 2x2 sampling", 40, 24, 1, "-grayscale -sample 2x2"},
    // Two intervals over eight tile rows: most bands start inside the first interval's range.
    {"grey with two restart intervals", 16, 128, 1, "-grayscale -restart 8"},
};

Bytes encode(const StreamCase& c, uint32_t seed = 1) {
    return cjpeg(drawPicture(c.w, c.h, c.channels, seed), c.w, c.h, c.channels, c.options);
}

// The decoder's transform and colour constants differ from libjpeg's (which rounds its colour
// products in 16.16 fixed point), so samples may differ slightly: at most 1 for grey and 3 per
// colour channel (a chroma step is amplified by up to 1.8 in R and B), on average under 0.15.
TEST(JpegStream, CloseToLibjpeg) {
    for (const StreamCase& c : kStreams) {
        SCOPED_TRACE(c.name);
        Bytes stream = encode(c);
        ASSERT_FALSE(stream.empty());
        Reference ref = libjpegDecode(stream);
        ASSERT_EQ(c.w, ref.width);
        Decoded d = decode(stream, c.w, c.h, c.channels == 3 ? FormatRGBA8 : FormatL16, 1);
        int worst = 0;
        double sum = 0;
        for (uint32_t y = 0; y < c.h; ++y)
            for (uint32_t x = 0; x < c.w; ++x) {
                uint8_t px[4];
                pixelAt(d, x, y, px);
                for (uint32_t ch = 0; ch < c.channels; ++ch) {
                    int diff = std::abs(int(px[ch]) - int(ref.pixels[(size_t(y) * c.w + x) * c.channels + ch]));
                    worst = std::max(worst, diff);
                    sum += diff;
                }
                if (c.channels == 3) {
                    ASSERT_EQ(255, px[3]);
                }
            }
        EXPECT_LE(worst, c.channels == 3 ? 3 : 1);
        EXPECT_LT(sum / (double(c.w) * c.h * c.channels), 0.15);
    }
}

TEST(JpegStream, SameImageForEveryBandSplit) {
    for (const StreamCase& c : kStreams) {
        SCOPED_TRACE(c.name);
        Bytes stream = encode(c, 2);
        uint32_t format = c.channels == 3 ? FormatRGBA8 : FormatL16;
        Decoded one = decode(stream, c.w, c.h, format, 1);
        for (uint32_t parts : {2u, 3u, 4u, 64u}) {
            Decoded many = decode(stream, c.w, c.h, format, parts);
            ASSERT_EQ(0, memcmp(one.image->img.data, many.image->img.data, one.image->bytes())) << parts;
        }
    }
}

TEST(JpegStream, RestartRowsDecodeConcurrently) {
    // 64 MCU rows, one restart interval each; eight threads take disjoint bands as the workers would.
    const uint32_t w = 256, h = 1024;
    Bytes stream = cjpeg(drawPicture(w, h, 3, 5), w, h, 3, "-quality 90 -sample 2x2 -restart 1");
    ASSERT_FALSE(stream.empty());
    Decoded one = decode(stream, w, h, FormatRGBA8, 1);

    TestImage target(8, 10, FormatRGBA8);
    JpegScratch scratch;
    auto job = jpegJob(stream.data(), stream.size(), target.get(), scratch);
    KernelFrame prepare{};
    prepare.job = job.get();
    prepare.mode = ModePrepare;
    jpegKernel(&prepare);
    EXPECT_EQ(64u, jobParams<JpegParams>(job.get())->state.segmentCount);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            auto frame = std::make_unique<KernelFrame>();
            frame->job = job.get();
            frame->mode = ModeBand;
            frame->x0 = 0;
            frame->x1 = 16;
            frame->y0 = t * 8;
            frame->y1 = t * 8 + 8;
            jpegKernel(frame.get());
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, memcmp(one.image->img.data, target.img.data, target.bytes()));
}

TEST(JpegStream, WithoutRestartsTheFirstBandDecodesAll) {
    const StreamCase c = {"plain", 64, 64, 3, "-quality 90 -sample 2x2"};
    Bytes stream = encode(c);
    Decoded all = decode(stream, c.w, c.h, FormatRGBA8, 1);
    // Only the band at tile row 0 runs: the image is complete.
    TestImage target(6, 6, FormatRGBA8);
    memset(target.img.data, 0x5A, target.bytes());
    JpegScratch scratch;
    auto job = jpegJob(stream.data(), stream.size(), target.get(), scratch);
    auto frame = std::make_unique<KernelFrame>();
    frame->job = job.get();
    frame->mode = ModePrepare;
    jpegKernel(frame.get());
    frame->mode = ModeBand;
    frame->x1 = 4;
    frame->y0 = 1;
    frame->y1 = 4;
    jpegKernel(frame.get()); // not the first band: nothing
    for (size_t i = 0; i < target.bytes(); ++i) ASSERT_EQ(0x5A, target.img.data[i]);
    frame->y0 = 0;
    frame->y1 = 1;
    jpegKernel(frame.get());
    EXPECT_EQ(0, memcmp(all.image->img.data, target.img.data, target.bytes()));
}

TEST(JpegStream, GreySampleValues) {
    // A flat mid-grey picture codes to DC 0: every sample 128, internal value 16512.
    Bytes grey(32 * 16, 128);
    Bytes stream = cjpeg(grey, 32, 16, 1, "-grayscale -quality 90");
    Decoded d = decode(stream, 32, 16, FormatL16, 1);
    auto* v = reinterpret_cast<const uint16_t*>(d.image->img.data);
    for (size_t i = 0; i < 32 * 16; ++i) ASSERT_EQ(16512, v[i]) << i;
}

TEST(JpegStream, AlphaModeFillsOnlyAlpha) {
    const uint32_t w = 48, h = 32;
    Bytes colour = cjpeg(drawPicture(w, h, 3, 3), w, h, 3, "-quality 90 -sample 2x2");
    Bytes alpha = cjpeg(drawPicture(w, h, 1, 4), w, h, 1, "-grayscale -quality 90");
    Decoded rgb = decode(colour, w, h, FormatRGBA8, 1);
    Decoded grey = decode(alpha, w, h, FormatL16, 1);

    TestImage target(6, 5, FormatRGBA8);
    JpegScratch scratch;
    auto first = jpegJob(colour.data(), colour.size(), target.get(), scratch);
    runBands(first.get(), 2);
    auto second = jpegJob(alpha.data(), alpha.size(), target.get(), scratch, 1);
    runBands(second.get(), 2);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t c[4], g[4];
            pixelAt(rgb, x, y, c);
            pixelAt(grey, x, y, g);
            const uint8_t* px = target.img.data + tiledPixelIndex(x, y, 6) * 4;
            ASSERT_EQ(0, memcmp(c, px, 3)) << x << "," << y;
            ASSERT_EQ(g[0], px[3]) << x << "," << y;
        }
}

TEST(JpegStream, PositionsWrapInsideTheTarget) {
    // 48 x 16 into a 32 x 16 target: columns 32..47 land on 0..15; a 16 x 16 stream in a 64 x 64
    // target leaves everything outside its MCU untouched.
    Bytes wide = cjpeg(drawPicture(48, 16, 3, 6), 48, 16, 3, "-quality 90 -sample 2x2");
    Decoded full = decode(wide, 48, 16, FormatRGBA8, 1);
    TestImage small(5, 4, FormatRGBA8);
    JpegScratch scratch;
    auto job = jpegJob(wide.data(), wide.size(), small.get(), scratch);
    runBands(job.get(), 1);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
            uint8_t expect[4];
            pixelAt(full, x < 16 ? x + 32 : x, y, expect);
            ASSERT_EQ(0, memcmp(expect, small.img.data + tiledPixelIndex(x, y, 5) * 4, 4)) << x << "," << y;
        }

    Bytes tiny = cjpeg(drawPicture(16, 16, 3, 7), 16, 16, 3, "-quality 90 -sample 2x2");
    TestImage big(6, 6, FormatRGBA8);
    memset(big.img.data, 0x5A, big.bytes());
    auto job2 = jpegJob(tiny.data(), tiny.size(), big.get(), scratch);
    runBands(job2.get(), 4);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            const uint8_t* px = big.img.data + tiledPixelIndex(x, y, 6) * 4;
            if (x >= 16 || y >= 16) {
                ASSERT_EQ(0x5A5A5A5Au, *reinterpret_cast<const uint32_t*>(px)) << x << "," << y;
            }
        }
}

// A host stream comes without a length: the decoder must stay inside the stream's own bytes (the
// buffers below are exactly the stream's size, so the address sanitizer sees any read past it),
// also when the end marker is missing.
TEST(JpegStream, UnknownLengthStaysInsideTheStream) {
    for (const StreamCase& c : kStreams) {
        SCOPED_TRACE(c.name);
        Bytes stream = encode(c, 3);
        uint32_t format = c.channels == 3 ? FormatRGBA8 : FormatL16;
        Decoded known = decode(stream, c.w, c.h, format, 3);
        for (bool endMarker : {true, false}) {
            Bytes exact(stream.begin(), stream.end() - (endMarker ? 0 : 2));
            std::unique_ptr<uint8_t[]> heap(new uint8_t[exact.size()]);
            memcpy(heap.get(), exact.data(), exact.size());
            Decoded d{known.log2W, known.log2H, format, std::make_unique<TestImage>(known.log2W, known.log2H, format)};
            memset(d.image->img.data, 0x5A, d.image->bytes());
            JpegScratch scratch;
            auto job = jpegJob(heap.get(), JpegUnknownLength, d.image->get(), scratch);
            runBands(job.get(), 3);
            EXPECT_EQ(0, memcmp(known.image->img.data, d.image->img.data, d.image->bytes())) << endMarker;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Hand-made streams: block rules

// DC: one code "0" for size 0. AC: 00 end of block, 01 run 0 size 1, 10 sixteen zeros, 110 run 15
// size 1.
HandStream acRunStream() {
    HandStream s;
    s.acCounts[1] = 3;
    s.acCounts[2] = 1;
    s.acSymbols = {0x00, 0x01, 0xF0, 0xF1};
    return s;
}

TEST(JpegBlocks, RunPastTheLastPositionEndsTheBlock) {
    HandStream s = acRunStream();
    BitWriter bw;
    // Block 1: +1 at position 1, three runs of sixteen (to 49), then run 15 size 1 would reach 65.
    bw.put(0, 1);
    bw.put(0b01, 2);
    bw.put(1, 1);
    for (int i = 0; i < 3; ++i) bw.put(0b10, 2);
    bw.put(0b110, 3);
    bw.put(1, 1);
    // Block 2 must decode normally right after it: -1 at position 1, end of block.
    bw.put(0, 1);
    bw.put(0b01, 2);
    bw.put(0, 1);
    bw.put(0b00, 2);
    s.data = bw.finish();
    Bytes stream = s.build();
    Decoded d = decode(stream, 16, 8, FormatL16, 1);

    for (int block = 0; block < 2; ++block) {
        alignas(16) int32_t coef[64] = {};
        coef[kZigZagColumns[1]] = block == 0 ? 16 : -16;
        alignas(16) uint8_t expect[64];
        jpeg::idctReference(coef, expect);
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 8; ++x) {
                uint8_t px[4];
                pixelAt(d, block * 8 + x, y, px);
                ASSERT_EQ(expect[y * 8 + x], px[0]) << "block " << block << " at " << x << "," << y;
            }
    }
}

TEST(JpegBlocks, CorruptDataStopsTheSegment) {
    // Block 1 decodes; block 2 starts with "1", which no DC code begins with: it is left as it was.
    HandStream s = acRunStream();
    BitWriter bw;
    bw.put(0, 1);
    bw.put(0b00, 2);
    bw.put(0xFF, 8);
    s.data = bw.finish();
    Decoded d = decode(s.build(), 16, 8, FormatL16, 1, 0x5A);
    uint8_t px[4];
    pixelAt(d, 3, 3, px);
    EXPECT_EQ(128, px[0]);
    auto* v = reinterpret_cast<const uint16_t*>(d.image->img.data);
    EXPECT_EQ(0x5A5A, v[tiledPixelIndex(12, 3, d.log2W)]);
}

TEST(JpegBlocks, HugeFrameWithLittleDataEndsEarly) {
    // A 65535 x 65535 frame header over a few bytes of data: decoding ends when the data runs out
    // instead of spinning through millions of empty blocks.
    HandStream s = acRunStream();
    s.width = 65535;
    s.height = 65535;
    s.data = {0x00, 0x00, 0x00, 0x00};
    Bytes stream = s.build();
    Decoded d = decode(stream, 64, 64, FormatL16, 1, 0x5A);
    uint8_t px[4];
    pixelAt(d, 0, 0, px);
    EXPECT_EQ(128, px[0]);
}

// ---------------------------------------------------------------------------------------------
// Rejections: nothing is decoded and the target keeps its content

size_t findMarker(const Bytes& b, uint8_t marker) {
    for (size_t i = 0; i + 1 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == marker) return i;
    return b.size();
}

TEST(JpegHeader, RejectedStreamsDecodeNothing) {
    const uint32_t w = 32, h = 32;
    Bytes picture = drawPicture(w, h, 3, 8);
    Bytes good = cjpeg(picture, w, h, 3, "-quality 90 -sample 2x2");
    ASSERT_FALSE(good.empty());
    size_t sof = findMarker(good, 0xC0), dht = findMarker(good, 0xC4), dqt = findMarker(good, 0xDB);
    ASSERT_LT(sof, good.size());
    auto patched = [&](size_t at, uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    struct Case {
        const char* name;
        Bytes stream;
        uint32_t format = FormatRGBA8;
        uint32_t alphaMode = 0;
    };
    std::vector<Case> cases = {
        {"no start marker", patched(1, 0xD9)},
        {"extended frame marker", patched(sof + 1, 0xC1)},
        {"unknown marker before the frame", patched(2 + 1, 0xC8)},
        {"precision 12", patched(sof + 4, 12)},
        {"two components", patched(sof + 9, 2)},
        {"width 7", [&] { Bytes b = patched(sof + 7, 0); b[sof + 8] = 7; return b; }()},
        {"Huffman table id 2", patched(dht + 4, 0x02)},
        {"Huffman table class 2", patched(dht + 4, 0x20)},
        {"16-bit quantisation table", patched(dqt + 4, 0x10)},
        {"quantisation table id 4", patched(dqt + 4, 0x04)},
        {"truncated inside the headers", Bytes(good.begin(), good.begin() + sof + 6)},
        {"4:2:2", cjpeg(picture, w, h, 3, "-sample 2x1")},
        {"4:4:0", cjpeg(picture, w, h, 3, "-sample 1x2")},
        {"every component 2x1", cjpeg(picture, w, h, 3, "-sample 2x1,2x1,2x1")},
        {"Cr sampled like luma", cjpeg(picture, w, h, 3, "-sample 2x2,1x1,2x2")},
        {"progressive", cjpeg(picture, w, h, 3, "-progressive")},
        {"arithmetic coding", cjpeg(picture, w, h, 3, "-arithmetic")},
        {"colour into an L16 target", good, FormatL16},
        {"alpha mode with a colour stream", good, FormatRGBA8, 1},
    };
    {
        HandStream s = acRunStream();
        s.defineAc = false;
        cases.push_back({"scan uses an undefined table", s.build(), FormatL16});
        HandStream o = acRunStream();
        o.dcCounts[0] = 3;
        o.dcSymbols = {0, 1, 2};
        cases.push_back({"over-full Huffman table", o.build(), FormatL16});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.stream.empty());
        TestImage target(5, 5, c.format);
        memset(target.img.data, 0x5A, target.bytes());
        JpegScratch scratch;
        auto job = jpegJob(c.stream.data(), c.stream.size(), target.get(), scratch, c.alphaMode);
        runBands(job.get(), 2);
        EXPECT_EQ(0u, jobParams<JpegParams>(job.get())->state.mcusPerRow);
        for (size_t i = 0; i < target.bytes(); ++i) ASSERT_EQ(0x5A, target.img.data[i]) << i;
    }
    // Missing or too small scratch memory, or a target under 16 pixels a side, are refused too.
    TestImage target(5, 5, FormatRGBA8), tooSmall(4, 4, FormatL16), narrow(3, 5, FormatRGBA8);
    JpegScratch scratch;
    auto job = jpegJob(good.data(), good.size(), target.get(), scratch);
    job->source1 = tooSmall.get();
    runBands(job.get(), 1);
    EXPECT_EQ(0u, jobParams<JpegParams>(job.get())->state.mcusPerRow);
    auto job2 = jpegJob(good.data(), good.size(), narrow.get(), scratch);
    runBands(job2.get(), 1);
    EXPECT_EQ(0u, jobParams<JpegParams>(job2.get())->state.mcusPerRow);
}

TEST(JpegHeader, StateOfAcceptedStreams) {
    struct Case {
        const char* options;
        uint32_t w, h, channels;
        uint32_t mcusPerRow, mcuRows, subsampled, restart, segments;
    } cases[] = {
        {"-sample 2x2", 100, 50, 3, 7, 4, 1, 0, 1},
        {"-sample 1x1 -restart 1", 100, 50, 3, 13, 7, 0, 13, 7},
        {"-grayscale -restart 2B", 33, 17, 1, 5, 3, 0, 2, 8},
        {"-grayscale -sample 2x2", 33, 17, 1, 5, 3, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Bytes stream = cjpeg(drawPicture(c.w, c.h, c.channels, 9), c.w, c.h, c.channels, c.options);
        TestImage target(ceilLog2(c.w), ceilLog2(c.h), c.channels == 3 ? FormatRGBA8 : FormatL16);
        JpegScratch scratch;
        auto job = jpegJob(stream.data(), stream.size(), target.get(), scratch);
        KernelFrame frame{};
        frame.job = job.get();
        frame.mode = ModePrepare;
        jpegKernel(&frame);
        const JpegState& st = jobParams<JpegParams>(job.get())->state;
        EXPECT_EQ(c.w, st.width);
        EXPECT_EQ(c.h, st.height);
        EXPECT_EQ(c.channels, st.components);
        EXPECT_EQ(c.mcusPerRow, st.mcusPerRow);
        EXPECT_EQ(c.mcuRows, st.mcuRows);
        EXPECT_EQ(c.subsampled, st.subsampled);
        EXPECT_EQ(c.restart, st.restartInterval);
        EXPECT_EQ(c.segments, st.segmentCount);
        // Segment offsets after the first point at restart markers.
        const auto* seg = reinterpret_cast<const uint32_t*>(scratch.segments.img.data);
        for (uint32_t i = 1; i < st.segmentCount; ++i) {
            ASSERT_EQ(0xFF, stream[seg[i]]);
            ASSERT_EQ(0xD0 + (i - 1) % 8, stream[seg[i] + 1]);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Damaged streams: thousands of deterministic mutations never crash or read outside the stream
// (each copy lives in a buffer of exactly its size).

TEST(JpegFuzz, MutatedStreamsAreSafe) {
    std::vector<std::pair<Bytes, uint32_t>> seeds;
    for (const StreamCase& c : {kStreams[0], kStreams[1], kStreams[4], kStreams[6], kStreams[7]}) {
        Bytes s = encode(c, 11);
        ASSERT_FALSE(s.empty());
        seeds.push_back({s, c.channels == 3 ? FormatRGBA8 : FormatL16});
    }
    std::mt19937 rng(1234);
    JpegScratch scratch;
    TestImage colour(7, 7, FormatRGBA8), grey(7, 7, FormatL16);
    for (int iter = 0; iter < 3000; ++iter) {
        const auto& [seed, format] = seeds[iter % seeds.size()];
        Bytes m = seed;
        size_t headerEnd = std::min<size_t>(m.size(), 700);
        switch (rng() % 6) {
        case 0: // truncation
            m.resize(rng() % m.size());
            break;
        case 1: // bit flips anywhere
            for (int k = 1 + int(rng() % 8); k-- > 0;) m[rng() % m.size()] ^= uint8_t(1u << (rng() % 8));
            break;
        case 2: // header bytes replaced
            for (int k = 1 + int(rng() % 4); k-- > 0;) m[rng() % headerEnd] = uint8_t(rng());
            break;
        case 3: { // a marker forced into the data or headers
            size_t at = rng() % (m.size() - 1);
            m[at] = 0xFF;
            m[at + 1] = uint8_t(rng());
            break;
        }
        case 4: // bytes set to 0xFF or 0x00
            for (int k = 1 + int(rng() % 16); k-- > 0;) m[rng() % m.size()] = (rng() & 1) ? 0xFF : 0x00;
            break;
        default: // a segment length changed
            for (size_t i = 2; i + 3 < headerEnd; ++i)
                if (m[i] == 0xFF && m[i + 1] != 0 && rng() % 4 == 0) {
                    m[i + 2] = uint8_t(rng());
                    m[i + 3] = uint8_t(rng());
                    break;
                }
            break;
        }
        std::unique_ptr<uint8_t[]> heap(new uint8_t[m.size()]);
        memcpy(heap.get(), m.data(), m.size());
        TestImage& target = format == FormatRGBA8 ? colour : grey;
        auto job = jpegJob(heap.get(), m.size(), target.get(), scratch);
        runBands(job.get(), 1 + rng() % 5);
    }
}

}  // namespace
}  // namespace morva::test
