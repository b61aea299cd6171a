// Scalar references of the sheared column blurs (family 4) and the row shears (family 25), written
// from the formulas pixel by pixel, and their registry-shaped tables.
#include <algorithm>
#include <cstring>

#include "core/float_bits.h"
#include "format/tiled.h"
#include "nodes/filters/blur.h"
#include "nodes/filters/directional_blur.h"

namespace morva {

namespace shearimpl {

namespace {
// The bounds keep both sides between 16 and 16384 pixels, so the `log2 - 4` shifts that later turn
// sizes into tile counts can't go negative.
bool plainTiled(const ImageBuffer* img, uint32_t format) {
    return img && img->data && !isHostForm(img) && imageFormat(img) == format && img->log2Width >= 4 &&
           img->log2Height >= 4 && img->log2Width <= 14 && img->log2Height <= 14;
}
}  // namespace

// Columns are blurred along y, so the heights must match. The box kernels may also write a target
// twice as wide, for example 512 from a 256-pixel source, to hold the sheared image. The three-tap
// kernels use the same x in both images and need equal widths.
bool shearedOperandsFit(const ImageBuffer* target, const ImageBuffer* source, uint32_t format, bool threeTap) {
    if (!plainTiled(target, format) || !plainTiled(source, format)) return false;
    if (target->log2Height != source->log2Height) return false;
    if (threeTap) return target->log2Width == source->log2Width;
    return target->log2Width == source->log2Width || target->log2Width == source->log2Width + 1;
}

// A transposed shear turns source rows into target columns, so a 256x64 source needs a 64x256
// target.
bool rowShearOperandsFit(const ImageBuffer* target, const ImageBuffer* source, uint32_t format, bool transpose) {
    if (!plainTiled(target, format) || !plainTiled(source, format)) return false;
    if (transpose) return target->log2Width == source->log2Height && target->log2Height == source->log2Width;
    return target->log2Width == source->log2Width && target->log2Height == source->log2Height;
}

}  // namespace shearimpl

namespace {

using shearimpl::floorDiv16;

// Both operands must stay below 65536, or the 32-bit product loses its top bits.
uint32_t mulhi(uint32_t a, uint32_t b) { return (a * b) >> 16; }
// NaN and values outside the int32 range give INT32_MIN, as the SSE conversion does; the bare cast
// is undefined for them.
int32_t truncToInt(float v) { return (v >= -2147483648.0f && v < 2147483648.0f) ? int32_t(v) : INT32_MIN; }

struct Source {
    const ImageBuffer* img;
    bool wrapX, wrapY;
    uint32_t w() const { return 1u << img->log2Width; }
    uint32_t h() const { return 1u << img->log2Height; }
    bool grey() const { return imageFormat(img) == FormatL16; }
    int32_t at(int64_t x, int64_t y, uint32_t c) const {
        const uint32_t cx = blurimpl::edgeRow(x, w(), wrapX), cy = blurimpl::edgeRow(y, h(), wrapY);
        const size_t i = tiledPixelIndex(cx, cy, img->log2Width);
        if (grey()) {
            uint16_t v;
            memcpy(&v, img->data + 2 * i, 2);
            return v;
        }
        return img->data[4 * i + c];
    }
    // The tap at 16.16 position `pos` of row y: a + floor((b - a) * f / 65536), channels scaled first.
    int32_t tap(int64_t pos, int64_t y, uint32_t c, int32_t scale) const {
        // Rounding down keeps f in 0..65535 for negative positions too: pos -16384 gives x = -1
        // and f = 49152, three quarters of the way to pixel 0.
        const int64_t x = floorDiv16(pos), f = pos - x * 65536;
        // L16 needs the 64 bits: a difference of 65535 times f passes the int32 range.
        const int64_t a = int64_t(at(x, y, c)) * scale, b = int64_t(at(x + 1, y, c)) * scale;
        return int32_t(a + floorDiv16((b - a) * f));
    }
};

// Keeps the low 16 or 8 bits without clamping, so callers bring v into range first.
void put(ImageBuffer* dst, uint32_t x, uint32_t y, uint32_t c, uint32_t v) {
    const size_t i = tiledPixelIndex(x, y, dst->log2Width);
    if (imageFormat(dst) == FormatL16) {
        const uint16_t s = uint16_t(v);
        memcpy(dst->data + 2 * i, &s, 2);
    } else {
        dst->data[4 * i + c] = uint8_t(v);
    }
}

uint32_t formatOf(uint32_t opcode) {
    return (opcode == OpShearedBoxL16 || opcode == OpShearedThreeTapL16 || opcode == OpRowShearL16 ||
            opcode == OpRowShearInteger)
               ? FormatL16
               : FormatRGBA8;
}

void shearedColumns(uint32_t opcode, const ShearedBlurParams& p, uint32_t options, const ImageBuffer* srcImg,
                    ImageBuffer* dst, uint32_t x0, uint32_t x1) {
    // The option bits switch wrapping off: zero options wrap both axes.
    const Source src{srcImg, (options & ShearNoWrapAcross) == 0, (options & ShearNoWrapAlong) == 0};
    const bool grey = src.grey();
    const uint32_t channels = grey ? 1 : 4, h = 1u << dst->log2Height;
    // Has to precede the multiplications by 16, because callers pass UINT32_MAX to mean "up to the
    // last tile column" and that would overflow there.
    x1 = std::min(x1, 1u << (dst->log2Width - 4));
    if (opcode == OpShearedThreeTapL16 || opcode == OpShearedThreeTapRgba) {
        for (uint32_t x = x0 * 16; x < x1 * 16; ++x)
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t c = 0; c < channels; ++c) {
                    const int64_t pos = int64_t(x) * 65536;
                    // The slope is the x step per row in 16.16, so the rows above and below are
                    // read at opposite offsets: with slope 32768, half a pixel left above and half
                    // a pixel right below.
                    const int32_t nA = src.tap(pos - p.slope, int64_t(y) - 1, c, 1);
                    const int32_t nB = src.tap(pos + p.slope, int64_t(y) + 1, c, 1);
                    const int32_t centre = src.at(x, y, c);
                    uint32_t v;
                    if (grey) {
                        // Both words hold float bits. A radius of 128 (half a pixel) gives edge
                        // 0.5 and norm 0.5, so neighbours 100 and 100 around 200 make (200 * 0.5 +
                        // 200) * 0.5 = 150.
                        const float f = (float(nA + nB) * floatOf(p.edge) + float(centre)) * floatOf(p.norm);
                        v = uint32_t(std::clamp(truncToInt(f), -32768, 32767)) & 0xFFFF;
                    } else {
                        // A radius fraction of 255 gives the edge word 65536, which the 16-bit
                        // mask alone would turn into 0; the minimum makes it 65535.
                        const uint32_t e = std::min(p.edge, 65535u) & 0xFFFF;
                        // For radius 128 the words are 33024 and 32768: neighbours 100 and 100 add
                        // 100 after the shift, the centre 200 makes 300, and the norm halves that
                        // to 150.
                        const uint32_t t = (mulhi(uint32_t(nA + nB), e) + uint32_t(centre)) & 0xFFFF;
                        v = std::min(mulhi(t, p.norm & 0xFFFF), 255u);
                    }
                    put(dst, x, y, c, v);
                }
        return;
    }
    const int64_t r = std::min(p.r, ColumnBoxMaxRadius);
    const int64_t origin = shearimpl::shearedOrigin(dst, srcImg, p.slope);
    // Colour taps carry 7 extra bits through the interpolation, which rounds down; n divides them
    // out again.
    const int32_t scale = grey ? 1 : 128;
    float q, n;
    if (grey) {
        q = floatOf(p.edge);
        n = floatOf(p.norm);
    } else {
        // Recovers the radius fraction from the edge word. Radius 640 (2.5 pixels) has r = 2 and
        // edge 129 << 8, so q = 0.5 and n = 1 / (128 * 6). The clamp keeps q in 0..255/256.
        const uint32_t e = std::clamp(p.edge >> 8, 1u, 256u);
        q = float(e - 1) / 256.0f;
        n = 1.0f / (128.0f * (float(2 * r + 1) + 2.0f * q));
    }
    for (uint32_t x = x0 * 16; x < x1 * 16; ++x)
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t c = 0; c < channels; ++c) {
                // Row k of the source is read k slopes further along x; at row 0, target column x
                // reads source column x - origin.
                auto tapOf = [&](int64_t k) { return src.tap((int64_t(x) - origin) * 65536 + k * p.slope, k, c, scale); };
                int32_t s = 0;
                for (int64_t k = int64_t(y) - r; k <= int64_t(y) + r; ++k) s += tapOf(k);
                // The rows just outside the box count with the fraction q, so the blur grows
                // smoothly between whole radii.
                const int32_t e = tapOf(int64_t(y) - r - 1) + tapOf(int64_t(y) + r + 1);
                // Adding 0.5 before truncating rounds non-negative results to nearest. With the
                // 2.5-pixel radius, a flat colour 10 gives (2560 * 0.5 + 6400) / 768 = 10.
                const int32_t t = truncToInt((float(e) * q + float(s)) * n + 0.5f);
                const int32_t v = std::clamp(t, -32768, 32767);
                put(dst, x, y, c, grey ? uint32_t(v) & 0xFFFF : uint32_t(std::clamp(v, 0, 255)));
            }
}

