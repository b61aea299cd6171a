// The font registry's records: lookup, release with the handle, and the move of private copies to
// another handle.
#include "state/font_registry.h"

#include "state/handle_record.h"

namespace morva {

// Creates the registry on first need; with `create` false a handle without one yields null, which
// both find functions accept. `fontCache` is set only once the registry is filled in, so a later
// call can try again after a failed allocation.
FontRegistry* fontRegistry(MorvaHandle* h, bool create) {
    auto* reg = static_cast<FontRegistry*>(h->fontCache);
    if (reg || !create) return reg;
    const HostCallbacks* cb = &h->context->callbacks;
    reg = static_cast<FontRegistry*>(memAlloc(*cb, sizeof(FontRegistry), 16));
    if (!reg) return nullptr;
    poolInit(reg->pool, sizeof(FontEntry), FontEntriesPerBlock, cb);
    reg->head = nullptr;
    h->fontCache = reg;
    return reg;
}

FontEntry* findFontEntry(FontRegistry* reg, uint32_t key, uint32_t face) {
    for (FontEntry* e = reg ? reg->head : nullptr; e; e = e->next)
        if (e->key == key && e->face == face) return e;
    return nullptr;
}

// The face is ignored: entries for several faces can share the bytes of one file, so the first
// entry that holds them will do.
FontEntry* findFontFile(FontRegistry* reg, uint32_t key) {
    for (FontEntry* e = reg ? reg->head : nullptr; e; e = e->next)
        if (e->key == key && e->file) return e;
    return nullptr;
}

void releaseFontRegistry(MorvaHandle* h) {
    auto* reg = static_cast<FontRegistry*>(h->fontCache);
    if (!reg) return;
    const HostCallbacks& cb = h->context->callbacks;
    for (FontEntry* e = reg->head; e;) {
        FontEntry* next = e->next;
        // Of the entries sharing a copy, only the one marked as its owner frees it.
        if (e->ownsCopy) memFree(cb, const_cast<uint8_t*>(e->file));
        poolGive(reg->pool, e);
        e = next;
    }
    poolRelease(reg->pool);
    memFree(cb, reg);
    h->fontCache = nullptr;
}

void transferFonts(MorvaHandle* dst, MorvaHandle* src) {
    FontRegistry* from = fontRegistry(src, false);
    if (!from || !from->head) return;
    FontRegistry* to = fontRegistry(dst, true);
    // Records for every moving entry first: faces sharing one copy move together or not at all.
    FontEntry* spare = nullptr;
    bool room = to != nullptr;
    for (FontEntry* e = from->head; e && room; e = e->next) {
        if (!e->privateFile) continue;
        auto* r = static_cast<FontEntry*>(poolTake(to->pool));
        if (!r) {
            room = false;
            break;
        }
        r->next = spare;
        spare = r;
    }
    if (!room) {
        // If `to` is null the loop above never ran, so `spare` is empty and the pool is not
        // touched.
        while (spare) {
            FontEntry* next = spare->next;
            poolGive(to->pool, spare);
            spare = next;
        }
    }
    FontEntry** link = &from->head;
    while (FontEntry* e = *link) {
        if (!e->privateFile) {
            link = &e->next;
            continue;
        }
        if (room) {
            // One spare was taken per private entry, so the list cannot run out here: three
            // private entries, three spares. Copying the struct carries `ownsCopy` along, so the
            // file changes hands without being duplicated, and the callbacks pointer has to be
            // switched to the destination's context.
            FontEntry* moved = spare;
            spare = spare->next;
            *moved = *e;
            moved->info.userdata = const_cast<HostCallbacks*>(&dst->context->callbacks);
            moved->next = to->head;
            to->head = moved;
        } else if (e->ownsCopy) {
            // Nowhere to put them: the copy is freed with its entries rather than left behind.
            memFree(src->context->callbacks, const_cast<uint8_t*>(e->file));
        }
        *link = e->next;
        poolGive(from->pool, e);
    }
}

}  // namespace morva
