// BC1 to BC5 encoders: the per-block reference, then the four-block SSE2 form.
//
// Endpoints come from the bounding box of the block, snapped outward to the 5:6:5 grid; the sign of
// the channel covariances picks which diagonal of the box the colours lie along. Distances are
// rounding averages of channel differences, so the four-block form can do all of it in bytes.
#include <emmintrin.h>


#include "codecs/bc.h"

namespace morva::bc {
namespace {

// d / 3 rounded, as the palette spacing; the four-block form gets the same from a 16-bit multiply.
constexpr uint32_t thirdRounded(uint32_t d) {
    uint32_t y = d * 85 + 128;
    return (y + (y >> 8)) >> 8;
}
constexpr bool thirdMatchesMultiply() {
    for (uint32_t d = 0; d < 256; ++d)
        if (thirdRounded(d) != (((d + 1) * 21846) >> 16)) return false;
    return true;
}
static_assert(thirdMatchesMultiply(), "the 16-bit multiply must reproduce the rounded third");

inline uint32_t avgUp(uint32_t a, uint32_t b) { return (a + b + 1) >> 1; }
inline uint32_t absDiff(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }
inline uint32_t minU(uint32_t a, uint32_t b) { return a < b ? a : b; }
inline int32_t absI(int32_t a) { return a < 0 ? -a : a; }

// Keeps the top `bits` of a byte and refills the low bits by replication.
inline uint32_t snapTo(uint32_t x, uint32_t bits) {
    uint32_t top = x >> (8 - bits);
    return bits == 5 ? expand5(top) : expand6(top);
}

inline void store16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// 2a saturated to a byte, with bit 7 copied into bit 0 (the byte form of a doubling with a
// rounding carry that the level search relies on).
inline uint32_t doubleLevel(uint32_t a) {
    uint32_t r = minU(2 * a, 255);
    return (r & 0x80) ? (r | 1) : r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reference encoders

void encodeColourBlockRef(const uint8_t* px, uint8_t* out) {
    uint32_t mn[4] = {255, 255, 255, 255}, mx[4] = {0, 0, 0, 0};
    for (int i = 0; i < 16; ++i)
        for (int c = 0; c < 4; ++c) {
            mn[c] = minU(mn[c], px[4 * i + c]);
            mx[c] = mx[c] > px[4 * i + c] ? mx[c] : px[4 * i + c];
        }

    if (mn[0] == mx[0] && mn[1] == mx[1] && mn[2] == mx[2] && mn[3] == mx[3]) {
        const EndpointPair r = kSingleColour5.entry[mn[0]], g = kSingleColour6.entry[mn[1]],
                           b = kSingleColour5.entry[mn[2]];
        store16(out, (uint32_t(r.e0) << 11) | (uint32_t(g.e0) << 5) | b.e0);
        store16(out + 2, (uint32_t(r.e1) << 11) | (uint32_t(g.e1) << 5) | b.e1);
        store32(out + 4, 0xAAAAAAAAu);
        return;
    }

    // Box snapped outward onto the 5:6:5 grid.
    static constexpr uint32_t bits[3] = {5, 6, 5}, step[3] = {8, 4, 8};
    uint32_t lo[3], hi[3], ce[3];
    for (int c = 0; c < 3; ++c) {
        uint32_t q = snapTo(mn[c], bits[c]);
        lo[c] = q <= mn[c] ? q : snapTo(mn[c] >= step[c] ? mn[c] - step[c] : 0, bits[c]);
        q = snapTo(mx[c], bits[c]);
        hi[c] = q >= mx[c] ? q : snapTo(minU(mx[c] + step[c], 255), bits[c]);
        ce[c] = avgUp(lo[c], hi[c]);
    }

    int32_t sRB = 0, sGB = 0, sRG = 0;
    for (int i = 0; i < 16; ++i) {
        int32_t r = int32_t(px[4 * i]) - int32_t(ce[0]);
        int32_t g = int32_t(px[4 * i + 1]) - int32_t(ce[1]);
        int32_t b = int32_t(px[4 * i + 2]) - int32_t(ce[2]);
        sRB += r * b;
        sGB += g * b;
        sRG += r * g;
    }

    // Blue is the reference; the weights favour trusting the larger, better-resolved covariances.
    int32_t mRB = 2 * absI(sRB), mGB = 4 * absI(sGB), mRG = 8 * absI(sRG);
    int32_t m = mRB < mGB ? mRB : mGB;
    m = m < mRG ? m : mRG;
    bool flip[3];
    flip[0] = mRB == m ? ((sGB < 0) != (sRG < 0)) : (sRB < 0);
    flip[1] = (mGB == m && mRB != m) ? ((sRB < 0) != (sRG < 0)) : (sGB < 0);
    flip[2] = false;

    uint32_t pal[4][3];
    for (int c = 0; c < 3; ++c) {
        uint32_t t = thirdRounded(hi[c] - lo[c]);
        if (flip[c]) {
            pal[0][c] = hi[c]; pal[1][c] = lo[c];
            pal[2][c] = hi[c] - t; pal[3][c] = lo[c] + t;
        } else {
            pal[0][c] = lo[c]; pal[1][c] = hi[c];
            pal[2][c] = lo[c] + t; pal[3][c] = hi[c] - t;
        }
    }

    uint32_t indices = 0;
    for (int i = 0; i < 16; ++i) {
        uint32_t d[4];
        for (int k = 0; k < 4; ++k) {
            uint32_t dR = absDiff(px[4 * i], pal[k][0]);
            uint32_t dG = absDiff(px[4 * i + 1], pal[k][1]);
            uint32_t dB = absDiff(px[4 * i + 2], pal[k][2]);
            d[k] = avgUp(dG, avgUp(dR, avgUp(dB, 0)));
        }
        uint32_t n = minU(d[2], d[3]), e = minU(d[0], d[1]);
        uint32_t index = n < e ? (d[3] < d[2] ? 3 : 2) : (d[1] < d[0] ? 1 : 0);
        indices |= index << (2 * i);
    }

    uint32_t w0 = ((pal[0][0] >> 3) << 11) | ((pal[0][1] >> 2) << 5) | (pal[0][2] >> 3);
    uint32_t w1 = ((pal[1][0] >> 3) << 11) | ((pal[1][1] >> 2) << 5) | (pal[1][2] >> 3);
    if (w0 < w1) {
        uint32_t t = w0; w0 = w1; w1 = t;
        indices ^= 0x55555555u;
    }
    if (w0 == w1) indices = 0;
    store16(out, w0);
    store16(out + 2, w1);
    store32(out + 4, indices);
}

void encodeAlpha4BlockRef(const uint8_t* px, uint8_t* out) {
    uint64_t bitsOut = 0;
    for (int i = 0; i < 16; ++i) bitsOut |= uint64_t(px[4 * i + 3] >> 4) << (4 * i);
    for (int i = 0; i < 8; ++i) out[i] = uint8_t(bitsOut >> (8 * i));
}

void encodeValueBlockRef(const uint8_t* px, uint32_t channel, uint8_t* out) {
    uint32_t a0 = 0, a1 = 255;
    for (int i = 0; i < 16; ++i) {
        uint32_t v = px[4 * i + channel];
        a0 = v > a0 ? v : a0;
        a1 = v < a1 ? v : a1;
    }
    // Level search in bytes: compare the distance from the midpoint against steps of 8m/7.
    uint32_t dRange = a0 - a1;
    uint32_t m = dRange < 128 ? dRange : (dRange + 1) >> 1;
    uint32_t p = m + (m >> 3) + (m >> 6);
    uint64_t indices = 0;
    for (int i = 0; i < 16; ++i) {
        uint32_t x = px[4 * i + channel] - a1;
        uint32_t n = dRange < 128 ? 2 * x : x;
        bool upper = n > m;
        uint32_t o = doubleLevel(absDiff(m, n));
        uint32_t b1 = o >= p;
        if (b1) o -= p;
        uint32_t b0 = doubleLevel(o) >= p;
        uint32_t k = 2 * b1 + b0;
        uint32_t t = upper ? 4 + k : 3 - k;
        uint32_t index = t == 7 ? 0 : t == 0 ? 1 : 8 - t;
        indices |= uint64_t(index) << (3 * i);
    }
    out[0] = uint8_t(a0);
    out[1] = uint8_t(a1);
    for (int i = 0; i < 6; ++i) out[2 + i] = uint8_t(indices >> (8 * i));
}

void encodeBlockRef(Format f, const uint8_t* px, uint8_t* out) {
    switch (f) {
    case BC1: encodeColourBlockRef(px, out); break;
    case BC2: encodeAlpha4BlockRef(px, out); encodeColourBlockRef(px, out + 8); break;
    case BC3: encodeValueBlockRef(px, 3, out); encodeColourBlockRef(px, out + 8); break;
    case BC4: encodeValueBlockRef(px, 0, out); break;
    case BC5: encodeValueBlockRef(px, 0, out); encodeValueBlockRef(px, 1, out + 8); break;
    }
}

// ---------------------------------------------------------------------------------------------
// Four blocks side by side. Channel registers hold lane 4b + j = column j of one row of block b;
// per-block values (box corners, palette) are held replicated over the four lanes of their block.

namespace {

struct Planar {
    __m128i r[4], g[4], b[4], a[4];  // [row]
};

inline __m128i bytes(int v) { return _mm_set1_epi8(char(v)); }
inline __m128i words(int v) { return _mm_set1_epi16(short(v)); }
inline __m128i dwords(int v) { return _mm_set1_epi32(v); }
inline __m128i select(__m128i mask, __m128i a, __m128i b) {  // mask ? a : b
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}
inline __m128i absDiff8(__m128i a, __m128i b) {
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}
inline __m128i lessEq8(__m128i a, __m128i b) { return _mm_cmpeq_epi8(_mm_min_epu8(a, b), a); }

// Transposes four blocks of row-major RGBA pixels into channel registers.
inline void loadPlanar(const uint8_t* blocks, size_t stride, Planar& p) {
    for (int row = 0; row < 4; ++row) {
        const uint8_t* s = blocks + row * 16;
        __m128i q0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        __m128i q1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + stride));
        __m128i q2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * stride));
        __m128i q3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * stride));
        __m128i t0 = _mm_unpacklo_epi8(q0, q1);  // pixels 0, 1 of blocks 0, 1, channels paired
        __m128i t1 = _mm_unpackhi_epi8(q0, q1);  // pixels 2, 3
        __m128i t2 = _mm_unpacklo_epi8(q2, q3);
        __m128i t3 = _mm_unpackhi_epi8(q2, q3);
        __m128i u0 = _mm_unpacklo_epi16(t0, t2);  // pixel 0: RRRR GGGG BBBB AAAA over the blocks
        __m128i u1 = _mm_unpackhi_epi16(t0, t2);
        __m128i u2 = _mm_unpacklo_epi16(t1, t3);
        __m128i u3 = _mm_unpackhi_epi16(t1, t3);
        __m128i v0 = _mm_unpacklo_epi8(u0, u1);  // R and G of pixels 0, 1, block-interleaved
        __m128i v1 = _mm_unpacklo_epi8(u2, u3);
        __m128i v2 = _mm_unpackhi_epi8(u0, u1);  // B and A
        __m128i v3 = _mm_unpackhi_epi8(u2, u3);
        p.r[row] = _mm_unpacklo_epi16(v0, v1);
        p.g[row] = _mm_unpackhi_epi16(v0, v1);
        p.b[row] = _mm_unpacklo_epi16(v2, v3);
        p.a[row] = _mm_unpackhi_epi16(v2, v3);
    }
}

