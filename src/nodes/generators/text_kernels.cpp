// Family 29, the text compositing kernels (SSE2). The canvas holds one coverage byte per pixel in
// plain rows; a tile of the output reads a 16 x 16 block of it and writes the tiled layout, four
// strips of 4 x 16 pixels. Two canvas rows interleaved by 32-bit groups give two rows of every strip
// at once, and a byte unpacked with itself is its coverage times 257.
#include <emmintrin.h>

#include <cstring>

#include "nodes/generators/text.h"

namespace morva {

namespace {

// Runs once per job before its tiles: it stores the canvas pointer, the stride and the values
// derived from the colours in the job parameters, which textKernel then only reads.
void prepare(KernelJob* job, uint32_t variant) {
    TextJobParams* p = jobParams<TextJobParams>(job);
    const ImageBuffer* canvas = job->source2;
    p->canvas = canvas->data;
    p->stride = 1u << canvas->log2Width;
    if (variant == TextColourImage) {
        uint32_t a = p->text >> 24;
        // Maps alpha 0..255 to a multiplier of 1..32768 for an unsigned high multiply. Alpha 255
        // gives 32640 + 127 + 1 = 32768, which halves K exactly; alpha 0 gives 1, whose high half
        // is 0 for every K.
        p->alphaScale = 128 * a + (a >> 1) + 1;
        // The alpha channel blends towards 0x7FFF, full opacity, and not towards the text's own
        // alpha, because that alpha already weights the coverage through alphaScale.
        for (int c = 0; c < 4; ++c) p->text15[c] = uint16_t(c == 3 ? 0x7FFF : expand15((p->text >> (8 * c)) & 255));
    }
    if (variant == TextColourUniform && job->source3->data) {
        auto* table = reinterpret_cast<uint32_t*>(job->source3->data);
        // Over a uniform background a pixel depends on its coverage byte alone, so 256 packed
        // results replace the blend per pixel.
        for (uint32_t k = 0; k < 256; ++k) {
            uint32_t e = 0;
            for (int c = 0; c < 4; ++c)
                e |= textTableChannel(k, (p->background >> (8 * c)) & 255, (p->text >> (8 * c)) & 255) << (8 * c);
            table[k] = e;
        }
        p->table = table;
    }
}

// The rectangle counts tiles, not pixels, and its upper edges are exclusive.
bool insideCanvas(const TextJobParams* p, uint32_t tx, uint32_t ty) {
    return int32_t(tx) >= p->rect[0] && int32_t(tx) < p->rect[2] && int32_t(ty) >= p->rect[1] && int32_t(ty) < p->rect[3];
}

// Canvas bytes of the tile's row 0.
const uint8_t* canvasTile(const TextJobParams* p, uint32_t tx, uint32_t ty) {
    // The canvas begins at the rectangle's corner, so that corner is subtracted first: with
    // rect[0] = 2, tile 3 starts 16 bytes into the row. Call this only after insideCanvas, since a
    // negative difference would become a huge size_t.
    return p->canvas + size_t(int32_t(ty) - p->rect[1]) * 16 * p->stride + size_t(int32_t(tx) - p->rect[0]) * 16;
}

void fillTile(uint8_t* out, uint32_t value, bool grey) {
    __m128i v = grey ? _mm_set1_epi16(short(value)) : _mm_set1_epi32(int(value));
    // 256 pixels take 32 registers at 2 bytes each or 64 at 4 bytes. The aligned stores need a
    // 16-byte aligned target.
    const int n = grey ? 32 : 64;
    for (int i = 0; i < n; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(out) + i, v);
}

// Coverage of rows r and r+1 as 16-bit K values for strips 0..3 (8 pixels each, in tile order).
struct StripK {
    __m128i s[4];
};
inline StripK stripCoverage(const uint8_t* row, uint32_t stride) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + stride));
    // lo holds pixels 0..3 of both rows, then pixels 4..7 of both; hi does the same for 8..15.
    // Each half of lo and hi is therefore one strip, already in tile order.
    __m128i lo = _mm_unpacklo_epi32(a, b), hi = _mm_unpackhi_epi32(a, b);
    return StripK{{_mm_unpacklo_epi8(lo, lo), _mm_unpackhi_epi8(lo, lo), _mm_unpacklo_epi8(hi, hi),
                   _mm_unpackhi_epi8(hi, hi)}};
}