void rowShearTiles(uint32_t opcode, const RowShearParams& p, const ImageBuffer* srcImg, ImageBuffer* dst, uint32_t tx,
                   uint32_t ty) {
    // Row shears wrap on both axes and take no option bits.
    const Source src{srcImg, true, true};
    const uint32_t channels = src.grey() ? 1 : 4;
    for (uint32_t y = ty * 16; y < ty * 16 + 16; ++y)
        for (uint32_t x = tx * 16; x < tx * 16 + 16; ++x)
            for (uint32_t c = 0; c < channels; ++c) {
                // The integer shear compares the slope with plain 1, not with 65536, and any other
                // value shears the opposite way: pixel (3, 5) reads column 8 or column -2, which
                // wraps. The transposed form reads source row x, starting from column y.
                int32_t v;
                if (opcode == OpRowShearInteger)
                    v = src.at(p.slope == 1 ? int64_t(x) + y : int64_t(x) - y, y, c);
                else if (p.transpose)
                    v = src.tap(int64_t(y) * 65536 + int64_t(x) * p.slope, x, c, 1);
                else
                    v = src.tap(int64_t(x) * 65536 + int64_t(y) * p.slope, y, c, 1);
                put(dst, x, y, c, uint32_t(v));
            }
}

template <uint32_t Opcode>
void shearedReferenceKernel(KernelFrame* fr) {
    if (fr->mode != ModeBand && fr->mode != ModeInline) return;
    KernelJob* job = fr->job;
    const bool threeTap = Opcode == OpShearedThreeTapL16 || Opcode == OpShearedThreeTapRgba;
    // Inline mode covers the whole target; shearedColumns cuts the open end to its width.
    const uint32_t x0 = fr->mode == ModeBand ? fr->x0 : 0, x1 = fr->mode == ModeBand ? fr->x1 : UINT32_MAX;
    // Operands that don't fit give zeroed columns instead of leaving old pixels in the target.
    if (!shearimpl::shearedOperandsFit(job->target, job->source1, formatOf(Opcode), threeTap)) {
        blurimpl::zeroTileColumns(job->target, x0, x1);
        return;
    }
    ShearedBlurParams p;
    memcpy(&p, job->params, sizeof p);
    shearedColumns(Opcode, p, job->jobOptions, job->source1, job->target, x0, x1);
}

