// Hue, saturation and lightness node (type 29): each colour pixel turned into hue, saturation and
// lightness, shifted, and turned back, in 8-bit fixed point; alpha passes through. One chainable tile
// kernel, family 9 variant 0.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/image.h"
#include "engine/job.h"
#include "engine/registry.h"
#include "nodes/node_types.h"

namespace morva {

constexpr uint32_t OpHsl = 0x900;

// Family 9 parameter block. The setup writes `word` (byte 0 hue step H, byte 1 saturation offset S,
// byte 2 lightness offset L, both signed, byte 3 zero); the prepare call spreads it into the lanes.
struct HslParams {
    uint32_t word;
    uint32_t reserved[3];
    alignas(16) int16_t hueLanes[8];    // H << 8: whole steps of the 256-step circle in 8.8 hue
    alignas(16) int16_t satLanes[8];    // S
    alignas(16) int16_t lightLanes[8];  // L
};
static_assert(offsetof(HslParams, hueLanes) == 16);
static_assert(sizeof(HslParams) <= KernelParamBytes);

void prepareHslParams(HslParams* p);

// The three parameters (0.5 = no change each) as the parameter word. A hue that is not finite and a
// saturation or lightness that is NaN count as 0.5.
uint32_t hslParamWord(float hue, float saturation, float lightness);

// One pixel (R, G, B, A bytes) through the formulas, for reference and tests.
void hslPixelRef(const uint8_t* in, uint32_t word, uint8_t* out);
// One 16 x 16 tile of RGBA8 pixels. The reference reads the word; the SSE2 form the prepared lanes.
void hslTileRef(const uint8_t* src, const HslParams* p, uint8_t* dst);
void hslTileSse2(const uint8_t* src, const HslParams* p, uint8_t* dst);

void hslKernel(KernelFrame* frame);

extern const KernelEntry kFamily9[2];

// ---- Node record --------------------------------------------------------------------------------

// Record byte 3: tags of lightness (bits 1..2), saturation (3..4) and hue (5..6); bit 7 header values.
inline uint32_t hslLightnessTag(uint8_t b3) { return (b3 >> 1) & 3; }
inline uint32_t hslSaturationTag(uint8_t b3) { return (b3 >> 3) & 3; }
inline uint32_t hslHueTag(uint8_t b3) { return (b3 >> 5) & 3; }

struct HslNodeParams {
    float hue, saturation, lightness;
    uint8_t keptFormatBits;  // record byte 2 bits 2..3, carried without use
    uint32_t inputNode;
};

void decodeHsl(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec);
ImageBuffer* setupHsl(NodeContext& nc);
extern const NodeTypeOps kHslOps;

}  // namespace morva
