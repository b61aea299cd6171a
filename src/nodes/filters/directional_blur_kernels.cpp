// SSE2 kernels of the directional blur: sheared column blurs (family 4, band kernels over tile
// columns) and row shears (family 25, tile kernels). A run of 16 target pixels reads a window of 17
// source pixels of one row: the window is gathered strip by strip (4 pixels of a strip row are
// contiguous in the tiled layout) into a small buffer, then interpolated with one fraction for all 16.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "core/float_bits.h"
#include "nodes/filters/blur.h"
#include "nodes/filters/directional_blur.h"

namespace morva {
namespace {

using blurimpl::edgeRow;
using shearimpl::floorDiv16;

// Blurs and shears tiled images in runs of 16 pixels. A sheared kernel walks the tile columns of
// its band, while a row shear fills one tile per call. Both get their pixels from tapRun, which
// splits a 16.16 position into a whole column and one fraction, has gather copy the strips of that
// row into a Window, and interpolates with lerp16. The box blur widens these taps to 32 bits and
// carries a running sum down the column, so its rows must be visited in order.
inline __m128i load(const uint8_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i loadu(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(uint8_t* p, __m128i v) { _mm_store_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
// An L16 strip row is 8 bytes, so one register of 8 pixels spans two neighbouring strips; with
// stride 128 (64 pixels of 2 bytes) the halves land in the same row of both.
inline void store8x2(uint8_t* p, size_t stride, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + stride), _mm_unpackhi_epi64(v, v));
}

// One image as the gathers see it.
struct Plane {
    const uint8_t* data;
    uint32_t log2W, log2H;
    uint32_t bpp;  // bytes per pixel: 2 or 4
    bool wrapX, wrapY;
    uint32_t w() const { return 1u << log2W; }
    uint32_t h() const { return 1u << log2H; }
    // A tile is 16 x 16 pixels, stored as four strips of 4 x 16. For a 64-wide L16 image, row 18
    // starts at 1024 + 2 * 4 = 1032 pixels; column 20 then adds 256 + 64 in strip(), giving pixel
    // 1352, byte 2704.
    const uint8_t* rowBase(uint32_t y) const {
        return data + ((size_t(y >> 4) << (log2W + 4)) + size_t(y & 15) * 4) * bpp;
    }
    // Address of the strip row holding columns x..x+3 (x a multiple of 4) of the row at `base`.
    const uint8_t* strip(const uint8_t* base, uint32_t x) const {
        return base + (size_t(x >> 4) * 256 + size_t((x >> 2) & 3) * 64) * bpp;
    }
};

// 20 pixels of row y from column start (a multiple of 4) on; columns wrap or clamp.
struct Window {
    // Sized for 20 RGBA8 pixels; L16 fills the first 40 bytes.
    alignas(16) uint8_t bytes[80];
};

void gather(const Plane& pl, uint32_t y, int64_t start, Window& win) {
    const uint8_t* base = pl.rowBase(y);
    const size_t sb = 4 * pl.bpp;
    const int64_t w = pl.w();
    // Masking works on negative starts too: in a 64-wide image, -4 becomes column 60. As start is
    // a multiple of 4, each masked column still begins a strip.
    if (pl.wrapX) {
        for (int j = 0; j < 5; ++j) memcpy(win.bytes + j * sb, pl.strip(base, uint32_t(start + 4 * j) & (pl.w() - 1)), sb);
    } else if (start >= 0 && start + 20 <= w) {
        for (int j = 0; j < 5; ++j) memcpy(win.bytes + j * sb, pl.strip(base, uint32_t(start + 4 * j)), sb);
    } else {
        // A clamped run that crosses an edge cannot be copied by strips, because the edge pixel
        // repeats at any offset, so each pixel is resolved on its own.
        for (int i = 0; i < 20; ++i) {
            const uint32_t x = edgeRow(start + i, pl.w(), false);
            memcpy(win.bytes + i * pl.bpp, pl.strip(base, x & ~3u) + (x & 3) * pl.bpp, pl.bpp);
        }
    }
}

// a + floor((b - a) * f / 65536) on signed 16-bit lanes, f in 0..65535 for every lane.
inline __m128i lerp16(__m128i a, __m128i b, __m128i f, bool fHigh) {
    // The difference must fit a signed 16-bit lane. This is why RGBA8 channels are scaled by at
    // most 128: 255 * 128 = 32640 still fits.
    const __m128i d = _mm_sub_epi16(b, a);
    __m128i hi = _mm_mulhi_epi16(d, f);
    // The multiply reads f as signed, so a fraction of 32768 or more acts as f - 65536 and the
    // product comes out short by d. With d = 100 and f = 49152 it gives -25, and adding d restores
    // 75.
    if (fHigh) hi = _mm_add_epi16(hi, d);
    return _mm_add_epi16(a, hi);
}

// The 16 taps of row y starting at 16.16 position pos, in 16-bit lanes: L16 two registers
// (pixels 0..7, 8..15); RGBA8 eight (pixels 2i, 2i + 1 in register i, channels scaled by 2^shift).
void tapRun(const Plane& pl, int64_t y, int64_t pos, int shift, __m128i* out) {
    const uint32_t row = edgeRow(y, pl.h(), pl.wrapY);
    // Flooring keeps the fraction in 0..65535 left of column 0 as well: pos = -32768 gives x = -1
    // and frac = 32768, then start = -4 and o = 3. The largest o is 3, so the 17 pixels needed end
    // exactly at the window's 20.
    const int64_t x = floorDiv16(pos);
    const uint32_t frac = uint32_t(pos - x * 65536);
    const int64_t start = x & ~int64_t(3);
    const uint32_t o = uint32_t(x - start);
    Window win;
    gather(pl, row, start, win);
    const __m128i f = _mm_set1_epi16(short(frac));
    const bool fHigh = frac >= 32768;
    if (pl.bpp == 2) {
        const uint8_t* p = win.bytes + 2 * o;
        out[0] = lerp16(loadu(p), loadu(p + 2), f, fHigh);
        out[1] = lerp16(loadu(p + 16), loadu(p + 18), f, fHigh);
        return;
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i sh = _mm_cvtsi32_si128(shift);
    for (int g = 0; g < 4; ++g) {
        const uint8_t* p = win.bytes + 4 * (o + 4 * g);
        const __m128i A = loadu(p), B = loadu(p + 4);
        out[2 * g] = lerp16(_mm_sll_epi16(_mm_unpacklo_epi8(A, zero), sh), _mm_sll_epi16(_mm_unpacklo_epi8(B, zero), sh),
                            f, fHigh);
        out[2 * g + 1] = lerp16(_mm_sll_epi16(_mm_unpackhi_epi8(A, zero), sh),
                                _mm_sll_epi16(_mm_unpackhi_epi8(B, zero), sh), f, fHigh);
    }
}

// The taps of tapRun widened to 32-bit lanes, one register per 4 values (L16: 4 registers of 4
// pixels; RGBA8: 16 registers, one pixel each).
void tapRun32(const Plane& pl, int64_t y, int64_t pos, int shift, __m128i* out) {
    __m128i t[8];
    tapRun(pl, y, pos, shift, t);
    const __m128i zero = _mm_setzero_si128();
    const int n = pl.bpp == 2 ? 2 : 8;
    // Interleaving with zero widens without sign, which suits taps that are never negative as
    // RGBA8 channels.
    for (int i = 0; i < n; ++i) {
        out[2 * i] = _mm_unpacklo_epi16(t[i], zero);
        out[2 * i + 1] = _mm_unpackhi_epi16(t[i], zero);
    }
}

// Byte offset of row y inside a tile column of an image `log2W` wide.
inline size_t rowOffset(uint32_t y, uint32_t log2W, uint32_t bpp) {
    return ((size_t(y >> 4) << (log2W + 4)) + size_t(y & 15) * 4) * bpp;
}

void shearedBoxColumn(const Plane& src, ImageBuffer* dst, uint32_t tx, const ShearedBlurParams& p, int64_t origin) {
    const bool grey = src.bpp == 2;
    const int regs = grey ? 4 : 16;
    const int shift = grey ? 0 : 7;
    const int64_t r = std::min(p.r, ColumnBoxMaxRadius);
    float q, n;
    if (grey) {
        q = floatOf(p.edge);
        n = floatOf(p.norm);
    } else {
        // The weight of the two outer rows comes from the edge word. With R = 640, r is 2, the
        // word is 129 << 8 and q = 0.5, so n = 1 / (128 * 6). A flat channel of 200 gives (5 *
        // 25600 + 0.5 * 51200) / 768 = 200 again. The clamp keeps q within 0..255/256.
        const uint32_t e = std::clamp(p.edge >> 8, 1u, 256u);
        q = float(e - 1) / 256.0f;
        n = 1.0f / (128.0f * (float(2 * r + 1) + 2.0f * q));
    }
    const __m128 qv = _mm_set1_ps(q), nv = _mm_set1_ps(n), half = _mm_set1_ps(0.5f);
    const int64_t x0 = (int64_t(tx) * 16 - origin) * 65536;
    // k is the row number before wrapping or clamping, so the line runs on straight past the top
    // and bottom edges; tapRun folds the row alone, not this position.
    auto posOf = [&](int64_t k) { return x0 + k * p.slope; };
    __m128i sum[16], before[16], in[16], out[16];
    for (int i = 0; i < regs; ++i) sum[i] = _mm_setzero_si128();
    // Primes the state for y = 0: sum holds rows -r..r in full, and before holds row -r - 1, the
    // outer row above them.
    for (int64_t k = -r; k <= r; ++k) {
        tapRun32(src, k, posOf(k), shift, in);
        for (int i = 0; i < regs; ++i) sum[i] = _mm_add_epi32(sum[i], in[i]);
    }
    tapRun32(src, -r - 1, posOf(-r - 1), shift, before);
    uint8_t* col = dst->data + size_t(tx) * 256 * src.bpp;
    const uint32_t h = src.h();
    for (uint32_t y = 0; y < h; ++y) {
        // On entry to row y, sum covers y - r..y + r. The entering row first counts with weight q,
        // then joins the sum in full. Row y - r is subtracted at the end and stays in before,
        // because it is the upper outer row of y + 1. Each row thus costs two tap runs whatever
        // the radius.
        const int64_t enter = int64_t(y) + r + 1, leave = int64_t(y) - r;
        tapRun32(src, enter, posOf(enter), shift, in);
        for (int i = 0; i < regs; ++i) {
            const __m128i e = _mm_add_epi32(before[i], in[i]);
            out[i] = _mm_cvttps_epi32(_mm_add_ps(
                _mm_mul_ps(_mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(e), qv), _mm_cvtepi32_ps(sum[i])), nv), half));
            sum[i] = _mm_add_epi32(sum[i], in[i]);
        }
        // The offset uses the target's width, which can be twice the source's; the source's width
        // would address the wrong tile rows.
        uint8_t* d = col + rowOffset(y, dst->log2Width, src.bpp);
        if (grey) {
            store8x2(d, 128, _mm_packs_epi32(out[0], out[1]));
            store8x2(d + 256, 128, _mm_packs_epi32(out[2], out[3]));
        } else {
            for (int g = 0; g < 4; ++g)
                store(d + 256 * g, _mm_packus_epi16(_mm_packs_epi32(out[4 * g], out[4 * g + 1]),
                                                    _mm_packs_epi32(out[4 * g + 2], out[4 * g + 3])));
        }
        tapRun32(src, leave, posOf(leave), shift, before);
        for (int i = 0; i < regs; ++i) sum[i] = _mm_sub_epi32(sum[i], before[i]);
    }
}

// Weighs each pixel with one tap above and one below, taken one slope step to either side. The
// result stays in image coordinates, so one row offset serves both images and their widths must
// match. Source and target must be separate images, since row y is read again as the upper tap of
// row y + 1.
void shearedThreeTapColumn(const Plane& src, ImageBuffer* dst, uint32_t tx, const ShearedBlurParams& p) {
    const bool grey = src.bpp == 2;
    const int64_t x0 = int64_t(tx) * 16 * 65536;
    const uint8_t* scol = src.data + size_t(tx) * 256 * src.bpp;
    uint8_t* dcol = dst->data + size_t(tx) * 256 * src.bpp;
    const __m128i zero = _mm_setzero_si128();
    const __m128 qv = _mm_set1_ps(floatOf(p.edge)), nv = _mm_set1_ps(floatOf(p.norm));
    // RGBA8 uses the parameter words as 16-bit integers, L16 as floats. The cap matters when R &
    // 0xFF is 255: the edge word is then 65536, which would become 0 in 16 bits. For R = 128 the
    // words are 33024 and 32768; a flat 200 gives (400 * 33024 >> 16) + 200 = 401, and 401 * 32768
    // >> 16 = 200.
    const __m128i ev = _mm_set1_epi16(short(std::min(p.edge, 65535u))), cv = _mm_set1_epi16(short(p.norm));
    for (uint32_t y = 0; y < src.h(); ++y) {
        const size_t off = rowOffset(y, src.log2W, src.bpp);
        __m128i a[8], b[8];
        // The start does not grow with y, unlike in the box blur: the shear is measured from the
        // row being written.
        tapRun(src, int64_t(y) - 1, x0 - p.slope, 0, a);
        tapRun(src, int64_t(y) + 1, x0 + p.slope, 0, b);
        if (grey) {
            for (int hh = 0; hh < 2; ++hh) {
                const __m128i c = _mm_unpacklo_epi64(load8(scol + off + 256 * hh), load8(scol + off + 256 * hh + 128));
                __m128i o[2];
                for (int l = 0; l < 2; ++l) {
                    const __m128i sa = l ? _mm_unpackhi_epi16(a[hh], zero) : _mm_unpacklo_epi16(a[hh], zero);
                    const __m128i sb = l ? _mm_unpackhi_epi16(b[hh], zero) : _mm_unpacklo_epi16(b[hh], zero);
                    const __m128i cc = l ? _mm_unpackhi_epi16(c, zero) : _mm_unpacklo_epi16(c, zero);
                    o[l] = _mm_cvttps_epi32(_mm_mul_ps(
                        _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(_mm_add_epi32(sa, sb)), qv), _mm_cvtepi32_ps(cc)), nv));
                }
                store8x2(dcol + off + 256 * hh, 128, _mm_packs_epi32(o[0], o[1]));
            }
            continue;
        }
        for (int g = 0; g < 4; ++g) {
            const __m128i c = load(scol + off + 256 * g);
            __m128i o[2];
            for (int l = 0; l < 2; ++l) {
                const __m128i cc = l ? _mm_unpackhi_epi8(c, zero) : _mm_unpacklo_epi8(c, zero);
                const __m128i t = _mm_add_epi16(_mm_mulhi_epu16(_mm_add_epi16(a[2 * g + l], b[2 * g + l]), ev), cc);
                o[l] = _mm_mulhi_epu16(t, cv);
            }
            store(dcol + off + 256 * g, _mm_packus_epi16(o[0], o[1]));
        }
    }
}

