// Family 29 written pixel by pixel straight from the formulas: what the SSE2 kernels are tested
// against. It reads the canvas through the job's source image and needs no prepare call.
#include <cstring>

#include "format/tiled.h"
#include "nodes/generators/text.h"

namespace morva {

namespace {

// Capping at 0x7FFF keeps the later shift by 7 inside a byte: 0x7FFF gives 255, while an uncapped
// 0x7FFF + 64 would give 256 and spill into the next channel.
uint32_t sat15(uint32_t v) { return v > 0x7FFF ? 0x7FFF : v; }

template <uint32_t Variant>
void referenceKernel(KernelFrame* f) {
    if (f->mode != ModeTile) return;
    KernelJob* job = f->job;
    const TextJobParams* p = jobParams<TextJobParams>(job);
    const bool grey = Variant == TextGreyUniform || Variant == TextGreyImage;
    const bool image = Variant == TextColourImage || Variant == TextGreyImage;
    const ImageBuffer* canvas = job->source2;
    const uint32_t stride = 1u << canvas->log2Width;
    const int32_t tx = int32_t(f->tileX), ty = int32_t(f->tileY);
    // The rect is in tiles and half-open. A canvas without data counts as outside everywhere, so
    // the whole tile becomes background.
    const bool inside = canvas->data && tx >= p->rect[0] && tx < p->rect[2] && ty >= p->rect[1] && ty < p->rect[3];
    auto* out16 = reinterpret_cast<uint16_t*>(f->targetTile);
    auto* out32 = reinterpret_cast<uint32_t*>(f->targetTile);
    const auto* bg16 = reinterpret_cast<const uint16_t*>(f->source1Tile);
    const auto* bg32 = reinterpret_cast<const uint32_t*>(f->source1Tile);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            const uint32_t i = pixelInTile(x, y);
            // Image variants with no source tile fall back to 0, not to the background parameter.
            uint32_t bgPixel = image ? (bg16 ? (grey ? bg16[i] : bg32[i]) : 0) : p->background;
            if (!inside) {
                if (grey) out16[i] = uint16_t(bgPixel);
                else out32[i] = bgPixel;
                continue;
            }
            const int32_t px = tx * 16 + int32_t(x), py = ty * 16 + int32_t(y);
            // The canvas starts at the rect's top left corner, so the rect origin is subtracted in
            // pixels. With rect[0] = 2, tile 3 and x = 5, px is 53 and the canvas column is 21.
            const uint32_t k = canvas->data[size_t(py - 16 * p->rect[1]) * stride + size_t(px - 16 * p->rect[0])];
            const uint32_t K = k * 257;
            if (grey) {
                out16[i] = uint16_t(textMix(K, bgPixel & 0x7FFF, p->text & 0x7FFF));
            } else if (Variant == TextColourUniform) {
                uint32_t e = 0;
                for (int c = 0; c < 4; ++c) {
                    uint32_t B = expand15((bgPixel >> (8 * c)) & 255), F = expand15((p->text >> (8 * c)) & 255);
                    e |= (sat15(textMix(K, B, F) + 64) >> 7) << (8 * c);
                }
                out32[i] = e;
            } else {
                const uint32_t A = p->text >> 24;
                // The text alpha scales the coverage. For A = 255 the factor is 32768, so K =
                // 65535 gives kq = 32767, and the next line widens that back to 65535; for A = 0
                // the result is 0. The largest product still fits in 32 bits.
                const uint32_t kq = (K * (128 * A + (A >> 1) + 1)) >> 16;
                const uint32_t Kq = ((kq << 1) | (kq >> 14)) & 0xFFFF;
                uint32_t e = 0;
                for (int c = 0; c < 4; ++c) {
                    uint32_t B = expand15((bgPixel >> (8 * c)) & 255);
                    // Alpha mixes towards full opacity, because the text's own alpha is already
                    // part of Kq.
                    uint32_t F = c == 3 ? 0x7FFF : expand15((p->text >> (8 * c)) & 255);
                    e |= (sat15(textMix(Kq, B, F) + 64) >> 7) << (8 * c);
                }
                out32[i] = e;
            }
        }
}

}  // namespace

// The position in the table is the Variant value, so the order must follow the Text constants the
// kernel compares against.
const KernelEntry kFamily29Reference[4] = {
    {referenceKernel<0>}, {referenceKernel<1>}, {referenceKernel<2>}, {referenceKernel<3>}};

}  // namespace morva
