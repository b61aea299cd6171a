// What the tile kernel and its reference share: walking a shape list within its bounds (commands
// are taken while they lie wholly inside the bytes the package holds; a command that runs past them
// ends the walk, and what was painted before it stays), points in fixed point, and the culling of
// triangles by their bounding boxes.
#pragma once
#include <cstdint>
#include <cstring>

#include "nodes/generators/shape_list.h"

namespace morva::shapes {

// trunc(v) with v held to +-limit; NaN gives 0.
inline int64_t truncHeld(float v, float limit) {
    if (!(v == v)) return 0;
    if (v > limit) v = limit;
    if (v < -limit) v = -limit;
    return int64_t(v);
}

// A point of a strip in 16.16 fixed-point pixels. Coordinates are held to +-2^40 (2^24 pixels) so
// that no later sum or product leaves 64 bits; a NaN coordinate becomes 0 (its triangles are culled
// before the fixed-point form is used, since every comparison with NaN fails).
struct ShapePoint {
    float x, y;    // as stored, 0..1 across the image
    int64_t X, Y;  // trunc(x * 65536 * W + 0.5), trunc(y * 65536 * H + 0.5)
};
inline ShapePoint shapePoint(float x, float y, uint32_t width, uint32_t height) {
    constexpr float kPointLimit = 1099511627776.0f;  // 2^40
    return {x, y, truncHeld(x * 65536.0f * float(width) + 0.5f, kPointLimit),
            truncHeld(y * 65536.0f * float(height) + 0.5f, kPointLimit)};
}

// The tile rectangle in 0..1 coordinates: [16 tx / W, 16 (tx + 1) / W] x [16 ty / H, 16 (ty + 1) / H]
// (the sizes are powers of two, so multiplying by 1 / W is exact).
struct TileBox {
    float x0, x1, y0, y1;
};
inline TileBox tileBox(uint32_t tx, uint32_t ty, uint32_t width, uint32_t height) {
    const float iw = 1.0f / float(width), ih = 1.0f / float(height);
    return {float(16 * tx) * iw, float(16 * (tx + 1)) * iw, float(16 * ty) * ih, float(16 * (ty + 1)) * ih};
}

// The bounding box of triangle (a, b, c) in 0..1 coordinates; empty (min +inf, max -inf) when a
// coordinate is NaN, so that it touches no tile.
struct ShapeBox {
    float minX, maxX, minY, maxY;
};
inline ShapeBox triangleBox(const ShapePoint& a, const ShapePoint& b, const ShapePoint& c) {
    if (a.x != a.x || b.x != b.x || c.x != c.x || a.y != a.y || b.y != b.y || c.y != c.y)
        return {__builtin_inff(), -__builtin_inff(), __builtin_inff(), -__builtin_inff()};
    return {a.x < b.x ? (a.x < c.x ? a.x : c.x) : (b.x < c.x ? b.x : c.x),
            a.x > b.x ? (a.x > c.x ? a.x : c.x) : (b.x > c.x ? b.x : c.x),
            a.y < b.y ? (a.y < c.y ? a.y : c.y) : (b.y < c.y ? b.y : c.y),
            a.y > b.y ? (a.y > c.y ? a.y : c.y) : (b.y > c.y ? b.y : c.y)};
}
inline bool touches(const ShapeBox& b, const TileBox& t) {
    return b.minX <= t.x1 && b.maxX >= t.x0 && b.minY <= t.y1 && b.maxY >= t.y0;
}
// Whether the bounding box of triangle (a, b, c) touches the tile; a NaN coordinate culls it.
inline bool touches(const ShapePoint& a, const ShapePoint& b, const ShapePoint& c, const TileBox& t) {
    return touches(triangleBox(a, b, c), t);
}

inline uint32_t word(const uint8_t* p) { uint32_t v; memcpy(&v, p, 4); return v; }
inline float fword(const uint8_t* p) { float v; memcpy(&v, p, 4); return v; }

// Calls strip(points, n) with a pointer to n points (two floats each, inside the list) and
// colour(commandWord) for colour commands, in list order.
template <class Strip, class Colour>
void walkShapeList(const uint8_t* list, uint64_t bytes, Strip strip, Colour colour) {
    uint64_t at = 0;
    while (bytes - at >= 4) {
        const uint32_t w0 = word(list + at);
        const uint32_t op = w0 & 0xFF;
        if (op == ShapeEnd) return;
        if (op == ShapeColour) {
            colour(w0);
            at += 4;
            continue;
        }
        uint64_t words;
        if (op == ShapeSkipFour) {
            words = 4;
        } else {
            if (bytes - at < 8) return;
            words = 2 + 2 * uint64_t(word(list + at + 4));
        }
        if (words > (bytes - at) / 4) return;  // runs past the package: the list ends here
        if (op == ShapeStrip) strip(list + at + 8, word(list + at + 4));
        at += 4 * words;
    }
}

}  // namespace morva::shapes
