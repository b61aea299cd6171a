// SSE2 building blocks of the blend kernels. Greyscale values sit in 16-bit lanes (8 pixels per
// register); colour channels are widened to 16-bit lanes, two pixels (8 channels) per register.
#pragma once
#include <emmintrin.h>

#include <cstdint>

#include "nodes/filters/blend_internal.h"

namespace morva::blend {

struct TileIO {
    uint8_t* dst;
    const uint8_t* bg;
    const uint8_t* fg;
    const uint16_t* mask; // null without a mask
};

// Per-mode tile bodies; `cls` is the tile's class after classification, `a` the Q15 opacity.
void greyTileSimd(uint32_t mode, uint32_t cls, const TileIO& t, uint32_t a);
void colourTileSimd(uint32_t mode, uint32_t cls, const TileIO& t, uint32_t a);
void copyRgbaTileSimd(uint32_t cls, const TileIO& t, uint32_t a);
void premultipliedTileSimd(uint32_t cls, const TileIO& t, uint32_t a);

namespace simd {

inline __m128i load(const void* p) { return _mm_load_si128(static_cast<const __m128i*>(p)); }
inline void store(void* p, __m128i v) { _mm_store_si128(static_cast<__m128i*>(p), v); }
inline __m128i k16(int v) { return _mm_set1_epi16(short(v)); }
inline __m128i select(__m128i m, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
}
// min(x, c) on unsigned 16-bit lanes (SSE2 has no unsigned minimum).
inline __m128i minU16(__m128i x, int c) { return _mm_sub_epi16(x, _mm_subs_epu16(x, k16(c))); }
// Packs 32-bit lanes holding 0..65535 into 16-bit lanes without saturating.
inline __m128i packU16(__m128i lo, __m128i hi) {
    const __m128i bias = _mm_set1_epi32(32768);
    return _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(lo, bias), _mm_sub_epi32(hi, bias)), k16(0x8000));
}
inline __m128 lowFloats(__m128i v) { return _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, _mm_setzero_si128())); }
inline __m128 highFloats(__m128i v) { return _mm_cvtepi32_ps(_mm_unpackhi_epi16(v, _mm_setzero_si128())); }
// trunc(x + 0.5) of both halves, packed with signed saturation (so limited to 32767).
inline __m128i roundPack(__m128 lo, __m128 hi) {
    const __m128 half = _mm_set1_ps(0.5f);
    return _mm_packs_epi32(_mm_cvttps_epi32(_mm_add_ps(lo, half)), _mm_cvttps_epi32(_mm_add_ps(hi, half)));
}
// A byte value c as 16 bits, c * 257.
inline __m128i widen(__m128i c) { return _mm_or_si128(c, _mm_slli_epi16(c, 8)); }
inline __m128i prod(__m128i x, __m128i y) { return _mm_srli_epi16(_mm_mulhi_epu16(widen(x), widen(y)), 8); }
// (v * (w1)) >> 15 with w1 = w + 1 (v, w in 0..32767).
inline __m128i scale1(__m128i v, __m128i w1) { return _mm_mulhi_epu16(_mm_slli_epi16(v, 1), w1); }
// b + sign(r - b) * scale(|r - b|, w).
inline __m128i toward(__m128i b, __m128i r, __m128i w1) {
    __m128i d = _mm_sub_epi16(r, b);
    __m128i m = _mm_srai_epi16(d, 15);
    __m128i ad = _mm_sub_epi16(_mm_xor_si128(d, m), m);
    __m128i s = scale1(ad, w1);
    return _mm_add_epi16(b, _mm_sub_epi16(_mm_xor_si128(s, m), m));
}
// Signed interpolation of bytes in 16-bit lanes: b moved toward t by the Q15 weight w.
inline __m128i lerp8(__m128i b, __m128i t, __m128i w) {
    const __m128i ff = k16(0xFF);
    __m128i u = _mm_and_si128(_mm_sub_epi16(t, b), ff);
    __m128i q = _mm_mulhi_epu16(widen(u), w);
    q = _mm_sub_epi16(q, _mm_and_si128(_mm_cmpgt_epi16(b, t), w));
    return _mm_and_si128(_mm_add_epi16(b, _mm_srli_epi16(_mm_and_si128(q, k16(0x7FFF)), 7)), ff);
}
// Per-pixel 16-bit values of 8 pixels spread over the channel lanes of two-pixel unit u (0..3).
inline __m128i spread(__m128i v, int u) {
    __m128i p = u < 2 ? _mm_unpacklo_epi16(v, v) : _mm_unpackhi_epi16(v, v);
    return (u & 1) ? _mm_unpackhi_epi32(p, p) : _mm_unpacklo_epi32(p, p);
}
// The alpha bytes of two 4-pixel vectors as eight 16-bit lanes.
inline __m128i alphas(__m128i v0, __m128i v1) {
    return _mm_packs_epi32(_mm_srli_epi32(v0, 24), _mm_srli_epi32(v1, 24));
}
// The alpha channel copied into every lane of its pixel (16-bit lanes of one unit).
inline __m128i alphaLanes(__m128i x) {
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xFF), 0xFF);
}
// 16-bit lanes 3 and 7: the alpha channels of a unit.
inline __m128i alphaMask() { return _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0); }

// Per-pixel Q15 weights of 8 consecutive pixels for a class with weight bits (cls & 6 != 0).
inline __m128i pixelWeights(uint32_t cls, const uint16_t* mask, __m128i a2, __m128i a) {
    switch (cls & 6) {
    case 2: return load(mask);
    case 4: return a;
    default: return _mm_mulhi_epu16(_mm_add_epi16(load(mask), k16(1)), a2);
    }
}

}  // namespace simd
}  // namespace morva::blend
