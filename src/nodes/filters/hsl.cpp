#include "nodes/filters/hsl.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

namespace morva {

// The fixed-point conversion. Hue is carried as 8.8 fixed point (65536 is one turn; H moves its
// whole steps): an 8-bit hue alone moves the middle channel of a strong colour by six units per step,
// and the round trip with no change must come back within a unit or two. Green and blue start a
// third and two thirds of the way round, kept with their fractions for the same reason.
namespace {

constexpr int kGreenStart = 21845;      // 65536 / 3
constexpr int kBlueStart = 43691;       // 2 * 65536 / 3
constexpr float kSixth = 10922.667f;    // 65536 / 6: a difference of c spans a sixth of the circle
constexpr int kRampEnd = 21845;         // a channel is at its minimum a third of a turn from its peak
constexpr int kRampTop = 10922;         // ... and at its maximum within a sixth of a turn
constexpr int kOver255Q7 = 32896;       // x * 128 / 255 as a high-half product

inline float rcpEstimate(float x) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x))); }
inline int clampInt(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

int lowByteSigned(int32_t v) { return int(int8_t(uint8_t(v & 0xFF))); }

}  // namespace

uint32_t hslParamWord(float hue, float saturation, float lightness) {
    if (!std::isfinite(hue)) hue = 0.5f;
    auto offset = [](float v) {
        if (std::isnan(v)) v = 0.5f;
        v = v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
        return uint32_t(int32_t((v - 0.5f) * 255.9f)) & 0xFF;
    };
    const uint32_t h = uint32_t(int32_t((hue - std::floor(hue) - 0.5f) * 512.0f)) & 0xFF;
    return h | offset(saturation) << 8 | offset(lightness) << 16;
}

void prepareHslParams(HslParams* p) {
    const int h = int(p->word & 0xFF), s = lowByteSigned(int32_t(p->word >> 8)), l = lowByteSigned(int32_t(p->word >> 16));
    for (int i = 0; i < 8; ++i) {
        p->hueLanes[i] = int16_t(uint16_t(h << 8));
        p->satLanes[i] = int16_t(s);
        p->lightLanes[i] = int16_t(l);
    }
}

void hslPixelRef(const uint8_t* in, uint32_t word, uint8_t* out) {
    const int H = int(word & 0xFF), S = lowByteSigned(int32_t(word >> 8)), L = lowByteSigned(int32_t(word >> 16));
    const int r = in[0], g = in[1], b = in[2];
    const int mx = r > g ? (r > b ? r : b) : (g > b ? g : b);
    const int mn = r < g ? (r < b ? r : b) : (g < b ? g : b);
    const int c = mx - mn;
    int l = (mx + mn + 1) >> 1;

    // Sector of the largest channel, red first on ties, then green.
    int diff, start;
    if (r == mx) { diff = g - b; start = 0; }
    else if (g == mx) { diff = b - r; start = kGreenStart; }
    else { diff = r - g; start = kBlueStart; }
    const float rc = rcpEstimate(float(c > 1 ? c : 1));
    const int part = int(float(diff) * rc * kSixth);
    uint16_t hue = uint16_t(start + part);

    int den = l < 128 ? 2 * l : 2 * (255 - l);
    const float rd = rcpEstimate(float(den > 1 ? den : 1));
    int s = int(float(c) * rd * 255.0f + 0.5f);
    if (s > 255) s = 255;

    hue = uint16_t(hue + (H << 8));
    s = clampInt(s + S, 0, 255);
    l = clampInt(l + L, 0, 255);

    // Back: chroma from saturation and lightness, then each channel from its distance round the
    // circle to its own peak (red 0, green a third, blue two thirds), all in units of 1/128.
    den = l < 128 ? 2 * l : 2 * (255 - l);
    const int c7 = (s * den * kOver255Q7) >> 16;
    const int mn7 = (l << 7) - (c7 >> 1);
    const int peaks[3] = {0, kGreenStart, kBlueStart};
    for (int k = 0; k < 3; ++k) {
        const int t = int16_t(uint16_t(hue - peaks[k]));
        const int d = t < 0 ? -t : t;
        int ramp = kRampEnd - d;
        ramp = clampInt(ramp, 0, kRampTop);
        const int v7 = mn7 + ((c7 * ramp * 6) >> 16);
        out[k] = uint8_t(clampInt((v7 + 64) >> 7, 0, 255));
    }
    out[3] = in[3];
}

