/*
 * Remaps 16 x 16 tiles of 8-bit colour or 15-bit grey from an input range to an output range, with
 * an optional power curve, by table lookup or SSE2 arithmetic. The kernel runs in two modes: the
 * prepare call reads the settings from source 3, derives working values into the job's parameter
 * block and fills the table in source 2, and tile calls then read both. Prepare therefore has to
 * finish before the first tile. The per-value formulas serve the reference tiles and also fill the
 * tables, so a change to one has to be matched in prepareLevels and in the SSE2 tile of the same
 * opcode.
 */
#include "nodes/filters/levels.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

namespace morva {

namespace {

constexpr float kC255 = 1.0f / 255.0f;

// RCPSS gives an approximation with about 12 good bits, not a true quotient. The colour direct
// formula and its prepare step both call this, so their slopes agree; a plain division in one of
// them could move results by one.
inline float rcpEstimate(float d) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(d))); }
// A NaN fails both comparisons and comes back unchanged, so callers have to deal with it later.
inline float clampTo(float x, float lo, float hi) { return x < lo ? lo : x > hi ? hi : x; }
inline uint32_t grey15(uint32_t v) { return v > 32767 ? 32767 : v; }

// The integer part of r * 255 for r clamped to 0..1 (a negative or NaN r gives 0).
inline uint8_t unitByte(float r) {
    // Written as a negated test so that NaN, for which every comparison is false, also leaves
    // here.
    if (!(r > 0.0f)) return 0;
    if (r > 1.0f) r = 1.0f;
    // Truncates without rounding: 0.5 gives 127.5 and so 127.
    return uint8_t(r * 255.0f);
}

}  // namespace

