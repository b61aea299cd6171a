// Shared pieces of the resampling kernels: addressing in the tiled layout, operand checks, and the
// kernel functions each source file contributes to the family table.
#pragma once
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "engine/image.h"
#include "engine/job.h"
#include "platform/platform.h"

namespace morva::resample {

// Pixel index of column x inside a tiled row: (x & 3) | ((x & ~3) << 4). Tile columns are 256
// pixels apart and strips 64; the row adds ypart.
inline uint32_t xpart(uint32_t x) { return (x & 3) | ((x & ~3u) << 4); }
// Pixel index contribution of row y in an image of width 1 << log2W.
inline size_t ypart(uint32_t y, uint32_t log2W) { return (size_t(y & ~15u) << log2W) | ((y & 15) << 2); }

// An image a kernel may address through its base pointer: whole tiles, and few enough pixels for
// 32-bit pixel indices (at most 2^30).
inline bool shapeOk(const ImageBuffer* img) {
    return img && img->log2Width >= 4 && img->log2Height >= 4 && img->log2Width + img->log2Height <= 30;
}
inline bool readable(const ImageBuffer* img, uint32_t format) {
    return shapeOk(img) && img->data && imageFormat(img) == format;
}
inline bool writable(const ImageBuffer* img, uint32_t format) { return shapeOk(img) && imageFormat(img) == format; }
// What a prepare call may ask of a source: its shape and format. Its pixels may not exist yet, since
// a job is prepared when it is submitted and the job writing its source may still be pending; the
// tile calls check them.
inline bool sourceShapeOk(const ImageBuffer* img, uint32_t format) { return writable(img, format); }

// Bytes of one tile of a working format.
inline uint32_t tileBytes(uint32_t format) { return format == FormatRGBA8 ? 1024 : 512; }

// Tile call of a job its prepare call rejected: the target tile is cleared so no stale pixels
// pass on, when the target is a working-format image the tile pointer can hold.
inline void clearTile(KernelFrame* f) {
    const ImageBuffer* t = f->job->target;
    if (!f->targetTile || !shapeOk(t)) return;
    uint32_t fmt = imageFormat(t);
    if (fmt == FormatL16 || fmt == FormatRGBA8) memset(f->targetTile, 0, tileBytes(fmt));
}

inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline __m128i load64(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
inline void store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
inline uint32_t rd32(const uint8_t* p) { uint32_t v; memcpy(&v, p, 4); return v; }
inline uint16_t rd16(const uint8_t* p) { uint16_t v; memcpy(&v, p, 2); return v; }
inline void wr16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
inline void wr32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// Rounding average, (a + b + 1) >> 1, the same as pavgb / pavgw.
inline uint32_t avg(uint32_t a, uint32_t b) { return (a + b + 1) >> 1; }

// Two registers of 32-bit lanes holding 16-bit values to eight 16-bit lanes, keeping values up
// to 0xFFFF (packs alone would saturate them at 0x7FFF).
inline __m128i pack32to16(__m128i lo, __m128i hi) {
    lo = _mm_srai_epi32(_mm_slli_epi32(lo, 16), 16);
    hi = _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16);
    return _mm_packs_epi32(lo, hi);
}

// Kernels of resample_affine.cpp
void affineL16(KernelFrame* f);
void affineRgba8(KernelFrame* f);
void affineL16Ref(KernelFrame* f);
void affineRgba8Ref(KernelFrame* f);

// Source columns of an L16 horizontal x2 for one target tile column: the two source strips, the
// strips holding the left and right neighbours (pixel indices within a row), and the bit shifts
// that bring the neighbour's lane to lane 0 (left) or take lane 0.. to lane 3 (right).
struct UpStripsL16 {
    uint32_t a, b, leftStrip, rightStrip;
    uint32_t leftShift, rightShift;
};

// Where an x2 target tile reads around its 8 x 8 source pixels. Only the image's first and last
// columns and rows take the edge rule: wrapped, or, where the axis does not wrap, the edge pixel is
// its own neighbour.
//
// Rows of target tile row ty: the ypart offsets of the first of the 8 inner source rows and of the
// rows above and below them.
struct UpNeighbourRows {
    size_t first, above, below;
};
inline UpNeighbourRows upNeighbourRows(const ImageBuffer* img, uint32_t ty, bool wrap) {
    const uint32_t h = imageHeight(img), lw = img->log2Width, y0 = ty * 8;
    const size_t first = ypart(y0, lw);
    return {first, y0 ? ypart(y0 - 1, lw) : (wrap ? ypart(h - 1, lw) : first),
            y0 + 8 < h ? ypart(y0 + 8, lw) : (wrap ? 0 : ypart(h - 1, lw))};
}
// Columns of target tile column tx: the xpart offsets of the first of the two inner source strips
// and of the strips holding the left and right neighbour columns. Inside the image the neighbours
// are lane 3 of the strip before and lane 0 of the one after; at an edge that does not wrap they
// are pixel 0 of the first strip (`ownLeft`) and pixel 3 of the second (`ownRight`).
struct UpNeighbourStrips {
    uint32_t col, left, right;
    bool ownLeft, ownRight;
};
inline UpNeighbourStrips upNeighbourStrips(const ImageBuffer* img, uint32_t tx, bool wrap) {
    const uint32_t w = imageWidth(img), x0 = tx * 8, col = xpart(x0);
    UpNeighbourStrips c{col, col - 64, col + 128, false, false};
    if (x0 == 0) {
        c.ownLeft = !wrap;
        c.left = wrap ? xpart(w - 4) : col;
    }
    if (x0 + 8 == w) {
        c.ownRight = !wrap;
        c.right = wrap ? 0 : col + 64;
    }
    return c;
}

// resample_steps_avx2.cpp: one target tile of the L16 horizontal, vertical and both-axes x2 with
// AVX2; call only when processorHasAvx2(). `row0` is the pixel index of the tile row's first row;
// `rows` those of the 10 source rows of the vertical pass (above, 8 rows, below); `col` the pixel
// index of the tile column's first source strip.
void upRowsL16Avx2(uint8_t* out, const uint8_t* src, const UpStripsL16& c, size_t row0);
void upVerticalL16Avx2(uint8_t* out, const uint8_t* src, uint32_t col, const size_t rows[10]);

// The L16 both-axes x2 of target tile (tx, ty) from source `s` (its pixels present).
void upBothL16Avx2(uint8_t* out, const ImageBuffer* s, uint32_t tx, uint32_t ty, bool wrapX, bool wrapY);
// The RGBA8 both-axes x2 likewise.
void upBothRgba8Avx2(uint8_t* out, const ImageBuffer* s, uint32_t tx, uint32_t ty, bool wrapX, bool wrapY);
// L16 1/2 steps of one target tile. A halving of the width reads a target tile's source as two
// neighbouring source tiles, 1024 contiguous bytes: `top` those of the target's upper 8 rows,
// `bottom` those of its lower 8 (both axes), `src` those of its 16 rows (horizontally).
void downBothL16Avx2(uint8_t* out, const uint8_t* top, const uint8_t* bottom);
void downHorizontalL16Avx2(uint8_t* out, const uint8_t* src);

// Kernels of resample_steps.cpp
void upBoth(KernelFrame* f);
void upHorizontal(KernelFrame* f);
void upVertical(KernelFrame* f);
void downBoth(KernelFrame* f);
void downHorizontal(KernelFrame* f);
void downVertical(KernelFrame* f);
void upBothRef(KernelFrame* f);
void upHorizontalRef(KernelFrame* f);
void upVerticalRef(KernelFrame* f);
void downBothRef(KernelFrame* f);
void downHorizontalRef(KernelFrame* f);
void downVerticalRef(KernelFrame* f);

}  // namespace morva::resample