// Minimum (or maximum) of each block, replicated over the block's four lanes.
inline __m128i swapHalves(__m128i x) {  // 16-bit halves of each dword, then bytes of each half
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1);
}
inline __m128i swapBytes(__m128i x) { return _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8)); }
inline __m128i blockMin(const __m128i* rows) {
    __m128i m = _mm_min_epu8(_mm_min_epu8(rows[0], rows[1]), _mm_min_epu8(rows[2], rows[3]));
    m = _mm_min_epu8(m, swapHalves(m));
    return _mm_min_epu8(m, swapBytes(m));
}
inline __m128i blockMax(const __m128i* rows) {
    __m128i m = _mm_max_epu8(_mm_max_epu8(rows[0], rows[1]), _mm_max_epu8(rows[2], rows[3]));
    m = _mm_max_epu8(m, swapHalves(m));
    return _mm_max_epu8(m, swapBytes(m));
}

// Byte-wise snapping to 5 or 6 bits with replicated refill (psrlw leaks the neighbour byte into the
// high bits, which the mask removes).
inline __m128i snap5(__m128i x) {
    return _mm_or_si128(_mm_and_si128(x, bytes(0xF8)), _mm_and_si128(_mm_srli_epi16(x, 5), bytes(0x07)));
}
inline __m128i snap6(__m128i x) {
    return _mm_or_si128(_mm_and_si128(x, bytes(0xFC)), _mm_and_si128(_mm_srli_epi16(x, 6), bytes(0x03)));
}
template <bool Six>
inline __m128i snap(__m128i x) { return Six ? snap6(x) : snap5(x); }

