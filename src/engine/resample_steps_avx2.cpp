// AVX2 forms of the L16 x2 steps, the RGBA8 both-axes x2 and the L16 1/2 steps, chosen at run time
// (the prepare call records whether the processor has AVX2). The horizontal x2 holds four
// consecutive rows of one 4-pixel strip in a 32-byte register and stays inside each 128-bit half, so
// each half does exactly what the SSE2 code does for two rows. The vertical x2 works on one strip at
// a time, four source rows in a register, and writes four target rows (32 contiguous bytes) per
// step. The both-axes x2 works in row order instead (see upRowPair and upHalfRgba8); the 1/2 steps
// see downPairs.
#include <immintrin.h>

#include <cstddef>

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

inline __m128i load64x2(const uint8_t* lo, const uint8_t* hi) {
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(lo)),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(hi)));
}
inline __m128i load128(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline __m256i both(__m128i v) { return join(v, v); }
inline __m256i loadBoth(const uint8_t* p) { return _mm256_broadcastsi128_si256(load128(p)); }

// The both-axes x2 works in row order: a register holds two consecutive source rows, one per
// 128-bit half, each as its 8 pixels (first strip, second strip). Each half then finds its left and
// right neighbours with one byte alignment against a register of the neighbour strips (right strip
// in the low, left strip in the high 64 bits) and yields a whole target row, 16 pixels, as the
// target pixels 0..7 (`lo`, strips 0 and 1) and 8..15 (`hi`, strips 2 and 3). The vertical pass is
// then plain averaging of those rows, and one 64-bit unpack of an even and an odd target row pair
// gives four consecutive rows of one target strip, ready to store.
template <bool Shifted>
inline void upRowPair(__m256i centre, __m256i sides, __m128i leftShift, __m128i rightShift, __m256i& lo, __m256i& hi) {
    if (Shifted)
        sides = _mm256_blend_epi32(_mm256_srl_epi64(sides, rightShift), _mm256_sll_epi64(sides, leftShift), 0xCC);
    __m256i prev = _mm256_alignr_epi8(centre, sides, 14); // left neighbour, pixels 0..6
    __m256i next = _mm256_alignr_epi8(sides, centre, 2);  // pixels 1..7, right neighbour
    __m256i even = up(centre, prev), odd = up(centre, next);
    lo = _mm256_unpacklo_epi16(even, odd);
    hi = _mm256_unpackhi_epi16(even, odd);
}

// Two 8-byte rows of two strips as one 128-bit half: p's row in the low, q's in the high 64 bits.
inline __m128i rows64(const uint8_t* p, const uint8_t* q) {
    return _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))),
                                         reinterpret_cast<const double*>(q)));
}

// Vertical pass over one half of the horizontal results and store of its two target strips.
// h[0] holds the rows above and below (rows -1 and 8), h[m + 1] the inner rows 2m, 2m + 1. For the
// centre rows 2m, 2m + 1 the upper neighbours are rows 2m - 1, 2m and the lower ones 2m + 1, 2m + 2,
// each one 128-bit permute of two neighbouring registers; they give the target rows 4m, 4m + 2
// (even) and 4m + 1, 4m + 3 (odd).
inline void upColumnPair(uint8_t* out, const __m256i h[5]) {
    __m256i above = _mm256_permute2x128_si256(h[0], h[1], 0x20);
    for (int m = 0; m < 4; ++m) {
        __m256i centre = h[m + 1];
        __m256i below = m < 3 ? _mm256_permute2x128_si256(centre, h[m + 2], 0x21) : _mm256_permute2x128_si256(centre, h[0], 0x31);
        __m256i even = up(centre, above), odd = up(centre, below);
        store256(out + 32 * m, _mm256_unpacklo_epi64(even, odd));
        store256(out + 128 + 32 * m, _mm256_unpackhi_epi64(even, odd));
        above = below;
    }
}

// Where the both-axes x2 of one target tile reads: the first of the 8 inner rows of the two source
// strips (`centre`; the second strip follows 128 bytes on) and of the strips holding the left and
// right neighbour columns, the byte offsets from an inner first row to the rows above and below (the
// same for every strip), and the 64-bit shifts that move the left neighbour's lane to lane 3 and the
// right one's to lane 0.
struct UpBothSource {
    const uint8_t* centre;
    const uint8_t* left;
    const uint8_t* right;
    ptrdiff_t above, below;
    uint32_t leftShift, rightShift;
};

