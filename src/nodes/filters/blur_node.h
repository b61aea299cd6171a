// Blur node (types 20 grey, 21 colour): a separable box blur with fractional edge taps, sized per
// axis, built from column blurs and transposes.
#pragma once
#include <cstdint>

#include "nodes/node_types.h"

namespace morva {

// Decoded body of a blur node.
struct BlurNodeParams {
    float intensity[2];  // x, y
    float amount;
    uint8_t tiling;      // bit 0 tiles horizontally, bit 1 vertically
    uint32_t inputNode;
};

// The node record's bits, read from bytes 2 and 3.
struct BlurRecordBits {
    uint32_t intensityTag;  // byte 2 bits 0..1
    bool headerValues;      // byte 2 bit 2
    uint8_t tiling;         // byte 2 bits 3..4
    uint8_t formatSelector; // byte 3 bits 0..1
    bool sizeComputed;      // byte 3 bit 2
    uint32_t amountTag;     // byte 3 bits 3..4
    uint8_t keptBits;       // byte 3 bits 5..7, carried into format byte bits 4..6
};
BlurRecordBits blurRecordBits(uint8_t byte2, uint8_t byte3);

void decodeBlur(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec);
ImageBuffer* setupBlur(NodeContext& nc);

extern const NodeTypeOps kBlurOps;
// The directional blur's entry (directional_blur_node.cpp), beside the blur it builds on.
extern const NodeTypeOps kDirectionalBlurOps;

// Shared with the directional blur: submit one column box blur of radius R (1/256 pixel) from
// `source` into `target` (same shape and working format), rows clamped when `noWrap`; a transpose
// of `source` into `target` (the swapped shape). False when no job could be made.
bool submitColumnBlur(NodeContext& nc, ImageBuffer* source, ImageBuffer* target, uint32_t radius, bool noWrap);
bool submitTranspose(NodeContext& nc, ImageBuffer* source, ImageBuffer* target);

}  // namespace morva
