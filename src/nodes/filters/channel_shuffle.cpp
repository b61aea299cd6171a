/*
 * Builds RGBA8 tiles whose four channels are each picked from the channels of two source tiles.
 * The kernel's prepare mode classifies the sources and turns the selectors into shift counts
 * stored in the job's parameter block. Tile mode reads that block, so it depends on prepare having
 * run and on the selectors having been filled in before it. The reference tile works from the
 * selectors directly while the SSE2 tile uses only the stored shifts, so a change to the selector
 * rules must be made in both.
 */
#include "nodes/filters/channel_shuffle.h"

#include <emmintrin.h>

#include <cstring>

namespace morva {

namespace {

// By format alone: a source made by a job still pending gets its pixels only when that job runs.
ShuffleSourceKind kindOf(const ImageBuffer* img) {
    if (!img || img == &emptyImage) return ShuffleAbsent;
    if (imageFormat(img) == FormatL16) return ShuffleGrey;
    if (imageFormat(img) == FormatRGBA8) return ShuffleColour;
    return ShuffleAbsent;
}

// Pixel i of a source as an RGBA8 word: a grey value v spreads (v >> 7) & 255 over all four bytes.
inline uint32_t sourcePixel(const uint8_t* s, uint8_t kind, int i) {
    if (kind == ShuffleColour) {
        uint32_t w;
        memcpy(&w, s + 4 * i, 4);
        return w;
    }
    if (kind == ShuffleGrey) {
        uint16_t v;
        memcpy(&v, s + 2 * i, 2);
        // 32767 gives 255 and 16384 gives 128. The mask drops the top bit, so 32768 wraps to 0;
        // expandGrey must do the same.
        return ((v >> 7) & 255u) * 0x01010101u;
    }
    return 0;
}

}  // namespace

void prepareChannelShuffle(ChannelShuffleParams* p, const ImageBuffer* source1, const ImageBuffer* source2) {
    p->kinds[0] = kindOf(source1);
    p->kinds[1] = kindOf(source2);
    for (int k = 0; k < 4; ++k) {
        const uint32_t s = p->selectors[k];
        const uint32_t src = s > 7 ? 2 : s >> 2;
        const uint32_t at = 8 * (s & 3), to = 8 * uint32_t(k);
        // A selector into an absent source becomes 2 as well, so the SSE2 form masks that channel
        // to zero. At most one shift is nonzero: selector 6 for output 0 gives source 1 with down
        // = 16 and up = 0, selector 4 for output 3 gives up = 24.
        p->from[k] = src < 2 && p->kinds[src] == ShuffleAbsent ? 2 : src;
        p->down[k] = at > to ? at - to : 0;
        p->up[k] = to > at ? to - at : 0;
    }
}

void channelShuffleTileRef(const ChannelShuffleParams* p, const uint8_t* s1, const uint8_t* s2, uint8_t* dst) {
    for (int i = 0; i < 256; ++i) {
        const uint32_t planes[2] = {sourcePixel(s1, p->kinds[0], i), sourcePixel(s2, p->kinds[1], i)};
        for (int k = 0; k < 4; ++k) {
            const uint32_t s = p->selectors[k];
            dst[4 * i + k] = s > 7 ? 0 : uint8_t(planes[s >> 2] >> (8 * (s & 3)));
        }
    }
}

namespace {

// Eight grey values widened to eight RGBA8 words of four equal bytes.
inline void expandGrey(const uint8_t* s, int i, __m128i& lo, __m128i& hi) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i));
    // With the values held to 0..255 the saturating pack below cannot change them.
    v = _mm_and_si128(_mm_srli_epi16(v, 7), _mm_set1_epi16(255));
    __m128i b = _mm_packus_epi16(v, v);  // 8 bytes c0..c7, twice
    __m128i w = _mm_unpacklo_epi8(b, b); // c0 c0 c1 c1 ...
    lo = _mm_unpacklo_epi16(w, w);
    hi = _mm_unpackhi_epi16(w, w);
}

inline void loadSource(const uint8_t* s, uint8_t kind, int i, __m128i& lo, __m128i& hi) {
    if (kind == ShuffleColour) {
        lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * i));
        hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * i + 16));
    } else if (kind == ShuffleGrey) {
        expandGrey(s, i, lo, hi);
    } else {
        lo = hi = _mm_setzero_si128();
    }
}

}  // namespace

