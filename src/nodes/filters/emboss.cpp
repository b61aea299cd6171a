// Kernel family 2: the emboss band kernels (SSE2), their scalar references and the parameter words
// the node setup gives them.
#include "nodes/filters/emboss.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "core/float_bits.h"
#include "nodes/filters/band_calls.h"

namespace morva {

// ---- Parameter words ---------------------------------------------------------------------------

namespace {

// trunc(v) limited to a signed 16-bit value (NaN gives 0).
int32_t saturate16(float v) {
    if (!(v == v)) return 0;
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return int32_t(v);
}

uint32_t colourByte(float c) {
    if (!(c > 0.0f)) c = 0.0f;
    if (c > 1.0f) c = 1.0f;
    return uint32_t(c * 255.0f + 0.5f);
}

}  // namespace

EmbossWords embossWords(const EmbossFields& f, uint32_t format, uint32_t log2W, uint32_t log2H) {
    EmbossWords out{};
    const float theta = f.angle * 6.28318548f;
    const float lx = cosf(theta) * f.amount * f.intensity[0] * ldexpf(1.0f, int(log2W) - 8);
    const float ly = sinf(theta) * f.amount * f.intensity[1] * ldexpf(1.0f, int(log2H) - 8);
    float len = sqrtf(lx * lx + ly * ly);
    // Zero and NaN lengths have no direction: the image stays as it is.
    if (!(len > 0.0f)) {
        out.passThrough = true;
        return out;
    }
    if (format == FormatRGBA8) {
        // A light vector beyond the 16 bits the kernel reads saturates rather than wrapping to the
        // opposite direction.
        out.words[0] = uint32_t(saturate16(floorf(256.0f * lx) + 0.5f));
        out.words[1] = uint32_t(saturate16(floorf(256.0f * ly) + 0.5f));
        uint32_t hi = 0, lo = 0;
        for (int c = 0; c < 3; ++c) {
            hi |= colourByte(f.highlight[c]) << (8 * c);
            lo |= (255 - colourByte(f.shadow[c])) << (8 * c);
        }
        out.words[2] = hi;
        out.words[3] = lo;
        return out;
    }
    float dx, dy;
    if (std::isfinite(len)) {
        dx = 32767.0f * lx / len;
        dy = 32767.0f * ly / len;
    } else {
        // The squares overflowed: the direction from wider arithmetic, components held finite.
        const double cx = std::fmax(std::fmin(double(lx), 3.4e38), -3.4e38);
        const double cy = std::fmax(std::fmin(double(ly), 3.4e38), -3.4e38);
        const double l = std::hypot(cx, cy);
        if (!(l > 0.0) || !std::isfinite(l)) {
            out.passThrough = true;
            return out;
        }
        dx = float(32767.0 * cx / l);
        dy = float(32767.0 * cy / l);
    }
    const uint32_t ux = uint32_t(saturate16(floorf(dx) + 0.5f)) & 0xFFFF;
    const uint32_t uy = uint32_t(saturate16(floorf(dy) + 0.5f)) & 0xFFFF;
    out.words[0] = ux | ux << 16;
    out.words[1] = uy | uy << 16;
    out.words[2] = bitsOf(2.0f * len * f.highlight[0]);
    out.words[3] = bitsOf(2.0f * len * (1.0f - f.shadow[0]));
    return out;
}

// ---- Shared by both forms ------------------------------------------------------------------------

namespace {

// A gain the kernels can multiply by any slope without an overflow or a NaN.
float safeGain(float g) {
    if (!(g == g)) return 0.0f;
    const float big = 1.26765060e30f;  // 2^100
    return g > big ? big : g < -big ? -big : g;
}

bool fits(const ImageBuffer* img, uint32_t format, const ImageBuffer* like) {
    return img && img != &emptyImage && !isHostForm(img) && imageFormat(img) == format &&
           img->log2Width == like->log2Width && img->log2Height == like->log2Height;
}

void prepare(KernelFrame* f, uint32_t format) {
    KernelJob* job = f->job;
    EmbossParams* p = jobParams<EmbossParams>(job);
    const ImageBuffer* t = job->target;
    p->ready = t && !isHostForm(t) && imageFormat(t) == format && t->log2Width >= 4 && t->log2Height >= 4 &&
               fits(job->source1, format, t) &&
               fits(job->source2, FormatL16, t);
    p->edge = job->jobOptions & 3;
    for (int i = 0; i < 8; ++i) {
        p->dirX[i] = int16_t(p->words[0] & 0xFFFF);
        p->dirY[i] = int16_t(p->words[1] & 0xFFFF);
    }
    for (int i = 0; i < 4; ++i) {
        p->gainUp[i] = safeGain(floatOf(p->words[2]));
        p->gainDown[i] = safeGain(floatOf(p->words[3]));
    }
    p->smallGains = std::fabs(p->gainUp[0]) <= 65535.0f && std::fabs(p->gainDown[0]) <= 65535.0f;
    for (int i = 0; i < 8; ++i) {
        p->rise[i] = uint16_t(((p->words[2] >> (8 * (i & 3))) & 0xFF) * 257);
        p->fall[i] = uint16_t(((p->words[3] >> (8 * (i & 3))) & 0xFF) * 257);
    }
}

inline int16_t mulhs(int16_t a, int16_t b) { return int16_t((int32_t(a) * int32_t(b)) >> 16); }

// The L16 result of one pixel: g plus the slope term, clamped to 0..32767.
inline uint16_t greyPixel(const EmbossParams* p, uint16_t g, int16_t w) {
    float prod = float(w) * (w < 0 ? p->gainDown[0] : p->gainUp[0]);
    prod = prod > 32767.0f ? 32767.0f : prod < -32768.0f ? -32768.0f : prod;
    int32_t v = int32_t(int16_t(g)) + int32_t(prod);
    return uint16_t(v < 0 ? 0 : v > 32767 ? 32767 : v);
}

// The RGBA8 result of one pixel.
inline uint32_t colourPixel(const EmbossParams* p, uint32_t g, int16_t w) {
    uint32_t m = 2 * uint32_t(w < 0 ? -int32_t(w) : int32_t(w));
    if (m > 65535) m = 65535;
    uint32_t out = 0;
    for (int c = 0; c < 4; ++c) {
        const uint32_t col = w < 0 ? p->fall[c] : p->rise[c];
        uint32_t k = (m * col) >> 16;
        if (k > 255) k = 255;
        int32_t v = int32_t((g >> (8 * c)) & 0xFF) + (w < 0 ? -int32_t(k) : int32_t(k));
        v = v < 0 ? 0 : v > 255 ? 255 : v;
        out |= uint32_t(v) << (8 * c);
    }
    return out;
}

// ---- Scalar reference ----------------------------------------------------------------------------

template <uint32_t Format>
void referenceKernel(KernelFrame* f) {
    if (f->mode == ModePrepare) return prepare(f, Format);
    if (f->mode != ModeBand && f->mode != ModeInline) return;
    const EmbossParams* p = jobParams<EmbossParams>(f->job);
    const Band band = bandOf(f);
    const ImageBuffer* t = f->job->target;
    const ImageBuffer* img = f->job->source1;
    const ImageBuffer* map = f->job->source2;
    if (!p->ready || !t->data || !img->data || !map->data) return clearBand(t, band);
    const uint32_t w = imageWidth(t), h = imageHeight(t), lw = t->log2Width;
    const bool wrapX = !(p->edge & 1), wrapY = !(p->edge & 2);
    const uint16_t* hm = reinterpret_cast<const uint16_t*>(map->data);
    for (uint32_t y = band.y0 * 16; y < band.y1 * 16 && y < h; ++y)
        for (uint32_t x = band.x0 * 16; x < band.x1 * 16 && x < w; ++x) {
            const uint32_t xl = x > 0 ? x - 1 : wrapX ? w - 1 : x;
            const uint32_t yu = y > 0 ? y - 1 : wrapY ? h - 1 : y;
            const uint16_t c = hm[tiledPixelIndex(x, y, lw)];
            const int16_t dx = int16_t(c - hm[tiledPixelIndex(xl, y, lw)]);
            const int16_t dy = int16_t(c - hm[tiledPixelIndex(x, yu, lw)]);
            const int16_t s = int16_t(mulhs(p->dirX[0], dx) + mulhs(p->dirY[0], dy));
            const size_t at = tiledPixelIndex(x, y, lw);
            if (Format == FormatL16) {
                uint16_t* o = reinterpret_cast<uint16_t*>(t->data);
                o[at] = greyPixel(p, reinterpret_cast<const uint16_t*>(img->data)[at], s);
            } else {
                uint32_t g;
                memcpy(&g, img->data + 4 * at, 4);
                const uint32_t v = colourPixel(p, g, s);
                memcpy(t->data + 4 * at, &v, 4);
            }
        }
}

// ---- SSE2 ----------------------------------------------------------------------------------------

inline __m128i load(const void* p) { return _mm_load_si128(static_cast<const __m128i*>(p)); }
inline __m128i loadu(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline __m128i load64(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
inline void store(void* p, __m128i v) { _mm_store_si128(static_cast<__m128i*>(p), v); }

// Slopes of rows y and y + 1 of strip s of one height-map tile, eight lanes: four pixels of row y,
// then four of row y + 1. `left` is the tile to the left (its strip 3 supplies the neighbours of
// strip 0), `up` the tile above (its row 15 supplies those of row 0); null where the axis does not
// wrap, the pixel then being its own neighbour.
inline __m128i slopes(const uint16_t* tile, const uint16_t* left, const uint16_t* up, int s, int y,
                      __m128i dirX, __m128i dirY) {
    const uint16_t* strip = tile + s * 64;
    const __m128i cur = load(strip + 4 * y);
    __m128i prev;
    if (s > 0) prev = load(strip - 64 + 4 * y);
    else if (left) prev = load(left + 192 + 4 * y);
    else prev = _mm_slli_epi64(cur, 48);
    // Each 64-bit half is one row of four pixels: shifting by one lane brings in the pixel to the left.
    const __m128i l = _mm_or_si128(_mm_slli_epi64(cur, 16), _mm_srli_epi64(prev, 48));
    __m128i u;
    if (y > 0) u = loadu(strip + 4 * (y - 1));
    else u = _mm_unpacklo_epi64(up ? load64(up + s * 64 + 60) : cur, cur);
    const __m128i dx = _mm_sub_epi16(cur, l), dy = _mm_sub_epi16(cur, u);
    return _mm_add_epi16(_mm_mulhi_epi16(dirX, dx), _mm_mulhi_epi16(dirY, dy));
}

// Four slopes (int32 lanes) times the gain of their sign, limited to 16 bits before truncation. With
// small gains every product is below 2^31 and truncates exactly; the 16-bit pack that follows
// saturates it just as the limit would.
template <bool Small>
inline __m128i slopeTerm(__m128i w32, __m128 up, __m128 down) {
    const __m128 neg = _mm_castsi128_ps(_mm_cmplt_epi32(w32, _mm_setzero_si128()));
    const __m128 gain = _mm_or_ps(_mm_and_ps(neg, down), _mm_andnot_ps(neg, up));
    __m128 v = _mm_mul_ps(_mm_cvtepi32_ps(w32), gain);
    if (!Small) v = _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(-32768.0f)), _mm_set1_ps(32767.0f));
    return _mm_cvttps_epi32(v);
}

template <bool Small>
void greyTile(const EmbossParams* p, uint16_t* out, const uint16_t* img, const uint16_t* map,
              const uint16_t* left, const uint16_t* up) {
    const __m128i dirX = load(p->dirX), dirY = load(p->dirY);
    const __m128 gu = _mm_load_ps(p->gainUp), gd = _mm_load_ps(p->gainDown);
    const __m128i zero = _mm_setzero_si128(), top = _mm_set1_epi16(32767);
    for (int s = 0; s < 4; ++s)
        for (int y = 0; y < 16; y += 2) {
            const __m128i w = slopes(map, left, up, s, y, dirX, dirY);
            // Sign-extend the words to 32 bits: unpacking a word with itself, then an arithmetic shift.
            const __m128i lo = slopeTerm<Small>(_mm_srai_epi32(_mm_unpacklo_epi16(w, w), 16), gu, gd);
            const __m128i hi = slopeTerm<Small>(_mm_srai_epi32(_mm_unpackhi_epi16(w, w), 16), gu, gd);
            const __m128i t = _mm_packs_epi32(lo, hi);
            const int at = s * 64 + 4 * y;
            __m128i v = _mm_adds_epi16(load(img + at), t);
            v = _mm_min_epi16(_mm_max_epi16(v, zero), top);
            store(out + at, v);
        }
}

// Channel terms of two pixels (eight words): k = min(255, mulhi(m, c)) with c the rising or falling
// colour by the slope's sign; `neg` all ones for a falling slope.
inline void colourTerms(__m128i m, __m128i neg, __m128i rise, __m128i fall, __m128i& add, __m128i& sub) {
    const __m128i c = _mm_or_si128(_mm_and_si128(neg, fall), _mm_andnot_si128(neg, rise));
    __m128i k = _mm_mulhi_epu16(m, c);
    k = _mm_sub_epi16(k, _mm_subs_epu16(k, _mm_set1_epi16(255)));  // min(k, 255) on unsigned words
    add = _mm_andnot_si128(neg, k);
    sub = _mm_and_si128(neg, k);
}

void colourTile(const EmbossParams* p, uint8_t* out, const uint8_t* img, const uint16_t* map,
                const uint16_t* left, const uint16_t* up) {
    const __m128i dirX = load(p->dirX), dirY = load(p->dirY);
    const __m128i rise = load(p->rise), fall = load(p->fall);
    for (int s = 0; s < 4; ++s)
        for (int y = 0; y < 16; y += 2) {
            const __m128i w = slopes(map, left, up, s, y, dirX, dirY);
            const __m128i neg = _mm_cmplt_epi16(w, _mm_setzero_si128());
            const __m128i mag = _mm_sub_epi16(_mm_xor_si128(w, neg), neg);  // |w|, 32768 for -32768
            const __m128i m = _mm_adds_epu16(mag, mag);                     // 2|w|, at most 65535
            // Spread each pixel's word over its four channels.
            const __m128i m03 = _mm_unpacklo_epi16(m, m), m47 = _mm_unpackhi_epi16(m, m);
            const __m128i n03 = _mm_unpacklo_epi16(neg, neg), n47 = _mm_unpackhi_epi16(neg, neg);
            const __m128i mp[4] = {_mm_unpacklo_epi32(m03, m03), _mm_unpackhi_epi32(m03, m03),
                                   _mm_unpacklo_epi32(m47, m47), _mm_unpackhi_epi32(m47, m47)};
            const __m128i np[4] = {_mm_unpacklo_epi32(n03, n03), _mm_unpackhi_epi32(n03, n03),
                                   _mm_unpacklo_epi32(n47, n47), _mm_unpackhi_epi32(n47, n47)};
            __m128i add[4], sub[4];
            for (int i = 0; i < 4; ++i) colourTerms(mp[i], np[i], rise, fall, add[i], sub[i]);
            const int at = s * 256 + 16 * y;
            for (int row = 0; row < 2; ++row) {
                const __m128i a = _mm_packus_epi16(add[2 * row], add[2 * row + 1]);
                const __m128i b = _mm_packus_epi16(sub[2 * row], sub[2 * row + 1]);
                const __m128i g = load(img + at + 16 * row);
                store(out + at + 16 * row, _mm_subs_epu8(_mm_adds_epu8(g, a), b));
            }
        }
}

template <uint32_t Format>
void simdKernel(KernelFrame* f) {
    if (f->mode == ModePrepare) return prepare(f, Format);
    if (f->mode != ModeBand && f->mode != ModeInline) return;
    const EmbossParams* p = jobParams<EmbossParams>(f->job);
    const Band band = bandOf(f);
    const ImageBuffer* t = f->job->target;
    const ImageBuffer* img = f->job->source1;
    const ImageBuffer* map = f->job->source2;
    if (!p->ready || !t->data || !img->data || !map->data) return clearBand(t, band);
    const uint32_t cols = imageWidth(t) >> 4, rows = imageHeight(t) >> 4;
    const bool wrapX = !(p->edge & 1), wrapY = !(p->edge & 2);
    const TileWalk tw = tileWalk(t), iw = tileWalk(img), mw = tileWalk(map);
    for (uint32_t ty = band.y0; ty < band.y1 && ty < rows; ++ty)
        for (uint32_t tx = band.x0; tx < band.x1 && tx < cols; ++tx) {
            const uint16_t* m = reinterpret_cast<const uint16_t*>(mw.at(tx, ty));
            const uint16_t* left =
                tx > 0 ? reinterpret_cast<const uint16_t*>(mw.at(tx - 1, ty))
                       : wrapX ? reinterpret_cast<const uint16_t*>(mw.at(cols - 1, ty)) : nullptr;
            const uint16_t* up =
                ty > 0 ? reinterpret_cast<const uint16_t*>(mw.at(tx, ty - 1))
                       : wrapY ? reinterpret_cast<const uint16_t*>(mw.at(tx, rows - 1)) : nullptr;
            if (Format == FormatL16)
                (p->smallGains ? greyTile<true> : greyTile<false>)(
                    p, reinterpret_cast<uint16_t*>(tw.at(tx, ty)), reinterpret_cast<const uint16_t*>(iw.at(tx, ty)),
                    m, left, up);
            else
                colourTile(p, tw.at(tx, ty), iw.at(tx, ty), m, left, up);
        }
}

}  // namespace

const KernelEntry kFamily2[4] = {
    {noopKernel}, {simdKernel<FormatL16>}, {simdKernel<FormatRGBA8>}, {noopKernel},
};
const KernelEntry kFamily2Reference[4] = {
    {noopKernel}, {referenceKernel<FormatL16>}, {referenceKernel<FormatRGBA8>}, {noopKernel},
};

}  // namespace morva
