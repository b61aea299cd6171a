#include "nodes/filters/greyscale.h"

#include <emmintrin.h>

#include "nodes/filters/gradient_map.h"

namespace morva {

const float kGreyscaleDefaultWeights[4] = {1.0f / 3.0f, 1.0f / 3.0f, 1.0f / 3.0f, 0.0f};

void prepareGreyscaleParams(GreyscaleParams* p) {
    for (int i = 0; i < 8; ++i) {
        p->weightLanes[i] = p->weights[i & 3];
        p->backgroundLanes[i] = p->background;
    }
}

// ---- References ----------------------------------------------------------------------------------

namespace {

// A channel byte widened to 16 bits (x * 257) times a weight, high half of the product.
inline uint32_t weighted(uint32_t x, uint32_t w) { return ((x * 257u) * w) >> 16; }

inline uint32_t weightedSum(const uint8_t* px, const uint16_t* w) {
    uint32_t l = weighted(px[0], w[0]) + weighted(px[1], w[1]) + weighted(px[2], w[2]) +
                 weighted(px[3], w[3]);
    return l > 32767 ? 32767 : l;
}

}  // namespace

void greyWeightedTileRef(const uint8_t* src, const GreyscaleParams* p, uint16_t* dst) {
    for (int i = 0; i < 256; ++i) dst[i] = uint16_t(weightedSum(src + 4 * i, p->weights));
}

void greyFlattenedTileRef(const uint8_t* src, const GreyscaleParams* p, uint16_t* dst) {
    for (int i = 0; i < 256; ++i) {
        uint32_t l = weightedSum(src + 4 * i, p->weights);
        uint32_t a = src[4 * i + 3] * 257u;
        uint32_t v = (((l + 1) * a) >> 16) + (((65535 - a) * p->background) >> 16);
        dst[i] = uint16_t(v > 32767 ? 32767 : v);
    }
}

// ---- SSE2 ---------------------------------------------------------------------------------------

namespace {

// Weighted sums of four RGBA8 pixels as 32-bit lanes.
inline __m128i weightedSum4(__m128i px, __m128i w) {
    const __m128i bias = _mm_set1_epi16(int16_t(0x8000));
    const __m128i ones = _mm_set1_epi16(1);
    // Unpacking a byte with itself gives x * 257.
    __m128i t01 = _mm_mulhi_epu16(_mm_unpacklo_epi8(px, px), w);
    __m128i t23 = _mm_mulhi_epu16(_mm_unpackhi_epi8(px, px), w);
    // pmaddwd multiplies signed words: flipping the top bit makes each unsigned term t into
    // t - 32768, so the pair sums come out 65536 short, made good below.
    __m128i s01 = _mm_madd_epi16(_mm_xor_si128(t01, bias), ones); // R+G, B+A of pixels 0, 1
    __m128i s23 = _mm_madd_epi16(_mm_xor_si128(t23, bias), ones);
    __m128 a = _mm_castsi128_ps(s01), b = _mm_castsi128_ps(s23);
    __m128i even = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    __m128i odd = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_add_epi32(_mm_add_epi32(even, odd), _mm_set1_epi32(2 * 65536));
}

// Weighted sums of eight pixels limited to 32767: packssdw saturates the non-negative sums.
inline __m128i weightedSum8(const uint8_t* src, __m128i w, __m128i& p0, __m128i& p1) {
    p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
    return _mm_packs_epi32(weightedSum4(p0, w), weightedSum4(p1, w));
}

}  // namespace

void greyWeightedTileSse2(const uint8_t* src, const GreyscaleParams* p, uint16_t* dst) {
    const __m128i w = _mm_load_si128(reinterpret_cast<const __m128i*>(p->weightLanes));
    for (int i = 0; i < 256; i += 8) {
        __m128i p0, p1;
        __m128i l = weightedSum8(src + 4 * i, w, p0, p1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), l);
    }
}

void greyFlattenedTileSse2(const uint8_t* src, const GreyscaleParams* p, uint16_t* dst) {
    const __m128i w = _mm_load_si128(reinterpret_cast<const __m128i*>(p->weightLanes));
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(p->backgroundLanes));
    const __m128i one = _mm_set1_epi16(1);
    const __m128i limit = _mm_set1_epi16(32767);
    for (int i = 0; i < 256; i += 8) {
        __m128i p0, p1;
        __m128i l = weightedSum8(src + 4 * i, w, p0, p1);
        // Alpha of the eight pixels as words, widened to a = A * 257.
        __m128i alpha = _mm_packs_epi32(_mm_srli_epi32(p0, 24), _mm_srli_epi32(p1, 24));
        __m128i a = _mm_or_si128(alpha, _mm_slli_epi16(alpha, 8));
        __m128i fg = _mm_mulhi_epu16(_mm_add_epi16(l, one), a);
        __m128i bg = _mm_mulhi_epu16(_mm_xor_si128(a, _mm_set1_epi16(-1)), b); // (65535 - a) * b
        // min(32767, fg + bg) for any unsigned words: saturate to 65535, then take off the excess.
        __m128i s = _mm_adds_epu16(fg, bg);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm_sub_epi16(s, _mm_subs_epu16(s, limit)));
    }
}

// ---- Kernels --------------------------------------------------------------------------------------

void greyWeightedKernel(KernelFrame* f) {
    GreyscaleParams* p = jobParams<GreyscaleParams>(f->job);
    if (f->mode == ModePrepare) prepareGreyscaleParams(p);
    if (f->mode != ModeTile) return;
    greyWeightedTileSse2(f->source1Tile, p, reinterpret_cast<uint16_t*>(f->targetTile));
}

void greyFlattenedKernel(KernelFrame* f) {
    GreyscaleParams* p = jobParams<GreyscaleParams>(f->job);
    if (f->mode == ModePrepare) prepareGreyscaleParams(p);
    if (f->mode != ModeTile) return;
    greyFlattenedTileSse2(f->source1Tile, p, reinterpret_cast<uint16_t*>(f->targetTile));
}

// Variants 0 (8-bit results) and 3 have no kernel.
const KernelEntry kFamily8[4] = {
    {noopKernel}, {greyWeightedKernel}, {greyFlattenedKernel}, {noopKernel},
};

// ---- Setup --------------------------------------------------------------------------------------

uint16_t unitToQ15(float f) {
    if (!(f > 0.0f)) f = 0.0f;
    if (f > 1.0f) f = 1.0f;
    return uint16_t(f * 32768.0f + 0.5f);
}

GreyscalePlan planGreyscale(const GreyscaleFields& f) {
    GreyscalePlan p{};
    p.log2Width = clampNodeLog2(f.sizeByte >> 4);
    p.log2Height = clampNodeLog2(f.sizeByte & 15);
    if (f.formatSelector != 0) {
        p.resultFormat = FormatL8;
        p.runsKernel = false;
        return p;
    }
    p.resultFormat = FormatL16;
    p.runsKernel = true;
    p.opcode = f.flatten ? OpGreyFlattened : OpGreyWeighted;
    for (int i = 0; i < 4; ++i) p.params[i] = unitToQ15(f.weights[i]);
    p.params[4] = unitToQ15(f.background);
    return p;
}

}  // namespace morva
