// Colour conversion and the MCU writers that place decoded samples in the tiled layout.
#include <emmintrin.h>

#include "codecs/jpeg_internal.h"

namespace morva::jpeg {

namespace {
inline uint8_t clampByte(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }
inline uint8_t* rgbaAt(uint8_t* tile, uint32_t x, uint32_t y) { return tile + size_t(pixelInTile(x, y)) * 4; }
}  // namespace

void yccToRgb(int y, int cb, int cr, uint8_t rgb[3]) {
    cb -= 128;
    cr -= 128;
    rgb[0] = clampByte((256 * y + 128 + 359 * cr) >> 8);
    rgb[1] = clampByte((256 * y + 128 - 88 * cb - 183 * cr) >> 8);
    rgb[2] = clampByte((256 * y + 128 + 454 * cb) >> 8);
}

void writeColour16Reference(const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, uint8_t* tile) {
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            const uint8_t* block = luma + ((y >> 3) * 2 + (x >> 3)) * 64;
            uint32_t c = (y >> 1) * 8 + (x >> 1);
            uint8_t* px = rgbaAt(tile, x, y);
            yccToRgb(block[(y & 7) * 8 + (x & 7)], cb[c], cr[c], px);
            px[3] = 255;
        }
}

void writeColour8Reference(const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, uint8_t* tile,
                           uint32_t qx, uint32_t qy) {
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
            uint32_t i = y * 8 + x;
            uint8_t* px = rgbaAt(tile, qx + x, qy + y);
            yccToRgb(luma[i], cb[i], cr[i], px);
            px[3] = 255;
        }
}

void writeGrey8Reference(const uint8_t* samples, uint8_t* tile, uint32_t qx, uint32_t qy) {
    auto* out = reinterpret_cast<uint16_t*>(tile);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
            uint32_t v = samples[y * 8 + x];
            out[pixelInTile(qx + x, qy + y)] = uint16_t((v << 7) | v);
        }
}

void writeAlpha8Reference(const uint8_t* samples, uint8_t* tile, uint32_t qx, uint32_t qy) {
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) rgbaAt(tile, qx + x, qy + y)[3] = samples[y * 8 + x];
}

namespace {

// Eight pixels of colour conversion in 16-bit lanes. Each product is split so that no lane
// overflows: (256 Y + 128 + 359 Cr) >> 8 = Y + Cr + ((103 Cr + 128) >> 8) because 256 (Y + Cr) is
// a multiple of 256; likewise G with -183 = -256 + 73 and B with 454 = 512 - 58.
inline void ycc8(__m128i y, __m128i cb, __m128i cr, __m128i& r, __m128i& g, __m128i& b) {
    const __m128i c128 = _mm_set1_epi16(128);
    cb = _mm_sub_epi16(cb, c128);
    cr = _mm_sub_epi16(cr, c128);
    __m128i tr = _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(cr, _mm_set1_epi16(103)), c128), 8);
    r = _mm_add_epi16(_mm_add_epi16(y, cr), tr);
    __m128i tg = _mm_sub_epi16(_mm_mullo_epi16(cr, _mm_set1_epi16(73)), _mm_mullo_epi16(cb, _mm_set1_epi16(88)));
    tg = _mm_srai_epi16(_mm_add_epi16(tg, c128), 8);
    g = _mm_add_epi16(_mm_sub_epi16(y, cr), tg);
    __m128i tb = _mm_srai_epi16(_mm_sub_epi16(c128, _mm_mullo_epi16(cb, _mm_set1_epi16(58))), 8);
    b = _mm_add_epi16(_mm_add_epi16(y, _mm_add_epi16(cb, cb)), tb);
}

// Sixteen pixels (bytes) to RGBA: four 16-byte units of four pixels each.
inline void convert16(__m128i y, __m128i cb, __m128i cr, __m128i px[4]) {
    const __m128i z = _mm_setzero_si128();
    __m128i r0, g0, b0, r1, g1, b1;
    ycc8(_mm_unpacklo_epi8(y, z), _mm_unpacklo_epi8(cb, z), _mm_unpacklo_epi8(cr, z), r0, g0, b0);
    ycc8(_mm_unpackhi_epi8(y, z), _mm_unpackhi_epi8(cb, z), _mm_unpackhi_epi8(cr, z), r1, g1, b1);
    __m128i r = _mm_packus_epi16(r0, r1), g = _mm_packus_epi16(g0, g1), b = _mm_packus_epi16(b0, b1);
    const __m128i a = _mm_set1_epi8(-1);
    __m128i rgLo = _mm_unpacklo_epi8(r, g), rgHi = _mm_unpackhi_epi8(r, g);
    __m128i baLo = _mm_unpacklo_epi8(b, a), baHi = _mm_unpackhi_epi8(b, a);
    px[0] = _mm_unpacklo_epi16(rgLo, baLo);
    px[1] = _mm_unpackhi_epi16(rgLo, baLo);
    px[2] = _mm_unpacklo_epi16(rgHi, baHi);
    px[3] = _mm_unpackhi_epi16(rgHi, baHi);
}

inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Byte offset of the 16-byte unit holding pixels x..x+3 (x a multiple of 4) of row y in an RGBA8
// tile: strips of 4 pixels are 64 pixels apart, rows 4 pixels apart.
inline uint32_t rgbaUnit(uint32_t x, uint32_t y) { return ((x >> 2) * 64 + y * 4) * 4; }

}  // namespace

void writeColour16Sse2(const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, uint8_t* tile) {
    for (uint32_t y = 0; y < 16; ++y) {
        const uint8_t* left = luma + (y >> 3) * 128 + (y & 7) * 8;
        __m128i yv = _mm_unpacklo_epi64(load8(left), load8(left + 64));
        // Each chroma sample covers two pixels of this row (and of the next).
        __m128i cbv = load8(cb + (y >> 1) * 8), crv = load8(cr + (y >> 1) * 8);
        cbv = _mm_unpacklo_epi8(cbv, cbv);
        crv = _mm_unpacklo_epi8(crv, crv);
        __m128i px[4];
        convert16(yv, cbv, crv, px);
        for (uint32_t s = 0; s < 4; ++s) store16(tile + rgbaUnit(s * 4, y), px[s]);
    }
}

void writeColour8Sse2(const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, uint8_t* tile,
                      uint32_t qx, uint32_t qy) {
    for (uint32_t y = 0; y < 8; y += 2) {
        auto two = [&](const uint8_t* p) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + y * 8));
        };
        __m128i px[4];
        convert16(two(luma), two(cb), two(cr), px); // row y pixels 0..7, then row y + 1
        store16(tile + rgbaUnit(qx, qy + y), px[0]);
        store16(tile + rgbaUnit(qx + 4, qy + y), px[1]);
        store16(tile + rgbaUnit(qx, qy + y + 1), px[2]);
        store16(tile + rgbaUnit(qx + 4, qy + y + 1), px[3]);
    }
}

void writeGrey8Sse2(const uint8_t* samples, uint8_t* tile, uint32_t qx, uint32_t qy) {
    const __m128i z = _mm_setzero_si128();
    for (uint32_t y = 0; y < 8; y += 2) {
        __m128i r0 = _mm_unpacklo_epi8(load8(samples + y * 8), z);
        __m128i r1 = _mm_unpacklo_epi8(load8(samples + y * 8 + 8), z);
        r0 = _mm_or_si128(_mm_slli_epi16(r0, 7), r0);
        r1 = _mm_or_si128(_mm_slli_epi16(r1, 7), r1);
        // An L16 unit holds 4 pixels of two consecutive rows.
        uint32_t base = (qx >> 2) * 64 + (qy + y) * 4;
        store16(tile + base * 2, _mm_unpacklo_epi64(r0, r1));
        store16(tile + (base + 64) * 2, _mm_unpackhi_epi64(r0, r1));
    }
}

void writeAlpha8Sse2(const uint8_t* samples, uint8_t* tile, uint32_t qx, uint32_t qy) {
    const __m128i z = _mm_setzero_si128(), keep = _mm_set1_epi32(0x00FFFFFF);
    for (uint32_t y = 0; y < 8; ++y) {
        __m128i a16 = _mm_unpacklo_epi8(load8(samples + y * 8), z);
        __m128i a0 = _mm_slli_epi32(_mm_unpacklo_epi16(a16, z), 24);
        __m128i a1 = _mm_slli_epi32(_mm_unpackhi_epi16(a16, z), 24);
        uint8_t* u0 = tile + rgbaUnit(qx, qy + y);
        uint8_t* u1 = tile + rgbaUnit(qx + 4, qy + y);
        store16(u0, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<__m128i*>(u0)), keep), a0));
        store16(u1, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<__m128i*>(u1)), keep), a1));
    }
}

}  // namespace morva::jpeg
