// Kernel family 11: the blend kernels' entry, tile classification, copies and post-steps, and the
// table by variant.
#include <cstring>

#include "nodes/filters/blend_simd.h"

namespace morva::blend {
namespace {

using namespace simd;

inline void copyTile(uint8_t* dst, const uint8_t* src, size_t bytes) {
    for (size_t i = 0; i < bytes; i += 64) {
        __m128i a = load(src + i), b = load(src + i + 16), c = load(src + i + 32), d = load(src + i + 48);
        store(dst + i, a);
        store(dst + i + 16, b);
        store(dst + i + 32, c);
        store(dst + i + 48, d);
    }
}

// AND and OR of every register of a tile.
inline void foldTile(const uint8_t* p, size_t bytes, __m128i* all, __m128i* any) {
    __m128i x = _mm_set1_epi32(-1), y = _mm_setzero_si128();
    for (size_t i = 0; i < bytes; i += 16) {
        __m128i v = load(p + i);
        x = _mm_and_si128(x, v);
        y = _mm_or_si128(y, v);
    }
    *all = x;
    *any = y;
}

inline bool allLanes(__m128i cmp) { return _mm_movemask_epi8(cmp) == 0xFFFF; }

uint32_t classify(const BlendParams* p, Kind kind, uint32_t mode, const KernelFrame* fr, const TileIO& t,
                  int32_t rel[4]) {
    uint32_t cls = p->preparedFlags;
    if (cls & TileCopyBackground)
        return TileCopyBackground;
    const int32_t ox = int32_t(fr->tileX * 16), oy = int32_t(fr->tileY * 16);
    rel[0] = p->preparedRegion[0] - ox;
    rel[1] = p->preparedRegion[1] - oy;
    rel[2] = p->preparedRegion[2] - ox;
    rel[3] = p->preparedRegion[3] - oy;
    if (cls & TileRegion) {
        if (rel[0] > 15 || rel[1] > 15 || rel[2] <= 0 || rel[3] <= 0)
            return TileCopyBackground;
        if (rel[0] <= 0 && rel[1] <= 0 && rel[2] >= 16 && rel[3] >= 16)
            cls &= ~TileRegion;
    }
    if (cls & TileMaskWeight) {
        __m128i all, any;
        foldTile(reinterpret_cast<const uint8_t*>(t.mask), 512, &all, &any);
        if (allLanes(_mm_cmpeq_epi16(_mm_and_si128(all, k16(0x7FFF)), k16(0x7FFF))))
            cls &= ~TileMaskWeight;
        else if (allLanes(_mm_cmpeq_epi16(any, _mm_setzero_si128())))
            return TileCopyBackground;
    }
    if (kind == Kind::Colour || kind == Kind::Premultiplied) {
        __m128i all, any;
        foldTile(t.fg, 1024, &all, &any);
        const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
        if (allLanes(_mm_cmpeq_epi32(_mm_and_si128(all, alpha), alpha)))
            cls &= ~BlendAlphaStraight;
        else if (allLanes(_mm_cmpeq_epi32(_mm_and_si128(any, alpha), _mm_setzero_si128())) &&
                 (cls & (BlendAlphaStraight | BlendAlphaComposite)))
            return TileCopyBackground;
        else
            cls |= TileForegroundTranslucent;
    }
    if (mode == BlendCopy || kind == Kind::CopyRgba) {
        if (kind == Kind::Grey) {
            if (cls < 2)
                cls |= TileCopyForeground;
        } else if ((cls & ~(TileRegion | BlendKeepBackgroundAlpha | BlendAlphaComposite)) == 0) {
            cls |= TileCopyForeground;
        }
    }
    return cls;
}

void keepBackgroundAlpha(const TileIO& t) {
    const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
    for (int i = 0; i < 1024; i += 16)
        store(t.dst + i, select(alpha, load(t.bg + i), load(t.dst + i)));
}

// Pixels outside the tile-relative rectangle rel go back to the background.
void clipToRegion(Kind kind, const TileIO& t, const int32_t rel[4]) {
    if (kind == Kind::Grey) {
        // Register j holds rows 2(j & 7) and 2(j & 7) + 1 of strip j >> 3, four pixels each.
        const __m128i x0 = k16(rel[0] - 1), x1 = k16(rel[2]), y0 = k16(rel[1] - 1), y1 = k16(rel[3]);
        const __m128i lanesX = _mm_set_epi16(3, 2, 1, 0, 3, 2, 1, 0), lanesY = _mm_set_epi16(1, 1, 1, 1, 0, 0, 0, 0);
        for (int j = 0; j < 32; ++j) {
            __m128i x = _mm_add_epi16(lanesX, k16((j >> 3) * 4));
            __m128i y = _mm_add_epi16(lanesY, k16((j & 7) * 2));
            __m128i in = _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi16(x, x0), _mm_cmplt_epi16(x, x1)),
                                       _mm_and_si128(_mm_cmpgt_epi16(y, y0), _mm_cmplt_epi16(y, y1)));
            store(t.dst + 16 * j, select(in, load(t.dst + 16 * j), load(t.bg + 16 * j)));
        }
        return;
    }
    // Register j holds row j & 15 of strip j >> 4.
    const __m128i x0 = k16(rel[0] - 1), x1 = k16(rel[2]);
    for (int j = 0; j < 64; ++j) {
        int y = j & 15;
        if (y < rel[1] || y >= rel[3]) {
            store(t.dst + 16 * j, load(t.bg + 16 * j));
            continue;
        }
        // Each pixel's x in both halves of its 32-bit lane.
        __m128i x = _mm_add_epi16(_mm_set_epi16(3, 3, 2, 2, 1, 1, 0, 0), k16((j >> 4) * 4));
        __m128i in = _mm_and_si128(_mm_cmpgt_epi16(x, x0), _mm_cmplt_epi16(x, x1));
        store(t.dst + 16 * j, select(in, load(t.dst + 16 * j), load(t.bg + 16 * j)));
    }
}

