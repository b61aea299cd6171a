// Image gradient lookup node (types 38 grey, 39 colour): a grey coordinate image picks, per pixel, a
// position along one row (or column) of a gradient image, which is sampled there bilinearly. The row
// (column) is chosen by the node's position parameter. Kernel family 26: 0x1A01 grey, 0x1A02 colour.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/image.h"
#include "engine/job.h"
#include "engine/registry.h"
#include "nodes/node_types.h"

namespace morva {

constexpr uint32_t GradientLookupFamily = 26;
constexpr uint32_t OpGradientLookupGrey = 0x1A01;
constexpr uint32_t OpGradientLookupColour = 0x1A02;

// Family 26 parameter block. The setup writes the first two words; the prepare call derives the
// rest from them and from the gradient image (source 2).
struct GradientLookupParams {
    uint32_t direction;   // 0: the coordinate runs along x (a row), 1: along y (a column)
    float position;       // which row (column): 0 the first, 1 the last; clamped to 0..1, NaN gives 0
    float scale;          // k = (n_d - 1) * 65536 / 32767: 15-bit coordinate to 16.16 position
    float limit;          // (n_d - 1) * 65536: the last position along the gradient
    int32_t fixed;        // the other coordinate, 16.16
    uint32_t log2Width, log2Height;  // of the gradient image
};
static_assert(sizeof(GradientLookupParams) <= KernelParamBytes);

void prepareGradientLookupParams(GradientLookupParams* p, const ImageBuffer* gradient);

// One 16 x 16 tile: `coords` 256 coordinate values (tiled order), `gradient` the whole gradient image
// in its tiled layout, `dst` 256 results in the tile's order. Values above 32767 count as 32767.
void gradientLookupGreyTileRef(const uint16_t* coords, const uint16_t* gradient, const GradientLookupParams* p,
                               uint16_t* dst);
void gradientLookupGreyTileSse2(const uint16_t* coords, const uint16_t* gradient, const GradientLookupParams* p,
                                uint16_t* dst);
void gradientLookupColourTileRef(const uint16_t* coords, const uint32_t* gradient, const GradientLookupParams* p,
                                 uint32_t* dst);
void gradientLookupColourTileSse2(const uint16_t* coords, const uint32_t* gradient, const GradientLookupParams* p,
                                  uint32_t* dst);

void gradientLookupGreyKernel(KernelFrame* frame);
void gradientLookupColourKernel(KernelFrame* frame);

extern const KernelEntry kFamily26[4];

// ---- Node record --------------------------------------------------------------------------------

// Record byte 3: bit 3 direction, bits 4..5 the position's tag, bit 6 a kept flag, bit 7 header values.
inline uint32_t gradientLookupDirection(uint8_t b3) { return (b3 >> 3) & 1; }
inline uint32_t gradientLookupPositionTag(uint8_t b3) { return (b3 >> 4) & 3; }

struct GradientLookupNodeParams {
    uint32_t direction;
    float position;
    bool keptFlag;           // record byte 3 bit 6
    uint8_t keptFormatBits;  // record byte 2 bits 2..3
    uint32_t coordinateNode; // record bytes 4..7
    uint32_t gradientNode;   // record bytes 8..11
};

void decodeGradientLookup(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec);
ImageBuffer* setupGradientLookup(NodeContext& nc);
extern const NodeTypeOps kGradientLookupOps;

}  // namespace morva
