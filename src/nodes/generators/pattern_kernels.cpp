// Family 12 with SSE2: four pixels of one strip row at a time, (u, v) from the row start plus the
// column offset, the shape chosen once per job (one loop per shape), and the combining rule packed
// into saturating 16-bit and 8-bit operations. Bit-identical to pattern_reference.cpp.
#include <emmintrin.h>

#include <array>
#include <cstring>
#include <utility>

#include "nodes/generators/pattern.h"
#include "nodes/generators/pattern_internal.h"

namespace morva {

namespace {

using namespace pattern_detail;

inline __m128 splat(float v) { return _mm_set1_ps(v); }
inline __m128 absv(__m128 a) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a); }
// The operand order matters: the SSE maximum returns its second operand for NaN, so NaN becomes 0,
// as it does in clampSse.
inline __m128 clamp01(__m128 a) { return _mm_min_ps(_mm_max_ps(a, _mm_setzero_ps()), splat(1.0f)); }
// Computes 3x^2 - 2x^3, which rises from 0 to 1 with flat ends. Callers clamp x to 0..1 first,
// since the curve turns back outside that range.
inline __m128 smooth(__m128 x) { return _mm_mul_ps(_mm_mul_ps(x, x), _mm_sub_ps(splat(3.0f), _mm_mul_ps(splat(2.0f), x))); }
// This is (1 - c)^4 expanded in nested form: c = 0.5 gives 0.0625. The final maximum removes small
// negative results that rounding can leave near c = 1.
inline __m128 bell(__m128 c) {
    __m128 t = _mm_mul_ps(_mm_sub_ps(c, splat(4.0f)), c);
    t = _mm_mul_ps(_mm_add_ps(t, splat(6.0f)), c);
    t = _mm_mul_ps(_mm_sub_ps(t, splat(4.0f)), c);
    t = _mm_add_ps(t, splat(1.0f));
    return _mm_max_ps(t, _mm_setzero_ps());
}
inline __m128 truncWhole(__m128 x) {
    // From 2^23 up a float has no fraction, and large values would not fit the integer conversion,
    // so those lanes return x unchanged.
    const __m128 small = _mm_cmplt_ps(absv(x), splat(8388608.0f));
    const __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(x));
    return _mm_or_ps(_mm_and_ps(small, t), _mm_andnot_ps(small, x));
}

