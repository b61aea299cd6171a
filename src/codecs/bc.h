// Block compression: BC1 to BC5 encoders (tiled RGBA8 in, 4 x 4 blocks out) and decoders (blocks in,
// tiled RGBA8 out), as kernel family 5.
//
// Every encoder exists twice: a plain per-block reference that states the arithmetic, and a form that
// encodes four blocks side by side in SSE2 registers. Both produce the same bytes; the kernels use the
// four-block form.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/image.h"
#include "engine/registry.h"

namespace morva {

// Family 5: variants 0..4 encode BC1..BC5, 11..15 decode BC1..BC5, the others do nothing.
extern const KernelEntry kFamily5[22];

namespace bc {

// The five block formats in family order (variant = format for encoders, 11 + format for decoders).
enum Format : uint32_t { BC1 = 0, BC2 = 1, BC3 = 2, BC4 = 3, BC5 = 4 };

// Bytes of one compressed 4 x 4 block.
constexpr uint32_t blockBytes(Format f) { return (f == BC1 || f == BC4) ? 8u : 16u; }

// An endpoint pair of the single-colour tables; e0 >= e1.
struct EndpointPair {
    uint8_t e0, e1;
};
struct SingleColourTable {
    EndpointPair entry[256];
};

// Entry v: the pair whose index-2 colour (2 X(e0) + X(e1) + 1) / 3 comes closest to v, for 5-bit and
// 6-bit channels (X expands by bit replication). Among equal errors the last pair of the search
// (largest e1, then largest e0) wins.
extern const SingleColourTable kSingleColour5;
extern const SingleColourTable kSingleColour6;

// Bit-replicating expansions of 5- and 6-bit fields to 8 bits.
constexpr uint32_t expand5(uint32_t e) { return (e << 3) | (e >> 2); }
constexpr uint32_t expand6(uint32_t e) { return (e << 2) | (e >> 4); }

// ---- Reference encoders: one block of 16 RGBA8 pixels, row-major (pixel i at bytes 4i..4i+3).

void encodeColourBlockRef(const uint8_t* pixels, uint8_t* out8);                // colour block
void encodeAlpha4BlockRef(const uint8_t* pixels, uint8_t* out8);                // BC2 alpha half
void encodeValueBlockRef(const uint8_t* pixels, uint32_t channel, uint8_t* out8); // value block
// A whole block of the given format (8 or 16 bytes).
void encodeBlockRef(Format f, const uint8_t* pixels, uint8_t* out);

// ---- Four-block encoders. Block k (k = 0..3) is 64 contiguous bytes at `blocks` + k * blockStride,
// its pixels row-major, which is how a row of blocks lies across a tile of the tiled layout. The four
// compressed blocks are written one after the other at `out`.
void encode4(Format f, const uint8_t* blocks, size_t blockStride, uint8_t* out);

// ---- Decoder: one compressed block to 16 RGBA8 pixels, row-major.
void decodeBlock(Format f, const uint8_t* in, uint8_t* pixels);

// ---- Band work of the kernels over tiles x0..x1-1, y0..y1-1 of the uncompressed image. The caller
// has checked that both images exist, have the expected formats and the same size (at least 16 x 16)
// and that the rectangle lies inside the tile grid.
void encodeTiles(Format f, const ImageBuffer* rgba, ImageBuffer* blocks, uint32_t x0, uint32_t y0, uint32_t x1,
                 uint32_t y1);
void decodeTiles(Format f, const ImageBuffer* blocks, ImageBuffer* rgba, uint32_t x0, uint32_t y0, uint32_t x1,
                 uint32_t y1);

}  // namespace bc
}  // namespace morva
