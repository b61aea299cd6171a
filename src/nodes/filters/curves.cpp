/*
 * Turns user curves into lookup tables and maps image tiles through them. A curve is read as a
 * reference into the caller's bytes, which must outlive it, then sampled at even steps, clamped
 * and rounded into a table. The tile kernels know nothing of curves: they take the finished table
 * from the job's third source. A grey table comes either as 1024 entries to interpolate or
 * expanded to one entry per value, and the grey kernel tells them apart by the size of the table
 * image.
 */
#include "nodes/filters/curves.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

namespace morva {

namespace {

// Must keep the six-float layout of CurvePoint, because loadKnot copies the raw bytes straight
// into it.
struct Knot {
    float x, y, inX, inY, outX, outY;
};

Knot loadKnot(const uint8_t* points, uint32_t i) {
    Knot k;
    memcpy(&k, points + size_t(i) * CurvePointBytes, sizeof k);
    return k;
}

// A virtual frame point with both handles on itself.
Knot framePoint(float x, float y) { return Knot{x, y, x, y, x, y}; }

inline float lerp(float a, float b, float t) { return a + (b - a) * t; }

// One coordinate of the cubic with control values p0..p3 (repeated linear interpolation).
inline float bezier(float p0, float p1, float p2, float p3, float t) {
    const float a = lerp(p0, p1, t), b = lerp(p1, p2, t), c = lerp(p2, p3, t);
    return lerp(lerp(a, b, t), lerp(b, c, t), t);
}

// The derivative of bezier by t, which evaluateCurve needs for its Newton steps.
inline float bezierSlope(float p0, float p1, float p2, float p3, float t) {
    const float u = 1.0f - t;
    return 3.0f * (u * u * (p1 - p0) + 2.0f * t * u * (p2 - p1) + t * t * (p3 - p2));
}

// The points of a curve in evaluation order: the start frame point unless the first point sits at
// x = 0, the points, then the end frame point.
struct Walk {
    CurveRef curve;
    Knot first, last;  // frame points
    bool startsWithFrame;
    uint32_t length;   // knots in the walk
    // Any index past the points yields the end frame point, so loadKnot is never asked for a point
    // beyond count.
    Knot at(uint32_t i) const {
        if (startsWithFrame) {
            if (i == 0) return first;
            i -= 1;
        }
        return i < curve.count ? loadKnot(curve.points, i) : last;
    }
};

float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }  // NaN gives 0

}  // namespace

size_t readCurve(const uint8_t* data, size_t room, CurveRef* out) {
    *out = CurveRef{nullptr, 0};
    if (room < 4) return 0;
    uint32_t count;
    memcpy(&count, data, 4);
    // The product is taken in 64 bits so that a huge count cannot wrap and pass. With room 52, two
    // points (48 bytes) fit and three (72) do not. A count of 0 is valid and returns 4, which
    // differs from the 0 of a failed read.
    if (uint64_t(count) * CurvePointBytes > room - 4) return 0;
    *out = CurveRef{data + 4, count};
    return 4 + size_t(count) * CurvePointBytes;
}

