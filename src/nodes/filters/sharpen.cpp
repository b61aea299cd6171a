// Kernel family 19: the sharpen tile kernels (SSE2), their scalar references and the parameter
// words the node setup gives them.
#include "nodes/filters/sharpen.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "core/float_bits.h"

namespace morva {

namespace {

// Index of the highest set bit of v as a 32-bit pattern; 0 for 0.
uint32_t highBit(int32_t v) { return v == 0 ? 0 : 31 - uint32_t(__builtin_clz(uint32_t(v))); }

// trunc(s * a * 131068 + 0.5) as a 32-bit integer. NaN gives 0. A strength at or beyond the range
// whose shift would reach 16 stops just below it, so a very strong sharpen saturates instead of
// falling back to none.
int32_t colourStrength(float s, float a) {
    // Strength and weight 1 give 131068, which the kernels' division by 2^16 makes about twice the
    // difference, in line with the factor 2 in the grey weights.
    const float v = s * a * 131068.0f + 0.5f;
    if (!(v == v)) return 0;
    // 2^30 - 1 has its highest bit at 29, which gives shift 15 and mantissa 32767, the largest
    // pair the kernels accept.
    if (v >= 1073741824.0f) return 1073741823;
    if (v <= -2147483648.0f) return INT32_MIN;
    return int32_t(v);
}

}  // namespace

// The negated form also catches NaN, so zero and NaN intensities both count as no change.
bool sharpenIsIdentity(const SharpenFields& f) { return !(f.intensity != 0.0f && f.intensity == f.intensity); }

// Packs the strengths in the form the kernel for this format reads: two float bit patterns for
// grey, two 16-bit mantissas and two shifts for colour. prepare() unpacks them.
void sharpenWords(const SharpenFields& f, uint32_t format, uint32_t words[2]) {
    if (format != FormatRGBA8) {
        words[0] = bitsOf(2.0f * f.intensity * f.weights[0]);
        words[1] = bitsOf(2.0f * f.intensity * f.weights[1]);
        return;
    }
    uint32_t mant[2], shift[2];
    for (int i = 0; i < 2; ++i) {
        const int32_t e = colourStrength(f.intensity, f.weights[i]);
        const uint32_t b = highBit(e);
        // The shift brings the highest bit of a positive strength down to 14, so that the mantissa
        // fits a signed word: 131068 has its top bit at 16 and becomes 32767 with shift 2.
        shift[i] = b > 14 ? b - 14 : 0;
        mant[i] = uint32_t(e >> shift[i]) & 0xFFFF;
    }
    words[0] = mant[0] | mant[1] << 16;
    words[1] = shift[0] | shift[1] << 16;
}

namespace {

// A 16-bit difference times 2^100 stays finite, so the two terms cannot become infinities of
// opposite sign, whose sum would be NaN.
float safeWeight(float w) {
    if (!(w == w)) return 0.0f;
    const float big = 1.26765060e30f;  // 2^100
    return w > big ? big : w < -big ? -big : w;
}

// Fills the derived fields of the job's parameter block. The tile calls only read them, so this
// must run before the first tile. Both readings of the words are worked out whatever the format;
// each kernel uses the fields of its own.
void prepare(KernelFrame* f, uint32_t format) {
    KernelJob* job = f->job;
    SharpenParams* p = jobParams<SharpenParams>(job);
    const ImageBuffer* t = job->target;
    const ImageBuffer* s = job->source1;
    p->ready = t && !isHostForm(t) && imageFormat(t) == format && t->log2Width >= 4 && t->log2Height >= 4 &&
               s && s != &emptyImage && !isHostForm(s) && imageFormat(s) == format &&
               s->log2Width == t->log2Width && s->log2Height == t->log2Height;
    p->edge = job->jobOptions & 3;
    for (int i = 0; i < 4; ++i) {
        p->weightX[i] = safeWeight(floatOf(p->words[0]));
        p->weightY[i] = safeWeight(floatOf(p->words[1]));
    }
    const uint32_t kx = p->words[1] & 0xFFFF, ky = p->words[1] >> 16;
    // A shift of 16 or more would leave no right shift, so it switches the axis off: mantissa,
    // left and right all become 0. Otherwise left + right is 16, for example 2 and 14.
    const int16_t mx = kx < 16 ? int16_t(p->words[0] & 0xFFFF) : 0;
    const int16_t my = ky < 16 ? int16_t(p->words[0] >> 16) : 0;
    for (int i = 0; i < 8; ++i) {
        p->mantissaX[i] = mx;
        p->mantissaY[i] = my;
    }
    p->rightX = kx < 16 ? 16 - kx : 0;
    p->rightY = ky < 16 ? 16 - ky : 0;
    p->leftX = kx < 16 ? kx : 0;
    p->leftY = ky < 16 ? ky : 0;
    // A byte difference is at most 255 in size; 255 << 7 = 32640 still fits a signed word, while
    // 255 << 8 does not.
    p->narrow = p->leftX <= 7 && p->leftY <= 7;
    // Differences reach 32768 in size, and 32768 * 32767 = 1073709056 lies below 2^30, so the sum
    // of the two terms stays well inside int32.
    p->smallWeights = std::fabs(p->weightX[0]) + std::fabs(p->weightY[0]) <= 32767.0f;
}

// True when the tile can be computed; otherwise the target tile (when it is one the kernel could
// write) is cleared.
bool sourceReady(const KernelFrame* f) {
    const SharpenParams* p = jobParams<SharpenParams>(f->job);
    const ImageBuffer* t = f->job->target;
    if (!f->targetTile) return false;
    if (p->ready && f->job->source1->data) return true;
    // Format and size are tested again because ready may be false on account of the target itself.
    // A tile has 256 pixels, hence 512 bytes for grey and 1024 for colour.
    if (t && !isHostForm(t) && t->log2Width >= 4 && t->log2Height >= 4 &&
        (imageFormat(t) == FormatL16 || imageFormat(t) == FormatRGBA8))
        memset(f->targetTile, 0, imageFormat(t) == FormatL16 ? 512 : 1024);
    return false;
}

inline int32_t clampI(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// ---- Scalar reference ----------------------------------------------------------------------------

template <uint32_t Format>
void referenceKernel(KernelFrame* f) {
    if (f->mode == ModePrepare) return prepare(f, Format);
    if (f->mode != ModeTile || !sourceReady(f)) return;
    const SharpenParams* p = jobParams<SharpenParams>(f->job);
    const ImageBuffer* src = f->job->source1;
    const uint32_t w = imageWidth(src), h = imageHeight(src), lw = src->log2Width;
    const bool wrapX = !(p->edge & 1), wrapY = !(p->edge & 2);
    for (uint32_t j = 0; j < 16; ++j)
        for (uint32_t i = 0; i < 16; ++i) {
            const uint32_t x = f->tileX * 16 + i, y = f->tileY * 16 + j;
            // A neighbour beyond a border that does not wrap is the pixel itself.
            const uint32_t xl = x > 0 ? x - 1 : wrapX ? w - 1 : x;
            const uint32_t xr = x + 1 < w ? x + 1 : wrapX ? 0 : x;
            const uint32_t yu = y > 0 ? y - 1 : wrapY ? h - 1 : y;
            const uint32_t yd = y + 1 < h ? y + 1 : wrapY ? 0 : y;
            const size_t at = tiledPixelIndex(x, y, lw), l = tiledPixelIndex(xl, y, lw),
                         r = tiledPixelIndex(xr, y, lw), u = tiledPixelIndex(x, yu, lw),
                         d = tiledPixelIndex(x, yd, lw);
            if (Format == FormatL16) {
                const uint16_t* s = reinterpret_cast<const uint16_t*>(src->data);
                const uint32_t pv = s[at];
                // The mean rounds up on a tie, as the packed average does. With 900 on both sides
                // of 1000 the difference is 100, and a weight of 2 then raises the pixel to 1200
                // if the vertical term is 0.
                const int16_t dx = int16_t(pv - ((uint32_t(s[l]) + s[r] + 1) >> 1));
                const int16_t dy = int16_t(pv - ((uint32_t(s[u]) + s[d] + 1) >> 1));
                const float a = float(dx) * p->weightX[0];
                const float b = float(dy) * p->weightY[0];
                float v = a + b;
                v = v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v;
                // The pixel counts as a signed word, as in the saturating packed add, and the
                // stored result is held to 0..32767.
                const int32_t sum = clampI(int32_t(int16_t(pv)) + int32_t(v), -32768, 32767);
                reinterpret_cast<uint16_t*>(f->targetTile)[pixelInTile(i, j)] = uint16_t(sum < 0 ? 0 : sum);
            } else {
                const uint8_t* s = src->data;
                for (int c = 0; c < 4; ++c) {
                    const int32_t pv = s[4 * at + c];
                    const int32_t dx = pv - int32_t((s[4 * l + c] + s[4 * r + c] + 1) >> 1);
                    const int32_t dy = pv - int32_t((s[4 * u + c] + s[4 * d + c] + 1) >> 1);
                    // ((D << k) * m) >> 16 taken in 32 bits, as (D * m) >> (16 - k).
                    const int32_t tx = p->rightX ? (dx * p->mantissaX[0]) >> p->rightX : 0;
                    // The arithmetic shift rounds down: with mantissa 32767 and a right shift of
                    // 14, a difference of 10 gives 19 and one of -10 gives -20. A right shift of 0
                    // marks an axis that is switched off.
                    const int32_t ty = p->rightY ? (dy * p->mantissaY[0]) >> p->rightY : 0;
                    const int32_t v = pv + clampI(tx + ty, -32768, 32767);
                    f->targetTile[4 * pixelInTile(i, j) + c] = uint8_t(clampI(v, 0, 255));
                }
            }
        }
}

// ---- SSE2 ----------------------------------------------------------------------------------------

inline __m128i load(const void* p) { return _mm_load_si128(static_cast<const __m128i*>(p)); }
// Needed for the rows above and below in grey tiles, which start 8 bytes off a 16-byte boundary.
// load() and store() fault on such addresses, so tiles and the parameter arrays must be 16-byte
// aligned.
inline __m128i loadu(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline __m128i load64(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
inline void store(void* p, __m128i v) { _mm_store_si128(static_cast<__m128i*>(p), v); }

// The neighbouring tiles of one tile; null where the axis does not wrap at that border.
struct Around {
    const uint8_t *left, *right, *up, *down;
};

// Reads the edge bits that prepare() stored. On a wrapping axis with a single tile, both
// neighbours are that tile itself.
Around around(const ImageBuffer* src, const SharpenParams* p, uint32_t tx, uint32_t ty) {
    const TileWalk w = tileWalk(src);
    const uint32_t cols = imageWidth(src) >> 4, rows = imageHeight(src) >> 4;
    const bool wrapX = !(p->edge & 1), wrapY = !(p->edge & 2);
    Around a;
    a.left = tx > 0 ? w.at(tx - 1, ty) : wrapX ? w.at(cols - 1, ty) : nullptr;
    a.right = tx + 1 < cols ? w.at(tx + 1, ty) : wrapX ? w.at(0, ty) : nullptr;
    a.up = ty > 0 ? w.at(tx, ty - 1) : wrapY ? w.at(tx, rows - 1) : nullptr;
    a.down = ty + 1 < rows ? w.at(tx, ty + 1) : wrapY ? w.at(tx, 0) : nullptr;
    return a;
}

// Weighted difference terms of four pixels (int32 lanes), limited to 16 bits before truncation. With
// small weights every sum is below 2^30 and truncates exactly; the 16-bit pack that follows
// saturates it just as the limit would.
template <bool Small>
inline __m128i greyTerm(__m128i dx32, __m128i dy32, __m128 wx, __m128 wy) {
    __m128 v = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(dx32), wx), _mm_mul_ps(_mm_cvtepi32_ps(dy32), wy));
    // The limit comes before the conversion because a float beyond int32 converts to the most
    // negative integer, which would turn a strong positive term into a negative one.
    if (!Small) v = _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(-32768.0f)), _mm_set1_ps(32767.0f));
    return _mm_cvttps_epi32(v);
}

inline __m128i widenLo(__m128i v) { return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); }
inline __m128i widenHi(__m128i v) { return _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16); }

