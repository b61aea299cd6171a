/*
 * Turns a rendered output into packed 8-bit RGBA rows for display. displayPixels() works out where
 * level 0 lies in the buffer and sizes the result, then takes one of three ways: decodeBlocks()
 * for block formats, a plain row copy for data that is already 8-bit RGBA, or a conversion sample
 * by sample through sampleAt() and unit8(). Source rows are found through the layout's pitch,
 * while the result has no gaps between its rows.
 */
#include "serve_pixels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "formats.h"

namespace morva::tool {

namespace {

uint8_t unit8(float v) {
    if (!(v > 0)) return 0;  // NaN too
    if (v >= 1) return 255;
    // The added 0.5 makes the cast round to nearest: 0.5 becomes 127.5 + 0.5 = 128.
    return uint8_t(v * 255.0f + 0.5f);
}

float halfToFloat(uint16_t h) {
    const uint32_t sign = uint32_t(h >> 15) << 31, exp = (h >> 10) & 0x1F, man = h & 0x3FF;
    uint32_t bits;
    if (exp == 0) {
        if (man == 0) {
            bits = sign;
        } else {  // subnormal: value = man * 2^-24
            const float f = float(man) * (1.0f / 16777216.0f);
            return sign ? -f : f;
        }
    } else if (exp == 31) {
        // Infinity and NaN: the mantissa is kept, so a NaN stays a NaN and unit8() turns it into
        // 0.
        bits = sign | 0x7F800000u | (man << 13);
    } else {
        // The exponent moves from bias 15 to bias 127, hence 112: 0x3C00 has exponent 15, which
        // becomes 127, the float 1.0.
        bits = sign | ((exp + 112) << 23) | (man << 13);
    }
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

float sampleAt(const uint8_t* p, Sample s) {
    switch (s) {
        case Sample::U8: return p[0] / 255.0f;
        case Sample::U16: {
            uint16_t v;
            // Copied out with memcpy, so p need not be aligned for its type.
            memcpy(&v, p, 2);
            return v / 65535.0f;
        }
        case Sample::Half: {
            uint16_t v;
            memcpy(&v, p, 2);
            return halfToFloat(v);
        }
        case Sample::Float: {
            float v;
            memcpy(&v, p, 4);
            return v;
        }
        default: return 0;
    }
}

size_t sampleBytes(Sample s) {
    switch (s) {
        case Sample::U8: return 1;
        case Sample::U16:
        case Sample::Half: return 2;
        // Float falls here. Block formats do not reach this function, since displayPixels() hands
        // them to decodeBlocks() first.
        default: return 4;
    }
}

// The 4 x 4 colours of a BC1 colour block (`fourColours`: BC2 and BC3 never use the three-colour mode).
void colourBlock(const uint8_t* b, bool fourColours, uint8_t out[16][4]) {
    const uint16_t c0 = uint16_t(b[0] | b[1] << 8), c1 = uint16_t(b[2] | b[3] << 8);
    uint8_t pal[4][4];
    auto expand = [](uint16_t c, uint8_t* o) {
        o[0] = uint8_t(((c >> 11) & 31) * 255 / 31);
        o[1] = uint8_t(((c >> 5) & 63) * 255 / 63);
        o[2] = uint8_t((c & 31) * 255 / 31);
        o[3] = 255;
    };
    expand(c0, pal[0]);
    expand(c1, pal[1]);
    // The order of the two end colours picks the mode: with c0 <= c1 a BC1 block has one halfway
    // colour, and index 3 is transparent black.
    const bool four = fourColours || c0 > c1;
    for (int k = 0; k < 3; ++k) {
        // With ends 255 and 0, four-colour mode gives 170 and 85 between them, three-colour mode
        // 127.
        pal[2][k] = uint8_t(four ? (2 * pal[0][k] + pal[1][k]) / 3 : (pal[0][k] + pal[1][k]) / 2);
        pal[3][k] = uint8_t(four ? (pal[0][k] + 2 * pal[1][k]) / 3 : 0);
    }
    pal[2][3] = 255;
    pal[3][3] = four ? 255 : 0;
    const uint32_t bits = uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
    // Two bits per pixel, the lowest bits for the top left one, going along the rows.
    for (int i = 0; i < 16; ++i) memcpy(out[i], pal[(bits >> (2 * i)) & 3], 4);
}

// The 16 values of a BC4 (or BC3 alpha) block.
void valueBlock(const uint8_t* b, uint8_t out[16]) {
    uint8_t v[8];
    v[0] = b[0];
    v[1] = b[1];
    if (v[0] > v[1]) {
        // Six steps between the ends: 255 and 0 give 218 for k = 1. The other branch makes four
        // steps and spends the last two indices on exact 0 and 255.
        for (int k = 1; k < 7; ++k) v[k + 1] = uint8_t(((7 - k) * v[0] + k * v[1]) / 7);
    } else {
        for (int k = 1; k < 5; ++k) v[k + 1] = uint8_t(((5 - k) * v[0] + k * v[1]) / 5);
        v[6] = 0;
        v[7] = 255;
    }
    uint64_t bits = 0;
    for (int k = 0; k < 6; ++k) bits |= uint64_t(b[2 + k]) << (8 * k);
    // Three bits per pixel, 48 in all, gathered from the six bytes after the two ends.
    for (int i = 0; i < 16; ++i) out[i] = v[(bits >> (3 * i)) & 7];
}

void decodeBlocks(const HostFormat& f, const uint8_t* data, const LevelLayout& l, std::vector<uint8_t>& rgba) {
    // Rounded up to whole blocks: a width of 5 needs 2. `rgba` must already have its full size.
    const size_t across = (l.width + 3) / 4;
    for (size_t by = 0; by < l.rows; ++by)
        for (size_t bx = 0; bx < across; ++bx) {
            const uint8_t* b = data + by * l.pitch + bx * f.unitBytes;
            uint8_t px[16][4];
            if (f.unitBytes == 8 && f.channels == 4) {  // bc1
                colourBlock(b, false, px);
            } else if (f.channels == 1) {  // bc4
                uint8_t v[16];
                valueBlock(b, v);
                for (int i = 0; i < 16; ++i) px[i][0] = px[i][1] = px[i][2] = v[i], px[i][3] = 255;
            } else if (f.channels == 2) {  // bc5: red and green
                uint8_t r[16], g[16];
                valueBlock(b, r);
                valueBlock(b + 8, g);
                for (int i = 0; i < 16; ++i) px[i][0] = r[i], px[i][1] = g[i], px[i][2] = 0, px[i][3] = 255;
            } else {
                // The colour half follows 8 bytes of alpha.
                colourBlock(b + 8, true, px);
                if (f.name[2] == '2') {  // bc2: explicit 4-bit alpha
                    // Two pixels share a byte, low half first. Times 17 spreads 0..15 over the
                    // full range: 15 * 17 = 255.
                    for (int i = 0; i < 16; ++i) px[i][3] = uint8_t(((b[i / 2] >> (4 * (i & 1))) & 15) * 17);
                } else {  // bc3: interpolated alpha
                    uint8_t a[16];
                    valueBlock(b, a);
                    for (int i = 0; i < 16; ++i) px[i][3] = a[i];
                }
            }
            for (int i = 0; i < 16; ++i) {
                const size_t x = bx * 4 + size_t(i % 4), y = by * 4 + size_t(i / 4);
                // Blocks at the right and bottom edges reach past the picture: at width 5 the
                // second block gives just its first column, and the rest would land outside the
                // row.
                if (x < l.width && y < l.height) memcpy(&rgba[(y * l.width + x) * 4], px[i], 4);
            }
        }
}

}  // namespace

bool displayPixels(const MorvaOutputResult& result, std::vector<uint8_t>& rgba) {
    if (!result.buffer || result.width == 0 || result.height == 0) return false;
    const HostFormat& f = hostFormat(result.outputFormat);
    const LevelLayout l = levelLayouts(f, result.width, result.height, 1)[0];
    const auto* data = static_cast<const uint8_t*>(result.buffer);
    // Widened to size_t before multiplying, so large sizes do not wrap in 32 bits.
    rgba.assign(size_t(l.width) * l.height * 4, 0);
    if (f.sample == Sample::Block) {
        decodeBlocks(f, data, l, rgba);
        return true;
    }
    const size_t step = sampleBytes(f.sample);
    for (uint32_t y = 0; y < l.height; ++y) {
        const uint8_t* row = data + y * l.pitch;
        uint8_t* out = &rgba[size_t(y) * l.width * 4];
        if (f.sample == Sample::U8 && f.channels == 4) {
            memcpy(out, row, size_t(l.width) * 4);
            continue;
        }
        for (uint32_t x = 0; x < l.width; ++x, out += 4) {
            const uint8_t* p = row + size_t(x) * step * f.channels;
            if (f.channels == 1) {
                out[0] = out[1] = out[2] = unit8(sampleAt(p, f.sample));
                out[3] = 255;
            } else {
                // Four samples are read per pixel here, so a format that reaches this branch must
                // have four channels.
                for (int c = 0; c < 4; ++c) out[c] = unit8(sampleAt(p + size_t(c) * step, f.sample));
            }
        }
    }
    return true;
}

}  // namespace morva::tool
