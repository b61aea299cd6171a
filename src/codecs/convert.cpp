// Family 6: layout changes between host form and the tiled layout, and the 8 x 8 table of pixel
// format converters. Each SSE2 routine has its plain scalar reference next to it; the two tables at
// the end hold one or the other.
#include "codecs/convert.h"

#include <emmintrin.h>

#include <cstring>

#include "core/float_bits.h"
#include "engine/image.h"
#include "engine/job.h"
#include "platform/platform.h"

namespace morva {

namespace {

// ---------------------------------------------------------------------------------------------
// Half precision

// 1/65535 to single precision (65537 / 2^32), the scale of a full-range 16-bit value.
const float kInv65535 = floatOf(0x37800080u);
const float kInv765 = 1.0f / 765.0f;
const float kInv255 = 1.0f / 255.0f;

// floatToHalf for four floats known to be finite, non-negative and below 65520, which is all the
// converters ever produce (scaled values of at most 1): no sign, infinity, NaN or overflow to
// handle, so only the rounding steps remain. Results fit packs (at most 0x7BFF).
inline __m128i unitFloatToHalf4(__m128 f) {
    __m128i y = _mm_and_si128(_mm_castps_si128(f), _mm_set1_epi32(int(0xFFFFF000u)));
    y = _mm_castps_si128(_mm_mul_ps(_mm_castsi128_ps(y), _mm_castsi128_ps(_mm_set1_epi32(0x07800000))));
    return _mm_srli_epi32(_mm_add_epi32(y, _mm_set1_epi32(0x1000)), 13);
}
inline __m128i unitHalves8(__m128 lo, __m128 hi) { return _mm_packs_epi32(unitFloatToHalf4(lo), unitFloatToHalf4(hi)); }

inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

inline uint16_t rd16(const uint8_t* p, size_t i) { uint16_t v; memcpy(&v, p + 2 * i, 2); return v; }
inline void wr16(uint8_t* p, size_t i, uint16_t v) { memcpy(p + 2 * i, &v, 2); }
inline void wrF(uint8_t* p, size_t i, float v) { memcpy(p + 4 * i, &v, 4); }

constexpr int kChunk = 256;

// ---------------------------------------------------------------------------------------------
// Converters, scalar references. v: 16-bit L16 value; internal (15-bit) values are widened as
// (v << 1) | (v >> 14) where the converter says so, so 32767 becomes 65535.

inline uint16_t widen(uint16_t v, bool host) { return host ? v : uint16_t((v << 1) | (v >> 14)); }

void l16ToL8Ref(uint8_t* d, const uint8_t* s, bool) {
    for (int i = 0; i < kChunk; ++i) d[i] = uint8_t(rd16(s, i) >> 8);
}
void l16ToRgba8Ref(uint8_t* d, const uint8_t* s, bool host) {
    for (int i = 0; i < kChunk; ++i) {
        uint32_t v = rd16(s, i);
        uint32_t g = host ? v >> 8 : v >> 7;
        if (g > 255) g = 255; // only out-of-range internal values get here
        d[4 * i] = d[4 * i + 1] = d[4 * i + 2] = uint8_t(g);
        d[4 * i + 3] = 255;
    }
}
void l16ToRgba16Ref(uint8_t* d, const uint8_t* s, bool host) {
    for (int i = 0; i < kChunk; ++i) {
        uint16_t w = widen(rd16(s, i), host);
        wr16(d, 4 * i, w); wr16(d, 4 * i + 1, w); wr16(d, 4 * i + 2, w); wr16(d, 4 * i + 3, 0xFFFF);
    }
}
void l16ToL16fRef(uint8_t* d, const uint8_t* s, bool) {
    for (int i = 0; i < kChunk; ++i) wr16(d, i, floatToHalf(float(rd16(s, i)) * kInv65535));
}
void l16ToL32fRef(uint8_t* d, const uint8_t* s, bool) {
    for (int i = 0; i < kChunk; ++i) wrF(d, i, float(rd16(s, i)) * kInv65535);
}
void l16ToRgba16fRef(uint8_t* d, const uint8_t* s, bool host) {
    for (int i = 0; i < kChunk; ++i) {
        uint16_t h = floatToHalf(float(widen(rd16(s, i), host)) * kInv65535);
        wr16(d, 4 * i, h); wr16(d, 4 * i + 1, h); wr16(d, 4 * i + 2, h); wr16(d, 4 * i + 3, 0x3C00);
    }
}
void l16ToRgba32fRef(uint8_t* d, const uint8_t* s, bool host) {
    for (int i = 0; i < kChunk; ++i) {
        float f = float(widen(rd16(s, i), host)) * kInv65535;
        wrF(d, 4 * i, f); wrF(d, 4 * i + 1, f); wrF(d, 4 * i + 2, f); wrF(d, 4 * i + 3, 1.0f);
    }
}

inline uint32_t rgbSum(const uint8_t* s, int i) { return uint32_t(s[4 * i]) + s[4 * i + 1] + s[4 * i + 2]; }

void rgba8ToL8Ref(uint8_t* d, const uint8_t* s, bool) {
    for (int i = 0; i < kChunk; ++i) d[i] = uint8_t((rgbSum(s, i) + 1) / 3);
}
void rgba8ToL16Ref(uint8_t* d, const uint8_t* s, bool) {
    for (int i = 0; i < kChunk; ++i) {
        uint32_t v = (rgbSum(s, i) + 1) * 257 / 3;
        wr16(d, i, uint16_t(v > 65535 ? 65535 : v));
    }
}
void rgba8ToRgba16Ref(uint8_t* d, const uint8_t* s, bool) {
    for (int i = 0; i < 4 * kChunk; ++i) wr16(d, i, uint16_t(s[i] * 257));
}
void rgba8ToL16fRef(uint8_t* d, const uint8_t* s, bool) {
    for (int i = 0; i < kChunk; ++i) wr16(d, i, floatToHalf(float(rgbSum(s, i)) * kInv765));
}
void rgba8ToL32fRef(uint8_t* d, const uint8_t* s, bool) {
    for (int i = 0; i < kChunk; ++i) wrF(d, i, float(rgbSum(s, i)) * kInv765);
}
void rgba8ToRgba16fRef(uint8_t* d, const uint8_t* s, bool) {
    for (int i = 0; i < 4 * kChunk; ++i) wr16(d, i, floatToHalf(float(s[i]) * kInv255));
}
void rgba8ToRgba32fRef(uint8_t* d, const uint8_t* s, bool) {
    for (int i = 0; i < 4 * kChunk; ++i) wrF(d, i, float(s[i]) * kInv255);
}

// ---------------------------------------------------------------------------------------------
// Converters, SSE2.

inline __m128i widen8(__m128i v, bool host) {
    return host ? v : _mm_or_si128(_mm_slli_epi16(v, 1), _mm_srli_epi16(v, 14));
}

void l16ToL8(uint8_t* d, const uint8_t* s, bool) {
    for (int i = 0; i < kChunk; i += 16) {
        __m128i a = _mm_srli_epi16(load(s + 2 * i), 8);
        __m128i b = _mm_srli_epi16(load(s + 2 * i + 16), 8);
        store(d + i, _mm_packus_epi16(a, b));
    }
}
void l16ToRgba8(uint8_t* d, const uint8_t* s, bool host) {
    const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
    for (int i = 0; i < kChunk; i += 8) {
        __m128i v = load(s + 2 * i);
        // Internal values shift by 7; packus caps anything above 255 (only out-of-range inputs).
        v = host ? _mm_srli_epi16(v, 8) : _mm_srli_epi16(v, 7);
        __m128i g = _mm_packus_epi16(v, v);
        __m128i gg = _mm_unpacklo_epi8(g, g);                    // g0 g0 g1 g1 ...
        store(d + 4 * i, _mm_or_si128(_mm_unpacklo_epi16(gg, gg), alpha));
        store(d + 4 * i + 16, _mm_or_si128(_mm_unpackhi_epi16(gg, gg), alpha));
    }
}
// Alpha lanes 3 and 7 set to `a`, all other lanes 0.
inline __m128i alphaLanes(uint16_t a) { return _mm_set_epi16(short(a), 0, 0, 0, short(a), 0, 0, 0); }

// Eight 16-bit greys to eight pixels (R = G = B = grey, A from `alphaMask`) of four 16-bit channels.
inline void greyToRgba16(uint8_t* d, __m128i w, __m128i alphaMask) {
    const __m128i keep = _mm_set_epi16(0, -1, -1, -1, 0, -1, -1, -1);
    __m128i lo = _mm_unpacklo_epi16(w, w), hi = _mm_unpackhi_epi16(w, w);
    auto put = [&](uint8_t* o, __m128i v) { store(o, _mm_or_si128(_mm_and_si128(v, keep), alphaMask)); };
    put(d, _mm_unpacklo_epi32(lo, lo));
    put(d + 16, _mm_unpackhi_epi32(lo, lo));
    put(d + 32, _mm_unpacklo_epi32(hi, hi));
    put(d + 48, _mm_unpackhi_epi32(hi, hi));
}

void l16ToRgba16(uint8_t* d, const uint8_t* s, bool host) {
    const __m128i a = alphaLanes(0xFFFF);
    for (int i = 0; i < kChunk; i += 8) greyToRgba16(d + 8 * i, widen8(load(s + 2 * i), host), a);
}
// Eight 16-bit values scaled to floats in two registers.
inline void scaled16(__m128i v, __m128& lo, __m128& hi, float k) {
    __m128i z = _mm_setzero_si128();
    __m128 kk = _mm_set1_ps(k);
    lo = _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(v, z)), kk);
    hi = _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(v, z)), kk);
}
void l16ToL16f(uint8_t* d, const uint8_t* s, bool) {
    for (int i = 0; i < kChunk; i += 8) {
        __m128 lo, hi;
        scaled16(load(s + 2 * i), lo, hi, kInv65535);
        store(d + 2 * i, unitHalves8(lo, hi));
    }
}
void l16ToL32f(uint8_t* d, const uint8_t* s, bool) {
    for (int i = 0; i < kChunk; i += 8) {
        __m128 lo, hi;
        scaled16(load(s + 2 * i), lo, hi, kInv65535);
        _mm_storeu_ps(reinterpret_cast<float*>(d + 4 * i), lo);
        _mm_storeu_ps(reinterpret_cast<float*>(d + 4 * i + 16), hi);
    }
}
void l16ToRgba16f(uint8_t* d, const uint8_t* s, bool host) {
    const __m128i a = alphaLanes(0x3C00);
    for (int i = 0; i < kChunk; i += 8) {
        __m128 lo, hi;
        scaled16(widen8(load(s + 2 * i), host), lo, hi, kInv65535);
        greyToRgba16(d + 8 * i, unitHalves8(lo, hi), a);
    }
}
// Four floats to four RGBA32F pixels (R = G = B = value, A = 1).
inline void greyToRgba32f(uint8_t* d, __m128 f) {
    const __m128 one = _mm_set_ps(1.0f, 0, 0, 0);
    const __m128 keep = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
    float* o = reinterpret_cast<float*>(d);
    _mm_storeu_ps(o, _mm_or_ps(_mm_and_ps(_mm_shuffle_ps(f, f, 0x00), keep), one));
    _mm_storeu_ps(o + 4, _mm_or_ps(_mm_and_ps(_mm_shuffle_ps(f, f, 0x55), keep), one));
    _mm_storeu_ps(o + 8, _mm_or_ps(_mm_and_ps(_mm_shuffle_ps(f, f, 0xAA), keep), one));
    _mm_storeu_ps(o + 12, _mm_or_ps(_mm_and_ps(_mm_shuffle_ps(f, f, 0xFF), keep), one));
}
void l16ToRgba32f(uint8_t* d, const uint8_t* s, bool host) {
    for (int i = 0; i < kChunk; i += 8) {
        __m128 lo, hi;
        scaled16(widen8(load(s + 2 * i), host), lo, hi, kInv65535);
        greyToRgba32f(d + 16 * i, lo);
        greyToRgba32f(d + 16 * i + 64, hi);
    }
}