void channelShuffleTileSse2(const ChannelShuffleParams* p, const uint8_t* s1, const uint8_t* s2, uint8_t* dst) {
    __m128i down[4], up[4], mask[4];
    for (int k = 0; k < 4; ++k) {
        down[k] = _mm_cvtsi32_si128(int(p->down[k]));
        up[k] = _mm_cvtsi32_si128(int(p->up[k]));
        // from = 2 gets an empty mask. The & 1 below turns that 2 into index 0, which keeps the
        // array access in range while the mask discards what is read.
        mask[k] = p->from[k] < 2 ? _mm_set1_epi32(int(0xFFu << (8 * k))) : _mm_setzero_si128();
    }
    const uint32_t f0 = p->from[0] & 1, f1 = p->from[1] & 1, f2 = p->from[2] & 1, f3 = p->from[3] & 1;
    for (int i = 0; i < 256; i += 8) {
        __m128i src[2][2];
        loadSource(s1, p->kinds[0], i, src[0][0], src[0][1]);
        loadSource(s2, p->kinds[1], i, src[1][0], src[1][1]);
        for (int h = 0; h < 2; ++h) {
            // The shifts move whole 32-bit pixels, so neighbouring bytes travel along until the
            // mask leaves just the wanted one. The four masked channels do not overlap and can be
            // joined with OR.
            __m128i o = _mm_and_si128(_mm_sll_epi32(_mm_srl_epi32(src[f0][h], down[0]), up[0]), mask[0]);
            o = _mm_or_si128(o, _mm_and_si128(_mm_sll_epi32(_mm_srl_epi32(src[f1][h], down[1]), up[1]), mask[1]));
            o = _mm_or_si128(o, _mm_and_si128(_mm_sll_epi32(_mm_srl_epi32(src[f2][h], down[2]), up[2]), mask[2]));
            o = _mm_or_si128(o, _mm_and_si128(_mm_sll_epi32(_mm_srl_epi32(src[f3][h], down[3]), up[3]), mask[3]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i + 16 * h), o);
        }
    }
}

void channelShuffleKernel(KernelFrame* f) {
    KernelJob* job = f->job;
    ChannelShuffleParams* p = jobParams<ChannelShuffleParams>(job);
    if (f->mode == ModePrepare) {
        // A source of another size than the target could not be read tile for tile.
        const ImageBuffer* t = job->target;
        auto usable = [t](const ImageBuffer* s) {
            // A mismatched source is passed on as null and so recorded as absent.
            return s && s->log2Width == t->log2Width && s->log2Height == t->log2Height ? s : nullptr;
        };
        prepareChannelShuffle(p, usable(job->source1), usable(job->source2));
        return;
    }
    if (f->mode != ModeTile || imageFormat(job->target) != FormatRGBA8) return;
    const uint8_t* s1 = p->kinds[0] == ShuffleAbsent ? nullptr : f->source1Tile;
    const uint8_t* s2 = p->kinds[1] == ShuffleAbsent ? nullptr : f->source2Tile;
    if ((p->kinds[0] != ShuffleAbsent && !s1) || (p->kinds[1] != ShuffleAbsent && !s2)) {
        // A source without pixels reads as zero.
        ChannelShuffleParams q = *p;
        prepareChannelShuffle(&q, s1 ? job->source1 : nullptr, s2 ? job->source2 : nullptr);
        channelShuffleTileSse2(&q, s1, s2, f->targetTile);
        return;
    }
    channelShuffleTileSse2(p, s1, s2, f->targetTile);
}

const KernelEntry kFamily14[1] = {{channelShuffleKernel}};

uint32_t shuffleWorkingLog2(int32_t input1, int32_t input2, uint32_t node) {
    // Inputs of 10 and 6 at a node of 8 give 8; inputs of 5 and -1 give 5.
    auto limited = [node](int32_t v) { return v < 0 ? -1 : int32_t(uint32_t(v) < node ? uint32_t(v) : node); };
    const int32_t a = limited(input1), b = limited(input2);
    const int32_t m = a > b ? a : b;
    return m < 0 ? node : uint32_t(m);
}

}  // namespace morva
