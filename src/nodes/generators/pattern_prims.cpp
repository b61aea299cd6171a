// From placed patterns to drawing primitives: rotation by the sine series package code also uses,
// extents, the mapping to output units, wrap-around copies, 4-aligned pixel boxes and the inverse
// transform the kernels step through.
#include <cfloat>
#include <cmath>

#include "nodes/generators/pattern.h"

namespace morva {

namespace {

// Sine of 2 pi y for y in [-0.25, 0.25], with the constant-pool coefficients.
float sineSeries(float y) {
    const float y2 = y * y;
    return y * (6.28318548f + y2 * (-41.3417015f + y2 * (81.6052475f + y2 * -74.1371841f)));
}

float foldedPhase(float a) {
    float y = std::fabs(a);
    y = y - std::trunc(y);
    const float other = 1.0f - y;
    y = (other < y ? other : y) - 0.25f;
    return y;
}

bool finite(float v) { return std::isfinite(v); }

// Float to int for pixel bounds: values far outside any image are pinned first so the conversion
// stays defined; the clamps that follow give the same result.
int32_t truncPixel(float v) {
    if (!(v > -1.0e9f)) v = -1.0e9f;
    if (v > 1.0e9f) v = 1.0e9f;
    return int32_t(v);
}

}  // namespace

void patternRotation(float t, float& cs, float& sn) {
    uint32_t bits;
    __builtin_memcpy(&bits, &t, 4);
    if (bits == 0 || !finite(t)) {
        cs = 1.0f;
        sn = 0.0f;
        return;
    }
    cs = sineSeries(foldedPhase(t + 0.5f));
    sn = sineSeries(foldedPhase(t + 0.25f));
}

void patternExtents(const float* b, float cs, float sn, float& ex, float& ey) {
    uint32_t bits;
    __builtin_memcpy(&bits, &b[4], 4);
    if (bits == 0) {
        ex = std::fabs(b[8] * cs) + std::fabs(b[9] * sn);
        ey = std::fabs(b[8] * sn) + std::fabs(b[9] * cs);
    } else {
        ex = b[4];
        ey = b[5];
    }
}

void makeScatterMapping(ScatterMapping& m, const float canvas[4], const float window[4], bool clip, uint32_t wrap,
                        uint32_t width, uint32_t height) {
    m.xMin = canvas[0];
    m.yMin = canvas[2];
    m.dx = canvas[1] - canvas[0];
    m.dy = canvas[3] - canvas[2];
    const float W = float(width), H = float(height);
    m.perPixel[0] = m.dx / W;
    m.perPixel[1] = -m.dx / W;
    m.perPixel[2] = m.dy / H;
    m.perPixel[3] = m.dy / H;
    m.window[0] = (window[0] - m.xMin) / m.dx;
    m.window[1] = (window[1] - m.xMin) / m.dx;
    m.window[2] = (window[2] - m.yMin) / m.dy;
    m.window[3] = (window[3] - m.yMin) / m.dy;
    m.windowInv[0] = 1.0f / (m.window[1] - m.window[0]);
    m.windowInv[1] = 1.0f / (m.window[3] - m.window[2]);
    if (clip) {
        for (int i = 0; i < 4; ++i) m.clip[i] = m.window[i];
    } else {
        m.clip[0] = m.clip[2] = -FLT_MAX;
        m.clip[1] = m.clip[3] = FLT_MAX;
    }
    m.width = width;
    m.height = height;
    m.wrap = wrap & 3;
}

uint32_t buildPrimitiveList(const float* b, const ScatterMapping& m, PatternPrimitive* out) {
    float cs, sn, ex, ey;
    patternRotation(b[10], cs, sn);
    patternExtents(b, cs, sn, ex, ey);
    const float cx = (b[12] + b[6] - m.xMin) / m.dx, cy = (b[13] + b[7] - m.yMin) / m.dy;
    ex = ex * b[14] / m.dx;
    ey = ey * b[14] / m.dy;
    const float sx = b[8] * b[14], sy = b[9] * b[14];
    if (!finite(cx) || !finite(cy) || !finite(ex) || !finite(ey) || !finite(sx) || !finite(sy)) return 0;

    // Copies per axis: centre of the first and how many, stepping left / up by the window size.
    float centre[2] = {cx, cy};
    uint32_t n[2] = {1, 1};
    const float half[2] = {ex * 0.5f, ey * 0.5f};
    if (m.wrap) {
        bool inside = true;
        for (int a = 0; a < 2; ++a) {
            if (!(m.wrap & (1u << a))) continue;
            const float lo = centre[a] - half[a], hi = centre[a] + half[a];
            inside = inside && lo >= m.window[2 * a] && hi < m.window[2 * a + 1];
        }
        if (!inside) {
            for (int a = 0; a < 2; ++a) {
                if (!(m.wrap & (1u << a))) continue;
                const float w0 = m.window[2 * a], ww = m.window[2 * a + 1] - w0, inv = m.windowInv[a];
                const float lo = centre[a] - half[a];
                const float k = std::floor((lo - w0) * inv);
                if (!finite(k) || std::fabs(k) > 16777216.0f) return 0;
                centre[a] -= k * ww;
                const float right = centre[a] + half[a];  // the shifted right edge
                const float q = (right - w0) * inv;
                if (!finite(q) || q > 64.0f) {
                    n[a] = MaxPatternCopies;  // wider than many windows: the first copies cover it
                } else {
                    int32_t c = int32_t(q);
                    if (float(c) == q) c -= 1;
                    n[a] = uint32_t((c < 0 ? 0 : c) + 1);
                }
                // A pattern wider than three windows covers the image with its first copies.
                if (n[a] > 4) n[a] = 4;
            }
        }
    }

    const float W = float(m.width), H = float(m.height);
    const float ux = 2.0f * cs / sx * m.perPixel[0], uy = 2.0f * sn / sx * m.perPixel[2];
    const float vx = 2.0f * sn / sy * m.perPixel[1], vy = 2.0f * cs / sy * m.perPixel[3];
    uint32_t count = 0;
    for (uint32_t j = 0; j < n[1]; ++j)
        for (uint32_t i = 0; i < n[0]; ++i) {
            const float px = (m.wrap & 1) ? centre[0] - float(i) * (m.window[1] - m.window[0]) : centre[0];
            const float py = (m.wrap & 2) ? centre[1] - float(j) * (m.window[3] - m.window[2]) : centre[1];
            int32_t X1 = truncPixel((px + half[0]) * W + 0.5f), Y1 = truncPixel((py + half[1]) * H + 0.5f);
            int32_t X0 = truncPixel((px - half[0]) * W + 0.5f), Y0 = truncPixel((py - half[1]) * H + 0.5f);
            if (X0 < 0) X0 = 0;
            if (Y0 < 0) Y0 = 0;
            if (X1 > int32_t(m.width)) X1 = int32_t(m.width);
            if (Y1 > int32_t(m.height)) Y1 = int32_t(m.height);
            // An inverted box (a pattern wholly outside) has no pixels either.
            if (X1 <= X0 || Y1 <= Y0) continue;
            PatternPrimitive& p = out[count++];
            for (int c = 0; c < 4; ++c) p.colour[c] = b[c];
            p.x0 = X0 & ~3;
            p.y0 = Y0 & ~3;
            p.x1 = ((X1 + 3) & ~3) - 1;
            p.y1 = ((Y1 + 3) & ~3) - 1;
            const float ox = float(p.x0) - px * W + 0.5f, oy = float(p.y0) - py * H + 0.5f;
            p.ux = ux;
            p.uy = uy;
            p.zero = 0.0f;
            p.uStart = ux * ox + uy * oy;
            p.vx = vx;
            p.vy = vy;
            p.e = b[11];
            p.vStart = vx * ox + vy * oy;
        }
    return count;
}

}  // namespace morva
