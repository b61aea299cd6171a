// Files a user hands the tool, or a graph names, that must be refused with a reason rather than read
// for ever, allocated without bound or stored broken: folders, devices, headers that claim huge
// pictures, JPEG streams that do not decode.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "commands.h"
#include "compile.h"
#include "image_readers.h"
#include "tools/tool_fixture.h"

using namespace morva::tool;

namespace {

struct HostileFiles : morva::tool::test::ScratchDir {
    static void writeBytes(const std::string& p, const std::vector<uint8_t>& b) {
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    static std::vector<uint8_t> be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
    static void chunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
        for (uint8_t x : be32(uint32_t(data.size()))) png.push_back(x);
        const size_t from = png.size();
        png.insert(png.end(), type, type + 4);
        png.insert(png.end(), data.begin(), data.end());
        uint32_t crc = 0xFFFFFFFFu;  // over the type and the data, as libpng checks it
        for (size_t i = from; i < png.size(); ++i) {
            crc ^= png[i];
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
        for (uint8_t x : be32(~crc)) png.push_back(x);
    }
    // A 65536 x 65536 RGBA PNG in 69 bytes: its header and an empty stored zlib block.
    static std::vector<uint8_t> hugePng() {
        std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        std::vector<uint8_t> ihdr = be32(65536);
        for (uint8_t x : be32(65536)) ihdr.push_back(x);
        for (uint8_t x : {8, 6, 0, 0, 0}) ihdr.push_back(uint8_t(x));
        chunk(b, "IHDR", ihdr);
        chunk(b, "IDAT", {0x78, 0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01});
        chunk(b, "IEND", {});
        return b;
    }
    // The example picture with its frame header rewritten to claim 65500 x 65500.
    static std::vector<uint8_t> hugeJpeg() {
        std::vector<uint8_t> b = readAll(MORVA_SOURCE_DIR "/examples/images/hazard.jpg");
        for (size_t i = 2; i + 9 < b.size(); ++i)
            if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC1)) {
                b[i + 5] = 0xFF; b[i + 6] = 0xDC;  // height
                b[i + 7] = 0xFF; b[i + 8] = 0xDC;  // width
                break;
            }
        return b;
    }
    std::string bitmapGraph(const std::string& file) {
        const std::string p = path("g.json");
        writeAll(p, R"({"nodes": [{"name": "b", "type": "bitmap", "file": ")" + file +
                        R"("}], "outputs": [{"id": 1, "node": "b", "format": "rgba8"}]})");
        return p;
    }
};

TEST_F(HostileFiles, PicturesClaimingHugeSizesAreRefusedBeforeAllocating) {
    writeBytes(path("huge.png"), hugePng());
    writeBytes(path("huge.jpg"), hugeJpeg());
    struct Case { const char* file; const char* message; } cases[] = {
        {"huge.png", "more pixels than a 16384 x 16384 picture"},
        {"huge.jpg", "more pixels than a 16384 x 16384 picture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        LoadedImage img;
        std::string error;
        EXPECT_FALSE(readImageFile(path(c.file), img, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_TRUE(img.pixels.empty());
    }
}

TEST_F(HostileFiles, OnlyRegularFilesAreRead) {
    std::vector<uint8_t> bytes;
    GraphNames names;
    std::string error;
    struct Case { std::string file; const char* message; } cases[] = {
        {dir.string(), "is a folder"},
        {"/dev/zero", "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_FALSE(loadPackageFile(c.file, nullptr, bytes, names, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // A graph naming it as a picture: a located error from the compiler, not an endless build.
        EXPECT_FALSE(compileGraphFile(bitmapGraph(c.file), bytes, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_NE(error.find("g.json:1:"), std::string::npos) << error;
    }
}

TEST_F(HostileFiles, EmbeddedJpegsMustDecodeCompletely) {
    const std::vector<uint8_t> good = readAll(MORVA_SOURCE_DIR "/examples/images/hazard.jpg");
    ASSERT_GT(good.size(), 1000u);
    size_t sos = 0;
    for (size_t i = 2; i + 1 < good.size(); ++i)
        if (good[i] == 0xFF && good[i + 1] == 0xDA) { sos = i; break; }
    ASSERT_NE(sos, 0u);
    std::vector<uint8_t> half(good.begin(), good.begin() + good.size() / 2);
    std::vector<uint8_t> noScan(good.begin(), good.begin() + sos);
    noScan.push_back(0xFF);
    noScan.push_back(0xD9);
    writeBytes(path("good.jpg"), good);
    writeBytes(path("half.jpg"), half);
    writeBytes(path("noscan.jpg"), noScan);
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(compileGraphFile(bitmapGraph(path("good.jpg")), bytes, error)) << error;
    for (const char* broken : {"half.jpg", "noscan.jpg"}) {
        SCOPED_TRACE(broken);
        EXPECT_FALSE(compileGraphFile(bitmapGraph(path(broken)), bytes, error));
        EXPECT_NE(error.find("does not decode"), std::string::npos) << error;
    }
}

}  // namespace