template <uint32_t N>
inline __m128 shape(__m128 u, __m128 v, float e) {
    const __m128 one = splat(1.0f), zero = _mm_setzero_ps();
    const __m128 au = absv(u), av = absv(v);
    const __m128 rr = _mm_add_ps(_mm_mul_ps(u, u), _mm_mul_ps(v, v));
    // c is the squared radius held at 1, so formulas that fall to 0 at c = 1 stay 0 beyond the
    // circle. With rr as the first operand, NaN also gives 1.
    const __m128 c = _mm_min_ps(rr, one);
    const __m128 m = _mm_max_ps(au, av);
    // The comparison yields all-ones or all-zero bits, and the AND with 1.0 turns them into 1.0 or
    // 0.0. The border itself counts as inside.
    if constexpr (N == 0) return _mm_and_ps(_mm_cmple_ps(m, one), one);
    if constexpr (N == 1) return _mm_and_ps(_mm_cmple_ps(rr, one), one);
    if constexpr (N == 2) return _mm_sub_ps(one, c);
    if constexpr (N == 3) return bell(c);
    if constexpr (N == 4) {
        // Evaluates 2^(-16c) by splitting the exponent into a whole part k and a fraction f. The
        // cubic approximates 2^(-f), giving 1 at f = 0 and about 0.5 at f = 1.
        const __m128 g = _mm_mul_ps(splat(16.0f), c);
        const __m128i k = _mm_cvttps_epi32(g);
        const __m128 f = _mm_sub_ps(g, _mm_cvtepi32_ps(k));
        __m128 p = _mm_add_ps(_mm_mul_ps(splat(-0.0395923f), f), splat(0.2312491f));
        p = _mm_sub_ps(_mm_mul_ps(p, f), splat(0.6916566f));
        p = _mm_add_ps(_mm_mul_ps(p, f), one);
        // Builds 2^(-k) directly in the float's exponent bits, which works because k stays within
        // 0..16. Subtracting 2^(-16) below makes the value exactly 0 at c = 1.
        const __m128 scale = _mm_castsi128_ps(_mm_slli_epi32(_mm_sub_epi32(_mm_set1_epi32(127), k), 23));
        return _mm_max_ps(_mm_sub_ps(_mm_mul_ps(p, scale), splat(1.52587891e-05f)), zero);
    }
    if constexpr (N == 5) {
        const __m128 w = _mm_sub_ps(one, _mm_min_ps(_mm_sqrt_ps(rr), one));
        const __m128 w2 = _mm_mul_ps(w, w);
        return _mm_mul_ps(w2, w2);
    }
    if constexpr (N == 6) return _mm_sub_ps(one, _mm_min_ps(m, one));
    if constexpr (N == 7) {
        // e sets the width of the soft border, and the small constant keeps the division finite at
        // e = 0. With e = 0.5, the factor is 1 up to about |u| = 0.5, about one half at 0.75 and 0
        // at 1.
        const __m128 k = splat(1.0f / (e + 4.8828125e-04f));
        return _mm_mul_ps(smooth(clamp01(_mm_mul_ps(_mm_sub_ps(one, au), k))),
                          smooth(clamp01(_mm_mul_ps(_mm_sub_ps(one, av), k))));
    }
    if constexpr (N == 8) {
        // The ramp runs from 0 at u = -1 to 1 - e at u = 1, so e = 0.5 ends at 0.5.
        const __m128 ramp = _mm_mul_ps(_mm_add_ps(one, u), splat(0.5f - 0.5f * e));
        return _mm_and_ps(_mm_cmple_ps(m, one), ramp);
    }
    if constexpr (N == 9) {
        const __m128 r = _mm_min_ps(_mm_sqrt_ps(rr), one);
        // e sets the number of rings along the radius, from 1.5 at e = 0 to 7.5 at e = 1.
        const __m128 t = _mm_mul_ps(r, splat(6.0f * e + 1.5f));
        // The fraction of t becomes x in -1..1. The polynomial below is 1 at x = 0 and 0 at x = -1
        // or 1, so neighbouring rings meet at 0, and so does the centre.
        const __m128 x = _mm_sub_ps(_mm_mul_ps(splat(2.0f), _mm_sub_ps(t, truncWhole(t))), one);
        const __m128 x2 = _mm_sub_ps(_mm_mul_ps(x, x), one);
        const __m128 w = _mm_mul_ps(x2, _mm_sub_ps(_mm_mul_ps(splat(0.22393668f), x2), splat(0.7760633f)));
        return _mm_mul_ps(_mm_sub_ps(one, c), w);
    }
    if constexpr (N == 10) {
        // Only the side with u > 0 is dimmed, reaching 0 at about u = 1 - e. The constant keeps
        // the divisor above zero at e = 1.
        const __m128 d = clamp01(_mm_div_ps(u, splat(1.0f - e + 4.8828125e-04f)));
        return _mm_mul_ps(bell(c), _mm_sub_ps(one, smooth(d)));
    }
    if constexpr (N == 11) {
        // Squared falloffs along both axes pinch the bell into a four-pointed form. At radius 0.5
        // on an axis the value is about 0.079, and it is lower on the diagonal.
        const __m128 a = _mm_sub_ps(one, _mm_min_ps(au, one)), b = _mm_sub_ps(one, _mm_min_ps(av, one));
        return _mm_mul_ps(_mm_mul_ps(bell(c), _mm_mul_ps(a, a)), _mm_mul_ps(b, b));
    }
    if constexpr (N == 12) {
        const __m128 r = _mm_min_ps(_mm_sqrt_ps(rr), one);
        // e squeezes the bump along u. The cubic peaks at 1 where t = 2/3, which is u = 1/3 for e
        // = 0. The radial factor stays 1 up to r = 2/3 and falls to 0 at r = 1.
        const __m128 t = clamp01(_mm_add_ps(splat(0.5f), _mm_mul_ps(u, splat(0.5f / (1.0f - e + 4.8828125e-04f)))));
        const __m128 bump = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(splat(6.75f), t), t), _mm_sub_ps(one, t));
        return _mm_mul_ps(bump, clamp01(_mm_add_ps(splat(3.0f), _mm_mul_ps(splat(-3.0f), r))));
    }
    if constexpr (N == 13) {
        // d is the distance along u beyond a middle segment of half-length 0.77e, so the disc is
        // stretched into a capsule reaching |u| = 1 + 0.77e. The edge is narrow: 1 up to q = 0.95
        // and 0 at q = 1.
        const __m128 d = _mm_max_ps(_mm_sub_ps(au, splat(0.77f * e)), zero);
        const __m128 q = _mm_add_ps(_mm_mul_ps(d, d), _mm_mul_ps(v, v));
        return clamp01(_mm_add_ps(_mm_mul_ps(q, splat(-20.0f)), splat(20.0f)));
    }
    if constexpr (N == 14) return _mm_sub_ps(one, _mm_min_ps(_mm_sqrt_ps(rr), one));
    return zero;
}

