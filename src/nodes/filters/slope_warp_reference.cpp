// Plain scalar statement of the slope warp, pixel by pixel and channel by channel: what the SSE2
// kernels must reproduce bit for bit.
#include <cstdint>

#include "nodes/filters/slope_warp.h"
#include "nodes/filters/warp_common.h"

namespace morva {

using namespace warp;

namespace {

// trunc(v) with v first held to the range whose sum with a pixel position stays in 32 bits.
int32_t truncHeld(float v) {
    float m = v < kSlopeProductLimit ? v : kSlopeProductLimit;
    m = m > -kSlopeProductLimit ? m : -kSlopeProductLimit;
    return int32_t(m);
}

uint32_t avg(uint32_t a, uint32_t b) { return (a + b + 1) >> 1; }

// Binary subdivision between lo and hi by bits 3, 2 and 1 of the fraction.
uint32_t subdivide(uint32_t lo, uint32_t hi, uint32_t frac) {
    for (uint32_t bit = 8; bit >= 2; bit >>= 1) {
        const uint32_t m = avg(lo, hi);
        if (frac & bit) lo = m;
        else hi = m;
    }
    return lo;
}

template <bool Colour>
void slopeReference(KernelFrame* f) {
    const SlopeWarpParams* p;
    Band b;
    if (!bandToCompute(f, slopeWarpPrepare, p, b)) return;
    const KernelJob* job = f->job;
    const ImageBuffer* t = job->target;
    const ImageBuffer* in = job->source1;
    const ImageBuffer* mapImg = job->source2;
    const uint32_t w1 = 1u << in->log2Width, h1 = 1u << in->log2Height;
    const uint32_t w2 = 1u << mapImg->log2Width, h2 = 1u << mapImg->log2Height;
    const uint16_t* map = reinterpret_cast<const uint16_t*>(mapImg->data);
    auto h = [&](uint32_t x, uint32_t y) {
        return int32_t(map[pixelIndex(x & (w2 - 1), y & (h2 - 1), mapImg->log2Width)]);
    };
    auto sample = [&](uint32_t x, uint32_t y, int ch) -> uint32_t {
        const size_t at = pixelIndex(x & (w1 - 1), y & (h1 - 1), in->log2Width);
        return Colour ? in->data[4 * at + ch] : rd16(in->data + 2 * at);
    };

    for (uint32_t y = 16 * b.y0; y < 16 * b.y1; ++y)
        for (uint32_t x = 16 * b.x0; x < 16 * b.x1; ++x) {
            const int32_t dx = h(x, y) - ((p->clampX && x == 0) ? h(x, y) : h(x - 1, y));
            const int32_t dy = h(x, y) - ((p->clampY && y == 0) ? h(x, y) : h(x, y - 1));
            int32_t px = int32_t(16 * x + 1) + truncHeld(float(dx) * p->ax4[0]);
            int32_t py = int32_t(16 * y + 1) + truncHeld(float(dy) * p->ay4[0]);
            if (p->clampX) px = px < 0 ? 0 : px > int32_t(16 * w1 - 17) ? int32_t(16 * w1 - 17) : px;
            if (p->clampY) py = py < 0 ? 0 : py > int32_t(16 * h1 - 17) ? int32_t(16 * h1 - 17) : py;
            const uint32_t xi = uint32_t(px >> 4), fx = uint32_t(px) & 15;
            const uint32_t yi = uint32_t(py >> 4), fy = uint32_t(py) & 15;
            uint8_t* out = t->data + pixelIndex(x, y, t->log2Width) * (Colour ? 4 : 2);
            for (int ch = 0; ch < (Colour ? 4 : 1); ++ch) {
                const uint32_t top = subdivide(sample(xi, yi, ch), sample(xi + 1, yi, ch), fx);
                const uint32_t bottom = subdivide(sample(xi, yi + 1, ch), sample(xi + 1, yi + 1, ch), fx);
                const uint32_t v = subdivide(top, bottom, fy);
                if (Colour) {
                    out[ch] = uint8_t(v);
                } else {
                    const uint16_t v16 = uint16_t(v);
                    memcpy(out, &v16, 2);
                }
            }
        }
}

}  // namespace

void slopeWarpGreyReference(KernelFrame* f) { slopeReference<false>(f); }
void slopeWarpColourReference(KernelFrame* f) { slopeReference<true>(f); }

}  // namespace morva