float levelsUnit(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

float levelsExponent(float m) {
    const float u = (m - 0.5f) * 16.0f;
    return m > 0.5f ? u + 1.0f : 1.0f / (1.0f - u);
}

// Small and negative differences pass through untouched, so a reversed range keeps its sign; only
// an exact 0 or a NaN is replaced.
float levelsGuarded(float d) { return d == 0.0f || d != d ? 0.0001f : d; }

uint32_t levelsOpcode(bool grey, const LevelsValues& v) {
    bool neutral = true;
    // Grey looks at lane 0 alone. For colour, one bent channel, alpha included, is enough to send
    // all four through the table.
    for (int k = 0; k < (grey ? 1 : 4); ++k) neutral = neutral && v.mid[k] == 0.5f;
    if (v.clamp) {
        if (neutral) return grey ? OpLevelsGreyDirect : OpLevelsColourDirect;
        return grey ? OpLevelsGammaTable : OpLevelsColourTable;
    }
    // With the clamp clear the mid-tone plays no part in the choice, so a neutral colour node
    // still uses the table.
    return grey ? OpLevelsGreyGeneral : OpLevelsColourTable;
}

bool levelsUsesTable(uint32_t opcode) {
    return opcode == OpLevelsGammaTable || opcode == OpLevelsColourTable || opcode == OpLevelsGreyGeneral;
}

size_t levelsTableBytes(uint32_t opcode) {
    switch (opcode) {
    case OpLevelsGammaTable: return 64 * 4;       // 64 pairs of 16-bit levels
    case OpLevelsColourTable: return 4 * 256;     // R, G, B, A tables of 256 bytes
    case OpLevelsGreyGeneral: return 2 * 32768;   // one result per 15-bit value
    default: return 0;
    }
}

// The images are at least as large as levelsTableBytes asks. The general grey one is 256 x 128 =
// 32768 words, an exact fit; the other two are 256 x 4, of which the gamma table fills only the
// first 256 bytes.
void levelsTableShape(uint32_t opcode, uint32_t* log2Width, uint32_t* log2Height, uint32_t* format) {
    *log2Width = 8;
    *log2Height = opcode == OpLevelsGreyGeneral ? 7 : 2;
    *format = opcode == OpLevelsColourTable ? FormatRGBA8 : FormatL16;
}

// ---- Formulas ------------------------------------------------------------------------------------

uint8_t levelsColourTableValue(const LevelsValues& v, int k, uint32_t i) {
    // Takes the position n of the byte within the input range, bends it and maps it to the output.
    // With input 0.2..0.6, output 0..1 and mid-tone 0.75, byte 102 is 0.4, n is 0.5, 0.5 to the
    // power 5 is 0.03125, and the result is 7. A reversed range needs no special case, because
    // numerator and divisor change sign together.
    const float il = v.inLow[k], ih = v.inHigh[k], ol = v.outLow[k], oh = v.outHigh[k];
    const float e = levelsExponent(v.mid[k]);
    const float x = float(i) * kC255;
    float n = (x - il) / levelsGuarded(ih - il);
    // Clamped input: r lies between the output bounds, both in 0..1. Unclamped: r is clamped here.
    if (v.clamp) n = clampTo(n, 0.0f, 1.0f);
    // Without the clamp n can be negative, and a negative base with a fractional exponent makes
    // pow return NaN, which unitByte turns into 0 whatever the output range is.
    return unitByte(std::pow(n, e) * (oh - ol) + ol);
}

// Samples the curve at j / 64, so L needs room for 65 entries: 64 segments and the closing end.
// With exponent 2 and output 0..1, L[32] is 0.25 * 32767, cut to 8191.
void levelsGammaLevels(const LevelsValues& v, uint32_t* L) {
    const float e = levelsExponent(v.mid[0]), ol = v.outLow[0], oh = v.outHigh[0];
    // Every level lies between the output ends; the clamp only catches rounding just below 0.
    auto level = [](float r) { return uint32_t(levelsUnit(r) * 32767.0f); };
    L[0] = level(ol);
    for (int j = 1; j <= 64; ++j) L[j] = level(std::pow(float(j) / 64.0f, e) * (oh - ol) + ol);
}

namespace {

// Input side of the gamma kernel, shared by levelsGammaValue and prepareLevels: a grey value is
// XORed with mask, reduced by base and multiplied by scale to give a position in 0..32767.
struct GammaInput {
    uint32_t mask;
    int32_t base;
    float scale;
};

GammaInput gammaInput(const LevelsValues& v) {
    const float il = v.inLow[0], ih = v.inHigh[0];
    GammaInput g;
    float lo = il, hi = ih;
    g.mask = 0;
    // A reversed range is turned into a rising one by mirroring the values too: for v up to 32767,
    // v ^ 32767 equals 32767 - v. Ends 0.75 and 0.25 become 0.25 and 0.75, giving base 8191 and
    // scale 2; value 24575 then mirrors to 8192 and lands at position 2, next to the start of the
    // curve.
    if (il > ih) {
        g.mask = 32767;
        lo = 1.0f - il;
        hi = 1.0f - ih;
    }
    // Equal ends give a scale of about 10000, which makes the curve a near step at that level.
    g.scale = 1.0f / levelsGuarded(hi - lo);
    g.base = int32_t(lo * 32767.0f);
    return g;
}

}  // namespace

uint16_t levelsGammaValue(const LevelsValues& v, const uint32_t* L, uint32_t value) {
    const GammaInput g = gammaInput(v);
    // The value has to be limited to 15 bits before the XOR, since mirroring is a subtraction only
    // in that range.
    int32_t w = int32_t(grey15(value) ^ g.mask) - g.base;
    if (w < 0) w = 0;
    float pf = float(w) * g.scale;
    if (pf > 32767.0f) pf = 32767.0f;
    // The top six bits of the position choose the segment, 0..63, so L[j + 1] stays within the 65
    // levels. The low nine bits, shifted to 15-bit scale, are the weight, at most 32704.
    const uint32_t p = uint32_t(pf), j = p >> 9, f = (p & 511) << 6;
    // The weights add up to 32767 but the shift divides by 32768, so a flat non-zero level comes
    // out one lower: 16383 gives 16382. Both products together stay below 2^30 and fit 32 bits.
    return uint16_t((L[j] * (32767 - f) + L[j + 1] * f) >> 15);
}

uint16_t levelsGreyDirectValue(const LevelsValues& v, uint32_t value) {
    // 32767 * 32769 is 2^30 - 1, so the constant is 1/32767 to float precision and k turns a
    // 15-bit difference straight into a 0..1 position. With a reversed range k is negative and so
    // is the difference inside the range, so no swap is needed.
    const float a = v.inLow[0] * 32767.0f, k = (32769.0f / 1073741824.0f) / levelsGuarded(v.inHigh[0] - v.inLow[0]);
    const float b = v.outLow[0] * 32767.0f, c = (v.outHigh[0] - v.outLow[0]) * 32767.0f;
    float x = (float(grey15(value)) - a) * k;
    x = x > 0.0f ? x : 0.0f;
    x = x < 1.0f ? x : 1.0f;
    // Cut off, not rounded. Input 0.25..0.75 and output 0..1 turn 16384 into 8192.25 * 2 / 32767,
    // and times 32767 that is 16384.5, stored as 16384.
    const int32_t o = int32_t(x * c + b);
    return uint16_t(o < 0 ? 0 : o > 32767 ? 32767 : o);
}

uint8_t levelsColourDirectValue(const LevelsValues& v, int k, uint32_t byte) {
    const float il = v.inLow[k], ih = v.inHigh[k];
    // The input ends are sorted here, and start and end below swap the output ends to match when
    // the range was reversed.
    const float lo = levelsUnit(il < ih ? il : ih), hi = levelsUnit(il < ih ? ih : il);
    const int32_t lo8 = int32_t(lo * 255.0f + 0.5f);
    float d = hi - lo;
    // The floor keeps the reciprocal finite and d8 at 1 or more, so equal input ends become a step
    // between two neighbouring byte values.
    if (d < 1.0f / 256.0f) d = 1.0f / 256.0f;
    const int32_t d8 = int32_t(d * 255.0f + 0.5f);
    const float start = il <= ih ? v.outLow[k] : v.outHigh[k], end = il <= ih ? v.outHigh[k] : v.outLow[k];
    // The byte scale of g and of the result cancel, so slope carries no factor 255; offset already
    // holds the half for rounding. Input 0.2..0.6 and output 0..1 give lo8 = 51 and a slope near
    // 2.5, so byte 101 becomes 50 * 2.5 + 0.5, stored as 125.
    const float slope = (end - start) * rcpEstimate(d), offset = start * 255.0f + 0.5f;
    int32_t g = int32_t(byte) - lo8;
    g = g < 0 ? 0 : g > d8 ? d8 : g;
    const int32_t o = int32_t(float(g) * slope + offset);
    // Needed even for in-range settings: at the smallest d the slope is about 256 for a full
    // output range, so g = 1 reaches 256 before this limit.
    return uint8_t(o < 0 ? 0 : o > 255 ? 255 : o);
}

uint16_t levelsGreyGeneralValue(const LevelsValues& v, uint32_t value) {
    const float il = v.inLow[0], ol = v.outLow[0], range = v.outHigh[0] - v.outLow[0];
    const float e = levelsExponent(v.mid[0]);
    // The reciprocal of an empty input range is guarded as in the other kernels.
    const float r = 1.0f / levelsGuarded(v.inHigh[0] - il);
    // This formula scales by 32768 in both directions, a power of two, so the scaling itself loses
    // nothing and a neutral setting returns 1000 for 1000. Without the clamp, x runs on past the
    // ends: input 0.25..0.5 and output 0.5..0.75 give x = -1 for value 0, so y = 0.25 and 8192,
    // where the clamp would give 16384.
    float x = (float(grey15(value)) * (1.0f / 32768.0f) - il) * r;
    if (v.clamp) {
        x = x > 0.0f ? x : 0.0f;
        x = x < 1.0f ? x : 1.0f;
    }
    // Skipped at exponent 1, as the SSE2 path without a power does, so that negative x stays
    // usable.
    if (e != 1.0f) x = std::pow(x, e);
    float y = x * range + ol;
    y = y > 0.0f ? y : 0.0f;  // NaN gives 0
    float z = y * 32768.0f + 0.5f;
    // Limited as a float before the conversion, so a large y cannot overflow the 16-bit result.
    z = z < 32767.0f ? z : 32767.0f;
    return uint16_t(z);
}

// ---- References ----------------------------------------------------------------------------------

void levelsTileRef(uint32_t opcode, const LevelsValues& v, const uint8_t* src, uint8_t* dst) {
    const uint16_t* s16 = reinterpret_cast<const uint16_t*>(src);
    uint16_t* d16 = reinterpret_cast<uint16_t*>(dst);
    uint32_t L[65];
    switch (opcode) {
    case OpLevelsColourTable:
        // A tile is 256 pixels of four bytes, so i & 3 is the channel. Grey tiles below are 256
        // words.
        for (int i = 0; i < 1024; ++i) dst[i] = levelsColourTableValue(v, i & 3, src[i]);
        break;
    case OpLevelsColourDirect:
        for (int i = 0; i < 1024; ++i) dst[i] = levelsColourDirectValue(v, i & 3, src[i]);
        break;
    case OpLevelsGammaTable:
        levelsGammaLevels(v, L);
        for (int i = 0; i < 256; ++i) d16[i] = levelsGammaValue(v, L, s16[i]);
        break;
    case OpLevelsGreyDirect:
        for (int i = 0; i < 256; ++i) d16[i] = levelsGreyDirectValue(v, s16[i]);
        break;
    case OpLevelsGreyGeneral:
        for (int i = 0; i < 256; ++i) d16[i] = levelsGreyGeneralValue(v, s16[i]);
        break;
    default:
        break;
    }
}

// ---- Prepare --------------------------------------------------------------------------------------

void prepareLevels(uint32_t opcode, const LevelsValues& v, LevelsParams* p, uint8_t* table) {
    // Set first and taken back for an unknown opcode. The two cases that fill a table
    // unconditionally need a non-null one; levelsKernel returns before this call when it is
    // absent.
    p->valid = 1;
    p->useLut = 0;
    switch (opcode) {
    case OpLevelsColourTable:
        for (int k = 0; k < 4; ++k)
            for (uint32_t i = 0; i < 256; ++i) table[256 * k + i] = levelsColourTableValue(v, k, i);
        break;
    case OpLevelsGammaTable: {
        uint32_t L[65];
        levelsGammaLevels(v, L);
        uint16_t* t = reinterpret_cast<uint16_t*>(table);
        // Neighbouring levels are stored side by side, each inner level twice, so that the tile
        // code fetches both ends of a segment with one 4-byte load.
        for (int j = 0; j < 64; ++j) {
            t[2 * j] = uint16_t(L[j]);
            t[2 * j + 1] = uint16_t(L[j + 1]);
        }
        const GammaInput g = gammaInput(v);
        p->mirror = g.mask;
        p->base = g.base;
        p->scale = g.scale;
        break;
    }
    case OpLevelsGreyDirect:
        // The same expressions as in levelsGreyDirectValue, computed once per job; the two have to
        // stay identical for tile and reference to agree.
        p->a = v.inLow[0] * 32767.0f;
        p->k = (32769.0f / 1073741824.0f) / levelsGuarded(v.inHigh[0] - v.inLow[0]);
        p->b = v.outLow[0] * 32767.0f;
        p->c = (v.outHigh[0] - v.outLow[0]) * 32767.0f;
        break;
    case OpLevelsColourDirect:
        for (int k = 0; k < 4; ++k) {
            const float il = v.inLow[k], ih = v.inHigh[k];
            const float lo = levelsUnit(il < ih ? il : ih), hi = levelsUnit(il < ih ? ih : il);
            float d = hi - lo;
            if (d < 1.0f / 256.0f) d = 1.0f / 256.0f;
            const float start = il <= ih ? v.outLow[k] : v.outHigh[k], end = il <= ih ? v.outHigh[k] : v.outLow[k];
            // The word lanes hold two pixels, so the four channel values are repeated; slope and
            // offset work on four floats, one pixel, and are not.
            p->lo8[k] = p->lo8[k + 4] = int16_t(lo * 255.0f + 0.5f);
            p->d8[k] = p->d8[k + 4] = int16_t(d * 255.0f + 0.5f);
            p->slope[k] = (end - start) * rcpEstimate(d);
            p->offset[k] = start * 255.0f + 0.5f;
        }
        break;
    case OpLevelsGreyGeneral: {
        p->general[0] = v.outLow[0];
        p->general[1] = v.outHigh[0] - v.outLow[0];
        p->general[2] = v.inLow[0];
        p->general[3] = 1.0f / levelsGuarded(v.inHigh[0] - v.inLow[0]);
        p->general[4] = levelsExponent(v.mid[0]);
        p->bounded = v.clamp ? 1 : 0;
        // A power per pixel is far slower than one per possible value.
        if (table && p->general[4] != 1.0f) {
            uint16_t* t = reinterpret_cast<uint16_t*>(table);
            // The index is the value after the 15-bit limit, so 32768 entries cover all of them.
            // At exponent 1 the table stays unfilled and useLut 0, because plain vector arithmetic
            // does the job.
            for (uint32_t i = 0; i < 32768; ++i) t[i] = levelsGreyGeneralValue(v, i);
            p->useLut = 1;
        }
        break;
    }
    default:
        p->valid = 0;
        break;
    }
}

// ---- Fast tiles -----------------------------------------------------------------------------------

namespace {

inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// min(v, 32767) for unsigned words.
inline __m128i limit15(__m128i v) { return _mm_sub_epi16(v, _mm_subs_epu16(v, _mm_set1_epi16(32767))); }

// Handles two pixels per step as one 64-bit word. It relies on little-endian order: the lowest
// byte is R of the first pixel, and channel k looks up at 256 * k, the layout prepareLevels
// writes.
void colourTableTile(const uint8_t* table, const uint8_t* src, uint8_t* dst) {
    for (int i = 0; i < 1024; i += 8) {
        uint64_t p;
        memcpy(&p, src + i, 8);
        const uint64_t o = uint64_t(table[p & 255]) | uint64_t(table[256 + ((p >> 8) & 255)]) << 8 |
                           uint64_t(table[512 + ((p >> 16) & 255)]) << 16 |
                           uint64_t(table[768 + ((p >> 24) & 255)]) << 24 |
                           uint64_t(table[(p >> 32) & 255]) << 32 | uint64_t(table[256 + ((p >> 40) & 255)]) << 40 |
                           uint64_t(table[512 + ((p >> 48) & 255)]) << 48 | uint64_t(table[768 + (p >> 56)]) << 56;
        memcpy(dst + i, &o, 8);
    }
}

void colourDirectTile(const LevelsParams& p, const uint8_t* src, uint8_t* dst) {
    const __m128i zero = _mm_setzero_si128();
    // Aligned loads, which the alignas(16) on these fields of LevelsParams makes valid.
    const __m128i lo8 = _mm_load_si128(reinterpret_cast<const __m128i*>(p.lo8));
    const __m128i d8 = _mm_load_si128(reinterpret_cast<const __m128i*>(p.d8));
    const __m128 slope = _mm_load_ps(p.slope), offset = _mm_load_ps(p.offset);
    for (int i = 0; i < 1024; i += 16) {
        const __m128i px = load(src + i);
        // Bytes are widened to words first, so the difference lies in -255..255 and cannot wrap;
        // it is then held to 0..d8 as in the formula.
        __m128i g0 = _mm_min_epi16(_mm_max_epi16(_mm_sub_epi16(_mm_unpacklo_epi8(px, zero), lo8), zero), d8);
        __m128i g1 = _mm_min_epi16(_mm_max_epi16(_mm_sub_epi16(_mm_unpackhi_epi8(px, zero), lo8), zero), d8);
        auto channelWords = [&](__m128i g) {
            const __m128 a = _mm_cvtepi32_ps(_mm_unpacklo_epi16(g, zero));
            const __m128 b = _mm_cvtepi32_ps(_mm_unpackhi_epi16(g, zero));
            const __m128i ia = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(a, slope), offset));
            const __m128i ib = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(b, slope), offset));
            return _mm_packs_epi32(ia, ib);
        };
        // The two saturating packs replace the formula's final limit to 0..255, and undo the
        // unpacking so that the channels keep their order.
        store(dst + i, _mm_packus_epi16(channelWords(g0), channelWords(g1)));
    }
}

