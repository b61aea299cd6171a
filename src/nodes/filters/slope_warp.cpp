// Slope warp kernels (family 16), SSE2: four target pixels of one strip row at a time. Slopes,
// displaced positions and tap indices are lane arithmetic; the four taps of each pixel are scalar
// loads; the eighth-pixel subdivision runs on the lanes with pavgb / pavgw.
#include <emmintrin.h>

#include <cmath>

#include "nodes/filters/slope_warp.h"
#include "nodes/filters/warp_common.h"

namespace morva {

using namespace warp;

void slopeWarpFactors(uint32_t w1, uint32_t h1, uint32_t w2, uint32_t h2, float intensity, float sx, float sy,
                      float out[2]) {
    const float cx = float(w2) * float(w1) / 65536.0f * (intensity * sx);
    const float cy = float(h2) * float(h1) / 65536.0f * (intensity * sy);
    out[0] = cx == cx ? cx * 0.125f : 0.0f;
    out[1] = cy == cy ? cy * 0.125f : 0.0f;
}

bool readSlopeWarpRecord(const uint8_t* record, size_t room, SlopeWarpRecord* out) {
    if (room < 12) return false;
    const uint8_t b2 = record[2], b3 = record[3];
    out->imageNode = rd32(record + 4);
    out->slopeNode = rd32(record + 8);
    out->tiling = b2 & 3;
    out->formatSelector = (b2 >> 2) & 3;
    out->sizeComputed = (b2 & 0x10) != 0;
    out->intensityTag = b3 & 3;
    out->keptBits = (b3 >> 2) & 3;
    out->scaleTag = (b3 >> 4) & 3;
    out->skipTwoWords = (b3 & 0x40) != 0;
    out->headerValues = (b3 & 0x80) != 0;
    return true;
}

void slopeWarpPrepare(KernelFrame* f) {
    KernelJob* job = f->job;
    SlopeWarpParams* p = jobParams<SlopeWarpParams>(job);
    const uint32_t fmt = opcodeVariant(job->opcode);  // 1 = L16, 2 = RGBA8
    // The inputs keep their own sizes; the kernels wrap coordinates into each of them.
    p->ready = shapeOk(job->target, fmt) && shapeOk(job->source1, fmt) && shapeOk(job->source2, FormatL16);
    p->clampX = job->jobOptions & 1;
    p->clampY = (job->jobOptions >> 1) & 1;
    // Infinite factors become the largest float: a flat slope (0) then still moves nothing.
    const float ax = tameFloat(p->ax, 3.4028235e38f), ay = tameFloat(p->ay, 3.4028235e38f);
    for (int i = 0; i < 4; ++i) {
        p->ax4[i] = ax;
        p->ay4[i] = ay;
    }
}

namespace {

inline __m128i clamp32(__m128i v, __m128i lo, __m128i hi) {
    __m128i over = _mm_cmpgt_epi32(v, hi);
    v = _mm_or_si128(_mm_andnot_si128(over, v), _mm_and_si128(over, hi));
    __m128i under = _mm_cmplt_epi32(v, lo);
    return _mm_or_si128(_mm_andnot_si128(under, v), _mm_and_si128(under, lo));
}

inline __m128i select(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// Three halving steps toward hi or lo by bits 3, 2 and 1 of the fraction. `bitMasks` hold, per
// lane, all ones where the bit is set, in the lane width of the pixels.
template <bool Colour>
inline __m128i subdivide(__m128i lo, __m128i hi, const __m128i bitMasks[3]) {
    for (int i = 0; i < 3; ++i) {
        const __m128i m = Colour ? _mm_avg_epu8(lo, hi) : _mm_avg_epu16(lo, hi);
        lo = select(bitMasks[i], m, lo);
        hi = select(bitMasks[i], hi, m);
    }
    return lo;
}

// Per-lane masks of fraction bits 3, 2, 1: 32-bit lanes for colour pixels, 16-bit lanes (low half)
// for grey ones.
template <bool Colour>
inline void fractionMasks(__m128i frac, __m128i out[3]) {
    for (int i = 0; i < 3; ++i) {
        const __m128i bit = _mm_set1_epi32(8 >> i);
        const __m128i m = _mm_cmpeq_epi32(_mm_and_si128(frac, bit), bit);
        out[i] = Colour ? m : _mm_packs_epi32(m, m);
    }
}

struct SlopeSetup {
    const SlopeWarpParams* p;
    const uint8_t* image;
    const uint16_t* map;
    uint32_t lw1, w1, h1, lw2, w2, h2;
};

template <bool Colour>
void slopeTile(const SlopeSetup& s, uint32_t tx, uint32_t ty, uint8_t* out) {
    const SlopeWarpParams* p = s.p;
    const __m128 ax = _mm_load_ps(p->ax4), ay = _mm_load_ps(p->ay4);
    const __m128 limHi = _mm_set1_ps(kSlopeProductLimit), limLo = _mm_set1_ps(-kSlopeProductLimit);
    const __m128i zero = _mm_setzero_si128(), fifteen = _mm_set1_epi32(15), one = _mm_set1_epi32(1);
    const __m128i maxX = _mm_set1_epi32(int(16 * s.w1 - 17)), maxY = _mm_set1_epi32(int(16 * s.h1 - 17));
    const __m128i maskX = _mm_set1_epi32(int(s.w1 - 1)), maskY = _mm_set1_epi32(int(s.h1 - 1));
    const __m128i lw1 = _mm_cvtsi32_si128(int(s.lw1));
    alignas(16) uint32_t idx[4][4];  // unsigned: used as addresses without sign extension

    for (uint32_t strip = 0; strip < 4; ++strip) {
        const uint32_t x = 16 * tx + 4 * strip;
        const uint32_t hx = x & (s.w2 - 1);
        const uint32_t hxl = (p->clampX && x == 0) ? hx : ((x - 1) & (s.w2 - 1));
        const __m128i baseX = _mm_add_epi32(_mm_set1_epi32(int(16 * x + 1)), _mm_setr_epi32(0, 16, 32, 48));
        for (uint32_t r = 0; r < 16; ++r) {
            const uint32_t y = 16 * ty + r;
            const uint32_t hy = y & (s.h2 - 1);
            const uint32_t hyu = (p->clampY && y == 0) ? hy : ((y - 1) & (s.h2 - 1));
            const __m128i hc16 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s.map + pixelIndex(hx, hy, s.lw2)));
            const __m128i hu16 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s.map + pixelIndex(hx, hyu, s.lw2)));
            const __m128i hc = _mm_unpacklo_epi16(hc16, zero), hu = _mm_unpacklo_epi16(hu16, zero);
            // left neighbours: the lanes moved up by one, lane 0 from before the strip
            const __m128i hl = _mm_or_si128(_mm_slli_si128(hc, 4),
                                            _mm_cvtsi32_si128(int(s.map[pixelIndex(hxl, hy, s.lw2)])));
            __m128 mx = _mm_mul_ps(_mm_cvtepi32_ps(_mm_sub_epi32(hc, hl)), ax);
            __m128 my = _mm_mul_ps(_mm_cvtepi32_ps(_mm_sub_epi32(hc, hu)), ay);
            mx = _mm_max_ps(_mm_min_ps(mx, limHi), limLo);
            my = _mm_max_ps(_mm_min_ps(my, limHi), limLo);
            __m128i px = _mm_add_epi32(baseX, _mm_cvttps_epi32(mx));
            __m128i py = _mm_add_epi32(_mm_set1_epi32(int(16 * y + 1)), _mm_cvttps_epi32(my));
            if (p->clampX) px = clamp32(px, zero, maxX);
            if (p->clampY) py = clamp32(py, zero, maxY);
            const __m128i xi = _mm_srai_epi32(px, 4), yi = _mm_srai_epi32(py, 4);
            const __m128i x0 = _mm_and_si128(xi, maskX), x1 = _mm_and_si128(_mm_add_epi32(xi, one), maskX);
            const __m128i y0 = _mm_and_si128(yi, maskY), y1 = _mm_and_si128(_mm_add_epi32(yi, one), maskY);
            _mm_store_si128(reinterpret_cast<__m128i*>(idx[0]), pixelIndex4(x0, y0, lw1));
            _mm_store_si128(reinterpret_cast<__m128i*>(idx[1]), pixelIndex4(x1, y0, lw1));
            _mm_store_si128(reinterpret_cast<__m128i*>(idx[2]), pixelIndex4(x0, y1, lw1));
            _mm_store_si128(reinterpret_cast<__m128i*>(idx[3]), pixelIndex4(x1, y1, lw1));
            __m128i fxm[3], fym[3];
            fractionMasks<Colour>(_mm_and_si128(px, fifteen), fxm);
            fractionMasks<Colour>(_mm_and_si128(py, fifteen), fym);
            __m128i tap[4];
            if (Colour) {
                const uint32_t* img = reinterpret_cast<const uint32_t*>(s.image);
                for (int k = 0; k < 4; ++k)
                    tap[k] = _mm_setr_epi32(int(img[idx[k][0]]), int(img[idx[k][1]]), int(img[idx[k][2]]),
                                            int(img[idx[k][3]]));
            } else {
                const uint16_t* img = reinterpret_cast<const uint16_t*>(s.image);
                for (int k = 0; k < 4; ++k)
                    tap[k] = _mm_setr_epi16(int16_t(img[idx[k][0]]), int16_t(img[idx[k][1]]), int16_t(img[idx[k][2]]),
                                            int16_t(img[idx[k][3]]), 0, 0, 0, 0);
            }
            const __m128i top = subdivide<Colour>(tap[0], tap[1], fxm);
            const __m128i bottom = subdivide<Colour>(tap[2], tap[3], fxm);
            const __m128i v = subdivide<Colour>(top, bottom, fym);
            uint8_t* o = out + (strip * 64 + r * 4) * (Colour ? 4 : 2);
            if (Colour) _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
            else _mm_storel_epi64(reinterpret_cast<__m128i*>(o), v);
        }
    }
}

