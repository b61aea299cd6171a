#include "nodes/node_types.h"

#include <cstring>

#include "nodes/generators/bitmap.h"
#include "engine/images.h"
#include "nodes/filters/filter_nodes.h"
#include "nodes/generators/pixel.h"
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

// Types whose decoders and setups are not part of the engine yet: the header without optional
// words, inputs from the record, and a zero image of the node's size.
void decodePlain(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    decodeHeader(c, record, HeaderBits{false, false, 0}, rec.params->header);
    registerStaticInputs(record, room, rec);
}

constexpr NodeTypeOps kPlain = {decodePlain, zeroNodeImage, nullptr};
constexpr NodeTypeOps kUniform = {decodeUniform, setupUniform, nullptr};
constexpr NodeTypeOps kTransform = {decodeTransform, setupTransform, nullptr};

// Indexed by node type 0..45; null for 28 and 36, which are neither decoded nor run.
const NodeTypeOps* const kNodeTypes[NodeTypeCount] = {
    &kGradientMapOps, &kGradientMapOps,  // 0, 1 gradient map
    &kBlendOps, &kBlendOps,        // 2, 3 blend
    &kTransform, &kTransform,      // 4, 5 transform
    &kGreyscaleOps, &kPlain,       // 6 greyscale conversion, 7 channel shuffle
    &kPlain, &kPlain,              // 8, 9 pattern scatter
    &kPlain, &kPlain,              // 10, 11 shape list
    &kUniform, &kUniform,          // 12, 13 uniform colour
    &kPlain, &kPlain, &kPlain, &kPlain, &kPlain, &kPlain,  // 14..19
    &kPlain, &kPlain, &kPlain, &kPlain, &kPlain, &kPlain,  // 20..25
    &kPlain, &kPlain,              // 26, 27
    nullptr,                       // 28
    &kPlain, &kPlain, &kPlain,     // 29, 30, 31
    &kBitmapNodeOps, &kBitmapNodeOps,  // 32, 33 bitmap input
    &kPlain, &kPlain,              // 34, 35 text
    nullptr,                       // 36
    &kPlain, &kPlain, &kPlain,     // 37, 38, 39
    &kPixelNodeOps, &kPixelNodeOps,  // 40, 41 per-pixel program
    &kPlain, &kPlain,              // 42, 43
    &kPlain, &kPlain,              // 44, 45 curves
};

}  // namespace

const NodeTypeOps* nodeTypeOps(uint32_t type) { return type < NodeTypeCount ? kNodeTypes[type] : nullptr; }

}  // namespace morva
