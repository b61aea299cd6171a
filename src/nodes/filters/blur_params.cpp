// Radius arithmetic and the parameter words of column box blur jobs.
#include <cmath>
#include <cstring>

#include "core/float_bits.h"
#include "nodes/filters/blur.h"

namespace morva {

// The result counts in 1/256 pixel, which is how columnBlurJob splits it, so the cap of
// 2^(log2Size + 7) is half the image side. With log2Size 8 and a product of 2, x is 512 - 127.5 =
// 384.5 and the radius 384, one and a half pixels.
uint32_t blurRadius(uint32_t log2Size, float intensity, float amount) {
    if (log2Size > 14) log2Size = 14;
    const float cap = float(1u << (log2Size + 7));
    const float x = intensity * amount * float(1u << log2Size) - 127.5f;
    // Written so that NaN falls to 0 like a negative product.
    if (!(x > 0.0f)) return 0;
    if (x >= cap) return uint32_t(cap);
    return uint32_t(x);
}

ColumnBlurJob columnBlurJob(uint32_t radius, uint32_t format) {
    ColumnBlurJob j{};
    const bool rgba = format == FormatRGBA8;
    const double span = 2.0 * double(radius) + 256.0;
    const uint32_t r = radius >> 8, frac = radius & 0xFF;
    if (radius <= 256) {
        // 16776960 is 65535 * 256, so c is the centre row's share of 65535 and the remainder
        // weighs the average of the two neighbours. Radius 256 gives 21845 and 43690, a third for
        // each of the three rows.
        const uint32_t c = uint32_t(16776960.0 / span + 0.5);
        j.opcode = rgba ? OpColumnThreeTapRgba : OpColumnThreeTapL16;
        j.params.words[1] = c;
        j.params.words[2] = 65535 - c;
        return j;
    }
    j.opcode = rgba ? OpColumnBoxRgba : OpColumnBoxL16;
    j.params.words[0] = r;
    if (!rgba) {
        j.params.words[1] = bitsOf(256.0f / float(2 * radius + 256));
        j.params.words[2] = bitsOf(float(frac) / 256.0f);
    } else if (radius <= 32767) {
        // The numerator lies slightly above 2^25 to make up for truncation in the kernel. At
        // radius 512 the weight is 26317, and five rows of 255 give (1275 * 26317 >> 16) >> 1 =
        // 255; an exact 26214 would give 254.
        j.params.words[1] = uint32_t(33686020.0 / span + 0.5);
        j.params.words[2] = uint32_t(double(frac) * 65793.01 / (double(radius) + 128.0) + 0.5);
    } else {
        // From here on words[1] holds float bits and the fraction is dropped, so this split must
        // agree with the kernel's own test on r.
        j.params.words[1] = bitsOf(1.0f / float(2 * r + 1));
    }
    return j;
}

namespace blurimpl {

bool columnOperandsFit(const ImageBuffer* target, const ImageBuffer* source, uint32_t format) {
    if (!target || !source || !target->data || !source->data) return false;
    if (isHostForm(target) || isHostForm(source)) return false;
    if (imageFormat(target) != format || imageFormat(source) != format) return false;
    if (target->log2Width != source->log2Width || target->log2Height != source->log2Height) return false;
    return target->log2Width >= 4 && target->log2Height >= 4 && target->log2Width <= 14 && target->log2Height <= 14;
}

void zeroTileColumns(ImageBuffer* img, uint32_t x0, uint32_t x1) {
    if (!img || !img->data || img->log2Width < 4 || img->log2Height < 4 || isHostForm(img)) return;
    const uint32_t cols = 1u << (img->log2Width - 4), rows = 1u << (img->log2Height - 4);
    // Callers pass UINT32_MAX to mean up to the right edge.
    if (x1 > cols) x1 = cols;
    const size_t tileBytes = size_t(256) << log2Bpp(img) >> 3;
    for (uint32_t ty = 0; ty < rows; ++ty)
        for (uint32_t tx = x0; tx < x1; ++tx) memset(tileAddress(img, tx, ty), 0, tileBytes);
}

}  // namespace blurimpl

}  // namespace morva
