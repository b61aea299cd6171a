#include "nodes/filters/distance.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "format/tiled.h"

namespace morva {

// ---- Parameters ---------------------------------------------------------------------------------

void distanceSteps(uint32_t pass, uint32_t log2Width, uint32_t log2Height, int32_t* stepX, int32_t* stepY) {
    int32_t sx = int32_t((1u << log2Width) >> (pass < log2Width ? pass : log2Width));
    int32_t sy = int32_t((1u << log2Height) >> (pass < log2Height ? pass : log2Height));
    const int32_t lo = sx < sy ? sx : sy, hi = sx < sy ? sy : sx;
    if (lo < 4) {
        if (hi < 4) {
            sx = sy = hi;
        } else {
            if (sx < 4) sx = 4;
            if (sy < 4) sy = 4;
        }
    }
    *stepX = sx;
    *stepY = sy;
}

float distanceFactor(uint32_t size, float scale) {
    if (!std::isfinite(scale)) scale = 1.0f;
    scale = std::fabs(scale);
    if (scale == 0.0f) scale = 0.0001f;
    if (scale < 1e-6f) scale = 1e-6f;
    if (scale > 1e6f) scale = 1e6f;
    return 256.0f / (float(size) * scale);
}

float distanceLimit(float maxDistance) {
    if (std::isnan(maxDistance)) return 10.0f;
    return maxDistance < 1e-20f ? 1e-20f : maxDistance;
}

void prepareDistanceParams(DistanceParams* p, const ImageBuffer* target, bool finalPass) {
    p->log2Width = target ? target->log2Width : 4;
    p->log2Height = target ? target->log2Height : 4;
    if (finalPass) {
        p->stepX = p->stepY = 1;
    } else {
        distanceSteps(p->pass, p->log2Width, p->log2Height, &p->stepX, &p->stepY);
    }
    if (!(p->fx > 0.0f && p->fx <= 3.0e38f)) p->fx = 256.0f / float(1u << p->log2Width);
    if (!(p->fy > 0.0f && p->fy <= 3.0e38f)) p->fy = 256.0f / float(1u << p->log2Height);
    // Factors so small that squared distances would vanish below single precision make every seed
    // look equally near; the smallest factor a scale can give is kept instead.
    if (p->fx < 1e-8f) p->fx = 1e-8f;
    if (p->fy < 1e-8f) p->fy = 1e-8f;
    p->ratio = 32767.0f / distanceLimit(p->maxDistance);
    p->clampBits &= 3;
}

// ---- Scalar references --------------------------------------------------------------------------

namespace {

struct Geometry {
    uint32_t lw, lh;
    int32_t w, h;
    bool wrapX, wrapY;
    explicit Geometry(const DistanceParams* p)
        : lw(p->log2Width), lh(p->log2Height), w(1 << p->log2Width), h(1 << p->log2Height),
          wrapX(!(p->clampBits & 1)), wrapY(!(p->clampBits & 2)) {}
    // Neighbour positions wrap on a wrapping axis and stop at the edge on the other.
    int32_t nx(int32_t x) const { return wrapX ? (x & (w - 1)) : x < 0 ? 0 : x >= w ? w - 1 : x; }
    int32_t ny(int32_t y) const { return wrapY ? (y & (h - 1)) : y < 0 ? 0 : y >= h ? h - 1 : y; }
    // A seed inside the image; no seed (0x7FFF) and the coordinates of a damaged image are not.
    bool inside(int32_t sx, int32_t sy) const { return sx < w && sy < h; }
};

inline float rsqrtEstimate(float x) { return _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(x))); }

// Squared distance from (x, y) to a seed, wrap-aware; +inf for no seed.
float seedDistance(const Geometry& g, const DistanceParams* p, int32_t sx, int32_t sy, int32_t x, int32_t y) {
    if (!g.inside(sx, sy)) return INFINITY;
    int32_t dx = sx > x ? sx - x : x - sx, dy = sy > y ? sy - y : y - sy;
    if (g.wrapX && g.w - dx < dx) dx = g.w - dx;
    if (g.wrapY && g.h - dy < dy) dy = g.h - dy;
    const float ax = float(dx) * p->fx, ay = float(dy) * p->fy;
    return ax * ax + ay * ay;
}