// Four pixels of grey: value = trunc(clamp(s A 32767)), then add (saturating, not below 0) or max.
template <uint32_t Blend>
inline void combineGrey(uint8_t* px, __m128 s, const PrimitiveColour& pc) {
    __m128 val = _mm_mul_ps(s, splat(pc.grey));
    // The clamp keeps the float-to-integer conversion in range, and the packing to 16 bits then
    // loses nothing.
    val = _mm_min_ps(_mm_max_ps(val, splat(-32768.0f)), splat(32767.0f));
    const __m128i v16 = _mm_packs_epi32(_mm_cvttps_epi32(val), _mm_setzero_si128());
    // Loads and stores exactly 8 bytes, four L16 pixels, so the next row of the strip is
    // untouched.
    const __m128i d = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(px));
    __m128i o = Blend ? _mm_max_epi16(d, v16) : _mm_adds_epi16(d, v16);
    // A negative primitive alpha can pull the sum below zero, and the stored value must stay in
    // 0..32767.
    o = _mm_max_epi16(o, _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(px), o);
}

// Four pixels of colour: per channel add trunc(s * byteScale + 0.5) with unsigned saturation.
inline void combineAdd(uint8_t* px, __m128 s, const __m128 scale) {
    const __m128 half = splat(0.5f);
    // Lanes: pixel k's shape value times the four channel scales.
    const __m128 s0 = _mm_shuffle_ps(s, s, 0x00), s1 = _mm_shuffle_ps(s, s, 0x55);
    const __m128 s2 = _mm_shuffle_ps(s, s, 0xAA), s3 = _mm_shuffle_ps(s, s, 0xFF);
    const __m128i a0 = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(s0, scale), half));
    const __m128i a1 = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(s1, scale), half));
    const __m128i a2 = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(s2, scale), half));
    const __m128i a3 = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(s3, scale), half));
    // The packing keeps pixel order, giving sixteen bytes laid out like the four RGBA pixels. With
    // s in 0..1 and scales up to 255, no lane exceeds 255 before the saturating add.
    const __m128i add = _mm_packus_epi16(_mm_packs_epi32(a0, a1), _mm_packs_epi32(a2, a3));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(px), _mm_adds_epu8(d, add));
}

