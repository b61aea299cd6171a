// The exact x2 upsampling and 1/2 downsampling steps, per axis and for both axes.
//
// Upsampling gives each source pixel two target pixels weighted 3/4 toward it and 1/4 toward the
// nearer neighbour: avg(p, avg(p, neighbour)) with avg(a, b) = (a + b + 1) >> 1. At an edge the
// neighbour is the wrapped pixel, or the edge pixel itself when the axis does not wrap. Both axes:
// horizontal pass first, vertical pass over its results. Downsampling averages the 2 or 2 x 2
// source pixels a target pixel covers: RGBA8 pairs horizontally first, L16 vertically first.
#include "engine/resample.h"
#include "engine/resample_layout.h"

namespace morva::resample {
namespace {

enum class Step { UpBoth, UpH, UpV, DownBoth, DownH, DownV };

constexpr bool widens(Step s) { return s == Step::UpBoth || s == Step::UpH || s == Step::DownBoth || s == Step::DownH; }
constexpr bool heightens(Step s) { return s == Step::UpBoth || s == Step::UpV || s == Step::DownBoth || s == Step::DownV; }
constexpr bool isUp(Step s) { return s == Step::UpBoth || s == Step::UpH || s == Step::UpV; }

// Working format of a step job: the one-kernel x2 variants take the target's, the pairs their own.
uint32_t stepFormat(const KernelJob* job, Step s) {
    if (s == Step::UpH || s == Step::UpV) return job->target ? imageFormat(job->target) : 0;
    return (opcodeVariant(job->opcode) & 1) ? FormatRGBA8 : FormatL16;
}

void stepPrepare(KernelFrame* f, Step s) {
    KernelJob* job = f->job;
    ResampleStepParams* p = jobParams<ResampleStepParams>(job);
    p->ready = 0;
    uint32_t fmt = stepFormat(job, s);
    if (fmt != FormatL16 && fmt != FormatRGBA8) return;
    const ImageBuffer* t = job->target;
    const ImageBuffer* src = job->source1;
    if (!writable(t, fmt) || !sourceShapeOk(src, fmt)) return;
    int dw = widens(s) ? (isUp(s) ? 1 : -1) : 0;
    int dh = heightens(s) ? (isUp(s) ? 1 : -1) : 0;
    if (int(t->log2Width) != int(src->log2Width) + dw || int(t->log2Height) != int(src->log2Height) + dh) return;
    p->wide = processorHasAvx2();
    p->ready = 1;
}

// Neighbour index j = i + dir along an axis of the given size: wrapped, or held at the edge.
inline uint32_t neighbour(uint32_t i, int dir, uint32_t size, bool wrap) {
    int64_t j = int64_t(i) + dir;
    if (wrap) return uint32_t(j) & (size - 1);
    return j < 0 ? 0 : (j >= int64_t(size) ? size - 1 : uint32_t(j));
}

// Per-channel rounding average of two pixels of the working format.
inline uint32_t avgPixel(uint32_t a, uint32_t b, uint32_t fmt) {
    if (fmt == FormatL16) return avg(a, b);
    uint32_t r = 0;
    for (int c = 0; c < 32; c += 8) r |= avg((a >> c) & 255, (b >> c) & 255) << c;
    return r;
}

// ---------------------------------------------------------------------------------------------
// Scalar reference

struct Source {
    const uint8_t* data;
    uint32_t log2W, w, h, bpp, fmt;
    uint32_t at(uint32_t x, uint32_t y) const {
        const uint8_t* q = data + (xpart(x) + ypart(y, log2W)) * bpp;
        return bpp == 4 ? rd32(q) : rd16(q);
    }
};

Source sourceOf(const KernelJob* job, uint32_t fmt) {
    const ImageBuffer* s = job->source1;
    return {s->data, s->log2Width, imageWidth(s), imageHeight(s), fmt == FormatRGBA8 ? 4u : 2u, fmt};
}

void stepTileRef(KernelFrame* f, Step step) {
    const KernelJob* job = f->job;
    const ResampleStepParams* p = jobParams<ResampleStepParams>(const_cast<KernelJob*>(job));
    if (!p->ready || !f->job->source1->data) return clearTile(f);
    const uint32_t fmt = stepFormat(job, step);
    const Source src = sourceOf(job, fmt);
    const bool wrapX = !(p->edgeFlags & 1), wrapY = !(p->edgeFlags & 2);
    // The horizontal x2 value at target column X of source row y.
    auto upH = [&](uint32_t X, uint32_t y) {
        uint32_t i = X >> 1;
        uint32_t c = src.at(i, y), n = src.at(neighbour(i, (X & 1) ? 1 : -1, src.w, wrapX), y);
        return avgPixel(c, avgPixel(c, n, fmt), fmt);
    };
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            uint32_t X = f->tileX * 16 + x, Y = f->tileY * 16 + y, v = 0;
            switch (step) {
            case Step::UpH: v = upH(X, Y); break;
            case Step::UpV: {
                uint32_t j = Y >> 1;
                uint32_t c = src.at(X, j), n = src.at(X, neighbour(j, (Y & 1) ? 1 : -1, src.h, wrapY));
                v = avgPixel(c, avgPixel(c, n, fmt), fmt);
                break;
            }
            case Step::UpBoth: {
                uint32_t j = Y >> 1;
                uint32_t c = upH(X, j), n = upH(X, neighbour(j, (Y & 1) ? 1 : -1, src.h, wrapY));
                v = avgPixel(c, avgPixel(c, n, fmt), fmt);
                break;
            }
            case Step::DownH: v = avgPixel(src.at(2 * X, Y), src.at(2 * X + 1, Y), fmt); break;
            case Step::DownV: v = avgPixel(src.at(X, 2 * Y), src.at(X, 2 * Y + 1), fmt); break;
            case Step::DownBoth: {
                uint32_t a = src.at(2 * X, 2 * Y), b = src.at(2 * X + 1, 2 * Y);
                uint32_t c = src.at(2 * X, 2 * Y + 1), d = src.at(2 * X + 1, 2 * Y + 1);
                v = fmt == FormatRGBA8 ? avgPixel(avgPixel(a, b, fmt), avgPixel(c, d, fmt), fmt)
                                       : avgPixel(avgPixel(a, c, fmt), avgPixel(b, d, fmt), fmt);
                break;
            }
            }
            uint8_t* out = f->targetTile + pixelInTile(x, y) * src.bpp;
            if (src.bpp == 4) wr32(out, v); else wr16(out, uint16_t(v));
        }
}

// ---------------------------------------------------------------------------------------------
// SSE2. Tile units: RGBA8 strip s row r is 16 bytes at s * 256 + r * 16 (one row of 4 pixels);
// L16 strip s rows r, r + 1 are 16 bytes at s * 128 + r * 8 (r even).

inline __m128i up8(__m128i c, __m128i n) { return _mm_avg_epu8(c, _mm_avg_epu8(c, n)); }
inline __m128i up16(__m128i c, __m128i n) { return _mm_avg_epu16(c, _mm_avg_epu16(c, n)); }

// Source columns feeding one target tile column tx of a horizontal x2: the 8 pixels from 8 tx in
// two strips, and the neighbours left and right of them (pixel indices within a row): lane 3 of
// the strip before and lane 0 of the one after, or at an edge that does not wrap the edge pixel.
struct UpColumns {
    uint32_t a, b, left, right;
};
UpColumns upColumns(const ImageBuffer* img, uint32_t tx, bool wrap) {
    const UpNeighbourStrips n = upNeighbourStrips(img, tx, wrap);
    return {n.col, n.col + 64, n.ownLeft ? n.left : n.left + 3, n.ownRight ? n.right + 3 : n.right};
}

// One target row (16 pixels, four strip units) of the horizontal x2 from the source row at `row`.
inline void upRowRgba8(const uint8_t* src, const UpColumns& c, size_t row, __m128i out[4]) {
    __m128i a = load(src + (c.a + row) * 4), b = load(src + (c.b + row) * 4);
    __m128i l = _mm_cvtsi32_si128(int(rd32(src + (c.left + row) * 4)));
    __m128i r = _mm_cvtsi32_si128(int(rd32(src + (c.right + row) * 4)));
    // Pixel lists shifted by one: previous and next neighbour of every pixel of a and b.
    __m128i prevA = _mm_or_si128(_mm_slli_si128(a, 4), l);
    __m128i nextA = _mm_or_si128(_mm_srli_si128(a, 4), _mm_slli_si128(b, 12));
    __m128i prevB = _mm_or_si128(_mm_slli_si128(b, 4), _mm_srli_si128(a, 12));
    __m128i nextB = _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(r, 12));
    __m128i ea = up8(a, prevA), oa = up8(a, nextA), eb = up8(b, prevB), ob = up8(b, nextB);
    out[0] = _mm_unpacklo_epi32(ea, oa);
    out[1] = _mm_unpackhi_epi32(ea, oa);
    out[2] = _mm_unpacklo_epi32(eb, ob);
    out[3] = _mm_unpackhi_epi32(eb, ob);
}
// L16 works on two rows at once: a 16-byte unit holds rows r, r + 1 of a 4-pixel strip, and the
// neighbour pixels come out of the neighbouring strips' units by 64-bit shifts (the left
// neighbour's lane to lane 0, the right one's to lane 3).
struct UpColumnsL16 {
    UpStripsL16 strips;
    __m128i leftShift, rightShift; // the strips' shifts as shift-count registers
};
UpColumnsL16 upColumnsL16(const ImageBuffer* img, uint32_t tx, bool wrap) {
    // An edge pixel that is its own neighbour sits in lane 0 (left) or lane 3 (right) of its strip.
    const UpNeighbourStrips n = upNeighbourStrips(img, tx, wrap);
    UpStripsL16 s{n.col, n.col + 64, n.left, n.right, n.ownLeft ? 48u : 0u, n.ownRight ? 48u : 0u};
    return {s, _mm_cvtsi32_si128(int(s.leftShift)), _mm_cvtsi32_si128(int(s.rightShift))};
}
// Units of the two source strips (ua, ub) and of the strips holding the neighbours (ul, ur) to
// the four target strip units of the same two rows.
inline void upUnitL16(__m128i ua, __m128i ub, __m128i ul, __m128i ur, const UpColumnsL16& c, __m128i out[4]) {
    __m128i lv = _mm_srli_epi64(_mm_sll_epi64(ul, c.leftShift), 48);
    __m128i rv = _mm_slli_epi64(_mm_srl_epi64(ur, c.rightShift), 48);
    __m128i prevA = _mm_or_si128(_mm_slli_epi64(ua, 16), lv);
    __m128i nextA = _mm_or_si128(_mm_srli_epi64(ua, 16), _mm_slli_epi64(ub, 48));
    __m128i prevB = _mm_or_si128(_mm_slli_epi64(ub, 16), _mm_srli_epi64(ua, 48));
    __m128i nextB = _mm_or_si128(_mm_srli_epi64(ub, 16), rv);
    __m128i ea = up16(ua, prevA), oa = up16(ua, nextA), eb = up16(ub, prevB), ob = up16(ub, nextB);
    __m128i a0 = _mm_unpacklo_epi16(ea, oa), a1 = _mm_unpackhi_epi16(ea, oa); // target pixels 0..7, rows 0, 1
    __m128i b0 = _mm_unpacklo_epi16(eb, ob), b1 = _mm_unpackhi_epi16(eb, ob); // pixels 8..15
    out[0] = _mm_unpacklo_epi64(a0, a1);
    out[1] = _mm_unpackhi_epi64(a0, a1);
    out[2] = _mm_unpacklo_epi64(b0, b1);
    out[3] = _mm_unpackhi_epi64(b0, b1);
}
inline void upUnitL16At(const uint8_t* src, const UpColumnsL16& c, size_t row, __m128i out[4]) {
    const UpStripsL16& s = c.strips;
    upUnitL16(load(src + (s.a + row) * 2), load(src + (s.b + row) * 2), load(src + (s.leftStrip + row) * 2),
              load(src + (s.rightStrip + row) * 2), c, out);
}

