// Affine resampling: every target pixel centre mapped through a 2 x 2 matrix plus offset into the
// source, read with nearest or bilinear filtering; each axis wraps or reads the background.
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "engine/resample.h"
#include "engine/resample_layout.h"

namespace morva {

int64_t toFixed32(float v) {
    if (std::isnan(v)) return 0;
    double a = std::fabs(double(v));
    uint64_t ip, frac;
    if (a >= 2147483648.0) {
        ip = 0x7FFFFFFF;
        frac = 0;
    } else {
        ip = uint64_t(a);
        // The lowest fraction bit is always 0: 31 bits of fraction, shifted into place.
        frac = uint64_t((a - double(ip)) * 2147483648.0) * 2;
    }
    uint64_t fixed = (ip << 32) | frac;
    return v < 0 ? int64_t(~fixed + 1) : int64_t(fixed);
}

namespace resample {
namespace {

using Params = AffineResampleParams;

void affinePrepare(KernelFrame* f, uint32_t format) {
    KernelJob* job = f->job;
    Params* p = jobParams<Params>(job);
    p->ready = 0;
    uint32_t path = job->jobOptions & 7;
    if (format == FormatRGBA8) path |= AffineRgba;
    job->jobOptions = (job->jobOptions & ~AffineRgba) | (path & AffineRgba);
    p->path = path;
    const ImageBuffer* m = job->source3;
    if (!writable(job->target, format) || !sourceShapeOk(job->source1, format) || !m || !m->data ||
        imageBytes(m) < 32)
        return;
    float c[8];
    memcpy(c, m->data, sizeof c);
    p->colStepX = toFixed32(c[0]);
    p->rowStepX = toFixed32(c[1]);
    p->colStepY = toFixed32(c[4]);
    p->rowStepY = toFixed32(c[5]);
    // Centre of target pixel (0, 0): half a step along both axes, plus the offset. Sums wrap.
    int64_t ox = int64_t(uint64_t(p->colStepX) + uint64_t(p->rowStepX)) >> 1;
    int64_t oy = int64_t(uint64_t(p->colStepY) + uint64_t(p->rowStepY)) >> 1;
    uint64_t originX = uint64_t(ox) + uint64_t(toFixed32(c[3]));
    uint64_t originY = uint64_t(oy) + uint64_t(toFixed32(c[7]));
    // Bilinear taps start half a pixel up and left, so the fraction is the weight of the next tap.
    if (path & AffineBilinear) {
        originX -= 0x80000000u;
        originY -= 0x80000000u;
    }
    p->originX = int64_t(originX);
    p->originY = int64_t(originY);
    p->ready = 1;
}

// Position of the top-left pixel of target tile (tx, ty).
inline void tileStart(const Params* p, uint32_t tx, uint32_t ty, uint64_t& x, uint64_t& y) {
    uint64_t cx = uint64_t(tx) * 16, cy = uint64_t(ty) * 16;
    x = uint64_t(p->originX) + cx * uint64_t(p->colStepX) + cy * uint64_t(p->rowStepX);
    y = uint64_t(p->originY) + cx * uint64_t(p->colStepY) + cy * uint64_t(p->rowStepY);
}

// ---------------------------------------------------------------------------------------------
// Scalar reference

// Index along one axis: wrapped, or false when it falls outside a non-wrapping axis.
inline bool axisIndex(int32_t i, uint32_t log2Size, bool wrap, uint32_t& out) {
    uint32_t size = 1u << log2Size;
    if (wrap) {
        out = uint32_t(i) & (size - 1);
        return true;
    }
    if (i < 0 || uint32_t(i) >= size) return false;
    out = uint32_t(i);
    return true;
}

inline uint32_t mulhi(uint32_t a, uint32_t b) { return ((a & 0xFFFF) * b) >> 16; }

// Bilinear blend of one channel (15-bit, or 8-bit widened), as the SIMD code does it lane by lane.
inline uint32_t blend(uint32_t p00, uint32_t p10, uint32_t p01, uint32_t p11, uint32_t fx, uint32_t fy) {
    uint32_t row0 = mulhi(p00 + 1, 65535 - fx) + mulhi(p10 + 1, fx);
    uint32_t row1 = mulhi(p01 + 1, 65535 - fx) + mulhi(p11 + 1, fx);
    if (row0 > 32767) row0 = 32767;
    if (row1 > 32767) row1 = 32767;
    uint32_t v = mulhi(row0 + 1, 65535 - fy) + mulhi(row1 + 1, fy);
    return v > 32767 ? 32767 : v;
}

void affineTileRef(KernelFrame* f, uint32_t format) {
    const Params* p = jobParams<Params>(f->job);
    if (!p->ready || !f->job->source1->data) return clearTile(f);
    const ImageBuffer* src = f->job->source1;
    const bool wrapX = !(p->path & AffineNoWrapX), wrapY = !(p->path & AffineNoWrapY);
    const bool bilinear = p->path & AffineBilinear;
    const uint32_t bpp = format == FormatRGBA8 ? 4 : 2;
    const uint32_t background = format == FormatRGBA8 ? p->background : (p->background & 0xFFFF);
    // A tap: the source pixel, or the background where an axis does not wrap and is left.
    auto tap = [&](int32_t x, int32_t y) -> uint32_t {
        uint32_t ux, uy;
        if (!axisIndex(x, src->log2Width, wrapX, ux) || !axisIndex(y, src->log2Height, wrapY, uy)) return background;
        const uint8_t* q = src->data + (xpart(ux) + ypart(uy, src->log2Width)) * bpp;
        return bpp == 4 ? rd32(q) : rd16(q);
    };
    uint64_t sx, sy;
    tileStart(p, f->tileX, f->tileY, sx, sy);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            uint64_t px = sx + x * uint64_t(p->colStepX) + y * uint64_t(p->rowStepX);
            uint64_t py = sy + x * uint64_t(p->colStepY) + y * uint64_t(p->rowStepY);
            int32_t ix = int32_t(uint32_t(px >> 32)), iy = int32_t(uint32_t(py >> 32));
            uint32_t value;
            if (!bilinear) {
                value = tap(ix, iy);
            } else {
                uint32_t fx = uint32_t(px >> 16) & 0xFFFF, fy = uint32_t(py >> 16) & 0xFFFF;
                int32_t ix1 = int32_t(uint32_t(ix) + 1), iy1 = int32_t(uint32_t(iy) + 1);
                uint32_t t00 = tap(ix, iy), t10 = tap(ix1, iy), t01 = tap(ix, iy1), t11 = tap(ix1, iy1);
                if (format == FormatL16) {
                    value = blend(t00, t10, t01, t11, fx, fy);
                } else {
                    value = 0;
                    for (int c = 0; c < 32; c += 8) {
                        uint32_t v = blend((t00 >> c) & 255, (t10 >> c) & 255, (t01 >> c) & 255, (t11 >> c) & 255, fx, fy);
                        value |= (v > 255 ? 255 : v) << c;
                    }
                }
            }
            uint8_t* out = f->targetTile + pixelInTile(x, y) * bpp;
            if (bpp == 4) wr32(out, value); else wr16(out, uint16_t(value));
        }
}

// ---------------------------------------------------------------------------------------------
// SSE2

// Per-axis constants: the AND that wraps (size - 1, or all ones when the axis does not wrap) and
// the size for the range test.
struct Axis {
    __m128i wrapAnd, biasedSize; // biasedSize: size with the sign bit flipped, for unsigned compares
};

inline Axis makeAxis(uint32_t log2Size, bool wrap) {
    uint32_t size = 1u << log2Size;
    return {_mm_set1_epi32(int(wrap ? size - 1 : 0xFFFFFFFFu)), _mm_set1_epi32(int(size ^ 0x80000000u))};
}

// Wrapped index and its validity (unsigned index < size, always true on a wrapping axis); an
// index that is not valid becomes 0 so its address stays inside the image (the tap is replaced by
// the background afterwards).
inline __m128i axisIndex4(__m128i i, const Axis& a, __m128i& valid) {
    __m128i m = _mm_and_si128(i, a.wrapAnd);
    valid = _mm_cmpgt_epi32(a.biasedSize, _mm_xor_si128(m, _mm_set1_epi32(int(0x80000000u))));
    return _mm_and_si128(m, valid);
}
inline __m128i xpart4(__m128i m) {
    const __m128i three = _mm_set1_epi32(3);
    return _mm_or_si128(_mm_and_si128(m, three), _mm_slli_epi32(_mm_andnot_si128(three, m), 4));
}
inline __m128i ypart4(__m128i m, __m128i log2W) {
    const __m128i fifteen = _mm_set1_epi32(15);
    return _mm_or_si128(_mm_sll_epi32(_mm_andnot_si128(fifteen, m), log2W), _mm_slli_epi32(_mm_and_si128(m, fifteen), 2));
}

// Integer parts (bits 32..63) and weights (bits 16..31) of four 64-bit positions.
inline void split4(__m128i p01, __m128i p23, __m128i& ints, __m128i& weights) {
    __m128 a = _mm_castsi128_ps(p01), b = _mm_castsi128_ps(p23);
    ints = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    weights = _mm_srli_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))), 16);
}