// R + G + B of four pixels, in 32-bit lanes.
inline __m128i rgbSum4(__m128i px) {
    const __m128i ff = _mm_set1_epi32(0xFF);
    return _mm_add_epi32(_mm_add_epi32(_mm_and_si128(px, ff), _mm_and_si128(_mm_srli_epi32(px, 8), ff)),
                         _mm_and_si128(_mm_srli_epi32(px, 16), ff));
}
// R + G + B of eight pixels as 16-bit lanes (at most 765). Each pixel becomes the 16-bit pair
// (R + G, B) with A dropped, and one multiply-add sums the pair.
inline __m128i rgbSum8(const uint8_t* s) {
    const __m128i rb = _mm_set1_epi32(0x00FF00FF), g = _mm_set1_epi32(0xFF), one = _mm_set1_epi16(1);
    auto pairs = [&](__m128i px) {
        return _mm_madd_epi16(_mm_add_epi16(_mm_and_si128(px, rb), _mm_and_si128(_mm_srli_epi32(px, 8), g)), one);
    };
    return _mm_packs_epi32(pairs(load(s)), pairs(load(s + 16)));
}
// R + G + B + 1 of eight pixels as 16-bit lanes (at most 766).
inline __m128i rgbSumPlusOne8(const uint8_t* s) { return _mm_add_epi16(rgbSum8(s), _mm_set1_epi16(1)); }
// x / 3 for any 16-bit x: (x * 0xAAAB) >> 17.
inline __m128i div3(__m128i x) { return _mm_srli_epi16(_mm_mulhi_epu16(x, _mm_set1_epi16(short(0xAAAB))), 1); }