struct Seed {
    int32_t x, y;
    float d2;
};

Seed seedAt(const uint16_t* seeds, const Geometry& g, int32_t x, int32_t y) {
    const size_t o = seedOffset(uint32_t(x), uint32_t(y), g.lw);
    return Seed{seeds[o], seeds[o + 8], 0.0f};
}

// The pixel's own seed and those at the eight positions (x + i step x, y + j step y), rows of j
// outer, i inner; the first of the smallest squared distances wins.
Seed nearestRef(const uint16_t* seeds, const Geometry& g, const DistanceParams* p, int32_t x, int32_t y) {
    Seed best = seedAt(seeds, g, x, y);
    best.d2 = seedDistance(g, p, best.x, best.y, x, y);
    for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) {
            if (i == 0 && j == 0) continue;
            Seed c = seedAt(seeds, g, g.nx(x + i * p->stepX), g.ny(y + j * p->stepY));
            c.d2 = seedDistance(g, p, c.x, c.y, x, y);
            if (c.d2 < best.d2) best = c;
        }
    return best;
}

uint16_t falloffRef(const Geometry& g, const Seed& s, const DistanceParams* p) {
    if (!g.inside(s.x, s.y)) return 0;
    const float root = 1.0f / rsqrtEstimate(s.d2);
    float v = 32767.5f - root * p->ratio;
    v = v > 0.0f ? v : 0.0f;
    return uint16_t(int32_t(v));
}

// Alpha scaled by a 15-bit falloff: high half of (2 falloff) x (alpha << 8), plus 128, to a byte.
inline uint32_t fadedAlpha(uint32_t alpha, uint32_t falloff) { return ((((2 * falloff) * (alpha << 8)) >> 16) + 128) >> 8; }

template <class F>
void forTilePixels(uint32_t tx, uint32_t ty, F f) {
    for (uint32_t i = 0; i < 256; ++i) {
        const uint32_t x = tx * 16 + ((i >> 6) << 2) + (i & 3), y = ty * 16 + ((i >> 2) & 15);
        f(i, int32_t(x), int32_t(y));
    }
}

inline size_t groupSlot(uint32_t i) { return (i & ~7u) * 2 + (i & 7); }

}  // namespace

void distanceInitialTileRef(const uint16_t* mask, const DistanceParams* p, uint32_t tx, uint32_t ty, uint16_t* dst) {
    const Geometry g(p);
    auto inside = [&](int32_t x, int32_t y) {
        return (mask[tiledPixelIndex(uint32_t(x & (g.w - 1)), uint32_t(y & (g.h - 1)), g.lw)] & 0x4000) != 0;
    };
    forTilePixels(tx, ty, [&](uint32_t i, int32_t x, int32_t y) {
        int32_t sx = NoSeed, sy = NoSeed;
        const int32_t hx = x + p->stepX, vy = y + p->stepY;
        // Candidates in order: horizontal first when fy >= fx, then vertical, then the diagonal.
        const int32_t cand[3][2] = {{p->fy >= p->fx ? hx : x, p->fy >= p->fx ? y : vy},
                                    {p->fy >= p->fx ? x : hx, p->fy >= p->fx ? vy : y},
                                    {hx, vy}};
        if (inside(x, y)) {
            sx = x;
            sy = y;
        } else {
            for (const auto& c : cand)
                if (inside(c[0], c[1])) {
                    sx = c[0] & (g.w - 1);
                    sy = c[1] & (g.h - 1);
                    break;
                }
        }
        dst[groupSlot(i)] = uint16_t(sx);
        dst[groupSlot(i) + 8] = uint16_t(sy);
    });
}

void distancePropagateTileRef(const uint16_t* seeds, const DistanceParams* p, uint32_t tx, uint32_t ty,
                              uint16_t* dst) {
    const Geometry g(p);
    forTilePixels(tx, ty, [&](uint32_t i, int32_t x, int32_t y) {
        const Seed s = nearestRef(seeds, g, p, x, y);
        dst[groupSlot(i)] = uint16_t(s.x);
        dst[groupSlot(i) + 8] = uint16_t(s.y);
    });
}