// Walks the segments once, left to right, as x grows with k. Each sample either takes the value of
// a knot close by, lies on a straight piece, or is found by solving the cubic for x. With n below
// 2 the output stays untouched, as the step would divide by zero.
void evaluateCurve(CurveRef curve, uint32_t n, float* out) {
    if (n < 2) return;
    Walk w{};
    w.curve = curve;
    // No points means the identity: one straight piece from (0, 0) to (1, 1).
    if (curve.count == 0) {
        w.first = framePoint(0.0f, 0.0f);
        w.last = framePoint(1.0f, 1.0f);
        w.startsWithFrame = true;
        w.length = 2;
    } else {
        const Knot p0 = loadKnot(curve.points, 0), pn = loadKnot(curve.points, curve.count - 1);
        // Outside its points the curve runs flat, because the frame points borrow the y of the
        // nearest point. A curve whose first point is at x = 0.2 starts with that point's y at x =
        // 0.
        w.first = framePoint(0.0f, p0.x != 0.0f ? p0.y : 0.0f);
        w.last = framePoint(1.0f, pn.x != 1.0f ? pn.y : 1.0f);
        w.startsWithFrame = p0.x != 0.0f;
        // Three points starting at x = 0.2 make 5 knots, three starting at 0 make 4. The length is
        // at least 2, so a first segment exists.
        w.length = curve.count + 1 + (w.startsWithFrame ? 1 : 0);
    }

    uint32_t seg = 0;
    Knot s = w.at(0), e = w.at(1);
    auto isStraight = [](const Knot& a, const Knot& b) {
        return a.outX == a.x && a.outY == a.y && b.inX == b.x && b.inY == b.y;
    };
    bool straight = isStraight(s, e);
    // Within a segment t carries over from sample to sample, which starts the search near the
    // solution; a new segment resets it.
    float t = 0.5f;
    const float step = 1.0f / float(n - 1);
    // Half the sample spacing, used both to snap to knots and as the tolerance of the solver. With
    // n = 256 a knot at x = 0.25 is 0.00098 from sample 64, under d = 0.00196, so that sample
    // takes the knot's y exactly.
    const float d = 1.0f / (2.0f * float(n - 1));

    for (uint32_t k = 0; k < n; ++k) {
        const float x = float(k) * step;
        float v;
        if (std::fabs(x - s.x) < d) {
            v = s.y;
        } else if (std::fabs(x - e.x) < d) {
            v = e.y;
        } else {
            // Move on until the segment reaches x: points closer together than one sample would
            // otherwise leave x past the segment's end and extrapolate it.
            while (x > e.x && seg + 2 < w.length) {
                ++seg;
                s = e;
                e = w.at(seg + 1);
                t = 0.5f;
                straight = isStraight(s, e);
            }
            if (straight) {
                const float width = e.x - s.x;
                v = width != 0.0f ? s.y + (x - s.x) * (e.y - s.y) / width : s.y;
            } else {
                // Newton's method on x(t) = x, ended after ten steps even when the tolerance is
                // not met; the latest t is then used for y. A nearly flat slope is not divided by,
                // since that would throw t far away, and t restarts from a fixed value instead.
                for (int i = 0; i < 10; ++i) {
                    const float bx = bezier(s.x, s.outX, e.inX, e.x, t);
                    if (std::fabs(bx - x) < d) break;
                    const float slope = bezierSlope(s.x, s.outX, e.inX, e.x, t);
                    if (std::fabs(slope) < 0.0001f) t = x >= (e.x - s.x) / 2.0f ? 0.75f : 0.25f;
                    else t = t - (bx - x) / slope;
                }
                v = bezier(s.y, s.outY, e.inY, e.y, t);
            }
        }
        out[k] = v;
    }
}

void buildGreyCurveTable(CurveRef curve, uint16_t* table) {
    float v[CurveGreyEntries];
    evaluateCurve(curve, CurveGreyEntries, v);
    // Clamping comes before the conversion because handles can push a curve outside 0..1, and
    // converting such a float to an unsigned integer may be undefined. A value of 0.5 is stored as
    // 16384.
    for (uint32_t i = 0; i < CurveGreyEntries; ++i) table[i] = uint16_t(clamp01(v[i]) * 32767.0f + 0.5f);
}

// Reads five curves, so the caller must supply all of them, empty ones included.
void buildColourCurveTable(const CurveRef* curves, uint8_t* table) {
    float v[CurveColourEntries];
    for (int c = 0; c < 4; ++c) {
        evaluateCurve(curves[1 + c], CurveColourEntries, v);
        for (uint32_t i = 0; i < CurveColourEntries; ++i) table[4 * i + c] = uint8_t(clamp01(v[i]) * 255.0f + 0.5f);
    }
    if (curves[0].count == 0) return;
    uint8_t m[CurveColourEntries];
    evaluateCurve(curves[0], CurveColourEntries, v);
    for (uint32_t i = 0; i < CurveColourEntries; ++i) m[i] = uint8_t(clamp01(v[i]) * 255.0f + 0.5f);
    // The master is applied after the channel curve: where red maps to 100, the final red is
    // m[100]. It has to run once the channel entries are complete, as it rewrites them in place.
    for (uint32_t i = 0; i < CurveColourEntries; ++i)
        for (int c = 0; c < 3; ++c) table[4 * i + c] = m[table[4 * i + c]];
}

