// The integer 8 x 8 inverse transform (rows, then columns), scalar and SSE2.
#include <emmintrin.h>

#include <cstring>

#include "codecs/jpeg_internal.h"

namespace morva::jpeg {

namespace {

constexpr int32_t W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;

// Hostile coefficients can overflow 32 bits; wrapping keeps the result defined and identical to the
// SIMD lanes, which wrap by nature.
inline int32_t add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
inline int32_t sub(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }
inline int32_t mul(int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); }
inline int32_t shl(int32_t a, int s) { return int32_t(uint32_t(a) << s); }
inline uint8_t clampByte(int32_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

void idctReference(const int32_t* coef, uint8_t* out) {
    int32_t rows[64];
    for (int r = 0; r < 8; ++r) {
        auto c = [&](int k) { return coef[k * 8 + r]; };
        int32_t x0 = add(shl(c(0), 11), 128), x1 = shl(c(4), 11), x2 = c(6), x3 = c(2);
        int32_t x4 = c(1), x5 = c(7), x6 = c(5), x7 = c(3), x8;
        x8 = mul(W7, add(x4, x5));
        x4 = add(x8, mul(W1 - W7, x4));
        x5 = sub(x8, mul(W1 + W7, x5));
        x8 = mul(W3, add(x6, x7));
        x6 = sub(x8, mul(W3 - W5, x6));
        x7 = sub(x8, mul(W3 + W5, x7));
        x8 = add(x0, x1);
        x0 = sub(x0, x1);
        x1 = mul(W6, add(x3, x2));
        x2 = sub(x1, mul(W2 + W6, x2));
        x3 = add(x1, mul(W2 - W6, x3));
        x1 = add(x4, x6);
        x4 = sub(x4, x6);
        x6 = add(x5, x7);
        x5 = sub(x5, x7);
        x7 = add(x8, x3);
        x8 = sub(x8, x3);
        x3 = add(x0, x2);
        x0 = sub(x0, x2);
        x2 = add(mul(181, add(x4, x5)), 128) >> 8;
        x4 = add(mul(181, sub(x4, x5)), 128) >> 8;
        int32_t* o = rows + r * 8;
        o[0] = add(x7, x1) >> 8;
        o[1] = add(x3, x2) >> 8;
        o[2] = add(x0, x4) >> 8;
        o[3] = add(x8, x6) >> 8;
        o[4] = sub(x8, x6) >> 8;
        o[5] = sub(x0, x4) >> 8;
        o[6] = sub(x3, x2) >> 8;
        o[7] = sub(x7, x1) >> 8;
    }
    for (int col = 0; col < 8; ++col) {
        auto d = [&](int k) { return rows[k * 8 + col]; };
        int32_t x0 = add(shl(d(0), 8), 8192), x1 = shl(d(4), 8), x2 = d(6), x3 = d(2);
        int32_t x4 = d(1), x5 = d(7), x6 = d(5), x7 = d(3), x8;
        x8 = add(mul(W7, add(x4, x5)), 4);
        x4 = add(x8, mul(W1 - W7, x4)) >> 3;
        x5 = sub(x8, mul(W1 + W7, x5)) >> 3;
        x8 = add(mul(W3, add(x6, x7)), 4);
        x6 = sub(x8, mul(W3 - W5, x6)) >> 3;
        x7 = sub(x8, mul(W3 + W5, x7)) >> 3;
        x8 = add(x0, x1);
        x0 = sub(x0, x1);
        x1 = add(mul(W6, add(x3, x2)), 4);
        x2 = sub(x1, mul(W2 + W6, x2)) >> 3;
        x3 = add(x1, mul(W2 - W6, x3)) >> 3;
        x1 = add(x4, x6);
        x4 = sub(x4, x6);
        x6 = add(x5, x7);
        x5 = sub(x5, x7);
        x7 = add(x8, x3);
        x8 = sub(x8, x3);
        x3 = add(x0, x2);
        x0 = sub(x0, x2);
        x2 = add(mul(181, add(x4, x5)), 128) >> 8;
        x4 = add(mul(181, sub(x4, x5)), 128) >> 8;
        out[0 * 8 + col] = clampByte((add(x7, x1) >> 14) + 128);
        out[1 * 8 + col] = clampByte((add(x3, x2) >> 14) + 128);
        out[2 * 8 + col] = clampByte((add(x0, x4) >> 14) + 128);
        out[3 * 8 + col] = clampByte((add(x8, x6) >> 14) + 128);
        out[4 * 8 + col] = clampByte((sub(x8, x6) >> 14) + 128);
        out[5 * 8 + col] = clampByte((sub(x0, x4) >> 14) + 128);
        out[6 * 8 + col] = clampByte((sub(x3, x2) >> 14) + 128);
        out[7 * 8 + col] = clampByte((sub(x7, x1) >> 14) + 128);
    }
}

namespace {

inline __m128i pair(int16_t a, int16_t b) {
    return _mm_set1_epi32(int32_t(uint32_t(uint16_t(a)) | (uint32_t(uint16_t(b)) << 16)));
}

// 181 * v modulo 2^32 (SSE2 has no 32-bit multiply): 181 = 128 + 32 + 16 + 4 + 1.
inline __m128i mul181(__m128i v) {
    __m128i s = _mm_add_epi32(_mm_slli_epi32(v, 7), _mm_slli_epi32(v, 5));
    s = _mm_add_epi32(s, _mm_slli_epi32(v, 4));
    s = _mm_add_epi32(s, _mm_slli_epi32(v, 2));
    return _mm_add_epi32(s, v);
}

// Bits above the low 16 of (v + 0x8000) are set exactly when a lane is outside the 16-bit range.
inline __m128i rangeBits(__m128i v) { return _mm_add_epi32(v, _mm_set1_epi32(0x8000)); }
inline bool fits16(__m128i acc) {
    return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_srli_epi32(acc, 16), _mm_setzero_si128())) == 0xFFFF;
}

// One pass over four lanes. in[k] holds input k of each lane as 16-bit values (low or high half of
// eight lanes chosen by `high`). The products are folded into multiply-adds of interleaved pairs:
// e.g. x4 = W7 (x4 + x5) + (W1 - W7) x4 = W1 x4 + W7 x5. The column pass adds its rounding term
// and shifts the six product sums by 3, as the transform prescribes.
template <bool Column>
inline void pass4(const __m128i in[8], bool high, __m128i out[8]) {
    auto inter = [&](int a, int b) {
        return high ? _mm_unpackhi_epi16(in[a], in[b]) : _mm_unpacklo_epi16(in[a], in[b]);
    };
    __m128i p17 = inter(1, 7), p53 = inter(5, 3), p26 = inter(2, 6), p04 = inter(0, 4);
    const int16_t dcScale = Column ? 256 : 2048;
    const __m128i dcRound = _mm_set1_epi32(Column ? 8192 : 128);
    __m128i x8 = _mm_add_epi32(_mm_madd_epi16(p04, pair(dcScale, dcScale)), dcRound);
    __m128i x0 = _mm_add_epi32(_mm_madd_epi16(p04, pair(dcScale, -dcScale)), dcRound);
    __m128i x4 = _mm_madd_epi16(p17, pair(W1, W7));
    __m128i x5 = _mm_madd_epi16(p17, pair(W7, -W1));
    __m128i x6 = _mm_madd_epi16(p53, pair(W5, W3));
    __m128i x7 = _mm_madd_epi16(p53, pair(W3, -W5));
    __m128i x3 = _mm_madd_epi16(p26, pair(W2, W6));
    __m128i x2 = _mm_madd_epi16(p26, pair(W6, -W2));
    if (Column) {
        const __m128i four = _mm_set1_epi32(4);
        x4 = _mm_srai_epi32(_mm_add_epi32(x4, four), 3);
        x5 = _mm_srai_epi32(_mm_add_epi32(x5, four), 3);
        x6 = _mm_srai_epi32(_mm_add_epi32(x6, four), 3);
        x7 = _mm_srai_epi32(_mm_add_epi32(x7, four), 3);
        x3 = _mm_srai_epi32(_mm_add_epi32(x3, four), 3);
        x2 = _mm_srai_epi32(_mm_add_epi32(x2, four), 3);
    }
    __m128i x1 = _mm_add_epi32(x4, x6);
    x4 = _mm_sub_epi32(x4, x6);
    x6 = _mm_add_epi32(x5, x7);
    x5 = _mm_sub_epi32(x5, x7);
    x7 = _mm_add_epi32(x8, x3);
    x8 = _mm_sub_epi32(x8, x3);
    x3 = _mm_add_epi32(x0, x2);
    x0 = _mm_sub_epi32(x0, x2);
    const __m128i r128 = _mm_set1_epi32(128);
    x2 = _mm_srai_epi32(_mm_add_epi32(mul181(_mm_add_epi32(x4, x5)), r128), 8);
    x4 = _mm_srai_epi32(_mm_add_epi32(mul181(_mm_sub_epi32(x4, x5)), r128), 8);
    const int shift = Column ? 14 : 8;
    out[0] = _mm_srai_epi32(_mm_add_epi32(x7, x1), shift);
    out[1] = _mm_srai_epi32(_mm_add_epi32(x3, x2), shift);
    out[2] = _mm_srai_epi32(_mm_add_epi32(x0, x4), shift);
    out[3] = _mm_srai_epi32(_mm_add_epi32(x8, x6), shift);
    out[4] = _mm_srai_epi32(_mm_sub_epi32(x8, x6), shift);
    out[5] = _mm_srai_epi32(_mm_sub_epi32(x0, x4), shift);
    out[6] = _mm_srai_epi32(_mm_sub_epi32(x3, x2), shift);
    out[7] = _mm_srai_epi32(_mm_sub_epi32(x7, x1), shift);
}

inline void transpose8x16(__m128i v[8]) {
    __m128i a0 = _mm_unpacklo_epi16(v[0], v[1]), a1 = _mm_unpackhi_epi16(v[0], v[1]);
    __m128i a2 = _mm_unpacklo_epi16(v[2], v[3]), a3 = _mm_unpackhi_epi16(v[2], v[3]);
    __m128i a4 = _mm_unpacklo_epi16(v[4], v[5]), a5 = _mm_unpackhi_epi16(v[4], v[5]);
    __m128i a6 = _mm_unpacklo_epi16(v[6], v[7]), a7 = _mm_unpackhi_epi16(v[6], v[7]);
    __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    v[0] = _mm_unpacklo_epi64(b0, b4);
    v[1] = _mm_unpackhi_epi64(b0, b4);
    v[2] = _mm_unpacklo_epi64(b1, b5);
    v[3] = _mm_unpackhi_epi64(b1, b5);
    v[4] = _mm_unpacklo_epi64(b2, b6);
    v[5] = _mm_unpackhi_epi64(b2, b6);
    v[6] = _mm_unpacklo_epi64(b3, b7);
    v[7] = _mm_unpackhi_epi64(b3, b7);
}

}  // namespace

