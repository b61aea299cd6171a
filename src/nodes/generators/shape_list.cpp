// Shape list tile kernel (family 24): per strip, a 16-row coverage mask of the tile built from the
// triangles' edge masks, then the covered pixels painted with SSE2 lane masks (a whole tile in one
// pass when the mask is full).
#include <emmintrin.h>

#include <cmath>

#include "nodes/generators/shape_list.h"
#include "nodes/generators/shape_list_walk.h"

namespace morva {

using namespace shapes;

namespace {

inline bool imageFits(const ImageBuffer* t, uint32_t fmt) {
    return t && t != &emptyImage && t->log2Width >= 4 && t->log2Height >= 4 && t->log2Width <= 14 &&
           t->log2Height <= 14 && imageFormat(t) == fmt && !isHostForm(t);
}

}  // namespace

uint32_t shapePaint(uint32_t command, bool colour) {
    if (colour) return (command >> 8) | 0xFF000000u;
    const uint32_t g = (command >> 8) & 0xFF;
    return (g << 7) | (g >> 1);
}

void shapeListPrepare(KernelFrame* f) {
    KernelJob* job = f->job;
    ShapeListParams* p = jobParams<ShapeListParams>(job);
    const uint32_t fmt = opcodeVariant(job->opcode);
    p->ready = p->list != nullptr && imageFits(job->target, fmt);
    p->cached = 0;
    if (!p->ready) return;
    // A short list is converted here once, instead of in every tile call: the points of its strips
    // (those of three points or more, the only ones that draw) and their triangles' boxes.
    const uint32_t w = 1u << job->target->log2Width, h = 1u << job->target->log2Height;
    uint64_t total = 0;
    walkShapeList(p->list, p->bytes, [&](const uint8_t*, uint32_t n) { total += n >= 3 ? n : 0; }, [](uint32_t) {});
    if (total > ShapeCachePoints) return;
    uint32_t k = 0;
    walkShapeList(
        p->list, p->bytes,
        [&](const uint8_t* pts, uint32_t n) {
            if (n < 3) return;
            ShapePoint a{}, b{};
            for (uint32_t i = 0; i < n; ++i) {
                const ShapePoint c = shapePoint(fword(pts + 8 * i), fword(pts + 8 * i + 4), w, h);
                ShapeCachedPoint& q = p->points[k++];
                q.X = c.X;
                q.Y = c.Y;
                const ShapeBox box = i >= 2 ? triangleBox(a, b, c) : triangleBox(c, c, ShapePoint{NAN, NAN, 0, 0});
                q.minX = box.minX;
                q.maxX = box.maxX;
                q.minY = box.minY;
                q.maxY = box.maxY;
                a = b;
                b = c;
            }
        },
        [](uint32_t) {});
    p->cached = 1;
}

namespace {

// A tile's 16 row masks, one 16-bit lane per row (bit k = tile column k), in two registers.
struct Rows {
    __m128i lo, hi;  // rows 0..7, 8..15
};

// kFrom[a]: all ones in the lanes of rows a..15.
struct RowRanges {
    alignas(16) uint16_t from[17][16];
    RowRanges() {
        for (int a = 0; a <= 16; ++a)
            for (int r = 0; r < 16; ++r) from[a][r] = r >= a ? 0xFFFF : 0;
    }
};
const RowRanges kRows;

// Flips every bit of rows r0..r1.
inline void flipRows(Rows& rows, int64_t r0, int64_t r1) {
    const __m128i* a = reinterpret_cast<const __m128i*>(kRows.from[r0]);
    const __m128i* b = reinterpret_cast<const __m128i*>(kRows.from[r1 + 1]);
    rows.lo = _mm_xor_si128(rows.lo, _mm_andnot_si128(_mm_load_si128(b), _mm_load_si128(a)));
    rows.hi = _mm_xor_si128(rows.hi, _mm_andnot_si128(_mm_load_si128(b + 1), _mm_load_si128(a + 1)));
}

// XORs the edge mask of P -> Q (points with 16.16 X and Y) for the tile into `rows`.
template <class Point>
inline void xorEdge(const Point& P, const Point& Q, uint32_t tx, uint32_t ty, Rows& rows) {
    const int64_t minY = P.Y < Q.Y ? P.Y : Q.Y, maxY = P.Y < Q.Y ? Q.Y : P.Y;
    // rows whose centre lies in the span: minY < centre <= maxY
    const int64_t f = (minY + 0x8000) >> 16, g = (maxY - 0x8000) >> 16;
    const int64_t top = 16 * int64_t(ty);
    if (f > g || g < top || f > top + 15) return;
    const int64_t minX = P.X < Q.X ? P.X : Q.X, maxX = P.X < Q.X ? Q.X : P.X;
    if (((minX + 0x8000) >> 20) > int64_t(tx)) return;  // wholly right of the tile
    const int64_t r0 = f > top ? f - top : 0, r1 = g < top + 15 ? g - top : 15;
    if (((maxX - 0x8000) >> 20) < int64_t(tx)) {       // wholly left: whole rows
        flipRows(rows, r0, r1);
        return;
    }
    const Point& low = P.Y < Q.Y ? P : Q;
    const float s = float(P.X - Q.X) / float(P.Y - Q.Y);
    const int64_t sl = truncHeld(s * 65536.0f + 0.5f, 7.2057594e16f);  // 2^56
    const int64_t X0 = low.X + truncHeld(float(top * 65536 - minY + 0x8000) * s, 1.1529215e18f) + 0x8000;  // 2^60
    // the crossing of row r is X0 + r sl, stepped; its column relative to the tile's left edge
    int64_t Xr = X0 + r0 * sl - (int64_t(tx) << 20);
    // The crossing moves linearly: right of the tile in both end rows, it is right of it in every
    // row between (no bits); left of it in both, every row is full.
    const int64_t first = Xr >> 16, last = (Xr + (r1 - r0) * sl) >> 16;
    if (first >= 16 && last >= 16) return;
    if (first <= 0 && last <= 0) {
        flipRows(rows, r0, r1);
        return;
    }
    alignas(16) uint16_t m[16] = {};
    for (int64_t r = r0; r <= r1; ++r, Xr += sl) {
        int64_t c = Xr >> 16;
        c = c < 0 ? 0 : c > 16 ? 16 : c;
        m[r] = uint16_t((0xFFFFu << c) & 0xFFFFu);
    }
    rows.lo = _mm_xor_si128(rows.lo, _mm_load_si128(reinterpret_cast<const __m128i*>(m)));
    rows.hi = _mm_xor_si128(rows.hi, _mm_load_si128(reinterpret_cast<const __m128i*>(m) + 1));
}

// Lane masks of four pixels from four bits.
struct LaneMasks {
    alignas(16) uint32_t colour[16][4];
    uint64_t grey[16];
    LaneMasks() {
        for (uint32_t m = 0; m < 16; ++m) {
            grey[m] = 0;
            for (uint32_t k = 0; k < 4; ++k) {
                colour[m][k] = (m >> k) & 1 ? 0xFFFFFFFFu : 0;
                if ((m >> k) & 1) grey[m] |= uint64_t(0xFFFF) << (16 * k);
            }
        }
    }
};
const LaneMasks kLanes;

template <bool Colour>
void paintTile(uint8_t* tile, const Rows& mask, uint32_t paint) {
    const __m128i ones = _mm_set1_epi32(-1);
    const __m128i any = _mm_or_si128(mask.lo, mask.hi), all = _mm_and_si128(mask.lo, mask.hi);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) == 0xFFFF) return;
    const bool full = _mm_movemask_epi8(_mm_cmpeq_epi16(all, ones)) == 0xFFFF;
    alignas(16) uint16_t rows[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rows), mask.lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(rows) + 1, mask.hi);
    if (Colour) {
        const __m128i v = _mm_set1_epi32(int(paint));
        if (full) {
            for (int i = 0; i < 64; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(tile) + i, v);
            return;
        }
        for (uint32_t strip = 0; strip < 4; ++strip)
            for (uint32_t r = 0; r < 16; ++r) {
                const uint32_t m = (rows[r] >> (4 * strip)) & 15;
                if (!m) continue;
                __m128i* at = reinterpret_cast<__m128i*>(tile + (strip * 64 + r * 4) * 4);
                const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(kLanes.colour[m]));
                _mm_storeu_si128(at, _mm_or_si128(_mm_and_si128(mask, v), _mm_andnot_si128(mask, _mm_loadu_si128(at))));
            }
    } else {
        const __m128i v = _mm_set1_epi16(int16_t(paint));
        if (full) {
            for (int i = 0; i < 32; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(tile) + i, v);
            return;
        }
        const uint64_t v64 = uint64_t(paint & 0xFFFF) * 0x0001000100010001ull;
        for (uint32_t strip = 0; strip < 4; ++strip)
            for (uint32_t r = 0; r < 16; ++r) {
                const uint32_t m = (rows[r] >> (4 * strip)) & 15;
                if (!m) continue;
                uint8_t* at = tile + (strip * 64 + r * 4) * 2;
                uint64_t old;
                memcpy(&old, at, 8);
                const uint64_t mask = kLanes.grey[m];
                old = (old & ~mask) | (v64 & mask);
                memcpy(at, &old, 8);
            }
    }
}

