// The font registry of a handle: one entry per registered face of a font file, found by the file's
// 32-bit key and the face index. The file is either the package's own bytes or a private copy owned
// by one entry (other faces of the same file share it). Entries live until the handle is released
// or until a cache transfer moves the private ones to another handle.
#pragma once
#include <cstdint>

#include "engine/pool.h"
#include <stb_truetype.h>

struct MorvaHandle;

namespace morva {

struct FontEntry {
    stbtt_fontinfo info;     // valid only when `ready`
    FontEntry* next;
    const uint8_t* file;     // null for a face that failed and kept nothing
    uint32_t length;
    uint32_t key;
    uint32_t face;
    uint8_t ownsCopy;        // `file` is a private copy freed with this entry
    uint8_t privateFile;     // `file` is a private copy (this entry's or a sibling's)
    uint8_t ready;           // the face passed the check and was initialised
    int32_t ascent, descent, lineGap;  // hhea, font units
    uint32_t numGlyphs;
    float unitScale;         // 1 / (ascent - descent)
};

constexpr uint32_t FontEntriesPerBlock = 16;

struct FontRegistry {
    RecordPool pool;
    FontEntry* head;
};

// The handle's registry; made on first use when `create` (null when it cannot be made or, without
// `create`, does not exist yet). The caller holds commandLock.
FontRegistry* fontRegistry(MorvaHandle* h, bool create);

// The entry with this key and face index, ready or not; null when there is none.
FontEntry* findFontEntry(FontRegistry* reg, uint32_t key, uint32_t face);
// Any entry of the key whose file is still held (another face of the same file).
FontEntry* findFontFile(FontRegistry* reg, uint32_t key);

// Handle release: frees every owned copy, returns the entries and frees the pool and the registry.
void releaseFontRegistry(MorvaHandle* h);

// Cache transfer: every entry whose file is a private copy moves to the head of dst's list with its
// ownership; it leaves src altogether, so nothing in src can reach a file that dst now frees.
// Entries over the package's bytes stay in src.
void transferFonts(MorvaHandle* dst, MorvaHandle* src);

}  // namespace morva
