// AVX2 forms of the L16 layout changes and of the RGBA8 to L16 converter, chosen at run time beside
// the SSE2 ones in convert.cpp and bit-identical to them.
//
// Layout: a 32-byte unit of an L16 tile holds four consecutive rows of one 4-pixel strip (strip s,
// rows r .. r + 3 at byte s * 128 + r * 8), and a tile's host row is one 32-byte load. Four host
// rows of a tile and the four strip units of those rows are each other's 4 x 4 transpose of 64-bit
// elements: unpacking 64-bit elements pairs up rows (or strips) inside the 128-bit halves, and
// swapping halves finishes it. Two side-by-side tiles are done together so each host row gets one
// whole 64-byte line at a time.
#include <immintrin.h>

#include "codecs/convert.h"

namespace morva {
namespace {

inline __m256i load256(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store256(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// 4 x 4 transpose of 64-bit elements: out[j] element i = in[i] element j.
inline void transpose4x64(const __m256i in[4], __m256i out[4]) {
    __m256i l01 = _mm256_unpacklo_epi64(in[0], in[1]), h01 = _mm256_unpackhi_epi64(in[0], in[1]);
    __m256i l23 = _mm256_unpacklo_epi64(in[2], in[3]), h23 = _mm256_unpackhi_epi64(in[2], in[3]);
    out[0] = _mm256_permute2x128_si256(l01, l23, 0x20);
    out[1] = _mm256_permute2x128_si256(h01, h23, 0x20);
    out[2] = _mm256_permute2x128_si256(l01, l23, 0x31);
    out[3] = _mm256_permute2x128_si256(h01, h23, 0x31);
}

// Rows r .. r + 3 of one tile, host form to tiled (values halved).
inline void hostRowsToTile(uint8_t* tile, const uint8_t* host, size_t stride, uint32_t r) {
    __m256i in[4], out[4];
    for (int k = 0; k < 4; ++k) in[k] = _mm256_srli_epi16(load256(host + (r + k) * stride), 1);
    transpose4x64(in, out);
    for (int s = 0; s < 4; ++s) store256(tile + s * 128 + r * 8, out[s]);
}
// Rows r .. r + 3 of one tile, tiled to host form (values doubled).
inline void tileRowsToHost(const uint8_t* tile, uint8_t* host, size_t stride, uint32_t r) {
    __m256i in[4], out[4];
    for (int s = 0; s < 4; ++s) in[s] = _mm256_slli_epi16(load256(tile + s * 128 + r * 8), 1);
    transpose4x64(in, out);
    for (int k = 0; k < 4; ++k) store256(host + (r + k) * stride, out[k]);
}

// `count` side-by-side tiles of one tile row, two at a time, four rows of each per step.
template <auto Rows>
void bandL16(uint8_t* tiles, uint8_t* host, size_t stride, uint32_t count) {
    uint32_t i = 0;
    for (; i + 2 <= count; i += 2) {
        uint8_t* t = tiles + size_t(i) * 512;
        uint8_t* h = host + size_t(i) * 32;
        for (uint32_t r = 0; r < 16; r += 4) {
            Rows(t, h, stride, r);
            Rows(t + 512, h + 32, stride, r);
        }
    }
    if (i < count)
        for (uint32_t r = 0; r < 16; r += 4) Rows(tiles + size_t(i) * 512, host + size_t(i) * 32, stride, r);
}

}  // namespace

void hostToTileBandL16Avx2(uint8_t* tiles, uint8_t* host, size_t stride, uint32_t count) {
    bandL16<hostRowsToTile>(tiles, host, stride, count);
}
void tileToHostBandL16Avx2(uint8_t* tiles, uint8_t* host, size_t stride, uint32_t count) {
    bandL16<tileRowsToHost>(tiles, host, stride, count);
}

// RGBA8 to L16, 16 pixels a step: the byte multiply-add turns each pixel into the 16-bit pair
// (R + G, B) with A dropped, a word multiply-add sums the pair, and the pack (which works inside
// the 128-bit halves) is put back in pixel order by a 64-bit permute. Then the same arithmetic as
// the SSE2 form: t = R + G + B + 1, 85 t plus the high half of t * 0xAAAB, saturated.
void rgba8ToL16Avx2(uint8_t* d, const uint8_t* s, bool) {
    const __m256i weights = _mm256_set1_epi32(0x00010101), ones = _mm256_set1_epi16(1);
    const __m256i k85 = _mm256_set1_epi16(85), twoThirds = _mm256_set1_epi16(short(0xAAAB));
    for (int i = 0; i < 256; i += 16) {
        __m256i a = _mm256_madd_epi16(_mm256_maddubs_epi16(load256(s + 4 * i), weights), ones);
        __m256i b = _mm256_madd_epi16(_mm256_maddubs_epi16(load256(s + 4 * i + 32), weights), ones);
        __m256i t = _mm256_add_epi16(_mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8), ones);
        store256(d + 2 * i, _mm256_adds_epu16(_mm256_mullo_epi16(t, k85), _mm256_mulhi_epu16(t, twoThirds)));
    }
}

}  // namespace morva