// Works through eight pixels a step, strip by strip. Small may be true only when prepare() has set
// smallWeights, since it drops the limit in greyTerm().
template <bool Small>
void greyTile(const SharpenParams* p, uint16_t* out, const uint16_t* t, const Around& a) {
    const __m128 wx = _mm_load_ps(p->weightX), wy = _mm_load_ps(p->weightY);
    const uint16_t* L = reinterpret_cast<const uint16_t*>(a.left);
    const uint16_t* R = reinterpret_cast<const uint16_t*>(a.right);
    const uint16_t* U = reinterpret_cast<const uint16_t*>(a.up);
    const uint16_t* D = reinterpret_cast<const uint16_t*>(a.down);
    for (int s = 0; s < 4; ++s)
        for (int y = 0; y < 16; y += 2) {
            // Eight lanes: four pixels of row y, then four of row y + 1; each 64-bit half is a row.
            const int at = s * 64 + 4 * y;
            const __m128i cur = load(t + at);
            // Only the last pixel of each row of prev is used. Without a left tile, the shift puts
            // the row's own first pixel there, which makes it its own neighbour. Offset 192 is the
            // fourth strip.
            const __m128i prev = s > 0 ? load(t + at - 64) : L ? load(L + 192 + 4 * y) : _mm_slli_epi64(cur, 48);
            const __m128i next = s < 3 ? load(t + at + 64) : R ? load(R + 4 * y) : _mm_srli_epi64(cur, 48);
            // For a row a b c d between pixels p and n, l becomes p a b c and r becomes b c d n.
            const __m128i l = _mm_or_si128(_mm_slli_epi64(cur, 16), _mm_srli_epi64(prev, 48));
            const __m128i r = _mm_or_si128(_mm_srli_epi64(cur, 16), _mm_slli_epi64(next, 48));
            // At the top, offset 60 is row 15 of the same strip in the tile above, and row 0 of
            // cur is the upper neighbour of row 1.
            const __m128i u = y > 0 ? loadu(t + at - 4) : _mm_unpacklo_epi64(U ? load64(U + s * 64 + 60) : cur, cur);
            // At y = 14 the first row's lower neighbour is row 15, the high half of cur; the
            // second row's is row 0 of the tile below, or row 15 itself when there is none.
            const __m128i d = y < 14 ? loadu(t + at + 4)
                                     : _mm_unpacklo_epi64(_mm_unpackhi_epi64(cur, cur),
                                                          D ? load64(D + s * 64) : _mm_unpackhi_epi64(cur, cur));
            const __m128i dx = _mm_sub_epi16(cur, _mm_avg_epu16(l, r));
            const __m128i dy = _mm_sub_epi16(cur, _mm_avg_epu16(u, d));
            const __m128i term = _mm_packs_epi32(greyTerm<Small>(widenLo(dx), widenLo(dy), wx, wy),
                                                 greyTerm<Small>(widenHi(dx), widenHi(dy), wx, wy));
            // The saturating add followed by the floor at zero gives the same 0..32767 range as
            // the reference.
            store(out + at, _mm_max_epi16(_mm_adds_epi16(cur, term), _mm_setzero_si128()));
        }
}

