// Kernel family 17: the directional warp tile kernels (SSE2), their scalar references and the
// warp vector the node setup gives them.
//
// Per target pixel with intensity i: the displacement in 16.16 fixed point is trunc(i * v) per axis;
// the four taps around the displaced position wrap on a wrapping axis and repeat the edge pixel on
// the other; the taps are mixed with 8-bit weights, first along each row, then between the rows,
// each step rounded down to the channel's width.
#include "nodes/filters/directional_warp.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

namespace morva {

// Zero and NaN amounts count as identity; an infinite amount does not, and neither does a zero
// intensity.
bool directionalWarpIsIdentity(const DirectionalWarpFields& f) { return !(f.amount != 0.0f && f.amount == f.amount); }

// The amount works in 256ths of the image side. With amount 1, angle 0, intensity 1 and a width of
// 256, v[0] is about 2.00006, so a map value of 32768 gives about 65538, one pixel in 16.16.
void directionalWarpVector(const DirectionalWarpFields& f, uint32_t log2W, uint32_t log2H, float v[2]) {
    const float theta = f.angle * 6.28318548f;
    // 32769 * 2^-38 times 65536: displacements in 1/65536 pixel per unit of a 15-bit intensity.
    const float k = 32769.0f * 2.38418579e-7f;
    v[0] = f.amount * cosf(theta) * f.intensity[0] * ldexpf(1.0f, int(log2W)) * k;
    v[1] = f.amount * sinf(theta) * f.intensity[1] * ldexpf(1.0f, int(log2H)) * k;
}

namespace {

// A vector component that any 16-bit intensity multiplies into a finite product; NaN gives 0.
float safeStep(float v) {
    // Only NaN differs from itself, and it would pass both comparisons below unchanged.
    if (!(v == v)) return 0.0f;
    // 65535 * 2^100 stays below 2^116, well inside the float range. Capping infinity also matters
    // for map value 0, since 0 * infinity would be NaN.
    const float big = 1.26765060e30f;  // 2^100
    return v > big ? big : v < -big ? -big : v;
}

// Has to run before the tile calls, which only read what it leaves in the job's parameters: the
// ready flag, the edge bits, and the steps and limits.
void prepare(KernelFrame* f, uint32_t format) {
    KernelJob* job = f->job;
    DirectionalWarpParams* p = jobParams<DirectionalWarpParams>(job);
    const ImageBuffer* t = job->target;
    const ImageBuffer* s = job->source1;
    const ImageBuffer* m = job->source2;
    // Reads t without a check, so it may only be called after the null test on t has passed, as
    // the && chain below ensures.
    auto same = [&](const ImageBuffer* img, uint32_t fmt) {
        return img && img != &emptyImage && !isHostForm(img) && imageFormat(img) == fmt &&
               img->log2Width == t->log2Width && img->log2Height == t->log2Height;
    };
    // Equal sizes let one tile position address target and map alike. Pixel pointers are not
    // tested here but for each tile, in tileReady.
    p->ready = t && !isHostForm(t) && imageFormat(t) == format && t->log2Width >= 4 && t->log2Height >= 4 &&
               same(s, format) && same(m, FormatL16);
    // Bit 0 clamps x and bit 1 clamps y; a clear bit wraps that axis.
    p->edge = job->jobOptions & 3;
    // A wrapping axis takes the offset modulo its size, which 32-bit positions carry exactly for any
    // offset below 2^31; a clamped axis lands on its edge for anything beyond the widest image.
    const float wrapLow = -2147483648.0f, wrapHigh = 2147483520.0f, edge = 1073741824.0f;
    const bool clampX = p->edge & 1, clampY = p->edge & 2;
    // Four equal copies fill the SSE2 lanes; the scalar kernel reads element 0.
    for (int i = 0; i < 4; ++i) {
        p->stepX[i] = safeStep(p->vx);
        p->stepY[i] = safeStep(p->vy);
        p->lowX[i] = clampX ? -edge : wrapLow;
        p->highX[i] = clampX ? edge : wrapHigh;
        p->lowY[i] = clampY ? -edge : wrapLow;
        p->highY[i] = clampY ? edge : wrapHigh;
    }
}

// Returns true only if the tile can be computed. Otherwise it clears the target tile where it can,
// so that a caller may simply return.
bool tileReady(const KernelFrame* f) {
    const DirectionalWarpParams* p = jobParams<DirectionalWarpParams>(f->job);
    const ImageBuffer* t = f->job->target;
    if (!f->targetTile) return false;
    if (p->ready && f->job->source1->data && f->source2Tile) return true;
    // The byte count is known only for a tiled target of these two formats: 256 pixels of 2 or 4
    // bytes. Anything else stays untouched.
    if (t && !isHostForm(t) && t->log2Width >= 4 && t->log2Height >= 4 &&
        (imageFormat(t) == FormatL16 || imageFormat(t) == FormatRGBA8))
        memset(f->targetTile, 0, imageFormat(t) == FormatL16 ? 512 : 1024);
    return false;
}

// The 16.16 displacement of one axis.
inline int32_t displacement(uint32_t i, float step, float low, float high) {
    // Limiting comes before the conversion, because casting a float outside the int32 range is
    // undefined. The step is never NaN here, so the comparisons hold for any map value.
    float d = float(i) * step;
    d = d < low ? low : d > high ? high : d;
    // Truncates towards zero like _mm_cvttps_epi32, which keeps both kernels on the same
    // positions.
    return int32_t(d);
}

// Tap index on one axis: modulo the size, or held inside it.
inline uint32_t tap(int32_t v, uint32_t size, bool clamp) {
    // Sizes are powers of two, so the mask is a true modulo for negative indices too: -1 & 255 =
    // 255.
    if (!clamp) return uint32_t(v) & (size - 1);
    return v < 0 ? 0 : v >= int32_t(size) ? size - 1 : uint32_t(v);
}

// ---- Scalar reference ----------------------------------------------------------------------------

template <uint32_t Format>
void referenceKernel(KernelFrame* f) {
    if (f->mode == ModePrepare) return prepare(f, Format);
    if (f->mode != ModeTile || !tileReady(f)) return;
    const DirectionalWarpParams* p = jobParams<DirectionalWarpParams>(f->job);
    const ImageBuffer* src = f->job->source1;
    const uint32_t w = imageWidth(src), h = imageHeight(src), lw = src->log2Width;
    const bool clampX = p->edge & 1, clampY = p->edge & 2;
    const uint16_t* map = reinterpret_cast<const uint16_t*>(f->source2Tile);
    for (uint32_t j = 0; j < 16; ++j)
        for (uint32_t i = 0; i < 16; ++i) {
            // The same index serves the map tile and the target tile.
            const uint32_t at = pixelInTile(i, j);
            const uint32_t x = f->tileX * 16 + i, y = f->tileY * 16 + j;
            // Unsigned addition may wrap modulo 2^32 without harm on a wrapping axis, since the
            // axis length in 16.16 divides 2^32. Column 1 with displacement -98304 (-1.5 pixels)
            // gives -32768, which splits into ix = -1 and fx = 128.
            const uint32_t px = (x << 16) + uint32_t(displacement(map[at], p->stepX[0], p->lowX[0], p->highX[0]));
            const uint32_t py = (y << 16) + uint32_t(displacement(map[at], p->stepY[0], p->lowY[0], p->highY[0]));
            // The arithmetic shift rounds down, so the fraction taken from the bits below is
            // non-negative on both sides of zero.
            const int32_t ix = int32_t(px) >> 16, iy = int32_t(py) >> 16;
            const int32_t fx = int32_t(px >> 8) & 255, fy = int32_t(py >> 8) & 255;
            // Each tap is mapped on its own: in a 256-pixel row, the right neighbour of column 255
            // is column 0 when wrapping and 255 again when clamping.
            const uint32_t x0 = tap(ix, w, clampX), x1 = tap(ix + 1, w, clampX);
            const uint32_t y0 = tap(iy, h, clampY), y1 = tap(iy + 1, h, clampY);
            const size_t i00 = tiledPixelIndex(x0, y0, lw), i10 = tiledPixelIndex(x1, y0, lw),
                         i01 = tiledPixelIndex(x0, y1, lw), i11 = tiledPixelIndex(x1, y1, lw);
            if (Format == FormatL16) {
                // Pixels are read as signed words because pmaddwd in the SSE2 kernel multiplies
                // signed words; the map stays unsigned in both.
                const int16_t* s = reinterpret_cast<const int16_t*>(src->data);
                // The weights add up to 256, so equal taps come back unchanged. Taps 100 and 201
                // with fx = 128 give 38528 >> 8 = 150.
                const int32_t top = (s[i00] * (256 - fx) + s[i10] * fx) >> 8;
                const int32_t bottom = (s[i01] * (256 - fx) + s[i11] * fx) >> 8;
                reinterpret_cast<int16_t*>(f->targetTile)[at] = int16_t((top * (256 - fy) + bottom * fy) >> 8);
            } else {
                for (int c = 0; c < 4; ++c) {
                    const uint8_t* s = src->data + c;
                    const int32_t top = (s[4 * i00] * (256 - fx) + s[4 * i10] * fx) >> 8;
                    const int32_t bottom = (s[4 * i01] * (256 - fx) + s[4 * i11] * fx) >> 8;
                    f->targetTile[4 * at + c] = uint8_t((top * (256 - fy) + bottom * fy) >> 8);
                }
            }
        }
}

// ---- SSE2 ----------------------------------------------------------------------------------------

inline __m128i clampLanes(__m128i v, __m128i top) {
    // SSE2 has no 32-bit integer min or max, so both limits are built from masks. The shift by 31
    // gives all ones for negative lanes, which the and-not clears.
    v = _mm_andnot_si128(_mm_srai_epi32(v, 31), v);  // max(v, 0)
    const __m128i over = _mm_cmpgt_epi32(v, top);
    return _mm_or_si128(_mm_and_si128(over, top), _mm_andnot_si128(over, v));
}

// Taps of one axis for four pixels: (t0, t1) and the 8-bit weight of t1.
inline void axisTaps(__m128i origin, __m128 intensity, __m128 step, __m128 low, __m128 high, __m128i mask,
                     bool clamp, __m128i& t0, __m128i& t1, __m128i& weight) {
    __m128 d = _mm_mul_ps(intensity, step);
    d = _mm_min_ps(_mm_max_ps(d, low), high);
    // The limits set in prepare keep the conversion in range; the addition wraps modulo 2^32 as in
    // the scalar kernel.
    const __m128i pos = _mm_add_epi32(origin, _mm_cvttps_epi32(d));
    const __m128i whole = _mm_srai_epi32(pos, 16);
    // The logical shift is enough here, as the mask drops the bits where sign copies would appear.
    weight = _mm_and_si128(_mm_srli_epi32(pos, 8), _mm_set1_epi32(255));
    const __m128i next = _mm_add_epi32(whole, _mm_set1_epi32(1));
    if (clamp) {
        // The mask is the size minus one, so it also serves as the highest valid index.
        t0 = clampLanes(whole, mask);
        t1 = clampLanes(next, mask);
    } else {
        t0 = _mm_and_si128(whole, mask);
        t1 = _mm_and_si128(next, mask);
    }
}

// (256 - w) | w << 16 in each 32-bit lane: the weight pair pmaddwd mixes two taps with.
inline __m128i weightPairs(__m128i w) {
    // The left tap's weight sits in the low word, matching taps stored as (left, right). Even the
    // largest weight, 256, fits a signed word.
    return _mm_or_si128(_mm_sub_epi32(_mm_set1_epi32(256), w), _mm_slli_epi32(w, 16));
}

// Each of four pixel weights spread over the four channels of its pixel, as words: pixels 0 and 1
// in `a`, 2 and 3 in `b`.
inline void spreadWeights(__m128i w, __m128i& a, __m128i& b) {
    // Weights are at most 255, so the signed pack can't saturate. Weights w0..w3 end up as four
    // copies of w0 and four of w1 in `a`, then w2 and w3 in `b`.
    const __m128i words = _mm_packs_epi32(w, w);
    const __m128i pairs = _mm_unpacklo_epi16(words, words);
    a = _mm_unpacklo_epi32(pairs, pairs);
    b = _mm_unpackhi_epi32(pairs, pairs);
}

// Row mix then column mix of one channel word vector, each rounded down: 8.8 products fit words.
inline __m128i mixWords(__m128i t0, __m128i t1, __m128i b0, __m128i b1, __m128i wx, __m128i wy) {
    const __m128i ix = _mm_sub_epi16(_mm_set1_epi16(256), wx), iy = _mm_sub_epi16(_mm_set1_epi16(256), wy);
    // The sum peaks at 255 * 256 = 65280, which fits 16 bits only as unsigned; hence the logical
    // shift, where an arithmetic one would turn bright values negative.
    const __m128i top = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(t0, ix), _mm_mullo_epi16(t1, wx)), 8);
    const __m128i bot = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(b0, ix), _mm_mullo_epi16(b1, wx)), 8);
    return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(top, iy), _mm_mullo_epi16(bot, wy)), 8);
}

