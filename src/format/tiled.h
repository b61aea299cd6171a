// Pixel formats and the tiled pixel layout, as package code and the package compiler address them:
// 16 x 16 tiles, each four vertical strips of 4 pixels by 16 rows.
#pragma once
#include <cstddef>
#include <cstdint>

namespace morva {

enum PixelFormat : uint8_t {
    FormatL8 = 0, FormatL16 = 1, FormatRGBA8 = 2, FormatRGBA16 = 3, FormatL16F = 4, FormatL32F = 5,
    FormatRGBA16F = 6, FormatRGBA32F = 7, FormatBC1 = 8, FormatBC2 = 9, FormatBC3 = 10, FormatBC4 = 11,
    FormatBC5 = 12,
};

// formatByte bit 5: row-major host layout with full-range 16-bit values.
constexpr uint8_t HostFormFlag = 0x20;
constexpr uint8_t PixelFormatMask = 0x1F;

// log2 of the bits per pixel of every PixelFormat code 0..31.
constexpr uint8_t kLog2Bpp[32] = {3, 4, 5, 6, 4, 5, 6, 7, 2, 3, 3, 2, 3, 0, 0, 0,
                                  2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Bytes an image of the given shape holds: 1 << (log2Bpp + log2Width + log2Height - 3).
inline size_t imageBytes(uint32_t format, uint32_t log2W, uint32_t log2H) {
    int shift = int(kLog2Bpp[format & PixelFormatMask]) + int(log2W) + int(log2H) - 3;
    return shift < 0 ? 0 : size_t(1) << shift;
}
// Index of pixel (x, y) inside its 16 x 16 tile: four vertical strips of 4 pixels, 16 rows each.
inline uint32_t pixelInTile(uint32_t x, uint32_t y) {
    return ((x >> 2) & 3) * 64 + (y & 15) * 4 + (x & 3);
}

// Pixel index of (x, y) in a tiled image of width 1 << log2W.
inline size_t tiledPixelIndex(uint32_t x, uint32_t y, uint32_t log2W) {
    return (size_t(y >> 4) << (log2W + 4)) + size_t(x >> 4) * 256 + pixelInTile(x, y);
}

}  // namespace morva
