// AVX2 forms of the L16 horizontal x2 (alone and as the first pass of x2 in both axes), chosen at
// run time (the prepare call records whether the processor has AVX2). A 32-byte register holds
// four consecutive rows of one 4-pixel strip and every operation stays inside its 128-bit half, so
// each half does exactly what the SSE2 code does for two rows.
#include <immintrin.h>

#include "engine/resample_layout.h"

namespace morva::resample {
namespace {

inline __m256i up(__m256i centre, __m256i n) { return _mm256_avg_epu16(centre, _mm256_avg_epu16(centre, n)); }
inline __m256i load256(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store256(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline __m256i join(__m128i lo, __m128i hi) { return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1); }

// Horizontal x2 of four rows: the units of the two source strips and the neighbour strips to the
// four target strip units (out[s] = rows of target strip s).
inline void upUnit(__m256i ua, __m256i ub, __m256i ul, __m256i ur, __m128i leftShift, __m128i rightShift,
                   __m256i out[4]) {
    __m256i lv = _mm256_srli_epi64(_mm256_sll_epi64(ul, leftShift), 48);
    __m256i rv = _mm256_slli_epi64(_mm256_srl_epi64(ur, rightShift), 48);
    __m256i prevA = _mm256_or_si256(_mm256_slli_epi64(ua, 16), lv);
    __m256i nextA = _mm256_or_si256(_mm256_srli_epi64(ua, 16), _mm256_slli_epi64(ub, 48));
    __m256i prevB = _mm256_or_si256(_mm256_slli_epi64(ub, 16), _mm256_srli_epi64(ua, 48));
    __m256i nextB = _mm256_or_si256(_mm256_srli_epi64(ub, 16), rv);
    __m256i ea = up(ua, prevA), oa = up(ua, nextA), eb = up(ub, prevB), ob = up(ub, nextB);
    __m256i a0 = _mm256_unpacklo_epi16(ea, oa), a1 = _mm256_unpackhi_epi16(ea, oa);
    __m256i b0 = _mm256_unpacklo_epi16(eb, ob), b1 = _mm256_unpackhi_epi16(eb, ob);
    out[0] = _mm256_unpacklo_epi64(a0, a1);
    out[1] = _mm256_unpackhi_epi64(a0, a1);
    out[2] = _mm256_unpacklo_epi64(b0, b1);
    out[3] = _mm256_unpackhi_epi64(b0, b1);
}

inline __m128i up128(__m128i centre, __m128i n) { return _mm_avg_epu16(centre, _mm_avg_epu16(centre, n)); }

// Vertical x2 of one strip from its horizontal results as two-row units: inner[k] rows 2k, 2k + 1
// of the 8 inner rows, edge the rows above and below. Whole 64-bit rows move between registers
// here; in 32-byte registers that would take lane-crossing permutes, which cost more than they save.
inline void upStrip(uint8_t* out, const __m128i inner[4], __m128i edge) {
    auto rowsAt = [&](int k) -> __m128i { // rows k - 1 and k, row -1 above and row 8 below
        if (k & 1) return inner[k >> 1];
        if (k == 0) return _mm_unpacklo_epi64(edge, inner[0]);
        if (k == 8) return _mm_unpackhi_epi64(inner[3], edge);
        return _mm_castpd_si128(
            _mm_shuffle_pd(_mm_castsi128_pd(inner[(k >> 1) - 1]), _mm_castsi128_pd(inner[k >> 1]), 1));
    };
    for (int j = 0; j < 8; j += 2) {
        __m128i centre = rowsAt(j + 1);
        __m128i even = up128(centre, rowsAt(j)), odd = up128(centre, rowsAt(j + 2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (2 * j) * 8), _mm_unpacklo_epi64(even, odd));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (2 * j + 2) * 8), _mm_unpackhi_epi64(even, odd));
    }
}

}  // namespace

bool processorHasAvx2() { return __builtin_cpu_supports("avx2"); }

void upRowsL16Avx2(uint8_t* out, const uint8_t* src, const UpStripsL16& c, size_t row0) {
    const __m128i ls = _mm_cvtsi32_si128(int(c.leftShift)), rs = _mm_cvtsi32_si128(int(c.rightShift));
    for (uint32_t r = 0; r < 16; r += 4) {
        size_t row = row0 + 4 * r;
        __m256i t[4];
        upUnit(load256(src + (c.a + row) * 2), load256(src + (c.b + row) * 2), load256(src + (c.leftStrip + row) * 2),
               load256(src + (c.rightStrip + row) * 2), ls, rs, t);
        for (int s = 0; s < 4; ++s) store256(out + s * 128 + r * 8, t[s]);
    }
}

void upBothL16Avx2(uint8_t* out, const uint8_t* src, const UpStripsL16& c, const size_t rows[10]) {
    const __m128i ls = _mm_cvtsi32_si128(int(c.leftShift)), rs = _mm_cvtsi32_si128(int(c.rightShift));
    __m256i h0[4], h1[4], edge[4];
    auto at = [&](uint32_t col, size_t row) { return load256(src + (col + row) * 2); };
    upUnit(at(c.a, rows[1]), at(c.b, rows[1]), at(c.leftStrip, rows[1]), at(c.rightStrip, rows[1]), ls, rs, h0);
    upUnit(at(c.a, rows[5]), at(c.b, rows[5]), at(c.leftStrip, rows[5]), at(c.rightStrip, rows[5]), ls, rs, h1);
    // Rows above and below: one two-row unit in the low half.
    auto pair = [&](uint32_t col) {
        __m128i v = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + (col + rows[0]) * 2)),
                                       _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + (col + rows[9]) * 2)));
        return join(v, v);
    };
    upUnit(pair(c.a), pair(c.b), pair(c.leftStrip), pair(c.rightStrip), ls, rs, edge);
    for (int s = 0; s < 4; ++s) {
        const __m128i inner[4] = {_mm256_castsi256_si128(h0[s]), _mm256_extracti128_si256(h0[s], 1),
                                  _mm256_castsi256_si128(h1[s]), _mm256_extracti128_si256(h1[s], 1)};
        upStrip(out + s * 128, inner, _mm256_castsi256_si128(edge[s]));
    }
}

}  // namespace morva::resample
