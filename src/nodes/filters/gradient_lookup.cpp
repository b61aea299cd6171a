#include "nodes/filters/gradient_lookup.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "format/tiled.h"

namespace morva {

namespace {

constexpr float kCoordinateScale = 65536.0f / 32767.0f;  // 2.000061 in single precision

inline uint32_t clamp15(uint32_t v) { return v > 32767 ? 32767 : v; }

// a + floor((b - a) * w / 65536): the weight w = f * 257 is the fraction byte doubled into 16 bits.
inline int32_t lerpRef(int32_t a, int32_t b, int32_t w) { return a + (((b - a) * w) >> 16); }

struct Taps {
    uint32_t i00, i10, i01, i11;  // tiled pixel indices of the four samples
    int32_t wx, wy;               // 16-bit weights
};

Taps tapsRef(uint16_t v, const GradientLookupParams* p) {
    float tf = float(clamp15(v)) * p->scale;
    if (tf > p->limit) tf = p->limit;
    const int32_t t = int32_t(tf);
    const int32_t x = p->direction ? p->fixed : t;
    const int32_t y = p->direction ? t : p->fixed;
    const uint32_t mw = (1u << p->log2Width) - 1, mh = (1u << p->log2Height) - 1;
    const uint32_t x0 = uint32_t(x >> 16) & mw, x1 = (x0 + 1) & mw;
    const uint32_t y0 = uint32_t(y >> 16) & mh, y1 = (y0 + 1) & mh;
    Taps k;
    k.i00 = uint32_t(tiledPixelIndex(x0, y0, p->log2Width));
    k.i10 = uint32_t(tiledPixelIndex(x1, y0, p->log2Width));
    k.i01 = uint32_t(tiledPixelIndex(x0, y1, p->log2Width));
    k.i11 = uint32_t(tiledPixelIndex(x1, y1, p->log2Width));
    k.wx = int32_t((x >> 8) & 255) * 257;
    k.wy = int32_t((y >> 8) & 255) * 257;
    return k;
}

}  // namespace

void prepareGradientLookupParams(GradientLookupParams* p, const ImageBuffer* gradient) {
    p->direction &= 1;
    const uint32_t lw = gradient ? gradient->log2Width : 0, lh = gradient ? gradient->log2Height : 0;
    p->log2Width = lw;
    p->log2Height = lh;
    const uint32_t nd = 1u << (p->direction ? lh : lw), no = 1u << (p->direction ? lw : lh);
    float pos = p->position;
    pos = pos > 0.0f ? (pos < 1.0f ? pos : 1.0f) : 0.0f;  // NaN gives 0
    p->position = pos;
    p->scale = float(nd - 1) * kCoordinateScale;
    p->limit = float(nd - 1) * 65536.0f;
    p->fixed = int32_t(float(no - 1) * pos * 65536.0f + 0.5f);
}

void gradientLookupGreyTileRef(const uint16_t* coords, const uint16_t* g, const GradientLookupParams* p,
                               uint16_t* dst) {
    for (int i = 0; i < 256; ++i) {
        const Taps k = tapsRef(coords[i], p);
        const int32_t top = lerpRef(int32_t(clamp15(g[k.i00])), int32_t(clamp15(g[k.i10])), k.wx);
        const int32_t bottom = lerpRef(int32_t(clamp15(g[k.i01])), int32_t(clamp15(g[k.i11])), k.wx);
        dst[i] = uint16_t(lerpRef(top, bottom, k.wy));
    }
}

void gradientLookupColourTileRef(const uint16_t* coords, const uint32_t* g, const GradientLookupParams* p,
                                 uint32_t* dst) {
    for (int i = 0; i < 256; ++i) {
        const Taps k = tapsRef(coords[i], p);
        uint32_t out = 0;
        for (int ch = 0; ch < 4; ++ch) {
            auto at = [&](uint32_t idx) { return int32_t((g[idx] >> (8 * ch)) & 0xFF); };
            const int32_t top = lerpRef(at(k.i00), at(k.i10), k.wx);
            const int32_t bottom = lerpRef(at(k.i01), at(k.i11), k.wx);
            out |= uint32_t(lerpRef(top, bottom, k.wy)) << (8 * ch);
        }
        dst[i] = out;
    }
}

namespace {

// Sample indices and weights of a whole tile, worked out eight coordinates at a time.
struct TileTaps {
    alignas(16) uint32_t idx[4][256];
    alignas(16) uint16_t wx[256];
    alignas(16) uint16_t wy[256];
};

// In-tile part of a tiled index: x contributes ((x & ~3) << 4) + (x & 3) (its tile and strip and
// column), y contributes ((y & ~15) << log2Width) + ((y & 15) << 2).
inline __m128i xPart(__m128i x) {
    return _mm_add_epi32(_mm_slli_epi32(_mm_andnot_si128(_mm_set1_epi32(3), x), 4), _mm_and_si128(x, _mm_set1_epi32(3)));
}
inline __m128i yPart(__m128i y, __m128i log2Width) {
    return _mm_add_epi32(_mm_sll_epi32(_mm_andnot_si128(_mm_set1_epi32(15), y), log2Width),
                         _mm_slli_epi32(_mm_and_si128(y, _mm_set1_epi32(15)), 2));
}

// Unsigned minimum with 32767, for 16-bit lanes: the sign flip turns the unsigned order signed.
inline __m128i clamp15x8(__m128i v) {
    const __m128i flip = _mm_set1_epi16(int16_t(0x8000));
    return _mm_xor_si128(_mm_min_epi16(_mm_xor_si128(v, flip), _mm_set1_epi16(-1)), flip);
}

void tileTaps(const uint16_t* coords, const GradientLookupParams* p, TileTaps* t) {
    const __m128 scale = _mm_set1_ps(p->scale), limit = _mm_set1_ps(p->limit);
    const __m128i fixed = _mm_set1_epi32(p->fixed);
    const __m128i mw = _mm_set1_epi32(int((1u << p->log2Width) - 1)), mh = _mm_set1_epi32(int((1u << p->log2Height) - 1));
    const __m128i one = _mm_set1_epi32(1), byte = _mm_set1_epi32(255), k257 = _mm_set1_epi32(257);
    const __m128i lw = _mm_cvtsi32_si128(int(p->log2Width));
    const bool alongY = p->direction != 0;
    for (int i = 0; i < 256; i += 8) {
        const __m128i v = clamp15x8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coords + i)));
        const __m128i halves[2] = {_mm_unpacklo_epi16(v, _mm_setzero_si128()), _mm_unpackhi_epi16(v, _mm_setzero_si128())};
        __m128i wxs[2], wys[2];
        for (int h = 0; h < 2; ++h) {
            const __m128i tv = _mm_cvttps_epi32(_mm_min_ps(_mm_mul_ps(_mm_cvtepi32_ps(halves[h]), scale), limit));
            const __m128i x = alongY ? fixed : tv, y = alongY ? tv : fixed;
            const __m128i x0 = _mm_and_si128(_mm_srli_epi32(x, 16), mw), x1 = _mm_and_si128(_mm_add_epi32(x0, one), mw);
            const __m128i y0 = _mm_and_si128(_mm_srli_epi32(y, 16), mh), y1 = _mm_and_si128(_mm_add_epi32(y0, one), mh);
            const __m128i xp0 = xPart(x0), xp1 = xPart(x1), yp0 = yPart(y0, lw), yp1 = yPart(y1, lw);
            const int at = i + 4 * h;
            _mm_store_si128(reinterpret_cast<__m128i*>(t->idx[0] + at), _mm_add_epi32(xp0, yp0));
            _mm_store_si128(reinterpret_cast<__m128i*>(t->idx[1] + at), _mm_add_epi32(xp1, yp0));
            _mm_store_si128(reinterpret_cast<__m128i*>(t->idx[2] + at), _mm_add_epi32(xp0, yp1));
            _mm_store_si128(reinterpret_cast<__m128i*>(t->idx[3] + at), _mm_add_epi32(xp1, yp1));
            // (f * 257) fits 16 bits; the signed pack would saturate it, so pack after a bias.
            wxs[h] = _mm_sub_epi32(_mm_mullo_epi16(_mm_and_si128(_mm_srli_epi32(x, 8), byte), k257), _mm_set1_epi32(32768));
            wys[h] = _mm_sub_epi32(_mm_mullo_epi16(_mm_and_si128(_mm_srli_epi32(y, 8), byte), k257), _mm_set1_epi32(32768));
        }
        const __m128i bias = _mm_set1_epi16(int16_t(0x8000));
        _mm_store_si128(reinterpret_cast<__m128i*>(t->wx + i), _mm_xor_si128(_mm_packs_epi32(wxs[0], wxs[1]), bias));
        _mm_store_si128(reinterpret_cast<__m128i*>(t->wy + i), _mm_xor_si128(_mm_packs_epi32(wys[0], wys[1]), bias));
    }
}

