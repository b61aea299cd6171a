// SSE2 column box blur kernels (family 1). A band call walks its tile columns one at a time, each
// 16 pixels wide and the image high: four 4-pixel strips side by side, whose rows are 8 (L16) or 16
// (RGBA8) contiguous bytes in the tiled layout. The box variants keep a running window sum per lane
// (add the entering row, drop the leaving one), so their cost per pixel does not grow with the radius.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "nodes/filters/blur.h"

namespace morva {
namespace {

using blurimpl::edgeRow;

inline __m128i load(const uint8_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(uint8_t* p, __m128i v) { _mm_store_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
// Two L16 strip rows (4 pixels each, `stride` bytes apart) in one register.
inline __m128i load8x2(const uint8_t* p, size_t stride) { return _mm_unpacklo_epi64(load8(p), load8(p + stride)); }
inline void store8x2(uint8_t* p, size_t stride, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + stride), _mm_unpackhi_epi64(v, v));
}
inline __m128i widen16(const uint8_t* p) { return _mm_unpacklo_epi16(load8(p), _mm_setzero_si128()); }

// Byte offset of row k inside a tile column (the same for source and target, which share a shape).
struct ColumnRows {
    size_t tileRowBytes;
    uint32_t rowShift;      // log2 of the bytes of one strip row
    uint32_t tileRowShift;  // log2 of tileRowBytes
    uint32_t h;
    bool wrap;
    size_t at(int64_t k) const {
        const uint32_t y = wrap ? uint32_t(k) & (h - 1) : edgeRow(k, h, false);
        return (size_t(y >> 4) << tileRowShift) | (size_t(y & 15) << rowShift);
    }
};

constexpr size_t StripL16 = 128, StripRgba = 256;

// A column walks down one tile per 16 rows, each a new page: the hardware prefetchers do not follow
// it, so every tile column pass asks for the tile two tile rows ahead of the row it reads next.
constexpr int64_t PrefetchRows = 32;
inline void prefetchTile(const uint8_t* col, const ColumnRows& rows, int64_t k, size_t tileColumnBytes) {
    if ((k & 15) != 0 || (!rows.wrap && (k < 0 || k >= int64_t(rows.h)))) return;
    const uint8_t* p = col + rows.at(k);
    for (size_t b = 0; b < tileColumnBytes; b += 64) _mm_prefetch(reinterpret_cast<const char*>(p + b), _MM_HINT_T0);
}

void threeTapL16(const uint8_t* src, uint8_t* dst, const ColumnRows& rows, const ColumnBlurParams& p) {
    const __m128i one = _mm_set1_epi16(1), c = _mm_set1_epi16(short(p.words[1])), nw = _mm_set1_epi16(short(p.words[2]));
    for (uint32_t y = 0; y < rows.h; ++y) {
        prefetchTile(src, rows, int64_t(y) + PrefetchRows, 4 * StripL16);
        prefetchTile(dst, rows, int64_t(y) + PrefetchRows, 4 * StripL16);
        const size_t oa = rows.at(int64_t(y) - 1), op = rows.at(y), ob = rows.at(int64_t(y) + 1);
        for (size_t s = 0; s < 4 * StripL16; s += 2 * StripL16) {
            const __m128i a = _mm_add_epi16(load8x2(src + oa + s, StripL16), one);
            const __m128i b = _mm_add_epi16(load8x2(src + ob + s, StripL16), one);
            const __m128i m = _mm_add_epi16(load8x2(src + op + s, StripL16), one);
            const __m128i t = _mm_adds_epu16(_mm_mulhi_epu16(_mm_avg_epu16(a, b), nw), _mm_mulhi_epu16(m, c));
            store8x2(dst + op + s, StripL16, t);
        }
    }
}

void threeTapRgba(const uint8_t* src, uint8_t* dst, const ColumnRows& rows, const ColumnBlurParams& p) {
    const __m128i c = _mm_set1_epi16(short(p.words[1])), nw = _mm_set1_epi16(short(p.words[2]));
    auto half = [&](__m128i a, __m128i b, __m128i m) {
        return _mm_srli_epi16(_mm_adds_epu16(_mm_mulhi_epu16(_mm_avg_epu16(a, b), nw), _mm_mulhi_epu16(m, c)), 8);
    };
    for (uint32_t y = 0; y < rows.h; ++y) {
        prefetchTile(src, rows, int64_t(y) + PrefetchRows, 4 * StripRgba);
        prefetchTile(dst, rows, int64_t(y) + PrefetchRows, 4 * StripRgba);
        const size_t oa = rows.at(int64_t(y) - 1), op = rows.at(y), ob = rows.at(int64_t(y) + 1);
        for (size_t s = 0; s < 4 * StripRgba; s += StripRgba) {
            // x * 257 in every 16-bit lane: the byte beside itself.
            const __m128i a = load(src + oa + s), b = load(src + ob + s), m = load(src + op + s);
            const __m128i lo = half(_mm_unpacklo_epi8(a, a), _mm_unpacklo_epi8(b, b), _mm_unpacklo_epi8(m, m));
            const __m128i hi = half(_mm_unpackhi_epi8(a, a), _mm_unpackhi_epi8(b, b), _mm_unpackhi_epi8(m, m));
            store(dst + op + s, _mm_packus_epi16(lo, hi));
        }
    }
}

// Strips: the 4-pixel strips side by side in one pass, 4 per tile column (one or two tile columns).
// Edge: the fractional edge taps have a weight. Without one, E * q + S is S exactly (E * 0 is +0
// for every finite E), so the kernel leaves the edge taps out and gives the same bits.
template <int Strips, bool Edge>
void boxL16(const uint8_t* src, uint8_t* dst, const ColumnRows& rows, const ColumnBlurParams& p) {
    const int64_t r = std::min(p.words[0], ColumnBoxMaxRadius);
    float nf, qf;
    memcpy(&nf, &p.words[1], 4);
    memcpy(&qf, &p.words[2], 4);
    const __m128 n = _mm_set1_ps(nf), q = _mm_set1_ps(qf), half = _mm_set1_ps(0.5f);
    __m128i sum[Strips];
    for (int j = 0; j < Strips; ++j) sum[j] = _mm_setzero_si128();
    for (int64_t k = -r; k <= r; ++k) {
        const size_t o = rows.at(k);
        for (int j = 0; j < Strips; ++j) sum[j] = _mm_add_epi32(sum[j], widen16(src + o + j * StripL16));
    }
    // The row leaving the window is the next row's outer tap above.
    __m128i before[Strips];
    const size_t first = rows.at(-r - 1);
    for (int j = 0; j < Strips; ++j) before[j] = widen16(src + first + j * StripL16);
    for (uint32_t y = 0; y < rows.h; ++y) {
        prefetchTile(src, rows, int64_t(y) + r + 1 + PrefetchRows, Strips * StripL16);
        prefetchTile(dst, rows, int64_t(y) + PrefetchRows, Strips * StripL16);
        const size_t leave = rows.at(int64_t(y) - r), enter = rows.at(int64_t(y) + r + 1), out = rows.at(y);
        __m128i res[Strips];
        for (int j = 0; j < Strips; ++j) {
            const __m128i in = widen16(src + enter + j * StripL16);
            __m128 total = _mm_cvtepi32_ps(sum[j]);
            if (Edge) total = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(_mm_add_epi32(before[j], in)), q), total);
            res[j] = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(total, n), half));
            before[j] = widen16(src + leave + j * StripL16);
            sum[j] = _mm_sub_epi32(_mm_add_epi32(sum[j], in), before[j]);
        }
        for (int j = 0; j < Strips; j += 2)
            store8x2(dst + out + j * StripL16, StripL16, _mm_packs_epi32(res[j], res[j + 1]));
    }
}