template <bool Shifted>
inline void upBothTile(uint8_t* out, const UpBothSource& s) {
    const __m128i ls = _mm_cvtsi32_si128(int(s.leftShift)), rs = _mm_cvtsi32_si128(int(s.rightShift));
    const uint8_t* a = s.centre;
    const uint8_t* b = a + 128;
    __m256i lo[5], hi[5];
    for (int k = 0; k < 2; ++k) {
        // Four rows of a strip are 32 contiguous bytes; ordered 0, 2 | 1, 3 by 64-bit lanes, one
        // unpack with the other strip gives the rows 4k, 4k + 1 and another the rows 4k + 2, 4k + 3.
        auto rows4 = [&](const uint8_t* p) { return _mm256_permute4x64_epi64(load256(p + 32 * k), _MM_SHUFFLE(3, 1, 2, 0)); };
        __m256i ra = rows4(a), rb = rows4(b), rl = rows4(s.left), rr = rows4(s.right);
        upRowPair<Shifted>(_mm256_unpacklo_epi64(ra, rb), _mm256_unpacklo_epi64(rr, rl), ls, rs, lo[2 * k + 1], hi[2 * k + 1]);
        upRowPair<Shifted>(_mm256_unpackhi_epi64(ra, rb), _mm256_unpackhi_epi64(rr, rl), ls, rs, lo[2 * k + 2], hi[2 * k + 2]);
    }
    __m256i centre = join(rows64(a + s.above, b + s.above), rows64(a + s.below, b + s.below));
    __m256i sides = join(rows64(s.right + s.above, s.left + s.above), rows64(s.right + s.below, s.left + s.below));
    upRowPair<Shifted>(centre, sides, ls, rs, lo[0], hi[0]);
    upColumnPair(out, lo);
    upColumnPair(out + 256, hi);
}

// RGBA8 both-axes x2. A target strip row is 16 bytes, so one 32-byte store writes the rows 2j, 2j + 1
// of a target strip; both come from the horizontal result of source row j, and differ only in
// the vertical neighbour (row j - 1 above, j + 1 below). The horizontal pass therefore works on a
// source row held in both halves (a broadcast load): its result is that row's centre for both
// target rows at once, and the neighbours of a pair are one blend of the results of rows j - 1 and
// j + 1. The pass runs per half of the target tile (target strips 2h, 2h + 1, from source strip h and
// its neighbours), three rows' results live at a time.
struct UpBothRgba8Source {
    const uint8_t* strip[4]; // first inner row of: left neighbour strip, source strips 0 and 1, right
    ptrdiff_t above, below;  // byte offsets from an inner first row to the rows above and below
    __m128i leftPick, rightPick; // byte picks putting the neighbour pixel in lane 3 (left) or 0 (right)
};

inline __m256i up8(__m256i centre, __m256i n) { return _mm256_avg_epu8(centre, _mm256_avg_epu8(centre, n)); }
inline __m256i bcast(const uint8_t* p) { return _mm256_broadcastsi128_si256(load128(p)); }

// Horizontal x2 of one source row of four pixels `c`, with the strips before (`p`, neighbour in
// lane 3) and after (`n`, neighbour in lane 0): the rows of the two target strips it feeds.
inline void upRowRgba8(__m256i p, __m256i c, __m256i n, __m256i& first, __m256i& second) {
    __m256i even = up8(c, _mm256_alignr_epi8(c, p, 12)); // toward the left neighbour
    __m256i odd = up8(c, _mm256_alignr_epi8(n, c, 4));   // toward the right one
    first = _mm256_unpacklo_epi32(even, odd);
    second = _mm256_unpackhi_epi32(even, odd);
}

template <bool Shifted, int Half>
inline void upHalfRgba8(uint8_t* out, const UpBothRgba8Source& s) {
    const uint8_t* p = s.strip[Half];
    const uint8_t* c = s.strip[Half + 1];
    const uint8_t* n = s.strip[Half + 2];
    const __m256i pick = _mm256_broadcastsi128_si256(Half == 0 ? s.leftPick : s.rightPick);
    auto row = [&](ptrdiff_t off, __m256i& a, __m256i& b) {
        __m256i vp = bcast(p + off), vn = bcast(n + off);
        if (Shifted) {
            if (Half == 0) vp = _mm256_shuffle_epi8(vp, pick);
            else vn = _mm256_shuffle_epi8(vn, pick);
        }
        upRowRgba8(vp, bcast(c + off), vn, a, b);
    };
    __m256i prevA, prevB, curA, curB;
    row(s.above, prevA, prevB);
    row(0, curA, curB);
    uint8_t* outA = out + Half * 512;
    uint8_t* outB = outA + 256;
    for (int j = 0; j < 8; ++j) {
        __m256i nextA, nextB;
        row(j < 7 ? 16 * (j + 1) : s.below, nextA, nextB);
        store256(outA + 32 * j, up8(curA, _mm256_blend_epi32(prevA, nextA, 0xF0)));
        store256(outB + 32 * j, up8(curB, _mm256_blend_epi32(prevB, nextB, 0xF0)));
        prevA = curA, prevB = curB, curA = nextA, curB = nextB;
    }
}

