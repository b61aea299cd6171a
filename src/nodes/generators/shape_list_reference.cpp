// Plain per-pixel statement of the shape list kernel: for every pixel of the tile and every edge of
// every triangle, whether the edge's mask has that pixel's bit, straight from the rules; the pixel
// takes the paint colour when the strip covers it.
#include <cstdint>
#include <cstring>

#include "nodes/generators/shape_list.h"
#include "nodes/generators/shape_list_walk.h"

namespace morva {

using namespace shapes;

namespace {

// Bit `col` of row `row` (both local to tile (tx, ty)) of the edge mask of P -> Q.
bool edgeBit(const ShapePoint& P, const ShapePoint& Q, uint32_t tx, uint32_t ty, int64_t col, int64_t row) {
    const int64_t minY = P.Y < Q.Y ? P.Y : Q.Y, maxY = P.Y < Q.Y ? Q.Y : P.Y;
    const int64_t f = (minY + 0x8000) >> 16, g = (maxY - 0x8000) >> 16;
    const int64_t y = 16 * int64_t(ty) + row;  // the image row
    if (f > g || y < f || y > g) return false;
    const int64_t minX = P.X < Q.X ? P.X : Q.X, maxX = P.X < Q.X ? Q.X : P.X;
    if (((minX + 0x8000) >> 20) > int64_t(tx)) return false;
    if (((maxX - 0x8000) >> 20) < int64_t(tx)) return true;
    const ShapePoint& low = P.Y < Q.Y ? P : Q;
    const float s = float(P.X - Q.X) / float(P.Y - Q.Y);
    const int64_t sl = truncHeld(s * 65536.0f + 0.5f, 7.2057594e16f);
    const int64_t X0 =
        low.X + truncHeld(float(16 * int64_t(ty) * 65536 - minY + 0x8000) * s, 1.1529215e18f) + 0x8000;
    const int64_t Xr = X0 + row * sl;
    int64_t c = (Xr >> 16) - 16 * int64_t(tx);
    if (c < 0) c = 0;
    if (c > 16) c = 16;
    return col >= c;
}

template <bool Colour>
void shapeReference(KernelFrame* f) {
    if (f->mode == ModePrepare) {
        shapeListPrepare(f);
        return;
    }
    if (f->mode != ModeTile || !f->targetTile) return;
    const KernelJob* job = f->job;
    const ShapeListParams* p = reinterpret_cast<const ShapeListParams*>(job->params);
    const ImageBuffer* t = job->target;
    if (!p->ready || !t->data) return;
    const uint32_t tx = f->tileX, ty = f->tileY;
    uint8_t* tile = f->targetTile;
    const uint8_t* own = tileAddress(t, tx, ty);
    if (tile != own) memcpy(tile, own, Colour ? 1024 : 512);
    const uint32_t w = 1u << t->log2Width, h = 1u << t->log2Height;
    uint32_t paint = 0;
    walkShapeList(
        p->list, p->bytes,
        [&](const uint8_t* pts, uint32_t n) {
            if (n < 3) return;
            for (int64_t row = 0; row < 16; ++row)
                for (int64_t col = 0; col < 16; ++col) {
                    bool covered = false;
                    for (uint32_t i = 0; i + 2 < n; ++i) {
                        const ShapePoint a = shapePoint(fword(pts + 8 * i), fword(pts + 8 * i + 4), w, h);
                        const ShapePoint b = shapePoint(fword(pts + 8 * i + 8), fword(pts + 8 * i + 12), w, h);
                        const ShapePoint c = shapePoint(fword(pts + 8 * i + 16), fword(pts + 8 * i + 20), w, h);
                        if (!touches(a, b, c, tileBox(tx, ty, w, h))) continue;
                        // the XOR of the three edge bits
                        covered |= (edgeBit(a, b, tx, ty, col, row) != edgeBit(b, c, tx, ty, col, row)) !=
                                   edgeBit(c, a, tx, ty, col, row);
                    }
                    if (!covered) continue;
                    uint8_t* px = tile + pixelInTile(uint32_t(col), uint32_t(row)) * (Colour ? 4 : 2);
                    if (Colour) {
                        memcpy(px, &paint, 4);
                    } else {
                        const uint16_t v = uint16_t(paint);
                        memcpy(px, &v, 2);
                    }
                }
        },
        [&](uint32_t command) { paint = shapePaint(command, Colour); });
}

}  // namespace

void shapeListReferenceGrey(KernelFrame* f) { shapeReference<false>(f); }
void shapeListReferenceColour(KernelFrame* f) { shapeReference<true>(f); }

}  // namespace morva
