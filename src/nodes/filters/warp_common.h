// Pieces both displacement families (gradient warp, slope warp) share: tiled addressing through an
// image's base pointer, operand checks, and the float sanitising their prepare calls do.
#pragma once
#include <emmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/image.h"
#include "engine/job.h"
#include "nodes/filters/band_calls.h"

namespace morva::warp {

// Pixel index of (x, y) in a tiled image of width 1 << log2W, for x, y inside the image: the tile
// row, then (x >> 2) * 64 covers the tile column and the strip, then the row and the lane.
inline uint32_t pixelIndex(uint32_t x, uint32_t y, uint32_t log2W) {
    return ((y & ~15u) << log2W) + ((x & ~3u) << 4) + ((y & 15u) << 2) + (x & 3u);
}

// The same for four lanes of 32-bit coordinates (non-negative, inside the image).
inline __m128i pixelIndex4(__m128i x, __m128i y, __m128i log2W) {
    const __m128i rowPart = _mm_sll_epi32(_mm_andnot_si128(_mm_set1_epi32(15), y), log2W);
    const __m128i colPart = _mm_slli_epi32(_mm_andnot_si128(_mm_set1_epi32(3), x), 4);
    const __m128i inTile = _mm_or_si128(_mm_slli_epi32(_mm_and_si128(y, _mm_set1_epi32(15)), 2),
                                        _mm_and_si128(x, _mm_set1_epi32(3)));
    return _mm_add_epi32(_mm_add_epi32(rowPart, colPart), inTile);
}

// An image the kernels may address through its base pointer: whole tiles of a working format, and
// few enough pixels for 32-bit indices.
inline bool shapeOk(const ImageBuffer* img, uint32_t format) {
    return img && img != &emptyImage && img->log2Width >= 4 && img->log2Height >= 4 &&
           img->log2Width + img->log2Height <= 30 && imageFormat(img) == format && !isHostForm(img);
}

inline uint32_t bytesPerPixel(uint32_t format) { return format == FormatRGBA8 ? 4 : 2; }

// A job parameter as the kernels may use it: NaN counts as 0, infinities and magnitudes beyond
// `limit` are held at +-limit, so no product the kernels form is NaN or infinite.
inline float tameFloat(float v, float limit) {
    if (!(v == v)) return 0.0f;
    return v > limit ? limit : v < -limit ? -limit : v;
}

// The opening of every displacement kernel and its reference: a prepare call goes to `prepare`; a band
// or inline call gets its band when the target has whole tiles, and when the job's parameters are
// ready and both sources have pixels; otherwise the band is cleared. True when `band` is to be
// computed.
template <class Params>
bool bandToCompute(KernelFrame* f, void (*prepare)(KernelFrame*), const Params*& params, Band& band) {
    if (f->mode == ModePrepare) {
        prepare(f);
        return false;
    }
    if (f->mode != ModeBand && f->mode != ModeInline) return false;
    const KernelJob* job = f->job;
    const ImageBuffer* t = job->target;
    if (!t->data || t->log2Width < 4 || t->log2Height < 4) return false;
    params = reinterpret_cast<const Params*>(job->params);
    band = bandOf(f);
    if (!params->ready || !job->source1->data || !job->source2->data) {
        clearBand(t, band);
        return false;
    }
    return true;
}

inline uint16_t rd16(const uint8_t* p) { uint16_t v; memcpy(&v, p, 2); return v; }
inline uint32_t rd32(const uint8_t* p) { uint32_t v; memcpy(&v, p, 4); return v; }

}  // namespace morva::warp