// The 1/2 steps. A 32-byte result is the rows 4k .. 4k + 3 of one target strip, 4 pixels each, from
// the two source strips a and b it halves: target row r = a's pixel pairs, then b's. The pairs are
// averaged as even pixels against odd ones: one byte shuffle per source register lists a row's
// even pixels ahead of its odd ones, and 32-bit unpacks of a and b then give the even and the odd
// pixels of whole target rows in target order.
inline __m256i downPairs(__m256i a, __m256i b) {
    const __m256i evenOdd = _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15));
    a = _mm256_shuffle_epi8(a, evenOdd);
    b = _mm256_shuffle_epi8(b, evenOdd);
    return _mm256_avg_epu16(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
}
// Rows 8k .. 8k + 7 of a strip (`p` at row 8k) averaged in vertical pairs (rows 2i, 2i + 1 to row i).
// Two plain loads hold rows 0, 1 | 2, 3 and 4, 5 | 6, 7; 64-bit unpacks pair them within the halves,
// so the four result rows come out as 0, 2 | 1, 3. downPairs keeps that order, and one 64-bit
// permute of its result puts the target rows in place: cheaper than loading the halves in row
// order, which takes four loads with inserts instead of two loads.
inline __m256i downRows(const uint8_t* p) {
    __m256i x = load256(p), y = load256(p + 32);
    return _mm256_avg_epu16(_mm256_unpacklo_epi64(x, y), _mm256_unpackhi_epi64(x, y));
}
inline __m256i downBothRows(const uint8_t* a, const uint8_t* b) {
    return _mm256_permute4x64_epi64(downPairs(downRows(a), downRows(b)), _MM_SHUFFLE(3, 1, 2, 0));
}

}  // namespace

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

void upBothL16Avx2(uint8_t* out, const ImageBuffer* img, uint32_t tx, uint32_t ty, bool wrapX, bool wrapY) {
    const UpNeighbourRows r = upNeighbourRows(img, ty, wrapY);
    const UpNeighbourStrips a = upNeighbourStrips(img, tx, wrapX);
    const uint8_t* inner = img->data + r.first * 2;
    // An edge pixel that is its own neighbour moves by a 64-bit shift: lane 0 to lane 3 on the left,
    // lane 3 of the second strip to lane 0 on the right.
    const UpBothSource s{inner + size_t(a.col) * 2,
                         inner + size_t(a.left) * 2,
                         inner + size_t(a.right) * 2,
                         (ptrdiff_t(r.above) - ptrdiff_t(r.first)) * 2,
                         (ptrdiff_t(r.below) - ptrdiff_t(r.first)) * 2,
                         a.ownLeft ? 48u : 0u,
                         a.ownRight ? 48u : 0u};
    if (a.ownLeft || a.ownRight) return upBothTile<true>(out, s);
    upBothTile<false>(out, s);
}

void upBothRgba8Avx2(uint8_t* out, const ImageBuffer* img, uint32_t tx, uint32_t ty, bool wrapX, bool wrapY) {
    const UpNeighbourRows r = upNeighbourRows(img, ty, wrapY);
    const UpNeighbourStrips a = upNeighbourStrips(img, tx, wrapX);
    // An edge pixel that is its own neighbour is picked out of its strip by a byte shuffle: pixel 0
    // to lane 3 on the left, pixel 3 of the second strip to lane 0 on the right.
    const __m128i keep = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i leftPick = a.ownLeft ? _mm_set1_epi32(0x03020100) : keep;
    const __m128i rightPick = a.ownRight ? _mm_set1_epi32(0x0F0E0D0C) : keep;
    const bool shifted = a.ownLeft || a.ownRight;
    const uint8_t* inner = img->data + r.first * 4;
    const UpBothRgba8Source s{{inner + size_t(a.left) * 4, inner + size_t(a.col) * 4, inner + size_t(a.col + 64) * 4,
                               inner + size_t(a.right) * 4},
                              (ptrdiff_t(r.above) - ptrdiff_t(r.first)) * 4,
                              (ptrdiff_t(r.below) - ptrdiff_t(r.first)) * 4,
                              leftPick,
                              rightPick};
    if (shifted) {
        upHalfRgba8<true, 0>(out, s);
        upHalfRgba8<true, 1>(out, s);
    } else {
        upHalfRgba8<false, 0>(out, s);
        upHalfRgba8<false, 1>(out, s);
    }
}

void downBothL16Avx2(uint8_t* out, const uint8_t* top, const uint8_t* bottom) {
    for (int half = 0; half < 2; ++half) {
        const uint8_t* src = half ? bottom : top;
        for (int strip = 0; strip < 4; ++strip) {
            const uint8_t* a = src + strip * 256;
            uint8_t* o = out + strip * 128 + half * 64;
            store256(o, downBothRows(a, a + 128));
            store256(o + 32, downBothRows(a + 64, a + 192));
        }
    }
}

void downHorizontalL16Avx2(uint8_t* out, const uint8_t* src) {
    for (int strip = 0; strip < 4; ++strip) {
        const uint8_t* a = src + strip * 256;
        for (int k = 0; k < 4; ++k) store256(out + strip * 128 + 32 * k, downPairs(load256(a + 32 * k), load256(a + 128 + 32 * k)));
    }
}

}  // namespace morva::resample
