// The image files the tool writes and reads: PNG (8/16-bit, grey/RGBA, rows with padding), EXR
// (half, float, widened integers), DDS headers and level offsets, PNG and JPEG readers.
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <half.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "formats.h"
#include "image_readers.h"
#include "image_writers.h"
#include "output_files.h"
#include "tools/tool_fixture.h"

using namespace morva::tool;
using morva::tool::test::get32;

namespace {

struct Writers : morva::tool::test::ScratchDir {};

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> b(n);
    for (uint8_t& x : b) x = uint8_t(rng());
    return b;
}

// Writes a PNG of any colour type with libpng directly (rows tightly packed, 16-bit big-endian).
void writeRawPng(const std::string& path, uint32_t w, uint32_t h, int colourType, int depth,
                 const std::vector<uint8_t>& pixels, const std::vector<png_color>& palette = {},
                 const std::vector<uint8_t>& trns = {}) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, depth, colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), int(palette.size()));
    if (!trns.empty()) png_set_tRNS(png, info, trns.data(), int(trns.size()), nullptr);
    png_write_info(png, info);
    const size_t rowBytes = pixels.size() / h;
    for (uint32_t y = 0; y < h; ++y) png_write_row(png, pixels.data() + y * rowBytes);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(f);
}

// The first row of a PNG straight from its IDAT data (for a 1-pixel-wide image every filter leaves
// the bytes unchanged, so the row can be read without undoing filters).
std::vector<uint8_t> firstRowOfTinyPng(const std::vector<uint8_t>& file) {
    std::vector<uint8_t> idat;
    for (size_t at = 8; at + 8 <= file.size();) {
        const uint32_t len = uint32_t(file[at]) << 24 | uint32_t(file[at + 1]) << 16 | uint32_t(file[at + 2]) << 8 | file[at + 3];
        if (memcmp(&file[at + 4], "IDAT", 4) == 0) idat.insert(idat.end(), &file[at + 8], &file[at + 8 + len]);
        at += 12 + len;
    }
    std::vector<uint8_t> raw(64);
    uLongf n = raw.size();
    EXPECT_EQ(uncompress(raw.data(), &n, idat.data(), idat.size()), Z_OK);
    raw.resize(n);
    return raw;
}

}  // namespace

TEST_F(Writers, PngRoundTripsEveryDepthAndChannelCountWithPaddedRows) {
    struct Case { uint8_t channels; Sample sample; uint8_t readFormat; };
    const Case cases[] = {{1, Sample::U8, 12}, {4, Sample::U8, 0}, {1, Sample::U16, 28}, {4, Sample::U16, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.readFormat));
        const uint32_t w = 37, h = 5;
        const size_t row = size_t(w) * c.channels * (c.sample == Sample::U16 ? 2 : 1), pitch = row + 13;
        const std::vector<uint8_t> src = randomBytes(pitch * h, c.readFormat + 1);
        ImageView v{src.data(), w, h, pitch, c.channels, c.sample};
        std::string error;
        const std::string p = path("a.png");
        ASSERT_TRUE(writePng(p, v, error)) << error;
        LoadedImage back;
        ASSERT_TRUE(readPng(p, back, error)) << error;
        EXPECT_EQ(back.width, w);
        EXPECT_EQ(back.height, h);
        EXPECT_EQ(back.hostFormat, c.readFormat);
        ASSERT_EQ(back.pixels.size(), row * h);
        for (uint32_t y = 0; y < h; ++y)
            ASSERT_EQ(memcmp(back.pixels.data() + y * row, src.data() + y * pitch, row), 0) << "row " << y;
    }
}

TEST_F(Writers, Png16BitSamplesAreStoredBigEndianInTheFile) {
    // Little-endian 0x1234 must reach the file as 12 34 (a reader and writer swapping alike would hide it).
    const uint8_t px[2] = {0x34, 0x12};
    ImageView v{px, 1, 1, 2, 1, Sample::U16};
    std::string error;
    ASSERT_TRUE(writePng(path("b.png"), v, error)) << error;
    const std::vector<uint8_t> raw = firstRowOfTinyPng(readAll(path("b.png")));
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_EQ(raw[1], 0x12);
    EXPECT_EQ(raw[2], 0x34);
}