// Four pixels of colour composited: out = dst + (((src - dst) a + 16384) >> 15), a in 0..32767.
inline void combineOver(uint8_t* px, __m128 s, float alpha, __m128i src16) {
    // At full cover this is 32767.5, which truncates to 32767 and still fits a signed 16-bit lane.
    const __m128 a = _mm_add_ps(_mm_mul_ps(clamp01(_mm_mul_ps(s, splat(alpha))), splat(32767.0f)), splat(0.5f));
    const __m128i ai = _mm_cvttps_epi32(a);  // a0 a1 a2 a3 as int32
    const __m128i zero = _mm_setzero_si128();
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px));
    const __m128i dlo = _mm_unpacklo_epi8(d, zero), dhi = _mm_unpackhi_epi8(d, zero);
    // Differences lie in -255..255, so 16-bit lanes hold them with their sign.
    const __m128i diffLo = _mm_sub_epi16(src16, dlo), diffHi = _mm_sub_epi16(src16, dhi);
    // (a, 16384) pairs per channel: pixel 0 and 1 in the low half, 2 and 3 in the high half.
    const __m128i a16 = _mm_packs_epi32(ai, ai);                    // a0 a1 a2 a3 a0 a1 a2 a3
    const __m128i aPix = _mm_unpacklo_epi16(a16, a16);              // a0 a0 a1 a1 a2 a2 a3 a3
    const __m128i aLo = _mm_unpacklo_epi32(aPix, aPix);             // a0 x4, a1 x4
    const __m128i aHi = _mm_unpackhi_epi32(aPix, aPix);             // a2 x4, a3 x4
    const __m128i bias = _mm_set1_epi16(16384), onesPair = _mm_set1_epi16(1);
    // Pairing (diff, 1) with (a, 16384) lets one multiply-add produce diff * a + 16384 in 32 bits.
    // With diff = 100 and a = 16384 the shifted result is 50. The two halves cover four channels
    // each and are packed back in order.
    auto part = [&](__m128i diff, __m128i aa, bool high) {
        const __m128i dd = high ? _mm_unpackhi_epi16(diff, onesPair) : _mm_unpacklo_epi16(diff, onesPair);
        const __m128i ww = high ? _mm_unpackhi_epi16(aa, bias) : _mm_unpacklo_epi16(aa, bias);
        return _mm_srai_epi32(_mm_madd_epi16(dd, ww), 15);
    };
    const __m128i lo = _mm_add_epi16(dlo, _mm_packs_epi32(part(diffLo, aLo, false), part(diffLo, aLo, true)));
    const __m128i hi = _mm_add_epi16(dhi, _mm_packs_epi32(part(diffHi, aHi, false), part(diffHi, aHi, true)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(px), _mm_packus_epi16(lo, hi));
}