// a + floor((b - a) * w / 65536) for 16-bit lanes whose difference fits a signed word: the signed
// high product counts a weight of 32768 or more as w - 65536, which the added difference makes good.
inline __m128i lerp16(__m128i a, __m128i b, __m128i w) {
    const __m128i d = _mm_sub_epi16(b, a);
    const __m128i m = _mm_add_epi16(_mm_mulhi_epi16(d, w), _mm_and_si128(_mm_srai_epi16(w, 15), d));
    return _mm_add_epi16(a, m);
}

inline __m128i load(const void* p) { return _mm_load_si128(static_cast<const __m128i*>(p)); }

}  // namespace

void gradientLookupGreyTileSse2(const uint16_t* coords, const uint16_t* g, const GradientLookupParams* p,
                                uint16_t* dst) {
    TileTaps t;
    tileTaps(coords, p, &t);
    for (int i = 0; i < 256; i += 8) {
        // The samples themselves are single loads (SSE2 has no gather), inserted lane by lane.
        __m128i q[4];
        for (int k = 0; k < 4; ++k) {
            const uint32_t* ix = t.idx[k] + i;
            __m128i v = _mm_cvtsi32_si128(g[ix[0]]);
            v = _mm_insert_epi16(v, g[ix[1]], 1);
            v = _mm_insert_epi16(v, g[ix[2]], 2);
            v = _mm_insert_epi16(v, g[ix[3]], 3);
            v = _mm_insert_epi16(v, g[ix[4]], 4);
            v = _mm_insert_epi16(v, g[ix[5]], 5);
            v = _mm_insert_epi16(v, g[ix[6]], 6);
            v = _mm_insert_epi16(v, g[ix[7]], 7);
            q[k] = clamp15x8(v);
        }
        const __m128i wx = load(t.wx + i), wy = load(t.wy + i);
        const __m128i top = lerp16(q[0], q[1], wx);
        const __m128i bottom = lerp16(q[2], q[3], wx);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), lerp16(top, bottom, wy));
    }
}

