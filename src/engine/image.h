// Image headers and tile addresses shared by every kernel.
#pragma once
#include <cstddef>
#include <cstdint>

#include "format/tiled.h"

namespace morva {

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

inline size_t imageBytes(const ImageBuffer* img) {
    return imageBytes(img->formatByte, img->log2Width, img->log2Height);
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