void rgba8ToL8(uint8_t* d, const uint8_t* s, bool) {
    for (int i = 0; i < kChunk; i += 16) {
        __m128i a = div3(rgbSumPlusOne8(s + 4 * i)), b = div3(rgbSumPlusOne8(s + 4 * i + 32));
        store(d + i, _mm_packus_epi16(a, b));
    }
}
void rgba8ToL16(uint8_t* d, const uint8_t* s, bool) {
    const __m128i k85 = _mm_set1_epi16(85), twoThirds = _mm_set1_epi16(short(0xAAAB));
    for (int i = 0; i < kChunk; i += 8) {
        __m128i t = rgbSumPlusOne8(s + 4 * i);
        // 257 t / 3 = 85 t + 2 t / 3, and for t <= 766 the high half of t * 0xAAAB is exactly
        // 2 t / 3 rounded down (its error stays below 1/3). The saturating add is the limit to 65535.
        store(d + 2 * i, _mm_adds_epu16(_mm_mullo_epi16(t, k85), _mm_mulhi_epu16(t, twoThirds)));
    }
}
void rgba8ToRgba16(uint8_t* d, const uint8_t* s, bool) {
    for (int i = 0; i < 4 * kChunk; i += 16) {
        __m128i v = load(s + i);
        // A byte paired with itself is the byte times 257.
        store(d + 2 * i, _mm_unpacklo_epi8(v, v));
        store(d + 2 * i + 16, _mm_unpackhi_epi8(v, v));
    }
}
void rgba8ToL16f(uint8_t* d, const uint8_t* s, bool) {
    const __m128 k = _mm_set1_ps(kInv765);
    for (int i = 0; i < kChunk; i += 8) {
        __m128 a = _mm_mul_ps(_mm_cvtepi32_ps(rgbSum4(load(s + 4 * i))), k);
        __m128 b = _mm_mul_ps(_mm_cvtepi32_ps(rgbSum4(load(s + 4 * i + 16))), k);
        store(d + 2 * i, unitHalves8(a, b));
    }
}
void rgba8ToL32f(uint8_t* d, const uint8_t* s, bool) {
    const __m128 k = _mm_set1_ps(kInv765);
    for (int i = 0; i < kChunk; i += 4)
        _mm_storeu_ps(reinterpret_cast<float*>(d + 4 * i), _mm_mul_ps(_mm_cvtepi32_ps(rgbSum4(load(s + 4 * i))), k));
}
// Sixteen bytes scaled by 1/255 into four float registers.
inline void bytesScaled(__m128i v, __m128 out[4]) {
    const __m128i z = _mm_setzero_si128();
    const __m128 k = _mm_set1_ps(kInv255);
    __m128i lo = _mm_unpacklo_epi8(v, z), hi = _mm_unpackhi_epi8(v, z);
    out[0] = _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, z)), k);
    out[1] = _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, z)), k);
    out[2] = _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, z)), k);
    out[3] = _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, z)), k);
}
void rgba8ToRgba16f(uint8_t* d, const uint8_t* s, bool) {
    for (int i = 0; i < 4 * kChunk; i += 16) {
        __m128 f[4];
        bytesScaled(load(s + i), f);
        store(d + 2 * i, unitHalves8(f[0], f[1]));
        store(d + 2 * i + 16, unitHalves8(f[2], f[3]));
    }
}
void rgba8ToRgba32f(uint8_t* d, const uint8_t* s, bool) {
    for (int i = 0; i < 4 * kChunk; i += 16) {
        __m128 f[4];
        bytesScaled(load(s + i), f);
        float* o = reinterpret_cast<float*>(d + 4 * i);
        for (int k = 0; k < 4; ++k) _mm_storeu_ps(o + 4 * k, f[k]);
    }
}