void gammaTableTile(const LevelsParams& p, const uint8_t* table, const uint16_t* src, uint16_t* dst) {
    const __m128i mask = _mm_set1_epi16(int16_t(p.mirror)), base = _mm_set1_epi16(int16_t(p.base));
    const __m128 scale = _mm_set1_ps(p.scale), top = _mm_set1_ps(32767.0f);
    const __m128i zero = _mm_setzero_si128(), low9 = _mm_set1_epi16(511), full = _mm_set1_epi16(32767);
    // Returns L[j] in the low word and L[j + 1] in the high word, the order the multiply-add below
    // expects.
    auto pair = [table](int j) {
        uint32_t v;
        memcpy(&v, table + 4 * j, 4);
        return int(v);
    };
    for (int i = 0; i < 256; i += 8) {
        // Limiting comes before the XOR: a word above 32767 would count as negative in the signed
        // steps that follow.
        const __m128i v = _mm_xor_si128(limit15(load(reinterpret_cast<const uint8_t*>(src + i))), mask);
        const __m128i w = _mm_max_epi16(_mm_sub_epi16(v, base), zero);
        const __m128 wl = _mm_cvtepi32_ps(_mm_unpacklo_epi16(w, zero)), wh = _mm_cvtepi32_ps(_mm_unpackhi_epi16(w, zero));
        // The upper limit is applied to the floats, since a steep scale can carry the product far
        // beyond 16 bits.
        const __m128i pl = _mm_cvttps_epi32(_mm_min_ps(_mm_mul_ps(wl, scale), top));
        const __m128i ph = _mm_cvttps_epi32(_mm_min_ps(_mm_mul_ps(wh, scale), top));
        const __m128i pv = _mm_packs_epi32(pl, ph);
        const __m128i seg = _mm_srli_epi16(pv, 9);
        // _mm_set_epi32 takes its highest lane first, hence the descending indices.
        const __m128i glo = _mm_set_epi32(pair(_mm_extract_epi16(seg, 3)), pair(_mm_extract_epi16(seg, 2)),
                                          pair(_mm_extract_epi16(seg, 1)), pair(_mm_extract_epi16(seg, 0)));
        const __m128i ghi = _mm_set_epi32(pair(_mm_extract_epi16(seg, 7)), pair(_mm_extract_epi16(seg, 6)),
                                          pair(_mm_extract_epi16(seg, 5)), pair(_mm_extract_epi16(seg, 4)));
        const __m128i f = _mm_slli_epi16(_mm_and_si128(pv, low9), 6);
        const __m128i rest = _mm_sub_epi16(full, f);
        // Interleaving rest and f with the level pairs makes each 32-bit lane L[j] * rest + L[j +
        // 1] * f. All factors are at most 32767, so the signed multiply is exact.
        const __m128i lo = _mm_srli_epi32(_mm_madd_epi16(glo, _mm_unpacklo_epi16(rest, f)), 15);
        const __m128i hi = _mm_srli_epi32(_mm_madd_epi16(ghi, _mm_unpackhi_epi16(rest, f)), 15);
        store(reinterpret_cast<uint8_t*>(dst + i), _mm_packs_epi32(lo, hi));
    }
}

