// Whole-tile kernels of the resampling family (transpose, tile copy, translation), the family
// table, and the plan of x2 / 1/2 steps between two sizes.
#include <emmintrin.h>

#include "engine/resample.h"
#include "engine/resample_layout.h"

namespace morva {
namespace resample {
namespace {

// ---------------------------------------------------------------------------------------------
// Transpose: target (x, y) = source (y, x); target tile (tx, ty) is source tile (ty, tx) turned.

void transposePrepare(KernelFrame* f, uint32_t fmt) {
    KernelJob* job = f->job;
    ResampleStepParams* p = jobParams<ResampleStepParams>(job);
    const ImageBuffer* t = job->target;
    const ImageBuffer* s = job->source1;
    p->ready = writable(t, fmt) && sourceShapeOk(s, fmt) && s->log2Width == t->log2Height &&
               s->log2Height == t->log2Width;
}

inline const uint8_t* sourceTile(const ImageBuffer* s, uint32_t tx, uint32_t ty) {
    return s->data + (xpart(tx * 16) + ypart(ty * 16, s->log2Width)) * (imageFormat(s) == FormatRGBA8 ? 4 : 2);
}

void transposeTileRef(KernelFrame* f, uint32_t fmt) {
    const uint8_t* in = sourceTile(f->job->source1, f->tileY, f->tileX);
    uint32_t bpp = fmt == FormatRGBA8 ? 4 : 2;
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            memcpy(f->targetTile + pixelInTile(x, y) * bpp, in + pixelInTile(y, x) * bpp, bpp);
}

// 4 x 4 blocks: target block (strip s, rows 4g..4g+3) is source block (strip g, rows 4s..4s+3)
// transposed.
void transposeTile(KernelFrame* f, uint32_t fmt) {
    const uint8_t* in = sourceTile(f->job->source1, f->tileY, f->tileX);
    uint8_t* out = f->targetTile;
    for (uint32_t s = 0; s < 4; ++s)
        for (uint32_t g = 0; g < 4; ++g) {
            if (fmt == FormatRGBA8) {
                const uint8_t* b = in + g * 256 + s * 64;
                __m128i r0 = load(b), r1 = load(b + 16), r2 = load(b + 32), r3 = load(b + 48);
                __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpacklo_epi32(r2, r3);
                __m128i t2 = _mm_unpackhi_epi32(r0, r1), t3 = _mm_unpackhi_epi32(r2, r3);
                uint8_t* o = out + s * 256 + g * 64;
                store(o, _mm_unpacklo_epi64(t0, t1));
                store(o + 16, _mm_unpackhi_epi64(t0, t1));
                store(o + 32, _mm_unpacklo_epi64(t2, t3));
                store(o + 48, _mm_unpackhi_epi64(t2, t3));
            } else {
                const uint8_t* b = in + g * 128 + s * 32;
                __m128i u0 = load(b), u1 = load(b + 16); // rows 4s, 4s+1 and 4s+2, 4s+3
                __m128i t0 = _mm_unpacklo_epi16(u0, _mm_srli_si128(u0, 8)); // a0 b0 a1 b1 a2 b2 a3 b3
                __m128i t1 = _mm_unpacklo_epi16(u1, _mm_srli_si128(u1, 8)); // c0 d0 c1 d1 ...
                uint8_t* o = out + s * 128 + g * 32;
                store(o, _mm_unpacklo_epi32(t0, t1));
                store(o + 16, _mm_unpackhi_epi32(t0, t1));
            }
        }
}

// ---------------------------------------------------------------------------------------------
// Tile copy: the only kernel here that reads its source through the tile pointer, so it can run
// inside a tile chain on the previous job's scratch tile.

void copyPrepare(KernelFrame* f, uint32_t fmt) {
    KernelJob* job = f->job;
    ResampleStepParams* p = jobParams<ResampleStepParams>(job);
    const ImageBuffer* t = job->target;
    const ImageBuffer* s = job->source1;
    // The source may have no pixels of its own yet when it is the previous target of a chain.
    p->ready = writable(t, fmt) && writable(s, fmt) && s->log2Width == t->log2Width && s->log2Height == t->log2Height;
}

void copyTileRef(KernelFrame* f, uint32_t fmt) {
    if (!f->source1Tile) return clearTile(f);
    memcpy(f->targetTile, f->source1Tile, tileBytes(fmt));
}

// A 512-byte tile goes fastest through registers; for 1 KiB the runtime's memcpy (which uses the
// widest registers the processor has) wins.
inline void copyTileBytes(uint8_t* out, const uint8_t* in, uint32_t fmt) {
    if (fmt == FormatRGBA8) {
        memcpy(out, in, 1024);
        return;
    }
    for (uint32_t i = 0; i < 512; i += 64) {
        __m128i a = load(in + i), b = load(in + i + 16), c = load(in + i + 32), d = load(in + i + 48);
        store(out + i, a);
        store(out + i + 16, b);
        store(out + i + 32, c);
        store(out + i + 48, d);
    }
}

void copyTile(KernelFrame* f, uint32_t fmt) {
    if (!f->source1Tile) return clearTile(f);
    copyTileBytes(f->targetTile, f->source1Tile, fmt);
}

// ---------------------------------------------------------------------------------------------
// Translation: target tile (tx, ty) = the 16 x 16 source block whose top-left pixel is
// ((16 tx + dx) mod width, (16 ty + dy) mod height). Offsets that are not multiples of 16 are
// served pixel by pixel, still wrapping.

// Targets of this size and more take streaming stores in the whole-tile translation.
constexpr size_t kStreamingBytes = size_t(16) << 20;

void translatePrepare(KernelFrame* f, uint32_t fmt) {
    KernelJob* job = f->job;
    TranslateParams* p = jobParams<TranslateParams>(job);
    p->ready = writable(job->target, fmt) && sourceShapeOk(job->source1, fmt);
    // A whole-tile shift of a large image moves every byte once: its target tiles are not read
    // again soon, so they bypass the caches instead of costing a read for each line written.
    p->stream = p->ready && imageBytes(job->target) >= kStreamingBytes;
}

void translatePixels(KernelFrame* f, uint32_t fmt) {
    const TranslateParams* p = jobParams<TranslateParams>(f->job);
    const ImageBuffer* s = f->job->source1;
    uint32_t bpp = fmt == FormatRGBA8 ? 4 : 2;
    uint32_t wm = imageWidth(s) - 1, hm = imageHeight(s) - 1;
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            uint32_t sx = (f->tileX * 16 + x + uint32_t(p->dx)) & wm;
            uint32_t sy = (f->tileY * 16 + y + uint32_t(p->dy)) & hm;
            memcpy(f->targetTile + pixelInTile(x, y) * bpp, s->data + (xpart(sx) + ypart(sy, s->log2Width)) * bpp, bpp);
        }
}

void translateTile(KernelFrame* f, uint32_t fmt) {
    const TranslateParams* p = jobParams<TranslateParams>(f->job);
    if ((p->dx & 15) || (p->dy & 15)) return translatePixels(f, fmt);
    const ImageBuffer* s = f->job->source1;
    uint32_t sx = (f->tileX * 16 + uint32_t(p->dx)) & (imageWidth(s) - 1);
    uint32_t sy = (f->tileY * 16 + uint32_t(p->dy)) & (imageHeight(s) - 1);
    const uint8_t* in = sourceTile(s, sx >> 4, sy >> 4);
    uint8_t* out = f->targetTile;
    const ImageBuffer* t = f->job->target;
    // Only tiles of the target image itself stream; a chain's scratch tile is read again at once.
    if (!p->stream || out < t->data || out >= t->data + imageBytes(t)) return copyTileBytes(out, in, fmt);
    for (uint32_t i = 0; i < tileBytes(fmt); i += 64) {
        __m128i a = load(in + i), b = load(in + i + 16), c = load(in + i + 32), d = load(in + i + 48);
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 48), d);
    }
    // Streamed lines must be visible to other threads before the work item is reported done: fence
    // after the item's last tile (rows outer, columns inner), or after every tile when the frame
    // names no item around this one.
    const bool inItem = f->tileX < f->x1 && f->tileY < f->y1;
    if (!inItem || (f->tileX + 1 == f->x1 && f->tileY + 1 == f->y1)) _mm_sfence();
}