// ---------------------------------------------------------------------------------------------
// The converter table: row = source format, column = target format. Null: the pair is left alone.
// The diagonal is a plain copy of 256 pixels.

using Converter = void (*)(uint8_t* dst, const uint8_t* src, bool hostForm);

const Converter kConverters[8][8] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {l16ToL8, nullptr, l16ToRgba8, l16ToRgba16, l16ToL16f, l16ToL32f, l16ToRgba16f, l16ToRgba32f},
    {rgba8ToL8, rgba8ToL16, nullptr, rgba8ToRgba16, rgba8ToL16f, rgba8ToL32f, rgba8ToRgba16f, rgba8ToRgba32f},
};
// The same with the AVX2 forms where there are any.
const Converter kConvertersAvx2[8][8] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {l16ToL8, nullptr, l16ToRgba8, l16ToRgba16, l16ToL16f, l16ToL32f, l16ToRgba16f, l16ToRgba32f},
    {rgba8ToL8, rgba8ToL16Avx2, nullptr, rgba8ToRgba16, rgba8ToL16f, rgba8ToL32f, rgba8ToRgba16f, rgba8ToRgba32f},
};
const Converter kConvertersRef[8][8] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {l16ToL8Ref, nullptr, l16ToRgba8Ref, l16ToRgba16Ref, l16ToL16fRef, l16ToL32fRef, l16ToRgba16fRef, l16ToRgba32fRef},
    {rgba8ToL8Ref, rgba8ToL16Ref, nullptr, rgba8ToRgba16Ref, rgba8ToL16fRef, rgba8ToL32fRef, rgba8ToRgba16fRef,
     rgba8ToRgba32fRef},
};