void upHTile(KernelFrame* f, uint32_t fmt, const ImageBuffer* s, bool wrapX) {
    uint8_t* out = f->targetTile;
    if (fmt == FormatRGBA8) {
        const UpColumns c = upColumns(s, f->tileX, wrapX);
        for (uint32_t r = 0; r < 16; ++r) {
            __m128i t[4];
            upRowRgba8(s->data, c, ypart(f->tileY * 16 + r, s->log2Width), t);
            for (int k = 0; k < 4; ++k) store(out + k * 256 + r * 16, t[k]);
        }
    } else {
        const UpColumnsL16 c = upColumnsL16(s, f->tileX, wrapX);
        if (jobParams<ResampleStepParams>(f->job)->wide)
            return upRowsL16Avx2(out, s->data, c.strips, ypart(f->tileY * 16, s->log2Width));
        for (uint32_t r = 0; r < 16; r += 2) {
            __m128i t[4];
            upUnitL16At(s->data, c, ypart(f->tileY * 16 + r, s->log2Width), t);
            for (int k = 0; k < 4; ++k) store(out + k * 128 + r * 8, t[k]);
        }
    }
}

// L16 vertical x2 over one strip, two source rows at a time. `rows(k)` is the 16-byte unit of
// source rows k - 1 and k of the strip for k = 0..8 (row -1 is the row above, row 8 the row
// below). Each pair of source rows j, j + 1 gives the four target rows 2j .. 2j + 3.
template <class Rows>
inline void upStripL16(uint8_t* out, Rows rows) {
    for (int j = 0; j < 8; j += 2) {
        __m128i prev = rows(j), centre = rows(j + 1), next = rows(j + 2);
        __m128i even = up16(centre, prev), odd = up16(centre, next); // rows 2j, 2j+2 and 2j+1, 2j+3
        store(out + (2 * j) * 8, _mm_unpacklo_epi64(even, odd));
        store(out + (2 * j + 2) * 8, _mm_unpackhi_epi64(even, odd));
    }
}

