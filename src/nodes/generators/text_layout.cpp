// Text layout and drawing on the render thread: the layout transform, the text box, wrap or clamp,
// the 16-aligned crop that sizes the canvas, and the passes that draw the glyphs into it.
#include <cmath>

#include <stb_truetype.h>
#include "nodes/generators/text.h"

namespace morva {

namespace {

// 2^28: pixel coordinates are clamped here, so that wrapping and cropping stay inside int range.
constexpr float IntLimit = 268435456.0f;

// floor / ceil to int with huge values clamped; NaN gives 0 and marks the result unusable.
int32_t floorInt(float v, bool& ok) {
    // Only NaN differs from itself. The flag is cleared and never set, so one flag can collect the
    // outcome of several calls; infinities are clamped and leave it alone.
    if (!(v == v)) {
        ok = false;
        return 0;
    }
    v = std::floor(v);
    // The clamp comes before the conversion, because converting a float outside the int range is
    // undefined.
    return v < -IntLimit ? -int32_t(IntLimit) : v > IntLimit ? int32_t(IntLimit) : int32_t(v);
}
int32_t ceilInt(float v, bool& ok) {
    if (!(v == v)) {
        ok = false;
        return 0;
    }
    v = std::ceil(v);
    return v < -IntLimit ? -int32_t(IntLimit) : v > IntLimit ? int32_t(IntLimit) : int32_t(v);
}

int32_t clampTo(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Gives 0 for both 0 and 1, and rounds up otherwise: 48 gives 6.
uint32_t ceilLog2(uint32_t v) {
    uint32_t k = 0;
    while ((1u << k) < v) ++k;
    return k;
}

bool isBreak(const TextGlyph& g) { return g.glyph == ~0u; }

// The ink width of the line starting at `first` (up to the next break): the first glyph's -x0, the
// advances of all but the last glyph, and the last glyph's x1.
int64_t lineInk(const TextGlyph* g, uint32_t first, uint32_t end) {
    if (first >= end) return 0;
    // For two glyphs with x0 = 50, a first advance of 600 and a last x1 of 500, the width is -50 +
    // 600 + 500 = 1050.
    int64_t w = -int64_t(g[first].x0);
    for (uint32_t i = first; i + 1 < end; ++i) w += g[i].advance;
    return w + g[end - 1].x1;
}

// One span axis: wrap or clamp the box and origin, then crop to multiples of 16. Returns the span.
void fitAxis(bool wrap, int32_t size, uint32_t log2Size, int32_t& b0, int32_t& b1, float& origin, int32_t& s0,
             int32_t& s1) {
    if (wrap) {
        // The shift rounds down for negative values too, so b0 ends in 0..size-1. With size 256, a
        // box of -10..40 has e = -256 and becomes 246..296, and the origin moves by the same 256.
        int32_t e = (b0 >> log2Size) * (1 << log2Size);
        b0 -= e;
        b1 -= e;
        origin -= float(e);
    } else {
        // Clamping only cuts the box and leaves the origin, so the visible glyphs keep their
        // place. A box wholly outside collapses onto one edge and gives an empty span.
        b0 = clampTo(b0, 0, size);
        b1 = clampTo(b1, 0, size);
    }
    if (b1 <= size) {
        // Box and origin become relative to the canvas: 37..90 gives the span 32..96, the box
        // 5..58 and an origin lower by 32. The kernels need the multiples of 16, as they read
        // whole tiles.
        s0 = b0 & ~15;
        s1 = (b1 + 15) & ~15;
        b0 -= s0;
        b1 -= s0;
        origin -= float(s0);
    } else {
        // Only a wrapped box gets here. It crosses the far edge, so the canvas spans the full
        // axis, and b1 stays above size to make drawText draw another pass.
        s0 = 0;
        s1 = size;
    }
}

}  // namespace

// Returns false, with hasCanvas still unset, when there is no ink, a value is unusable or the span
// is empty. On success the origin and box are relative to the canvas, while span stays in output
// pixels.
bool layoutText(const FontEntry& font, const TextGlyph* glyphs, uint32_t count, const TextLayoutParams& p,
                TextLayout& out) {
    out = TextLayout{};
    // The lower limit of 4 makes each side a multiple of 16, so rounding a span up in fitAxis
    // can't pass the image edge.
    const uint32_t lw = p.log2Width < 4 ? 4 : p.log2Width > 14 ? 14 : p.log2Width;
    const uint32_t lh = p.log2Height < 4 ? 4 : p.log2Height > 14 ? 14 : p.log2Height;
    const float W = float(1u << lw), H = float(1u << lh);
    const float p0 = p.matrix[0], p1 = p.matrix[1], p2 = p.matrix[2], p3 = p.matrix[3];
    const float det = p0 * p3 - p1 * p2;
    if (det == 0.0f || !(det == det)) {
        out.m00 = W;
        out.m11 = H;
    } else {
        // Uses the inverse of the given matrix, so 2, 0, 0, 2 halves the text. m00 and m10 feed x
        // and take W; m01 and m11 feed y and take H.
        out.m00 = (p3 / det) * W;
        out.m01 = (-p1 / det) * H;
        out.m10 = (-p2 / det) * W;
        out.m11 = (p0 / det) * H;
    }
    // Position 0 is the image centre: 128 for a width of 256.
    out.tx = (p.position[0] + 0.5f) * W;
    out.ty = (p.position[1] + 0.5f) * H;
    out.s = p.size * font.unitScale;
    out.lineAdvance = font.ascent - font.descent + font.lineGap;

    // Horizontal extent in font units over the lines: b from the first glyphs, a from the last ones.
    int64_t b = INT32_MAX, a = INT32_MIN;
    uint32_t lines = 1;
    bool any = false;
    for (uint32_t i = 0; i < count;) {
        uint32_t end = i;
        while (end < count && !isBreak(glyphs[end])) ++end;
        if (end > i) {
            any = true;
            int64_t sum = 0;
            for (uint32_t k = i; k + 1 < end; ++k) sum += glyphs[k].advance;
            if (glyphs[i].x0 < b) b = glyphs[i].x0;
            if (sum + glyphs[end - 1].x1 > a) a = sum + glyphs[end - 1].x1;
        }
        // A break at the very end still adds a line, so the box grows by one line advance even
        // though nothing is drawn there.
        if (end < count) ++lines;
        i = end + 1;
    }
    if (!any) return false;
    if (p.alignment == 1) {
        // Must agree with the shift in drawPass: an extent of 10..110 becomes -40..60, just as a
        // pen moved back by half of the ink width 100 gives.
        int64_t shift = (a - b + 1) / 2;
        b -= shift;
        a -= shift;
    } else if (p.alignment == 2) {
        // Right alignment moves the extent back by its full width, so 10..110 becomes -90..10.
        int64_t nb = 2 * b - a;
        a = b;
        b = nb;
    }
    const float top = float(-font.ascent), bottom = float(int64_t(lines) * out.lineAdvance - font.ascent);
    const float xs[2] = {float(b), float(a)}, ts[2] = {top, bottom};
    float minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
    // All four corners are needed because the transform may rotate or shear the box.
    for (float X : xs)
        for (float T : ts) {
            float px = out.tx + out.s * (out.m00 * X + out.m10 * T);
            float py = out.ty + out.s * (out.m01 * X + out.m11 * T);
            minX = std::fmin(minX, px);
            maxX = std::fmax(maxX, px);
            minY = std::fmin(minY, py);
            maxY = std::fmax(maxY, py);
        }
    // fmin and fmax drop a NaN operand, so a NaN position would leave the limits infinite and pass
    // the NaN tests in floorInt; it has to be caught here.
    bool ok = std::isfinite(out.tx) && std::isfinite(out.ty) && std::isfinite(out.s);
    int32_t x0 = floorInt(minX, ok), y0 = floorInt(minY, ok), x1 = ceilInt(maxX, ok), y1 = ceilInt(maxY, ok);
    if (!ok) return false;
    // If no corner gave a number, the limits are still inverted; this turns them into an empty
    // box.
    if (x1 < x0) x1 = x0;
    if (y1 < y0) y1 = y0;

    fitAxis(p.wrap & 1, int32_t(W), lw, x0, x1, out.tx, out.span[0], out.span[2]);
    fitAxis(p.wrap & 2, int32_t(H), lh, y0, y1, out.ty, out.span[1], out.span[3]);
    out.box[0] = x0;
    out.box[1] = y0;
    out.box[2] = x1;
    out.box[3] = y1;
    const int32_t spanW = out.span[2] - out.span[0], spanH = out.span[3] - out.span[1];
    if (spanW <= 0 || spanH <= 0) return false;
    out.hasCanvas = true;
    // The stride must be a power of two, so a span of 48 gets a canvas 64 wide.
    out.log2CanvasWidth = ceilLog2(uint32_t(spanW));
    out.log2CanvasHeight = ceilLog2(uint32_t(spanH));
    return true;
}

namespace {

struct Window {
    int32_t x0, y0, x1, y1;
};

void drawGlyph(const FontEntry& font, uint32_t glyph, float sx, float sy, float x, float y, const Window& w,
               uint8_t* canvas, uint32_t stride) {
    int ix0, iy0, ix1, iy1;
    stbtt_GetGlyphBitmapBoxSubpixel(&font.info, int(glyph), sx, sy, x, y, &ix0, &iy0, &ix1, &iy1);
    // The subtraction is done in 64 bits so that extreme boxes can't overflow before the size
    // test.
    if (ix1 - int64_t(ix0) > MaxGlyphBoxSide || iy1 - int64_t(iy0) > MaxGlyphBoxSide) return;
    int32_t cx0 = ix0 > w.x0 ? ix0 : w.x0, cy0 = iy0 > w.y0 ? iy0 : w.y0;
    int32_t cx1 = ix1 < w.x1 ? ix1 : w.x1, cy1 = iy1 < w.y1 ? iy1 : w.y1;
    if (cx1 <= cx0 || cy1 <= cy0) return;
    stbtt_vertex* vertices = nullptr;
    int n = stbtt_GetGlyphShape(&font.info, int(glyph), &vertices);
    if (n > 0 && vertices) {
        stbtt__bitmap bm;
        bm.w = cx1 - cx0;
        bm.h = cy1 - cy0;
        bm.stride = int(stride);
        // The bitmap starts at the clipped corner but keeps the canvas stride. Passing the same
        // corner as the offset to stbtt_Rasterize keeps the outline in place, and the clipping
        // keeps its writes inside the window.
        bm.pixels = canvas + size_t(cy0) * stride + size_t(cx0);
        stbtt_Rasterize(&bm, 0.35f, vertices, n, sx, sy, x, y, cx0, cy0, 1, font.info.userdata);
    }
    if (vertices) stbtt_FreeShape(&font.info, vertices);
}

void drawPass(const FontEntry& font, const TextGlyph* glyphs, uint32_t count, const TextLayoutParams& p,
              const TextLayout& L, float originX, float originY, const Window& w, uint8_t* canvas, uint32_t stride) {
    const float sx = L.s * L.m00, sy = L.s * L.m11;
    // Glyph shapes are only scaled: a mirrored, degenerate or non-finite scale leaves them out.
    if (!(sx > 0.0f) || !(sy > 0.0f) || !std::isfinite(sx) || !std::isfinite(sy)) return;
    uint32_t k = 0;
    for (uint32_t i = 0; i < count; ++k) {
        uint32_t end = i;
        while (end < count && !isBreak(glyphs[end])) ++end;
        // k also counts empty lines, so blank lines keep their height.
        const float T = float(int64_t(k) * L.lineAdvance);
        float x = originX + L.s * L.m10 * T, y = originY + L.s * L.m11 * T;
        if (p.alignment == 1 || p.alignment == 2) {
            const float ink = float(lineInk(glyphs, i, end)), A = p.alignment == 1 ? ink * 0.5f : ink;
            x -= L.s * L.m00 * A;
            y -= L.s * L.m01 * A;
        }
        for (uint32_t g = i; g < end; ++g) {
            // A pen position that is NaN or too large for int skips its glyph, but the pen still
            // advances for the next ones.
            if (std::fabs(x) < IntLimit && std::fabs(y) < IntLimit)
                drawGlyph(font, glyphs[g].glyph, sx, sy, x, y, w, canvas, stride);
            if (g + 1 < end) {
                const float E = float(glyphs[g].advance);
                x += L.s * L.m00 * E;
                y += L.s * L.m01 * E;
            }
        }
        i = end + 1;
    }
}

}  // namespace

void drawText(const FontEntry& font, const TextGlyph* glyphs, uint32_t count, const TextLayoutParams& p,
              const TextLayout& L, uint8_t* canvas, uint32_t stride) {
    if (!L.hasCanvas) return;
    const int32_t Wc = L.span[2] - L.span[0], Hc = L.span[3] - L.span[1];
    uint32_t passes = 0;
    // Each pass shifts the text back by one canvas size while part of the box remains. A box of
    // 246..296 on a width of 256 draws 246..256, then 0..40. A cropped box fits its canvas and
    // takes one pass; MaxTextPasses bounds very large boxes.
    for (int64_t oy = 0; L.box[3] + oy > 0 && passes < MaxTextPasses; oy -= Hc) {
        for (int64_t ox = 0; L.box[2] + ox > 0 && passes < MaxTextPasses; ox -= Wc) {
            ++passes;
            Window w;
            w.x0 = int32_t(L.box[0] + ox > 0 ? L.box[0] + ox : 0);
            w.y0 = int32_t(L.box[1] + oy > 0 ? L.box[1] + oy : 0);
            w.x1 = int32_t(L.box[2] + ox < Wc ? L.box[2] + ox : Wc);
            w.y1 = int32_t(L.box[3] + oy < Hc ? L.box[3] + oy : Hc);
            if (w.x1 <= w.x0 || w.y1 <= w.y0) continue;
            drawPass(font, glyphs, count, p, L, L.tx + float(ox), L.ty + float(oy), w, canvas, stride);
        }
    }
}

}  // namespace morva