template <uint32_t Opcode>
void shearedKernel(KernelFrame* fr) {
    if (fr->mode != ModeBand && fr->mode != ModeInline) return;
    KernelJob* job = fr->job;
    const bool grey = Opcode == OpShearedBoxL16 || Opcode == OpShearedThreeTapL16;
    const bool threeTap = Opcode == OpShearedThreeTapL16 || Opcode == OpShearedThreeTapRgba;
    // An inline run has no band, so it takes the whole width; the open upper end is cut to the
    // target's tile count further down, after the operand check.
    uint32_t x0 = fr->mode == ModeBand ? fr->x0 : 0, x1 = fr->mode == ModeBand ? fr->x1 : UINT32_MAX;
    ImageBuffer* dst = job->target;
    const ImageBuffer* s = job->source1;
    if (!shearimpl::shearedOperandsFit(dst, s, grey ? FormatL16 : FormatRGBA8, threeTap)) {
        // Operands that do not fit still produce defined pixels: the band is zeroed instead of
        // being left as it was.
        blurimpl::zeroTileColumns(dst, x0, x1);
        return;
    }
    ShearedBlurParams p;
    memcpy(&p, job->params, sizeof p);
    const Plane src{s->data, s->log2Width, s->log2Height, grey ? 2u : 4u, (job->jobOptions & ShearNoWrapAcross) == 0,
                    (job->jobOptions & ShearNoWrapAlong) == 0};
    x1 = std::min(x1, 1u << (dst->log2Width - 4));
    const int64_t origin = shearimpl::shearedOrigin(dst, s, p.slope);
    for (uint32_t tx = x0; tx < x1; ++tx) {
        if (threeTap)
            shearedThreeTapColumn(src, dst, tx, p);
        else
            shearedBoxColumn(src, dst, tx, p, origin);
    }
}

