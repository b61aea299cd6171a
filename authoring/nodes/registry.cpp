// The table of node writers by readable type name. Adding a node type: a file in this folder that
// defines its writer and an accessor, and one line below.
#include "node_writer.h"

namespace morva::authoring {

const NodeWriter& uniformNodeWriter();
const NodeWriter& pixelNodeWriter();
const NodeWriter& blendNodeWriter();
const NodeWriter& gradientMapNodeWriter();
const NodeWriter& greyscaleNodeWriter();
const NodeWriter& channelShuffleNodeWriter();
const NodeWriter& normalMapNodeWriter();
const NodeWriter& curvesNodeWriter();
const NodeWriter& levelsNodeWriter();
const NodeWriter& bitmapNodeWriter();
const NodeWriter& transformNodeWriter();
const NodeWriter& blurNodeWriter();
const NodeWriter& directionalBlurNodeWriter();
const NodeWriter& embossNodeWriter();
const NodeWriter& sharpenNodeWriter();
const NodeWriter& directionalWarpNodeWriter();
const NodeWriter& hslNodeWriter();
const NodeWriter& gradientLookupNodeWriter();
const NodeWriter& distanceNodeWriter();
const NodeWriter& textNodeWriter();
const NodeWriter& patternNodeWriter();
const NodeWriter& warpNodeWriter();
const NodeWriter& slopeWarpNodeWriter();
const NodeWriter& shapeListNodeWriter();

namespace {
using Accessor = const NodeWriter& (*)();
const Accessor kWriters[] = {
    uniformNodeWriter,
    pixelNodeWriter,
    blendNodeWriter,
    gradientMapNodeWriter,
    greyscaleNodeWriter,
    channelShuffleNodeWriter,
    normalMapNodeWriter,
    curvesNodeWriter,
    levelsNodeWriter,
    bitmapNodeWriter,
    transformNodeWriter,
    blurNodeWriter,
    directionalBlurNodeWriter,
    embossNodeWriter,
    sharpenNodeWriter,
    directionalWarpNodeWriter,
    hslNodeWriter,
    gradientLookupNodeWriter,
    distanceNodeWriter,
    textNodeWriter,
    patternNodeWriter,
    warpNodeWriter,
    slopeWarpNodeWriter,
    shapeListNodeWriter,
};
}  // namespace

const NodeWriter* findNodeWriter(const std::string& type) {
    for (Accessor a : kWriters)
        if (type == a().typeName()) return &a();
    return nullptr;
}

std::string knownNodeTypes() {
    std::string s;
    for (Accessor a : kWriters) s += (s.empty() ? "" : ", ") + std::string(a().typeName());
    return s;
}

}  // namespace morva::authoring
