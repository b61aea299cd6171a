#include <cerrno>
#include <cstdio>
#include <cstring>

#include "image_writers.h"

namespace morva::tool {

namespace {

// Header flags and capability bits of the DDS format.
constexpr uint32_t kCaps = 0x1, kHeight = 0x2, kWidth = 0x4, kPitch = 0x8, kPixelFormat = 0x1000,
                   kMipMapCount = 0x20000, kLinearSize = 0x80000;
constexpr uint32_t kPfAlphaPixels = 0x1, kPfFourCC = 0x4, kPfRgb = 0x40, kPfLuminance = 0x20000;
constexpr uint32_t kCapsComplex = 0x8, kCapsTexture = 0x1000, kCapsMipMap = 0x400000;

constexpr uint32_t fourCC(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

struct PixelFormat {
    uint32_t flags, fourCC, bits, r, g, b, a;
};

// Block formats by their customary four-character codes; 16-bit and float formats by the numeric
// codes DDS readers know for them (R16F 111, R32F 114, ABGR16 36, ABGR16F 113, ABGR32F 116, all
// with R in the lowest bytes, as the engine delivers them).
PixelFormat pixelFormatOf(const HostFormat& f) {
    switch (f.code) {
        case 1: return {kPfFourCC, fourCC("DXT1"), 0, 0, 0, 0, 0};
        case 5: case 9: return {kPfFourCC, fourCC("DXT3"), 0, 0, 0, 0, 0};
        case 13: case 17: return {kPfFourCC, fourCC("DXT5"), 0, 0, 0, 0, 0};
        case 25: return {kPfFourCC, fourCC("ATI1"), 0, 0, 0, 0, 0};
        case 21: return {kPfFourCC, fourCC("ATI2"), 0, 0, 0, 0, 0};
        case 12: return {kPfLuminance, 0, 8, 0xFF, 0, 0, 0};
        case 28: return {kPfLuminance, 0, 16, 0xFFFF, 0, 0, 0};
        case 92: return {kPfFourCC, 111, 0, 0, 0, 0, 0};
        case 76: return {kPfFourCC, 114, 0, 0, 0, 0, 0};
        case 16: return {kPfFourCC, 36, 0, 0, 0, 0, 0};
        case 80: return {kPfFourCC, 113, 0, 0, 0, 0, 0};
        case 64: return {kPfFourCC, 116, 0, 0, 0, 0, 0};
        default: return {kPfRgb | kPfAlphaPixels, 0, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000u};
    }
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = uint8_t(v >> (8 * k));
}

}  // namespace

std::vector<uint8_t> ddsHeader(const HostFormat& format, uint32_t width, uint32_t height, uint32_t levels) {
    std::vector<uint8_t> h(128, 0);
    memcpy(h.data(), "DDS ", 4);
    const bool block = format.sample == Sample::Block;
    const std::vector<LevelLayout> layout = levelLayouts(format, width, height, 1);
    uint32_t flags = kCaps | kHeight | kWidth | kPixelFormat | (block ? kLinearSize : kPitch);
    if (levels > 1) flags |= kMipMapCount;
    put32(h, 4, 124);
    put32(h, 8, flags);
    put32(h, 12, height);
    put32(h, 16, width);
    put32(h, 20, uint32_t(block ? layout[0].size() : layout[0].pitch));
    put32(h, 28, levels);
    const PixelFormat pf = pixelFormatOf(format);
    put32(h, 76, 32);
    put32(h, 80, pf.flags);
    put32(h, 84, pf.fourCC);
    put32(h, 88, pf.bits);
    put32(h, 92, pf.r);
    put32(h, 96, pf.g);
    put32(h, 100, pf.b);
    put32(h, 104, pf.a);
    put32(h, 108, kCapsTexture | (levels > 1 ? kCapsComplex | kCapsMipMap : 0));
    return h;
}

bool writeDds(const std::string& path, const HostFormat& format, uint32_t width, uint32_t height, uint32_t levels,
              const uint8_t* data, size_t size, std::string& error) {
    if (width == 0 || height == 0 || levels == 0 || !data) {
        error = "the image is empty";
        return false;
    }
    const std::vector<LevelLayout> layout = levelLayouts(format, width, height, levels);
    const size_t need = layout.back().offset + layout.back().size();
    if (size < need) {
        error = "the output holds " + std::to_string(size) + " bytes, its levels need " + std::to_string(need);
        return false;
    }
    const std::vector<uint8_t> header = ddsHeader(format, width, height, levels);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        error = "cannot open " + path + " for writing: " + strerror(errno);
        return false;
    }
    const bool wrote = fwrite(header.data(), 1, header.size(), f) == header.size() && fwrite(data, 1, need, f) == need;
    const int saved = errno;
    if (fclose(f) != 0 || !wrote) {
        error = "cannot write " + path + ": " + strerror(wrote ? errno : saved);
        return false;
    }
    return true;
}

}  // namespace morva::tool
