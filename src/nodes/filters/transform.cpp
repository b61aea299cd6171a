// Transform (types 4 grey, 5 colour). The engine builds the identity form used when a node whose
// inputs depend on its parameters folds into a pass-through of one input: the input itself, or the
// input brought to the node's size by halving and doubling steps.
#include <cstring>

#include "engine/images.h"
#include "engine/ready_jobs.h"
#include "nodes/node_types.h"

namespace morva {

void makePassThrough(NodeParams& params, const NodeParamsHeader& saved, uint32_t type, uint32_t inputNode) {
    params.header = saved;
    params.header.type = uint8_t((type & 1) ? 5 : 4);
    TransformParams& t = params.as<TransformParams>();
    t = TransformParams{};
    t.inputNode = inputNode;
    t.tileX = t.tileY = 1;
    t.bilinear = 1;
    t.pyramidLevel = 0;
    t.matrix[0] = 1.0f;
    t.matrix[3] = 1.0f;
    t.identity = true;
}

void decodeTransform(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    decodeHeader(c, record, HeaderBits{false, false, 0}, rec.params->header);
    rec.params->as<TransformParams>() = TransformParams{};
    registerStaticInputs(record, room, rec);
}

ImageBuffer* setupTransform(NodeContext& nc) {
    const NodeParams& p = *nc.record.params;
    const TransformParams& t = p.as<TransformParams>();
    ImageBuffer* in = nc.input(0);
    if (!t.identity || !in || !in->data) return zeroNodeImage(nc);
    uint32_t log2W = p.header.sizeByte >> 4, log2H = p.header.sizeByte & 15;
    log2W = log2W < 4 ? 4 : log2W > 14 ? 14 : log2W;
    log2H = log2H < 4 ? 4 : log2H > 14 ? 14 : log2H;
    uint32_t want = (p.header.formatByte & 3) ? FormatL8 : (p.header.type & 1) ? FormatRGBA8 : FormatL16;
    ImageBuffer* sized = resampleTo(nc.scope, in, log2W, log2H, 0);
    if (!sized || imageFormat(sized) == want) return sized;
    // The input has the other working format: convert it into a result of the node's own format.
    ImageBuffer* out = makeImage(nc.scope.core, log2W, log2H, want);
    if (!out) {
        releaseImage(nc.scope.core, sized);
        return nullptr;
    }
    convertPixels(nc.scope, out, sized);
    releaseImage(nc.scope.core, sized);
    return out;
}

}  // namespace morva