// Tap addresses of four target pixels: offsets (pixel indices) per tap, their validity masks, and
// the weights. Tap order: (ix, iy), (ix+1, iy), (ix, iy+1), (ix+1, iy+1).
struct Quad {
    __m128i off[4], valid[4], fx, fy;
};

// Checked: some axis does not wrap, so taps carry validity masks; when both axes wrap every tap
// is a source pixel and the masks are skipped.
template <bool Checked>
inline __m128i axisOffset(__m128i i, const Axis& a, __m128i& valid) {
    if (!Checked) return _mm_and_si128(i, a.wrapAnd);
    return axisIndex4(i, a, valid);
}

template <bool Bilinear, bool Checked>
inline void quad(__m128i x01, __m128i x23, __m128i y01, __m128i y23, const Axis& ax, const Axis& ay,
                 __m128i log2W, Quad& q) {
    __m128i ix, iy;
    split4(x01, x23, ix, q.fx);
    split4(y01, y23, iy, q.fy);
    __m128i vx0, vy0;
    __m128i ox0 = xpart4(axisOffset<Checked>(ix, ax, vx0));
    __m128i oy0 = ypart4(axisOffset<Checked>(iy, ay, vy0), log2W);
    q.off[0] = _mm_or_si128(ox0, oy0);
    if (Checked) q.valid[0] = _mm_and_si128(vx0, vy0);
    if (Bilinear) {
        const __m128i one = _mm_set1_epi32(1);
        __m128i vx1, vy1;
        __m128i ox1 = xpart4(axisOffset<Checked>(_mm_add_epi32(ix, one), ax, vx1));
        __m128i oy1 = ypart4(axisOffset<Checked>(_mm_add_epi32(iy, one), ay, vy1), log2W);
        q.off[1] = _mm_or_si128(ox1, oy0);
        q.off[2] = _mm_or_si128(ox0, oy1);
        q.off[3] = _mm_or_si128(ox1, oy1);
        if (Checked) {
            q.valid[1] = _mm_and_si128(vx1, vy0);
            q.valid[2] = _mm_and_si128(vx0, vy1);
            q.valid[3] = _mm_and_si128(vx1, vy1);
        }
    }
}