void distanceFalloffTileRef(const uint16_t* seeds, const DistanceParams* p, uint32_t tx, uint32_t ty, uint16_t* dst) {
    const Geometry g(p);
    forTilePixels(tx, ty, [&](uint32_t i, int32_t x, int32_t y) { dst[i] = falloffRef(g, nearestRef(seeds, g, p, x, y), p); });
}

void distanceColourTileRef(const uint16_t* seeds, const uint8_t* colour, uint32_t format, const DistanceParams* p,
                           uint32_t tx, uint32_t ty, uint8_t* dst) {
    const Geometry g(p);
    forTilePixels(tx, ty, [&](uint32_t i, int32_t x, int32_t y) {
        const Seed s = nearestRef(seeds, g, p, x, y);
        if (format == FormatRGBA8) {
            uint32_t v = 0;
            if (g.inside(s.x, s.y)) {
                memcpy(&v, colour + 4 * tiledPixelIndex(uint32_t(s.x), uint32_t(s.y), g.lw), 4);
                if (p->fadeAlpha) v = (v & 0x00FFFFFFu) | fadedAlpha(v >> 24, falloffRef(g, s, p)) << 24;
            }
            memcpy(dst + 4 * i, &v, 4);
        } else {
            uint16_t v = 0;
            if (g.inside(s.x, s.y)) memcpy(&v, colour + 2 * tiledPixelIndex(uint32_t(s.x), uint32_t(s.y), g.lw), 2);
            memcpy(dst + 2 * i, &v, 2);
        }
    });
}

// ---- SSE2 kernels -------------------------------------------------------------------------------
//
// Seeds are handled eight pixels at a time: a group of the seed layout is a 4 x 2 block (four
// columns of one strip, two rows), its x values in one vector and its y values in the next, each
// 64-bit half of a vector one row. Distances are worked out in 16-bit lanes as far as the squares,
// which are single precision as the metric asks.

namespace {

struct Seeds8 {
    __m128i x, y;  // lanes 0..3 the group's first row, 4..7 its second
};

inline Seeds8 loadGroup(const uint16_t* at) {
    return Seeds8{_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)),
                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 8))};
}

inline void storeGroup(uint16_t* at, const Seeds8& s) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), s.x);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 8), s.y);
}

struct Lanes {
    __m128 fx, fy;
    __m128i w, h, lastX, lastY;
    bool wrapX, wrapY;
    explicit Lanes(const DistanceParams* p, const Geometry& g)
        : fx(_mm_set1_ps(p->fx)), fy(_mm_set1_ps(p->fy)), w(_mm_set1_epi16(int16_t(g.w))), h(_mm_set1_epi16(int16_t(g.h))),
          lastX(_mm_set1_epi16(int16_t(g.w - 1))), lastY(_mm_set1_epi16(int16_t(g.h - 1))), wrapX(g.wrapX), wrapY(g.wrapY) {}
};

struct GroupPos {
    int32_t x0, y0;  // first column and row of the group
    __m128i px, py; // own positions
};

inline GroupPos groupPos(uint32_t tx, uint32_t ty, uint32_t g) {
    GroupPos gp;
    gp.x0 = int32_t(tx * 16 + (g >> 3) * 4);
    gp.y0 = int32_t(ty * 16 + (g & 7) * 2);
    gp.px = _mm_add_epi16(_mm_set1_epi16(int16_t(gp.x0)), _mm_setr_epi16(0, 1, 2, 3, 0, 1, 2, 3));
    gp.py = _mm_add_epi16(_mm_set1_epi16(int16_t(gp.y0)), _mm_setr_epi16(0, 0, 0, 0, 1, 1, 1, 1));
    return gp;
}

// Lanes whose seed lies outside the image: no seed at all (0x7FFF) or, in a damaged image, any other
// coordinate past the edge.
inline __m128i seedless(const Lanes& l, const Seeds8& s) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i inX = _mm_cmpeq_epi16(_mm_subs_epu16(s.x, l.lastX), zero);
    const __m128i inY = _mm_cmpeq_epi16(_mm_subs_epu16(s.y, l.lastY), zero);
    return _mm_andnot_si128(_mm_and_si128(inX, inY), _mm_cmpeq_epi16(zero, zero));
}

