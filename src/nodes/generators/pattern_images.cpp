// Image patterns: the pattern square [-1, 1]^2 shows the whole image (or one of its reduced copies,
// chosen so that one image pixel is about one output pixel). Nearest or bilinear sampling with the
// edges held; grey images give their value, colour images their luminance in grey outputs. The
// combining rules are those of the built-in shapes: add or max in grey, add or compositing in colour
// (mode bit 4), the sample standing in for the shape value and, in colour, for the colour too.
#include <cmath>
#include <cstring>

#include "nodes/generators/pattern_internal.h"

namespace morva::pattern_detail {

namespace {

// Grey formats repeat their value in R, G and B and set A to 1, so the kernels can treat each
// image format alike.
struct Sample {
    float c[4];  // R, G, B, A in 0..1
};

// x and y must lie inside the image, since the index is not checked here. The index counts pixels,
// so each format scales it by its own pixel size. The default case reads four bytes per pixel,
// which is why callers first pass the image through sampleable().
Sample texel(const ImageBuffer* img, uint32_t x, uint32_t y) {
    const size_t i = tiledPixelIndex(x, y, img->log2Width);
    Sample s;
    switch (imageFormat(img)) {
    case FormatL16: {
        uint16_t v;
        memcpy(&v, img->data + 2 * i, 2);
        // Full scale is 32767, so larger stored values are held at 1.0: 40000 gives 1.0 and 16384
        // gives about 0.5.
        const float g = float(v > 32767 ? 32767 : v) * (1.0f / 32767.0f);
        s = {{g, g, g, 1.0f}};
        break;
    }
    case FormatL8: {
        const float g = float(img->data[i]) * (1.0f / 255.0f);
        s = {{g, g, g, 1.0f}};
        break;
    }
    default: {
        const uint8_t* p = img->data + 4 * i;
        s = {{p[0] * (1.0f / 255.0f), p[1] * (1.0f / 255.0f), p[2] * (1.0f / 255.0f), p[3] * (1.0f / 255.0f)}};
        break;
    }
    }
    return s;
}

bool sampleable(const ImageBuffer* img) {
    if (!img || !img->data) return false;
    const uint32_t f = imageFormat(img);
    return f == FormatL16 || f == FormatL8 || f == FormatRGBA8;
}

// The negated test sends NaN to 0 along with negative values, and the upper test comes before the
// cast so that the cast stays in range. With n = 8, -0.5 gives 0, 3.7 gives 3 and 9.0 gives 7. n
// must be at least 1, because n - 1 would wrap.
uint32_t clampIndex(float f, uint32_t n) {
    if (!(f > 0.0f)) return 0;
    if (f >= float(n - 1)) return n - 1;
    return uint32_t(f);
}

Sample sampleAt(const ImageBuffer* img, float u, float v, bool bilinear) {
    const uint32_t w = imageWidth(img), h = imageHeight(img);
    // Maps -1..1 to 0..size. With w = 8, u = 0 lands on 4.0 and u = 1 on 8.0, which clampIndex
    // brings back to column 7.
    const float fx = (u + 1.0f) * 0.5f * float(w), fy = (v + 1.0f) * 0.5f * float(h);
    if (!bilinear) return texel(img, clampIndex(fx, w), clampIndex(fy, h));
    // Pixel centres sit at half positions, hence the shift. With w = 8 and u = 0, gx is 3.5, so
    // columns 3 and 4 mix equally. At u = -1, floor gives -1 and both columns clamp to 0, which
    // holds the edge.
    const float gx = fx - 0.5f, gy = fy - 0.5f;
    const float bx = std::floor(gx), by = std::floor(gy);
    const float tx = gx - bx, ty = gy - by;
    const uint32_t x0 = clampIndex(bx, w), x1 = clampIndex(bx + 1.0f, w);
    const uint32_t y0 = clampIndex(by, h), y1 = clampIndex(by + 1.0f, h);
    const Sample a = texel(img, x0, y0), b = texel(img, x1, y0), c = texel(img, x0, y1), d = texel(img, x1, y1);
    Sample s;
    for (int k = 0; k < 4; ++k) {
        const float top = a.c[k] + (b.c[k] - a.c[k]) * tx, bottom = c.c[k] + (d.c[k] - c.c[k]) * tx;
        s.c[k] = top + (bottom - top) * ty;
    }
    return s;
}

// The reduced copy whose pixels are closest to one per output pixel (modes 0..3 only).
const ImageBuffer* chooseLevel(const PatternImage& im, const PatternPrimitive& p, uint32_t mode) {
    const ImageBuffer* level = im.levels[0];
    if ((mode >> 2) != 0 || im.levelCount < 2) return level;
    // The larger step per output pixel, times half the width, is the number of image pixels one
    // output pixel covers.
    const float du = std::fabs(p.ux) > std::fabs(p.uy) ? std::fabs(p.ux) : std::fabs(p.uy);
    const float dv = std::fabs(p.vx) > std::fabs(p.vy) ? std::fabs(p.vx) : std::fabs(p.vy);
    float foot = 0.5f * (du > dv ? du : dv) * float(imageWidth(level));
    // Each copy is taken to be half as wide as the one before. A step of 1/16 on a 128-wide image
    // gives 4, so the loop moves two levels down and stops at 1. A null level ends the search at
    // the last usable one.
    for (uint32_t l = 1; l < im.levelCount && foot >= 2.0f && im.levels[l]; ++l) {
        level = im.levels[l];
        foot *= 0.5f;
    }
    return level;
}

int32_t sat16(int32_t v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; }

template <bool Colour, bool Bilinear>
void imageKernel(KernelFrame* f) {
    const PatternDrawParams& dp = *reinterpret_cast<const PatternDrawParams*>(f->job->params);
    const BandTarget t = bandTarget(f->job->target, dp);
    // The pixel size must match the template's output type, because the loops below write 2 or 4
    // bytes per pixel without checking again.
    if (!t.data || t.bpp != (Colour ? 4u : 2u) || !dp.image || !sampleable(dp.image->levels[0])) return;
    const bool maxRule = (dp.mode & 1) != 0;  // descriptor bit 4
    for (const PatternPrimitive* p = dp.first; p < dp.end; ++p) {
        int32_t xs, xe;
        if (!bandSpan(*p, t, xs, xe)) continue;
        const ImageBuffer* img = chooseLevel(*dp.image, *p, dp.mode);
        // The chosen copy is a separate buffer from level 0, so its data and format need their own
        // check.
        if (!sampleable(img)) continue;
        const PrimitiveColour pc = primitiveColour(*p);
        for (int32_t y = p->y0; y <= p->y1; ++y) {
            const float fy = float(y - p->y0);
            const float uRow = p->uStart + fy * p->uy, vRow = p->vStart + fy * p->vy;
            for (int32_t x = xs; x < xe; ++x) {
                const float fx = float(x - p->x0);
                const float u = uRow + fx * p->ux, v = vRow + fx * p->vx;
                const float au = std::fabs(u), av = std::fabs(v);
                // The primitive's box is widened to multiples of 4 and so includes pixels outside
                // the square. The negated comparison also drops NaN coordinates.
                if (!((au > av ? au : av) <= 1.0f)) continue;
                const Sample s = sampleAt(img, u, v, Bilinear);
                uint8_t* px = t.pixel(x, y);
                if constexpr (!Colour) {
                    const float g = (s.c[0] * 0.299f + s.c[1] * 0.587f + s.c[2] * 0.114f) * s.c[3];
                    // Clamping comes before the cast so that the conversion cannot overflow.
                    const int32_t val = int32_t(clampSse(g * pc.grey, -32768.0f, 32767.0f));
                    int16_t d;
                    memcpy(&d, px, 2);
                    int32_t out = maxRule ? (val > d ? val : d) : sat16(d + val);
                    if (out < 0) out = 0;
                    const int16_t o = int16_t(out);
                    memcpy(px, &o, 2);
                } else if (!maxRule) {
                    for (int c = 0; c < 4; ++c) {
                        const int32_t add = int32_t(clampSse(s.c[c] * pc.byteScale[c], 0.0f, 255.0f) + 0.5f);
                        const int32_t o = px[c] + add;
                        px[c] = uint8_t(o > 255 ? 255 : o);
                    }
                } else {
                    // The weight is the sample's alpha times the primitive's, on a scale where
                    // 32767 is full cover.
                    const int32_t a = int32_t(clampSse(s.c[3] * pc.alpha, 0.0f, 1.0f) * 32767.0f + 0.5f);
                    for (int c = 0; c < 4; ++c) {
                        const int32_t src = c == 3 ? 255 : int32_t(clampSse(s.c[c] * pc.byteScale[c], 0.0f, 255.0f) + 0.5f);
                        const int32_t d = px[c];
                        // With d = 100, src = 200 and a = 16384 the step is 1654784 >> 15 = 50,
                        // giving 150. At a = 32767 the result is exactly src, and at a = 0 the
                        // pixel is unchanged.
                        px[c] = uint8_t(d + (((src - d) * a + 16384) >> 15));
                    }
                }
            }
        }
    }
}

}  // namespace

void imageNearestGrey(KernelFrame* f) { imageKernel<false, false>(f); }
void imageNearestColour(KernelFrame* f) { imageKernel<true, false>(f); }
void imageBilinearGrey(KernelFrame* f) { imageKernel<false, true>(f); }
void imageBilinearColour(KernelFrame* f) { imageKernel<true, true>(f); }

}  // namespace morva::pattern_detail
