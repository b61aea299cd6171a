// What the family-12 kernels share: the band a job writes, a primitive's colour in the forms the
// combining rules use, and the image kernels (one plain form serves both tables).
#pragma once
#include <cstdint>

#include "engine/image.h"
#include "engine/job.h"
#include "format/tiled.h"
#include "nodes/generators/pattern.h"

namespace morva::pattern_detail {

struct BandTarget {
    uint8_t* data;        // null: nothing to draw into
    uint32_t log2Width;
    uint32_t height;
    uint32_t bpp;         // 2 (L16) or 4 (RGBA8)
    int32_t firstColumn, endColumn;
    uint8_t* pixel(int32_t x, int32_t y) const {
        return data + tiledPixelIndex(uint32_t(x), uint32_t(y), log2Width) * bpp;
    }
    // First byte of the 4-pixel row of strip x >> 2 at row y.
    uint8_t* strip(int32_t x, int32_t y) const { return pixel(x & ~3, y); }
};

// The band of the job's target, or data null when the target cannot be drawn into (no pixels, a
// format without kernels, a band outside the image).
inline BandTarget bandTarget(const ImageBuffer* img, const PatternDrawParams& p) {
    BandTarget t{};
    if (!img || !img->data) return t;
    const uint32_t f = imageFormat(img);
    if (f != FormatL16 && f != FormatRGBA8) return t;
    const uint32_t w = imageWidth(img);
    if (p.firstColumn >= w || (p.firstColumn & 15) || p.endColumn != p.firstColumn + 16) return t;
    t.data = img->data;
    t.log2Width = img->log2Width;
    t.height = imageHeight(img);
    t.bpp = f == FormatL16 ? 2 : 4;
    t.firstColumn = int32_t(p.firstColumn);
    t.endColumn = int32_t(p.endColumn);
    return t;
}

// Columns [xs, xe) of the primitive inside the band (both multiples of 4); false when it misses the
// band or lies outside the image.
inline bool bandSpan(const PatternPrimitive& p, const BandTarget& t, int32_t& xs, int32_t& xe) {
    xs = p.x0 > t.firstColumn ? p.x0 : t.firstColumn;
    xe = p.x1 + 1 < t.endColumn ? p.x1 + 1 : t.endColumn;
    return xs < xe && p.y0 >= 0 && p.y1 < int32_t(t.height) && p.y0 <= p.y1 && !(xs & 3) && !(xe & 3);
}

struct PrimitiveColour {
    float grey;          // A * 32767
    float byteScale[4];  // each channel times 255, within 0..255 (the add rule)
    int32_t source[4];   // the compositing colour as bytes; alpha 255
    float alpha;         // A
};

inline float clampSse(float a, float lo, float hi) {
    a = a > lo ? a : lo;
    return a < hi ? a : hi;
}

inline PrimitiveColour primitiveColour(const PatternPrimitive& p) {
    PrimitiveColour c;
    c.grey = p.colour[3] * 32767.0f;
    for (int i = 0; i < 4; ++i) c.byteScale[i] = clampSse(p.colour[i] * 255.0f, 0.0f, 255.0f);
    for (int i = 0; i < 3; ++i) c.source[i] = int32_t(c.byteScale[i] + 0.5f);
    c.source[3] = 255;
    c.alpha = p.colour[3];
    return c;
}

void imageNearestGrey(KernelFrame* f);
void imageNearestColour(KernelFrame* f);
void imageBilinearGrey(KernelFrame* f);
void imageBilinearColour(KernelFrame* f);

}  // namespace morva::pattern_detail