void upVTile(KernelFrame* f, uint32_t fmt, const ImageBuffer* s, bool wrapY) {
    // The 8 inner source rows lie in one source tile, 4 pixels apart; only the rows above and
    // below take the edge rule.
    const UpNeighbourRows r = upNeighbourRows(s, f->tileY, wrapY);
    const size_t first = r.first, above = r.above, below = r.below;
    uint8_t* out = f->targetTile;
    if (fmt == FormatL16 && jobParams<ResampleStepParams>(f->job)->wide) {
        size_t rowOff[10] = {above};
        for (int k = 1; k < 9; ++k) rowOff[k] = first + 4 * (k - 1);
        rowOff[9] = below;
        return upVerticalL16Avx2(out, s->data, xpart(f->tileX * 16), rowOff);
    }
    for (uint32_t strip = 0; strip < 4; ++strip) {
        uint32_t col = xpart(f->tileX * 16 + strip * 4);
        if (fmt == FormatRGBA8) {
            const uint8_t* inner = s->data + (col + first) * 4;
            __m128i u[10];
            u[0] = load(s->data + (col + above) * 4);
            for (int k = 1; k < 9; ++k) u[k] = load(inner + 16 * (k - 1));
            u[9] = load(s->data + (col + below) * 4);
            for (int j = 0; j < 8; ++j) {
                store(out + strip * 256 + (2 * j) * 16, up8(u[j + 1], u[j]));
                store(out + strip * 256 + (2 * j + 1) * 16, up8(u[j + 1], u[j + 2]));
            }
        } else {
            // The 8 inner rows are consecutive 8-byte rows of one source strip.
            const uint8_t* inner = s->data + (col + first) * 2;
            __m128i top = _mm_unpacklo_epi64(load64(s->data + (col + above) * 2), load64(inner));
            __m128i bottom = _mm_unpacklo_epi64(load64(inner + 56), load64(s->data + (col + below) * 2));
            upStripL16(out + strip * 128, [&](int k) { return k == 0 ? top : (k == 8 ? bottom : load(inner + 8 * (k - 1))); });
        }
    }
}