void idctSse2(const int32_t* coef, uint8_t* out) {
    // Coefficient k of rows 0..7, packed to 16 bits (lane = row).
    __m128i c[8], acc = _mm_setzero_si128();
    for (int k = 0; k < 8; ++k) {
        __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(coef + k * 8));
        __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(coef + k * 8 + 4));
        acc = _mm_or_si128(acc, _mm_or_si128(rangeBits(a), rangeBits(b)));
        c[k] = _mm_packs_epi32(a, b);
    }
    // Out of the 16-bit range the multiply-adds would not see the true values.
    if (!fits16(acc)) return idctReference(coef, out);

    __m128i lo[8], hi[8], d[8];
    pass4<false>(c, false, lo);
    pass4<false>(c, true, hi);
    acc = _mm_setzero_si128();
    for (int j = 0; j < 8; ++j) {
        acc = _mm_or_si128(acc, _mm_or_si128(rangeBits(lo[j]), rangeBits(hi[j])));
        d[j] = _mm_packs_epi32(lo[j], hi[j]); // output j of rows 0..7
    }
    if (!fits16(acc)) return idctReference(coef, out);
    transpose8x16(d); // d[k]: row k, lane = column

    pass4<true>(d, false, lo);
    pass4<true>(d, true, hi);
    const __m128i bias = _mm_set1_epi32(128);
    for (int r = 0; r < 8; r += 2) {
        __m128i r0 = _mm_packs_epi32(_mm_add_epi32(lo[r], bias), _mm_add_epi32(hi[r], bias));
        __m128i r1 = _mm_packs_epi32(_mm_add_epi32(lo[r + 1], bias), _mm_add_epi32(hi[r + 1], bias));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + r * 8), _mm_packus_epi16(r0, r1));
    }
}

void idctBlock(const int32_t* coef, uint32_t lastPosition, uint8_t* out) {
    int32_t dc = coef[0];
    if (lastPosition == 0 && dc >= -32768 && dc <= 32767) {
        // Row pass gives 8 * dc in row 0 and zeros elsewhere; every column then ends at this value.
        int32_t v = ((dc * 2048 + 8192) >> 14) + 128;
        memset(out, v < 0 ? 0 : v > 255 ? 255 : v, 64);
        return;
    }
    idctSse2(coef, out);
}

}  // namespace morva::jpeg
