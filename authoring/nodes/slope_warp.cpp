// Writer of slope warp nodes: an image whose pixels move by the slope of a grey map times the
// intensity, grey (type 14) or colour (15).
//   { "name": "s", "type": "slope_warp", "format": "colour", "size": 512, "inputs": ["paint", "bumps"],
//     "intensity": 0.4, "scale": [1, 1], "tile": "both" }
// "inputs" [image, slope map] (the map a grey node; both are read at their own sizes); "intensity" a
// number or float expression (1 when absent); "scale" [x, y] per axis or a vec2 expression ((1, 1)
// when absent); "tile" "both" (default), "x", "y" or "none": an axis that does not tile holds
// positions inside the image.
#include <cfloat>
#include <cmath>

#include "node_fields.h"

namespace morva::authoring {
namespace {

const NamedValue kTiling[] = {{"both", 3}, {"x", 1}, {"y", 2}, {"none", 0}};

class SlopeWarpWriter final : public NodeWriter {
public:
    const char* typeName() const override { return "slope_warp"; }

    void write(NodeWriteContext& ctx, NodeRecord& out) const override {
        ctx.allowOnly({"format", "size", "intensity", "scale", "tile"});
        const bool grey = readGreyFormat(ctx, "slope_warp");
        const std::vector<std::string>& inputs = ctx.node().inputs;
        if (inputs.size() != 2)
            ctx.fail(ctx.has("inputs") ? "inputs" : "",
                     "slope_warp node '" + ctx.node().name + "' reads two images: \"inputs\": [image, slope map]");
        if (grey && ctx.resultFormat(inputs[0]) != FormatL16)
            ctx.fail("inputs", "grey slope_warp node '" + ctx.node().name + "' cannot read colour node '" + inputs[0] +
                                   "' (convert it with a greyscale node)");
        if (ctx.resultFormat(inputs[1]) != FormatL16)
            ctx.fail("inputs", "the slope map of slope_warp node '" + ctx.node().name + "' must be a grey node, '" +
                                   inputs[1] + "' is a colour node (convert it with a greyscale node)");
        const uint32_t tiling = readChoice(ctx, "tile", kTiling, 3);
        requireFloatRange(ctx, "intensity");
        requireFloatRange(ctx, "scale");

        const SizeField size = ctx.size();
        const ParamWords scale = ctx.param("scale", Type::Vec2);
        const ParamWords intensity = ctx.param("intensity", Type::Float);

        std::vector<uint8_t>& r = out.bytes;
        r.push_back(grey ? 14 : 15);
        r.push_back(size.sizeByte);
        // byte 2: tiling (bits 0..1), format selector 0, computed size (bit 4)
        r.push_back(uint8_t(tiling | (size.computed ? 0x10 : 0)));
        // byte 3: intensity tag (bits 0..1), scale tag (4..5); no skipped words, no header values
        r.push_back(uint8_t(intensity.tag | scale.tag << 4));
        putWord(r, ctx.nodeIndex(inputs[0]));
        putWord(r, ctx.nodeIndex(inputs[1]));
        if (size.computed) putWord(r, size.routine);
        for (uint32_t w : scale.words) putWord(r, w);
        for (uint32_t w : intensity.words) putWord(r, w);
        out.dynamicSize = size.computed;
        out.inputReferences = 2;
    }
};

const SlopeWarpWriter kSlopeWarp;

}  // namespace

const NodeWriter& slopeWarpNodeWriter() { return kSlopeWarp; }

}  // namespace morva::authoring