// mulhi(a + 1, 65535 - w) + mulhi(b + 1, w), capped at 32767 (16-bit lanes).
inline __m128i lerp16(__m128i a, __m128i b, __m128i w) {
    const __m128i one = _mm_set1_epi16(1);
    __m128i inv = _mm_xor_si128(w, _mm_set1_epi16(-1));
    __m128i r = _mm_add_epi16(_mm_mulhi_epu16(_mm_add_epi16(a, one), inv), _mm_mulhi_epu16(_mm_add_epi16(b, one), w));
    // Unsigned min with 32767: r - max(r - 32767, 0).
    return _mm_sub_epi16(r, _mm_subs_epu16(r, _mm_set1_epi16(32767)));
}

inline __m128i select(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// Eight L16 pixels of one tap: the two quads are the rows r and r + 1 of one strip.
inline __m128i gather16(const uint16_t* src, const uint32_t* off) {
    __m128i v = _mm_cvtsi32_si128(src[off[0]]);
    v = _mm_insert_epi16(v, src[off[1]], 1);
    v = _mm_insert_epi16(v, src[off[2]], 2);
    v = _mm_insert_epi16(v, src[off[3]], 3);
    v = _mm_insert_epi16(v, src[off[4]], 4);
    v = _mm_insert_epi16(v, src[off[5]], 5);
    v = _mm_insert_epi16(v, src[off[6]], 6);
    v = _mm_insert_epi16(v, src[off[7]], 7);
    return v;
}
inline __m128i gather32(const uint32_t* src, const uint32_t* off) {
    __m128i a = _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(src[off[0]])), _mm_cvtsi32_si128(int(src[off[1]])));
    __m128i b = _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(src[off[2]])), _mm_cvtsi32_si128(int(src[off[3]])));
    return _mm_unpacklo_epi64(a, b);
}

