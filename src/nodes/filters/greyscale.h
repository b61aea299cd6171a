// Greyscale conversion node (type 6): a colour input turned into grey as a weighted sum of its four
// channels, optionally flattened against a background level by the pixel's alpha. Its kernels
// (family 8) also serve the bitmap input node, which turns colour pictures into greyscale ones.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/image.h"
#include "engine/job.h"
#include "engine/registry.h"

namespace morva {

constexpr uint32_t OpGreyWeighted = 0x801;  // RGBA8 -> L16 weighted sum
constexpr uint32_t OpGreyFlattened = 0x802; // RGBA8 -> L16 weighted sum flattened by alpha

// Family 8 parameter block, at the start of KernelJob::params. The node setup (or any other job
// builder) fills the first five words; the prepare call copies them into the lanes further on.
struct GreyscaleParams {
    uint16_t weights[4];  // R, G, B, A weights in units of 1/32768
    uint16_t background;  // background level in units of 1/32768 (0x802 only)
    uint16_t reserved[3];
    alignas(16) uint16_t weightLanes[8];     // w0 w1 w2 w3 w0 w1 w2 w3: two pixels per vector
    alignas(16) uint16_t backgroundLanes[8]; // b in every lane
};
static_assert(offsetof(GreyscaleParams, weights) == 0);
static_assert(offsetof(GreyscaleParams, background) == 8);
static_assert(offsetof(GreyscaleParams, weightLanes) == 16);
static_assert(offsetof(GreyscaleParams, backgroundLanes) == 32);
static_assert(sizeof(GreyscaleParams) <= KernelParamBytes);

// What the prepare call does: broadcast the five words into the working lanes.
void prepareGreyscaleParams(GreyscaleParams* p);

// One 16 x 16 tile: `src` 256 RGBA8 pixels, `dst` 256 grey values in the same order. The
// references read the five words; the SSE2 forms read the prepared lanes.
void greyWeightedTileRef(const uint8_t* src, const GreyscaleParams* p, uint16_t* dst);
void greyWeightedTileSse2(const uint8_t* src, const GreyscaleParams* p, uint16_t* dst);
void greyFlattenedTileRef(const uint8_t* src, const GreyscaleParams* p, uint16_t* dst);
void greyFlattenedTileSse2(const uint8_t* src, const GreyscaleParams* p, uint16_t* dst);

void greyWeightedKernel(KernelFrame* frame);
void greyFlattenedKernel(KernelFrame* frame);

extern const KernelEntry kFamily8[4];

// ---- Node record and setup ------------------------------------------------------------------------

// Record byte 3 holds the parameter tags (1 literal, 2 computed by package code, else the default).
inline uint32_t greyscaleWeightsTag(uint8_t recordByte3) { return recordByte3 >> 6; }
inline uint32_t greyscaleBackgroundTag(uint8_t recordByte3) { return (recordByte3 >> 4) & 3; }
// Record byte 2 bit 0: flatten by alpha.
inline bool greyscaleFlattens(uint8_t recordByte2) { return (recordByte2 & 1) != 0; }

// Defaults of the two parameters: an even mix of R, G and B; a white background.
extern const float kGreyscaleDefaultWeights[4];
constexpr float kGreyscaleDefaultBackground = 1.0f;

// The decoded fields the setup reads. The weights are read first in the word stream (four words
// when literal, one code offset when computed), then the background level (one word).
struct GreyscaleFields {
    uint8_t sizeByte;       // log2 width << 4 | log2 height (the computed one for a dynamic size)
    uint8_t formatSelector; // non-zero asks for an 8-bit result
    bool flatten;
    float weights[4];
    float background;
};

// A unit fraction clamped to 0..1 (NaN counts as 0) in units of 1/32768, rounded: 1.0 -> 32768.
uint16_t unitToQ15(float f);

// What the greyscale conversion setup builds:
//   result = makeImage(log2Width, log2Height, resultFormat)
//   when runsKernel: input = resampleTo(input 0, log2Width, log2Height);
//     job = newJob(opcode, result, input, null, null); copy `params` to the start of job->params;
//     submitJob; release input
//   otherwise the result is an 8-bit image whose memory is zero-filled (family 8 writes 16-bit
//   pixels only).
struct GreyscalePlan {
    uint8_t log2Width;
    uint8_t log2Height;
    uint8_t resultFormat; // FormatL16 or FormatL8
    bool runsKernel;
    uint32_t opcode;      // 0x801 or 0x802
    uint16_t params[5];   // w0, w1, w2, w3, b: the first five words of GreyscaleParams
};

GreyscalePlan planGreyscale(const GreyscaleFields& fields);

}  // namespace morva