// Kept out of line: its register arrays would otherwise give the AVX2 path a large stack frame
// to set up on every tile.
__attribute__((noinline)) void upBothTileSse2(KernelFrame* f, uint32_t fmt, const ImageBuffer* s, bool wrapX,
                                              bool wrapY) {
    const UpNeighbourRows r = upNeighbourRows(s, f->tileY, wrapY);
    const size_t first = r.first, above = r.above, below = r.below;
    uint8_t* out = f->targetTile;
    if (fmt == FormatRGBA8) {
        // The rows above and below, then the 8 inner rows, consecutive 4-pixel rows of their strips.
        const UpColumns c = upColumns(s, f->tileX, wrapX);
        __m128i h[10][4];
        upRowRgba8(s->data, c, above, h[0]);
        for (int k = 1; k < 9; ++k) upRowRgba8(s->data, c, first + 4 * (k - 1), h[k]);
        upRowRgba8(s->data, c, below, h[9]);
        for (uint32_t strip = 0; strip < 4; ++strip)
            for (int j = 0; j < 8; ++j) {
                store(out + strip * 256 + (2 * j) * 16, up8(h[j + 1][strip], h[j][strip]));
                store(out + strip * 256 + (2 * j + 1) * 16, up8(h[j + 1][strip], h[j + 2][strip]));
            }
    } else {
        // Horizontal results as two-row units: inner[k][s] holds rows 2k, 2k + 1 of the 8 inner
        // rows of strip s, edge[s] the rows above and below. They stay in registers: reloading
        // them from memory across two stores would defeat store forwarding.
        const UpColumnsL16 cl = upColumnsL16(s, f->tileX, wrapX);
        __m128i inner[4][4], edge[4];
        for (int k = 0; k < 4; ++k) upUnitL16At(s->data, cl, first + 8 * k, inner[k]);
        auto pair = [&](uint32_t col) {
            return _mm_unpacklo_epi64(load64(s->data + (col + above) * 2), load64(s->data + (col + below) * 2));
        };
        upUnitL16(pair(cl.strips.a), pair(cl.strips.b), pair(cl.strips.leftStrip), pair(cl.strips.rightStrip), cl, edge);
        for (uint32_t strip = 0; strip < 4; ++strip) {
            // rows(k): the unit of rows k - 1 and k, row -1 being the row above and row 8 below.
            auto rowsAt = [&](int k) -> __m128i {
                if (k & 1) return inner[k >> 1][strip];
                if (k == 0) return _mm_unpacklo_epi64(edge[strip], inner[0][strip]);
                if (k == 8) return _mm_unpackhi_epi64(inner[3][strip], edge[strip]);
                return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(inner[(k >> 1) - 1][strip]),
                                                       _mm_castsi128_pd(inner[k >> 1][strip]), 1));
            };
            upStripL16(out + strip * 128, rowsAt);
        }
    }
}

