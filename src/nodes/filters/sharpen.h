// Sharpen node (types 26 grey, 27 colour): each pixel moves away from the average of its two
// horizontal neighbours and, with its own weight, from the average of its two vertical neighbours.
// Intensity 0 returns the input image itself. One tile job of kernel family 19 per node.
//
//   0x1301  L16 -> L16
//   0x1302  RGBA8 -> RGBA8 (all four channels)
//   0x1300, 0x1303  no-op
//
// Tile calls read the neighbouring tiles of the source image. A job whose images do not fit writes
// zeros into its target tiles instead of reading them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/image.h"
#include "engine/job.h"
#include "engine/registry.h"
#include "nodes/node_types.h"

namespace morva {

constexpr uint32_t kSharpenFamily = 19;
constexpr uint32_t OpSharpenGrey = 0x1301;
constexpr uint32_t OpSharpenColour = 0x1302;

// Family 19 parameter block. The setup fills `words` and jobOptions (bit 0 set: no horizontal wrap,
// bit 1: no vertical wrap); the prepare call checks the operands and fills the rest.
//   L16:   words 0, 1 = f32 weights of the horizontal and vertical differences.
//   RGBA8: word 0 = mantissa x | mantissa y << 16, word 1 = shift x | shift y << 16; a difference D
//          adds ((D << shift) * mantissa) >> 16, nothing when the shift is 16 or more.
struct SharpenParams {
    uint32_t words[2];
    uint32_t ready;  // 1: operands fit the kernel
    uint32_t edge;   // jobOptions & 3
    alignas(16) float weightX[4];    // L16: word 0 made safe (NaN 0, magnitudes at most 2^100)
    alignas(16) float weightY[4];
    alignas(16) int16_t mantissaX[8];  // RGBA8: 0 for an axis whose shift is 16 or more
    alignas(16) int16_t mantissaY[8];
    uint32_t rightX, rightY;          // RGBA8: 16 - shift, the same term as (D * mantissa) >> right
    uint32_t leftX, leftY;            // RGBA8: the shifts themselves, 0 for an axis that is off
    uint32_t narrow;                  // RGBA8: both shifts at most 7, so D << shift fits 16 bits
    uint32_t smallWeights;            // L16: |x| + |y| below 32768, so no sum can overflow 32 bits
};
static_assert(offsetof(SharpenParams, words) == 0);
static_assert(sizeof(SharpenParams) <= KernelParamBytes);

extern const KernelEntry kFamily19[4];
extern const KernelEntry kFamily19Reference[4];

// ---- Setup logic, free of engine calls -----------------------------------------------------------

struct SharpenFields {
    uint8_t tiling;      // bit 0 horizontal, bit 1 vertical
    float intensity;
    float weights[2];    // (ax, ay)
};

// True when the node returns its input (intensity 0; NaN, which sharpens nothing either).
bool sharpenIsIdentity(const SharpenFields& f);

// The parameter words of a job writing `format` (FormatL16 or FormatRGBA8).
void sharpenWords(const SharpenFields& f, uint32_t format, uint32_t words[2]);

// ---- Node --------------------------------------------------------------------------------------

struct SharpenNodeParams {
    SharpenFields fields;
    uint32_t inputNode;
};

void decodeSharpen(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec);
ImageBuffer* setupSharpen(NodeContext& nc);

extern const NodeTypeOps kSharpenOps;

}  // namespace morva
