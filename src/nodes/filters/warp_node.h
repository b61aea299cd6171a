// Node-type table entries of the two displacement nodes: gradient warp (types 18, 19) and slope
// warp (types 14, 15). Each decodes its record, narrows its inputs to the image alone when its
// parameters ask for no displacement, and sets up one band job or a tile copy.
#pragma once
#include <cstdint>

#include "nodes/filters/slope_warp.h"
#include "nodes/filters/warp.h"
#include "nodes/node_types.h"

namespace morva {

// Decoded body of a gradient warp node.
struct GradientWarpNodeParams {
    GradientWarpRecord record;
    float scale[2];   // axis scales (default 1, 1)
    float intensity;  // default 1
    float angle;      // turns, default 0
};

// Decoded body of a slope warp node.
struct SlopeWarpNodeParams {
    SlopeWarpRecord record;
    float scale[2];   // default 1, 1
    float intensity;  // default 1
};

// True when a decoded node moves no pixel whatever its inputs: the intensity times each scale is
// zero (NaN counting as zero). Such a node reads only its image.
// True when intensity times both scale factors is 0 or NaN: the displacement moves no pixel.
bool displacementIsNone(float intensity, const float scale[2]);
bool gradientWarpMovesNothing(const NodeParams& params);
bool slopeWarpMovesNothing(const NodeParams& params);

extern const NodeTypeOps kGradientWarpOps;
extern const NodeTypeOps kSlopeWarpOps;

}  // namespace morva