template <uint32_t Opcode>
void rowShearKernel(KernelFrame* fr) {
    if (fr->mode != ModeTile) return;
    KernelJob* job = fr->job;
    const bool grey = Opcode != OpRowShearRgba;
    RowShearParams p;
    memcpy(&p, job->params, sizeof p);
    const bool transpose = Opcode != OpRowShearInteger && p.transpose != 0;
    ImageBuffer* dst = job->target;
    const ImageBuffer* s = job->source1;
    const uint32_t bpp = grey ? 2 : 4;
    if (!shearimpl::rowShearOperandsFit(dst, s, grey ? FormatL16 : FormatRGBA8, transpose)) {
        if (fr->targetTile && dst->data) memset(fr->targetTile, 0, size_t(256) << log2Bpp(dst) >> 3);
        return;
    }
    // Both axes wrap here regardless of jobOptions, which this kernel does not read.
    const Plane src{s->data, s->log2Width, s->log2Height, bpp, true, true};
    uint8_t* tile = tileAddress(dst, fr->tileX, fr->tileY);
    const int64_t tx0 = int64_t(fr->tileX) * 16, ty0 = int64_t(fr->tileY) * 16;
    for (int i = 0; i < 16; ++i) {
        __m128i t[8];
        int64_t pos;
        // The integer variant has no fraction, so the interpolation returns the first tap
        // unchanged. For tile (1, 2), row i = 3 and slope 1, the run starts at column 16 + 32 + 3
        // = 51 of source row 35.
        if (Opcode == OpRowShearInteger)
            pos = (p.slope == 1 ? tx0 + ty0 + i : tx0 - ty0 - i) * 65536;
        else if (transpose)
            pos = ty0 * 65536 + (tx0 + i) * int64_t(p.slope);
        else
            pos = tx0 * 65536 + (ty0 + i) * int64_t(p.slope);
        // Row i of the tile reads source row ty0 + i; column i of a transposed tile reads row tx0 + i.
        tapRun(src, transpose ? tx0 + i : ty0 + i, pos, 0, t);
        if (!transpose) {
            uint8_t* d = tile + size_t(i) * 4 * bpp;
            if (grey) {
                store8x2(d, 128, t[0]);
                store8x2(d + 256, 128, t[1]);
            } else {
                for (int g = 0; g < 4; ++g) store(d + 256 * g, _mm_packus_epi16(t[2 * g], t[2 * g + 1]));
            }
            continue;
        }
        // Scatter the run down column i of the tile.
        alignas(16) uint8_t run[64];
        if (grey) {
            store(run, t[0]);
            store(run + 16, t[1]);
        } else {
            for (int g = 0; g < 4; ++g) store(run + 16 * g, _mm_packus_epi16(t[2 * g], t[2 * g + 1]));
        }
        // Column i lies in strip i >> 2 at pixel i & 3, and successive rows are 4 pixels apart.
        // For i = 6 in RGBA8 the first byte is (64 + 2) * 4 = 264 and the step is 16 bytes.
        uint8_t* d = tile + (size_t((i >> 2) & 3) * 64 + size_t(i & 3)) * bpp;
        for (int y = 0; y < 16; ++y) memcpy(d + size_t(y) * 4 * bpp, run + y * bpp, bpp);
    }
}

constexpr KernelEntry noop{noopKernel};

}  // namespace

// An entry's position equals the low byte of its opcode, so the gaps at 0 and 3 have to stay
// filled for 0x404 and 0x405 to remain at 4 and 5.
const KernelEntry kFamily4[6] = {
    noop, {shearedKernel<OpShearedBoxL16>}, {shearedKernel<OpShearedBoxRgba>},
    noop, {shearedKernel<OpShearedThreeTapL16>}, {shearedKernel<OpShearedThreeTapRgba>},
};
const KernelEntry kFamily25[6] = {
    noop, {rowShearKernel<OpRowShearL16>}, {rowShearKernel<OpRowShearRgba>},
    noop, {rowShearKernel<OpRowShearInteger>}, noop,
};

}  // namespace morva
