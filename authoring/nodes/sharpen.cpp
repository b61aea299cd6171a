// Writer of sharpen nodes: each pixel pushed away from the average of its horizontal and of its
// vertical neighbours, grey (type 26) or colour (27).
//   { "name": "crisp", "type": "sharpen", "format": "colour", "size": 512, "inputs": ["detail"],
//     "intensity": 0.6, "weights": [1, 0.5], "tile": "both" }
// "intensity" the strength (1 when absent; 0 hands the input on unchanged), "weights" [x, y] the
// share of each axis (or a vec2 expression), "tile" "both" (default), "x", "y" or "none": which
// borders wrap for the neighbours. A negative strength softens a grey image; a colour sharpen cannot
// soften, so literal negative values there are refused.
#include <cfloat>

#include "node_fields.h"

namespace morva::authoring {
namespace {

const NamedValue kTiling[] = {{"both", 3}, {"x", 1}, {"y", 2}, {"none", 0}};

class SharpenWriter final : public NodeWriter {
public:
    const char* typeName() const override { return "sharpen"; }

    void write(NodeWriteContext& ctx, NodeRecord& out) const override {
        ctx.allowOnly({"format", "size", "tile", "intensity", "weights"});
        const bool grey = readGreyFormat(ctx, "sharpen");
        const std::vector<std::string>& inputs = ctx.node().inputs;
        if (inputs.size() != 1)
            ctx.fail(ctx.has("inputs") ? "inputs" : "",
                     "sharpen node '" + ctx.node().name + "' reads one image: \"inputs\": [source]");
        if (grey && ctx.resultFormat(inputs[0]) != FormatL16)
            ctx.fail("inputs", "grey sharpen node '" + ctx.node().name + "' cannot read colour node '" + inputs[0] +
                                   "' (convert it with a greyscale node)");
        const uint32_t tiling = readChoice(ctx, "tile", kTiling, 3);
        const SizeField size = ctx.size();
        // Literal numbers: finite, and for colour nodes not negative (the colour kernel drops an
        // axis whose strength is negative instead of softening it).
        const double lo = grey ? -double(FLT_MAX) : 0.0;
        for (const char* key : {"intensity", "weights"}) {
            if (!ctx.has(key) || ctx.fields()[key].is_string()) continue;
            const auto& v = ctx.fields()[key];
            const std::string what = std::string("'") + key + "'" + (grey ? "" : " of a colour sharpen");
            if (v.is_array())
                for (const auto& x : v) readNumber(ctx, key, x, what, lo, double(FLT_MAX));
            else
                readNumber(ctx, key, v, what, lo, double(FLT_MAX));
        }
        const ParamWords weights = ctx.param("weights", Type::Vec2);
        const ParamWords intensity = ctx.param("intensity", Type::Float);

        std::vector<uint8_t>& r = out.bytes;
        r.push_back(grey ? 26 : 27);
        r.push_back(size.sizeByte);
        // byte 2: tiling (bits 0..1), format selector 0, computed size (bit 4)
        r.push_back(uint8_t(tiling | (size.computed ? 0x10 : 0)));
        // byte 3: intensity source (bits 1..2), axis weights source (bits 5..6), no header values
        r.push_back(uint8_t(intensity.tag << 1 | weights.tag << 5));
        putWord(r, ctx.nodeIndex(inputs[0]));
        if (size.computed) putWord(r, size.routine);
        for (uint32_t w : weights.words) putWord(r, w);
        for (uint32_t w : intensity.words) putWord(r, w);
        out.dynamicSize = size.computed;
        out.inputReferences = 1;
    }
};

const SharpenWriter kSharpen;

}  // namespace

const NodeWriter& sharpenNodeWriter() { return kSharpen; }

}  // namespace morva::authoring
