#include "nodes/node_types.h"

#include <cstring>

#include "nodes/generators/bitmap.h"
#include "engine/images.h"
#include "nodes/filters/curves_tone_tables.h"
#include "nodes/filters/filter_nodes.h"
#include "nodes/filters/analysis_nodes.h"
#include "nodes/filters/blur_node.h"  // types 20..23
#include "nodes/filters/emboss_ops.h"
#include "nodes/filters/transform.h"
#include "nodes/filters/warp_node.h"
#include "nodes/generators/shape_list.h"
#include "nodes/generators/pixel.h"
#include "nodes/generators/pattern.h"
#include "nodes/generators/text.h"
#include "state/package_view.h"

namespace morva {

void registerStaticInputs(const uint8_t* record, size_t room, EvalRecord& rec) {
    NodeInputs in;
    if (!nodeInputRefs(record, room, in)) {
        rec.bad = true;
        return;
    }
    uint32_t type = nodeType(record);
    if (type == 8 || type == 9 || type == 40 || type == 41) {
        // Pattern and per-pixel nodes read their whole lists before they run.
        rec.extraInputs = reinterpret_cast<const uint32_t*>(record + nodeInputOffset(in, 0));
        rec.extraInputCount = in.count;
        return;
    }
    for (uint32_t i = 0; i < in.count && i < 3; ++i) {
        rec.inputs[i].state = InputUnresolved;
        rec.inputs[i].node = rd32(record + nodeInputOffset(in, i));
    }
}

ImageBuffer* makeResultImage(NodeContext& nc) {
    const NodeParamsHeader& h = nc.record.params->header;
    const uint8_t pseudo[3] = {h.type, h.sizeByte, 0};
    return makeNodeImage(nc.scope, pseudo, (h.formatByte & 3) != 0);
}

ImageBuffer* zeroNodeImage(NodeContext& nc) {
    ImageBuffer* img = makeResultImage(nc);
    if (!img) return nullptr;
    if (!ensureImageData(nc.scope.memory, img)) {
        releaseImage(nc.scope.core, img);
        return nullptr;
    }
    memset(img->data, 0, imageBytes(img));
    return img;
}

namespace {

constexpr NodeTypeOps kUniform = {decodeUniform, setupUniform, nullptr};

// Indexed by node type 0..45; null for 28 and 36, which are neither decoded nor run. One line per
// type, so each node type's own change touches its own lines.
const NodeTypeOps* const kNodeTypes[NodeTypeCount] = {
    &kGradientMapOps,     //  0 gradient map
    &kGradientMapOps,     //  1 gradient map
    &kBlendOps,           //  2 blend
    &kBlendOps,           //  3 blend
    &kTransformOps,       //  4 transform
    &kTransformOps,       //  5 transform
    &kGreyscaleOps,       //  6 greyscale conversion
    &kChannelShuffleOps,  //  7 channel shuffle
    &kPatternNodeOps,     //  8 pattern scatter
    &kPatternNodeOps,     //  9 pattern scatter
    &kShapeListOps,       // 10 shape list
    &kShapeListOps,       // 11 shape list
    &kUniform,            // 12 uniform colour
    &kUniform,            // 13 uniform colour
    &kSlopeWarpOps,       // 14 slope warp
    &kSlopeWarpOps,       // 15 slope warp
    &kEmbossOps,          // 16 emboss
    &kEmbossOps,          // 17 emboss
    &kGradientWarpOps,    // 18 warp
    &kGradientWarpOps,    // 19 warp
    &kBlurOps,            // 20 blur
    &kBlurOps,            // 21 blur
    &kDirectionalBlurOps, // 22 directional blur
    &kDirectionalBlurOps, // 23 directional blur
    &kDirectionalWarpOps, // 24 directional warp
    &kDirectionalWarpOps, // 25 directional warp
    &kSharpenOps,         // 26 sharpen
    &kSharpenOps,         // 27 sharpen
    nullptr,              // 28
    &kHslOps,             // 29 hue, saturation, lightness
    &kLevelsOps,          // 30 levels
    &kLevelsOps,          // 31 levels
    &kBitmapNodeOps,      // 32 bitmap input
    &kBitmapNodeOps,      // 33 bitmap input
    &kTextNodeOps,        // 34 text
    &kTextNodeOps,        // 35 text
    nullptr,              // 36
    &kNormalMapOps,       // 37 normal map
    &kGradientLookupOps,  // 38 image gradient lookup
    &kGradientLookupOps,  // 39 image gradient lookup
    &kPixelNodeOps,       // 40 per-pixel program
    &kPixelNodeOps,       // 41 per-pixel program
    &kDistanceOps,        // 42 distance
    &kDistanceOps,        // 43 distance
    &kCurvesOps,          // 44 curves
    &kCurvesOps,          // 45 curves
};

}  // namespace

const NodeTypeOps* nodeTypeOps(uint32_t type) { return type < NodeTypeCount ? kNodeTypes[type] : nullptr; }

}  // namespace morva