bool convertWith(const Converter (&table)[8][8], uint8_t* dst, uint32_t dstFormat, const uint8_t* src,
                 uint32_t srcFormat, bool hostForm) {
    if (dstFormat > 7 || srcFormat > 7) return false;
    if (dstFormat == srcFormat) {
        memcpy(dst, src, size_t(kChunk) << kLog2Bpp[srcFormat] >> 3);
        return true;
    }
    Converter c = table[srcFormat][dstFormat];
    if (!c) return false;
    c(dst, src, hostForm);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Kernels

// Images a kernel of this family may read or write: pixels present, whole tiles, a sane size.
bool usableImage(const ImageBuffer* img) {
    return img && img->data && img->log2Width >= 4 && img->log2Height >= 4 && img->log2Width <= 20 &&
           img->log2Height <= 20;
}

// Both operands of a layout change: same format (`format`), same size.
bool layoutOperands(const KernelJob* job, uint32_t format) {
    const ImageBuffer* t = job->target;
    const ImageBuffer* s = job->source1;
    return usableImage(t) && usableImage(s) && imageFormat(t) == format && imageFormat(s) == format &&
           t->log2Width == s->log2Width && t->log2Height == s->log2Height;
}

// One 16 x 16 tile moved between the tiled image and the row-major image. `host` points at the
// tile's top-left pixel in the row-major image, `stride` is its row length in bytes.
using TileMover = void (*)(uint8_t* tile, uint8_t* host, size_t stride);

void hostToTileL16Ref(uint8_t* tile, uint8_t* host, size_t stride) {
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) wr16(tile, pixelInTile(x, y), uint16_t(rd16(host + y * stride, x) >> 1));
}
void hostToTileRgba8Ref(uint8_t* tile, uint8_t* host, size_t stride) {
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) memcpy(tile + 4 * pixelInTile(x, y), host + y * stride + 4 * x, 4);
}
void tileToHostL16Ref(uint8_t* tile, uint8_t* host, size_t stride) {
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) wr16(host + y * stride, x, uint16_t(rd16(tile, pixelInTile(x, y)) << 1));
}
void tileToHostRgba8Ref(uint8_t* tile, uint8_t* host, size_t stride) {
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) memcpy(host + y * stride + 4 * x, tile + 4 * pixelInTile(x, y), 4);
}