// ---- Kernels ---------------------------------------------------------------------------------------

void curvesColourTileRef(const uint8_t* src, const uint8_t* table, uint8_t* dst) {
    for (int i = 0; i < 256; ++i)
        for (int c = 0; c < 4; ++c) dst[4 * i + c] = table[4 * src[4 * i + c] + c];
}

void curvesColourTile(const uint8_t* src, const uint8_t* table, uint8_t* dst) {
    for (int i = 0; i < 256; i += 2) {
        uint64_t p;
        memcpy(&p, src + 4 * i, 8);
        // Each byte's position picks its channel's column in the interleaved table. The shifts
        // rely on the first byte in memory being the lowest of p, as on x86.
        const uint64_t o = uint64_t(table[4 * (p & 255)]) | uint64_t(table[4 * ((p >> 8) & 255) + 1]) << 8 |
                           uint64_t(table[4 * ((p >> 16) & 255) + 2]) << 16 |
                           uint64_t(table[4 * ((p >> 24) & 255) + 3]) << 24 |
                           uint64_t(table[4 * ((p >> 32) & 255)]) << 32 |
                           uint64_t(table[4 * ((p >> 40) & 255) + 1]) << 40 |
                           uint64_t(table[4 * ((p >> 48) & 255) + 2]) << 48 | uint64_t(table[4 * (p >> 56) + 3]) << 56;
        memcpy(dst + 4 * i, &o, 8);
    }
}

void curvesGreyTileRef(const uint16_t* src, const uint16_t* table, uint16_t* dst) {
    for (int i = 0; i < 256; ++i) {
        const uint32_t v = src[i] > 32767 ? 32767 : src[i];
        const uint32_t e = v >> 5, j = e + 1 < CurveGreyEntries ? e + 1 : CurveGreyEntries - 1, f = v & 31;
        // The +16 rounds to nearest. For v = 100, e is 3 and f is 4; with the identity entries 96
        // and 128 this is (96 * 28 + 128 * 4 + 16) >> 5 = 100.
        dst[i] = uint16_t((table[e] * (32 - f) + table[j] * f + 16) >> 5);
    }
}

// The multiply-add and the final pack treat words as signed, so table entries must not exceed
// 32767; buildGreyCurveTable keeps to that.
void curvesGreyTileSse2(const uint16_t* src, const uint16_t* table, uint16_t* dst) {
    const __m128i limit = _mm_set1_epi16(32767), low5 = _mm_set1_epi16(31), w32 = _mm_set1_epi16(32);
    const __m128i last = _mm_set1_epi16(int16_t(CurveGreyEntries - 1)), round = _mm_set1_epi32(16);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(table);
    // Entries e and e + 1 are one 32-bit load. The last entry pairs with itself: it is read as the
    // pair (1022, 1023) at full weight on the second, which gives the same value.
    auto pair = [bytes](int e) {
        uint32_t v;
        memcpy(&v, bytes + 2 * e, 4);
        return int(v);
    };
    for (int i = 0; i < 256; i += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        // For 40000 the saturated difference is 7233, and subtracting it leaves 32767.
        v = _mm_sub_epi16(v, _mm_subs_epu16(v, limit));  // min(v, 32767) for unsigned words
        __m128i e = _mm_srli_epi16(v, 5);
        const __m128i atLast = _mm_cmpeq_epi16(e, last);
        // atLast is -1 in matching lanes, so this lowers 1023 to 1022 and keeps the 32-bit load
        // inside the table.
        e = _mm_add_epi16(e, atLast);
        const __m128i f = _mm_or_si128(_mm_andnot_si128(atLast, _mm_and_si128(v, low5)), _mm_and_si128(atLast, w32));
        const __m128i plo = _mm_set_epi32(pair(_mm_extract_epi16(e, 3)), pair(_mm_extract_epi16(e, 2)),
                                          pair(_mm_extract_epi16(e, 1)), pair(_mm_extract_epi16(e, 0)));
        const __m128i phi = _mm_set_epi32(pair(_mm_extract_epi16(e, 7)), pair(_mm_extract_epi16(e, 6)),
                                          pair(_mm_extract_epi16(e, 5)), pair(_mm_extract_epi16(e, 4)));
        const __m128i wa = _mm_sub_epi16(w32, f);
        // Interleaving gives each pair its weights in memory order, 32 - f for entry e and f for
        // the next.
        const __m128i lo = _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(plo, _mm_unpacklo_epi16(wa, f)), round), 5);
        const __m128i hi = _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(phi, _mm_unpackhi_epi16(wa, f)), round), 5);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packs_epi32(lo, hi));
    }
}