// Edge: W is not 0. With W = 0 the edge product is 0 and is left out.
template <int Strips, bool Edge>
void boxRgbaInteger(const uint8_t* src, uint8_t* dst, const ColumnRows& rows, const ColumnBlurParams& p) {
    const int64_t r = p.words[0];
    const __m128i zero = _mm_setzero_si128();
    const __m128i nn = _mm_set1_epi16(short(p.words[1])), ww = _mm_set1_epi16(short(p.words[2]));
    __m128i sum[2 * Strips];
    for (int j = 0; j < 2 * Strips; ++j) sum[j] = zero;
    for (int64_t k = -r; k <= r; ++k) {
        const size_t o = rows.at(k);
        for (int j = 0; j < Strips; ++j) {
            const __m128i v = load(src + o + j * StripRgba);
            sum[2 * j] = _mm_add_epi16(sum[2 * j], _mm_unpacklo_epi8(v, zero));
            sum[2 * j + 1] = _mm_add_epi16(sum[2 * j + 1], _mm_unpackhi_epi8(v, zero));
        }
    }
    // The row leaving the window is the next row's outer tap above.
    __m128i before[Strips];
    const size_t first = rows.at(-r - 1);
    for (int j = 0; j < Strips; ++j) before[j] = load(src + first + j * StripRgba);
    for (uint32_t y = 0; y < rows.h; ++y) {
        prefetchTile(src, rows, int64_t(y) + r + 1 + PrefetchRows, Strips * StripRgba);
        prefetchTile(dst, rows, int64_t(y) + PrefetchRows, Strips * StripRgba);
        const size_t leave = rows.at(int64_t(y) - r), enter = rows.at(int64_t(y) + r + 1), out = rows.at(y);
        for (int j = 0; j < Strips; ++j) {
            const size_t s = size_t(j) * StripRgba;
            const __m128i in = load(src + enter + s), bf = before[j], lv = load(src + leave + s);
            before[j] = lv;
            const __m128i inLo = _mm_unpacklo_epi8(in, zero), inHi = _mm_unpackhi_epi8(in, zero);
            __m128i lo = _mm_mulhi_epu16(sum[2 * j], nn), hi = _mm_mulhi_epu16(sum[2 * j + 1], nn);
            if (Edge) {
                lo = _mm_add_epi16(lo, _mm_mulhi_epu16(_mm_add_epi16(inLo, _mm_unpacklo_epi8(bf, zero)), ww));
                hi = _mm_add_epi16(hi, _mm_mulhi_epu16(_mm_add_epi16(inHi, _mm_unpackhi_epi8(bf, zero)), ww));
            }
            store(dst + out + s, _mm_packus_epi16(_mm_srli_epi16(lo, 1), _mm_srli_epi16(hi, 1)));
            sum[2 * j] = _mm_sub_epi16(_mm_add_epi16(sum[2 * j], inLo), _mm_unpacklo_epi8(lv, zero));
            sum[2 * j + 1] = _mm_sub_epi16(_mm_add_epi16(sum[2 * j + 1], inHi), _mm_unpackhi_epi8(lv, zero));
        }
    }
}

