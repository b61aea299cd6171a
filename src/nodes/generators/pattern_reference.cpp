// Family 12 written plainly, one pixel at a time: the shape values straight from their formulas and
// the combining rules. The SSE2 kernels give the same bits; tests hold them to it. min / max follow
// the processor's rule (the second operand when either is NaN) so NaN lanes end the same way.
#include <cmath>
#include <cstring>

#include "engine/image.h"
#include "nodes/generators/pattern.h"
#include "nodes/generators/pattern_internal.h"

namespace morva {

namespace {

float mn(float a, float b) { return a < b ? a : b; }
float mx(float a, float b) { return a > b ? a : b; }
float clamp01(float a) { return mn(mx(a, 0.0f), 1.0f); }
float smooth(float x) { return x * x * (3.0f - 2.0f * x); }
float bell(float c) {
    const float t = (((c - 4.0f) * c + 6.0f) * c - 4.0f) * c + 1.0f;
    return mx(t, 0.0f);
}
// x - trunc(x) for every float: values of 2^23 and more are whole already.
float fractTrunc(float x) {
    const float t = std::fabs(x) < 8388608.0f ? float(int32_t(x)) : x;
    return x - t;
}

}  // namespace

float shapeValueRef(uint32_t n, float u, float v, float e) {
    const float au = std::fabs(u), av = std::fabs(v);
    const float rr = u * u + v * v;
    const float c = mn(rr, 1.0f);
    const float r = mn(std::sqrt(rr), 1.0f);
    const float m = mx(au, av);
    const float q = mn(m, 1.0f);
    switch (n) {
    case 0: return m <= 1.0f ? 1.0f : 0.0f;
    case 1: return rr <= 1.0f ? 1.0f : 0.0f;
    case 2: return 1.0f - c;
    case 3: return bell(c);
    case 4: {
        const float g = 16.0f * c;
        const int32_t k = int32_t(g);
        const float f = g - float(k);
        const float p = ((-0.0395923f * f + 0.2312491f) * f - 0.6916566f) * f + 1.0f;
        uint32_t bits = uint32_t(127 - k) << 23;
        float scale;
        memcpy(&scale, &bits, 4);
        return mx(p * scale - 1.52587891e-05f, 0.0f);
    }
    case 5: {
        const float w = 1.0f - r, w2 = w * w;
        return w2 * w2;
    }
    case 6: return 1.0f - q;
    case 7: {
        const float k = 1.0f / (e + 4.8828125e-04f);
        return smooth(clamp01((1.0f - au) * k)) * smooth(clamp01((1.0f - av) * k));
    }
    case 8: return m <= 1.0f ? (1.0f + u) * (0.5f - 0.5f * e) : 0.0f;
    case 9: {
        // Rings inside the paraboloid: a wave along the radius with 6 e + 1.5 periods.
        const float t = r * (6.0f * e + 1.5f);
        const float x = 2.0f * fractTrunc(t) - 1.0f;
        const float x2 = x * x - 1.0f;
        return (1.0f - c) * (x2 * (0.22393668f * x2 - 0.7760633f));
    }
    case 10: {
        const float d = clamp01(u / (1.0f - e + 4.8828125e-04f));
        return bell(c) * (1.0f - smooth(d));
    }
    case 11: {
        // A bell squared off towards the square's edges.
        const float a = 1.0f - mn(au, 1.0f), b = 1.0f - mn(av, 1.0f);
        return bell(c) * (a * a) * (b * b);
    }
    case 12: {
        // A bump along u peaking where t = 2/3, fading over the outer third of the radius.
        const float k = 0.5f / (1.0f - e + 4.8828125e-04f);
        const float t = clamp01(0.5f + u * k);
        return 6.75f * t * t * (1.0f - t) * clamp01(3.0f + -3.0f * r);
    }
    case 13: {
        // Capsule: a segment of half length 0.77 e with a round end, edge falloff of slope -20.
        const float d = mx(au - 0.77f * e, 0.0f);
        return clamp01((d * d + v * v) * -20.0f + 20.0f);
    }
    case 14: return 1.0f - r;
    default: return 0.0f;
    }
}

namespace {

using namespace pattern_detail;

// Pixels of primitive p inside the band, in rows, with (u, v) as the kernels step them.
template <class Fn>
void forEachPixel(const PatternPrimitive& p, const BandTarget& t, Fn&& fn) {
    int32_t xs, xe;
    if (!bandSpan(p, t, xs, xe)) return;
    for (int32_t y = p.y0; y <= p.y1; ++y) {
        const float fy = float(y - p.y0);
        const float uRow = p.uStart + fy * p.uy, vRow = p.vStart + fy * p.vy;
        for (int32_t x = xs; x < xe; ++x) {
            const float fx = float(x - p.x0);
            fn(x, y, uRow + fx * p.ux, vRow + fx * p.vx);
        }
    }
}

int32_t sat16(int32_t v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; }

void shapeRef(KernelFrame* f, uint32_t blend, bool colour) {
    const PatternDrawParams& dp = *reinterpret_cast<const PatternDrawParams*>(f->job->params);
    const BandTarget t = bandTarget(f->job->target, dp);
    if (!t.data) return;
    for (const PatternPrimitive* p = dp.first; p < dp.end; ++p) {
        const PrimitiveColour pc = primitiveColour(*p);
        forEachPixel(*p, t, [&](int32_t x, int32_t y, float u, float v) {
            const float s = clamp01(shapeValueRef(dp.shape, u, v, p->e));
            uint8_t* px = t.pixel(x, y);
            if (!colour) {
                int16_t d;
                memcpy(&d, px, 2);
                const int32_t val = int32_t(mn(mx(s * pc.grey, -32768.0f), 32767.0f));
                int32_t out = blend ? (val > d ? val : d) : sat16(d + val);
                if (out < 0) out = 0;
                const int16_t o = int16_t(out);
                memcpy(px, &o, 2);
            } else if (!blend) {
                for (int c = 0; c < 4; ++c) {
                    const int32_t add = int32_t(s * pc.byteScale[c] + 0.5f);
                    const int32_t o = px[c] + add;
                    px[c] = uint8_t(o > 255 ? 255 : o);
                }
            } else {
                const int32_t a = int32_t(clamp01(s * pc.alpha) * 32767.0f + 0.5f);
                for (int c = 0; c < 4; ++c) {
                    const int32_t d = px[c];
                    px[c] = uint8_t(d + (((pc.source[c] - d) * a + 16384) >> 15));
                }
            }
        });
    }
}

void greyAddRef(KernelFrame* f) { shapeRef(f, 0, false); }
void greyMaxRef(KernelFrame* f) { shapeRef(f, 1, false); }
void colourAddRef(KernelFrame* f) { shapeRef(f, 0, true); }
void colourOverRef(KernelFrame* f) { shapeRef(f, 1, true); }

}  // namespace

const KernelEntry kFamily12Scalar[10] = {
    {greyAddRef},   {greyMaxRef},       {colourAddRef}, {colourOverRef},    {imageNearestGrey},
    {noopKernel},   {imageNearestColour}, {imageBilinearGrey}, {noopKernel}, {imageBilinearColour},
};

}  // namespace morva
