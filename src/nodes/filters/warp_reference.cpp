// Plain scalar statement of the gradient warp, pixel by pixel: the readable form of the arithmetic
// the SSE2 kernels must reproduce bit for bit.
#include <cstdint>

#include "nodes/filters/warp.h"
#include "nodes/filters/warp_common.h"

namespace morva {

using namespace warp;

namespace {

int32_t sat16Trunc(float v) {
    float m = v < 32767.0f ? v : 32767.0f;
    m = m > -32768.0f ? m : -32768.0f;
    return int32_t(m);
}

// One sample coordinate in 1/16 pixel to a whole pixel: clamped to 0 .. 16 size - 17 (so the last
// column or row is never reached) or wrapped.
uint32_t samplePixel(int32_t pos, uint32_t size, bool clamp) {
    if (clamp) {
        const int32_t hi = int32_t(16 * size) - 17;
        if (pos < 0) pos = 0;
        if (pos > hi) pos = hi;
        return uint32_t(pos >> 4);
    }
    return uint32_t(pos >> 4) & (size - 1);
}

template <bool Colour>
void warpReference(KernelFrame* f) {
    const GradientWarpParams* p;
    Band b;
    if (!bandToCompute(f, gradientWarpPrepare, p, b)) return;
    const KernelJob* job = f->job;
    const ImageBuffer* t = job->target;
    const uint32_t lw = t->log2Width, w = 1u << lw, h = 1u << t->log2Height;
    const uint16_t* map = reinterpret_cast<const uint16_t*>(job->source2->data);
    const uint8_t* image = job->source1->data;
    auto height = [&](uint32_t x, uint32_t y) { return map[pixelIndex(x, y, lw)]; };

    for (uint32_t y = 16 * b.y0; y < 16 * b.y1; ++y)
        for (uint32_t x = 16 * b.x0; x < 16 * b.x1; ++x) {
            // backward differences; at a clamped border the neighbour is the pixel itself
            const uint32_t xl = (p->clampX && x == 0) ? x : (x - 1) & (w - 1);
            const uint32_t yu = (p->clampY && y == 0) ? y : (y - 1) & (h - 1);
            const int32_t dx = int16_t(uint16_t(height(x, y) - height(xl, y)));
            const int32_t dy = int16_t(uint16_t(height(x, y) - height(x, yu)));
            const float fdx = float(dx), fdy = float(dy);
            const float c = p->tamed[2], s = p->tamed[3];
            const int32_t J = sat16Trunc((fdx * c - fdy * s) * p->tamed[0]);
            const int32_t K = sat16Trunc((fdx * s + fdy * c) * p->tamed[1]);
            const int32_t DJ = (J * -26214) >> 16;
            const int32_t DK = (K * -26214) >> 16;
            uint32_t sum[4] = {0, 0, 0, 0};
            for (int32_t k = 0; k < 6; ++k) {
                const uint32_t sx = samplePixel(int32_t(16 * x + 9) + J + k * DJ, w, p->clampX);
                const uint32_t sy = samplePixel(int32_t(16 * y + 9) + K + k * DK, h, p->clampY);
                const size_t at = pixelIndex(sx, sy, lw);
                if (Colour) {
                    for (int ch = 0; ch < 4; ++ch) sum[ch] += image[4 * at + ch];
                } else {
                    sum[0] += rd16(image + 2 * at);
                }
            }
            uint8_t* out = t->data + pixelIndex(x, y, lw) * (Colour ? 4 : 2);
            if (Colour) {
                for (int ch = 0; ch < 4; ++ch) out[ch] = uint8_t((sum[ch] * 10923) >> 16);
            } else {
                const uint16_t v = uint16_t((uint64_t(sum[0] >> 2) * 43690) >> 16);
                memcpy(out, &v, 2);
            }
        }
}

}  // namespace

void gradientWarpGreyReference(KernelFrame* f) { warpReference<false>(f); }
void gradientWarpColourReference(KernelFrame* f) { warpReference<true>(f); }

}  // namespace morva
