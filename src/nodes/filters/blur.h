// Box blur along image columns (kernel family 1) and the radius arithmetic shared by the blur and
// directional blur nodes. A radius R is in 1/256 pixel: the box covers the 2r + 1 pixels around the
// centre (r = R >> 8) plus one tap on each side weighted (R & 0xFF) / 256.
//
//   0x0105  L16 box        running sum, single-precision normalisation
//   0x0106  RGBA8 box      16-bit integer sums for r <= 127, 32-bit sums in float beyond
//   0x0109  L16 three-tap  R <= 256: centre and two neighbours, 16-bit weights
//   0x010A  RGBA8 three-tap
// Every other variant of the family's 12 is the no-op kernel.
//
// The kernels are band kernels: each band call blurs every row of its range of 16-pixel tile
// columns, so bands never share output pixels. jobOptions bit 1 set = rows clamp at the top and
// bottom edges; clear = rows wrap modulo the height. A job whose images do not fit (other formats,
// source and target of different shapes, no pixels) writes zeros into its columns.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/image.h"
#include "engine/job.h"
#include "engine/registry.h"

namespace morva {

constexpr uint32_t ColumnBlurFamily = 1;
constexpr uint32_t OpColumnBoxL16 = 0x105;
constexpr uint32_t OpColumnBoxRgba = 0x106;
constexpr uint32_t OpColumnThreeTapL16 = 0x109;
constexpr uint32_t OpColumnThreeTapRgba = 0x10A;
constexpr uint32_t ColumnNoWrap = 2;  // jobOptions: clamp rows instead of wrapping

// Family 1 parameter block: the three words the setup fills (their meaning depends on the variant,
// see columnBlurJob).
struct ColumnBlurParams {
    uint32_t words[3];
};
static_assert(sizeof(ColumnBlurParams) <= KernelParamBytes);

// Largest whole radius the integer RGBA8 box sums take: (2 * 127 + 1) * 255 fits 16 bits.
constexpr uint32_t ColumnBoxIntegerLimit = 127;
// Whole radii past this are treated as this one; the largest a node asks for is 8192.
constexpr uint32_t ColumnBoxMaxRadius = 16384;

// R for an axis of log2 size `log2Size`, intensity v and amount a:
// trunc(max(min(2^(s+7), v * a * 2^s - 127.5), 0)). NaN, a zero or a negative product give 0, an
// infinite one the cap 2^(s+7).
uint32_t blurRadius(uint32_t log2Size, float intensity, float amount);

// Opcode and parameter words of a column box blur job with radius R on `format` (FormatL16 or
// FormatRGBA8):
//   R <= 256:              three-tap; word 1 = c = trunc(16776960 / (2R + 256) + 0.5), word 2 = 65535 - c
//   L16, R > 256:          box; word 0 = r, word 1 = f32 256 / (2R + 256), word 2 = f32 (R & 0xFF) / 256
//   RGBA8, 256 < R <= 32767: word 0 = r, word 1 = N = trunc(33686020 / (2R + 256) + 0.5),
//                          word 2 = W = trunc((R & 0xFF) * 65793.01 / (R + 128) + 0.5)
//   RGBA8, R > 32767:      word 0 = r, word 1 = f32 1 / (2r + 1)
struct ColumnBlurJob {
    uint32_t opcode;
    ColumnBlurParams params;
};
ColumnBlurJob columnBlurJob(uint32_t radius, uint32_t format);

// The family's registry table (SSE2 kernels) and the same table built from the scalar references;
// both give bit-identical images.
extern const KernelEntry kFamily1[12];
extern const KernelEntry kFamily1Scalar[12];

// Scalar references straight from the formulas, over the whole image: `src` and `dst` tiled images
// of the same shape and format (L16 for the 0x105 / 0x109 forms, RGBA8 for the others).
void columnBlurReference(uint32_t opcode, const ColumnBlurParams& p, uint32_t jobOptions, const ImageBuffer* src,
                         ImageBuffer* dst);

// Tiled-image helpers the blur kernels share.
namespace blurimpl {
// Row index k of a column of height h (a power of two), wrapped or clamped.
inline uint32_t edgeRow(int64_t k, uint32_t h, bool wrap) {
    if (wrap) return uint32_t(k) & (h - 1);
    return k < 0 ? 0 : k >= int64_t(h) ? h - 1 : uint32_t(k);
}
// True when source and target are tiled images of `format` with pixels and the same shape.
bool columnOperandsFit(const ImageBuffer* target, const ImageBuffer* source, uint32_t format);
// Zeros the tile columns x0..x1 - 1 of every tile row of `img` (when it has pixels).
void zeroTileColumns(ImageBuffer* img, uint32_t x0, uint32_t x1);
}  // namespace blurimpl

}  // namespace morva