template <bool Colour>
void shapeKernel(KernelFrame* f) {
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
    // Painting keeps the pixels it does not cover, so a tile handed in as a chain's scratch tile
    // first takes the background the target already holds.
    const uint8_t* own = tileAddress(t, tx, ty);
    if (tile != own) memcpy(tile, own, Colour ? 1024 : 512);
    const uint32_t w = 1u << t->log2Width, h = 1u << t->log2Height;
    const TileBox box = tileBox(tx, ty, w, h);
    uint32_t paint = 0;
    if (p->cached) {
        const ShapeCachedPoint* q = p->points;
        walkShapeList(
            p->list, p->bytes,
            [&](const uint8_t*, uint32_t n) {
                if (n < 3) return;
                Rows rows{_mm_setzero_si128(), _mm_setzero_si128()};
                for (uint32_t i = 2; i < n; ++i) {
                    const ShapeCachedPoint& c = q[i];
                    if (!touches(ShapeBox{c.minX, c.maxX, c.minY, c.maxY}, box)) continue;
                    Rows tri{_mm_setzero_si128(), _mm_setzero_si128()};
                    xorEdge(q[i - 2], q[i - 1], tx, ty, tri);
                    xorEdge(q[i - 1], c, tx, ty, tri);
                    xorEdge(c, q[i - 2], tx, ty, tri);
                    rows.lo = _mm_or_si128(rows.lo, tri.lo);
                    rows.hi = _mm_or_si128(rows.hi, tri.hi);
                }
                q += n;
                paintTile<Colour>(tile, rows, paint);
            },
            [&](uint32_t command) { paint = shapePaint(command, Colour); });
        return;
    }
    walkShapeList(
        p->list, p->bytes,
        [&](const uint8_t* pts, uint32_t n) {
            if (n < 3) return;
            Rows rows{_mm_setzero_si128(), _mm_setzero_si128()};
            ShapePoint a = shapePoint(fword(pts), fword(pts + 4), w, h);
            ShapePoint b = shapePoint(fword(pts + 8), fword(pts + 12), w, h);
            for (uint32_t i = 2; i < n; ++i) {
                const ShapePoint c = shapePoint(fword(pts + 8 * i), fword(pts + 8 * i + 4), w, h);
                if (touches(a, b, c, box)) {
                    Rows tri{_mm_setzero_si128(), _mm_setzero_si128()};
                    xorEdge(a, b, tx, ty, tri);
                    xorEdge(b, c, tx, ty, tri);
                    xorEdge(c, a, tx, ty, tri);
                    rows.lo = _mm_or_si128(rows.lo, tri.lo);
                    rows.hi = _mm_or_si128(rows.hi, tri.hi);
                }
                a = b;
                b = c;
            }
            paintTile<Colour>(tile, rows, paint);
        },
        [&](uint32_t command) { paint = shapePaint(command, Colour); });
}

}  // namespace

void shapeListReferenceGrey(KernelFrame* f);
void shapeListReferenceColour(KernelFrame* f);

const KernelEntry kFamily24[4] = {{noopKernel}, {shapeKernel<false>}, {shapeKernel<true>}, {noopKernel}};
const KernelEntry kFamily24Reference[4] = {
    {noopKernel}, {shapeListReferenceGrey}, {shapeListReferenceColour}, {noopKernel}};

}  // namespace morva