template <uint32_t V>
void blendKernel(KernelFrame* fr) {
    constexpr Kind kind = kindOfVariant(V);
    constexpr uint32_t mode = modeOfVariant(V);
    BlendParams* p = jobParams<BlendParams>(fr->job);
    if (fr->mode == ModePrepare) {
        prepare(p, kind == Kind::Grey);
        return;
    }
    if (fr->mode != ModeTile)
        return;
    constexpr size_t tileBytes = kind == Kind::Grey ? 512 : 1024;
    TileIO t{fr->targetTile, fr->source1Tile, fr->source2Tile, reinterpret_cast<const uint16_t*>(fr->source3Tile)};
    int32_t rel[4];
    const uint32_t cls = classify(p, kind, mode, fr, t, rel);
    if (cls & TileCopyBackground) {
        copyTile(t.dst, t.bg, tileBytes);
        return;
    }
    const uint32_t a = p->preparedWeight[0];
    if (cls & TileCopyForeground) {
        copyTile(t.dst, t.fg, tileBytes);
    } else if constexpr (kind == Kind::Grey) {
        greyTileSimd(mode, cls, t, a);
    } else if constexpr (kind == Kind::Colour) {
        colourTileSimd(mode, cls, t, a);
    } else if constexpr (kind == Kind::CopyRgba) {
        copyRgbaTileSimd(cls, t, a);
    } else {
        premultipliedTileSimd(cls, t, a);
    }
    if (kind != Kind::Grey && (cls & BlendKeepBackgroundAlpha))
        keepBackgroundAlpha(t);
    if (cls & TileRegion)
        clipToRegion(kind, t, rel);
}

template <uint32_t V>
constexpr KernelEntry entry() {
    if constexpr (kindOfVariant(V) == Kind::None)
        return KernelEntry{&noopKernel};
    else
        return KernelEntry{&blendKernel<V>};
}
template <uint32_t V>
constexpr KernelEntry referenceEntry() {
    return KernelEntry{kindOfVariant(V) == Kind::None ? &noopKernel : &referenceKernel};
}

}  // namespace

}  // namespace morva::blend

namespace morva {

#define MORVA_BLEND_ROW(E, n)                                                                         \
    blend::E<n + 0>(), blend::E<n + 1>(), blend::E<n + 2>(), blend::E<n + 3>(), blend::E<n + 4>(),     \
        blend::E<n + 5>(), blend::E<n + 6>(), blend::E<n + 7>()
#define MORVA_BLEND_TABLE(E)                                                                          \
    MORVA_BLEND_ROW(E, 0), MORVA_BLEND_ROW(E, 8), MORVA_BLEND_ROW(E, 16), MORVA_BLEND_ROW(E, 24),     \
        MORVA_BLEND_ROW(E, 32), MORVA_BLEND_ROW(E, 40), blend::E<48>()

const KernelEntry kFamily11[49] = {MORVA_BLEND_TABLE(entry)};
const KernelEntry kFamily11Reference[49] = {MORVA_BLEND_TABLE(referenceEntry)};

#undef MORVA_BLEND_TABLE
#undef MORVA_BLEND_ROW

}  // namespace morva