template <bool Bilinear, bool Checked>
void affineTileL16(KernelFrame* f) {
    const Params* p = jobParams<Params>(f->job);
    const ImageBuffer* img = f->job->source1;
    const uint16_t* src = reinterpret_cast<const uint16_t*>(img->data);
    const Axis ax = makeAxis(img->log2Width, !(p->path & AffineNoWrapX));
    const Axis ay = makeAxis(img->log2Height, !(p->path & AffineNoWrapY));
    const __m128i log2W = _mm_cvtsi32_si128(int(img->log2Width));
    const __m128i bg = _mm_set1_epi16(short(p->background & 0xFFFF));
    const uint64_t cx = uint64_t(p->colStepX), cy = uint64_t(p->colStepY);
    const __m128i colX01 = _mm_set_epi64x(int64_t(cx), 0), colX23 = _mm_set_epi64x(int64_t(3 * cx), int64_t(2 * cx));
    const __m128i colY01 = _mm_set_epi64x(int64_t(cy), 0), colY23 = _mm_set_epi64x(int64_t(3 * cy), int64_t(2 * cy));
    const __m128i rowX = _mm_set1_epi64x(p->rowStepX), rowY = _mm_set1_epi64x(p->rowStepY);
    uint64_t sx, sy;
    tileStart(p, f->tileX, f->tileY, sx, sy);
    uint8_t* out = f->targetTile;
    for (uint32_t s = 0; s < 4; ++s) {
        __m128i bx = _mm_set1_epi64x(int64_t(sx + 4 * s * cx)), by = _mm_set1_epi64x(int64_t(sy + 4 * s * cy));
        __m128i x01 = _mm_add_epi64(bx, colX01), x23 = _mm_add_epi64(bx, colX23);
        __m128i y01 = _mm_add_epi64(by, colY01), y23 = _mm_add_epi64(by, colY23);
        for (uint32_t r = 0; r < 16; r += 2) {
            Quad q0, q1;
            quad<Bilinear, Checked>(x01, x23, y01, y23, ax, ay, log2W, q0);
            x01 = _mm_add_epi64(x01, rowX); x23 = _mm_add_epi64(x23, rowX);
            y01 = _mm_add_epi64(y01, rowY); y23 = _mm_add_epi64(y23, rowY);
            quad<Bilinear, Checked>(x01, x23, y01, y23, ax, ay, log2W, q1);
            x01 = _mm_add_epi64(x01, rowX); x23 = _mm_add_epi64(x23, rowX);
            y01 = _mm_add_epi64(y01, rowY); y23 = _mm_add_epi64(y23, rowY);
            constexpr int taps = Bilinear ? 4 : 1;
            alignas(16) uint32_t off[taps][8];
            __m128i v[taps];
            for (int t = 0; t < taps; ++t) {
                _mm_store_si128(reinterpret_cast<__m128i*>(off[t]), q0.off[t]);
                _mm_store_si128(reinterpret_cast<__m128i*>(off[t] + 4), q1.off[t]);
            }
            for (int t = 0; t < taps; ++t) {
                v[t] = gather16(src, off[t]);
                if (Checked) v[t] = select(_mm_packs_epi32(q0.valid[t], q1.valid[t]), v[t], bg);
            }
            __m128i value;
            if (!Bilinear) {
                value = v[0];
            } else {
                __m128i fx = pack32to16(q0.fx, q1.fx), fy = pack32to16(q0.fy, q1.fy);
                value = lerp16(lerp16(v[0], v[1], fx), lerp16(v[2], v[3], fx), fy);
            }
            store(out + s * 128 + r * 8, value);
        }
    }
}