// Squared distances of eight seeds from the group's pixels, in two halves. A seedless lane gets the
// distance of an offset of 65535 on both axes: larger than that of any seed inside the image, so it
// is never chosen over one, just as an infinite distance would not be.
inline void distance8(const Lanes& l, const Seeds8& s, const GroupPos& gp, __m128 d2[2]) {
    __m128i dx = _mm_or_si128(_mm_subs_epu16(s.x, gp.px), _mm_subs_epu16(gp.px, s.x));
    __m128i dy = _mm_or_si128(_mm_subs_epu16(s.y, gp.py), _mm_subs_epu16(gp.py, s.y));
    if (l.wrapX) dx = _mm_min_epi16(dx, _mm_sub_epi16(l.w, dx));
    if (l.wrapY) dy = _mm_min_epi16(dy, _mm_sub_epi16(l.h, dy));
    const __m128i none = seedless(l, s);
    dx = _mm_or_si128(dx, none);
    dy = _mm_or_si128(dy, none);
    const __m128i zero = _mm_setzero_si128();
    for (int half = 0; half < 2; ++half) {
        const __m128i ex = half ? _mm_unpackhi_epi16(dx, zero) : _mm_unpacklo_epi16(dx, zero);
        const __m128i ey = half ? _mm_unpackhi_epi16(dy, zero) : _mm_unpacklo_epi16(dy, zero);
        const __m128 ax = _mm_mul_ps(_mm_cvtepi32_ps(ex), l.fx), ay = _mm_mul_ps(_mm_cvtepi32_ps(ey), l.fy);
        d2[half] = _mm_add_ps(_mm_mul_ps(ax, ax), _mm_mul_ps(ay, ay));
    }
}

// Both rows of the group pair starting at the even row y, columns x..x+3: two aligned groups joined
// at the lane shift x & 3 (each 64-bit half is one row, so one shift serves both rows).
inline Seeds8 shiftedPair(const uint16_t* seeds, const Geometry& g, int32_t x, int32_t y) {
    const int32_t s = x & 3, xa = x - s;
    const Seeds8 a = loadGroup(seeds + seedOffset(uint32_t(xa & (g.w - 1)), uint32_t(y), g.lw));
    if (s == 0) return a;
    const Seeds8 b = loadGroup(seeds + seedOffset(uint32_t((xa + 4) & (g.w - 1)), uint32_t(y), g.lw));
    const __m128i right = _mm_cvtsi32_si128(16 * s), left = _mm_cvtsi32_si128(64 - 16 * s);
    return Seeds8{_mm_or_si128(_mm_srl_epi64(a.x, right), _mm_sll_epi64(b.x, left)),
                  _mm_or_si128(_mm_srl_epi64(a.y, right), _mm_sll_epi64(b.y, left))};
}

// The high row of one pair and the low row of another, as the two rows of a block.
inline __m128i joinRows(__m128i upper, __m128i lower) {
    return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(upper), _mm_castsi128_pd(lower), 1));
}

// The group's neighbour block at (dx, dy): one aligned group when the step keeps the 4 x 2 shape,
// blocks joined from aligned groups for the small steps of the late passes, lane by lane where the
// block reaches past an edge that stops positions.
inline Seeds8 neighbourGroup(const uint16_t* seeds, const Geometry& g, const GroupPos& gp, int32_t dx, int32_t dy) {
    const int32_t ax = gp.x0 + dx, ay = gp.y0 + dy;
    const bool insideX = g.wrapX || (ax >= 0 && ax + 3 < g.w);
    const bool insideY = g.wrapY || (ay >= 0 && ay + 1 < g.h);
    if (insideX && insideY) {
        if ((ay & 1) == 0) return shiftedPair(seeds, g, ax, ay & (g.h - 1));
        const Seeds8 up = shiftedPair(seeds, g, ax, (ay - 1) & (g.h - 1));
        const Seeds8 down = shiftedPair(seeds, g, ax, (ay + 1) & (g.h - 1));
        return Seeds8{joinRows(up.x, down.x), joinRows(up.y, down.y)};
    }
    alignas(16) uint16_t xs[8], ys[8];
    for (int k = 0; k < 8; ++k) {
        const size_t o = seedOffset(uint32_t(g.nx(ax + (k & 3))), uint32_t(g.ny(ay + (k >> 2))), g.lw);
        xs[k] = seeds[o];
        ys[k] = seeds[o + 8];
    }
    return Seeds8{_mm_load_si128(reinterpret_cast<const __m128i*>(xs)), _mm_load_si128(reinterpret_cast<const __m128i*>(ys))};
}

