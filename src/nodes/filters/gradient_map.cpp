#include "nodes/filters/gradient_map.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

namespace morva {

// ---- Keys ------------------------------------------------------------------------------------

namespace {

// 65537 / 2^32: maps 0..65535 onto 0..1 (65535 lands on the float just below 1, which rounds to 1).
constexpr float kU16Scale = 0x1.0001p-16f;
constexpr float kByteScale = 0.003921569f;   // 1/255
constexpr float kCurveScale = 0x8001p-30f;   // 32769 / 2^30: i16 curve values to about -1..1
constexpr float kInv1023 = 0.0009775171f;    // 1/1023
constexpr float kLinearCurve = 256.0f;       // any curve value of 128 or more means linear

struct Key {
    float pos;
    float ch[4]; // R, G, B, A, or the grey value in ch[0]
    float curve;
};

constexpr uint8_t kColourKeyBytes[4] = {6, 8, 20, 24};
constexpr uint8_t kGreyKeyBytes[4] = {4, 6, 8, 12};

uint16_t readU16(const uint8_t* p) { uint16_t v; memcpy(&v, p, 2); return v; }
int16_t readI16(const uint8_t* p) { int16_t v; memcpy(&v, p, 2); return v; }
float readF32(const uint8_t* p) { float v; memcpy(&v, p, 4); return v; }
uint32_t readU32(const uint8_t* p) { uint32_t v; memcpy(&v, p, 4); return v; }

Key readKey(const uint8_t* p, uint32_t format, bool colour) {
    Key k{};
    uint32_t nch = colour ? 4 : 1;
    const uint8_t* curveAt;
    if (format < 2) {
        k.pos = float(readU16(p)) * kU16Scale;
        if (colour) {
            for (uint32_t j = 0; j < 4; ++j) k.ch[j] = float(p[2 + j]) * kByteScale;
            curveAt = p + 6;
        } else {
            k.ch[0] = float(readU16(p + 2)) * kU16Scale;
            curveAt = p + 4;
        }
        if (format == 1) {
            int16_t v = readI16(curveAt);
            k.curve = v == -32768 ? kLinearCurve : float(v) * kCurveScale;
        }
    } else {
        k.pos = readF32(p);
        for (uint32_t j = 0; j < nch; ++j) k.ch[j] = readF32(p + 4 + 4 * j);
        if (format == 3) {
            float v = readF32(p + 4 + 4 * nch);
            k.curve = v < 0.0f ? kLinearCurve : v; // NaN is not negative and is kept
        }
    }
    return k;
}

// Integer part of x limited to 0..maxValue; NaN gives 0. Only a key outside 0..1 (which makes a
// segment extrapolate) reaches the limits: such values saturate, as they do in float tables,
// instead of wrapping round to the other end of the range.
inline uint32_t truncClamp(float x, uint32_t maxValue) {
    if (!(x > 0.0f)) return 0;
    if (x >= float(maxValue)) return maxValue;
    return uint32_t(x);
}

enum class TableKind { Bytes, Words, Floats };

struct TableWriter {
    TableKind kind;
    uint32_t nch;
    uint8_t* bytes;
    uint16_t* words;
    float* floats;
};

// Fills entries c..h with the segment from `a` to `b`, whose parameter is t0 at entry c and grows
// by e per entry. The segment start's curve picks linear or smooth interpolation.
void fillSegment(const TableWriter& w, uint32_t c, uint32_t h, const Key& a, const Key& b, float t0,
                 float e) {
    uint32_t n = h - c + 1;
    if (a.curve >= 128.0f) {
        for (uint32_t j = 0; j < w.nch; ++j) {
            float st = a.ch[j], en = b.ch[j];
            switch (w.kind) {
            case TableKind::Bytes: {
                // Accumulated in single precision, as the byte tables always were.
                float s = (st + (en - st) * t0) * 255.0f + 0.5f;
                float d = (en - st) * e * 255.0f;
                for (uint32_t k = 0; k < n; ++k) {
                    w.bytes[(c + k) * 4 + j] = uint8_t(truncClamp(s, 255));
                    s += d;
                }
                break;
            }
            case TableKind::Words: {
                float base = (st + (en - st) * t0) * 65535.0f + 0.5f;
                float d = (en - st) * e * 65535.0f;
                for (uint32_t k = 0; k < n; ++k)
                    w.words[c + k] = uint16_t(truncClamp(d * float(k) + base, 65535));
                break;
            }
            case TableKind::Floats: {
                float base = st + (en - st) * t0;
                float d = (en - st) * e;
                for (uint32_t k = 0; k < n; ++k) w.floats[(c + k) * w.nch + j] = base + d * float(k);
                break;
            }
            }
        }
        return;
    }
    // Smooth segment: u bends the parameter by the curve value, then a smooth step.
    float cw = a.curve;
    float t = t0;
    for (uint32_t k = 0; k < n; ++k, t += e) {
        float u = (cw * t - cw + 1.0f) * t;
        float s = (3.0f - 2.0f * u) * u * u;
        uint32_t i = c + k;
        for (uint32_t j = 0; j < w.nch; ++j) {
            float v = a.ch[j] + (b.ch[j] - a.ch[j]) * s;
            switch (w.kind) {
            case TableKind::Bytes: w.bytes[i * 4 + j] = uint8_t(truncClamp(v * 255.0f + 0.5f, 255)); break;
            case TableKind::Words: w.words[i] = uint16_t(truncClamp(v * 65535.0f + 0.5f, 65535)); break;
            case TableKind::Floats: w.floats[i * w.nch + j] = v; break;
            }
        }
    }
}

// Last table entry of a segment that ends at position p.
inline uint32_t segmentEnd(float p) {
    float f = p * 1023.0f;
    return (f > -1.0f && f < 1024.0f) ? uint32_t(int32_t(f)) : 1023;
}

}  // namespace

size_t gradientKeyBytes(uint32_t keyFormat, bool colour) {
    if (keyFormat >= GradientKeyFormatCount) return 0;
    return colour ? kColourKeyBytes[keyFormat] : kGreyKeyBytes[keyFormat];
}

void buildGradientTable(const uint8_t* keys, uint32_t count, uint32_t keyFormat, bool colour,
                        void* table) {
    memset(table, 0, gradientTableBytes(colour));
    if (count == 0 || keys == nullptr || keyFormat >= GradientKeyFormatCount) return;

    const uint32_t nch = colour ? 4 : 1;
    const bool floatKeys = keyFormat >= 2;
    alignas(16) float floats[GradientTableEntries * 4];
    TableWriter w{};
    w.nch = nch;
    if (floatKeys) {
        w.kind = TableKind::Floats;
        w.floats = floats;
        memset(floats, 0, sizeof(floats));
    } else if (colour) {
        w.kind = TableKind::Bytes;
        w.bytes = static_cast<uint8_t*>(table);
    } else {
        w.kind = TableKind::Words;
        w.words = static_cast<uint16_t*>(table);
    }

    const size_t stride = gradientKeyBytes(keyFormat, colour);
    // A virtual key at 0 with key 0's colour and curve starts the table; one at 2 with the last
    // key's colour and curve ends it, so everything after the last key holds its colour. The last
    // key is the last one kept: a dropped key (same position as the one before) leaves no trace.
    Key prev = readKey(keys, keyFormat, colour);
    prev.pos = 0.0f;
    uint32_t next = 0; // first entry not yet filled
    for (uint32_t i = 0; i <= count; ++i) {
        Key cur = i < count ? readKey(keys + stride * i, keyFormat, colour) : prev;
        if (i == count) cur.pos = 2.0f;
        if (cur.pos == prev.pos || std::isnan(cur.pos) || std::isnan(prev.pos)) continue;
        uint32_t h = segmentEnd(cur.pos);
        if (h >= next) {
            float e = kInv1023 / (cur.pos - prev.pos);
            float t0 = (float(next) - 1023.0f * prev.pos) * e;
            fillSegment(w, next, h, prev, cur, t0, e);
            next = h + 1;
        }
        prev = cur;
    }

    if (floatKeys) {
        const float scale = colour ? 255.0f : 65535.0f;
        for (uint32_t i = 0; i < GradientTableEntries * nch; ++i) {
            float v = floats[i];
            if (!(v > 0.0f)) v = 0.0f;
            if (v > 1.0f) v = 1.0f;
            uint32_t q = uint32_t(v * scale + 0.5f);
            if (colour) static_cast<uint8_t*>(table)[i] = uint8_t(q);
            else static_cast<uint16_t*>(table)[i] = uint16_t(q);
        }
    }
}

// ---- Record and setup ----------------------------------------------------------------------------

bool readGradientMapRecord(const uint8_t* package, size_t packageSize, size_t recordOffset,
                           GradientMapFields* out) {
    *out = GradientMapFields{};
    if (recordOffset > packageSize || packageSize - recordOffset < 16) return false;
    const uint8_t* r = package + recordOffset;
    out->type = r[0] & 0x7F;
    out->sizeByte = r[1];
    out->formatSelector = r[2] & 3;
    out->keyFormat = (r[3] >> 5) & 3;
    out->inputNode = readU32(r + 4);
    uint32_t count = readU16(r + 8);
    uint32_t offset = readU32(r + 12);
    size_t need = size_t(count) * gradientKeyBytes(out->keyFormat, (out->type & 1) != 0);
    if (count != 0 && offset <= packageSize && packageSize - offset >= need) {
        out->keyCount = count;
        out->keys = package + offset;
    }
    return true;
}

GradientMapPlan planGradientMap(const GradientMapFields& f) {
    GradientMapPlan p{};
    p.log2Width = clampNodeLog2(f.sizeByte >> 4);
    p.log2Height = clampNodeLog2(f.sizeByte & 15);
    bool colour = (f.type & 1) != 0;
    if (f.formatSelector != 0) {
        p.resultFormat = FormatL8;
        p.runsKernel = false;
        return p;
    }
    p.resultFormat = colour ? FormatRGBA8 : FormatL16;
    p.runsKernel = true;
    p.opcode = colour ? OpGradientColour : OpGradientGrey;
    p.tableFormat = colour ? FormatRGBA8 : FormatL16;
    return p;
}

// ---- Kernels ---------------------------------------------------------------------------------

namespace {
inline uint32_t tableIndex(uint16_t v) { return (v > 32767 ? 32767u : v) >> 5; }
}  // namespace

void gradientColourTileRef(const uint16_t* src, const uint32_t* table, uint32_t* dst) {
    for (int i = 0; i < 256; ++i) dst[i] = table[tableIndex(src[i])];
}

void gradientGreyTileRef(const uint16_t* src, const uint16_t* table, uint16_t* dst) {
    for (int i = 0; i < 256; ++i) dst[i] = uint16_t(table[tableIndex(src[i])] >> 1);
}

void greyToColourTileRef(const uint16_t* src, uint32_t* dst) {
    for (int i = 0; i < 256; ++i) {
        uint32_t c = src[i] >> 7;
        if (c > 255) c = 255;
        dst[i] = c | c << 8 | c << 16 | 0xFF000000u;
    }
}

// Byte offsets of eight 4-byte colour entries: the index v >> 5 limited to 1023 (after the logical
// shift every lane is positive, so the signed minimum is safe), scaled, and widened to 32 bits so
// that each general register receives two offsets ready for addressing.
static inline void colourOffsets8(const uint16_t* src, uint64_t off[4]) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    __m128i idx = _mm_min_epi16(_mm_srli_epi16(v, 5), _mm_set1_epi16(1023));
    idx = _mm_slli_epi16(idx, 2);
    __m128i lo = _mm_unpacklo_epi16(idx, _mm_setzero_si128());
    __m128i hi = _mm_unpackhi_epi16(idx, _mm_setzero_si128());
    off[0] = uint64_t(_mm_cvtsi128_si64(lo));
    off[1] = uint64_t(_mm_cvtsi128_si64(_mm_srli_si128(lo, 8)));
    off[2] = uint64_t(_mm_cvtsi128_si64(hi));
    off[3] = uint64_t(_mm_cvtsi128_si64(_mm_srli_si128(hi, 8)));
}

