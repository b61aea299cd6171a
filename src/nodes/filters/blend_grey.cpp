// SSE2 blend of L16 tiles: eight 15-bit pixels per register, 32 registers per tile.
#include "nodes/filters/blend_simd.h"

namespace morva::blend {
namespace {

using namespace simd;

inline __m128i overlayFull(__m128i b, __m128i f) {
    __m128i k = _mm_and_si128(_mm_cmpgt_epi16(b, k16(16383)), k16(32767));
    __m128i v = _mm_xor_si128(b, k);
    __m128i e = _mm_or_si128(_mm_slli_epi16(v, 2), _mm_srli_epi16(v, 12));
    return _mm_xor_si128(k, _mm_mulhi_epu16(_mm_add_epi16(_mm_xor_si128(f, k), k16(1)), e));
}

inline __m128i softLightFull(__m128i b, __m128i f) {
    const __m128 k = _mm_set1_ps(kInv32767), s32767 = _mm_set1_ps(32767.0f), half = _mm_set1_ps(0.5f);
    __m128i upper = _mm_cmpgt_epi16(f, k16(16383));
    __m128i g32[2];
    for (int h = 0; h < 2; ++h) {
        __m128 m = _mm_mul_ps(h ? highFloats(b) : lowFloats(b), k);
        __m128 root = _mm_rcp_ps(_mm_rsqrt_ps(m));
        __m128 sq = _mm_mul_ps(m, m);
        __m128i up32 = h ? _mm_unpackhi_epi16(upper, upper) : _mm_unpacklo_epi16(upper, upper);
        __m128 s = _mm_or_ps(_mm_and_ps(_mm_castsi128_ps(up32), root), _mm_andnot_ps(_mm_castsi128_ps(up32), sq));
        g32[h] = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(s32767, s), half));
    }
    __m128i g1 = _mm_add_epi16(packU16(g32[0], g32[1]), k16(1));
    __m128i v = select(upper, _mm_sub_epi16(k16(32767), f), f);
    __m128i o = _mm_or_si128(_mm_slli_epi16(v, 2), _mm_srli_epi16(v, 12));
    __m128i sum = _mm_add_epi16(_mm_mulhi_epu16(g1, _mm_xor_si128(o, k16(-1))),
                                _mm_mulhi_epu16(_mm_add_epi16(b, k16(1)), o));
    return minU16(sum, 32767);
}

inline __m128i divideFull(__m128i b, __m128i f) {
    const __m128 k = _mm_set1_ps(kInv32767);
    __m128 lo = _mm_mul_ps(lowFloats(b), _mm_rcp_ps(_mm_mul_ps(lowFloats(f), k)));
    __m128 hi = _mm_mul_ps(highFloats(b), _mm_rcp_ps(_mm_mul_ps(highFloats(f), k)));
    return select(_mm_cmpeq_epi16(f, _mm_setzero_si128()), k16(32767), roundPack(lo, hi));
}

inline __m128i divideWeighted(__m128i b, __m128i f, __m128i w) {
    __m128i fz = _mm_cmpeq_epi16(f, _mm_setzero_si128());
    __m128i fp = _mm_or_si128(f, fz), n = _mm_or_si128(b, fz); // 65535 / 65535 where f = 0
    __m128 lo = _mm_mul_ps(_mm_mul_ps(_mm_rcp_ps(lowFloats(fp)), lowFloats(n)), lowFloats(w));
    __m128 hi = _mm_mul_ps(_mm_mul_ps(_mm_rcp_ps(highFloats(fp)), highFloats(n)), highFloats(w));
    __m128i rest = _mm_mulhi_epu16(_mm_sub_epi16(k16(0x8000), w), _mm_slli_epi16(b, 1));
    return _mm_adds_epi16(roundPack(lo, hi), rest);
}

template <uint32_t M>
inline __m128i full(__m128i b, __m128i f) {
    if constexpr (M == BlendCopy) return f;
    if constexpr (M == BlendAdd) return _mm_adds_epi16(b, f);
    if constexpr (M == BlendSubtract) return _mm_subs_epu16(b, f);
    if constexpr (M == BlendMultiply) return _mm_mulhi_epu16(_mm_add_epi16(b, k16(1)), _mm_slli_epi16(f, 1));
    if constexpr (M == BlendAddSub) {
        __m128i s = _mm_sub_epi16(_mm_add_epi16(f, f), k16(32767));
        return _mm_max_epi16(_mm_adds_epi16(b, s), _mm_setzero_si128());
    }
    if constexpr (M == BlendMax) return _mm_max_epi16(b, f);
    if constexpr (M == BlendMin) return _mm_min_epi16(b, f);
    if constexpr (M == BlendDivide) return divideFull(b, f);
    if constexpr (M == BlendOverlay) return overlayFull(b, f);
    if constexpr (M == BlendScreen)
        return _mm_add_epi16(b, _mm_mulhi_epu16(_mm_sub_epi16(k16(0x8000), b), _mm_slli_epi16(f, 1)));
    if constexpr (M == BlendSoftLight) return softLightFull(b, f);
    return b;
}

