// Pieces of the JPEG decoder shared by its source files and exercised directly by its tests.
#pragma once
#include <cstddef>
#include <cstdint>

#include "codecs/jpeg.h"
#include "engine/job.h"

namespace morva::jpeg {

// Natural (row-major) index of each zig-zag position.
extern const uint8_t kZigZag[64];
// Column-major index (column * 8 + row) of each zig-zag position: the transform reads its input
// one column of coefficients at a time.
extern const uint8_t kZigZagColumns[64];

// Fills a 65536-entry lookup table (byte 0 code length, byte 1 symbol) from the 16 code counts and
// the symbols in code order. False when the codes do not fit in 16 bits.
bool buildHuffmanTable(const uint8_t counts[16], const uint8_t* symbols, uint16_t* table);

// The integer 8 x 8 inverse transform. `coef` holds dequantised coefficients column-major
// (coef[column * 8 + row]); `out` gets the 64 samples row-major. Arithmetic wraps at 32 bits.
void idctReference(const int32_t* coef, uint8_t* out);
// Same result; four 32-bit lanes built with 16-bit multiply-adds while the values allow it.
void idctSse2(const int32_t* coef, uint8_t* out);
// The decoder's entry: a block whose only coefficient is at zig-zag position 0 is a flat fill.
void idctBlock(const int32_t* coef, uint32_t lastPosition, uint8_t* out);

// One pixel of colour conversion, written straight from the formula.
void yccToRgb(int y, int cb, int cr, uint8_t rgb[3]);

// MCU writers into one tile of the target. `tile` is the tile's first byte; (qx, qy) the MCU's
// pixel offset inside the tile (0 or 8; always 0 for the 16 x 16 colour MCU).
//   colour16: luma = four 8 x 8 blocks (top-left, top-right, bottom-left, bottom-right), chroma 8 x 8
//   colour8:  luma, Cb, Cr each 8 x 8
//   grey8:    L16 target, value (v << 7) | v
//   alpha8:   RGBA8 target, only the alpha bytes change
void writeColour16Reference(const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, uint8_t* tile);
void writeColour16Sse2(const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, uint8_t* tile);
void writeColour8Reference(const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, uint8_t* tile,
                           uint32_t qx, uint32_t qy);
void writeColour8Sse2(const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, uint8_t* tile,
                      uint32_t qx, uint32_t qy);
void writeGrey8Reference(const uint8_t* samples, uint8_t* tile, uint32_t qx, uint32_t qy);
void writeGrey8Sse2(const uint8_t* samples, uint8_t* tile, uint32_t qx, uint32_t qy);
void writeAlpha8Reference(const uint8_t* samples, uint8_t* tile, uint32_t qx, uint32_t qy);
void writeAlpha8Sse2(const uint8_t* samples, uint8_t* tile, uint32_t qx, uint32_t qy);

// Prepare call: parse the headers, build the tables, find the segments; leaves the state zero
// (nothing to decode) for a stream it does not accept.
void prepareDecode(KernelJob* job);
// Band call over tile rows y0..y1 - 1 of the target.
void decodeBand(KernelJob* job, uint32_t y0, uint32_t y1);

}  // namespace morva::jpeg
