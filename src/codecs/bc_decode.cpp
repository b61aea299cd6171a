// BC1 to BC5 decoders with the engine's own interpolation: the inner colours use a shift-and-round
// approximation of 2/3 (about 21/32), the value levels exact integer division.
#include <cstring>

#include "codecs/bc.h"

namespace morva::bc {
namespace {

inline uint32_t load16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }
inline uint32_t load32(const uint8_t* p) { return load16(p) | (load16(p + 2) << 16); }

// The four RGBA colours of a colour block.
void colourPalette(const uint8_t* in, uint8_t pal[4][4]) {
    const uint32_t c0 = load16(in), c1 = load16(in + 2);
    const uint32_t e0[3] = {expand5(c0 >> 11), expand6((c0 >> 5) & 63), expand5(c0 & 31)};
    const uint32_t e1[3] = {expand5(c1 >> 11), expand6((c1 >> 5) & 63), expand5(c1 & 31)};
    for (int c = 0; c < 3; ++c) {
        pal[0][c] = uint8_t(e0[c]);
        pal[1][c] = uint8_t(e1[c]);
    }
    pal[0][3] = pal[1][3] = 255;
    if (c0 > c1) {
        for (int c = 0; c < 3; ++c) {
            uint32_t h = e0[c] > e1[c] ? e0[c] : e1[c], l = e0[c] > e1[c] ? e1[c] : e0[c];
            uint32_t j = h - l;
            uint32_t u1 = (j + 1) >> 1, u2 = (u1 + 1) >> 1, u3 = (j + u2 + 1) >> 1, u4 = (u3 + 1) >> 1;
            uint32_t k = (j + u4 + 1) >> 1;
            uint32_t x = h - k, y = l + k;
            uint32_t big = x > y ? x : y, small = x > y ? y : x;
            pal[2][c] = uint8_t(e0[c] > e1[c] ? big : small);
            pal[3][c] = uint8_t(e0[c] > e1[c] ? small : big);
        }
        pal[2][3] = pal[3][3] = 255;
    } else {
        for (int c = 0; c < 3; ++c) pal[2][c] = uint8_t((e0[c] + e1[c] + 1) >> 1);
        pal[2][3] = 255;
        memset(pal[3], 0, 4);
    }
}

// The eight levels of a value block.
void valuePalette(const uint8_t* in, uint8_t levels[8]) {
    const int a0 = in[0], a1 = in[1];
    levels[0] = uint8_t(a0);
    levels[1] = uint8_t(a1);
    if (a0 > a1) {
        for (int i = 2; i < 8; ++i) levels[i] = uint8_t(a0 + (a1 - a0) * (i - 1) / 7);
    } else {
        for (int i = 2; i < 6; ++i) levels[i] = uint8_t(a0 + (a1 - a0) * (i - 1) / 5);
        levels[6] = 0;
        levels[7] = 255;
    }
}

inline uint64_t valueIndices(const uint8_t* in) {
    uint64_t bits = 0;
    for (int i = 0; i < 6; ++i) bits |= uint64_t(in[2 + i]) << (8 * i);
    return bits;
}

// Colour half into RGBA pixels; the alpha of each pixel is the palette's (255, or 0 for the
// transparent colour of a three-colour block).
void decodeColour(const uint8_t* in, uint8_t* px) {
    uint8_t pal[4][4];
    colourPalette(in, pal);
    const uint32_t idx = load32(in + 4);
    for (int i = 0; i < 16; ++i) memcpy(px + 4 * i, pal[(idx >> (2 * i)) & 3], 4);
}

void decodeValue(const uint8_t* in, uint8_t* px, int channel) {
    uint8_t levels[8];
    valuePalette(in, levels);
    const uint64_t idx = valueIndices(in);
    for (int i = 0; i < 16; ++i) px[4 * i + channel] = levels[(idx >> (3 * i)) & 7];
}

}  // namespace

void decodeBlock(Format f, const uint8_t* in, uint8_t* px) {
    switch (f) {
    case BC1:
        decodeColour(in, px);
        break;
    case BC2: {
        decodeColour(in + 8, px);
        uint64_t alpha = 0;
        for (int i = 0; i < 8; ++i) alpha |= uint64_t(in[i]) << (8 * i);
        for (int i = 0; i < 16; ++i) px[4 * i + 3] &= uint8_t(((alpha >> (4 * i)) & 15) * 17);
        break;
    }
    case BC3: {
        decodeColour(in + 8, px);
        uint8_t levels[8];
        valuePalette(in, levels);
        const uint64_t idx = valueIndices(in);
        for (int i = 0; i < 16; ++i) px[4 * i + 3] &= levels[(idx >> (3 * i)) & 7];
        break;
    }
    case BC4:
        decodeValue(in, px, 0);
        for (int i = 0; i < 16; ++i) {
            px[4 * i + 1] = px[4 * i + 2] = px[4 * i];
            px[4 * i + 3] = 255;
        }
        break;
    case BC5:
        decodeValue(in, px, 0);
        decodeValue(in + 8, px, 1);
        for (int i = 0; i < 16; ++i) {
            px[4 * i + 2] = 0;
            px[4 * i + 3] = 255;
        }
        break;
    }
}

void decodeTiles(Format f, const ImageBuffer* blocks, ImageBuffer* rgba, uint32_t x0, uint32_t y0, uint32_t x1,
                 uint32_t y1) {
    const uint32_t bytes = blockBytes(f);
    const size_t pitch = (size_t(1) << (rgba->log2Width - 2)) * bytes;
    for (uint32_t ty = y0; ty < y1; ++ty)
        for (uint32_t tx = x0; tx < x1; ++tx) {
            uint8_t* tile = tileAddress(rgba, tx, ty);
            const uint8_t* in = blocks->data + size_t(4 * ty) * pitch + size_t(4 * tx) * bytes;
            // Block (s, r) of the tile is the 64 contiguous bytes of strip s, rows 4r..4r+3.
            for (uint32_t r = 0; r < 4; ++r)
                for (uint32_t s = 0; s < 4; ++s) decodeBlock(f, in + r * pitch + s * bytes, tile + s * 256 + r * 64);
        }
}

}  // namespace morva::bc