// The four 32-bit lanes groups of one RGBA8 strip row (pixels 0..3, four channels each).
inline void widen32(__m128i v, __m128i out[4]) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
    out[0] = _mm_unpacklo_epi16(lo, zero);
    out[1] = _mm_unpackhi_epi16(lo, zero);
    out[2] = _mm_unpacklo_epi16(hi, zero);
    out[3] = _mm_unpackhi_epi16(hi, zero);
}

template <int Strips>
void boxRgbaFloat(const uint8_t* src, uint8_t* dst, const ColumnRows& rows, const ColumnBlurParams& p) {
    const int64_t r = std::min(p.words[0], ColumnBoxMaxRadius);
    float inv;
    memcpy(&inv, &p.words[1], 4);
    const __m128 scale = _mm_set1_ps(inv), half = _mm_set1_ps(0.5f);
    __m128i sum[4 * Strips];
    for (int j = 0; j < 4 * Strips; ++j) sum[j] = _mm_setzero_si128();
    for (int64_t k = -r; k <= r; ++k) {
        const size_t o = rows.at(k);
        for (int j = 0; j < Strips; ++j) {
            __m128i w[4];
            widen32(load(src + o + j * StripRgba), w);
            for (int i = 0; i < 4; ++i) sum[4 * j + i] = _mm_add_epi32(sum[4 * j + i], w[i]);
        }
    }
    for (uint32_t y = 0; y < rows.h; ++y) {
        prefetchTile(src, rows, int64_t(y) + r + 1 + PrefetchRows, Strips * StripRgba);
        prefetchTile(dst, rows, int64_t(y) + PrefetchRows, Strips * StripRgba);
        const size_t leave = rows.at(int64_t(y) - r), enter = rows.at(int64_t(y) + r + 1), out = rows.at(y);
        for (int j = 0; j < Strips; ++j) {
            const size_t s = size_t(j) * StripRgba;
            __m128i o[4], in[4], lv[4];
            for (int i = 0; i < 4; ++i)
                o[i] = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(sum[4 * j + i]), scale), half));
            store(dst + out + s, _mm_packus_epi16(_mm_packs_epi32(o[0], o[1]), _mm_packs_epi32(o[2], o[3])));
            widen32(load(src + enter + s), in);
            widen32(load(src + leave + s), lv);
            for (int i = 0; i < 4; ++i) sum[4 * j + i] = _mm_sub_epi32(_mm_add_epi32(sum[4 * j + i], in[i]), lv[i]);
        }
    }
}