// Variant 0..3 loop for one shape: Colour selects RGBA8, Blend the mode bit 4 rule.
template <uint32_t N, bool Colour, uint32_t Blend>
void drawShapes(const PatternDrawParams& dp, const BandTarget& t) {
    // _mm_set_ps takes the highest lane first, so lane 0, the leftmost pixel, gets offset 0.
    const __m128 lane = _mm_set_ps(3.0f, 2.0f, 1.0f, 0.0f);
    for (const PatternPrimitive* p = dp.first; p < dp.end; ++p) {
        int32_t xs, xe;
        // A true result also promises that xs and xe are multiples of 4, which the four-pixel
        // steps below rely on.
        if (!bandSpan(*p, t, xs, xe)) continue;
        const PrimitiveColour pc = primitiveColour(*p);
        const __m128 scale = _mm_loadu_ps(pc.byteScale);
        const __m128i src16 = _mm_setr_epi16(int16_t(pc.source[0]), int16_t(pc.source[1]), int16_t(pc.source[2]),
                                             255, int16_t(pc.source[0]), int16_t(pc.source[1]),
                                             int16_t(pc.source[2]), 255);
        const __m128 ux = splat(p->ux), vx = splat(p->vx);
        const float e = p->e;
        for (int32_t y = p->y0; y <= p->y1; ++y) {
            const float fy = float(y - p->y0);
            const __m128 uRow = splat(p->uStart + fy * p->uy), vRow = splat(p->vStart + fy * p->vy);
            uint8_t* row = t.strip(xs, y);
            // Four columns to the right within a band lie 64 pixels further on in memory: 128
            // bytes for L16, 256 for RGBA8. The address is therefore computed once per row, and
            // the step is used only inside one 16-column band.
            const size_t stripStep = 64 * t.bpp;
            for (int32_t sx = xs; sx < xe; sx += 4, row += stripStep) {
                // The offset is measured from the primitive's own start, not the band's, and is
                // not accumulated. A pixel thus gets the same coordinates whichever band draws it,
                // and no seams appear between bands.
                const __m128 fx = _mm_add_ps(splat(float(sx - p->x0)), lane);
                const __m128 u = _mm_add_ps(uRow, _mm_mul_ps(fx, ux));
                const __m128 v = _mm_add_ps(vRow, _mm_mul_ps(fx, vx));
                const __m128 s = clamp01(shape<N>(u, v, e));
                if constexpr (!Colour) combineGrey<Blend>(row, s, pc);
                else if constexpr (!Blend) combineAdd(row, s, scale);
                else combineOver(row, s, pc.alpha, src16);
            }
        }
    }
}

using DrawFn = void (*)(const PatternDrawParams&, const BandTarget&);

template <bool Colour, uint32_t Blend, size_t... I>
constexpr std::array<DrawFn, 15> shapeTable(std::index_sequence<I...>) {
    return {drawShapes<uint32_t(I), Colour, Blend>...};
}

template <bool Colour, uint32_t Blend>
void shapeKernel(KernelFrame* f) {
    static constexpr auto table = shapeTable<Colour, Blend>(std::make_index_sequence<15>{});
    const PatternDrawParams& dp = *reinterpret_cast<const PatternDrawParams*>(f->job->params);
    // This check must come before the table lookup, which has only 15 entries.
    if (dp.shape >= 15) return;
    const BandTarget t = bandTarget(f->job->target, dp);
    // Combining writes 8 bytes per step in grey and 16 in colour, so a target of the other format
    // is refused.
    if (!t.data || t.bpp != (Colour ? 4u : 2u)) return;
    table[dp.shape](dp, t);
}

// The vector type's alignment attribute means nothing in a function pointer's type, which is all a
// table of them holds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
using ShapeValueFn = __m128 (*)(__m128, __m128, float);

template <size_t... I>
constexpr std::array<ShapeValueFn, 15> valueTable(std::index_sequence<I...>) {
    return {shape<uint32_t(I)>...};
}

}  // namespace

// The pointers need no alignment, and each must cover four floats. Values come back without the
// 0..1 clamp that drawShapes applies before combining.
void shapeValue4(uint32_t n, const float* u, const float* v, float e, float* out) {
    static constexpr auto table = valueTable(std::make_index_sequence<15>{});
    if (n >= 15) {
        for (int i = 0; i < 4; ++i) out[i] = 0.0f;
        return;
    }
    _mm_storeu_ps(out, table[n](_mm_loadu_ps(u), _mm_loadu_ps(v), e));
}
#pragma GCC diagnostic pop

// The position in the table is the variant number, so the no-op entries must stay to keep the
// later kernels in place.
const KernelEntry kFamily12[10] = {
    {shapeKernel<false, 0>}, {shapeKernel<false, 1>}, {shapeKernel<true, 0>}, {shapeKernel<true, 1>},
    {imageNearestGrey},      {noopKernel},             {imageNearestColour},   {imageBilinearGrey},
    {noopKernel},            {imageBilinearColour},
};

}  // namespace morva