TEST_F(Writers, PngWriterRefusesWhatPngCannotHoldAndUnwritablePaths) {
    const uint8_t px[16] = {};
    std::string error;
    EXPECT_FALSE(writePng(path("f.png"), ImageView{px, 1, 1, 16, 4, Sample::Float}, error));
    EXPECT_FALSE(writePng(path("c.png"), ImageView{px, 1, 1, 3, 3, Sample::U8}, error));
    EXPECT_FALSE(writePng(path("e.png"), ImageView{px, 0, 1, 4, 4, Sample::U8}, error));
    EXPECT_FALSE(writePng(path("missing/dir/x.png"), ImageView{px, 1, 1, 4, 4, Sample::U8}, error));
    EXPECT_NE(error.find("missing/dir/x.png"), std::string::npos) << error;
}

TEST_F(Writers, PngReaderTurnsOtherColourTypesIntoRgbaOrGrey) {
    std::string error;
    LoadedImage img;
    // RGB 8-bit: alpha 255 is added
    writeRawPng(path("rgb.png"), 2, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(readPng(path("rgb.png"), img, error)) << error;
    EXPECT_EQ(img.hostFormat, 0);
    EXPECT_EQ(img.pixels, (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
    // grey with alpha: grey spread over R, G, B
    writeRawPng(path("ga.png"), 1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {9, 77});
    ASSERT_TRUE(readPng(path("ga.png"), img, error)) << error;
    EXPECT_EQ(img.pixels, (std::vector<uint8_t>{9, 9, 9, 77}));
    // palette with transparency
    writeRawPng(path("pal.png"), 2, 1, PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, {{10, 20, 30}, {40, 50, 60}}, {128});
    ASSERT_TRUE(readPng(path("pal.png"), img, error)) << error;
    EXPECT_EQ(img.pixels, (std::vector<uint8_t>{40, 50, 60, 255, 10, 20, 30, 128}));
    // 16-bit RGB: little-endian samples, alpha 65535
    writeRawPng(path("rgb16.png"), 1, 1, PNG_COLOR_TYPE_RGB, 16, {0x12, 0x34, 0, 1, 0xFF, 0});
    ASSERT_TRUE(readPng(path("rgb16.png"), img, error)) << error;
    EXPECT_EQ(img.hostFormat, 16);
    EXPECT_EQ(img.pixels, (std::vector<uint8_t>{0x34, 0x12, 1, 0, 0, 0xFF, 0xFF, 0xFF}));
    // 4-bit grey is widened to 8 bits
    writeRawPng(path("g4.png"), 2, 1, PNG_COLOR_TYPE_GRAY, 4, {0xF0});
    ASSERT_TRUE(readPng(path("g4.png"), img, error)) << error;
    EXPECT_EQ(img.hostFormat, 12);
    EXPECT_EQ(img.pixels, (std::vector<uint8_t>{255, 0}));
}

TEST_F(Writers, ReadersRejectDamagedFilesWithAMessage) {
    std::string error;
    LoadedImage img;
    writeRawPng(path("ok.png"), 8, 8, PNG_COLOR_TYPE_RGB, 8, std::vector<uint8_t>(8 * 8 * 3, 7));
    std::vector<uint8_t> bytes = readAll(path("ok.png"));
    bytes.resize(bytes.size() / 2);
    writeAll(path("cut.png"), std::string(bytes.begin(), bytes.end()));
    EXPECT_FALSE(readImageFile(path("cut.png"), img, error));
    EXPECT_TRUE(img.pixels.empty());
    writeAll(path("cut.jpg"), std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10));
    EXPECT_FALSE(readImageFile(path("cut.jpg"), img, error));
    EXPECT_NE(error.find("JPEG"), std::string::npos) << error;
    writeAll(path("text.png"), "not an image at all");
    EXPECT_FALSE(readImageFile(path("text.png"), img, error));
    EXPECT_FALSE(readImageFile(path("absent.png"), img, error));
}

TEST_F(Writers, JpegReaderGivesRgbaForColourAndGreyForGreyscale) {
    struct Case { int components; J_COLOR_SPACE space; uint8_t format; };
    for (const Case c : {Case{3, JCS_RGB, 0}, Case{1, JCS_GRAYSCALE, 12}}) {
        const std::string p = path("a.jpg");
        FILE* f = fopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        jpeg_compress_struct cinfo;
        jpeg_error_mgr jerr;
        cinfo.err = jpeg_std_error(&jerr);
        jpeg_create_compress(&cinfo);
        jpeg_stdio_dest(&cinfo, f);
        cinfo.image_width = 24;
        cinfo.image_height = 16;
        cinfo.input_components = c.components;
        cinfo.in_color_space = c.space;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, 100, TRUE);
        jpeg_start_compress(&cinfo, TRUE);
        std::vector<uint8_t> row(24 * c.components);
        for (size_t i = 0; i < row.size(); ++i) row[i] = c.components == 3 ? uint8_t(200 - 70 * (i % 3)) : 90;
        while (cinfo.next_scanline < cinfo.image_height) {
            JSAMPROW r = row.data();
            jpeg_write_scanlines(&cinfo, &r, 1);
        }
        jpeg_finish_compress(&cinfo);
        jpeg_destroy_compress(&cinfo);
        fclose(f);

        LoadedImage img;
        std::string error;
        ASSERT_TRUE(readImageFile(p, img, error)) << error;
        EXPECT_EQ(img.width, 24u);
        EXPECT_EQ(img.height, 16u);
        EXPECT_EQ(img.hostFormat, c.format);
        const size_t n = c.components == 3 ? 4 : 1;
        ASSERT_EQ(img.pixels.size(), 24u * 16u * n);
        const uint8_t expect[4] = {200, 130, 60, 255};
        for (size_t i = 0; i < img.pixels.size(); ++i)
            ASSERT_NEAR(img.pixels[i], n == 4 ? expect[i % 4] : 90, 3) << i;
    }
}

TEST_F(Writers, ExrRoundTripsHalfAndFloatAndWidensIntegers) {
    struct Case { uint8_t channels; Sample sample; Imf::PixelType type; };
    const Case cases[] = {{4, Sample::Half, Imf::HALF}, {1, Sample::Half, Imf::HALF}, {4, Sample::Float, Imf::FLOAT},
                          {1, Sample::Float, Imf::FLOAT}, {4, Sample::U8, Imf::HALF}, {1, Sample::U16, Imf::HALF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.sample) * 10 + c.channels);
        const uint32_t w = 9, h = 4;
        const size_t sb = c.sample == Sample::Float ? 4 : c.sample == Sample::U8 ? 1 : 2;
        const size_t pitch = w * c.channels * sb + 8;
        std::vector<uint8_t> src(pitch * h);
        std::mt19937 rng(7);
        // values whose half form is exact: k / 64 for k in 0..127
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t i = 0; i < w * c.channels; ++i) {
                uint8_t* at = &src[y * pitch + i * sb];
                const uint32_t k = rng() % 128;
                if (c.sample == Sample::Float) { const float f = k / 64.0f - 0.5f; memcpy(at, &f, 4); }
                else if (c.sample == Sample::Half) { const half hv(k / 64.0f); const uint16_t b = hv.bits(); memcpy(at, &b, 2); }
                else if (c.sample == Sample::U8) *at = uint8_t(k * 2);
                else { const uint16_t u = uint16_t(k * 512); memcpy(at, &u, 2); }
            }
        std::string error;
        const std::string p = path("a.exr");
        ASSERT_TRUE(writeExr(p, ImageView{src.data(), w, h, pitch, c.channels, c.sample}, error)) << error;

        Imf::InputFile file(p.c_str());
        const Imath::Box2i dw = file.header().dataWindow();
        ASSERT_EQ(dw.max.x - dw.min.x + 1, int(w));
        ASSERT_EQ(dw.max.y - dw.min.y + 1, int(h));
        const char* names4[] = {"R", "G", "B", "A"};
        const char* names1[] = {"Y"};
        std::vector<float> back(size_t(w) * h * c.channels);
        Imf::FrameBuffer fb;
        for (uint32_t ch = 0; ch < c.channels; ++ch) {
            const char* name = c.channels == 4 ? names4[ch] : names1[ch];
            const Imf::Channel* info = file.header().channels().findChannel(name);
            ASSERT_NE(info, nullptr) << name;
            EXPECT_EQ(info->type, c.type);
            fb.insert(name, Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(&back[ch]), sizeof(float) * c.channels,
                                       sizeof(float) * c.channels * w));
        }
        file.setFrameBuffer(fb);
        file.readPixels(dw.min.y, dw.max.y);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t i = 0; i < w * c.channels; ++i) {
                const uint8_t* at = &src[y * pitch + i * sb];
                float want;
                if (c.sample == Sample::Float) memcpy(&want, at, 4);
                else if (c.sample == Sample::Half) { uint16_t b; memcpy(&b, at, 2); half hv; hv.setBits(b); want = hv; }
                else if (c.sample == Sample::U8) want = float(half(*at / 255.0f));
                else { uint16_t u; memcpy(&u, at, 2); want = float(half(u / 65535.0f)); }
                ASSERT_EQ(back[y * w * c.channels + i], want) << y << "," << i;
            }
    }
}