// L16: a 16-byte unit of the tile holds two consecutive rows of one 4-pixel strip (strip s, rows
// r and r + 1 at byte s * 128 + r * 8); a host row of 16 pixels is two 16-byte loads.
void hostToTileL16(uint8_t* tile, uint8_t* host, size_t stride) {
    for (uint32_t r = 0; r < 16; r += 2) {
        const uint8_t* a = host + r * stride;
        const uint8_t* b = a + stride;
        __m128i a0 = load(a), a1 = load(a + 16), b0 = load(b), b1 = load(b + 16);
        uint8_t* t = tile + r * 8;
        store(t, _mm_srli_epi16(_mm_unpacklo_epi64(a0, b0), 1));
        store(t + 128, _mm_srli_epi16(_mm_unpackhi_epi64(a0, b0), 1));
        store(t + 256, _mm_srli_epi16(_mm_unpacklo_epi64(a1, b1), 1));
        store(t + 384, _mm_srli_epi16(_mm_unpackhi_epi64(a1, b1), 1));
    }
}
void tileToHostL16(uint8_t* tile, uint8_t* host, size_t stride) {
    for (uint32_t r = 0; r < 16; r += 2) {
        const uint8_t* t = tile + r * 8;
        __m128i u0 = load(t), u1 = load(t + 128), u2 = load(t + 256), u3 = load(t + 384);
        uint8_t* a = host + r * stride;
        uint8_t* b = a + stride;
        store(a, _mm_slli_epi16(_mm_unpacklo_epi64(u0, u1), 1));
        store(a + 16, _mm_slli_epi16(_mm_unpacklo_epi64(u2, u3), 1));
        store(b, _mm_slli_epi16(_mm_unpackhi_epi64(u0, u1), 1));
        store(b + 16, _mm_slli_epi16(_mm_unpackhi_epi64(u2, u3), 1));
    }
}
// RGBA8: a 16-byte unit is one row of one strip (strip s, row r at byte s * 256 + r * 16).
void hostToTileRgba8(uint8_t* tile, uint8_t* host, size_t stride) {
    for (uint32_t r = 0; r < 16; ++r) {
        const uint8_t* a = host + r * stride;
        uint8_t* t = tile + r * 16;
        store(t, load(a));
        store(t + 256, load(a + 16));
        store(t + 512, load(a + 32));
        store(t + 768, load(a + 48));
    }
}
void tileToHostRgba8(uint8_t* tile, uint8_t* host, size_t stride) {
    for (uint32_t r = 0; r < 16; ++r) {
        uint8_t* a = host + r * stride;
        const uint8_t* t = tile + r * 16;
        store(a, load(t));
        store(a + 16, load(t + 256));
        store(a + 32, load(t + 512));
        store(a + 48, load(t + 768));
    }
}

// Two side-by-side L16 tiles at a time, so each host row gets one whole 64-byte line (two tiles'
// rows) in one go; a tile at a time would leave 16 half-written lines, all in the same cache set
// for power-of-two widths, to be fetched again for the next tile.
void hostToTileBandL16(uint8_t* tiles, uint8_t* host, size_t stride, uint32_t count) {
    uint32_t i = 0;
    for (; i + 2 <= count; i += 2) {
        uint8_t* ta = tiles + size_t(i) * 512;
        uint8_t* ha = host + size_t(i) * 32;
        for (uint32_t r = 0; r < 16; r += 2) {
            const uint8_t* a = ha + r * stride;
            const uint8_t* b = a + stride;
            __m128i a0 = load(a), a1 = load(a + 16), a2 = load(a + 32), a3 = load(a + 48);
            __m128i b0 = load(b), b1 = load(b + 16), b2 = load(b + 32), b3 = load(b + 48);
            uint8_t* t = ta + r * 8;
            store(t, _mm_srli_epi16(_mm_unpacklo_epi64(a0, b0), 1));
            store(t + 128, _mm_srli_epi16(_mm_unpackhi_epi64(a0, b0), 1));
            store(t + 256, _mm_srli_epi16(_mm_unpacklo_epi64(a1, b1), 1));
            store(t + 384, _mm_srli_epi16(_mm_unpackhi_epi64(a1, b1), 1));
            store(t + 512, _mm_srli_epi16(_mm_unpacklo_epi64(a2, b2), 1));
            store(t + 640, _mm_srli_epi16(_mm_unpackhi_epi64(a2, b2), 1));
            store(t + 768, _mm_srli_epi16(_mm_unpacklo_epi64(a3, b3), 1));
            store(t + 896, _mm_srli_epi16(_mm_unpackhi_epi64(a3, b3), 1));
        }
    }
    if (i < count) hostToTileL16(tiles + size_t(i) * 512, host + size_t(i) * 32, stride);
}
void tileToHostBandL16(uint8_t* tiles, uint8_t* host, size_t stride, uint32_t count) {
    uint32_t i = 0;
    for (; i + 2 <= count; i += 2) {
        const uint8_t* ta = tiles + size_t(i) * 512;
        uint8_t* ha = host + size_t(i) * 32;
        for (uint32_t r = 0; r < 16; r += 2) {
            const uint8_t* t = ta + r * 8;
            __m128i u0 = _mm_slli_epi16(load(t), 1), u1 = _mm_slli_epi16(load(t + 128), 1);
            __m128i u2 = _mm_slli_epi16(load(t + 256), 1), u3 = _mm_slli_epi16(load(t + 384), 1);
            __m128i v0 = _mm_slli_epi16(load(t + 512), 1), v1 = _mm_slli_epi16(load(t + 640), 1);
            __m128i v2 = _mm_slli_epi16(load(t + 768), 1), v3 = _mm_slli_epi16(load(t + 896), 1);
            uint8_t* a = ha + r * stride;
            uint8_t* b = a + stride;
            store(a, _mm_unpacklo_epi64(u0, u1));
            store(a + 16, _mm_unpacklo_epi64(u2, u3));
            store(a + 32, _mm_unpacklo_epi64(v0, v1));
            store(a + 48, _mm_unpacklo_epi64(v2, v3));
            store(b, _mm_unpackhi_epi64(u0, u1));
            store(b + 16, _mm_unpackhi_epi64(u2, u3));
            store(b + 32, _mm_unpackhi_epi64(v0, v1));
            store(b + 48, _mm_unpackhi_epi64(v2, v3));
        }
    }
    if (i < count) tileToHostL16(tiles + size_t(i) * 512, host + size_t(i) * 32, stride);
}

