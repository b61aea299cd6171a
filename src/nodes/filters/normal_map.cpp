/*
 * Turns an L16 height image into an RGBA8 normal map, one rectangle of 16 x 16 tiles at a time.
 * normalMapParams() folds intensity, scales and image size into two slope factors, and
 * normalMapKernel() hands that block and the frame's tile bounds to the SSE2 version.
 * normalMapBandRef() does the same arithmetic pixel by pixel. Both read neighbours from the height
 * image even outside their rectangle and write only target tiles inside it, so the height must be
 * complete before a band runs.
 */
#include "nodes/filters/normal_map.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

namespace morva {

namespace {

// Keeps |X| * |X| finite enough to overflow only to +inf, which the estimate turns into 0.
float limitedFactor(float k) {
    if (!std::isfinite(k)) return 0.0f;
    // A 16-bit difference is at most 32768 in size, so X stays near 3.3e34 and finite. Its square
    // may become +inf and the estimate 0, and 0 times a finite X is 0; an infinite X would give
    // NaN instead.
    const float most = 1e30f;
    return k > most ? most : k < -most ? -most : k;
}

inline uint16_t heightAt(const ImageBuffer* img, uint32_t x, uint32_t y) {
    const uint32_t w = imageWidth(img);
    // Pixels lie in 16 x 16 tiles, each cut into four strips 4 pixels wide and 16 rows high. For w
    // = 32, pixel (21, 18) is at 512 + 256 + 64 + 8 + 1 = 841.
    size_t i = size_t(y >> 4) * 16 * w + size_t(x >> 4) * 256 + ((x >> 2) & 3) * 64 + (y & 15) * 4 + (x & 3);
    uint16_t v;
    memcpy(&v, img->data + 2 * i, 2);
    return v;
}

inline uint8_t* pixelAt(ImageBuffer* img, uint32_t x, uint32_t y) {
    const uint32_t w = imageWidth(img);
    size_t i = size_t(y >> 4) * 16 * w + size_t(x >> 4) * 256 + ((x >> 2) & 3) * 64 + (y & 15) * 4 + (x & 3);
    return img->data + 4 * i;
}

// Truncation toward zero saturated to a byte; NaN gives 0, as the packed conversion does.
inline uint8_t toByte(float v) {
    // Large positive values give 0 too, not 255, because the packed conversion turns whatever is
    // out of int32 range into a negative number.
    if (!(v > -2147483648.0f && v < 2147483648.0f)) return 0;
    const int32_t i = int32_t(v);
    return uint8_t(i < 0 ? 0 : i > 255 ? 255 : i);
}

inline float rsqrtEstimate(float s) { return _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(s))); }

// At least 16 pixels each way means at least one whole tile, so cols - 1 and rows - 1 in the band
// code cannot wrap below zero.
bool shapesMatch(const ImageBuffer* height, const ImageBuffer* target) {
    return height && target && height->data && target->data && imageFormat(height) == FormatL16 &&
           imageFormat(target) == FormatRGBA8 && height->log2Width == target->log2Width &&
           height->log2Height == target->log2Height && target->log2Width >= 4 && target->log2Height >= 4;
}

}  // namespace

NormalMapParams normalMapParams(float intensity, float scaleX, float scaleY, uint32_t width, uint32_t height,
                                bool flipY, bool alphaIsHeight) {
    NormalMapParams p{};
    const float w = float(width), h = float(height);
    // With positive intensity and scale, a rise to the right gives a negative X. For intensity 1,
    // scale 1 and width 256, kx is about -3.05e-5: a difference of 1000 gives X = -0.0305 and, on
    // a vertically flat spot, a red of 123.
    p.kx = limitedFactor(-intensity * w * scaleX * 32769.0f / 274877906944.0f);            // 2^38
    float ky = -intensity * (h * scaleY / 256.0f) * 32769.0f / 1073741824.0f;            // 2^30
    p.ky = limitedFactor(flipY ? -ky : ky);
    // The estimate for a flat pixel can fall just short of 1; the extra half still brings blue to
    // 255, where 128.0 could truncate to 254.
    p.zBias = 128.5f;
    p.xyBias = 127.0f;
    // ORing in 32767 sets the low 15 bits, so the shift by 7 gives at least 255 whatever the
    // height; with 0, a height of 16384 gives 128.
    const uint32_t e = alphaIsHeight ? 0 : 32767;
    p.alphaWord = e | e << 16;
    return p;
}