TEST(Formats, LevelLayoutsHalveToOneAndRoundBlocksUp) {
    // 256 x 64 with a full chain has 9 levels, 256x64 .. 1x1, packed one after another.
    const std::vector<LevelLayout> l = levelLayouts(hostFormat(0), 256, 64, fullChainLevels(256, 64));
    ASSERT_EQ(l.size(), 9u);
    size_t offset = 0;
    for (uint32_t k = 0; k < 9; ++k) {
        EXPECT_EQ(l[k].width, std::max(256u >> k, 1u));
        EXPECT_EQ(l[k].height, std::max(64u >> k, 1u));
        EXPECT_EQ(l[k].pitch, l[k].width * 4u);
        EXPECT_EQ(l[k].offset, offset);
        offset += l[k].size();
    }
    // BC1 16 x 8: blocks of 8 bytes; 2 x 1 and 1 x 1 levels still take one whole block.
    const std::vector<LevelLayout> b = levelLayouts(hostFormat(1), 16, 8, 5);
    const size_t sizes[] = {4 * 2 * 8, 2 * 1 * 8, 8, 8, 8};
    for (uint32_t k = 0; k < 5; ++k) EXPECT_EQ(b[k].size(), sizes[k]) << k;
    // Bit 5 of a code is not part of the format; an unknown code is delivered as RGBA8.
    EXPECT_STREQ(hostFormat(13 | 0x20).name, "bc3");
    EXPECT_STREQ(hostFormat(200).name, "rgba8");
    EXPECT_EQ(hostFormatName(200), "code 200 (delivered as rgba8)");
}

