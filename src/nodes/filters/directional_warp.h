// Directional warp node (types 24 grey, 25 colour): every pixel of an image displaced along one
// fixed vector by an amount proportional to a greyscale intensity map,
//   target(x, y) = image sampled bilinearly at (x, y) + i(x, y) * v.
// One tile job of kernel family 17 per node.
//
//   0x1101  L16 image, L16 intensity map -> L16
//   0x1102  RGBA8 image, L16 intensity map -> RGBA8
//   0x1100, 0x1103  no-op
//
// Tile calls sample the whole source image. A job whose images do not fit writes zeros into its
// target tiles instead of reading them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/image.h"
#include "engine/job.h"
#include "engine/registry.h"
#include "nodes/node_types.h"

namespace morva {

constexpr uint32_t kDirectionalWarpFamily = 17;
constexpr uint32_t OpDirectionalWarpGrey = 0x1101;
constexpr uint32_t OpDirectionalWarpColour = 0x1102;

// Family 17 parameter block. The setup fills vx, vy (displacement in 1/65536 pixel per unit of
// intensity) and jobOptions (bit 0 set: no horizontal wrap, bit 1: no vertical wrap); the prepare
// call checks the operands and fills the rest.
struct DirectionalWarpParams {
    float vx, vy;
    uint32_t ready;  // 1: operands fit the kernel
    uint32_t edge;   // jobOptions & 3
    // vx, vy made safe: NaN 0, magnitudes held where intensity times vector stays finite.
    alignas(16) float stepX[4];
    alignas(16) float stepY[4];
    // Bounds of a displacement per axis: a wrapping axis keeps every offset the 32-bit position can
    // carry, a clamped one needs no more than the widest image.
    alignas(16) float lowX[4], highX[4], lowY[4], highY[4];
};
static_assert(offsetof(DirectionalWarpParams, vx) == 0);
static_assert(offsetof(DirectionalWarpParams, vy) == 4);
static_assert(sizeof(DirectionalWarpParams) <= KernelParamBytes);

extern const KernelEntry kFamily17[4];
extern const KernelEntry kFamily17Reference[4];

// ---- Setup logic, free of engine calls -----------------------------------------------------------

struct DirectionalWarpFields {
    uint8_t tiling;       // bit 0 horizontal, bit 1 vertical
    float intensity[2];   // (ix, iy)
    float amount;
    float angle;          // turns
};

// True when nothing moves (amount 0 or NaN): the image is the result.
bool directionalWarpIsIdentity(const DirectionalWarpFields& f);
// vx, vy for an image of log2 size (log2W, log2H).
void directionalWarpVector(const DirectionalWarpFields& f, uint32_t log2W, uint32_t log2H, float v[2]);

// ---- Node --------------------------------------------------------------------------------------

struct DirectionalWarpNodeParams {
    DirectionalWarpFields fields;
    uint32_t imageNode;
    uint32_t intensityNode;
};

void decodeDirectionalWarp(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec);
ImageBuffer* setupDirectionalWarp(NodeContext& nc);
// A zero or NaN amount leaves only the image to read.
void narrowDirectionalWarp(const NodeParams& params, uint32_t* inputs, uint32_t& count);

extern const NodeTypeOps kDirectionalWarpOps;

}  // namespace morva