template <bool Six>
inline void snapBox(__m128i mn, __m128i mx, __m128i& lo, __m128i& hi) {
    const __m128i step = bytes(Six ? 4 : 8);
    __m128i q = snap<Six>(mn);
    lo = select(lessEq8(q, mn), q, snap<Six>(_mm_subs_epu8(mn, step)));
    q = snap<Six>(mx);
    hi = select(lessEq8(mx, q), q, snap<Six>(_mm_adds_epu8(mx, step)));
}

// Adds the pair sums of two pmaddwd accumulators into one 32-bit total per block.
inline __m128i blockSums(__m128i lo, __m128i hi) {
    __m128 a = _mm_castsi128_ps(lo), b = _mm_castsi128_ps(hi);
    return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                         _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
}
inline __m128i abs32(__m128i x) {
    __m128i s = _mm_srai_epi32(x, 31);
    return _mm_sub_epi32(_mm_xor_si128(x, s), s);
}

// Rounded third of a replicated per-block byte (exact for 0..255, see thirdMatchesMultiply).
inline __m128i third(__m128i d) {
    __m128i t = _mm_mulhi_epu16(_mm_add_epi16(_mm_srli_epi16(d, 8), words(1)), words(21846));
    return _mm_or_si128(t, _mm_slli_epi16(t, 8));
}