// `count` side-by-side tiles of one tile row, one tile at a time.
using BandMover = void (*)(uint8_t* tiles, uint8_t* host, size_t stride, uint32_t count);
template <TileMover Move, uint32_t Log2Bpp>
void eachTile(uint8_t* tiles, uint8_t* host, size_t stride, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        Move(tiles + (size_t(i) * 256 << Log2Bpp >> 3), host + (size_t(i) * 16 << Log2Bpp >> 3), stride);
}

// The band of tiles of a layout change. `toTiled`: the target is the tiled image.
void runLayout(KernelFrame* f, uint32_t format, bool toTiled, BandMover move) {
    if (f->mode != ModeBand && f->mode != ModeInline) return;
    KernelJob* job = f->job;
    if (!layoutOperands(job, format)) return;
    ImageBuffer* tiled = toTiled ? job->target : job->source1;
    ImageBuffer* host = toTiled ? job->source1 : job->target;
    uint32_t cols = imageWidth(tiled) >> 4, rows = imageHeight(tiled) >> 4;
    // An inline call covers the whole image; a band call its rectangle, kept inside the image.
    uint32_t x0 = 0, y0 = 0, x1 = cols, y1 = rows;
    if (f->mode == ModeBand) {
        x0 = f->x0; y0 = f->y0;
        x1 = f->x1 < cols ? f->x1 : cols;
        y1 = f->y1 < rows ? f->y1 : rows;
    }
    if (x0 >= x1) return;
    uint32_t bppShift = log2Bpp(tiled) - 3;
    size_t stride = size_t(imageWidth(host)) << bppShift;
    for (uint32_t ty = y0; ty < y1; ++ty)
        move(tileAddress(tiled, x0, ty), host->data + size_t(ty) * 16 * stride + (size_t(x0) * 16 << bppShift),
             stride, x1 - x0);
}

constexpr uint32_t kL16 = 4, kRgba8 = 5; // log2 of bits per pixel

void kernelHostToTiledL16(KernelFrame* f) {
    runLayout(f, FormatL16, true, processorHasAvx2() ? hostToTileBandL16Avx2 : hostToTileBandL16);
}
void kernelTiledToHostL16(KernelFrame* f) {
    runLayout(f, FormatL16, false, processorHasAvx2() ? tileToHostBandL16Avx2 : tileToHostBandL16);
}
void kernelHostToTiledL16Sse2(KernelFrame* f) { runLayout(f, FormatL16, true, hostToTileBandL16); }
void kernelTiledToHostL16Sse2(KernelFrame* f) { runLayout(f, FormatL16, false, tileToHostBandL16); }
void kernelHostToTiledRgba8(KernelFrame* f) { runLayout(f, FormatRGBA8, true, eachTile<hostToTileRgba8, kRgba8>); }
void kernelTiledToHostRgba8(KernelFrame* f) { runLayout(f, FormatRGBA8, false, eachTile<tileToHostRgba8, kRgba8>); }
void kernelHostToTiledL16Ref(KernelFrame* f) { runLayout(f, FormatL16, true, eachTile<hostToTileL16Ref, kL16>); }
void kernelHostToTiledRgba8Ref(KernelFrame* f) {
    runLayout(f, FormatRGBA8, true, eachTile<hostToTileRgba8Ref, kRgba8>);
}
void kernelTiledToHostL16Ref(KernelFrame* f) { runLayout(f, FormatL16, false, eachTile<tileToHostL16Ref, kL16>); }
void kernelTiledToHostRgba8Ref(KernelFrame* f) {
    runLayout(f, FormatRGBA8, false, eachTile<tileToHostRgba8Ref, kRgba8>);
}