void upBothTile(KernelFrame* f, uint32_t fmt, const ImageBuffer* s, bool wrapX, bool wrapY) {
    if (jobParams<ResampleStepParams>(f->job)->wide)
        return (fmt == FormatL16 ? upBothL16Avx2 : upBothRgba8Avx2)(f->targetTile, s, f->tileX, f->tileY, wrapX, wrapY);
    upBothTileSse2(f, fmt, s, wrapX, wrapY);
}

// Average of horizontal pixel pairs: RGBA8 from two 4-pixel units (8 pixels to 4).
inline __m128i pairsRgba8(__m128i a, __m128i b) {
    __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
    __m128i even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
    __m128i odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_avg_epu8(even, odd);
}
// L16: a and b are two-row units of neighbouring strips; the result is the two-row unit of the
// halved strip (row r: a's pairs then b's pairs; row r + 1 likewise).
inline __m128i pairsL16(__m128i a, __m128i b) {
    __m128i pa = _mm_avg_epu16(a, _mm_srli_epi32(a, 16)); // pair averages in the low half of each lane
    __m128i pb = _mm_avg_epu16(b, _mm_srli_epi32(b, 16));
    return _mm_shuffle_epi32(pack32to16(pa, pb), _MM_SHUFFLE(3, 1, 2, 0));
}
// L16: two two-row units of one strip (rows 2r..2r+3) to the unit of rows r, r + 1.
inline __m128i rowsL16(__m128i u1, __m128i u2) {
    return _mm_avg_epu16(_mm_unpacklo_epi64(u1, u2), _mm_unpackhi_epi64(u1, u2));
}