// Computes lo + (K * (difference + 1) >> 16), which hits both ends exactly: K = 0 adds 0 and K =
// 65535 adds the whole difference. With B = 1000, F = 3000 and coverage 128, K is 32896 and the
// result is 1000 + 1004 = 2004.
void greyUniformTile(const TextJobParams* p, const uint8_t* cov, uint8_t* out) {
    const uint32_t B = p->background & 0x7FFF, F = p->text & 0x7FFF;
    const __m128i lo = _mm_set1_epi16(short(B < F ? B : F));
    const __m128i d1 = _mm_set1_epi16(short((B < F ? F - B : B - F) + 1));
    // When the text is darker, lo is F, so K is inverted to 65535 - K. Zero coverage then still
    // gives B and full coverage F, without a signed multiply.
    const __m128i mask = _mm_set1_epi16(F < B ? -1 : 0);
    for (uint32_t r = 0; r < 16; r += 2) {
        StripK k = stripCoverage(cov + size_t(r) * p->stride, p->stride);
        for (int s = 0; s < 4; ++s) {
            __m128i v = _mm_add_epi16(lo, _mm_mulhi_epu16(_mm_xor_si128(k.s[s], mask), d1));
            // A strip is 64 pixels and a strip row 4, so s = 1, r = 2 lands at (64 + 8) * 2 = 144
            // bytes. Stepping r by two keeps each store on a 16-byte boundary.
            _mm_store_si128(reinterpret_cast<__m128i*>(out + (s * 64 + r * 4) * 2), v);
        }
    }
}

void greyImageTile(const TextJobParams* p, const uint8_t* cov, const uint8_t* bg, uint8_t* out) {
    const __m128i F = _mm_set1_epi16(short(p->text & 0x7FFF)), one = _mm_set1_epi16(1);
    for (uint32_t r = 0; r < 16; r += 2) {
        StripK k = stripCoverage(cov + size_t(r) * p->stride, p->stride);
        for (int s = 0; s < 4; ++s) {
            const size_t at = size_t(s * 64 + r * 4) * 2;
            __m128i B = _mm_load_si128(reinterpret_cast<const __m128i*>(bg + at));
            // The same blend as greyUniformTile, but the lower end, the difference and the
            // inversion mask are found per pixel because B varies. SSE2 has only signed 16-bit min
            // and max, hence the 15-bit value range.
            __m128i lo = _mm_min_epi16(B, F), d1 = _mm_add_epi16(_mm_sub_epi16(_mm_max_epi16(B, F), lo), one);
            __m128i mask = _mm_cmpgt_epi16(B, F);
            __m128i v = _mm_add_epi16(lo, _mm_mulhi_epu16(_mm_xor_si128(k.s[s], mask), d1));
            _mm_store_si128(reinterpret_cast<__m128i*>(out + at), v);
        }
    }
}

void colourUniformTile(const TextJobParams* p, const uint8_t* cov, uint8_t* out) {
    const uint32_t* table = p->table;
    auto* o = reinterpret_cast<uint32_t*>(out);
    for (uint32_t r = 0; r < 16; ++r) {
        const uint8_t* row = cov + size_t(r) * p->stride;
        for (uint32_t s = 0; s < 4; ++s) {
            uint32_t* q = o + s * 64 + r * 4;
            q[0] = table[row[4 * s]];
            q[1] = table[row[4 * s + 1]];
            q[2] = table[row[4 * s + 2]];
            q[3] = table[row[4 * s + 3]];
        }
    }
}

// Two pixels (8 channels) of the colour-over-image blend.
inline __m128i colourPair(__m128i bgBytes8, __m128i Kp, __m128i F) {
    const __m128i one = _mm_set1_epi16(1), round = _mm_set1_epi16(64);
    // The caller passes each byte times 257, so the shift gives 15 bits: 255 becomes 65535 and
    // then 32767. That fits the signed comparisons below.
    __m128i B = _mm_srli_epi16(bgBytes8, 1);
    __m128i lo = _mm_min_epi16(B, F), d1 = _mm_add_epi16(_mm_sub_epi16(_mm_max_epi16(B, F), lo), one);
    __m128i mask = _mm_cmpgt_epi16(B, F);
    __m128i v = _mm_add_epi16(lo, _mm_mulhi_epu16(_mm_xor_si128(Kp, mask), d1));
    // The saturating add holds a full 32767 at 32767, which the shift turns into 255.
    return _mm_srli_epi16(_mm_adds_epi16(v, round), 7);
}

