// Writer of warp nodes: an image smeared along the slope of a grey height map, grey (type 18) or
// colour (19).
//   { "name": "w", "type": "warp", "format": "colour", "size": 512, "inputs": ["grain", "height"],
//     "intensity": 0.6, "angle": 0.25, "scale": [1, 0.5], "tile": "both" }
// "inputs" [image, height map] (the map a grey node); "intensity" a number or float expression (1
// when absent); "angle" the turn of the slope vector in turns (0 when absent); "scale" [x, y] per
// axis or a vec2 expression ((1, 1) when absent); "tile" "both" (default), "x", "y" or "none": an
// axis that does not tile holds samples inside the image.
#include <cfloat>
#include <cmath>

#include "node_fields.h"

namespace morva::authoring {
namespace {

const NamedValue kTiling[] = {{"both", 3}, {"x", 1}, {"y", 2}, {"none", 0}};

class WarpWriter final : public NodeWriter {
public:
    const char* typeName() const override { return "warp"; }

    void write(NodeWriteContext& ctx, NodeRecord& out) const override {
        ctx.allowOnly({"format", "size", "intensity", "angle", "scale", "tile"});
        const bool grey = readGreyFormat(ctx, "warp");
        const std::vector<std::string>& inputs = ctx.node().inputs;
        if (inputs.size() != 2)
            ctx.fail(ctx.has("inputs") ? "inputs" : "",
                     "warp node '" + ctx.node().name + "' reads two images: \"inputs\": [image, height map]");
        if (grey && ctx.resultFormat(inputs[0]) != FormatL16)
            ctx.fail("inputs", "grey warp node '" + ctx.node().name + "' cannot read colour node '" + inputs[0] +
                                   "' (convert it with a greyscale node)");
        if (ctx.resultFormat(inputs[1]) != FormatL16)
            ctx.fail("inputs", "the height map of warp node '" + ctx.node().name + "' must be a grey node, '" +
                                   inputs[1] + "' is a colour node (convert it with a greyscale node)");
        const uint32_t tiling = readChoice(ctx, "tile", kTiling, 3);
        for (const char* k : {"intensity", "angle", "scale"}) requireFloatRange(ctx, k);

        const SizeField size = ctx.size();
        const ParamWords scale = ctx.param("scale", Type::Vec2);
        const ParamWords intensity = ctx.param("intensity", Type::Float);
        const ParamWords angle = ctx.param("angle", Type::Float);

        std::vector<uint8_t>& r = out.bytes;
        r.push_back(grey ? 18 : 19);
        r.push_back(size.sizeByte);
        // byte 2: scale source (bits 0..1), no header values, tiling in bits 3..4
        r.push_back(uint8_t(scale.tag | tiling << 3));
        // byte 3: computed size (bit 0), angle tag (1..2), intensity tag (3..4), format selector 0
        r.push_back(uint8_t((size.computed ? 1 : 0) | angle.tag << 1 | intensity.tag << 3));
        putWord(r, ctx.nodeIndex(inputs[0]));
        putWord(r, ctx.nodeIndex(inputs[1]));
        if (size.computed) putWord(r, size.routine);
        for (uint32_t w : scale.words) putWord(r, w);
        for (uint32_t w : intensity.words) putWord(r, w);
        for (uint32_t w : angle.words) putWord(r, w);
        out.dynamicSize = size.computed;
        out.inputReferences = 2;
    }
};

const WarpWriter kWarp;

}  // namespace

const NodeWriter& warpNodeWriter() { return kWarp; }

}  // namespace morva::authoring
