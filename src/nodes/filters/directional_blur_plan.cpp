// The directional blur's reduction of an angle to column work, and its parameter words.
#include <cmath>
#include <cstring>

#include "nodes/filters/directional_blur.h"

namespace morva {

ShearedBlurParams shearedBlurParams(uint32_t radius, uint32_t format, int32_t slope) {
    ShearedBlurParams p{};
    p.r = radius >> 8;
    p.slope = slope;
    if (format == FormatRGBA8) {
        p.norm = uint32_t(16776960.0 / (2.0 * double(radius) + 256.0) + 0.5);
        p.edge = ((radius & 0xFF) + 1) << 8;
    } else {
        const float n = 256.0f / float(2 * radius + 256), q = float(radius & 0xFF) / 256.0f;
        memcpy(&p.norm, &n, 4);
        memcpy(&p.edge, &q, 4);
    }
    return p;
}

namespace {

// A non-negative finite extent factor: NaN and negatives become 0.
float positive(float v) { return v > 0.0f ? v : 0.0f; }
float finiteOrZero(float v) { return std::isfinite(v) ? v : 0.0f; }

}  // namespace

DirectionalPlan planDirectionalBlur(uint32_t log2W, uint32_t log2H, uint32_t format, uint32_t tiling,
                                    const float intensity[2], float amount, float angle) {
    DirectionalPlan plan{};
    plan.path = DirectionalPath::PassThrough;
    uint32_t a = log2W, d = log2H;
    const float theta = angle * 6.28318531f;
    const float k = amount / 256.0f;
    // An infinite extent is capped by the radius limit below; NaN (inf * 0, a NaN angle) means none.
    float ex = positive(k * intensity[0] - 0.5f / float(1u << a)) * std::cos(theta);
    float ey = positive(k * intensity[1] - 0.5f / float(1u << d)) * std::sin(theta);
    if (std::isnan(ex)) ex = 0.0f;
    if (std::isnan(ey)) ey = 0.0f;
    const float gx = std::fabs(ex * float(1u << a)), gy = std::fabs(ey * float(1u << d));
    if (!(gx >= 1e-5f) && !(gy >= 1e-5f)) return plan;

    const bool horizontal = std::fabs(ex) > std::fabs(ey);
    bool wrapAcross = (tiling & 1) != 0, wrapAlong = (tiling & 2) != 0;
    if (horizontal) {
        const uint32_t t = a;
        a = d;
        d = t;
        const bool b = wrapAcross;
        wrapAcross = wrapAlong;
        wrapAlong = b;
    }
    const float extent = horizontal ? gx : gy;
    const float limit = float(1u << d) / 2.0f - 1.0f;
    plan.radius = uint32_t((extent < limit ? extent : limit) * 256.0f);

    float w = 0.0f;
    if (ex != 0.0f && ey != 0.0f) {
        const float ratio = horizontal ? ey / ex : ex / ey;
        w = finiteOrZero(ratio * std::ldexp(1.0f, int(a) - int(d)));
    }
    // |w| is at most 2^(a - d) by the choice of axes; the clamp keeps 16.16 words representable
    // whatever rounding did.
    const float most = 16384.0f;
    if (w > most) w = most;
    if (w < -most) w = -most;

    plan.horizontal = horizontal;
    plan.log2Across = a;
    plan.log2Along = d;
    plan.wrapAcross = wrapAcross;
    plan.wrapAlong = wrapAlong;
    plan.slope = w;
    plan.slope16 = int32_t(w * 65536.0f + 0.5f);
    plan.backSlope16 = int32_t(-w * 65536.0f);
    plan.exactDiagonal = int32_t(std::fabs(w) * 65536.0f + 0.5f) == 65536;

    if (!(gx >= 1e-5f) || !(gy >= 1e-5f) || int32_t(w * 65536.0f) == 0) {
        plan.path = DirectionalPath::AxisAligned;
        return plan;
    }
    if (plan.radius < 256) {
        plan.path = DirectionalPath::ThreeTap;
    } else if (wrapAcross || a >= 14) {
        // A double-wide sheared image of a 16384-pixel axis would pass the largest image side: such
        // an axis is sheared back with wrapping (its sheared taps still clamp at the edges).
        plan.path = (format == FormatL16 && a == d && plan.exactDiagonal) ? DirectionalPath::IntegerShear
                                                                           : DirectionalPath::RowShear;
    } else {
        plan.path = DirectionalPath::Affine;
    }
    return plan;
}

}  // namespace morva
