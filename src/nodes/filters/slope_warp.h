// Slope warp (node types 14 grey, 15 colour): every pixel samples the first input at its own
// position moved by the slope of the greyscale second input times the intensity, with an eighth-pixel
// binary-subdivision filter. One band job of family 16; zero displacement makes it a tile copy.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/image.h"
#include "engine/job.h"
#include "engine/registry.h"

namespace morva {

constexpr uint32_t kSlopeWarpFamily = 16;
constexpr uint32_t OpSlopeWarpGrey = 0x1001;
constexpr uint32_t OpSlopeWarpColour = 0x1002;

// Parameter block of a family-16 job: the setup fills ax and ay, the prepare call the rest.
struct SlopeWarpParams {
    float ax;  // 1/16 pixel of horizontal displacement per unit of horizontal slope
    float ay;
    // from the prepare call
    uint32_t ready;
    uint32_t clampX;  // jobOptions bit 0
    uint32_t clampY;  // jobOptions bit 1
    alignas(16) float ax4[4];  // ax, ay as the kernels use them (NaN 0, infinities held), in every lane
    alignas(16) float ay4[4];
};
static_assert(offsetof(SlopeWarpParams, ax) == 0);
static_assert(offsetof(SlopeWarpParams, ay) == 4);

// Family 16: variants 1 (L16) and 2 (RGBA8), the no-op at 0 and 3.
extern const KernelEntry kFamily16[4];
extern const KernelEntry kFamily16Reference[4];

void slopeWarpPrepare(KernelFrame* f);
void slopeWarpGreyKernel(KernelFrame* f);
void slopeWarpColourKernel(KernelFrame* f);
void slopeWarpGreyReference(KernelFrame* f);
void slopeWarpColourReference(KernelFrame* f);

// The largest displacement product the kernels use, in 1/16 pixel: 2^31 - 2^18, so that adding the
// pixel position (below 2^18 sixteenths) can never overflow 32 bits. A product beyond it would
// have no 32-bit truncation at all.
constexpr float kSlopeProductLimit = 2147221504.0f;

// ---- setup arithmetic ---------------------------------------------------------------------------

// (cx, cy) * 0.125 from the sizes of input 1 (W1, H1) and input 2 (W2, H2) in pixels, the
// intensity and the scale pair; NaN factors come out as 0 (no displacement along that axis).
void slopeWarpFactors(uint32_t w1, uint32_t h1, uint32_t w2, uint32_t h2, float intensity, float sx, float sy,
                      float out[2]);

struct SlopeWarpRecord {
    uint32_t imageNode;       // bytes 4..7, input 1
    uint32_t slopeNode;       // bytes 8..11, input 2
    uint32_t tiling;          // byte 2 bits 0..1: bit 0 horizontal, bit 1 vertical wrap
    uint32_t formatSelector;  // byte 2 bits 2..3
    bool sizeComputed;        // byte 2 bit 4
    uint32_t intensityTag;    // byte 3 bits 0..1
    uint32_t keptBits;        // byte 3 bits 2..3, carried to bits 4..5 of the format byte
    uint32_t scaleTag;        // byte 3 bits 4..5
    bool skipTwoWords;        // byte 3 bit 6: two words before the intensity
    bool headerValues;        // byte 3 bit 7
};
bool readSlopeWarpRecord(const uint8_t* record, size_t room, SlopeWarpRecord* out);

}  // namespace morva
