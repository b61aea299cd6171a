// The table of node types: how each type's record is decoded, how its result is set up, and how a
// node whose inputs depend on its parameters narrows them. One entry per type, in one place.
#pragma once
#include <cstddef>
#include <cstdint>

#include "nodes/node_context.h"

namespace morva {

// Decodes `record` (with `room` bytes up to the end of the package) into the evaluation record's
// parameters and registers its primary inputs (state InputUnresolved) in the record's input slots.
using NodeDecodeFn = void (*)(ParamCursor& cursor, const uint8_t* record, size_t room, EvalRecord& rec);
// Builds the node's jobs; returns its result image (one reference for the caller) or null.
using NodeSetupFn = ImageBuffer* (*)(NodeContext& nc);
// Narrows the effective inputs of a parameter-dependent node from its decoded parameters.
using NodeNarrowFn = void (*)(const NodeParams& params, uint32_t* inputs, uint32_t& count);

struct NodeTypeOps {
    NodeDecodeFn decode;
    NodeSetupFn setup;
    NodeNarrowFn narrow;
};

// Ops of a node type 0..127, or null for types that are neither decoded nor run (28, 36, 46 and up).
const NodeTypeOps* nodeTypeOps(uint32_t type);

// Shared by decoders: the record's static input references, registered in input order.
void registerStaticInputs(const uint8_t* record, size_t room, EvalRecord& rec);
// A zero-filled result image of the node's size and format: what a node gives when its record cannot
// be decoded or its type has no setup of its own.
ImageBuffer* zeroNodeImage(NodeContext& nc);
// The result header for a node from its decoded header (size from sizeByte, L8 when the format
// selector is non-zero).
ImageBuffer* makeResultImage(NodeContext& nc);

// Node types with their own files.
void decodeUniform(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec);
ImageBuffer* setupUniform(NodeContext& nc);
void decodeTransform(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec);
ImageBuffer* setupTransform(NodeContext& nc);

// Decoded transform parameters (types 4 and 5); also the identity form that stands for a folded
// pass-through of a parameter-dependent node.
struct TransformParams {
    uint32_t inputNode;
    uint8_t tiling;         // bit 0: tile horizontally, bit 1: tile vertically
    uint8_t bilinear;       // bilinear sampling requested
    uint8_t explicitLevel;  // the level is given (record level other than 31)
    uint8_t level;          // pyramid level 0..255 when explicit
    float matrix[4];        // column-major: source x = m0 u + m2 v, source y = m1 u + m3 v
    float offset[2];        // in image units
    float background[4];    // R, G, B, A
    bool passThrough;       // built by makePassThrough: another size is reached by x2 / 1/2 steps
};
void makePassThrough(NodeParams& params, const NodeParamsHeader& saved, uint32_t type, uint32_t inputNode);

}  // namespace morva