void greyDirectTile(const LevelsParams& p, const uint16_t* src, uint16_t* dst) {
    const __m128 a = _mm_set1_ps(p.a), k = _mm_set1_ps(p.k), b = _mm_set1_ps(p.b), c = _mm_set1_ps(p.c);
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    const __m128i zi = _mm_setzero_si128();
    for (int i = 0; i < 256; i += 8) {
        const __m128i v = limit15(load(reinterpret_cast<const uint8_t*>(src + i)));
        auto half = [&](__m128i w) {
            __m128 x = _mm_mul_ps(_mm_sub_ps(_mm_cvtepi32_ps(w), a), k);
            // Maximum, then minimum, in the same order as the comparisons in
            // levelsGreyDirectValue.
            x = _mm_min_ps(_mm_max_ps(x, zero), one);
            return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(x, c), b));
        };
        const __m128i o = _mm_packs_epi32(half(_mm_unpacklo_epi16(v, zi)), half(_mm_unpackhi_epi16(v, zi)));
        // The pack has already capped results at 32767; this supplies the lower limit of 0.
        store(reinterpret_cast<uint8_t*>(dst + i), _mm_max_epi16(o, zi));
    }
}

// Picks one of three ways to the same formula: the full table if prepare filled it, a scalar power
// per pixel, or vector arithmetic when the exponent is 1.
void greyGeneralTile(const LevelsParams& p, const uint8_t* table, const uint16_t* src, uint16_t* dst) {
    if (p.useLut) {
        const uint16_t* t = reinterpret_cast<const uint16_t*>(table);
        // grey15 keeps the index inside the 32768 entries, since source words can hold up to
        // 65535.
        for (int i = 0; i < 256; ++i) dst[i] = t[grey15(src[i])];
        return;
    }
    const float ol = p.general[0], range = p.general[1], il = p.general[2], r = p.general[3], e = p.general[4];
    if (e != 1.0f) {
        // Small images without the table: the power per pixel.
        for (int i = 0; i < 256; ++i) {
            float x = (float(grey15(src[i])) * (1.0f / 32768.0f) - il) * r;
            if (p.bounded) x = x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
            float y = std::pow(x, e) * range + ol;
            y = y > 0.0f ? y : 0.0f;
            float z = y * 32768.0f + 0.5f;
            dst[i] = uint16_t(z < 32767.0f ? z : 32767.0f);
        }
        return;
    }
    const __m128 vil = _mm_set1_ps(il), vr = _mm_set1_ps(r), vol = _mm_set1_ps(ol), vrange = _mm_set1_ps(range);
    const __m128 scale = _mm_set1_ps(1.0f / 32768.0f), zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    const __m128 m = _mm_set1_ps(32768.0f), half = _mm_set1_ps(0.5f), top = _mm_set1_ps(32767.0f);
    const __m128i zi = _mm_setzero_si128();
    const bool bounded = p.bounded != 0;
    for (int i = 0; i < 256; i += 8) {
        const __m128i v = limit15(load(reinterpret_cast<const uint8_t*>(src + i)));
        auto four = [&](__m128i w) {
            __m128 x = _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(_mm_cvtepi32_ps(w), scale), vil), vr);
            if (bounded) x = _mm_min_ps(_mm_max_ps(x, zero), one);
            // maxps gives its second operand for a NaN first one: NaN counts as 0.
            const __m128 y = _mm_max_ps(_mm_add_ps(_mm_mul_ps(x, vrange), vol), zero);
            // Rounds by adding a half and truncating, with the cap at 32767 before the conversion,
            // so the later pack to words changes nothing.
            return _mm_cvttps_epi32(_mm_min_ps(_mm_add_ps(_mm_mul_ps(y, m), half), top));
        };
        store(reinterpret_cast<uint8_t*>(dst + i),
              _mm_packs_epi32(four(_mm_unpacklo_epi16(v, zi)), four(_mm_unpackhi_epi16(v, zi))));
    }
}

}  // namespace