// The table entry of type T at a byte offset.
template <class T>
static inline T entryAt(const uint8_t* table, uint64_t offset) {
    T v;
    memcpy(&v, table + offset, sizeof(T));
    return v;
}

// The lookups themselves are scalar (SSE2 has no gather). Colour entries go straight from the
// general registers to the target; building vectors from them only loads the shuffle unit.
static inline void gradientColour8(const uint16_t* src, const uint8_t* table, uint32_t* dst) {
    uint64_t off[4];
    colourOffsets8(src, off);
    for (int k = 0; k < 4; ++k) {
        dst[2 * k] = entryAt<uint32_t>(table, uint32_t(off[k]));
        dst[2 * k + 1] = entryAt<uint32_t>(table, off[k] >> 32);
    }
}

void gradientColourTileSse2(const uint16_t* src, const uint32_t* table, uint32_t* dst) {
    const uint8_t* t = reinterpret_cast<const uint8_t*>(table);
    for (int i = 0; i < 256; i += 16) {
        gradientColour8(src + i, t, dst + i);
        gradientColour8(src + i + 8, t, dst + i + 8);
    }
}

void gradientGreyTileSse2(const uint16_t* src, const uint16_t* table, uint16_t* dst) {
    // All 256 byte offsets into the table first, into a small buffer: (v >> 5) limited to 1023,
    // doubled, is (v >> 4) with its low bit cleared, limited to 2046 (positive after the logical
    // shift, so the signed minimum is safe). The lookups then take four offsets with one 64-bit load
    // and split them in general registers, which leaves the load slots to the table reads; the word
    // inserts that assemble the result set the pace.
    alignas(16) uint16_t off[256];
    const __m128i last = _mm_set1_epi16(2046);
    const __m128i even = _mm_set1_epi16(-2);
    for (int i = 0; i < 256; i += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        v = _mm_min_epi16(_mm_and_si128(_mm_srli_epi16(v, 4), even), last);
        _mm_store_si128(reinterpret_cast<__m128i*>(off + i), v);
    }
    const uint8_t* t = reinterpret_cast<const uint8_t*>(table);
    for (int i = 0; i < 256; i += 8) {
        uint64_t w0, w1;
        memcpy(&w0, off + i, 8);
        memcpy(&w1, off + i + 4, 8);
        __m128i a = _mm_cvtsi32_si128(entryAt<uint16_t>(t, w0 & 0xFFFF));
        a = _mm_insert_epi16(a, entryAt<uint16_t>(t, (w0 >> 16) & 0xFFFF), 1);
        a = _mm_insert_epi16(a, entryAt<uint16_t>(t, (w0 >> 32) & 0xFFFF), 2);
        a = _mm_insert_epi16(a, entryAt<uint16_t>(t, w0 >> 48), 3);
        a = _mm_insert_epi16(a, entryAt<uint16_t>(t, w1 & 0xFFFF), 4);
        a = _mm_insert_epi16(a, entryAt<uint16_t>(t, (w1 >> 16) & 0xFFFF), 5);
        a = _mm_insert_epi16(a, entryAt<uint16_t>(t, (w1 >> 32) & 0xFFFF), 6);
        a = _mm_insert_epi16(a, entryAt<uint16_t>(t, w1 >> 48), 7);
        // Full-range entries back to the 15-bit working range.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_srli_epi16(a, 1));
    }
}

