// Distance node (types 42 grey, 43 colour): for every pixel the distance to the nearest "inside"
// pixel of a grey mask, turned into a falloff from 1 on the inside to 0 at a maximum distance, or
// the colour of a second input spread outward from the inside pixels. The nearest inside pixel is
// found by seed propagation over a seed image: an initial pass, passes with halving steps, and a
// final pass over the 3 x 3 neighbourhood. Kernel family 27.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/image.h"
#include "engine/job.h"
#include "engine/registry.h"
#include "nodes/node_types.h"

namespace morva {

constexpr uint32_t DistanceFamily = 27;
constexpr uint32_t OpDistanceInitial = 0x1B00;    // mask (L16) -> seeds
constexpr uint32_t OpDistancePropagate = 0x1B01;  // seeds -> seeds
constexpr uint32_t OpDistanceFalloff = 0x1B02;    // seeds -> L16 falloff
constexpr uint32_t OpDistanceColourBase = 0x1B03; // + PixelFormat: seeds + input 2 -> spread input 2

// A pixel whose seed is not known yet holds this in both coordinates.
constexpr uint16_t NoSeed = 0x7FFF;

// Family 27 parameter block: the first 24 bytes are the same for every job of a node; the prepare
// call derives the rest.
struct DistanceParams {
    uint32_t clampBits;    // bit 0: no horizontal wrap, bit 1: no vertical wrap
    uint32_t pass;         // 1 for the initial pass, k for propagation pass k
    float fx, fy;          // 256 / (size x scale) per axis: pixels to distance units
    float maxDistance;
    uint32_t fadeAlpha;    // 8: the colour pass scales alpha by the falloff
    // Derived by the prepare call.
    uint32_t log2Width, log2Height;
    int32_t stepX, stepY;  // neighbour steps of this pass (1 for the final passes)
    float ratio;           // 32767 / maxDistance
};
static_assert(offsetof(DistanceParams, fadeAlpha) == 20);
static_assert(sizeof(DistanceParams) <= KernelParamBytes);

// Steps of pass `pass` on an image of the given log2 size.
void distanceSteps(uint32_t pass, uint32_t log2Width, uint32_t log2Height, int32_t* stepX, int32_t* stepY);
// The per-axis factor 256 / (size x scale), with a scale of 0 taken as 0.0001, a scale that is not
// finite as 1, a negative one by its magnitude, and magnitudes kept to 1e-6..1e6.
float distanceFactor(uint32_t size, float scale);
// maxDistance as the kernels use it: NaN gives the default 10, anything below 1e-20 is 1e-20.
float distanceLimit(float maxDistance);
// The prepare call: steps and ratio from the pass number and the target's size; factors that are not
// positive and finite are replaced by the unscaled ones, and none is below 1e-8.
void prepareDistanceParams(DistanceParams* p, const ImageBuffer* target, bool finalPass);

// u16 offsets of a pixel's seed coordinates in a seed image (x; y is 8 further on).
inline size_t seedOffset(uint32_t x, uint32_t y, uint32_t log2Width) {
    size_t i = tiledPixelIndex(x, y, log2Width);
    return (i & ~size_t(7)) * 2 + (i & 7);
}

// Scalar references, one target tile (tx, ty) at a time, straight from the formulas; `seeds` and
// `colour` are whole images of the target's size.
void distanceInitialTileRef(const uint16_t* mask, const DistanceParams* p, uint32_t tx, uint32_t ty, uint16_t* dst);
void distancePropagateTileRef(const uint16_t* seeds, const DistanceParams* p, uint32_t tx, uint32_t ty,
                              uint16_t* dst);
void distanceFalloffTileRef(const uint16_t* seeds, const DistanceParams* p, uint32_t tx, uint32_t ty, uint16_t* dst);
void distanceColourTileRef(const uint16_t* seeds, const uint8_t* colour, uint32_t format, const DistanceParams* p,
                           uint32_t tx, uint32_t ty, uint8_t* dst);
// The SSE2 forms of the same.
void distanceInitialTileSse2(const uint16_t* mask, const DistanceParams* p, uint32_t tx, uint32_t ty, uint16_t* dst);
void distancePropagateTileSse2(const uint16_t* seeds, const DistanceParams* p, uint32_t tx, uint32_t ty,
                               uint16_t* dst);
void distanceFalloffTileSse2(const uint16_t* seeds, const DistanceParams* p, uint32_t tx, uint32_t ty,
                             uint16_t* dst);
void distanceColourTileSse2(const uint16_t* seeds, const uint8_t* colour, uint32_t format, const DistanceParams* p,
                            uint32_t tx, uint32_t ty, uint8_t* dst);

void distanceInitialKernel(KernelFrame* frame);
void distancePropagateKernel(KernelFrame* frame);
void distanceFalloffKernel(KernelFrame* frame);
void distanceColourKernel(KernelFrame* frame);

extern const KernelEntry kFamily27[6];

// ---- Node record --------------------------------------------------------------------------------

// Record byte 3: bits 0..1 tag of maxDistance, bit 2 second input, bit 3 fadeAlpha, bits 4..5 tag of
// scale, bit 7 header values. Byte 2: bits 0..1 tiling, bits 2..3 format selector, bit 4 dynamic size.
inline uint32_t distanceMaxTag(uint8_t b3) { return b3 & 3; }
inline uint32_t distanceScaleTag(uint8_t b3) { return (b3 >> 4) & 3; }
inline bool distanceHasColour(uint8_t b3) { return (b3 & 4) != 0; }

struct DistanceNodeParams {
    uint8_t tiling;        // bit 0 horizontal, bit 1 vertical: set = the image wraps
    bool hasColour;
    uint32_t fadeAlpha;    // 0 or 8
    float scale[2];
    float maxDistance;
    uint32_t maskNode, colourNode;
};

void decodeDistance(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec);
ImageBuffer* setupDistance(NodeContext& nc);
extern const NodeTypeOps kDistanceOps;

}  // namespace morva