using ColumnFn = void (*)(const uint8_t*, uint8_t*, const ColumnRows&, const ColumnBlurParams&);

// The kernel for one tile column and for two side by side (the box variants walk both in one pass,
// sharing the row arithmetic and keeping twice the independent sums in flight).
struct ColumnFns {
    ColumnFn one, two, four;
};

template <uint32_t Opcode>
void columnKernel(KernelFrame* fr) {
    if (fr->mode != ModeBand && fr->mode != ModeInline) return;
    KernelJob* job = fr->job;
    const bool grey = Opcode == OpColumnBoxL16 || Opcode == OpColumnThreeTapL16;
    uint32_t x0 = fr->mode == ModeBand ? fr->x0 : 0, x1 = fr->mode == ModeBand ? fr->x1 : UINT32_MAX;
    if (!blurimpl::columnOperandsFit(job->target, job->source1, grey ? FormatL16 : FormatRGBA8)) {
        blurimpl::zeroTileColumns(job->target, x0, x1);
        return;
    }
    ColumnBlurParams p;
    memcpy(&p, job->params, sizeof p);
    ImageBuffer* dst = job->target;
    const ImageBuffer* src = job->source1;
    x1 = std::min(x1, 1u << (dst->log2Width - 4));
    const uint32_t bpp = grey ? 2 : 4;
    const uint32_t tileRowShift = dst->log2Width + 4 + (grey ? 1 : 2);
    const ColumnRows rows{size_t(1) << tileRowShift, grey ? 3u : 4u, tileRowShift, 1u << dst->log2Height,
                          (job->jobOptions & ColumnNoWrap) == 0};
    ColumnFns fn;
    switch (Opcode) {
    case OpColumnThreeTapL16: fn = {threeTapL16, nullptr, nullptr}; break;
    case OpColumnThreeTapRgba: fn = {threeTapRgba, nullptr, nullptr}; break;
    case OpColumnBoxL16:
        if (p.words[2] != 0)
            fn = {boxL16<4, true>, boxL16<8, true>, boxL16<16, true>};
        else
            fn = {boxL16<4, false>, boxL16<8, false>, boxL16<16, false>};
        break;
    default:
        if (p.words[0] > ColumnBoxIntegerLimit)
            fn = {boxRgbaFloat<4>, boxRgbaFloat<8>, nullptr};
        else if ((p.words[2] & 0xFFFF) != 0)
            fn = {boxRgbaInteger<4, true>, boxRgbaInteger<8, true>, nullptr};
        else
            fn = {boxRgbaInteger<4, false>, boxRgbaInteger<8, false>, nullptr};
        break;
    }
    for (uint32_t tx = x0; tx < x1;) {
        const size_t col = size_t(tx) * 256 * bpp;
        if (fn.four && tx + 3 < x1) {
            fn.four(src->data + col, dst->data + col, rows, p);
            tx += 4;
        } else if (fn.two && tx + 1 < x1) {
            fn.two(src->data + col, dst->data + col, rows, p);
            tx += 2;
        } else {
            fn.one(src->data + col, dst->data + col, rows, p);
            tx += 1;
        }
    }
}

constexpr KernelEntry noop{noopKernel};

}  // namespace

const KernelEntry kFamily1[12] = {
    noop, noop, noop, noop, noop, {columnKernel<OpColumnBoxL16>}, {columnKernel<OpColumnBoxRgba>},
    noop, noop, {columnKernel<OpColumnThreeTapL16>}, {columnKernel<OpColumnThreeTapRgba>}, noop,
};

}  // namespace morva