inline __m128i distance(__m128i r, __m128i g, __m128i b, const __m128i* pal) {
    __m128i d = _mm_avg_epu8(absDiff8(b, pal[2]), _mm_setzero_si128());
    d = _mm_avg_epu8(absDiff8(r, pal[0]), d);
    return _mm_avg_epu8(absDiff8(g, pal[1]), d);
}

// Top bits of replicated per-block channels as one 5:6:5 value per 32-bit lane.
inline __m128i pack565(__m128i r, __m128i g, __m128i b) {
    __m128i w = _mm_slli_epi32(_mm_and_si128(r, dwords(0xF8)), 8);
    w = _mm_or_si128(w, _mm_slli_epi32(_mm_and_si128(g, dwords(0xFC)), 3));
    return _mm_or_si128(w, _mm_srli_epi32(_mm_and_si128(b, dwords(0xF8)), 3));
}

struct Box {
    __m128i mn[4], mx[4];  // per channel R, G, B, A
};

inline void boxOf(const Planar& p, Box& box) {
    box.mn[0] = blockMin(p.r); box.mx[0] = blockMax(p.r);
    box.mn[1] = blockMin(p.g); box.mx[1] = blockMax(p.g);
    box.mn[2] = blockMin(p.b); box.mx[2] = blockMax(p.b);
    box.mn[3] = blockMin(p.a); box.mx[3] = blockMax(p.a);
}

