// Gradient warp kernels (family 20), SSE2: four target pixels of one strip row at a time. The slope,
// the rotated vector and the six sample positions are lane arithmetic; the samples themselves are
// scalar loads at indices the lanes computed.
#include <emmintrin.h>

#include <cmath>

#include "nodes/filters/warp.h"
#include "nodes/filters/warp_common.h"

namespace morva {

using namespace warp;

namespace {

// Largest scale word the kernels use: with |cos|, |sin| <= 1 and slopes below 2^16 every product
// stays far below the float range.
constexpr float kScaleLimit = 1e30f;

}  // namespace

void gradientWarpWords(float intensity, float scaleX, float scaleY, float angleTurns, uint32_t wm,
                       uint32_t hm, uint32_t wi, uint32_t hi, float out[4]) {
    const float inv65536 = 1.0f / 65536.0f;
    const float cx = float(1u << wm) * float(1u << wi) * inv65536 * (intensity * scaleX * 0.8333333f);
    const float cy = float(1u << hm) * float(1u << hi) * inv65536 * (intensity * scaleY * 0.8333333f);
    if (!std::isfinite(angleTurns)) angleTurns = 0.0f;
    const float theta = angleTurns * 6.2831853f;
    out[0] = cx / 8.0f;
    out[1] = cy / 8.0f;
    out[2] = cosf(theta);
    out[3] = sinf(theta);
}

bool readGradientWarpRecord(const uint8_t* record, size_t room, GradientWarpRecord* out) {
    if (room < 12) return false;
    const uint8_t b2 = record[2], b3 = record[3];
    out->imageNode = rd32(record + 4);
    out->heightNode = rd32(record + 8);
    out->scaleSource = b2 & 3;
    out->headerValues = (b2 & 4) != 0;
    out->tiling = (b2 >> 3) & 3;
    out->sizeComputed = (b3 & 1) != 0;
    out->angleSource = (b3 >> 1) & 3;
    out->intensitySource = (b3 >> 3) & 3;
    out->formatSelector = (b3 >> 5) & 3;
    out->formatFlag = (b3 & 0x80) != 0;
    return true;
}

void gradientWarpPrepare(KernelFrame* f) {
    KernelJob* job = f->job;
    GradientWarpParams* p = jobParams<GradientWarpParams>(job);
    const uint32_t fmt = opcodeVariant(job->opcode);  // 1 = L16, 2 = RGBA8
    const ImageBuffer* t = job->target;
    const ImageBuffer* img = job->source1;
    const ImageBuffer* map = job->source2;
    // Image and map come at the target's size; anything else would be read as another shape.
    p->ready = shapeOk(t, fmt) && shapeOk(img, fmt) && shapeOk(map, FormatL16) &&
               img->log2Width == t->log2Width && img->log2Height == t->log2Height &&
               map->log2Width == t->log2Width && map->log2Height == t->log2Height;
    p->clampX = job->jobOptions & 1;
    p->clampY = (job->jobOptions >> 1) & 1;
    p->tamed[0] = tameFloat(p->scaleX, kScaleLimit);
    p->tamed[1] = tameFloat(p->scaleY, kScaleLimit);
    p->tamed[2] = tameFloat(p->cosA, 1.0f);
    p->tamed[3] = tameFloat(p->sinA, 1.0f);
}

namespace {

// Everything a band call needs, worked out once per call.
struct WarpSetup {
    const GradientWarpParams* p;
    const ImageBuffer* t;
    const uint8_t* image;
    const uint8_t* map;
    uint32_t lw, lh, w, h;
};

// Sign-extends the low four 16-bit lanes to 32 bits.
inline __m128i widen16(__m128i v) { return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); }

// Lanes of v held to lo..hi (SSE2 has no 32-bit min and max).
inline __m128i clamp32(__m128i v, __m128i lo, __m128i hi) {
    __m128i over = _mm_cmpgt_epi32(v, hi);
    v = _mm_or_si128(_mm_andnot_si128(over, v), _mm_and_si128(over, hi));
    __m128i under = _mm_cmplt_epi32(v, lo);
    return _mm_or_si128(_mm_andnot_si128(under, v), _mm_and_si128(under, lo));
}

// One 16 x 16 target tile: the six sample indices of every four pixels, then the mean. Everything
// the loops read is held in locals, since the byte stores to the target could alias any pointer.
template <bool Colour, bool ClampX, bool ClampY>
void warpTile(const WarpSetup& s, uint32_t tx, uint32_t ty, uint8_t* out) {
    const GradientWarpParams* p = s.p;
    const __m128 w0 = _mm_set1_ps(p->tamed[0]), w1 = _mm_set1_ps(p->tamed[1]);
    const __m128 c = _mm_set1_ps(p->tamed[2]), sn = _mm_set1_ps(p->tamed[3]);
    const __m128 hiF = _mm_set1_ps(32767.0f), loF = _mm_set1_ps(-32768.0f);
    const __m128i stepMul = _mm_set1_epi16(-26214);
    const uint32_t lwBits = s.lw, w = s.w, h = s.h;
    const __m128i zero = _mm_setzero_si128();
    // Clamped axes keep positions in 0 .. 16 size - 17; wrapping axes keep them modulo 16 size.
    const __m128i maxX = _mm_set1_epi32(int(16 * w - 17)), maxY = _mm_set1_epi32(int(16 * h - 17));
    // The tiled index straight from positions p, q in sixteenths (x = p >> 4, y = q >> 4):
    //   (x & ~3) << 4 = p & ~63,  x & 3 = (p >> 4) & 3,
    //   (y & ~15) << lw = (q & ~255) << (lw - 4),  (y & 15) << 2 = (q >> 2) & 60,
    // with the wrap folded into the masks (16 size - 1 keeps whole pixels modulo size).
    const __m128i keepX = _mm_set1_epi32(int((ClampX ? ~0u : 16 * w - 1) & ~63u));
    const __m128i keepY = _mm_set1_epi32(int((ClampY ? ~0u : 16 * h - 1) & ~255u));
    const __m128i three = _mm_set1_epi32(3), sixty = _mm_set1_epi32(60);
    const __m128i rowShift = _mm_cvtsi32_si128(int(lwBits - 4));
    const uint16_t* const map = reinterpret_cast<const uint16_t*>(s.map);
    const uint8_t* const image = s.image;

    // The map's tile and, for the first row, the row above it (wrapped, or the row itself when
    // clamped at the top).
    const uint16_t* const tileMap = map + pixelIndex(16 * tx, 16 * ty, lwBits);
    const uint32_t yAbove = (ClampY && ty == 0) ? 0 : ((16 * ty - 1) & (h - 1));
    for (uint32_t strip = 0; strip < 4; ++strip) {
        const uint32_t x = 16 * tx + 4 * strip;
        const uint32_t xl = (ClampX && x == 0) ? 0 : ((x - 1) & (w - 1));
        const __m128i baseX = _mm_add_epi32(_mm_set1_epi32(int(16 * x + 9)), _mm_setr_epi32(0, 16, 32, 48));
        const uint16_t* const stripMap = tileMap + 64 * strip;
        for (uint32_t r = 0; r < 16; ++r) {
            const uint32_t y = 16 * ty + r;
            const uint16_t* row = stripMap + 4 * r;
            const __m128i hc = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row));
            // The left neighbours: the lanes moved up by one, lane 0 from the pixel before the strip
            // (lane 3 of the strip before inside the tile; the first pixel itself when clamped at
            // the border, where xl is x).
            const uint32_t leftOfFirst = strip > 0 ? row[3 - 64] : map[pixelIndex(xl, y, lwBits)];
            const __m128i hl = _mm_or_si128(_mm_slli_epi64(hc, 16), _mm_cvtsi32_si128(int(leftOfFirst)));
            const uint16_t* up = r > 0 ? row - 4 : map + pixelIndex(x, yAbove, lwBits);
            const __m128i hu = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(up));
            const __m128 dx = _mm_cvtepi32_ps(widen16(_mm_sub_epi16(hc, hl)));
            const __m128 dy = _mm_cvtepi32_ps(widen16(_mm_sub_epi16(hc, hu)));
            __m128 vj = _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(dx, c), _mm_mul_ps(dy, sn)), w0);
            __m128 vk = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(dx, sn), _mm_mul_ps(dy, c)), w1);
            // Saturate to 16 bits before truncating, so large vectors keep their sign.
            vj = _mm_max_ps(_mm_min_ps(vj, hiF), loF);
            vk = _mm_max_ps(_mm_min_ps(vk, hiF), loF);
            const __m128i j = _mm_cvttps_epi32(vj), k = _mm_cvttps_epi32(vk);
            const __m128i dj = widen16(_mm_mulhi_epi16(_mm_packs_epi32(j, j), stepMul));
            const __m128i dk = widen16(_mm_mulhi_epi16(_mm_packs_epi32(k, k), stepMul));
            __m128i px = _mm_add_epi32(baseX, j);
            __m128i py = _mm_add_epi32(_mm_set1_epi32(int(16 * y + 9)), k);
            uint8_t* o = out + (strip * 64 + r * 4) * (Colour ? 4 : 2);
            __m128i lo = zero, hi = zero;     // colour: channel sums of lanes 0, 1 and 2, 3
            uint32_t lane[4] = {0, 0, 0, 0};  // grey: the sums of the four lanes
            for (int n = 0; n < 6; ++n) {
                const __m128i sp = ClampX ? clamp32(px, zero, maxX) : px;
                const __m128i sq = ClampY ? clamp32(py, zero, maxY) : py;
                const __m128i xpart = _mm_or_si128(_mm_and_si128(sp, keepX), _mm_and_si128(_mm_srli_epi32(sp, 4), three));
                const __m128i ypart = _mm_or_si128(_mm_sll_epi32(_mm_and_si128(sq, keepY), rowShift),
                                                   _mm_and_si128(_mm_srli_epi32(sq, 2), sixty));
                const __m128i at = _mm_add_epi32(xpart, ypart);
                px = _mm_add_epi32(px, dj);
                py = _mm_add_epi32(py, dk);
                if (Colour) {
                    // two indices per 64-bit move; the pixels of lanes 0, 1 and 2, 3 widened in pairs
                    const uint64_t i01 = uint64_t(_mm_cvtsi128_si64(at));
                    const uint64_t i23 = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(at, at)));
                    const uint32_t* img = reinterpret_cast<const uint32_t*>(image);
                    const __m128i v01 = _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(img[uint32_t(i01)])),
                                                           _mm_cvtsi32_si128(int(img[i01 >> 32])));
                    const __m128i v23 = _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(img[uint32_t(i23)])),
                                                           _mm_cvtsi32_si128(int(img[i23 >> 32])));
                    lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(v01, zero));
                    hi = _mm_add_epi16(hi, _mm_unpacklo_epi8(v23, zero));
                } else {
                    const uint64_t i01 = uint64_t(_mm_cvtsi128_si64(at));
                    const uint64_t i23 = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(at, at)));
                    const uint16_t* img = reinterpret_cast<const uint16_t*>(image);
                    lane[0] += img[uint32_t(i01)];
                    lane[1] += img[i01 >> 32];
                    lane[2] += img[uint32_t(i23)];
                    lane[3] += img[i23 >> 32];
                }
            }
            if (Colour) {
                // (sum * 10923) >> 16 per channel: a sixth, the sums being at most 6 * 255
                const __m128i sixth = _mm_set1_epi16(10923);
                lo = _mm_mulhi_epu16(lo, sixth);
                hi = _mm_mulhi_epu16(hi, sixth);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(lo, hi));
            } else {
                const __m128i sum = _mm_setr_epi32(int(lane[0]), int(lane[1]), int(lane[2]), int(lane[3]));
                // ((sum >> 2) * 43690) >> 16 with 64-bit products, exact for any 16-bit samples
                const __m128i q = _mm_srli_epi32(sum, 2), third = _mm_set1_epi32(43690);
                const __m128i even = _mm_srli_epi64(_mm_mul_epu32(q, third), 16);
                const __m128i odd = _mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(q, 32), third), 16);
                __m128i m = _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
                // at most 65535: sign-extending the low halves lets the signed pack keep them
                m = _mm_srai_epi32(_mm_slli_epi32(m, 16), 16);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packs_epi32(m, m));
            }
        }
    }
}

