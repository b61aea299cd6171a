// Directional blur: a one-dimensional box along any angle, reduced to a blur along image columns.
// Near horizontal the work is done on the transposed image; a slanted direction becomes vertical by
// reading the taps along sheared lines (family 4) and shearing the result back (family 25, or an
// affine resample when the axis across the blur does not wrap).
//
//   0x0401 / 0x0402  sheared column box, L16 / RGBA8     band kernel, target in sheared coordinates
//   0x0404 / 0x0405  sheared three-tap, L16 / RGBA8      band kernel, radius below one pixel, in place
//   0x1901 / 0x1902  row shear, L16 / RGBA8              tile kernel, linear interpolation, wrapping
//   0x1904           integer row shear, L16              tile kernel, one column per row
//
// Positions are 16.16 fixed point; a tap between two pixels of a row is a + floor((b - a) * f / 65536)
// with f the 16-bit fraction, which is the same for every pixel of one row of a job.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/image.h"
#include "engine/job.h"
#include "engine/registry.h"
#include "nodes/filters/blur.h"  // the column box blur it reduces to

namespace morva {

constexpr uint32_t OpShearedBoxL16 = 0x401;
constexpr uint32_t OpShearedBoxRgba = 0x402;
constexpr uint32_t OpShearedThreeTapL16 = 0x404;
constexpr uint32_t OpShearedThreeTapRgba = 0x405;
constexpr uint32_t OpRowShearL16 = 0x1901;
constexpr uint32_t OpRowShearRgba = 0x1902;
constexpr uint32_t OpRowShearInteger = 0x1904;

// jobOptions of the sheared kernels: the inverted tiling of the working axes.
constexpr uint32_t ShearNoWrapAcross = 1, ShearNoWrapAlong = 2;

// Family 4 parameter block.
//   r = R >> 8;
//   norm: L16 f32 256 / (2R + 256); RGBA8 trunc(16776960 / (2R + 256) + 0.5)
//   edge: L16 f32 (R & 0xFF) / 256; RGBA8 ((R & 0xFF) + 1) << 8
//   slope: trunc(w * 65536 + 0.5), source columns per row in 16.16.
// The box writes target(x', y) = the box over rows y - r - 1 .. y + r + 1 of the taps at
// (x' - x0) + k * w in row k, where x0 is the source width when the target is twice as wide and the
// slope is positive (so that every sheared column of the image has a place), else 0. Its RGBA8
// channels enter the sums scaled by 128 and are normalised in single precision by
// 1 / (128 * (2r + 1 + 2q)) with q = ((edge >> 8) - 1) / 256.
struct ShearedBlurParams {
    uint32_t r;
    uint32_t norm;
    uint32_t edge;
    int32_t slope;
};
static_assert(sizeof(ShearedBlurParams) <= KernelParamBytes);

// Family 25 parameter block: slope in 16.16 (integer variant: 1 = source(x + y, y), 0 =
// source(x - y, y)); transpose: nonzero = target(x, y) = source(y + x * s, x).
struct RowShearParams {
    int32_t slope;
    uint32_t transpose;
};
static_assert(sizeof(RowShearParams) <= KernelParamBytes);

// Registry tables: SSE2 kernels, and the same built from the scalar references (bit-identical).
extern const KernelEntry kFamily4[6];
extern const KernelEntry kFamily4Scalar[6];
extern const KernelEntry kFamily25[6];
extern const KernelEntry kFamily25Scalar[6];

// Parameter words of a sheared job with radius R (1/256 pixel) on `format`.
ShearedBlurParams shearedBlurParams(uint32_t radius, uint32_t format, int32_t slope);

// ---- the reduction of an angle to column work ------------------------------------------------------

enum class DirectionalPath : uint8_t {
    PassThrough,   // no blur: the node returns its input
    AxisAligned,   // column box blur, no shear
    ThreeTap,      // sheared three-tap, in place
    RowShear,      // sheared box, then the row shear back (the axis across wraps, or is 16384 wide)
    IntegerShear,  // integer shear, column box blur, integer shear back (L16, square, |slope| 1)
    Affine,        // sheared box into a double-wide image, then an affine resample back (no wrap across)
};

struct DirectionalPlan {
    DirectionalPath path;
    bool horizontal;       // work on the transposed image
    uint32_t log2Across;   // working image width (log2), after the swap
    uint32_t log2Along;    // working image height
    bool wrapAcross;       // tiling of the working axes
    bool wrapAlong;
    uint32_t radius;       // R, 1/256 pixel
    float slope;           // w: columns across per row along, in pixels
    int32_t slope16;       // trunc(w * 65536 + 0.5), the sheared kernels' word 3
    int32_t backSlope16;   // trunc(-w * 65536), the row shear back
    bool exactDiagonal;    // |w| * 65536 + 0.5 truncates to 65536
};

// Plans the node for an output of log2 size (log2W, log2H), tiling bits (bit 0 horizontal, bit 1
// vertical), intensity (x, y), amount and angle in turns. Non-finite inputs give no blur or the
// documented caps, never a slope the fixed-point kernels could not hold.
DirectionalPlan planDirectionalBlur(uint32_t log2W, uint32_t log2H, uint32_t format, uint32_t tiling,
                                    const float intensity[2], float amount, float angle);

// Scalar references over the whole target (they check their operands as the kernels do).
void shearedBlurReference(uint32_t opcode, const ShearedBlurParams& p, uint32_t jobOptions, const ImageBuffer* src,
                          ImageBuffer* dst);
void rowShearReference(uint32_t opcode, const RowShearParams& p, const ImageBuffer* src, ImageBuffer* dst);

namespace shearimpl {
// Floor of v / 65536 and the fraction left, for any sign.
inline int64_t floorDiv16(int64_t v) { return v >= 0 ? v >> 16 : -((-v + 65535) >> 16); }
// Operand checks shared by kernels and references.
bool shearedOperandsFit(const ImageBuffer* target, const ImageBuffer* source, uint32_t format, bool threeTap);
bool rowShearOperandsFit(const ImageBuffer* target, const ImageBuffer* source, uint32_t format, bool transpose);
// Horizontal offset of target column 0 in sheared coordinates of a box job (see ShearedBlurParams).
inline int64_t shearedOrigin(const ImageBuffer* target, const ImageBuffer* source, int32_t slope) {
    return (target->log2Width > source->log2Width && slope > 0) ? int64_t(1) << source->log2Width : 0;
}
}  // namespace shearimpl

}  // namespace morva