TEST_F(Writers, DdsHeaderFieldsByFormat) {
    struct Case { uint32_t code; uint32_t pfFlags, fourCC, bits, rMask, aMask; bool linear; uint32_t pitchOrSize; };
    auto cc = [](const char* s) { return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 | uint32_t(uint8_t(s[3])) << 24; };
    // 64 x 32 level 0
    const Case cases[] = {
        {1, 0x4, cc("DXT1"), 0, 0, 0, true, 16 * 8 * 8},   {5, 0x4, cc("DXT3"), 0, 0, 0, true, 16 * 8 * 16},
        {13, 0x4, cc("DXT5"), 0, 0, 0, true, 16 * 8 * 16}, {25, 0x4, cc("ATI1"), 0, 0, 0, true, 16 * 8 * 8},
        {21, 0x4, cc("ATI2"), 0, 0, 0, true, 16 * 8 * 16}, {0, 0x41, 0, 32, 0xFF, 0xFF000000u, false, 256},
        {12, 0x20000, 0, 8, 0xFF, 0, false, 64},            {28, 0x20000, 0, 16, 0xFFFF, 0, false, 128},
        {16, 0x4, 36, 0, 0, 0, false, 512},                 {80, 0x4, 113, 0, 0, 0, false, 512},
        {64, 0x4, 116, 0, 0, 0, false, 1024},               {92, 0x4, 111, 0, 0, 0, false, 128},
        {76, 0x4, 114, 0, 0, 0, false, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const std::vector<uint8_t> h = ddsHeader(hostFormat(c.code), 64, 32, 7);
        ASSERT_EQ(h.size(), 128u);
        EXPECT_EQ(memcmp(h.data(), "DDS ", 4), 0);
        EXPECT_EQ(get32(h, 4), 124u);
        EXPECT_EQ(get32(h, 8), 0x1007u | 0x20000u | (c.linear ? 0x80000u : 0x8u));
        EXPECT_EQ(get32(h, 12), 32u);
        EXPECT_EQ(get32(h, 16), 64u);
        EXPECT_EQ(get32(h, 20), c.pitchOrSize);
        EXPECT_EQ(get32(h, 28), 7u);
        EXPECT_EQ(get32(h, 76), 32u);
        EXPECT_EQ(get32(h, 80), c.pfFlags);
        EXPECT_EQ(get32(h, 84), c.fourCC);
        EXPECT_EQ(get32(h, 88), c.bits);
        EXPECT_EQ(get32(h, 92), c.rMask);
        EXPECT_EQ(get32(h, 104), c.aMask);
        EXPECT_EQ(get32(h, 108), 0x1000u | 0x8u | 0x400000u);
    }
    // A single level has no mip count flag and no complex/mipmap caps.
    const std::vector<uint8_t> one = ddsHeader(hostFormat(1), 16, 16, 1);
    EXPECT_EQ(get32(one, 8) & 0x20000u, 0u);
    EXPECT_EQ(get32(one, 108), 0x1000u);
}

TEST_F(Writers, DdsFileHoldsEveryLevelAtItsOffset) {
    for (uint32_t code : {1u, 21u, 0u, 80u}) {
        SCOPED_TRACE(code);
        const HostFormat& f = hostFormat(code);
        const uint32_t levels = fullChainLevels(32, 8);  // 6
        const std::vector<LevelLayout> l = levelLayouts(f, 32, 8, levels);
        std::vector<uint8_t> data(l.back().offset + l.back().size());
        for (uint32_t k = 0; k < levels; ++k) memset(&data[l[k].offset], int(0xA0 + k), l[k].size());
        std::string error;
        ASSERT_TRUE(writeDds(path("a.dds"), f, 32, 8, levels, data.data(), data.size(), error)) << error;
        const std::vector<uint8_t> file = readAll(path("a.dds"));
        ASSERT_EQ(file.size(), 128 + data.size());
        for (uint32_t k = 0; k < levels; ++k) {
            EXPECT_EQ(file[128 + l[k].offset], 0xA0 + k) << k;
            EXPECT_EQ(file[128 + l[k].offset + l[k].size() - 1], 0xA0 + k) << k;
        }
        // a buffer shorter than its levels is refused, not read past
        EXPECT_FALSE(writeDds(path("b.dds"), f, 32, 8, levels, data.data(), data.size() - 1, error));
    }
}

TEST_F(Writers, OutputFilesChooseKindsReorderChannelsAndNameLevels) {
    // RGBA8 4 x 2, full chain of 3 levels, delivered in B,G,R,A order (0xC6).
    std::vector<uint8_t> buf((8 + 2 + 1) * 4);
    for (size_t p = 0; p < buf.size(); p += 4) { buf[p] = 30; buf[p + 1] = 20; buf[p + 2] = 10; buf[p + 3] = 255; }
    MorvaOutputResult r{};
    r.buffer = buf.data();
    r.width = 4;
    r.height = 2;
    r.outputFormat = 0;
    r.channelOrder = 0xC6;
    r.mipmapCount = 3;
    std::vector<std::string> written;
    std::string error;
    ASSERT_TRUE(writeOutput(path("o"), r, FileKind::Auto, true, written, error)) << error;
    EXPECT_EQ(written, (std::vector<std::string>{path("o.png"), path("o.mip1.png"), path("o.mip2.png")}));
    LoadedImage img;
    ASSERT_TRUE(readPng(path("o.mip1.png"), img, error)) << error;
    EXPECT_EQ(img.width, 2u);
    EXPECT_EQ(img.pixels, (std::vector<uint8_t>{10, 20, 30, 255, 10, 20, 30, 255}));

    EXPECT_EQ(autoFileKind(1), FileKind::Dds);
    EXPECT_EQ(autoFileKind(28), FileKind::Png);
    EXPECT_EQ(autoFileKind(92), FileKind::Exr);
    // block formats only go to DDS; float formats not to PNG
    r.outputFormat = 1;
    r.channelOrder = 0;
    EXPECT_FALSE(writeOutput(path("p"), r, FileKind::Png, false, written, error));
    EXPECT_NE(error.find("DDS"), std::string::npos) << error;
    r.outputFormat = 76;
    EXPECT_FALSE(writeOutput(path("q"), r, FileKind::Png, false, written, error));
    r.buffer = nullptr;
    EXPECT_FALSE(writeOutput(path("r"), r, FileKind::Auto, false, written, error));
}