// (D * m) >> right for eight signed words D, as two vectors of 32-bit lanes.
inline void colourTerm(__m128i d, __m128i m, __m128i right, __m128i& lo, __m128i& hi) {
    // The low and high halves of each product interleave into full 32-bit products, so the shift
    // loses no upper bits.
    const __m128i pl = _mm_mullo_epi16(d, m), ph = _mm_mulhi_epi16(d, m);
    lo = _mm_sra_epi32(_mm_unpacklo_epi16(pl, ph), right);
    hi = _mm_sra_epi32(_mm_unpackhi_epi16(pl, ph), right);
}

// Narrow selects the cheaper path with one high-half product per term. It holds only while both
// left shifts are at most 7, which is what p->narrow records.
template <bool Narrow>
void colourTile(const SharpenParams* p, uint8_t* out, const uint8_t* t, const Around& a) {
    const __m128i mx = load(p->mantissaX), my = load(p->mantissaY);
    const __m128i rx = _mm_cvtsi32_si128(int(p->rightX)), ry = _mm_cvtsi32_si128(int(p->rightY));
    const __m128i lx = _mm_cvtsi32_si128(int(p->leftX)), ly = _mm_cvtsi32_si128(int(p->leftY));
    const __m128i zero = _mm_setzero_si128();
    for (int s = 0; s < 4; ++s)
        for (int y = 0; y < 16; ++y) {
            // One row of a strip: four pixels, sixteen bytes.
            const int at = s * 256 + 16 * y;
            const __m128i cur = load(t + at);
            // A pixel takes four bytes here, so a 12-byte shift moves the row's first pixel to
            // last place; 768 is the start of the fourth strip.
            const __m128i prev = s > 0 ? load(t + at - 256) : a.left ? load(a.left + 768 + 16 * y) : _mm_slli_si128(cur, 12);
            const __m128i next = s < 3 ? load(t + at + 256) : a.right ? load(a.right + 16 * y) : _mm_srli_si128(cur, 12);
            const __m128i l = _mm_or_si128(_mm_slli_si128(cur, 4), _mm_srli_si128(prev, 12));
            const __m128i r = _mm_or_si128(_mm_srli_si128(cur, 4), _mm_slli_si128(next, 12));
            const __m128i u = y > 0 ? load(t + at - 16) : a.up ? load(a.up + s * 256 + 240) : cur;
            const __m128i d = y < 15 ? load(t + at + 16) : a.down ? load(a.down + s * 256) : cur;
            const __m128i ax = _mm_avg_epu8(l, r), ay = _mm_avg_epu8(u, d);
            __m128i res[2];
            for (int half = 0; half < 2; ++half) {
                const __m128i pv = half ? _mm_unpackhi_epi8(cur, zero) : _mm_unpacklo_epi8(cur, zero);
                const __m128i dx = _mm_sub_epi16(pv, half ? _mm_unpackhi_epi8(ax, zero) : _mm_unpacklo_epi8(ax, zero));
                const __m128i dy = _mm_sub_epi16(pv, half ? _mm_unpackhi_epi8(ay, zero) : _mm_unpacklo_epi8(ay, zero));
                if (Narrow) {
                    // D << k fits a word: ((D << k) * m) >> 16 is the high half of one product, and
                    // the two terms together stay within 16 bits.
                    const __m128i tx = _mm_mulhi_epi16(_mm_sll_epi16(dx, lx), mx);
                    const __m128i ty = _mm_mulhi_epi16(_mm_sll_epi16(dy, ly), my);
                    res[half] = _mm_adds_epi16(pv, _mm_add_epi16(tx, ty));
                    continue;
                }
                __m128i txl, txh, tyl, tyh;
                colourTerm(dx, mx, rx, txl, txh);
                colourTerm(dy, my, ry, tyl, tyh);
                // The signed pack does the work of the reference's clampI() to 16 bits, so a large
                // sum saturates instead of wrapping.
                const __m128i sum = _mm_packs_epi32(_mm_add_epi32(txl, tyl), _mm_add_epi32(txh, tyh));
                res[half] = _mm_adds_epi16(pv, sum);
            }
            store(out + at, _mm_packus_epi16(res[0], res[1]));
        }
}

