// Gradient warp (node types 18 grey, 19 colour): each pixel averages six samples of the image spread
// along a vector made from the height map's slope, rotated and scaled. One band job of family 20;
// a zero scale makes the node a tile copy.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/image.h"
#include "engine/job.h"
#include "engine/resample.h"
#include "engine/registry.h"

namespace morva {

constexpr uint32_t kGradientWarpFamily = 20;
constexpr uint32_t OpGradientWarpGrey = 0x1401;   // L16 image, L16 height map
constexpr uint32_t OpGradientWarpColour = 0x1402; // RGBA8 image, L16 height map

// Parameter block of a family-20 job. The setup fills the first four words; the prepare call the
// rest, which the band calls read.
struct GradientWarpParams {
    float scaleX;  // cx / 8: slope to 1/16 pixel along the rotated x axis
    float scaleY;  // cy / 8
    float cosA;
    float sinA;
    // from the prepare call
    uint32_t ready;   // 1: operands fit the kernel
    uint32_t clampX;  // jobOptions bit 0: the horizontal axis does not wrap
    uint32_t clampY;  // jobOptions bit 1
    float tamed[4];   // scaleX, scaleY, cosA, sinA as the kernels use them (see tameFloat)
};
static_assert(offsetof(GradientWarpParams, scaleX) == 0);
static_assert(offsetof(GradientWarpParams, scaleY) == 4);
static_assert(offsetof(GradientWarpParams, cosA) == 8);
static_assert(offsetof(GradientWarpParams, sinA) == 12);

// Family 20: variants 1 (L16) and 2 (RGBA8), the no-op at 0 and 3.
extern const KernelEntry kFamily20[4];
// The same variants built from the plain scalar references.
extern const KernelEntry kFamily20Reference[4];

// The prepare call both forms share.
void gradientWarpPrepare(KernelFrame* f);
void gradientWarpGreyKernel(KernelFrame* f);
void gradientWarpColourKernel(KernelFrame* f);
void gradientWarpGreyReference(KernelFrame* f);
void gradientWarpColourReference(KernelFrame* f);

// ---- setup arithmetic, free of engine calls -----------------------------------------------------

// The four parameter words for an intensity, axis scales, an angle in turns and the log2 sizes of
// the height map (wm, hm) and the image (wi, hi). A non-finite angle counts as 0 turns.
void gradientWarpWords(float intensity, float scaleX, float scaleY, float angleTurns, uint32_t wm,
                       uint32_t hm, uint32_t wi, uint32_t hi, float out[4]);
// True when the words ask for no displacement at all (both scales zero, NaN counting as zero):
// the node is then a plain copy of its image.
inline bool gradientWarpIsCopy(const float words[4]) {
    return !(words[0] != 0.0f && words[0] == words[0]) && !(words[1] != 0.0f && words[1] == words[1]);
}

// ---- node record --------------------------------------------------------------------------------

struct GradientWarpRecord {
    uint32_t imageNode;      // word 1
    uint32_t heightNode;     // word 2
    uint32_t scaleSource;    // byte 2 bits 0..1: 1 literal pair, 2 routine lanes 0 and 1, else (1, 1)
    bool headerValues;       // byte 2 bit 2
    uint32_t tiling;         // byte 2 bits 3..4 as bit 0 horizontal, bit 1 vertical
    bool sizeComputed;       // byte 3 bit 0
    uint32_t angleSource;    // byte 3 bits 1..2: 1 literal, 2 routine, else 0
    uint32_t intensitySource;// byte 3 bits 3..4: 1 literal, 2 routine, else 1.0
    uint32_t formatSelector; // byte 3 bits 5..6
    bool formatFlag;         // byte 3 bit 7, carried to bit 4 of the format byte
};
// The fixed bytes of a record (12 of them). False when fewer are there.
bool readGradientWarpRecord(const uint8_t* record, size_t room, GradientWarpRecord* out);

}  // namespace morva