// Format conversion of the 256 pixels of one tile call. The chunk index is the same in source and
// target (the target's width sets it); a chunk that does not lie inside both images is skipped.
void runConvert(KernelFrame* f, const Converter (&table)[8][8]) {
    if (f->mode != ModeTile) return;
    const ImageBuffer* t = f->job->target;
    const ImageBuffer* s = f->job->source1;
    // Inside a tile chain the target tile is a scratch tile and the target has no memory of its own.
    if (!t || !s || !s->data || (!t->data && !f->targetTile)) return;
    uint32_t tf = imageFormat(t), sf = imageFormat(s);
    if (tf > 7 || sf > 7 || t->log2Width > 20 || t->log2Height > 20 || s->log2Width > 20 || s->log2Height > 20)
        return;
    size_t index = (size_t(f->tileY) << (t->log2Width + 4)) + size_t(f->tileX) * kChunk;
    size_t targetPixels = size_t(1) << (t->log2Width + t->log2Height);
    size_t sourcePixels = size_t(1) << (s->log2Width + s->log2Height);
    if (index + kChunk > targetPixels || index + kChunk > sourcePixels) return;
    uint8_t* dst = f->targetTile ? f->targetTile : t->data + (index << kLog2Bpp[tf] >> 3);
    const uint8_t* src = s->data + (index << kLog2Bpp[sf] >> 3);
    convertWith(table, dst, tf, src, sf, isHostForm(s));
}

void kernelConvert(KernelFrame* f) { runConvert(f, processorHasAvx2() ? kConvertersAvx2 : kConverters); }
void kernelConvertSse2(KernelFrame* f) { runConvert(f, kConverters); }
void kernelConvertRef(KernelFrame* f) { runConvert(f, kConvertersRef); }

}  // namespace

uint16_t floatToHalf(float f) {
    uint32_t x = bitsOf(f);
    uint32_t s = x & 0x80000000u;
    x ^= s;
    uint32_t r;
    if (x >= 0x7F800000u) {
        r = x > 0x7F800000u ? 0x7E00u : 0x7C00u;
    } else {
        x &= ~0xFFFu;
        uint32_t y = bitsOf(floatOf(x) * floatOf(0x07800000u)) + 0x1000u;
        if (y > 0x0F800000u) y = 0x0F800000u;
        r = y >> 13;
    }
    return uint16_t(r | (s >> 16));
}

float halfToFloat(uint16_t h) {
    float f = floatOf(uint32_t(h & 0x7FFF) << 13) * floatOf(0x77800000u); // times 2^112
    uint32_t b = bitsOf(f);
    if (f >= 65536.0f) b |= 0x7F800000u;
    return floatOf(b | (uint32_t(h & 0x8000) << 16));
}

bool convertChunk(uint8_t* dst, uint32_t dstFormat, const uint8_t* src, uint32_t srcFormat, bool hostForm) {
    return convertWith(processorHasAvx2() ? kConvertersAvx2 : kConverters, dst, dstFormat, src, srcFormat, hostForm);
}
bool convertChunkSse2(uint8_t* dst, uint32_t dstFormat, const uint8_t* src, uint32_t srcFormat, bool hostForm) {
    return convertWith(kConverters, dst, dstFormat, src, srcFormat, hostForm);
}
bool convertChunkScalar(uint8_t* dst, uint32_t dstFormat, const uint8_t* src, uint32_t srcFormat, bool hostForm) {
    return convertWith(kConvertersRef, dst, dstFormat, src, srcFormat, hostForm);
}

const KernelEntry kFamily6[9] = {
    {noopKernel},             {kernelHostToTiledL16}, {kernelHostToTiledRgba8},
    {noopKernel},             {noopKernel},           {kernelTiledToHostL16},
    {kernelTiledToHostRgba8}, {noopKernel},           {kernelConvert},
};
const KernelEntry kFamily6Sse2[9] = {
    {noopKernel},             {kernelHostToTiledL16Sse2}, {kernelHostToTiledRgba8},
    {noopKernel},             {noopKernel},               {kernelTiledToHostL16Sse2},
    {kernelTiledToHostRgba8}, {noopKernel},               {kernelConvertSse2},
};
const KernelEntry kFamily6Scalar[9] = {
    {noopKernel},                {kernelHostToTiledL16Ref}, {kernelHostToTiledRgba8Ref},
    {noopKernel},                {noopKernel},              {kernelTiledToHostL16Ref},
    {kernelTiledToHostRgba8Ref}, {noopKernel},              {kernelConvertRef},
};

}  // namespace morva
