// Normal map node (type 37): a grey height image turned into a tangent-space normal map. The height
// differences to the left and upper neighbours give the slope; the slope is scaled by an intensity
// and the image size and normalised with the processor's fast reciprocal square root. One band
// kernel, family 13.
#pragma once
#include <cstdint>

#include "engine/image.h"
#include "engine/job.h"
#include "engine/registry.h"

namespace morva {

constexpr uint32_t OpNormalMap = 0xD00;

// Family 13 parameter block (start of KernelJob::params); jobOptions bit 0 set = no horizontal
// wrap, bit 1 set = no vertical wrap.
struct NormalMapParams {
    float kx;          // slope factor of the horizontal difference
    float ky;          // slope factor of the vertical difference (sign inverted by the y flip)
    float zBias;       // 128.5
    float xyBias;      // 127.0
    uint32_t alphaWord; // two 16-bit copies of e: 32767 opaque, 0 alpha = height
};
static_assert(sizeof(NormalMapParams) <= KernelParamBytes);

// The parameter block for an input of width x height pixels. Non-finite factors count as 0 (a
// flat map); huge ones are limited so that every product stays finite or saturates cleanly.
NormalMapParams normalMapParams(float intensity, float scaleX, float scaleY, uint32_t width, uint32_t height,
                                bool flipY, bool alphaIsHeight);

// Writes the normal map of `height` (L16) into `target` (RGBA8, the same size) over the tile
// rectangle [x0, x1) x [y0, y1). Neighbours outside the rectangle are read from the whole image.
void normalMapBandRef(const NormalMapParams& p, uint32_t jobOptions, const ImageBuffer* height,
                      ImageBuffer* target, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);
void normalMapBandSse2(const NormalMapParams& p, uint32_t jobOptions, const ImageBuffer* height,
                       ImageBuffer* target, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);

void normalMapKernel(KernelFrame* frame);

extern const KernelEntry kFamily13[1];

}  // namespace morva