void expandGreyCurveTable(const uint16_t* table, uint16_t* full) {
    uint16_t v[256];
    for (uint32_t base = 0; base < CurveGreyFullEntries; base += 256) {
        for (uint32_t i = 0; i < 256; ++i) v[i] = uint16_t(base + i);
        // Going through the reference kernel keeps both table forms in exact agreement. Values 0
        // to 32767 are fed in as 128 tiles of 256.
        curvesGreyTileRef(v, table, full + base);
    }
}

void curvesGreyFullTile(const uint16_t* src, const uint16_t* full, uint16_t* dst) {
    for (int i = 0; i < 256; i += 4) {
        uint64_t p;
        memcpy(&p, src + i, 8);
        // The clamp also keeps the index inside the 32768 entries.
        auto at = [full](uint64_t v) { return uint64_t(full[v > 32767 ? 32767 : v]); };
        const uint64_t o = at(p & 0xFFFF) | at((p >> 16) & 0xFFFF) << 16 | at((p >> 32) & 0xFFFF) << 32 | at(p >> 48) << 48;
        memcpy(dst + i, &o, 8);
    }
}

namespace {

// The table image must hold the whole flat table; anything else is left alone.
bool tableHolds(const ImageBuffer* t, uint32_t format, size_t bytes) {
    return t && t->data && imageFormat(t) == format && imageBytes(t) >= bytes;
}

}  // namespace

void curvesColourKernel(KernelFrame* f) {
    if (f->mode != ModeTile) return;
    KernelJob* job = f->job;
    // On a mismatch the target tile is left unwritten. The tile pointer is tested before
    // job->source1 is followed.
    if (!tableHolds(job->source3, FormatRGBA8, 4 * CurveColourEntries) || !f->source1Tile ||
        imageFormat(job->source1) != FormatRGBA8)
        return;
    curvesColourTile(f->source1Tile, job->source3->data, f->targetTile);
}

void curvesGreyKernel(KernelFrame* f) {
    if (f->mode != ModeTile) return;
    KernelJob* job = f->job;
    if (!tableHolds(job->source3, FormatL16, 2 * CurveGreyEntries) || !f->source1Tile ||
        imageFormat(job->source1) != FormatL16)
        return;
    const uint16_t* src = reinterpret_cast<const uint16_t*>(f->source1Tile);
    const uint16_t* table = reinterpret_cast<const uint16_t*>(job->source3->data);
    uint16_t* dst = reinterpret_cast<uint16_t*>(f->targetTile);
    // 65536 bytes or more selects direct lookup, so a 1024-entry table must never be placed in an
    // image that large.
    if (imageBytes(job->source3) >= 2 * CurveGreyFullEntries) curvesGreyFullTile(src, table, dst);
    else curvesGreyTileSse2(src, table, dst);
}

// The order follows the low byte of the opcodes: 0x1C00 colour, then 0x1C01 grey.
const KernelEntry kFamily28[2] = {{curvesColourKernel}, {curvesGreyKernel}};

}  // namespace morva