// Weights of four pixels (32-bit lanes) repeated over each pixel's four channels: two registers.
inline void channelWeights(__m128i w, __m128i& lo, __m128i& hi) {
    __m128i p = pack32to16(w, w);           // w0 w1 w2 w3 w0 w1 w2 w3
    __m128i pp = _mm_unpacklo_epi16(p, p);  // w0 w0 w1 w1 w2 w2 w3 w3
    lo = _mm_unpacklo_epi32(pp, pp);
    hi = _mm_unpackhi_epi32(pp, pp);
}

template <bool Bilinear, bool Checked>
void affineTileRgba8(KernelFrame* f) {
    const Params* p = jobParams<Params>(f->job);
    const ImageBuffer* img = f->job->source1;
    const uint32_t* src = reinterpret_cast<const uint32_t*>(img->data);
    const Axis ax = makeAxis(img->log2Width, !(p->path & AffineNoWrapX));
    const Axis ay = makeAxis(img->log2Height, !(p->path & AffineNoWrapY));
    const __m128i log2W = _mm_cvtsi32_si128(int(img->log2Width));
    const __m128i bg = _mm_set1_epi32(int(p->background));
    const __m128i zero = _mm_setzero_si128();
    const uint64_t cx = uint64_t(p->colStepX), cy = uint64_t(p->colStepY);
    const __m128i colX01 = _mm_set_epi64x(int64_t(cx), 0), colX23 = _mm_set_epi64x(int64_t(3 * cx), int64_t(2 * cx));
    const __m128i colY01 = _mm_set_epi64x(int64_t(cy), 0), colY23 = _mm_set_epi64x(int64_t(3 * cy), int64_t(2 * cy));
    const __m128i rowX = _mm_set1_epi64x(p->rowStepX), rowY = _mm_set1_epi64x(p->rowStepY);
    uint64_t sx, sy;
    tileStart(p, f->tileX, f->tileY, sx, sy);
    uint8_t* out = f->targetTile;
    for (uint32_t s = 0; s < 4; ++s) {
        __m128i bx = _mm_set1_epi64x(int64_t(sx + 4 * s * cx)), by = _mm_set1_epi64x(int64_t(sy + 4 * s * cy));
        __m128i x01 = _mm_add_epi64(bx, colX01), x23 = _mm_add_epi64(bx, colX23);
        __m128i y01 = _mm_add_epi64(by, colY01), y23 = _mm_add_epi64(by, colY23);
        for (uint32_t r = 0; r < 16; ++r) {
            Quad q;
            quad<Bilinear, Checked>(x01, x23, y01, y23, ax, ay, log2W, q);
            x01 = _mm_add_epi64(x01, rowX); x23 = _mm_add_epi64(x23, rowX);
            y01 = _mm_add_epi64(y01, rowY); y23 = _mm_add_epi64(y23, rowY);
            constexpr int taps = Bilinear ? 4 : 1;
            alignas(16) uint32_t off[taps][4];
            __m128i v[taps];
            for (int t = 0; t < taps; ++t) _mm_store_si128(reinterpret_cast<__m128i*>(off[t]), q.off[t]);
            for (int t = 0; t < taps; ++t) {
                v[t] = gather32(src, off[t]);
                if (Checked) v[t] = select(q.valid[t], v[t], bg);
            }
            __m128i value;
            if (!Bilinear) {
                value = v[0];
            } else {
                __m128i fxl, fxh, fyl, fyh;
                channelWeights(q.fx, fxl, fxh);
                channelWeights(q.fy, fyl, fyh);
                __m128i lo = lerp16(lerp16(_mm_unpacklo_epi8(v[0], zero), _mm_unpacklo_epi8(v[1], zero), fxl),
                                    lerp16(_mm_unpacklo_epi8(v[2], zero), _mm_unpacklo_epi8(v[3], zero), fxl), fyl);
                __m128i hi = lerp16(lerp16(_mm_unpackhi_epi8(v[0], zero), _mm_unpackhi_epi8(v[1], zero), fxh),
                                    lerp16(_mm_unpackhi_epi8(v[2], zero), _mm_unpackhi_epi8(v[3], zero), fxh), fyh);
                value = _mm_packus_epi16(lo, hi);
            }
            store(out + s * 256 + r * 16, value);
        }
    }
}