// Colour blocks of four blocks: endpoints (c0 | c1 << 16) and index words, one 32-bit lane each.
inline void colour4(const Planar& p, const Box& box, const uint8_t* blocks, size_t stride,
                    __m128i& endsOut, __m128i& indicesOut) {
    const __m128i zero = _mm_setzero_si128();
    __m128i lo[3], hi[3];
    snapBox<false>(box.mn[0], box.mx[0], lo[0], hi[0]);
    snapBox<true>(box.mn[1], box.mx[1], lo[1], hi[1]);
    snapBox<false>(box.mn[2], box.mx[2], lo[2], hi[2]);

    // Covariances about the box centre. Every difference lies in -128..127, so the 16-bit
    // products are exact and pmaddwd gathers them two pixels at a time into 32 bits.
    __m128i ceLo[3], ceHi[3];
    for (int c = 0; c < 3; ++c) {
        __m128i ce = _mm_avg_epu8(lo[c], hi[c]);
        ceLo[c] = _mm_unpacklo_epi8(ce, zero);
        ceHi[c] = _mm_unpackhi_epi8(ce, zero);
    }
    __m128i rbL = zero, rbH = zero, gbL = zero, gbH = zero, rgL = zero, rgH = zero;
    for (int row = 0; row < 4; ++row) {
        __m128i rL = _mm_sub_epi16(_mm_unpacklo_epi8(p.r[row], zero), ceLo[0]);
        __m128i rH = _mm_sub_epi16(_mm_unpackhi_epi8(p.r[row], zero), ceHi[0]);
        __m128i gL = _mm_sub_epi16(_mm_unpacklo_epi8(p.g[row], zero), ceLo[1]);
        __m128i gH = _mm_sub_epi16(_mm_unpackhi_epi8(p.g[row], zero), ceHi[1]);
        __m128i bL = _mm_sub_epi16(_mm_unpacklo_epi8(p.b[row], zero), ceLo[2]);
        __m128i bH = _mm_sub_epi16(_mm_unpackhi_epi8(p.b[row], zero), ceHi[2]);
        rbL = _mm_add_epi32(rbL, _mm_madd_epi16(rL, bL));
        rbH = _mm_add_epi32(rbH, _mm_madd_epi16(rH, bH));
        gbL = _mm_add_epi32(gbL, _mm_madd_epi16(gL, bL));
        gbH = _mm_add_epi32(gbH, _mm_madd_epi16(gH, bH));
        rgL = _mm_add_epi32(rgL, _mm_madd_epi16(rL, gL));
        rgH = _mm_add_epi32(rgH, _mm_madd_epi16(rH, gH));
    }
    __m128i sRB = blockSums(rbL, rbH), sGB = blockSums(gbL, gbH), sRG = blockSums(rgL, rgH);

    // Diagonal choice; the masks cover the four lanes of their block.
    __m128i mRB = _mm_slli_epi32(abs32(sRB), 1);
    __m128i mGB = _mm_slli_epi32(abs32(sGB), 2);
    __m128i mRG = _mm_slli_epi32(abs32(sRG), 3);
    __m128i notRB = _mm_or_si128(_mm_cmpgt_epi32(mRB, mGB), _mm_cmpgt_epi32(mRB, mRG));  // mRB != m
    __m128i notGB = _mm_or_si128(_mm_cmpgt_epi32(mGB, mRB), _mm_cmpgt_epi32(mGB, mRG));  // mGB != m
    __m128i nRB = _mm_srai_epi32(sRB, 31), nGB = _mm_srai_epi32(sGB, 31), nRG = _mm_srai_epi32(sRG, 31);
    __m128i flipR = select(notRB, nRB, _mm_xor_si128(nGB, nRG));
    __m128i flipG = select(_mm_andnot_si128(notGB, notRB), _mm_xor_si128(nRB, nRG), nGB);

    // Palette per channel: P0, P1 the box ends along the diagonal, P2 and P3 a third inward.
    __m128i pal[4][3];
    const __m128i flip[3] = {flipR, flipG, zero};
    for (int c = 0; c < 3; ++c) {
        __m128i t = third(_mm_sub_epi8(hi[c], lo[c]));
        __m128i loT = _mm_add_epi8(lo[c], t), hiT = _mm_sub_epi8(hi[c], t);
        __m128i x = _mm_and_si128(_mm_xor_si128(lo[c], hi[c]), flip[c]);
        __m128i y = _mm_and_si128(_mm_xor_si128(loT, hiT), flip[c]);
        pal[0][c] = _mm_xor_si128(lo[c], x);
        pal[1][c] = _mm_xor_si128(hi[c], x);
        pal[2][c] = _mm_xor_si128(loT, y);
        pal[3][c] = _mm_xor_si128(hiT, y);
    }

    // Indices: endpoints win ties against the inner points, then P0 over P1 and P2 over P3.
    __m128i indices = zero;
    for (int row = 0; row < 4; ++row) {
        __m128i d0 = distance(p.r[row], p.g[row], p.b[row], pal[0]);
        __m128i d1 = distance(p.r[row], p.g[row], p.b[row], pal[1]);
        __m128i d2 = distance(p.r[row], p.g[row], p.b[row], pal[2]);
        __m128i d3 = distance(p.r[row], p.g[row], p.b[row], pal[3]);
        __m128i e = _mm_min_epu8(d0, d1), n = _mm_min_epu8(d2, d3);
        __m128i useEnds = _mm_cmpeq_epi8(_mm_min_epu8(n, e), e);  // e <= n
        __m128i firstWins = select(useEnds, _mm_cmpeq_epi8(e, d0), _mm_cmpeq_epi8(n, d2));
        __m128i idx = _mm_or_si128(_mm_andnot_si128(useEnds, bytes(2)), _mm_andnot_si128(firstWins, bytes(1)));
        // Four 2-bit indices of a dword gathered into its low byte.
        idx = _mm_or_si128(idx, _mm_srli_epi32(idx, 6));
        idx = _mm_and_si128(_mm_or_si128(idx, _mm_srli_epi32(idx, 12)), dwords(0xFF));
        indices = _mm_or_si128(indices, _mm_slli_epi32(idx, 8 * row));
    }

    __m128i w0 = pack565(pal[0][0], pal[0][1], pal[0][2]);
    __m128i w1 = pack565(pal[1][0], pal[1][1], pal[1][2]);
    __m128i swap = _mm_cmpgt_epi32(w1, w0);
    __m128i same = _mm_cmpeq_epi32(w0, w1);
    __m128i x = _mm_and_si128(_mm_xor_si128(w0, w1), swap);
    __m128i c0 = _mm_xor_si128(w0, x), c1 = _mm_xor_si128(w1, x);
    indices = _mm_xor_si128(indices, _mm_and_si128(swap, dwords(0x55555555)));
    indices = _mm_andnot_si128(same, indices);
    __m128i ends = _mm_or_si128(c0, _mm_slli_epi32(c1, 16));

    // Single-colour blocks take their endpoints from the tables.
    __m128i flat = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(box.mn[0], box.mx[0]), _mm_cmpeq_epi8(box.mn[1], box.mx[1])),
                                 _mm_and_si128(_mm_cmpeq_epi8(box.mn[2], box.mx[2]), _mm_cmpeq_epi8(box.mn[3], box.mx[3])));
    int flatMask = _mm_movemask_ps(_mm_castsi128_ps(flat));
    if (flatMask) {
        alignas(16) uint32_t e[4], ix[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(e), ends);
        _mm_store_si128(reinterpret_cast<__m128i*>(ix), indices);
        for (int k = 0; k < 4; ++k) {
            if (!(flatMask & (1 << k))) continue;
            const uint8_t* px = blocks + k * stride;
            const EndpointPair r = kSingleColour5.entry[px[0]], g = kSingleColour6.entry[px[1]],
                               b = kSingleColour5.entry[px[2]];
            uint32_t e0 = (uint32_t(r.e0) << 11) | (uint32_t(g.e0) << 5) | b.e0;
            uint32_t e1 = (uint32_t(r.e1) << 11) | (uint32_t(g.e1) << 5) | b.e1;
            e[k] = e0 | (e1 << 16);
            ix[k] = 0xAAAAAAAAu;
        }
        ends = _mm_load_si128(reinterpret_cast<const __m128i*>(e));
        indices = _mm_load_si128(reinterpret_cast<const __m128i*>(ix));
    }
    endsOut = ends;
    indicesOut = indices;
}

