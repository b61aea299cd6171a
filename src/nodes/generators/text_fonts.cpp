// Fonts for the text node: the font library built into the engine with its allocations routed to the
// host callbacks, and registration of a face in a handle's registry after the file check.
#include <cstring>

#include "codecs/font_check.h"
#include "core/memory.h"
#include "nodes/generators/text.h"

namespace {

// The library hands back the user pointer it was given: the context's callbacks (the defaults when
// there are none).
const morva::HostCallbacks kNoCallbacks{};
const morva::HostCallbacks& callbacksOf(void* user) {
    return user ? *static_cast<const morva::HostCallbacks*>(user) : kNoCallbacks;
}
void* fontAlloc(size_t size, void* user) { return morva::memAlloc(callbacksOf(user), size ? size : 1, 16); }
void fontFree(void* p, void* user) {
    if (p) morva::memFree(callbacksOf(user), p);
}

}  // namespace

#define STBTT_malloc(x, u) fontAlloc(x, u)
#define STBTT_free(x, u) fontFree(x, u)
// The library's asserts mark formats it does not handle; the file check refuses those before any
// of them can be reached, and a stray one must not end the host's process.
#define STBTT_assert(x) ((void)0)
#define STB_TRUETYPE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb_truetype.h>
#pragma GCC diagnostic pop

namespace morva {

namespace {

// Fills a taken record over `file`; false when the face cannot be used.
bool initEntry(FontEntry& e, const uint8_t* file, size_t length, const HostCallbacks& cb) {
    FontFacts facts;
    if (!checkFont(file, length, e.face, cb, &facts)) return false;
    if (!stbtt_InitFont(&e.info, file, int(facts.faceOffset))) return false;
    e.info.userdata = const_cast<HostCallbacks*>(&cb);
    e.ascent = facts.ascent;
    e.descent = facts.descent;
    e.lineGap = facts.lineGap;
    e.numGlyphs = facts.numGlyphs;
    e.unitScale = 1.0f / float(facts.ascent - facts.descent);
    return true;
}

}  // namespace

FontEntry* registerFont(FontRegistry* reg, const uint8_t* file, size_t length, bool makeCopy, uint32_t key,
                        uint32_t face, const HostCallbacks& cb) {
    if (!reg) return nullptr;
    if (FontEntry* e = findFontEntry(reg, key, face)) return e->ready ? e : nullptr;
    if (!file || length == 0 || length > FontMaxFileBytes) return nullptr;
    auto* e = static_cast<FontEntry*>(poolTake(reg->pool));
    if (!e) return nullptr;
    memset(e, 0, sizeof *e);
    e->key = key;
    e->face = face;
    const uint8_t* bytes = file;
    size_t size = length;
    if (FontEntry* sibling = findFontFile(reg, key)) {
        bytes = sibling->file;
        size = sibling->length;
        e->privateFile = sibling->privateFile;
    } else if (makeCopy) {
        auto* copy = static_cast<uint8_t*>(memAlloc(cb, length, 64));
        if (!copy) {
            poolGive(reg->pool, e);
            return nullptr;
        }
        memcpy(copy, file, length);
        bytes = copy;
        e->ownsCopy = 1;
        e->privateFile = 1;
    }
    e->ready = initEntry(*e, bytes, size, cb) ? 1 : 0;
    if (e->ready) {
        e->file = bytes;
        e->length = uint32_t(size);
    } else if (e->ownsCopy) {
        // A face that fails keeps no bytes: only the fact that it failed is remembered.
        memFree(cb, const_cast<uint8_t*>(bytes));
        e->ownsCopy = 0;
        e->privateFile = 0;
    }
    e->next = reg->head;
    reg->head = e;
    return e->ready ? e : nullptr;
}

uint32_t textGlyphIndex(const FontEntry& font, uint32_t codePoint) {
    if (codePoint > 0x10FFFF) return 0;
    uint32_t g = uint32_t(stbtt_FindGlyphIndex(&font.info, int(codePoint)));
    return g < font.numGlyphs ? g : 0;
}

void prepareGlyphs(const FontEntry& font, const uint32_t* codePoints, uint32_t count, TextGlyph* out) {
    for (uint32_t i = 0; i < count; ++i) {
        TextGlyph& g = out[i];
        if (codePoints[i] == TextLineBreak) {
            g = TextGlyph{~0u, 0, 0, 0};
            continue;
        }
        g.glyph = textGlyphIndex(font, codePoints[i]);
        int advance = 0, lsb = 0, x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        stbtt_GetGlyphHMetrics(&font.info, int(g.glyph), &advance, &lsb);
        if (!stbtt_GetGlyphBox(&font.info, int(g.glyph), &x0, &y0, &x1, &y1)) x0 = x1 = 0;
        g.advance = advance;
        g.x0 = x0;
        g.x1 = x1;
    }
    // Kerning with the next glyph of the same line.
    for (uint32_t i = 0; i + 1 < count; ++i)
        if (out[i].glyph != ~0u && out[i + 1].glyph != ~0u)
            out[i].advance += stbtt_GetGlyphKernAdvance(&font.info, int(out[i].glyph), int(out[i + 1].glyph));
}

}  // namespace morva