void normalMapBandRef(const NormalMapParams& p, uint32_t jobOptions, const ImageBuffer* height,
                      ImageBuffer* target, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    if (!shapesMatch(height, target)) return;
    const uint32_t w = imageWidth(height), hgt = imageHeight(height);
    const bool wrapX = (jobOptions & 1) == 0, wrapY = (jobOptions & 2) == 0;
    const uint32_t e = p.alphaWord & 0xFFFF;
    for (uint32_t y = y0 * 16; y < y1 * 16 && y < hgt; ++y)
        for (uint32_t x = x0 * 16; x < x1 * 16 && x < w; ++x) {
            const uint32_t v = heightAt(height, x, y);
            const uint32_t lx = x > 0 ? x - 1 : wrapX ? w - 1 : x;
            const uint32_t uy = y > 0 ? y - 1 : wrapY ? hgt - 1 : y;
            // The subtraction is modulo 2^16, as in the packed code. Differences between heights
            // up to 32767 do not reach the wrap.
            const int16_t dx = int16_t(v - heightAt(height, lx, y));
            const int16_t dy = int16_t(v - heightAt(height, x, uy));
            const float X = float(dx) * p.kx, Y = float(dy) * p.ky;
            const float r = rsqrtEstimate(X * X + Y * Y + 1.0f);
            uint8_t* out = pixelAt(target, x, y);
            out[0] = toByte(r * X * 127.0f + p.xyBias);
            out[1] = toByte(r * Y * 127.0f + p.xyBias);
            out[2] = toByte(r * 127.0f + p.zBias);
            const uint32_t a = ((v | e) & 0xFFFF) >> 7;
            out[3] = uint8_t(a > 255 ? 255 : a);
        }
}

namespace {

// Four signed differences (words 0..3 or 4..7 of d) as floats.
inline __m128 lowFloats(__m128i d) { return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(d, d), 16)); }
inline __m128 highFloats(__m128i d) { return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(d, d), 16)); }

struct Lanes {
    __m128 kx, ky, z, xy, c127, one;
    __m128i alpha;
};

// Channel values of four pixels as 32-bit integers (truncated).
inline void normals4(const Lanes& L, __m128 dx, __m128 dy, __m128i& r, __m128i& g, __m128i& b) {
    const __m128 X = _mm_mul_ps(dx, L.kx), Y = _mm_mul_ps(dy, L.ky);
    const __m128 s = _mm_add_ps(_mm_add_ps(_mm_mul_ps(X, X), _mm_mul_ps(Y, Y)), L.one);
    const __m128 q = _mm_rsqrt_ps(s);
    r = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_mul_ps(q, X), L.c127), L.xy));
    g = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_mul_ps(q, Y), L.c127), L.xy));
    b = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(q, L.c127), L.z));
}

// Two rows of one 4-pixel strip: heights, their left and upper neighbours, eight output pixels.
inline void strip8(const Lanes& L, __m128i cur, __m128i left, __m128i up, uint8_t* out) {
    const __m128i dx = _mm_sub_epi16(cur, left), dy = _mm_sub_epi16(cur, up);
    __m128i r0, g0, b0, r1, g1, b1;
    normals4(L, lowFloats(dx), lowFloats(dy), r0, g0, b0);
    normals4(L, highFloats(dx), highFloats(dy), r1, g1, b1);
    // Saturating packs give the clamp to 0..255 of the truncated values (the int32 "indefinite" of
    // a NaN is negative and lands on 0).
    const __m128i r = _mm_packs_epi32(r0, r1), g = _mm_packs_epi32(g0, g1), b = _mm_packs_epi32(b0, b1);
    // The logical shift leaves at most 511, positive as a signed word, so the unsigned pack limits
    // it to 255.
    const __m128i a = _mm_srli_epi16(_mm_or_si128(cur, L.alpha), 7);
    const __m128i rg = _mm_packus_epi16(r, g), ba = _mm_packus_epi16(b, a);
    // rg holds eight reds, then eight greens. Interleaving its halves gives RG pairs, which the
    // word unpacks below join with the BA pairs into RGBA pixels.
    const __m128i rgi = _mm_unpacklo_epi8(rg, _mm_srli_si128(rg, 8));
    const __m128i bai = _mm_unpacklo_epi8(ba, _mm_srli_si128(ba, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(rgi, bai));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(rgi, bai));
}

