// SSE2 blend of RGBA8 tiles. Channels are widened to 16-bit lanes, two pixels per register; per-pixel
// weights and coverages are computed for eight pixels at once and spread over the channel lanes.
#include "nodes/filters/blend_simd.h"

namespace morva::blend {
namespace {

using namespace simd;

inline __m128i zero() { return _mm_setzero_si128(); }
inline __m128i lo8(__m128i v) { return _mm_unpacklo_epi8(v, zero()); }
inline __m128i hi8(__m128i v) { return _mm_unpackhi_epi8(v, zero()); }
inline __m128i min255(__m128i v) { return _mm_min_epi16(v, k16(255)); }

// Background alpha b united with foreground coverage fa: b + (1 - b) * fa.
inline __m128i unionAlpha(__m128i b, __m128i fa) {
    __m128i add = _mm_srli_epi16(_mm_mulhi_epu16(widen(_mm_sub_epi16(k16(255), b)), widen(fa)), 8);
    return min255(_mm_add_epi16(b, add));
}

inline __m128i softLightFull(__m128i b, __m128i f) {
    alignas(16) uint16_t idx[8], root[8];
    store(idx, b);
    for (int i = 0; i < 8; ++i)
        root[i] = kSqrtTable.v[idx[i] & 0xFF];
    __m128i upper = _mm_cmpgt_epi16(f, k16(127));
    __m128i wb = widen(b);
    __m128i g = select(upper, load(root), _mm_mulhi_epu16(wb, wb));
    __m128i v = select(upper, _mm_sub_epi16(k16(255), f), f);
    __m128i o = _mm_slli_epi16(widen(v), 1);
    return _mm_srli_epi16(_mm_add_epi16(_mm_mulhi_epu16(g, _mm_xor_si128(o, k16(-1))), _mm_mulhi_epu16(wb, o)), 8);
}

inline __m128i overlayFull(__m128i b, __m128i f) {
    __m128i flip = _mm_and_si128(_mm_cmpgt_epi16(b, k16(127)), k16(255)); // 255 - x == x ^ 255
    __m128i v = _mm_xor_si128(b, flip);
    __m128i v2 = _mm_slli_epi16(v, 1);
    __m128i h = _mm_add_epi16(v2, _mm_srli_epi16(v2, 7));
    return _mm_xor_si128(prod(_mm_xor_si128(f, flip), h), flip);
}

inline __m128i divideFull(__m128i b, __m128i f) {
    const __m128 k = _mm_set1_ps(kInv255);
    __m128 lo = _mm_mul_ps(_mm_rcp_ps(_mm_mul_ps(lowFloats(f), k)), lowFloats(b));
    __m128 hi = _mm_mul_ps(_mm_rcp_ps(_mm_mul_ps(highFloats(f), k)), highFloats(b));
    return select(_mm_cmpeq_epi16(f, zero()), k16(255), min255(roundPack(lo, hi)));
}

inline __m128i divideWeighted(__m128i b, __m128i f, __m128i w) {
    __m128i fz = _mm_cmpeq_epi16(f, zero());
    __m128i fp = _mm_or_si128(f, fz), n = _mm_or_si128(b, fz); // 65535 / 65535 where f = 0
    __m128 lo = _mm_mul_ps(_mm_mul_ps(_mm_rcp_ps(lowFloats(fp)), lowFloats(n)), lowFloats(w));
    __m128 hi = _mm_mul_ps(_mm_mul_ps(_mm_rcp_ps(highFloats(fp)), highFloats(n)), highFloats(w));
    __m128i rest = _mm_mulhi_epu16(widen(b), _mm_sub_epi16(k16(0x8000), w));
    return _mm_srli_epi16(_mm_adds_epi16(roundPack(lo, hi), rest), 7);
}

// Full-weight result of every channel lane (the alpha lane is replaced by the caller).
template <uint32_t M>
inline __m128i full(__m128i b, __m128i f) {
    if constexpr (M == BlendCopy) return f;
    if constexpr (M == BlendAdd) return min255(_mm_add_epi16(b, f));
    if constexpr (M == BlendSubtract) return _mm_subs_epu16(b, f);
    if constexpr (M == BlendMultiply) return prod(f, b);
    if constexpr (M == BlendAddSub)
        return _mm_max_epi16(min255(_mm_add_epi16(b, _mm_sub_epi16(_mm_slli_epi16(f, 1), k16(255)))), zero());
    if constexpr (M == BlendMax) return _mm_max_epi16(b, f);
    if constexpr (M == BlendMin) return _mm_min_epi16(b, f);
    if constexpr (M == BlendDivide) return divideFull(b, f);
    if constexpr (M == BlendOverlay) return overlayFull(b, f);
    if constexpr (M == BlendScreen) return min255(_mm_add_epi16(b, prod(_mm_sub_epi16(k16(255), b), f)));
    if constexpr (M == BlendSoftLight) return softLightFull(b, f);
    return b;
}

template <uint32_t M>
inline __m128i weighted(__m128i b, __m128i f, __m128i w) {
    if constexpr (M == BlendAdd) return min255(_mm_add_epi16(b, _mm_srli_epi16(_mm_mulhi_epu16(w, widen(f)), 7)));
    else if constexpr (M == BlendSubtract) return _mm_subs_epu16(b, _mm_srli_epi16(_mm_mulhi_epu16(w, widen(f)), 7));
    else if constexpr (M == BlendMultiply) {
        __m128i p = _mm_mullo_epi16(_mm_sub_epi16(k16(255), f), b);
        p = _mm_add_epi16(p, _mm_srli_epi16(p, 7));
        return _mm_subs_epu16(b, _mm_srli_epi16(_mm_mulhi_epu16(p, w), 7));
    } else if constexpr (M == BlendScreen) {
        __m128i t = _mm_mulhi_epu16(_mm_mulhi_epu16(w, widen(f)), widen(_mm_sub_epi16(k16(255), b)));
        return min255(_mm_add_epi16(b, _mm_srli_epi16(t, 7)));
    } else if constexpr (M == BlendAddSub) {
        __m128i d = _mm_sub_epi16(_mm_slli_epi16(f, 1), k16(255));
        __m128i amount = _mm_max_epi16(d, _mm_sub_epi16(zero(), d));
        __m128i t = _mm_srli_epi16(_mm_mulhi_epu16(w, widen(amount)), 7);
        return select(_mm_cmpgt_epi16(f, k16(127)), min255(_mm_add_epi16(b, t)), _mm_subs_epu16(b, t));
    } else if constexpr (M == BlendDivide) {
        return divideWeighted(b, f, w);
    } else {
        return lerp8(b, full<M>(b, f), w); // Copy, Max, Min, Overlay, SoftLight
    }
}

// Byte-wide forms of the full-weight operations that have one (four pixels per register).
template <uint32_t M>
inline __m128i fullBytes(__m128i b, __m128i f) {
    if constexpr (M == BlendCopy) return f;
    else if constexpr (M == BlendAdd) return _mm_adds_epu8(b, f);
    else if constexpr (M == BlendSubtract) return _mm_subs_epu8(b, f);
    else if constexpr (M == BlendMax) return _mm_max_epu8(b, f);
    else if constexpr (M == BlendMin) return _mm_min_epu8(b, f);
    else if constexpr (M == BlendMultiply) {
        // Interleaving a byte with itself is c * 257: prod() without separate widening.
        __m128i lo = _mm_mulhi_epu16(_mm_unpacklo_epi8(f, f), _mm_unpacklo_epi8(b, b));
        __m128i hi = _mm_mulhi_epu16(_mm_unpackhi_epi8(f, f), _mm_unpackhi_epi8(b, b));
        return _mm_packus_epi16(_mm_srli_epi16(lo, 8), _mm_srli_epi16(hi, 8));
    } else return _mm_packus_epi16(full<M>(lo8(b), lo8(f)), full<M>(hi8(b), hi8(f)));
}

inline __m128i unit(__m128i v0, __m128i v1, int u) {
    __m128i v = u < 2 ? v0 : v1;
    return (u & 1) ? hi8(v) : lo8(v);
}

// Q15 ratio num / ao scaled to 32767 with the estimated reciprocal, limited to 32767; 0 where ao = 0.
inline __m128i ratio(__m128i num, __m128i ao, __m128 rLo, __m128 rHi) {
    const __m128 s = _mm_set1_ps(32767.0f);
    __m128 lo = _mm_mul_ps(_mm_mul_ps(lowFloats(num), rLo), s);
    __m128 hi = _mm_mul_ps(_mm_mul_ps(highFloats(num), rHi), s);
    return _mm_andnot_si128(_mm_cmpeq_epi16(ao, zero()), roundPack(lo, hi));
}

template <uint32_t M>
void compositeRun(uint32_t cls, const TileIO& t, uint32_t a) {
    const __m128i av = k16(int(a)), a2 = k16(int(2 * a));
    const bool weightedTile = cls & 6;
    for (int i = 0; i < 256; i += 8) {
        __m128i B[2] = {load(t.bg + 4 * i), load(t.bg + 4 * i + 16)};
        __m128i F[2] = {load(t.fg + 4 * i), load(t.fg + 4 * i + 16)};
        __m128i wq = weightedTile ? pixelWeights(cls, t.mask ? t.mask + i : nullptr, a2, av) : k16(32767);
        __m128i wb = widen(alphas(B[0], B[1]));
        __m128i cover = _mm_mulhi_epu16(widen(alphas(F[0], F[1])), _mm_add_epi16(wq, k16(1)));
        __m128i cover1 = _mm_add_epi16(cover, k16(1));
        __m128i ab15 = _mm_srli_epi16(wb, 1);
        __m128i ao = minU16(_mm_add_epi16(_mm_mulhi_epu16(_mm_xor_si128(wb, k16(-1)), cover1), ab15), 32767);
        __m128 rLo = _mm_rcp_ps(lowFloats(ao)), rHi = _mm_rcp_ps(highFloats(ao));
        __m128i kw, kf1, kb1;
        if constexpr (M == BlendCopy) {
            __m128i k = ratio(cover, ao, rLo, rHi);
            kw = _mm_sub_epi16(k16(0x8000), k);
            kf1 = _mm_add_epi16(k, k16(1));
            kb1 = zero();
        } else {
            __m128i kf = ratio(_mm_sub_epi16(ao, ab15), ao, rLo, rHi);
            __m128i kb = ratio(_mm_mulhi_epu16(wb, cover1), ao, rLo, rHi);
            // Estimated ratios can sum past one; the background keeps no negative share.
            kw = _mm_subs_epu16(k16(0x8000), _mm_add_epi16(kf, kb));
            kf1 = _mm_add_epi16(kf, k16(1));
            kb1 = _mm_add_epi16(kb, k16(1));
        }
        __m128i alpha = _mm_srli_epi16(ao, 7);
        __m128i out[4];
        for (int u = 0; u < 4; ++u) {
            __m128i b = unit(B[0], B[1], u), f = unit(F[0], F[1], u);
            __m128i s = _mm_adds_epi16(_mm_mulhi_epu16(spread(kw, u), widen(b)),
                                       _mm_mulhi_epu16(spread(kf1, u), widen(f)));
            if constexpr (M != BlendCopy)
                s = _mm_adds_epi16(s, _mm_mulhi_epu16(spread(kb1, u), widen(full<M>(b, f))));
            out[u] = select(alphaMask(), spread(alpha, u), _mm_srli_epi16(s, 7));
        }
        store(t.dst + 4 * i, _mm_packus_epi16(out[0], out[1]));
        store(t.dst + 4 * i + 16, _mm_packus_epi16(out[2], out[3]));
    }
}

template <uint32_t M>
void run(uint32_t cls, const TileIO& t, uint32_t a) {
    const bool translucent = cls & TileForegroundTranslucent;
    const bool straight = cls & BlendAlphaStraight;
    const bool weightedTile = cls & 6;
    if (cls & BlendAlphaComposite) {
        compositeRun<M>(cls, t, a);
        return;
    }
    if (!translucent && !weightedTile) {
        const __m128i opaque = _mm_set1_epi32(int(0xFF000000u));
        for (int i = 0; i < 1024; i += 16)
            store(t.dst + i, _mm_or_si128(fullBytes<M>(load(t.bg + i), load(t.fg + i)), opaque));
        return;
    }
    const __m128i av = k16(int(a)), a2 = k16(int(2 * a)), white = k16(255);
    for (int i = 0; i < 256; i += 8) {
        __m128i B[2] = {load(t.bg + 4 * i), load(t.bg + 4 * i + 16)};
        __m128i F[2] = {load(t.fg + 4 * i), load(t.fg + 4 * i + 16)};
        __m128i w = weightedTile ? pixelWeights(cls, t.mask ? t.mask + i : nullptr, a2, av) : k16(32767);
        __m128i wa = translucent ? _mm_mulhi_epu16(widen(alphas(F[0], F[1])), _mm_add_epi16(w, k16(1))) : w;
        __m128i out[4];
        for (int u = 0; u < 4; ++u) {
            __m128i b = unit(B[0], B[1], u), f = unit(F[0], F[1], u);
            __m128i c, al;
            if (!translucent) {
                __m128i wl = spread(w, u);
                c = weighted<M>(b, f, wl);
                al = lerp8(b, white, wl);
            } else {
                __m128i wal = spread(wa, u);
                if (straight)
                    c = weighted<M>(b, f, wal);
                else
                    c = weightedTile ? weighted<M>(b, f, spread(w, u)) : full<M>(b, f);
                al = weightedTile ? lerp8(b, white, wal) : unionAlpha(b, alphaLanes(f));
            }
            out[u] = select(alphaMask(), al, c);
        }
        store(t.dst + 4 * i, _mm_packus_epi16(out[0], out[1]));
        store(t.dst + 4 * i + 16, _mm_packus_epi16(out[2], out[3]));
    }
}

}  // namespace

void colourTileSimd(uint32_t mode, uint32_t cls, const TileIO& t, uint32_t a) {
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

void copyRgbaTileSimd(uint32_t cls, const TileIO& t, uint32_t a) {
    if (!(cls & 6)) { // full weight: the foreground itself, alpha included
        for (int i = 0; i < 1024; i += 16)
            store(t.dst + i, load(t.fg + i));
        return;
    }
    const __m128i av = k16(int(a)), a2 = k16(int(2 * a));
    for (int i = 0; i < 256; i += 8) {
        __m128i B[2] = {load(t.bg + 4 * i), load(t.bg + 4 * i + 16)};
        __m128i F[2] = {load(t.fg + 4 * i), load(t.fg + 4 * i + 16)};
        __m128i w = pixelWeights(cls, t.mask ? t.mask + i : nullptr, a2, av);
        __m128i out[4];
        for (int u = 0; u < 4; ++u)
            out[u] = lerp8(unit(B[0], B[1], u), unit(F[0], F[1], u), spread(w, u));
        store(t.dst + 4 * i, _mm_packus_epi16(out[0], out[1]));
        store(t.dst + 4 * i + 16, _mm_packus_epi16(out[2], out[3]));
    }
}

void premultipliedTileSimd(uint32_t cls, const TileIO& t, uint32_t a) {
    const bool translucent = cls & TileForegroundTranslucent;
    const bool weightedTile = cls & 6;
    const __m128i av = k16(int(a)), a2 = k16(int(2 * a));
    for (int i = 0; i < 256; i += 8) {
        __m128i B[2] = {load(t.bg + 4 * i), load(t.bg + 4 * i + 16)};
        __m128i F[2] = {load(t.fg + 4 * i), load(t.fg + 4 * i + 16)};
        __m128i out[4];
        if (!weightedTile) {
            for (int u = 0; u < 4; ++u) {
                __m128i b = unit(B[0], B[1], u), f = unit(F[0], F[1], u);
                __m128i fa = alphaLanes(f);
                __m128i c = min255(_mm_add_epi16(f, prod(_mm_sub_epi16(k16(255), fa), b)));
                out[u] = select(alphaMask(), unionAlpha(b, fa), c);
            }
        } else {
            __m128i w = pixelWeights(cls, t.mask ? t.mask + i : nullptr, a2, av);
            __m128i w1 = _mm_add_epi16(w, k16(1));
            __m128i cover = translucent ? _mm_mulhi_epu16(widen(alphas(F[0], F[1])), w1) : w;
            __m128i keep = _mm_sub_epi16(k16(0x8000), cover);
            for (int u = 0; u < 4; ++u) {
                __m128i b = unit(B[0], B[1], u), f = unit(F[0], F[1], u);
                __m128i s = _mm_add_epi16(_mm_mulhi_epu16(spread(keep, u), widen(b)),
                                          _mm_mulhi_epu16(spread(w1, u), widen(f)));
                out[u] = _mm_srli_epi16(minU16(s, 32767), 7);
            }
        }
        store(t.dst + 4 * i, _mm_packus_epi16(out[0], out[1]));
        store(t.dst + 4 * i + 16, _mm_packus_epi16(out[2], out[3]));
    }
}

}  // namespace morva::blend