// The table may be null for the two direct opcodes, and for the general grey one while useLut is
// 0; the other two read it unconditionally.
void levelsTileSse2(uint32_t opcode, const LevelsParams& p, const uint8_t* table, const uint8_t* src, uint8_t* dst) {
    const uint16_t* s16 = reinterpret_cast<const uint16_t*>(src);
    uint16_t* d16 = reinterpret_cast<uint16_t*>(dst);
    switch (opcode) {
    case OpLevelsColourTable: colourTableTile(table, src, dst); break;
    case OpLevelsColourDirect: colourDirectTile(p, src, dst); break;
    case OpLevelsGammaTable: gammaTableTile(p, table, s16, d16); break;
    case OpLevelsGreyDirect: greyDirectTile(p, s16, d16); break;
    case OpLevelsGreyGeneral: greyGeneralTile(p, table, s16, d16); break;
    default: break;
    }
}

// ---- Kernel ---------------------------------------------------------------------------------------

namespace {

bool isColourOp(uint32_t opcode) { return opcode == OpLevelsColourTable || opcode == OpLevelsColourDirect; }

}  // namespace

void levelsKernel(KernelFrame* f) {
    KernelJob* job = f->job;
    LevelsParams* p = jobParams<LevelsParams>(job);
    const uint32_t opcode = job->opcode & 0xFFFF;
    const uint32_t want = isColourOp(opcode) ? FormatRGBA8 : FormatL16;
    if (f->mode == ModePrepare) {
        // Clears valid as well, so each early return below leaves the block marked unusable and
        // tile calls fall back to copying.
        memset(p, 0, sizeof *p);
        const ImageBuffer* values = job->source3;
        const ImageBuffer* table = job->source2;
        if (!values || !values->data || imageBytes(values) < sizeof(LevelsValues)) return;
        if (!job->source1 || imageFormat(job->source1) != want || imageFormat(job->target) != want) return;
        const size_t need = levelsTableBytes(opcode);
        // For the direct opcodes need is 0, so this is false and they get a null table even if
        // source 2 is set.
        const bool haveTable = table && table->data && imageBytes(table) >= need && need > 0;
        // The 0xA09 table is optional; the others cannot run without theirs.
        if (need > 0 && opcode != OpLevelsGreyGeneral && !haveTable) return;
        LevelsValues v;
        memcpy(&v, values->data, sizeof v);
        // Source 2 is an output here: prepare writes the table into it, and the tile calls read it
        // back.
        prepareLevels(opcode, v, p, haveTable ? table->data : nullptr);
        return;
    }
    // Without an input tile nothing is written, not even the fallback copy.
    if (f->mode != ModeTile || !f->source1Tile) return;
    if (!p->valid) {
        // Missing working images: the input passes unchanged (same format by the prepare check, or
        // nothing is written when the formats differ).
        if (imageFormat(job->source1) == imageFormat(job->target))
            memcpy(f->targetTile, f->source1Tile, want == FormatRGBA8 ? 1024 : 512);
        return;
    }
    levelsTileSse2(opcode, *p, job->source2 && job->source2->data ? job->source2->data : nullptr, f->source1Tile,
                   f->targetTile);
}

// Variants 0, 3, 4, 7 and 8 have no kernel.
const KernelEntry kFamily10[10] = {
    {noopKernel}, {levelsKernel}, {levelsKernel}, {noopKernel}, {noopKernel},
    {levelsKernel}, {levelsKernel}, {noopKernel}, {noopKernel}, {levelsKernel},
};

}  // namespace morva