void greyToColourTileSse2(const uint16_t* src, uint32_t* dst) {
    const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
    for (int i = 0; i < 256; i += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        // v >> 7 fits a byte for 15-bit values; packus saturates anything larger to 255.
        __m128i c = _mm_packus_epi16(_mm_srli_epi16(v, 7), _mm_setzero_si128());
        __m128i cc = _mm_unpacklo_epi8(c, c);      // c c per pixel
        __m128i p0 = _mm_unpacklo_epi16(cc, cc);   // c c c c, pixels 0..3
        __m128i p1 = _mm_unpackhi_epi16(cc, cc);   // pixels 4..7
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_or_si128(p0, alpha));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 4), _mm_or_si128(p1, alpha));
    }
}

void gradientColourKernel(KernelFrame* f) {
    if (f->mode != ModeTile) return;
    gradientColourTileSse2(reinterpret_cast<const uint16_t*>(f->source1Tile),
                           reinterpret_cast<const uint32_t*>(f->job->source3->data),
                           reinterpret_cast<uint32_t*>(f->targetTile));
}

void gradientGreyKernel(KernelFrame* f) {
    if (f->mode != ModeTile) return;
    gradientGreyTileSse2(reinterpret_cast<const uint16_t*>(f->source1Tile),
                         reinterpret_cast<const uint16_t*>(f->job->source3->data),
                         reinterpret_cast<uint16_t*>(f->targetTile));
}

void greyToColourKernel(KernelFrame* f) {
    if (f->mode != ModeTile) return;
    greyToColourTileSse2(reinterpret_cast<const uint16_t*>(f->source1Tile),
                         reinterpret_cast<uint32_t*>(f->targetTile));
}

// Variant 3 has no kernel of its own.
const KernelEntry kFamily7[4] = {
    {gradientColourKernel}, {gradientGreyKernel}, {greyToColourKernel}, {noopKernel},
};

}  // namespace morva
