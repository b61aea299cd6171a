// Text (types 34 grey, 35 colour): a string laid out in font units, rasterised glyph by glyph into an
// 8-bit coverage canvas that covers only the 16-aligned part of the output the text reaches, and
// composited over a uniform colour or a background image by the family-29 tile kernels.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/registry.h"
#include "nodes/node_types.h"
#include "state/font_registry.h"

namespace morva {

// The node type's entry in the table of node types.
extern const NodeTypeOps kTextNodeOps;

// ---- Fonts -----------------------------------------------------------------------------------------

// The registry's one way in: the entry of (key, face) when it is ready; otherwise, given a file, a new
// entry over it (sharing the file of another face of the same key, else a 64-byte aligned private
// copy when `makeCopy`, else the caller's bytes), checked and initialised. Null when the face cannot
// be used or, without a file, is not registered. The caller holds commandLock.
FontEntry* registerFont(FontRegistry* reg, const uint8_t* file, size_t length, bool makeCopy, uint32_t key,
                        uint32_t face, const HostCallbacks& cb);

// Glyph index of a code point, with indices the face does not have (and code points past Unicode)
// mapped to glyph 0.
uint32_t textGlyphIndex(const FontEntry& font, uint32_t codePoint);

// ---- Layout ------------------------------------------------------------------------------------------

constexpr uint32_t TextLineBreak = 10;
constexpr uint32_t MaxTextCodePoints = 1u << 20;
constexpr uint32_t MaxTextPasses = 64;
// Glyphs whose bitmap box is longer than this on a side are not drawn (their outlines would be
// flattened into millions of segments for pixels that mostly lie off the canvas).
constexpr int32_t MaxGlyphBoxSide = 1 << 16;

// One code point as the layout sees it.
struct TextGlyph {
    uint32_t glyph;     // glyph index, or ~0u for a line break
    int32_t advance;    // advance width plus the kerning with the next glyph of the line
    int32_t x0, x1;     // glyph box, font units
};

// Glyph data of a text (the caller provides `count` entries).
void prepareGlyphs(const FontEntry& font, const uint32_t* codePoints, uint32_t count, TextGlyph* out);

struct TextLayoutParams {
    float matrix[4];     // p0..p3
    float position[2];
    float size;
    uint32_t alignment;  // 0 left, 1 centre, 2 right
    uint32_t wrap;       // bit 0 horizontal, bit 1 vertical
    uint32_t log2Width, log2Height;
};

struct TextLayout {
    float m00, m01, m10, m11;  // layout transform (font units to pixels, before the size scale)
    float tx, ty;              // origin of the first line, canvas pixels
    float s;                   // size / (ascent - descent)
    int32_t lineAdvance;       // ascent - descent + lineGap
    int32_t box[4];            // text box x0, y0, x1, y1 in canvas pixels after wrap, clamp and crop
    bool hasCanvas;
    int32_t span[4];           // canvas rectangle in output pixels (multiples of 16), end exclusive
    uint32_t log2CanvasWidth, log2CanvasHeight;
};

// The layout transform, text box, wrap or clamp and cropping. False when nothing is drawn (no glyph,
// or a box outside the output); `out` is filled as far as it was computed.
bool layoutText(const FontEntry& font, const TextGlyph* glyphs, uint32_t count, const TextLayoutParams& p,
                TextLayout& out);

// Draws every pass of the text into a zeroed canvas of `stride`-byte rows.
void drawText(const FontEntry& font, const TextGlyph* glyphs, uint32_t count, const TextLayoutParams& p,
              const TextLayout& layout, uint8_t* canvas, uint32_t stride);

// ---- Kernels ------------------------------------------------------------------------------------------

constexpr uint32_t kTextFamily = 29;
enum TextVariant : uint32_t { TextColourUniform = 0, TextGreyUniform = 1, TextColourImage = 2, TextGreyImage = 3 };
constexpr uint32_t textOpcode(uint32_t variant) { return (kTextFamily << 8) | variant; }

// Parameter block: the six words the setup fills, then what the prepare call derives.
struct TextJobParams {
    int32_t rect[4];      // canvas rectangle in tiles x0, y0, x1, y1 (end exclusive)
    uint32_t background;  // uniform variants: 15-bit grey or packed RGBA8 (R in the low byte)
    uint32_t text;        // 15-bit grey or packed RGBA8
    // Prepare call:
    const uint8_t* canvas;
    uint32_t stride;      // canvas row bytes
    uint32_t alphaScale;  // colour over an image: 128 A + (A >> 1) + 1
    uint16_t text15[4];   // colour over an image: the text channels as 15-bit values, alpha 32767
    const uint32_t* table;  // colour over a uniform colour: the 256-entry table
};

// 15-bit expansion of a byte: (b * 257) >> 1.
inline uint32_t expand15(uint32_t b) { return (b * 257) >> 1; }
// The blend of the grey kernels: min(B, F) + (((K ^ (F < B ? 0xFFFF : 0)) * (|F - B| + 1)) >> 16).
inline uint32_t textMix(uint32_t K, uint32_t B, uint32_t F) {
    uint32_t lo = B < F ? B : F, d = B < F ? F - B : B - F;
    return lo + (((K ^ (F < B ? 0xFFFFu : 0u)) * (d + 1)) >> 16);
}
// One channel of the colour table: (min(0x7FFF, mix + 64)) >> 7.
inline uint32_t textTableChannel(uint32_t k, uint32_t b8, uint32_t f8) {
    uint32_t v = textMix(k * 257, expand15(b8), expand15(f8)) + 64;
    return (v > 0x7FFF ? 0x7FFF : v) >> 7;
}

extern const KernelEntry kFamily29[4];           // SSE2 kernels
extern const KernelEntry kFamily29Reference[4];  // scalar, straight from the formulas

}  // namespace morva