void downTile(KernelFrame* f, Step step, uint32_t fmt, const ImageBuffer* s) {
    const uint8_t* src = s->data;
    const uint32_t lw = s->log2Width;
    if (fmt == FormatL16 && step != Step::DownV && jobParams<ResampleStepParams>(f->job)->wide) {
        // The source tiles 2 tx, 2 tx + 1 of the tile row (rows) the target tile halves.
        const size_t tileRow = size_t(16) << lw;
        const uint8_t* span = src + (size_t(f->tileX) * 512 + tileRow * f->tileY * (step == Step::DownBoth ? 2 : 1)) * 2;
        if (step == Step::DownH) return downHorizontalL16Avx2(f->targetTile, span);
        return downBothL16Avx2(f->targetTile, span, span + tileRow * 2);
    }
    const bool halveX = step != Step::DownV, halveY = step != Step::DownH;
    uint8_t* out = f->targetTile;
    for (uint32_t strip = 0; strip < 4; ++strip) {
        uint32_t x = f->tileX * 16 + strip * 4;
        uint32_t colA = halveX ? xpart(2 * x) : xpart(x), colB = xpart(2 * x + 4);
        for (uint32_t r = 0; r < 16; r += (fmt == FormatRGBA8 ? 1 : 2)) {
            uint32_t y = f->tileY * 16 + r;
            size_t row0 = halveY ? ypart(2 * y, lw) : ypart(y, lw);
            if (fmt == FormatRGBA8) {
                __m128i v;
                if (step == Step::DownH) {
                    v = pairsRgba8(load(src + (colA + row0) * 4), load(src + (colB + row0) * 4));
                } else if (step == Step::DownV) {
                    v = _mm_avg_epu8(load(src + (colA + row0) * 4), load(src + (colA + row0 + 4) * 4));
                } else {
                    __m128i h0 = pairsRgba8(load(src + (colA + row0) * 4), load(src + (colB + row0) * 4));
                    __m128i h1 = pairsRgba8(load(src + (colA + row0 + 4) * 4), load(src + (colB + row0 + 4) * 4));
                    v = _mm_avg_epu8(h0, h1);
                }
                store(out + strip * 256 + r * 16, v);
            } else {
                __m128i v;
                // Rows 2y..2y+3 lie in one source tile (2y is a multiple of 4), 8 pixels apart.
                if (step == Step::DownH) {
                    v = pairsL16(load(src + (colA + row0) * 2), load(src + (colB + row0) * 2));
                } else if (step == Step::DownV) {
                    v = rowsL16(load(src + (colA + row0) * 2), load(src + (colA + row0 + 8) * 2));
                } else {
                    __m128i a = rowsL16(load(src + (colA + row0) * 2), load(src + (colA + row0 + 8) * 2));
                    __m128i b = rowsL16(load(src + (colB + row0) * 2), load(src + (colB + row0 + 8) * 2));
                    v = pairsL16(a, b);
                }
                store(out + strip * 128 + r * 8, v);
            }
        }
    }
}

void stepTile(KernelFrame* f, Step step) {
    const ResampleStepParams* p = jobParams<ResampleStepParams>(f->job);
    if (!p->ready || !f->job->source1->data) return clearTile(f);
    const uint32_t fmt = stepFormat(f->job, step);
    const ImageBuffer* s = f->job->source1;
    const bool wrapX = !(p->edgeFlags & 1), wrapY = !(p->edgeFlags & 2);
    switch (step) {
    case Step::UpH: return upHTile(f, fmt, s, wrapX);
    case Step::UpV: return upVTile(f, fmt, s, wrapY);
    case Step::UpBoth: return upBothTile(f, fmt, s, wrapX, wrapY);
    default: return downTile(f, step, fmt, s);
    }
}

template <Step S, bool Reference>
void stepKernel(KernelFrame* f) {
    if (f->mode == ModePrepare) return stepPrepare(f, S);
    if (f->mode != ModeTile) return;
    Reference ? stepTileRef(f, S) : stepTile(f, S);
}

}  // namespace

void upBoth(KernelFrame* f) { stepKernel<Step::UpBoth, false>(f); }
void upHorizontal(KernelFrame* f) { stepKernel<Step::UpH, false>(f); }
void upVertical(KernelFrame* f) { stepKernel<Step::UpV, false>(f); }
void downBoth(KernelFrame* f) { stepKernel<Step::DownBoth, false>(f); }
void downHorizontal(KernelFrame* f) { stepKernel<Step::DownH, false>(f); }
void downVertical(KernelFrame* f) { stepKernel<Step::DownV, false>(f); }
void upBothRef(KernelFrame* f) { stepKernel<Step::UpBoth, true>(f); }
void upHorizontalRef(KernelFrame* f) { stepKernel<Step::UpH, true>(f); }
void upVerticalRef(KernelFrame* f) { stepKernel<Step::UpV, true>(f); }
void downBothRef(KernelFrame* f) { stepKernel<Step::DownBoth, true>(f); }
void downHorizontalRef(KernelFrame* f) { stepKernel<Step::DownH, true>(f); }
void downVerticalRef(KernelFrame* f) { stepKernel<Step::DownV, true>(f); }

}  // namespace morva::resample