// Nearest seeds of one group and their squared distances.
inline __attribute__((always_inline)) Seeds8 nearestGroup(const uint16_t* seeds, const Geometry& g, const Lanes& l,
                                                          const DistanceParams* p, const GroupPos& gp, __m128 d2[2]) {
    Seeds8 best = loadGroup(seeds + seedOffset(uint32_t(gp.x0), uint32_t(gp.y0), g.lw));
    __m128 e[2];
    distance8(l, best, gp, e);
    // Every pixel its own seed: nothing can come closer.
    const __m128 zero = _mm_setzero_ps();
    if ((_mm_movemask_ps(_mm_cmpeq_ps(e[0], zero)) & _mm_movemask_ps(_mm_cmpeq_ps(e[1], zero))) != 15) {
        for (int j = -1; j <= 1; ++j)
            for (int i = -1; i <= 1; ++i) {
                if (i == 0 && j == 0) continue;
                const Seeds8 c = neighbourGroup(seeds, g, gp, i * p->stepX, j * p->stepY);
                __m128 d[2];
                distance8(l, c, gp, d);
                const __m128i closer = _mm_packs_epi32(_mm_castps_si128(_mm_cmplt_ps(d[0], e[0])),
                                                       _mm_castps_si128(_mm_cmplt_ps(d[1], e[1])));
                e[0] = _mm_min_ps(d[0], e[0]);
                e[1] = _mm_min_ps(d[1], e[1]);
                best.x = _mm_or_si128(_mm_and_si128(closer, c.x), _mm_andnot_si128(closer, best.x));
                best.y = _mm_or_si128(_mm_and_si128(closer, c.y), _mm_andnot_si128(closer, best.y));
            }
    }
    d2[0] = e[0];
    d2[1] = e[1];
    return best;
}

// Falloff values of eight seeds: 32767.5 - sqrt(d2) x ratio, not below 0; 0 where there is no seed.
inline __m128i falloff8(const Lanes& l, const Seeds8& s, const __m128 d2[2], __m128 ratio) {
    __m128i v[2];
    for (int half = 0; half < 2; ++half) {
        const __m128 root = _mm_div_ps(_mm_set1_ps(1.0f), _mm_rsqrt_ps(d2[half]));
        const __m128 f = _mm_max_ps(_mm_sub_ps(_mm_set1_ps(32767.5f), _mm_mul_ps(root, ratio)), _mm_setzero_ps());
        v[half] = _mm_cvttps_epi32(f);
    }
    return _mm_andnot_si128(seedless(l, s), _mm_packs_epi32(v[0], v[1]));
}

}  // namespace