template <uint32_t Format>
void simdKernel(KernelFrame* f) {
    if (f->mode == ModePrepare) return prepare(f, Format);
    if (f->mode != ModeTile || !tileReady(f)) return;
    const DirectionalWarpParams* p = jobParams<DirectionalWarpParams>(f->job);
    const ImageBuffer* src = f->job->source1;
    const uint32_t lw = src->log2Width;
    const bool clampX = p->edge & 1, clampY = p->edge & 2;
    // Aligned loads: the step and limit arrays in the parameters must lie on 16-byte boundaries.
    const __m128 sx = _mm_load_ps(p->stepX), sy = _mm_load_ps(p->stepY);
    const __m128 lx = _mm_load_ps(p->lowX), hx = _mm_load_ps(p->highX);
    const __m128 ly = _mm_load_ps(p->lowY), hy = _mm_load_ps(p->highY);
    const __m128i maskX = _mm_set1_epi32(int32_t(imageWidth(src) - 1));
    const __m128i maskY = _mm_set1_epi32(int32_t(imageHeight(src) - 1));
    // A row of tiles holds 2^(lw - 4) tiles of 256 pixels, or 2^(lw + 4) pixels: 4096 for a width
    // of 256.
    const __m128i rowShift = _mm_cvtsi32_si128(int(lw + 4));
    const __m128i m3 = _mm_set1_epi32(3), m12 = _mm_set1_epi32(12), m15 = _mm_set1_epi32(15);
    const uint16_t* map = reinterpret_cast<const uint16_t*>(f->source2Tile);
    const int32_t x0 = int32_t(f->tileX * 16), y0 = int32_t(f->tileY * 16);
    // Four groups of four pixels: top left, top right, bottom left, bottom right.
    alignas(16) uint32_t idx[16];
    // A tile is stored as four strips, each 4 pixels wide and 16 rows high, so one strip row is
    // one vector of neighbouring pixels.
    for (int s = 0; s < 4; ++s) {
        const __m128i xs = _mm_slli_epi32(_mm_add_epi32(_mm_set1_epi32(x0 + 4 * s), _mm_set_epi32(3, 2, 1, 0)), 16);
        for (int y = 0; y < 16; ++y) {
            // Strip 1, row 2 starts at 64 + 8 = 72, for both the map and the target.
            const int at = s * 64 + 4 * y;
            const __m128 in = _mm_cvtepi32_ps(
                _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(map + at)), _mm_setzero_si128()));
            __m128i tx0, tx1, wx, ty0, ty1, wy;
            axisTaps(xs, in, sx, lx, hx, maskX, clampX, tx0, tx1, wx);
            axisTaps(_mm_set1_epi32((y0 + y) << 16), in, sy, ly, hy, maskY, clampY, ty0, ty1, wy);
            // Tiled addresses: the column part (tile, strip, pixel) plus the row part (tile row, row).
            const auto column = [&](__m128i x) {
                // Column 21 is tile 1 (256), strip 1 (64) and pixel 1, so 321. Columns 3 and 4 map
                // to 3 and 64, which is why neighbours aren't always adjacent in memory.
                return _mm_add_epi32(_mm_add_epi32(_mm_slli_epi32(_mm_srli_epi32(x, 4), 8),
                                                   _mm_slli_epi32(_mm_and_si128(x, m12), 4)),
                                     _mm_and_si128(x, m3));
            };
            const auto row = [&](__m128i v) {
                // Row 18 of a 256-wide image is tile row 1 (4096) plus row 2 (8), so 4104; adding
                // column 21 gives index 4425.
                return _mm_add_epi32(_mm_sll_epi32(_mm_srli_epi32(v, 4), rowShift), _mm_slli_epi32(_mm_and_si128(v, m15), 2));
            };
            const __m128i c0 = column(tx0), c1 = column(tx1), r0 = row(ty0), r1 = row(ty1);
            _mm_store_si128(reinterpret_cast<__m128i*>(idx), _mm_add_epi32(c0, r0));
            _mm_store_si128(reinterpret_cast<__m128i*>(idx + 4), _mm_add_epi32(c1, r0));
            _mm_store_si128(reinterpret_cast<__m128i*>(idx + 8), _mm_add_epi32(c0, r1));
            _mm_store_si128(reinterpret_cast<__m128i*>(idx + 12), _mm_add_epi32(c1, r1));
            // Where every pixel's right tap follows its left one in memory (same strip row, no wrap or
            // clamp between them), a pair is one load.
            const bool pairs = _mm_movemask_epi8(_mm_cmpeq_epi32(c1, _mm_add_epi32(c0, _mm_set1_epi32(1)))) == 0xFFFF;
            if (Format == FormatL16) {
                const uint16_t* sp = reinterpret_cast<const uint16_t*>(src->data);
                __m128i top, bot;
                // A single lane with separated taps sends all four pixels to the other branch. The
                // test on the top row also covers the bottom one, as both use the same columns.
                if (pairs) {
                    auto pair = [&](uint32_t i) {
                        uint32_t v;
                        // Copied with memcpy because a pair may start at an odd word, where a
                        // 32-bit read would be misaligned.
                        memcpy(&v, sp + i, 4);
                        return int(v);
                    };
                    top = _mm_set_epi32(pair(idx[3]), pair(idx[2]), pair(idx[1]), pair(idx[0]));
                    bot = _mm_set_epi32(pair(idx[11]), pair(idx[10]), pair(idx[9]), pair(idx[8]));
                } else {
                    top = _mm_setzero_si128();
                    bot = _mm_setzero_si128();
                    // Taps in pairs (left, right) per pixel, the layout pmaddwd weighs.
                    top = _mm_insert_epi16(top, sp[idx[0]], 0);
                    top = _mm_insert_epi16(top, sp[idx[4]], 1);
                    top = _mm_insert_epi16(top, sp[idx[1]], 2);
                    top = _mm_insert_epi16(top, sp[idx[5]], 3);
                    top = _mm_insert_epi16(top, sp[idx[2]], 4);
                    top = _mm_insert_epi16(top, sp[idx[6]], 5);
                    top = _mm_insert_epi16(top, sp[idx[3]], 6);
                    top = _mm_insert_epi16(top, sp[idx[7]], 7);
                    bot = _mm_insert_epi16(bot, sp[idx[8]], 0);
                    bot = _mm_insert_epi16(bot, sp[idx[12]], 1);
                    bot = _mm_insert_epi16(bot, sp[idx[9]], 2);
                    bot = _mm_insert_epi16(bot, sp[idx[13]], 3);
                    bot = _mm_insert_epi16(bot, sp[idx[10]], 4);
                    bot = _mm_insert_epi16(bot, sp[idx[14]], 5);
                    bot = _mm_insert_epi16(bot, sp[idx[11]], 6);
                    bot = _mm_insert_epi16(bot, sp[idx[15]], 7);
                }
                const __m128i px = weightPairs(wx);
                // Signed products need the arithmetic shift to round down as the scalar kernel
                // does.
                const __m128i ht = _mm_srai_epi32(_mm_madd_epi16(top, px), 8);
                const __m128i hb = _mm_srai_epi32(_mm_madd_epi16(bot, px), 8);
                // Masking removes the sign bits of the top mix before the bottom mix fills the
                // high word, giving (top, bottom) pairs for the second pmaddwd.
                const __m128i col = _mm_or_si128(_mm_and_si128(ht, _mm_set1_epi32(0xFFFF)), _mm_slli_epi32(hb, 16));
                const __m128i v = _mm_srai_epi32(_mm_madd_epi16(col, weightPairs(wy)), 8);
                // A weighted mean of signed words stays in their range, so the pack doesn't
                // saturate; only the low four words are written.
                _mm_storel_epi64(reinterpret_cast<__m128i*>(reinterpret_cast<uint16_t*>(f->targetTile) + at),
                                 _mm_packs_epi32(v, v));
            } else {
                const uint32_t* sp = reinterpret_cast<const uint32_t*>(src->data);
                __m128i a, b, c, d;
                if (pairs) {
                    // Pixel pairs (left, right) of four pixels regrouped into the lefts and the rights.
                    auto split = [&](const uint32_t* i, __m128i& left, __m128i& right) {
                        const __m128i p0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sp + i[0]));
                        const __m128i p1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sp + i[1]));
                        const __m128i p2 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sp + i[2]));
                        const __m128i p3 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sp + i[3]));
                        // Interleaving gives left 0, left 1, right 0, right 1; joining the low
                        // halves then yields the four lefts and the high halves the four rights.
                        const __m128i q01 = _mm_unpacklo_epi32(p0, p1), q23 = _mm_unpacklo_epi32(p2, p3);
                        left = _mm_unpacklo_epi64(q01, q23);
                        right = _mm_unpackhi_epi64(q01, q23);
                    };
                    split(idx, a, b);
                    split(idx + 8, c, d);
                } else {
                    a = _mm_set_epi32(int(sp[idx[3]]), int(sp[idx[2]]), int(sp[idx[1]]), int(sp[idx[0]]));
                    b = _mm_set_epi32(int(sp[idx[7]]), int(sp[idx[6]]), int(sp[idx[5]]), int(sp[idx[4]]));
                    c = _mm_set_epi32(int(sp[idx[11]]), int(sp[idx[10]]), int(sp[idx[9]]), int(sp[idx[8]]));
                    d = _mm_set_epi32(int(sp[idx[15]]), int(sp[idx[14]]), int(sp[idx[13]]), int(sp[idx[12]]));
                }
                __m128i wxa, wxb, wya, wyb;
                // `a` weights go with pixels 0 and 1, the low bytes widened below, and `b` weights
                // with pixels 2 and 3.
                spreadWeights(wx, wxa, wxb);
                spreadWeights(wy, wya, wyb);
                const __m128i z = _mm_setzero_si128();
                const __m128i lo = mixWords(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z), _mm_unpacklo_epi8(c, z),
                                            _mm_unpacklo_epi8(d, z), wxa, wya);
                const __m128i hi = mixWords(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z), _mm_unpackhi_epi8(c, z),
                                            _mm_unpackhi_epi8(d, z), wxb, wyb);
                // An aligned store: `at` is a multiple of 4, so the offset is a multiple of 16
                // bytes, and the tile itself must be 16-byte aligned.
                _mm_store_si128(reinterpret_cast<__m128i*>(f->targetTile + 4 * at), _mm_packus_epi16(lo, hi));
            }
        }
    }
}

}  // namespace

const KernelEntry kFamily17[4] = {
    {noopKernel}, {simdKernel<FormatL16>}, {simdKernel<FormatRGBA8>}, {noopKernel},
};
// Same slot order as kFamily17, so an index picks the scalar counterpart of the same format.
const KernelEntry kFamily17Reference[4] = {
    {noopKernel}, {referenceKernel<FormatL16>}, {referenceKernel<FormatRGBA8>}, {noopKernel},
};

}  // namespace morva