inline __m128i load128(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i load64(const uint16_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

}  // namespace

void normalMapBandSse2(const NormalMapParams& p, uint32_t jobOptions, const ImageBuffer* height,
                       ImageBuffer* target, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    if (!shapesMatch(height, target)) return;
    const uint32_t cols = imageWidth(height) >> 4, rows = imageHeight(height) >> 4;
    if (x1 > cols) x1 = cols;
    if (y1 > rows) y1 = rows;
    const bool wrapX = (jobOptions & 1) == 0, wrapY = (jobOptions & 2) == 0;
    Lanes L;
    L.kx = _mm_set1_ps(p.kx);
    L.ky = _mm_set1_ps(p.ky);
    L.z = _mm_set1_ps(p.zBias);
    L.xy = _mm_set1_ps(p.xyBias);
    L.c127 = _mm_set1_ps(127.0f);
    L.one = _mm_set1_ps(1.0f);
    L.alpha = _mm_set1_epi32(int(p.alphaWord));
    const __m128i firstLanes = _mm_set_epi16(0, 0, 0, -1, 0, 0, 0, -1);
    const TileWalk src = tileWalk(height), dst = tileWalk(target);

    for (uint32_t ty = y0; ty < y1; ++ty) {
        // The tile row above, or none: then each pixel of the top row is its own upper neighbour.
        const bool hasUp = ty > 0 || wrapY;
        const uint32_t upRow = ty > 0 ? ty - 1 : rows - 1;
        for (uint32_t tx = x0; tx < x1; ++tx) {
            const uint16_t* t = reinterpret_cast<const uint16_t*>(src.at(tx, ty));
            const bool hasLeft = tx > 0 || wrapX;
            const uint16_t* lt = reinterpret_cast<const uint16_t*>(src.at(tx > 0 ? tx - 1 : cols - 1, ty));
            const uint16_t* ut = reinterpret_cast<const uint16_t*>(src.at(tx, upRow));
            uint8_t* o = dst.at(tx, ty);
            for (int s = 0; s < 4; ++s) {
                const uint16_t* strip = t + 64 * s;
                // Column to the left of the strip: the previous strip, the left tile's last strip, or
                // (left edge without wrap) the strip's own first column.
                const uint16_t* leftStrip = s > 0 ? strip - 64 : hasLeft ? lt + 192 : nullptr;
                for (int r = 0; r < 16; r += 2) {
                    const __m128i cur = load128(strip + 4 * r);
                    // Only the fourth pixel of each row of the left strip is kept, moved to first
                    // place. With p as that pixel, a row a b c d becomes p a b c in left.
                    const __m128i fill = leftStrip ? _mm_srli_epi64(load128(leftStrip + 4 * r), 48)
                                                   : _mm_and_si128(cur, firstLanes);
                    const __m128i left = _mm_or_si128(_mm_slli_epi64(cur, 16), fill);
                    __m128i up;
                    // Four pixels back is one row up, so one load covers rows r - 1 and r. At the
                    // top, offset 60 is row 15 of the same strip in the tile above, and cur's
                    // first row is the upper neighbour of its second.
                    if (r > 0) up = load128(strip + 4 * r - 4);
                    else up = _mm_unpacklo_epi64(hasUp ? load64(ut + 64 * s + 60) : cur, cur);
                    strip8(L, cur, left, up, o + 4 * (64 * s + 4 * r));
                }
            }
        }
    }
}

void normalMapKernel(KernelFrame* f) {
    // There is no prepare step: the node setup has filled the parameter block before it submits
    // the job.
    if (f->mode != ModeBand && f->mode != ModeInline) return;
    KernelJob* job = f->job;
    normalMapBandSse2(*jobParams<NormalMapParams>(job), job->jobOptions, job->source1, job->target, f->x0, f->y0,
                      f->x1, f->y1);
}

const KernelEntry kFamily13[1] = {{normalMapKernel}};

}  // namespace morva
