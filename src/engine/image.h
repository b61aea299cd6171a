// Image headers, pixel formats and the tiled layout shared by every kernel.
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

struct ImageBuffer {
    uint8_t* data;      // pixel memory, null until allocated
    uint8_t ownsData;   // 1: data came from the handle's image memory
    uint8_t log2Width;
    uint8_t log2Height;
    uint8_t formatByte; // bits 0..4 PixelFormat, bit 5 host form, bits 6..7 carried along
    uint32_t refCount;
};

// Stands for an absent operand in jobs: never counted, never released, no pixels.
extern ImageBuffer emptyImage;

inline uint32_t imageFormat(const ImageBuffer* img) { return img->formatByte & PixelFormatMask; }
inline bool isHostForm(const ImageBuffer* img) { return (img->formatByte & HostFormFlag) != 0; }
inline uint32_t log2Bpp(const ImageBuffer* img) { return kLog2Bpp[imageFormat(img)]; }
inline uint32_t imageWidth(const ImageBuffer* img) { return 1u << img->log2Width; }
inline uint32_t imageHeight(const ImageBuffer* img) { return 1u << img->log2Height; }

// Bytes an image of the given shape holds: 1 << (log2Bpp + log2Width + log2Height - 3).
inline size_t imageBytes(uint32_t format, uint32_t log2W, uint32_t log2H) {
    int shift = int(kLog2Bpp[format & PixelFormatMask]) + int(log2W) + int(log2H) - 3;
    return shift < 0 ? 0 : size_t(1) << shift;
}
inline size_t imageBytes(const ImageBuffer* img) {
    return imageBytes(img->formatByte, img->log2Width, img->log2Height);
}

// Index of pixel (x, y) inside its 16 x 16 tile: four vertical strips of 4 pixels, 16 rows each.
inline uint32_t pixelInTile(uint32_t x, uint32_t y) {
    return ((x >> 2) & 3) * 64 + (y & 15) * 4 + (x & 3);
}

// Pixel index of (x, y) in a tiled image of width 1 << log2W.
inline size_t tiledPixelIndex(uint32_t x, uint32_t y, uint32_t log2W) {
    return (size_t(y >> 4) << (log2W + 4)) + size_t(x >> 4) * 256 + pixelInTile(x, y);
}

// Address of tile (tx, ty) in a tiled image.
inline uint8_t* tileAddress(const ImageBuffer* img, uint32_t tx, uint32_t ty) {
    size_t pixel = (size_t(ty) << (img->log2Width + 4)) + size_t(tx) * 256;
    int shift = int(log2Bpp(img)) - 3;
    return img->data + (shift >= 0 ? pixel << shift : pixel >> -shift);
}

// tileAddress for every tile of one image as a base and two strides (a tile is 256 pixels, a row of
// tiles 16 image rows, both whole bytes for every format), worked out once for a run of tiles; null
// for an image without pixels.
struct TileWalk {
    uint8_t* base;
    size_t rowBytes, tileBytes;
    uint8_t* at(uint32_t tx, uint32_t ty) const { return base ? base + ty * rowBytes + tx * tileBytes : nullptr; }
};
inline TileWalk tileWalk(const ImageBuffer* img) {
    if (!img->data) return {nullptr, 0, 0};
    const size_t rowPixels = size_t(1) << (img->log2Width + 4), tilePixels = 256;
    const int shift = int(log2Bpp(img)) - 3;
    if (shift >= 0) return {img->data, rowPixels << shift, tilePixels << shift};
    return {img->data, rowPixels >> -shift, tilePixels >> -shift};
}

}  // namespace morva
