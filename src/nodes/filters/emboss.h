// Emboss node (types 16 grey, 17 colour): an image shaded by the slope of a greyscale height map lit
// from one direction. Where the height rises toward the light the image is brightened toward a
// highlight colour, where it falls it is darkened toward a shadow colour. One band job of kernel
// family 2 per node.
//
//   0x0201  L16 image, L16 height map -> L16
//   0x0202  RGBA8 image, L16 height map -> RGBA8
//   0x0200, 0x0203  no-op
//
// A job whose images do not fit (formats, sizes, host layout, missing pixels) writes zeros into the
// target instead of reading any of them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/image.h"
#include "engine/job.h"
#include "engine/registry.h"
#include "nodes/node_types.h"

namespace morva {

constexpr uint32_t kEmbossFamily = 2;
constexpr uint32_t OpEmbossGrey = 0x0201;
constexpr uint32_t OpEmbossColour = 0x0202;

// Family 2 parameter block. The setup fills `words` and the job's jobOptions (bit 0 set: no
// horizontal wrap, bit 1: no vertical wrap); the prepare call checks the operands and fills the rest.
//   L16:   words 0, 1 = u | u << 16 with u the Q15 light direction (x, y); words 2, 3 = f32 gains
//          applied to a rising and a falling slope.
//   RGBA8: words 0, 1 = light vector in Q8 (low 16 bits read); word 2 = highlight bytes R, G, B;
//          word 3 = shadow bytes inverted (255 - byte); bits 24..31 of both are 0.
struct EmbossParams {
    uint32_t words[4];
    uint32_t ready;  // 1: operands fit the kernel
    uint32_t edge;   // jobOptions & 3
    uint32_t smallGains;  // L16: both gains within 65535, so no product can overflow 32 bits
    uint32_t pad;
    alignas(16) int16_t dirX[8];
    alignas(16) int16_t dirY[8];
    alignas(16) float gainUp[4];      // L16: word 2 made safe (NaN 0, magnitudes at most 2^100)
    alignas(16) float gainDown[4];    // L16: word 3 likewise
    alignas(16) uint16_t rise[8];     // RGBA8: highlight channels * 257, R G B A R G B A
    alignas(16) uint16_t fall[8];     // RGBA8: word 3 channels * 257
};
static_assert(offsetof(EmbossParams, words) == 0);
static_assert(sizeof(EmbossParams) <= KernelParamBytes);

// Entries by variant: SSE2 kernels and their scalar references.
extern const KernelEntry kFamily2[4];
extern const KernelEntry kFamily2Reference[4];

// ---- Setup logic, free of engine calls -----------------------------------------------------------

// The node's parameters as decoded.
struct EmbossFields {
    uint8_t tiling;        // bit 0 horizontal, bit 1 vertical
    float intensity[2];    // (ix, iy)
    float amount;
    float angle;           // turns
    float highlight[4];    // grey nodes: the level in every component
    float shadow[4];
};

struct EmbossWords {
    bool passThrough;      // the light vector has no length (amount 0, NaN): the image is the result
    uint32_t words[4];
};

// The parameter words of a job writing `format` (FormatL16 or FormatRGBA8) with a height map of log2
// size (log2W, log2H).
EmbossWords embossWords(const EmbossFields& f, uint32_t format, uint32_t log2W, uint32_t log2H);

// ---- Node --------------------------------------------------------------------------------------

struct EmbossNodeParams {
    EmbossFields fields;
    uint32_t imageNode;
    uint32_t heightNode;
};

void decodeEmboss(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec);
ImageBuffer* setupEmboss(NodeContext& nc);
// A zero or NaN amount leaves only the image to read.
void narrowEmboss(const NodeParams& params, uint32_t* inputs, uint32_t& count);

extern const NodeTypeOps kEmbossOps;

}  // namespace morva
