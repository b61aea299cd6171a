// AVX2 forms of the L16 x2 steps, chosen at run time (the prepare call records whether the
// processor has AVX2). The horizontal pass holds four consecutive rows of one 4-pixel strip in a
// 32-byte register and stays inside each 128-bit half, so each half does exactly what the SSE2 code
// does for two rows. The vertical pass works on one strip at a time, four source rows in a register,
// and writes four target rows (32 contiguous bytes) per step.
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

// Vertical x2 of one strip, four target rows at a time. `pair[k]` holds the source rows 2k - 1
// and 2k of the strip in both halves (row -1 is the row above, row 8 the row below), 8 bytes each.
// Pairs k and k + 1 give the target rows 4k .. 4k + 3: row 2j from centre row j and its upper
// neighbour, row 2j + 1 from row j and its lower one. Centres (2k, 2k | 2k + 1, 2k + 1) and
// neighbours (2k - 1, 2k + 1 | 2k, 2k + 2) are both picked within the 128-bit halves.
inline void upPairs(uint8_t* out, const __m256i pair[5]) {
    for (int k = 0; k < 4; ++k) {
        __m256d lo = _mm256_castsi256_pd(pair[k]), hi = _mm256_castsi256_pd(pair[k + 1]);
        __m256i centre = _mm256_castpd_si256(_mm256_permute_pd(_mm256_blend_pd(lo, hi, 0b1100), 0b0011));
        __m256i n = _mm256_castpd_si256(_mm256_shuffle_pd(lo, hi, 0b1100));
        store256(out + 32 * k, up(centre, n));
    }
}

// Vertical x2 of one strip, four target rows at a time. `quad[k]` holds the source rows 2k - 1,
// 2k, 2k + 1, 2k + 2 of the strip (row -1 is the row above, row 8 the row below), 8 bytes each, and
// gives the target rows 4k .. 4k + 3: row 2j from centre row j and its upper neighbour, row 2j + 1
// from row j and its lower one. The centres (2k, 2k, 2k + 1, 2k + 1) stay within their halves; the
// neighbours (2k - 1, 2k + 1, 2k, 2k + 2) take one 64-bit permute across them.
inline void upQuads(uint8_t* out, const __m256i quad[4]) {
    for (int k = 0; k < 4; ++k) {
        __m256i q = quad[k];
        __m256i centre = _mm256_castpd_si256(_mm256_permute_pd(_mm256_castsi256_pd(q), 0b0011));
        __m256i n = _mm256_permute4x64_epi64(q, _MM_SHUFFLE(3, 1, 2, 0));
        store256(out + 32 * k, up(centre, n));
    }
}

inline __m128i load64x2(const uint8_t* lo, const uint8_t* hi) {
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(lo)),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(hi)));
}
inline __m128i load128(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline __m256i both(__m128i v) { return join(v, v); }
inline __m256i loadBoth(const uint8_t* p) { return _mm256_broadcastsi128_si256(load128(p)); }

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

void upVerticalL16Avx2(uint8_t* out, const uint8_t* src, uint32_t col, const size_t rows[10]) {
    for (uint32_t strip = 0; strip < 4; ++strip) {
        const uint8_t* column = src + size_t(col + strip * 64) * 2;
        const uint8_t* inner = column + rows[1] * 2;
        const __m256i pair[5] = {both(load64x2(column + rows[0] * 2, inner)), loadBoth(inner + 8), loadBoth(inner + 24),
                                 loadBoth(inner + 40), both(load64x2(inner + 56, column + rows[9] * 2))};
        upPairs(out + strip * 128, pair);
    }
}

void upBothL16Avx2(uint8_t* out, const uint8_t* src, const UpStripsL16& c, const size_t rows[10]) {
    const __m128i ls = _mm_cvtsi32_si128(int(c.leftShift)), rs = _mm_cvtsi32_si128(int(c.rightShift));
    // The horizontal pass runs on the source quads 0, 1 and 3 of the four source strips; quad 2
    // (rows 3..6) is then the upper half of quad 1 joined to the lower half of quad 3.
    __m256i q0[4], q1[4], q3[4];
    const uint32_t cols[4] = {c.a, c.b, c.leftStrip, c.rightStrip};
    __m256i in0[4], in1[4], in3[4];
    for (int k = 0; k < 4; ++k) {
        const uint8_t* column = src + size_t(cols[k]) * 2;
        const uint8_t* inner = column + rows[1] * 2;
        in0[k] = join(load64x2(column + rows[0] * 2, inner), load128(inner + 8));
        in1[k] = load256(inner + 8);
        in3[k] = join(load128(inner + 40), load64x2(inner + 56, column + rows[9] * 2));
    }
    upUnit(in0[0], in0[1], in0[2], in0[3], ls, rs, q0);
    upUnit(in1[0], in1[1], in1[2], in1[3], ls, rs, q1);
    upUnit(in3[0], in3[1], in3[2], in3[3], ls, rs, q3);
    for (int s = 0; s < 4; ++s) {
        const __m256i quad[4] = {q0[s], q1[s], _mm256_permute2x128_si256(q1[s], q3[s], 0x21), q3[s]};
        upQuads(out + s * 128, quad);
    }
}

}  // namespace morva::resample