// 2a saturated, bit 7 copied into bit 0.
inline __m128i doubleLevel8(__m128i a) {
    __m128i r = _mm_adds_epu8(a, a);
    return _mm_or_si128(r, _mm_and_si128(_mm_cmpgt_epi8(_mm_setzero_si128(), r), bytes(1)));
}

// Value blocks of one channel of four blocks: the low and high 32 bits of each 8-byte block.
inline void value4(const __m128i* v, __m128i mn, __m128i mx, __m128i& lowOut, __m128i& highOut) {
    const __m128i zero = _mm_setzero_si128(), one = bytes(1);
    __m128i range = _mm_sub_epi8(mx, mn);
    __m128i wide = _mm_cmpgt_epi8(zero, range);  // range >= 128: compare on the half scale
    __m128i m = select(wide, _mm_avg_epu8(range, zero), range);
    __m128i p = _mm_add_epi8(_mm_add_epi8(m, _mm_and_si128(_mm_srli_epi16(m, 3), bytes(0x1F))),
                             _mm_and_si128(_mm_srli_epi16(m, 6), bytes(0x03)));
    __m128i packed[4];
    for (int row = 0; row < 4; ++row) {
        __m128i x = _mm_sub_epi8(v[row], mn);
        __m128i n = _mm_add_epi8(x, _mm_andnot_si128(wide, x));
        __m128i lower = _mm_cmpeq_epi8(_mm_max_epu8(n, m), m);  // n <= m
        __m128i o = doubleLevel8(absDiff8(m, n));
        __m128i b1 = _mm_cmpeq_epi8(_mm_max_epu8(o, p), o);    // o >= p
        o = doubleLevel8(_mm_sub_epi8(o, _mm_and_si128(p, b1)));
        __m128i b0 = _mm_cmpeq_epi8(_mm_max_epu8(o, p), o);
        // k = 2 b1 + b0; index = 4 - k above the middle, 5 + k below (mod 8), with 0 and 1
        // exchanged at k = 3 so that the ends get indices 0 (maximum) and 1 (minimum).
        __m128i k = _mm_or_si128(_mm_and_si128(b1, bytes(2)), _mm_and_si128(b0, one));
        __m128i idx = _mm_and_si128(_mm_sub_epi8(bytes(4), _mm_xor_si128(k, lower)), bytes(7));
        idx = _mm_xor_si128(idx, _mm_and_si128(_mm_and_si128(b1, b0), one));
        // Four 3-bit indices of a dword into its low 12 bits.
        idx = _mm_and_si128(_mm_or_si128(idx, _mm_srli_epi16(idx, 5)), words(0x3F));
        packed[row] = _mm_and_si128(_mm_or_si128(idx, _mm_srli_epi32(idx, 10)), dwords(0xFFF));
    }
    __m128i ends = _mm_or_si128(_mm_and_si128(mx, dwords(0xFF)), _mm_and_si128(mn, dwords(0xFF00)));
    lowOut = _mm_or_si128(ends, _mm_or_si128(_mm_slli_epi32(packed[0], 16), _mm_slli_epi32(packed[1], 28)));
    highOut = _mm_or_si128(_mm_srli_epi32(packed[1], 4),
                           _mm_or_si128(_mm_slli_epi32(packed[2], 8), _mm_slli_epi32(packed[3], 20)));
}