template <bool Colour, bool ClampX, bool ClampY>
void warpBand(const WarpSetup& s, const Band& b, const ImageBuffer* t) {
    for (uint32_t ty = b.y0; ty < b.y1; ++ty)
        for (uint32_t tx = b.x0; tx < b.x1; ++tx) warpTile<Colour, ClampX, ClampY>(s, tx, ty, tileAddress(t, tx, ty));
}

template <bool Colour>
void warpKernel(KernelFrame* f) {
    const GradientWarpParams* p;
    Band b;
    if (!bandToCompute(f, gradientWarpPrepare, p, b)) return;
    const KernelJob* job = f->job;
    const ImageBuffer* t = job->target;
    WarpSetup s{p, t, job->source1->data, job->source2->data, t->log2Width, t->log2Height,
                1u << t->log2Width, 1u << t->log2Height};
    switch ((p->clampX ? 1 : 0) | (p->clampY ? 2 : 0)) {
    case 0: warpBand<Colour, false, false>(s, b, t); break;
    case 1: warpBand<Colour, true, false>(s, b, t); break;
    case 2: warpBand<Colour, false, true>(s, b, t); break;
    default: warpBand<Colour, true, true>(s, b, t); break;
    }
}

}  // namespace

void gradientWarpGreyKernel(KernelFrame* f) { warpKernel<false>(f); }
void gradientWarpColourKernel(KernelFrame* f) { warpKernel<true>(f); }

const KernelEntry kFamily20[4] = {
    {noopKernel}, {gradientWarpGreyKernel}, {gradientWarpColourKernel}, {noopKernel}};
const KernelEntry kFamily20Reference[4] = {
    {noopKernel}, {gradientWarpGreyReference}, {gradientWarpColourReference}, {noopKernel}};

}  // namespace morva