template <bool Colour>
void slopeKernel(KernelFrame* f) {
    const SlopeWarpParams* p;
    Band b;
    if (!bandToCompute(f, slopeWarpPrepare, p, b)) return;
    const KernelJob* job = f->job;
    const ImageBuffer* t = job->target;
    const ImageBuffer* in = job->source1;
    const ImageBuffer* map = job->source2;
    SlopeSetup s{p, in->data, reinterpret_cast<const uint16_t*>(map->data), in->log2Width, 1u << in->log2Width,
                 1u << in->log2Height, map->log2Width, 1u << map->log2Width, 1u << map->log2Height};
    for (uint32_t ty = b.y0; ty < b.y1; ++ty)
        for (uint32_t tx = b.x0; tx < b.x1; ++tx) slopeTile<Colour>(s, tx, ty, tileAddress(t, tx, ty));
}

}  // namespace

void slopeWarpGreyKernel(KernelFrame* f) { slopeKernel<false>(f); }
void slopeWarpColourKernel(KernelFrame* f) { slopeKernel<true>(f); }

const KernelEntry kFamily16[4] = {{noopKernel}, {slopeWarpGreyKernel}, {slopeWarpColourKernel}, {noopKernel}};
const KernelEntry kFamily16Reference[4] = {
    {noopKernel}, {slopeWarpGreyReference}, {slopeWarpColourReference}, {noopKernel}};

}  // namespace morva