template <uint32_t Format>
void simdKernel(KernelFrame* f) {
    if (f->mode == ModePrepare) return prepare(f, Format);
    if (f->mode != ModeTile || !sourceReady(f)) return;
    const SharpenParams* p = jobParams<SharpenParams>(f->job);
    const ImageBuffer* src = f->job->source1;
    const Around a = around(src, p, f->tileX, f->tileY);
    const uint8_t* tile = tileAddress(src, f->tileX, f->tileY);
    if (Format == FormatL16)
        (p->smallWeights ? greyTile<true> : greyTile<false>)(p, reinterpret_cast<uint16_t*>(f->targetTile),
                                                            reinterpret_cast<const uint16_t*>(tile), a);
    else
        (p->narrow ? colourTile<true> : colourTile<false>)(p, f->targetTile, tile, a);
}

}  // namespace

// Entry 1 is the grey kernel and entry 2 the colour one. The reference table below keeps the same
// order, so an index picks the same operation in both.
const KernelEntry kFamily19[4] = {
    {noopKernel}, {simdKernel<FormatL16>}, {simdKernel<FormatRGBA8>}, {noopKernel},
};
const KernelEntry kFamily19Reference[4] = {
    {noopKernel}, {referenceKernel<FormatL16>}, {referenceKernel<FormatRGBA8>}, {noopKernel},
};

}  // namespace morva
