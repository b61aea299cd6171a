// Scalar references of the column box blur kernels, written straight from the formulas: every output
// pixel sums its own window. The registry-shaped table runs them as band kernels so that the node can
// be rendered with them too.
#include <algorithm>
#include <cstring>

#include "core/float_bits.h"
#include "format/tiled.h"
#include "nodes/filters/blur.h"

namespace morva {
namespace {

// Both operands must fit in 16 bits; only then does the product fit in 32, the largest being 65535
// * 65535.
uint32_t mulhi(uint32_t a, uint32_t b) { return (a * b) >> 16; }
uint32_t avg(uint32_t a, uint32_t b) { return (a + b + 1) >> 1; }

struct Plane {
    const ImageBuffer* img;
    bool wrap;
    uint32_t h;
    // Channel c of pixel (x, row k), rows wrapped or clamped.
    uint32_t at(uint32_t x, int64_t k, uint32_t c) const {
        // Every row number goes through edgeRow, so callers may pass rows above or below the
        // image.
        const uint32_t y = blurimpl::edgeRow(k, h, wrap);
        const size_t i = tiledPixelIndex(x, y, img->log2Width);
        if (imageFormat(img) == FormatL16) {
            uint16_t v;
            memcpy(&v, img->data + 2 * i, 2);
            return v;
        }
        return img->data[4 * i + c];
    }
};

void put(ImageBuffer* dst, uint32_t x, uint32_t y, uint32_t c, uint32_t v) {
    const size_t i = tiledPixelIndex(x, y, dst->log2Width);
    if (imageFormat(dst) == FormatL16) {
        const uint16_t s = uint16_t(v);
        memcpy(dst->data + 2 * i, &s, 2);
    } else {
        dst->data[4 * i + c] = uint8_t(v);
    }
}

// Computes one channel of one output pixel from the source alone, reading p.words as columnBlurJob
// packed them for the same opcode. The three-tap cases return before the window sum and ignore
// words[0].
uint32_t pixelOut(uint32_t opcode, const ColumnBlurParams& p, const Plane& src, uint32_t x, int64_t y, uint32_t c) {
    const uint32_t r = std::min(p.words[0], ColumnBoxMaxRadius);
    switch (opcode) {
    case OpColumnThreeTapL16: {
        // 16-bit lanes: the +1 wraps like the kernel's.
        const uint32_t a = (src.at(x, y - 1, c) + 1) & 0xFFFF, b = (src.at(x, y + 1, c) + 1) & 0xFFFF;
        // The two weights add up to 65535, not 65536, so without the +1 a flat area would darken.
        // For 1000 at radius 256, mulhi(1001, 43690) + mulhi(1001, 21845) is 667 + 333 = 1000.
        const uint32_t m = (src.at(x, y, c) + 1) & 0xFFFF;
        return std::min(mulhi(avg(a, b), p.words[2] & 0xFFFF) + mulhi(m, p.words[1] & 0xFFFF), 65535u);
    }
    case OpColumnThreeTapRgba: {
        // Multiplying by 257 stretches a byte over 16 bits, 255 becoming 65535, so that the final
        // shift by 8 brings back a byte.
        const uint32_t a = src.at(x, y - 1, c) * 257, b = src.at(x, y + 1, c) * 257, m = src.at(x, y, c) * 257;
        const uint32_t t = std::min(mulhi(avg(a, b), p.words[2] & 0xFFFF) + mulhi(m, p.words[1] & 0xFFFF), 65535u);
        return t >> 8;
    }
    default:
        break;
    }
    int64_t s = 0;
    for (int64_t k = -int64_t(r); k <= int64_t(r); ++k) s += src.at(x, y + k, c);
    // The rows just outside the full window, which count only by the fractional part of the
    // radius.
    const int64_t e = int64_t(src.at(x, y - r - 1, c)) + src.at(x, y + r + 1, c);
    if (opcode == OpColumnBoxL16) {
        const float n = floatOf(p.words[1]), q = floatOf(p.words[2]);
        // At radius 640 r is 2, q is 0.5 and n is 1/6. Rows of 1000 give s = 5000 and e = 2000, so
        // v is (1000 + 5000) / 6 + 0.5 and truncates to 1000.
        const float v = (float(int32_t(e)) * q + float(int32_t(s))) * n + 0.5f;
        // Truncation, then signed 16-bit saturation; NaN and out-of-range values truncate to
        // INT32_MIN as the processor's conversion does.
        int32_t t = (v >= -2147483648.0f && v < 2147483648.0f) ? int32_t(v) : INT32_MIN;
        return uint32_t(std::clamp(t, -32768, 32767)) & 0xFFFF;
    }
    if (r <= ColumnBoxIntegerLimit) {
        // The sums are cut to 16 bits to match word lanes. For r up to 127 nothing is lost, since
        // 255 rows of 255 add up to 65025.
        const uint32_t s16 = uint32_t(s) & 0xFFFF, e16 = uint32_t(e) & 0xFFFF;
        const uint32_t v = ((mulhi(s16, p.words[1] & 0xFFFF) + mulhi(e16, p.words[2] & 0xFFFF)) & 0xFFFF) >> 1;
        return std::min(v, 255u);
    }
    // Large radii weigh whole rows only; e and words[2] play no part.
    const float v = float(int32_t(s)) * floatOf(p.words[1]) + 0.5f;
    int32_t t = (v >= -2147483648.0f && v < 2147483648.0f) ? int32_t(v) : INT32_MIN;
    return uint32_t(std::clamp(std::clamp(t, -32768, 32767), 0, 255));
}

uint32_t formatOf(uint32_t opcode) {
    return (opcode == OpColumnBoxL16 || opcode == OpColumnThreeTapL16) ? FormatL16 : FormatRGBA8;
}

// x0 and x1 count tile columns of 16 pixels. The target must not share pixels with the source,
// because later rows still read source rows above them.
void referenceColumns(uint32_t opcode, const ColumnBlurParams& p, uint32_t jobOptions, const ImageBuffer* src,
                      ImageBuffer* dst, uint32_t x0, uint32_t x1) {
    const uint32_t w = 1u << dst->log2Width, h = 1u << dst->log2Height;
    const Plane plane{src, (jobOptions & ColumnNoWrap) == 0, h};
    const uint32_t channels = formatOf(opcode) == FormatL16 ? 1 : 4;
    // An x1 of UINT32_MAX wraps to 4294967280 here, still above the width, so std::min picks w.
    for (uint32_t x = x0 * 16; x < std::min(x1 * 16, w); ++x)
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t c = 0; c < channels; ++c) put(dst, x, y, c, pixelOut(opcode, p, plane, x, y, c));
}

template <uint32_t Opcode>
void referenceKernel(KernelFrame* fr) {
    if (fr->mode != ModeBand && fr->mode != ModeInline) return;
    KernelJob* job = fr->job;
    uint32_t x0 = fr->mode == ModeBand ? fr->x0 : 0, x1 = fr->mode == ModeBand ? fr->x1 : UINT32_MAX;
    // This check comes before any pixel access. Operands that do not fit leave the covered columns
    // zeroed instead of holding old contents.
    if (!blurimpl::columnOperandsFit(job->target, job->source1, formatOf(Opcode))) {
        blurimpl::zeroTileColumns(job->target, x0, x1);
        return;
    }
    ColumnBlurParams p;
    memcpy(&p, job->params, sizeof p);
    referenceColumns(Opcode, p, job->jobOptions, job->source1, job->target, x0, x1);
}

constexpr KernelEntry noop{noopKernel};

}  // namespace

void columnBlurReference(uint32_t opcode, const ColumnBlurParams& p, uint32_t jobOptions, const ImageBuffer* src,
                         ImageBuffer* dst) {
    if (!blurimpl::columnOperandsFit(dst, src, formatOf(opcode))) {
        blurimpl::zeroTileColumns(dst, 0, UINT32_MAX);
        return;
    }
    // Takes the same path as the inline kernel mode, over the full width, without needing a
    // KernelFrame.
    referenceColumns(opcode, p, jobOptions, src, dst, 0, UINT32_MAX);
}

const KernelEntry kFamily1Scalar[12] = {
    noop, noop, noop, noop, noop, {referenceKernel<OpColumnBoxL16>}, {referenceKernel<OpColumnBoxRgba>},
    noop, noop, {referenceKernel<OpColumnThreeTapL16>}, {referenceKernel<OpColumnThreeTapRgba>}, noop,
};

}  // namespace morva