// True when every tap of target tile (tx, ty) lies inside the source along the axes that do not
// wrap, so the tile can take the unchecked path with the same result. Positions are linear in the
// pixel, so the four corners bound them; steps below 2^40 (256 pixels) keep the 64-bit positions
// of one tile far from wrapping around.
bool tileInside(const Params* p, const ImageBuffer* src, uint32_t tx, uint32_t ty) {
    const int64_t limit = int64_t(1) << 40;
    for (int64_t step : {p->colStepX, p->colStepY, p->rowStepX, p->rowStepY})
        if (step <= -limit || step >= limit) return false;
    uint64_t sx, sy;
    tileStart(p, tx, ty, sx, sy);
    const uint32_t reach = (p->path & AffineBilinear) ? 1 : 0;
    auto axisInside = [&](uint64_t start, int64_t col, int64_t row, uint32_t log2Size) {
        int64_t lo = INT64_MAX, hi = INT64_MIN;
        for (uint64_t cx : {uint64_t(0), uint64_t(15)})
            for (uint64_t cy : {uint64_t(0), uint64_t(15)}) {
                int64_t i = int32_t(uint32_t((start + cx * uint64_t(col) + cy * uint64_t(row)) >> 32));
                lo = i < lo ? i : lo;
                hi = i > hi ? i : hi;
            }
        return lo >= 0 && hi + reach < (int64_t(1) << log2Size);
    };
    if ((p->path & AffineNoWrapX) && !axisInside(sx, p->colStepX, p->rowStepX, src->log2Width)) return false;
    if ((p->path & AffineNoWrapY) && !axisInside(sy, p->colStepY, p->rowStepY, src->log2Height)) return false;
    return true;
}

void affineTile(KernelFrame* f, uint32_t format) {
    const Params* p = jobParams<Params>(f->job);
    if (!p->ready || !f->job->source1->data) return clearTile(f);
    // Eight code paths: format x filter x (both axes wrap or not).
    static constexpr void (*paths[8])(KernelFrame*) = {
        affineTileL16<false, false>,   affineTileL16<false, true>,   affineTileL16<true, false>,
        affineTileL16<true, true>,     affineTileRgba8<false, false>, affineTileRgba8<false, true>,
        affineTileRgba8<true, false>,  affineTileRgba8<true, true>,
    };
    bool checked = (p->path & (AffineNoWrapX | AffineNoWrapY)) && !tileInside(p, f->job->source1, f->tileX, f->tileY);
    uint32_t path = (format == FormatRGBA8 ? 4 : 0) | ((p->path & AffineBilinear) ? 2 : 0) | (checked ? 1 : 0);
    paths[path](f);
}

template <uint32_t Format, bool Reference>
void affineKernel(KernelFrame* f) {
    if (f->mode == ModePrepare) return affinePrepare(f, Format);
    if (f->mode != ModeTile) return;
    Reference ? affineTileRef(f, Format) : affineTile(f, Format);
}

}  // namespace

void affineL16(KernelFrame* f) { affineKernel<FormatL16, false>(f); }
void affineRgba8(KernelFrame* f) { affineKernel<FormatRGBA8, false>(f); }
void affineL16Ref(KernelFrame* f) { affineKernel<FormatL16, true>(f); }
void affineRgba8Ref(KernelFrame* f) { affineKernel<FormatRGBA8, true>(f); }

}  // namespace resample
}  // namespace morva
