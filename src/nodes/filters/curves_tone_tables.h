// The kernel families and node-type entries of the tone nodes: channel shuffle (type 7, family 14),
// normal map (37, family 13), levels (30/31, family 10) and curves (44/45, family 28). One header
// so that the registry and the node-type table each name them in one place.
#pragma once

#include "nodes/filters/channel_shuffle.h"
#include "nodes/filters/curves.h"
#include "nodes/filters/levels.h"
#include "nodes/filters/normal_map.h"

namespace morva {

struct NodeTypeOps;
extern const NodeTypeOps kChannelShuffleOps;
extern const NodeTypeOps kNormalMapOps;
extern const NodeTypeOps kLevelsOps;
extern const NodeTypeOps kCurvesOps;

}  // namespace morva
