// What every band kernel of the filters does with a band or inline call: the tiles it covers, and
// zeros in them when the job cannot run.
#pragma once
#include <cstdint>
#include <cstring>

#include "engine/image.h"
#include "engine/job.h"

namespace morva {

// The tiles a band or inline call covers, cut to the target's tiles (an inline call covers them all).
struct Band {
    uint32_t x0, y0, x1, y1;
};
inline Band bandOf(const KernelFrame* f) {
    const ImageBuffer* t = f->job->target;
    const uint32_t cols = t->log2Width >= 4 ? 1u << (t->log2Width - 4) : 1;
    const uint32_t rows = t->log2Height >= 4 ? 1u << (t->log2Height - 4) : 1;
    if (f->mode == ModeInline) return {0, 0, cols, rows};
    return {f->x0, f->y0, f->x1 < cols ? f->x1 : cols, f->y1 < rows ? f->y1 : rows};
}

// Clears the target tiles of a band: what a job whose operands do not fit writes, so that no stale
// pixels pass on. Only tiled L16 and RGBA8 targets of whole tiles are written.
inline void clearBand(const ImageBuffer* t, const Band& b) {
    if (!t || t == &emptyImage || !t->data || isHostForm(t) || t->log2Width < 4 || t->log2Height < 4) return;
    const uint32_t fmt = imageFormat(t);
    if (fmt != FormatL16 && fmt != FormatRGBA8) return;
    const uint32_t cols = 1u << (t->log2Width - 4), rows = 1u << (t->log2Height - 4);
    const uint32_t x1 = b.x1 < cols ? b.x1 : cols, y1 = b.y1 < rows ? b.y1 : rows;
    for (uint32_t ty = b.y0; ty < y1; ++ty)
        for (uint32_t tx = b.x0; tx < x1; ++tx) memset(tileAddress(t, tx, ty), 0, 256 * (fmt == FormatRGBA8 ? 4 : 2));
}

}  // namespace morva