void gradientLookupColourTileSse2(const uint16_t* coords, const uint32_t* g, const GradientLookupParams* p,
                                  uint32_t* dst) {
    TileTaps t;
    tileTaps(coords, p, &t);
    alignas(16) uint32_t s[4][256];
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < 256; ++i) s[k][i] = g[t.idx[k][i]];
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 256; i += 4) {
        // Weights of four pixels, each spread over its four channel lanes.
        const __m128i wx2 = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(t.wx + i)),
                                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(t.wx + i)));
        const __m128i wy2 = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(t.wy + i)),
                                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(t.wy + i)));
        const __m128i wx[2] = {_mm_unpacklo_epi32(wx2, wx2), _mm_unpackhi_epi32(wx2, wx2)};
        const __m128i wy[2] = {_mm_unpacklo_epi32(wy2, wy2), _mm_unpackhi_epi32(wy2, wy2)};
        const __m128i q[4] = {load(s[0] + i), load(s[1] + i), load(s[2] + i), load(s[3] + i)};
        __m128i out[2];
        for (int h = 0; h < 2; ++h) {
            auto half = [&](__m128i v) { return h ? _mm_unpackhi_epi8(v, zero) : _mm_unpacklo_epi8(v, zero); };
            const __m128i top = lerp16(half(q[0]), half(q[1]), wx[h]);
            const __m128i bottom = lerp16(half(q[2]), half(q[3]), wx[h]);
            out[h] = lerp16(top, bottom, wy[h]);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(out[0], out[1]));
    }
}

namespace {

// The gradient image the job reads, or null when it is missing or not of the kernel's format. The
// prepare call runs at submission, before earlier jobs have given the image its pixels, so only the
// tile calls ask for them.
const ImageBuffer* gradientOf(const KernelJob* job, uint32_t format) {
    const ImageBuffer* g = job->source2;
    if (!g || g == &emptyImage || isHostForm(g) || imageFormat(g) != format) return nullptr;
    return g;
}

void lookupKernel(KernelFrame* f, uint32_t format) {
    GradientLookupParams* p = jobParams<GradientLookupParams>(f->job);
    const ImageBuffer* g = gradientOf(f->job, format);
    if (f->mode == ModePrepare) {
        prepareGradientLookupParams(p, g);
        return;
    }
    if (f->mode != ModeTile) return;
    const size_t unit = format == FormatRGBA8 ? 4 : 2;
    // The shape the prepare call saw is the one the indices were worked out for.
    if (!g || !g->data || g->log2Width != p->log2Width || g->log2Height != p->log2Height || !f->source1Tile ||
        !f->job->source1->data) {
        memset(f->targetTile, 0, 256 * unit);
        return;
    }
    const uint16_t* coords = reinterpret_cast<const uint16_t*>(f->source1Tile);
    if (format == FormatRGBA8)
        gradientLookupColourTileSse2(coords, reinterpret_cast<const uint32_t*>(g->data), p,
                                     reinterpret_cast<uint32_t*>(f->targetTile));
    else
        gradientLookupGreyTileSse2(coords, reinterpret_cast<const uint16_t*>(g->data), p,
                                   reinterpret_cast<uint16_t*>(f->targetTile));
}

}  // namespace

void gradientLookupGreyKernel(KernelFrame* f) { lookupKernel(f, FormatL16); }
void gradientLookupColourKernel(KernelFrame* f) { lookupKernel(f, FormatRGBA8); }

// Variants 0 and 3 have no kernel of their own.
const KernelEntry kFamily26[4] = {{noopKernel}, {gradientLookupGreyKernel}, {gradientLookupColourKernel}, {noopKernel}};

}  // namespace morva
