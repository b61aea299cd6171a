// Checking a TrueType font file before the font library reads it. The library trusts every offset,
// length and count it finds; this walks the same structures along the same paths and accepts the face
// only when every read the library can make while parsing, looking up glyphs, measuring, kerning and
// building outlines stays within the file, and no glyph outline can recurse without end or blow up.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/memory.h"

namespace morva {

// What the engine needs of an accepted face.
struct FontFacts {
    uint32_t faceOffset;  // start of the face's table directory (0 for a single font)
    uint32_t numGlyphs;   // glyph indices at or above this are replaced by glyph 0
    int32_t ascent;       // hhea values, font units
    int32_t descent;
    int32_t lineGap;
    uint32_t unitsPerEm;
};

// Limits on what one face may ask of the outline builder.
constexpr uint32_t FontMaxCompositeDepth = 8;
constexpr uint32_t FontMaxGlyphVertices = 1u << 18;
constexpr uint32_t FontMaxGlyphComponents = 1u << 16;  // outline builds one glyph may cost, components included
constexpr uint32_t FontMaxKernSubtables = 4096;  // pair-adjustment subtables walked per kerning query
constexpr uint32_t FontMaxLookups = 4096;        // positioning lookups looked through per kerning query
constexpr size_t FontMaxFileBytes = size_t(1) << 30;

// The face offset for face index `face` as the font library computes it (an index the file has no
// face for gives offset 0), or -1 when the collection header cannot be read within the file.
int64_t fontFaceOffset(const uint8_t* file, size_t length, uint32_t face);

// True when face `face` of the file is safe to hand to the font library; `out` then holds its facts.
// Scratch memory (a few bytes per glyph) comes through the host callbacks.
bool checkFont(const uint8_t* file, size_t length, uint32_t face, const HostCallbacks& cb, FontFacts* out);

}  // namespace morva