void colourImageTile(const TextJobParams* p, const uint8_t* cov, const uint8_t* bg, uint8_t* out) {
    const __m128i F = _mm_setr_epi16(short(p->text15[0]), short(p->text15[1]), short(p->text15[2]),
                                     short(p->text15[3]), short(p->text15[0]), short(p->text15[1]),
                                     short(p->text15[2]), short(p->text15[3]));
    const __m128i C = _mm_set1_epi16(short(p->alphaScale));
    for (uint32_t r = 0; r < 16; ++r) {
        const uint8_t* row = cov + size_t(r) * p->stride;
        for (uint32_t s = 0; s < 4; ++s) {
            int32_t w;
            // Loads exactly the four coverage bytes of this strip row; memcpy makes no demand on
            // alignment.
            memcpy(&w, row + 4 * s, 4);
            __m128i k = _mm_cvtsi32_si128(w);
            k = _mm_unpacklo_epi8(k, k);  // K = k * 257 for the 4 pixels
            __m128i kp = _mm_mulhi_epu16(k, C);
            // Widens the 15-bit product back to 16 bits by repeating its top bit at the bottom, so
            // 32767 becomes 65535 and opaque text at full coverage reaches F. For alpha 128 and
            // full coverage, 16448 becomes 32897, about 0.502.
            kp = _mm_or_si128(_mm_slli_epi16(kp, 1), _mm_srli_epi16(kp, 14));
            __m128i k2 = _mm_unpacklo_epi16(kp, kp);
            // Copies each pixel's K to its four channels, two pixels to a register, to match the
            // unpacked background bytes.
            __m128i k01 = _mm_unpacklo_epi32(k2, k2), k23 = _mm_unpackhi_epi32(k2, k2);
            const size_t at = size_t(s * 64 + r * 4) * 4;
            __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(bg + at));
            __m128i v01 = colourPair(_mm_unpacklo_epi8(b, b), k01, F);
            __m128i v23 = colourPair(_mm_unpackhi_epi8(b, b), k23, F);
            _mm_store_si128(reinterpret_cast<__m128i*>(out + at), _mm_packus_epi16(v01, v23));
        }
    }
}

// Sized for a colour tile; a grey tile uses the first 512 bytes. The alignment is required by the
// aligned loads.
alignas(16) const uint8_t kZeroTile[1024] = {};

// A 512-byte tile goes fastest through registers; for 1 KiB the runtime's memcpy wins.
void copyTile(uint8_t* out, const uint8_t* in, bool grey) {
    if (!grey) {
        memcpy(out, in, 1024);
        return;
    }
    for (uint32_t i = 0; i < 512; i += 64) {
        const auto* s = reinterpret_cast<const __m128i*>(in + i);
        auto* d = reinterpret_cast<__m128i*>(out + i);
        __m128i a = _mm_load_si128(s), b = _mm_load_si128(s + 1), c = _mm_load_si128(s + 2), e = _mm_load_si128(s + 3);
        _mm_store_si128(d, a);
        _mm_store_si128(d + 1, b);
        _mm_store_si128(d + 2, c);
        _mm_store_si128(d + 3, e);
    }
}

template <uint32_t Variant>
void textKernel(KernelFrame* f) {
    KernelJob* job = f->job;
    // The prepare step must come before the tiles, which use the canvas pointer, stride and table
    // it stores.
    if (f->mode == ModePrepare) {
        prepare(job, Variant);
        return;
    }
    if (f->mode != ModeTile) return;
    const TextJobParams* p = jobParams<TextJobParams>(job);
    const bool grey = Variant == TextGreyUniform || Variant == TextGreyImage;
    const bool image = Variant == TextColourImage || Variant == TextGreyImage;
    // A background image without pixels reads as zeros.
    const uint8_t* bg = f->source1Tile ? f->source1Tile : kZeroTile;
    const bool noTable = Variant == TextColourUniform && !p->table;
    // These tests guard canvasTile and the table lookups below. A tile that fails one gets the
    // background alone, which is also the normal path for tiles the text doesn't reach.
    if (!insideCanvas(p, f->tileX, f->tileY) || !p->canvas || noTable) {
        if (!image) fillTile(f->targetTile, p->background, grey);
        else copyTile(f->targetTile, bg, grey);
        return;
    }
    const uint8_t* cov = canvasTile(p, f->tileX, f->tileY);
    switch (Variant) {
    case TextColourUniform: colourUniformTile(p, cov, f->targetTile); break;
    case TextGreyUniform: greyUniformTile(p, cov, f->targetTile); break;
    case TextColourImage: colourImageTile(p, cov, bg, f->targetTile); break;
    case TextGreyImage: greyImageTile(p, cov, bg, f->targetTile); break;
    }
}

}  // namespace

// The order follows the variant number that setupText builds, 2 for a background image plus 1 for
// grey, so grey over an image is entry 3.
const KernelEntry kFamily29[4] = {{textKernel<0>}, {textKernel<1>}, {textKernel<2>}, {textKernel<3>}};

}  // namespace morva
