// Blend node: composites a foreground over a background with one of twelve operations, a uniform
// opacity, an optional greyscale mask and an optional rectangular region. One job of kernel family 11
// per node; every pixel is computed in the tile calls.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/image.h"
#include "engine/job.h"
#include "engine/registry.h"

namespace morva {

enum BlendMode : uint32_t {
    BlendCopy = 0, BlendAdd = 1, BlendSubtract = 2, BlendMultiply = 3, BlendAddSub = 4, BlendMax = 5,
    BlendMin = 6, BlendCopyRgba = 7, BlendDivide = 8, BlendOverlay = 9, BlendScreen = 10,
    BlendSoftLight = 11,
    BlendModeCount = 12,
};

enum BlendAlphaMode : uint32_t {
    AlphaStraight = 0, AlphaIgnore = 1, AlphaComposite = 2, AlphaPremultiplied = 3,
};

// Node flags of the parameter block; the same bits appear in a tile's class.
constexpr uint32_t BlendRegionActive = 0x1;
constexpr uint32_t BlendMaskPresent = 0x2;
constexpr uint32_t BlendKeepBackgroundAlpha = 0x100;
constexpr uint32_t BlendAlphaStraight = 0x200;
constexpr uint32_t BlendAlphaComposite = 0x400;

// Further bits of a tile's class.
constexpr uint32_t TileRegion = 0x1;
constexpr uint32_t TileMaskWeight = 0x2;
constexpr uint32_t TileUniformWeight = 0x4;
constexpr uint32_t TileForegroundTranslucent = 0x8;
constexpr uint32_t TileCopyForeground = 0x10;
constexpr uint32_t TileCopyBackground = 0x20;

// The parameter block of a family-11 job. The first three fields come from the node setup, the rest
// from the prepare call; tile calls only read it.
struct BlendParams {
    uint32_t opacityWord;       // d | (d << 16), d = round(clamp(opacity) * 65535)
    uint32_t nodeFlags;         // BlendFlag bits
    int32_t region[4];          // x0, y0, x1, y1 in pixels, half-open; whole image when none
    uint16_t preparedWeight[8]; // opacity in Q15, every lane
    int32_t preparedRegion[4];
    uint32_t preparedFlags;     // starting class of every tile
};
static_assert(offsetof(BlendParams, opacityWord) == 0);
static_assert(offsetof(BlendParams, nodeFlags) == 4);
static_assert(offsetof(BlendParams, region) == 8);
static_assert(offsetof(BlendParams, preparedWeight) == 24);
static_assert(offsetof(BlendParams, preparedRegion) == 40);
static_assert(offsetof(BlendParams, preparedFlags) == 56);
static_assert(sizeof(BlendParams) == 60);

constexpr uint32_t kBlendFamily = 11;
constexpr uint32_t kBlendPremultipliedCopyVariant = 48;
constexpr uint32_t kFamily11Size = 49;

// The blend kernels by variant; variants without a kernel hold a no-op.
extern const KernelEntry kFamily11[49];
// The scalar references of the same kernels (same variants), for tests and benchmarks.
extern const KernelEntry kFamily11Reference[49];

// --- setup logic, free of engine calls -----------------------------------------------------------

// Opcode 0x0Bvv for a blend mode, output PixelFormat and alpha mode (modes 0..11).
uint32_t blendOpcode(uint32_t mode, uint32_t outputFormat, uint32_t alphaMode);

// opacityWord for an opacity; values outside [0, 1] are clamped and NaN counts as 0.
uint32_t blendOpacityWord(float opacity);

// The fields of a blend node record, with parameters that package code computes left as code offsets.
struct BlendRecord {
    uint32_t backgroundNode;   // word 2
    uint32_t foregroundNode;   // word 3
    uint32_t maskNode;         // valid when hasMask
    bool hasMask;              // byte 3 bit 4
    bool headerValuesPresent;  // byte 2 bit 0
    bool walkFlag;             // byte 2 bit 1
    bool sizeComputed;         // byte 2 bit 4
    uint32_t formatSelector;   // byte 2 bits 2..3
    uint32_t sizeRoutine;      // code offset, when sizeComputed
    uint32_t headerValues[4];  // each widened from 16 bits
    uint32_t regionSource;     // byte 3 bits 0..1
    uint32_t alphaMode;        // byte 3 bits 2..3
    bool alphaChannel;         // byte 3 bit 5
    uint32_t opacityTag;       // byte 3 bits 6..7
    uint32_t opacityWord;      // tag 1: float bits; tag 2: code offset (result lane 0); else unused
    uint32_t blendMode;        // byte 4 bits 4..7 (0..15)
    uint16_t regionRect[4];    // region source 1: x0, y0, x1, y1 in 1/32768 of the image size
    uint32_t regionWord;       // region sources 2 and 3: the reference word (decoded, not used)
};

// Reads a blend node record of `recordBytes` bytes. False when the record ends before a field it says
// is there (nothing past the end is read).
bool decodeBlendRecord(const uint8_t* record, size_t recordBytes, BlendRecord* out);

// The decoded parameters the setup works from.
struct BlendNodeFields {
    uint32_t blendMode;     // 0..15; 12..15 have no operation and pass the background through
    uint32_t alphaMode;     // BlendAlphaMode
    float opacity;          // as decoded (tag 0/3: 1.0)
    bool alphaChannel;      // clear: colour modes other than CopyRgba keep the background's alpha
    uint32_t regionKind;    // 1: regionRect applies; anything else: whole image
    uint16_t regionRect[4]; // x0, y0, x1, y1 in 1/32768 of the image size
};

// What the setup has at hand: the output's shape (log2 sizes 4..14, as every node image) and, per
// input slot (0 background, 1 foreground, 2 mask), whether an image is there and its PixelFormat
// (after resampling to the output size).
struct BlendSetupInputs {
    uint32_t log2Width, log2Height;
    uint32_t outputFormat; // PixelFormat of the node's result: L16, RGBA8 (or L8, which has no kernel)
    bool present[3];
    uint32_t format[3];
};

enum class BlendPlanKind : uint32_t {
    Blend,       // one family-11 job (after the conversions listed)
    PassThrough, // the result is input `passThroughSlot` itself (no job)
    Empty,       // no usable input: the result is the zero-filled output image
};

constexpr uint32_t kNoConversion = 0xFFFFFFFFu;
constexpr int32_t kNoSource = -1;

struct BlendJobPlan {
    BlendPlanKind kind;
    uint32_t passThroughSlot;
    uint32_t opcode;
    BlendParams params;    // opacityWord, nodeFlags and region filled; the prepare call does the rest
    int32_t sourceSlot[3]; // input slot feeding source1, source2, source3; kNoSource = emptyImage
    // Per input slot: the PixelFormat the input must be converted to (job 0x608 into an image of the
    // output size) before the blend job reads it, or kNoConversion.
    uint32_t convertTo[3];
};

// The job a blend node builds, from its decoded fields and the inputs it was given.
BlendJobPlan planBlendJob(const BlendNodeFields& fields, const BlendSetupInputs& inputs);

}  // namespace morva