void distanceInitialTileSse2(const uint16_t* mask, const DistanceParams* p, uint32_t tx, uint32_t ty, uint16_t* dst) {
    // The first pass always has steps of at least 8; other steps go the plain way.
    if ((p->stepX & 3) != 0 || (p->stepY & 1) != 0) {
        distanceInitialTileRef(mask, p, tx, ty, dst);
        return;
    }
    const Geometry g(p);
    const __m128i bit14 = _mm_set1_epi16(0x4000);
    const __m128i mw = _mm_set1_epi16(int16_t(g.w - 1)), mh = _mm_set1_epi16(int16_t(g.h - 1));
    const __m128i colStep = _mm_set1_epi16(int16_t(p->stepX)), rowStep = _mm_set1_epi16(int16_t(p->stepY));
    const bool horizontalFirst = p->fy >= p->fx;
    auto insideAt = [&](int32_t x, int32_t y) {
        const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(
            mask + tiledPixelIndex(uint32_t(x & (g.w - 1)), uint32_t(y & (g.h - 1)), g.lw)));
        return _mm_cmpeq_epi16(_mm_and_si128(m, bit14), bit14);
    };
    auto select = [](__m128i m, __m128i a, __m128i b) { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); };
    for (uint32_t grp = 0; grp < 32; ++grp) {
        const int32_t x0 = int32_t(tx * 16 + (grp >> 3) * 4), y0 = int32_t(ty * 16 + (grp & 7) * 2);
        const __m128i ownX = _mm_add_epi16(_mm_set1_epi16(int16_t(x0)), _mm_setr_epi16(0, 1, 2, 3, 0, 1, 2, 3));
        const __m128i ownY = _mm_add_epi16(_mm_set1_epi16(int16_t(y0)), _mm_setr_epi16(0, 0, 0, 0, 1, 1, 1, 1));
        const __m128i farX = _mm_and_si128(_mm_add_epi16(ownX, colStep), mw);
        const __m128i farY = _mm_and_si128(_mm_add_epi16(ownY, rowStep), mh);
        const __m128i inOwn = insideAt(x0, y0);
        const __m128i inH = insideAt(x0 + p->stepX, y0), inV = insideAt(x0, y0 + p->stepY);
        const __m128i inD = insideAt(x0 + p->stepX, y0 + p->stepY);
        __m128i sx = _mm_set1_epi16(NoSeed), sy = sx;
        // Lowest priority first, so that each earlier candidate overrides the later ones.
        sx = select(inD, farX, sx);
        sy = select(inD, farY, sy);
        const __m128i in2 = horizontalFirst ? inV : inH, in1 = horizontalFirst ? inH : inV;
        const __m128i x2 = horizontalFirst ? ownX : farX, y2 = horizontalFirst ? farY : ownY;
        const __m128i x1 = horizontalFirst ? farX : ownX, y1 = horizontalFirst ? ownY : farY;
        sx = select(in2, x2, sx);
        sy = select(in2, y2, sy);
        sx = select(in1, x1, sx);
        sy = select(in1, y1, sy);
        sx = select(inOwn, ownX, sx);
        sy = select(inOwn, ownY, sy);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * grp), sx);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * grp + 8), sy);
    }
}

void distancePropagateTileSse2(const uint16_t* seeds, const DistanceParams* p, uint32_t tx, uint32_t ty,
                               uint16_t* dst) {
    const Geometry g(p);
    const Lanes l(p, g);
    for (uint32_t grp = 0; grp < 32; ++grp) {
        const GroupPos gp = groupPos(tx, ty, grp);
        __m128 d2[2];
        storeGroup(dst + 16 * grp, nearestGroup(seeds, g, l, p, gp, d2));
    }
}

void distanceFalloffTileSse2(const uint16_t* seeds, const DistanceParams* p, uint32_t tx, uint32_t ty,
                             uint16_t* dst) {
    const Geometry g(p);
    const Lanes l(p, g);
    const __m128 ratio = _mm_set1_ps(p->ratio);
    for (uint32_t grp = 0; grp < 32; ++grp) {
        const GroupPos gp = groupPos(tx, ty, grp);
        __m128 d2[2];
        const Seeds8 best = nearestGroup(seeds, g, l, p, gp, d2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8 * grp), falloff8(l, best, d2, ratio));
    }
}

