// Family 15, the geometry toolbox: affine resampling (nearest or bilinear, wrap or background per
// axis), exact x2 upsampling and 1/2 downsampling per axis, transpose, tile copy and whole-tile
// translation. Every kernel is a tile kernel on L16 or RGBA8 images in the tiled layout.
//
//   0x0F00 / 0x0F01  affine resample           L16 / RGBA8   params: AffineResampleParams,
//                                                            source3: eight floats (ax bx 0 tx ay by 0 ty)
//   0x0F02 / 0x0F03  x2 both axes               L16 / RGBA8   params: ResampleStepParams
//   0x0F04, 0x0F05   x2 horizontally            format read from the target
//   0x0F06, 0x0F07   x2 vertically              format read from the target
//   0x0F08 / 0x0F09  1/2 both axes              L16 / RGBA8
//   0x0F0A / 0x0F0B  1/2 horizontally           L16 / RGBA8
//   0x0F0C / 0x0F0D  1/2 vertically             L16 / RGBA8
//   0x0F0F / 0x0F10  transpose                  L16 / RGBA8
//   0x0F13 / 0x0F14  tile copy (may chain)      L16 / RGBA8
//   0x0F17 / 0x0F18  whole-tile translation     L16 / RGBA8   params: TranslateParams
// Variants 14, 17, 18, 21, 22 and 25 do nothing.
//
// A job whose images do not fit its kernel (wrong format, sizes that do not match the step, no
// pixels to read) writes zeros into its target tiles instead of reading out of bounds.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/registry.h"

namespace morva {

// The family's registry table (SSE2 kernels) and the same table built from the plain scalar
// references; both give bit-identical images.
extern const KernelEntry kFamily15[26];
extern const KernelEntry kFamily15Scalar[26];

// The tile copy, which nodes use to pass an image on unchanged into their own result.
constexpr uint32_t OpTileCopyGrey = 0x0F13;
constexpr uint32_t OpTileCopyColour = 0x0F14;

// jobOptions of the affine resampler. AffineRgba is set by the RGBA8 kernel's prepare call.
enum : uint32_t { AffineNoWrapX = 1, AffineNoWrapY = 2, AffineBilinear = 4, AffineRgba = 8 };

// Parameter block of 0x0F00 / 0x0F01. The caller fills `background`; the prepare call derives the
// rest. Positions are signed 32.32 fixed point in source pixels.
struct AffineResampleParams {
    uint32_t background; // RGBA8 pixel, or the 15-bit L16 value in both halves
    uint32_t ready;      // 1: operands checked by the prepare call
    int64_t originX;     // position of the centre of target pixel (0, 0), less half a pixel
    int64_t originY;     //   when bilinear
    int64_t colStepX;    // per target column: ax
    int64_t colStepY;    //                    ay
    int64_t rowStepX;    // per target row:    bx
    int64_t rowStepY;    //                    by
    uint32_t path;       // jobOptions & 15 as the tile calls use it
};
static_assert(offsetof(AffineResampleParams, background) == 0);
static_assert(offsetof(AffineResampleParams, ready) == 4);
static_assert(offsetof(AffineResampleParams, originX) == 8);
static_assert(offsetof(AffineResampleParams, originY) == 16);
static_assert(offsetof(AffineResampleParams, colStepX) == 24);
static_assert(offsetof(AffineResampleParams, colStepY) == 32);
static_assert(offsetof(AffineResampleParams, rowStepX) == 40);
static_assert(offsetof(AffineResampleParams, rowStepY) == 48);
static_assert(offsetof(AffineResampleParams, path) == 56);

// Edge flags of the x2 steps (bit 0: no horizontal wrap, bit 1: no vertical wrap); the other
// steps, the transpose and the copy read no parameter but keep their prepare result here too.
struct ResampleStepParams {
    uint32_t edgeFlags;
    uint32_t ready;
    uint32_t wide; // the prepare call found AVX2 for the steps that have an AVX2 form
};
static_assert(offsetof(ResampleStepParams, edgeFlags) == 0);
static_assert(offsetof(ResampleStepParams, ready) == 4);
static_assert(offsetof(ResampleStepParams, wide) == 8);

// Translation by (dx, dy) pixels, wrapping; multiples of 16 make it a tile shuffle.
struct TranslateParams {
    int32_t dx;
    int32_t dy;
    uint32_t ready;
    uint32_t stream; // the prepare call chose streaming stores (a target far larger than the caches)
};
static_assert(offsetof(TranslateParams, dx) == 0);
static_assert(offsetof(TranslateParams, dy) == 4);
static_assert(offsetof(TranslateParams, ready) == 8);
static_assert(offsetof(TranslateParams, stream) == 12);

// A float as signed 32.32 fixed point: integer part trunc(|v|), fraction trunc(frac * 2^31) * 2,
// negated for negative v. NaN gives 0; magnitudes of 2^31 and more saturate at 2^31 - 1.
int64_t toFixed32(float v);

// Opcode of one resampling step, h and v each -1, 0 or +1 (mixed signs are never asked for),
// format 1 (L16) or 2 (RGBA8); 0 for (0, 0).
uint32_t resampleStepOpcode(int h, int v, uint32_t format);

// The chain of x2 / 1/2 steps from one size to another: an axis that must shrink always steps;
// an axis grows only when no axis shrinks, and when both grow the one with more growth left steps
// alone until both are equal. Writes up to `maxSteps` steps; returns how many the chain has.
struct ResampleStep {
    uint32_t opcode;
    uint8_t log2Width;  // size after the step
    uint8_t log2Height;
};
uint32_t planResampleSteps(uint32_t fromLog2W, uint32_t fromLog2H, uint32_t toLog2W, uint32_t toLog2H,
                           uint32_t format, ResampleStep* steps, uint32_t maxSteps);

}  // namespace morva