void hslTileRef(const uint8_t* src, const HslParams* p, uint8_t* dst) {
    for (int i = 0; i < 256; ++i) hslPixelRef(src + 4 * i, p->word, dst + 4 * i);
}

namespace {

inline __m128i lanes(const int16_t* v) { return _mm_load_si128(reinterpret_cast<const __m128i*>(v)); }

// Eight pixels (two vectors of four) in, eight out.
inline void hsl8(const uint8_t* src, uint8_t* dst, __m128i hAdd, __m128i sAdd, __m128i lAdd) {
    const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
    const __m128i ff = _mm_set1_epi32(0xFF);
    const __m128i zero = _mm_setzero_si128();
    const __m128i R = _mm_packs_epi32(_mm_and_si128(p0, ff), _mm_and_si128(p1, ff));
    const __m128i G = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 8), ff), _mm_and_si128(_mm_srli_epi32(p1, 8), ff));
    const __m128i B = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 16), ff), _mm_and_si128(_mm_srli_epi32(p1, 16), ff));
    const __m128i alphaMask = _mm_set1_epi32(int(0xFF000000u));
    const __m128i a0 = _mm_and_si128(p0, alphaMask), a1 = _mm_and_si128(p1, alphaMask);

    const __m128i mx = _mm_max_epi16(R, _mm_max_epi16(G, B));
    const __m128i mn = _mm_min_epi16(R, _mm_min_epi16(G, B));
    const __m128i c = _mm_sub_epi16(mx, mn);
    __m128i l = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(mx, mn), _mm_set1_epi16(1)), 1);

    const __m128i isR = _mm_cmpeq_epi16(R, mx);
    const __m128i isG = _mm_andnot_si128(isR, _mm_cmpeq_epi16(G, mx));
    const __m128i isB = _mm_andnot_si128(_mm_or_si128(isR, isG), _mm_cmpeq_epi16(zero, zero));
    const __m128i diff = _mm_or_si128(_mm_and_si128(isR, _mm_sub_epi16(G, B)),
                                      _mm_or_si128(_mm_and_si128(isG, _mm_sub_epi16(B, R)),
                                                   _mm_and_si128(isB, _mm_sub_epi16(R, G))));
    const __m128i start = _mm_or_si128(_mm_and_si128(isG, _mm_set1_epi16(int16_t(kGreenStart))),
                                       _mm_and_si128(isB, _mm_set1_epi16(int16_t(uint16_t(kBlueStart)))));

    auto denominator = [](__m128i lv) {
        const __m128i lt = _mm_cmplt_epi16(lv, _mm_set1_epi16(128));
        const __m128i twice = _mm_add_epi16(lv, lv);
        return _mm_or_si128(_mm_and_si128(lt, twice), _mm_andnot_si128(lt, _mm_sub_epi16(_mm_set1_epi16(510), twice)));
    };
    const __m128i den = _mm_max_epi16(denominator(l), _mm_set1_epi16(1));
    const __m128i cDiv = _mm_max_epi16(c, _mm_set1_epi16(1));

    const __m128 sixth = _mm_set1_ps(kSixth), k255 = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
    auto hueHalf = [&](__m128i d32, __m128i c32) {
        return _mm_cvttps_epi32(_mm_mul_ps(_mm_mul_ps(_mm_cvtepi32_ps(d32), _mm_rcp_ps(_mm_cvtepi32_ps(c32))), sixth));
    };
    auto satHalf = [&](__m128i c32, __m128i den32) {
        return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_mul_ps(_mm_cvtepi32_ps(c32), _mm_rcp_ps(_mm_cvtepi32_ps(den32))), k255), half));
    };
    const __m128i dLo = _mm_srai_epi32(_mm_unpacklo_epi16(diff, diff), 16);
    const __m128i dHi = _mm_srai_epi32(_mm_unpackhi_epi16(diff, diff), 16);
    const __m128i part = _mm_packs_epi32(hueHalf(dLo, _mm_unpacklo_epi16(cDiv, zero)), hueHalf(dHi, _mm_unpackhi_epi16(cDiv, zero)));
    __m128i s = _mm_packs_epi32(satHalf(_mm_unpacklo_epi16(c, zero), _mm_unpacklo_epi16(den, zero)),
                                satHalf(_mm_unpackhi_epi16(c, zero), _mm_unpackhi_epi16(den, zero)));
    const __m128i k255i = _mm_set1_epi16(255);
    s = _mm_min_epi16(s, k255i);

    const __m128i hue = _mm_add_epi16(_mm_add_epi16(start, part), hAdd);
    s = _mm_min_epi16(_mm_max_epi16(_mm_add_epi16(s, sAdd), zero), k255i);
    l = _mm_min_epi16(_mm_max_epi16(_mm_add_epi16(l, lAdd), zero), k255i);

    const __m128i c7 = _mm_mulhi_epu16(_mm_mullo_epi16(s, denominator(l)), _mm_set1_epi16(int16_t(kOver255Q7)));
    const __m128i mn7 = _mm_sub_epi16(_mm_slli_epi16(l, 7), _mm_srli_epi16(c7, 1));
    auto channel = [&](int peak) {
        const __m128i t = _mm_sub_epi16(hue, _mm_set1_epi16(int16_t(uint16_t(peak))));
        const __m128i sign = _mm_srai_epi16(t, 15);
        const __m128i d = _mm_sub_epi16(_mm_xor_si128(t, sign), sign);  // |t|, 32768 for -32768
        __m128i ramp = _mm_subs_epu16(_mm_set1_epi16(kRampEnd), d);
        ramp = _mm_min_epi16(ramp, _mm_set1_epi16(kRampTop));
        const __m128i w = _mm_mullo_epi16(ramp, _mm_set1_epi16(6));
        const __m128i v7 = _mm_add_epi16(mn7, _mm_mulhi_epu16(c7, w));
        return _mm_srli_epi16(_mm_add_epi16(v7, _mm_set1_epi16(64)), 7);
    };
    const __m128i r8 = channel(0), g8 = channel(kGreenStart), b8 = channel(kBlueStart);
    // R | G << 8 within each 16-bit lane, then B beside it as the upper half of each pixel.
    const __m128i rg = _mm_or_si128(r8, _mm_slli_epi16(g8, 8));
    const __m128i o0 = _mm_or_si128(_mm_unpacklo_epi16(rg, b8), a0);
    const __m128i o1 = _mm_or_si128(_mm_unpackhi_epi16(rg, b8), a1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), o0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), o1);
}

}  // namespace

void hslTileSse2(const uint8_t* src, const HslParams* p, uint8_t* dst) {
    const __m128i h = lanes(p->hueLanes), s = lanes(p->satLanes), l = lanes(p->lightLanes);
    for (int i = 0; i < 256; i += 8) hsl8(src + 4 * i, dst + 4 * i, h, s, l);
}

void hslKernel(KernelFrame* f) {
    HslParams* p = jobParams<HslParams>(f->job);
    if (f->mode == ModePrepare) {
        prepareHslParams(p);
        return;
    }
    if (f->mode != ModeTile) return;
    hslTileSse2(f->source1Tile, p, f->targetTile);
}

// Variant 1 has no kernel of its own.
const KernelEntry kFamily9[2] = {{hslKernel}, {noopKernel}};

}  // namespace morva