template <uint32_t Opcode>
void rowShearReferenceKernel(KernelFrame* fr) {
    if (fr->mode != ModeTile) return;
    KernelJob* job = fr->job;
    RowShearParams p;
    memcpy(&p, job->params, sizeof p);
    // Cleared before the operand check, which would otherwise expect swapped sides.
    if (Opcode == OpRowShearInteger) p.transpose = 0;
    ImageBuffer* dst = job->target;
    if (!shearimpl::rowShearOperandsFit(dst, job->source1, formatOf(Opcode), p.transpose != 0)) {
        // 256 pixels in bits, then bytes: L16 gives 256 << 4 >> 3 = 512.
        if (fr->targetTile && dst->data) memset(fr->targetTile, 0, size_t(256) << log2Bpp(dst) >> 3);
        return;
    }
    rowShearTiles(Opcode, p, job->source1, dst, fr->tileX, fr->tileY);
}

constexpr KernelEntry noop{noopKernel};

}  // namespace

void shearedBlurReference(uint32_t opcode, const ShearedBlurParams& p, uint32_t jobOptions, const ImageBuffer* src,
                          ImageBuffer* dst) {
    const bool threeTap = opcode == OpShearedThreeTapL16 || opcode == OpShearedThreeTapRgba;
    if (!shearimpl::shearedOperandsFit(dst, src, formatOf(opcode), threeTap)) {
        blurimpl::zeroTileColumns(dst, 0, UINT32_MAX);
        return;
    }
    shearedColumns(opcode, p, jobOptions, src, dst, 0, UINT32_MAX);
}

void rowShearReference(uint32_t opcode, const RowShearParams& given, const ImageBuffer* src, ImageBuffer* dst) {
    RowShearParams p = given;
    if (opcode == OpRowShearInteger) p.transpose = 0;
    if (!shearimpl::rowShearOperandsFit(dst, src, formatOf(opcode), p.transpose != 0)) {
        blurimpl::zeroTileColumns(dst, 0, UINT32_MAX);
        return;
    }
    for (uint32_t ty = 0; ty < (1u << (dst->log2Height - 4)); ++ty)
        for (uint32_t tx = 0; tx < (1u << (dst->log2Width - 4)); ++tx) rowShearTiles(opcode, p, src, dst, tx, ty);
}

const KernelEntry kFamily4Scalar[6] = {
    noop, {shearedReferenceKernel<OpShearedBoxL16>}, {shearedReferenceKernel<OpShearedBoxRgba>},
    noop, {shearedReferenceKernel<OpShearedThreeTapL16>}, {shearedReferenceKernel<OpShearedThreeTapRgba>},
};
// The integer shear has an L16 entry only, matching the planner, which picks that path for no
// other format.
const KernelEntry kFamily25Scalar[6] = {
    noop, {rowShearReferenceKernel<OpRowShearL16>}, {rowShearReferenceKernel<OpRowShearRgba>},
    noop, {rowShearReferenceKernel<OpRowShearInteger>}, noop,
};

}  // namespace morva
