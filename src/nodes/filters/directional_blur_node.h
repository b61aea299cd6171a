// Directional blur node (types 22 grey, 23 colour): a one-dimensional box blur along an angle.
#pragma once
#include <cstdint>

#include "nodes/node_types.h"

namespace morva {

// Decoded body of a directional blur node.
struct DirectionalBlurNodeParams {
    float intensity[2];  // x, y
    float amount;
    float angle;         // turns: 1.0 = a full circle
    uint8_t tiling;      // bit 0 tiles horizontally, bit 1 vertically
    uint32_t inputNode;
};

// The node record's bits, read from bytes 2 and 3.
struct DirectionalBlurRecordBits {
    uint32_t intensityTag;  // byte 2 bits 0..1
    bool headerValues;      // byte 2 bit 2
    uint8_t tiling;         // byte 2 bits 3..4
    bool sizeComputed;      // byte 3 bit 0
    uint8_t keptBit;        // byte 3 bit 1, carried into format byte bit 4
    uint32_t angleTag;      // byte 3 bits 2..3
    uint32_t amountTag;     // byte 3 bits 4..5
    uint8_t formatSelector; // byte 3 bits 6..7
};
DirectionalBlurRecordBits directionalBlurRecordBits(uint8_t byte2, uint8_t byte3);

void decodeDirectionalBlur(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec);
ImageBuffer* setupDirectionalBlur(NodeContext& nc);

extern const NodeTypeOps kDirectionalBlurOps;

}  // namespace morva