// BC2 alpha: top nibbles of the alpha bytes, the low and high 32 bits of each 8-byte half.
inline void alpha4(const __m128i* a, __m128i& lowOut, __m128i& highOut) {
    __m128i w[4];
    for (int row = 0; row < 4; ++row) {
        __m128i x = _mm_and_si128(_mm_srli_epi16(a[row], 4), bytes(0x0F));
        __m128i y = _mm_and_si128(_mm_or_si128(x, _mm_srli_epi16(x, 4)), words(0xFF));
        w[row] = _mm_and_si128(_mm_or_si128(y, _mm_srli_epi32(y, 8)), dwords(0xFFFF));
    }
    lowOut = _mm_or_si128(w[0], _mm_slli_epi32(w[1], 16));
    highOut = _mm_or_si128(w[2], _mm_slli_epi32(w[3], 16));
}

inline void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Two 8-byte halves per block (first half from a, second from b) into four 16-byte blocks.
inline void storeTwoHalves(uint8_t* out, __m128i aLow, __m128i aHigh, __m128i bLow, __m128i bHigh) {
    __m128i a01 = _mm_unpacklo_epi32(aLow, aHigh), a23 = _mm_unpackhi_epi32(aLow, aHigh);
    __m128i b01 = _mm_unpacklo_epi32(bLow, bHigh), b23 = _mm_unpackhi_epi32(bLow, bHigh);
    store(out, _mm_unpacklo_epi64(a01, b01));
    store(out + 16, _mm_unpackhi_epi64(a01, b01));
    store(out + 32, _mm_unpacklo_epi64(a23, b23));
    store(out + 48, _mm_unpackhi_epi64(a23, b23));
}

