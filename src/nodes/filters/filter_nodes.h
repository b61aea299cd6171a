// Node types that remap or mix pixel values: gradient map (types 0 grey, 1 colour), blend (2 grey,
// 3 colour) and greyscale conversion (6). Each has a record decoder and a setup for the node-type
// table; blend also narrows its inputs when its opacity alone decides the result.
#pragma once
#include <cstddef>
#include <cstdint>

#include "nodes/filters/blend.h"
#include "nodes/filters/gradient_map.h"
#include "nodes/filters/greyscale.h"
#include "nodes/node_types.h"

namespace morva {

// ---- Gradient map ----------------------------------------------------------------------------------

// Decoded body of a gradient map node. `fields.sizeByte` is the record's own byte; the setup works from
// the decoded header's size (a computed size included).
struct GradientMapNodeParams {
    GradientMapFields fields;
    uint8_t keptFormatBits;  // record byte 2 bits 2..3, carried without use
    bool keptFlag;           // record byte 3 bit 4
    uint32_t keptWord;       // record bytes 10..11
};

void decodeGradientMap(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec);
ImageBuffer* setupGradientMap(NodeContext& nc);

// ---- Blend -----------------------------------------------------------------------------------------

// Decoded body of a blend node.
struct BlendNodeParams {
    BlendNodeFields fields;
    uint32_t backgroundNode;
    uint32_t foregroundNode;
    uint32_t maskNode;  // valid when hasMask
    bool hasMask;
    uint32_t regionSource;  // 0..3; only source 1 gives a rectangle
    uint32_t regionWord;    // sources 2 and 3: the reference word, decoded and not used
};

// The walk flag of a blend record (byte 2 bit 1) is kept in bit 3 of the decoded header's flags byte,
// beside the common bits 0..2.
constexpr uint8_t BlendWalkFlagBit = 0x08;

void decodeBlend(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec);
ImageBuffer* setupBlend(NodeContext& nc);

// The one input a blend node reduces to when its parameters alone decide the result: 0 (background)
// when the opacity is not above 0 (NaN included); 1 (foreground) when the opacity is at least 1,
// bits 2 and 3 of the header's flags byte are clear, there is neither mask nor region, and the
// operation copies the foreground exactly at full weight (CopyRgba, or Copy on a greyscale node).
// -1 when both inputs count.
int32_t blendSingleInput(const NodeParams& params);
// Narrows the effective inputs (background, foreground[, mask]) to the one blendSingleInput names.
void narrowBlend(const NodeParams& params, uint32_t* inputs, uint32_t& count);

// ---- Greyscale conversion ------------------------------------------------------------------------

struct GreyscaleNodeParams {
    GreyscaleFields fields;  // sizeByte and formatSelector as decoded into the header
    uint32_t keptWord;       // record bytes 4..7 also hold the input node index
};

void decodeGreyscale(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec);
ImageBuffer* setupGreyscale(NodeContext& nc);

// Entries of the node-type table.
extern const NodeTypeOps kGradientMapOps;
extern const NodeTypeOps kBlendOps;
extern const NodeTypeOps kGreyscaleOps;

// Shared by the setups: `image` in working format `format` (L16 or RGBA8), brought to the given log2
// size. An image of the other working format is converted first (grey to opaque grey colour; colour
// to grey as an even mix of R, G and B). Null when there is no image, when it has a format the
// kernels cannot read (the caller treats it as absent) or when no header could be made; otherwise
// the caller owns one reference to the result.
ImageBuffer* inputAs(NodeContext& nc, ImageBuffer* image, uint32_t format, uint32_t log2Width,
                     uint32_t log2Height);
// `image` (one reference owned by the caller) with its pixels zero-filled; null, with the reference
// released, when it has no memory.
ImageBuffer* zeroFilled(NodeContext& nc, ImageBuffer* image);

}  // namespace morva