// ---------------------------------------------------------------------------------------------

using Prepare = void (*)(KernelFrame*, uint32_t);
using Tile = void (*)(KernelFrame*, uint32_t);

// The ready word sits at byte 4 for the transpose and copy and at byte 8 for the translation.
template <Prepare P, Tile T, uint32_t Fmt, size_t ReadyAt>
void tileKernel(KernelFrame* f) {
    if (f->mode == ModePrepare) return P(f, Fmt);
    if (f->mode != ModeTile) return;
    uint32_t ready;
    memcpy(&ready, f->job->params + ReadyAt, 4);
    // Every kernel here but the tile copy (which reads the frame's source tile, possibly a chain's
    // scratch tile) reads its source through the image's own memory.
    constexpr bool readsSourceMemory = T != copyTile && T != copyTileRef;
    if (!ready || (readsSourceMemory && !f->job->source1->data)) return clearTile(f);
    T(f, Fmt);
}

constexpr size_t kStepReady = offsetof(ResampleStepParams, ready);
constexpr size_t kTranslateReady = offsetof(TranslateParams, ready);

}  // namespace
}  // namespace resample

using namespace resample;

#define MORVA_TILE_KERNEL(P, T, F, R) {tileKernel<P, T, F, R>}

const KernelEntry kFamily15[26] = {
    {affineL16},      {affineRgba8},    {upBoth},         {upBoth},         {upHorizontal},
    {upHorizontal},   {upVertical},     {upVertical},     {downBoth},       {downBoth},
    {downHorizontal}, {downHorizontal}, {downVertical},   {downVertical},   {noopKernel},
    MORVA_TILE_KERNEL(transposePrepare, transposeTile, FormatL16, kStepReady),
    MORVA_TILE_KERNEL(transposePrepare, transposeTile, FormatRGBA8, kStepReady),
    {noopKernel}, {noopKernel},
    MORVA_TILE_KERNEL(copyPrepare, copyTile, FormatL16, kStepReady),
    MORVA_TILE_KERNEL(copyPrepare, copyTile, FormatRGBA8, kStepReady),
    {noopKernel}, {noopKernel},
    MORVA_TILE_KERNEL(translatePrepare, translateTile, FormatL16, kTranslateReady),
    MORVA_TILE_KERNEL(translatePrepare, translateTile, FormatRGBA8, kTranslateReady),
    {noopKernel},
};