template <uint32_t M>
inline __m128i weighted(__m128i b, __m128i f, __m128i w) {
    const __m128i w1 = _mm_add_epi16(w, k16(1));
    if constexpr (M == BlendCopy) return toward(b, f, w1);
    if constexpr (M == BlendAdd) return _mm_adds_epi16(b, scale1(f, w1));
    if constexpr (M == BlendSubtract) return _mm_subs_epu16(b, scale1(f, w1));
    if constexpr (M == BlendMultiply) {
        __m128i x = _mm_mulhi_epu16(_mm_sub_epi16(k16(0x8000), f), _mm_slli_epi16(b, 1));
        return _mm_subs_epi16(b, scale1(x, w1));
    }
    if constexpr (M == BlendAddSub) {
        __m128i s = _mm_sub_epi16(_mm_add_epi16(f, f), k16(32767));
        __m128i t = _mm_sub_epi16(scale1(_mm_and_si128(s, k16(0x7FFF)), w1), _mm_and_si128(_mm_srai_epi16(s, 15), w));
        return _mm_max_epi16(_mm_adds_epi16(b, t), _mm_setzero_si128());
    }
    if constexpr (M == BlendMax) return _mm_adds_epi16(b, scale1(_mm_sub_epi16(_mm_max_epi16(b, f), b), w1));
    if constexpr (M == BlendMin) return _mm_sub_epi16(b, scale1(_mm_sub_epi16(b, _mm_min_epi16(b, f)), w1));
    if constexpr (M == BlendDivide) return divideWeighted(b, f, w);
    if constexpr (M == BlendOverlay) return toward(b, overlayFull(b, f), w1);
    if constexpr (M == BlendScreen) {
        __m128i x = _mm_mulhi_epu16(_mm_sub_epi16(k16(0x8000), b), _mm_slli_epi16(f, 1));
        return _mm_add_epi16(b, _mm_mulhi_epu16(_mm_add_epi16(x, k16(1)), _mm_slli_epi16(w, 1)));
    }
    if constexpr (M == BlendSoftLight) return toward(b, softLightFull(b, f), w1);
    return b;
}

template <uint32_t M>
void run(uint32_t cls, const TileIO& t, uint32_t a) {
    const uint16_t* bg = reinterpret_cast<const uint16_t*>(t.bg);
    const uint16_t* fg = reinterpret_cast<const uint16_t*>(t.fg);
    uint16_t* dst = reinterpret_cast<uint16_t*>(t.dst);
    if ((cls & 6) == 0) {
        for (int i = 0; i < 256; i += 8)
            store(dst + i, full<M>(load(bg + i), load(fg + i)));
        return;
    }
    const __m128i av = k16(int(a)), a2 = k16(int(2 * a));
    for (int i = 0; i < 256; i += 8) {
        __m128i w = pixelWeights(cls, t.mask ? t.mask + i : nullptr, a2, av);
        store(dst + i, weighted<M>(load(bg + i), load(fg + i), w));
    }
}

}  // namespace

void greyTileSimd(uint32_t mode, uint32_t cls, const TileIO& t, uint32_t a) {
    switch (mode) {
    case BlendCopy: run<BlendCopy>(cls, t, a); break;
    case BlendAdd: run<BlendAdd>(cls, t, a); break;
    case BlendSubtract: run<BlendSubtract>(cls, t, a); break;
    case BlendMultiply: run<BlendMultiply>(cls, t, a); break;
    case BlendAddSub: run<BlendAddSub>(cls, t, a); break;
    case BlendMax: run<BlendMax>(cls, t, a); break;
    case BlendMin: run<BlendMin>(cls, t, a); break;
    case BlendDivide: run<BlendDivide>(cls, t, a); break;
    case BlendOverlay: run<BlendOverlay>(cls, t, a); break;
    case BlendScreen: run<BlendScreen>(cls, t, a); break;
    case BlendSoftLight: run<BlendSoftLight>(cls, t, a); break;
    }
}

}  // namespace morva::blend