void distanceColourTileSse2(const uint16_t* seeds, const uint8_t* colour, uint32_t format, const DistanceParams* p,
                            uint32_t tx, uint32_t ty, uint8_t* dst) {
    const Geometry g(p);
    const Lanes l(p, g);
    const __m128 ratio = _mm_set1_ps(p->ratio);
    for (uint32_t grp = 0; grp < 32; ++grp) {
        const GroupPos gp = groupPos(tx, ty, grp);
        __m128 d2[2];
        const Seeds8 best = nearestGroup(seeds, g, l, p, gp, d2);
        alignas(16) uint16_t sx[8], sy[8], f[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(sx), best.x);
        _mm_store_si128(reinterpret_cast<__m128i*>(sy), best.y);
        if (format == FormatRGBA8 && p->fadeAlpha) _mm_store_si128(reinterpret_cast<__m128i*>(f), falloff8(l, best, d2, ratio));
        // The samples themselves are single loads: SSE2 has no gather.
        for (int k = 0; k < 8; ++k) {
            const bool seeded = sx[k] < g.w && sy[k] < g.h;
            const size_t at = seeded ? tiledPixelIndex(sx[k], sy[k], g.lw) : 0;
            if (format == FormatRGBA8) {
                uint32_t v = 0;
                if (seeded) {
                    memcpy(&v, colour + 4 * at, 4);
                    if (p->fadeAlpha) v = (v & 0x00FFFFFFu) | fadedAlpha(v >> 24, f[k]) << 24;
                }
                memcpy(dst + 4 * (8 * grp + k), &v, 4);
            } else {
                uint16_t v = 0;
                if (seeded) memcpy(&v, colour + 2 * at, 2);
                memcpy(dst + 2 * (8 * grp + k), &v, 2);
            }
        }
    }
}

// ---- Kernels ------------------------------------------------------------------------------------

namespace {

// True when `img` has pixels in the tiled layout, the given format and the target's size.
bool usable(const ImageBuffer* img, const ImageBuffer* target, uint32_t format) {
    return img && img->data && !isHostForm(img) && imageFormat(img) == format && img->log2Width == target->log2Width &&
           img->log2Height == target->log2Height;
}

inline size_t tileBytes(const ImageBuffer* target) { return size_t(256) << (log2Bpp(target) - 3); }

// Common frame handling: the prepare call, then either the tile work or a zero tile when an image
// the kernel needs is missing or not of the expected shape.
template <class Work>
void distanceKernel(KernelFrame* f, bool finalPass, uint32_t targetFormat, bool needsColour, Work work) {
    KernelJob* job = f->job;
    DistanceParams* p = jobParams<DistanceParams>(job);
    if (f->mode == ModePrepare) {
        prepareDistanceParams(p, job->target, finalPass);
        return;
    }
    if (f->mode != ModeTile) return;
    const ImageBuffer* t = job->target;
    const uint32_t sourceFormat = job->opcode == OpDistanceInitial ? FormatL16 : FormatRGBA8;
    const bool ok = imageFormat(t) == targetFormat && usable(job->source1, t, sourceFormat) &&
                    (!needsColour || usable(job->source2, t, targetFormat));
    if (!ok) {
        memset(f->targetTile, 0, tileBytes(t));
        return;
    }
    work(p, reinterpret_cast<const uint16_t*>(job->source1->data));
}

}  // namespace

void distanceInitialKernel(KernelFrame* f) {
    distanceKernel(f, false, FormatRGBA8, false, [&](const DistanceParams* p, const uint16_t* src) {
        distanceInitialTileSse2(src, p, f->tileX, f->tileY, reinterpret_cast<uint16_t*>(f->targetTile));
    });
}

void distancePropagateKernel(KernelFrame* f) {
    distanceKernel(f, false, FormatRGBA8, false, [&](const DistanceParams* p, const uint16_t* src) {
        distancePropagateTileSse2(src, p, f->tileX, f->tileY, reinterpret_cast<uint16_t*>(f->targetTile));
    });
}

void distanceFalloffKernel(KernelFrame* f) {
    distanceKernel(f, true, FormatL16, false, [&](const DistanceParams* p, const uint16_t* src) {
        distanceFalloffTileSse2(src, p, f->tileX, f->tileY, reinterpret_cast<uint16_t*>(f->targetTile));
    });
}

void distanceColourKernel(KernelFrame* f) {
    const uint32_t format = opcodeVariant(f->job->opcode) == 5 ? FormatRGBA8 : FormatL16;
    distanceKernel(f, true, format, true, [&](const DistanceParams* p, const uint16_t* src) {
        distanceColourTileSse2(src, f->job->source2->data, format, p, f->tileX, f->tileY, f->targetTile);
    });
}

// Variant 3 has no kernel of its own.
const KernelEntry kFamily27[6] = {
    {distanceInitialKernel}, {distancePropagateKernel}, {distanceFalloffKernel},
    {noopKernel},            {distanceColourKernel},    {distanceColourKernel},
};

}  // namespace morva