const KernelEntry kFamily15Scalar[26] = {
    {affineL16Ref},      {affineRgba8Ref},    {upBothRef},         {upBothRef},         {upHorizontalRef},
    {upHorizontalRef},   {upVerticalRef},     {upVerticalRef},     {downBothRef},       {downBothRef},
    {downHorizontalRef}, {downHorizontalRef}, {downVerticalRef},   {downVerticalRef},   {noopKernel},
    MORVA_TILE_KERNEL(transposePrepare, transposeTileRef, FormatL16, kStepReady),
    MORVA_TILE_KERNEL(transposePrepare, transposeTileRef, FormatRGBA8, kStepReady),
    {noopKernel}, {noopKernel},
    MORVA_TILE_KERNEL(copyPrepare, copyTileRef, FormatL16, kStepReady),
    MORVA_TILE_KERNEL(copyPrepare, copyTileRef, FormatRGBA8, kStepReady),
    {noopKernel}, {noopKernel},
    MORVA_TILE_KERNEL(translatePrepare, translatePixels, FormatL16, kTranslateReady),
    MORVA_TILE_KERNEL(translatePrepare, translatePixels, FormatRGBA8, kTranslateReady),
    {noopKernel},
};

#undef MORVA_TILE_KERNEL

uint32_t resampleStepOpcode(int h, int v, uint32_t format) {
    uint32_t base;
    if (h > 0 && v > 0) base = 2;
    else if (h > 0 && v == 0) base = 4;
    else if (h == 0 && v > 0) base = 6;
    else if (h < 0 && v < 0) base = 8;
    else if (h < 0 && v == 0) base = 10;
    else if (h == 0 && v < 0) base = 12;
    else return 0;
    return 0x0F00 + base + format - 1;
}

uint32_t planResampleSteps(uint32_t fromLog2W, uint32_t fromLog2H, uint32_t toLog2W, uint32_t toLog2H,
                           uint32_t format, ResampleStep* steps, uint32_t maxSteps) {
    int w = int(fromLog2W), h = int(fromLog2H);
    uint32_t n = 0;
    while (w != int(toLog2W) || h != int(toLog2H)) {
        int dx = int(toLog2W) - w, dy = int(toLog2H) - h;
        int sx = (dx < 0 || (dy >= 0 && dx >= dy)) ? dx : 0;
        int sy = (dy < 0 || (sx >= 0 && dy >= sx)) ? dy : 0;
        sx = sx < -1 ? -1 : (sx > 1 ? 1 : sx);
        sy = sy < -1 ? -1 : (sy > 1 ? 1 : sy);
        w += sx;
        h += sy;
        if (n < maxSteps) steps[n] = {resampleStepOpcode(sx, sy, format), uint8_t(w), uint8_t(h)};
        ++n;
    }
    return n;
}

}  // namespace morva
