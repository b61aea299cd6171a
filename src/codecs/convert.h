// Format conversion between the tiled working images and the host's row-major pixel formats.
//
// Family 6, variant by job kind:
//   0x601  band  L16 host form  -> L16 tiled      values halved (full range to 15 bits)
//   0x602  band  RGBA8 host form -> RGBA8 tiled   bytes unchanged
//   0x605  band  L16 tiled       -> L16 host form  values doubled (32767 becomes 65534)
//   0x606  band  RGBA8 tiled     -> RGBA8 host form
//   0x608  tile  any of formats 0..7 -> any of formats 0..7, 256 consecutive pixels per tile call
// Variants 0, 3, 4 and 7 do nothing, so a caller can pick 0x604 + format for any format.
// The kernels read only the target and source 1; they take no parameters.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/registry.h"

namespace morva {

// The family's registry table (the L16 layout changes and the RGBA8 to L16 converter use their AVX2
// forms when the processor has AVX2, everything else is SSE2), the same table held to SSE2 and the
// one built from the plain scalar references; all three give bit-identical images.
extern const KernelEntry kFamily6[9];
extern const KernelEntry kFamily6Sse2[9];
extern const KernelEntry kFamily6Scalar[9];

// Float to half precision: rounds half up at the first dropped bit, overflow becomes infinity,
// NaN becomes 0x7E00. Results that are half denormals depend on flush-to-zero in MXCSR, because
// the exponent is moved by a float multiplication.
uint16_t floatToHalf(float f);
// Half precision to float; infinities and NaNs come back as such. Half denormals read as zero
// when denormals-are-zero is set.
float halfToFloat(uint16_t h);

// One 256-pixel converter of the 8 x 8 table: writes `dst` (target format) from `src` (source
// format). `hostForm` is the source's host-form flag (full-range L16 instead of 15-bit values).
// Returns false for pairs the table leaves alone (the target is not written).
bool convertChunk(uint8_t* dst, uint32_t dstFormat, const uint8_t* src, uint32_t srcFormat,
                  bool hostForm);
bool convertChunkSse2(uint8_t* dst, uint32_t dstFormat, const uint8_t* src, uint32_t srcFormat,
                      bool hostForm);
bool convertChunkScalar(uint8_t* dst, uint32_t dstFormat, const uint8_t* src, uint32_t srcFormat,
                        bool hostForm);

// AVX2 forms, built separately; call them only when processorHasAvx2(). A band mover handles
// `count` side-by-side tiles of one tile row: `tiles` is the first tile, `host` its top-left pixel
// in the row-major image, `stride` the host row length in bytes.
void hostToTileBandL16Avx2(uint8_t* tiles, uint8_t* host, size_t stride, uint32_t count);
void tileToHostBandL16Avx2(uint8_t* tiles, uint8_t* host, size_t stride, uint32_t count);
void rgba8ToL16Avx2(uint8_t* dst, const uint8_t* src, bool hostForm);

}  // namespace morva