template <Format F>
inline void encode4Of(const uint8_t* blocks, size_t stride, uint8_t* out) {
    Planar p;
    loadPlanar(blocks, stride, p);
    if constexpr (F == BC1 || F == BC2 || F == BC3) {
        Box box;
        boxOf(p, box);
        __m128i ends, indices;
        colour4(p, box, blocks, stride, ends, indices);
        if constexpr (F == BC1) {
            store(out, _mm_unpacklo_epi32(ends, indices));
            store(out + 16, _mm_unpackhi_epi32(ends, indices));
        } else if constexpr (F == BC2) {
            __m128i lo, hi;
            alpha4(p.a, lo, hi);
            storeTwoHalves(out, lo, hi, ends, indices);
        } else {
            __m128i lo, hi;
            value4(p.a, box.mn[3], box.mx[3], lo, hi);
            storeTwoHalves(out, lo, hi, ends, indices);
        }
    } else if constexpr (F == BC4) {
        __m128i lo, hi;
        value4(p.r, blockMin(p.r), blockMax(p.r), lo, hi);
        store(out, _mm_unpacklo_epi32(lo, hi));
        store(out + 16, _mm_unpackhi_epi32(lo, hi));
    } else {
        __m128i rLo, rHi, gLo, gHi;
        value4(p.r, blockMin(p.r), blockMax(p.r), rLo, rHi);
        value4(p.g, blockMin(p.g), blockMax(p.g), gLo, gHi);
        storeTwoHalves(out, rLo, rHi, gLo, gHi);
    }
}

// One band of tiles: each row of four blocks across a tile is encoded in one step.
template <Format F>
void encodeTilesOf(const ImageBuffer* src, ImageBuffer* dst, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    const size_t pitch = (size_t(1) << (src->log2Width - 2)) * blockBytes(F);
    for (uint32_t ty = y0; ty < y1; ++ty)
        for (uint32_t tx = x0; tx < x1; ++tx) {
            const uint8_t* tile = tileAddress(src, tx, ty);
            uint8_t* out = dst->data + size_t(4 * ty) * pitch + size_t(4 * tx) * blockBytes(F);
            for (int r = 0; r < 4; ++r) encode4Of<F>(tile + r * 64, 256, out + r * pitch);
        }
}

}  // namespace

void encode4(Format f, const uint8_t* blocks, size_t stride, uint8_t* out) {
    switch (f) {
    case BC1: encode4Of<BC1>(blocks, stride, out); break;
    case BC2: encode4Of<BC2>(blocks, stride, out); break;
    case BC3: encode4Of<BC3>(blocks, stride, out); break;
    case BC4: encode4Of<BC4>(blocks, stride, out); break;
    case BC5: encode4Of<BC5>(blocks, stride, out); break;
    }
}

void encodeTiles(Format f, const ImageBuffer* src, ImageBuffer* dst, uint32_t x0, uint32_t y0, uint32_t x1,
                 uint32_t y1) {
    switch (f) {
    case BC1: encodeTilesOf<BC1>(src, dst, x0, y0, x1, y1); break;
    case BC2: encodeTilesOf<BC2>(src, dst, x0, y0, x1, y1); break;
    case BC3: encodeTilesOf<BC3>(src, dst, x0, y0, x1, y1); break;
    case BC4: encodeTilesOf<BC4>(src, dst, x0, y0, x1, y1); break;
    case BC5: encodeTilesOf<BC5>(src, dst, x0, y0, x1, y1); break;
    }
}

}  // namespace morva::bc
