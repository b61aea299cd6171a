// Writer of directional warp nodes: an image displaced along one direction by a grey intensity map,
// grey (type 24) or colour (25).
//   { "name": "streaks", "type": "directional_warp", "format": "colour", "size": 512,
//     "inputs": ["pattern", "noise"], "amount": 2, "angle": 0.25, "intensity": [1, 1], "tile": "both" }
// "amount" the strength (1 when absent): a full-intensity pixel moves by amount x intensity x
// width / 256 pixels; "angle" the direction in turns (0 = toward +x, 0.25 = toward +y); "intensity"
// per-axis factors [x, y] (or a vec2 expression); "tile" "both" (default), "x", "y" or "none": which
// axes wrap, the others repeating their edge pixels.
#include <cfloat>

#include "node_fields.h"

namespace morva::authoring {
namespace {

const NamedValue kTiling[] = {{"both", 3}, {"x", 1}, {"y", 2}, {"none", 0}};

class DirectionalWarpWriter final : public NodeWriter {
public:
    const char* typeName() const override { return "directional_warp"; }

    void write(NodeWriteContext& ctx, NodeRecord& out) const override {
        ctx.allowOnly({"format", "size", "tile", "intensity", "amount", "angle"});
        const bool grey = readGreyFormat(ctx, "directional_warp");
        const std::vector<std::string>& inputs = ctx.node().inputs;
        if (inputs.size() != 2)
            ctx.fail(ctx.has("inputs") ? "inputs" : "", "directional_warp node '" + ctx.node().name +
                                                            "' reads two images: \"inputs\": [image, intensity]");
        if (grey && ctx.resultFormat(inputs[0]) != FormatL16)
            ctx.fail("inputs", "grey directional_warp node '" + ctx.node().name + "' cannot read colour node '" +
                                   inputs[0] + "' (convert it with a greyscale node)");
        if (ctx.resultFormat(inputs[1]) != FormatL16)
            ctx.fail("inputs", "the intensity map of directional_warp node '" + ctx.node().name +
                                   "' must be a grey node, '" + inputs[1] +
                                   "' is a colour node (convert it with a greyscale node)");
        const uint32_t tiling = readChoice(ctx, "tile", kTiling, 3);
        const SizeField size = ctx.size();
        for (const char* key : {"intensity", "amount", "angle"}) {
            if (!ctx.has(key) || ctx.fields()[key].is_string()) continue;
            const auto& v = ctx.fields()[key];
            if (v.is_array())
                for (const auto& x : v) readNumber(ctx, key, x, std::string("'") + key + "'", -double(FLT_MAX), double(FLT_MAX));
            else
                readNumber(ctx, key, v, std::string("'") + key + "'", -double(FLT_MAX), double(FLT_MAX));
        }
        const ParamWords intensity = ctx.param("intensity", Type::Vec2);
        ParamWords amount = ctx.param("amount", Type::Float);
        if (amount.tag == 0) {
            // The record always carries the amount.
            const float one = 1.0f;
            uint32_t u;
            std::memcpy(&u, &one, 4);
            amount.tag = 1;
            amount.words = {u};
        }
        const ParamWords angle = ctx.param("angle", Type::Float);

        std::vector<uint8_t>& r = out.bytes;
        r.push_back(grey ? 24 : 25);
        r.push_back(size.sizeByte);
        // byte 2: tiling (bits 0..1), format selector 0, computed size (bit 4)
        r.push_back(uint8_t(tiling | (size.computed ? 0x10 : 0)));
        // byte 3: angle source (bits 0..1), amount computed (bit 2), intensity source (bits 4..5)
        r.push_back(uint8_t(angle.tag | (amount.tag == 2 ? 4 : 0) | intensity.tag << 4));
        putWord(r, ctx.nodeIndex(inputs[0]));
        putWord(r, ctx.nodeIndex(inputs[1]));
        if (size.computed) putWord(r, size.routine);
        for (const ParamWords* p : {&intensity, static_cast<const ParamWords*>(&amount), &angle})
            for (uint32_t w : p->words) putWord(r, w);
        out.dynamicSize = size.computed;
        out.inputReferences = 2;
    }
};

const DirectionalWarpWriter kDirectionalWarp;

}  // namespace

const NodeWriter& directionalWarpNodeWriter() { return kDirectionalWarp; }

}  // namespace morva::authoring
