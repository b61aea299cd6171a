// Writer of distance nodes: grey (type 42) or colour (43).
//   { "name": "edge_wear", "type": "distance", "format": "grey", "size": 512, "inputs": ["cracks"],
//     "max_distance": 6, "scale": [1, 1], "tile": "both" }
//   { "name": "glow", "type": "distance", "format": "colour", "inputs": ["cracks", "lava"],
//     "max_distance": "reach", "fade_alpha": true }
// inputs[0] is the mask: a pixel at 1/2 or more is inside. Without a second input the result is the
// falloff: 1 on the inside, down to 0 at max_distance (in pixels of a 256-pixel side, scaled per axis
// by "scale"); with inputs[1] the colour (or grey) of that image at the nearest inside pixel, its
// alpha faded by the falloff with "fade_alpha". "tile" "both" (default), "x", "y" or "none".
#include <cfloat>

#include "node_fields.h"

namespace morva::authoring {
namespace {

const NamedValue kTiling[] = {{"both", 3}, {"x", 1}, {"y", 2}, {"none", 0}};

class DistanceWriter final : public NodeWriter {
public:
    const char* typeName() const override { return "distance"; }

    void write(NodeWriteContext& ctx, NodeRecord& out) const override {
        ctx.allowOnly({"format", "size", "tile", "max_distance", "scale", "fade_alpha"});
        const bool grey = readGreyFormat(ctx, "distance");
        const std::vector<std::string>& inputs = ctx.node().inputs;
        if (inputs.empty() || inputs.size() > 2)
            ctx.fail(ctx.has("inputs") ? "inputs" : "", "distance node '" + ctx.node().name +
                                                            "' reads a mask and optionally a colour source: "
                                                            "\"inputs\": [mask] or [mask, source]");
        const bool spread = inputs.size() == 2;
        const uint32_t tiling = readChoice(ctx, "tile", kTiling, 3);
        bool fade = false;
        if (ctx.has("fade_alpha")) {
            if (!ctx.fields()["fade_alpha"].is_boolean()) ctx.fail("fade_alpha", "'fade_alpha' is true or false");
            fade = ctx.fields()["fade_alpha"].get<bool>();
            if (fade && (grey || !spread))
                ctx.fail("fade_alpha", "'fade_alpha' of distance node '" + ctx.node().name +
                                           "' needs a colour node with a second input to spread");
        }
        // The engine takes a zero scale as 0.0001 and a zero or negative distance as next to nothing:
        // literals that would be read so are refused.
        if (ctx.has("max_distance") && ctx.fields()["max_distance"].is_number()) {
            const double d = readNumber(ctx, "max_distance", ctx.fields()["max_distance"], "the maximum distance", 0, FLT_MAX);
            if (!(d > 0)) ctx.fail("max_distance", "the maximum distance of node '" + ctx.node().name + "' must be above 0");
        }
        if (ctx.has("scale") && ctx.fields()["scale"].is_array()) {
            for (const auto& v : ctx.fields()["scale"]) {
                const double s = readNumber(ctx, "scale", v, "the scale", 0, FLT_MAX);
                if (!(s > 0)) ctx.fail("scale", "the scale of distance node '" + ctx.node().name + "' must be above 0");
            }
        }

        const SizeField size = ctx.size();
        const ParamWords scale = ctx.param("scale", Type::Vec2);
        const ParamWords maxDistance = ctx.param("max_distance", Type::Float);

        std::vector<uint8_t>& r = out.bytes;
        r.push_back(grey ? 42 : 43);
        r.push_back(size.sizeByte);
        // byte 2: tiling (bits 0..1), format selector 0 (bits 2..3), computed size (bit 4)
        r.push_back(uint8_t(tiling | (size.computed ? 0x10 : 0)));
        // byte 3: maxDistance tag (bits 0..1), second input (2), fadeAlpha (3), scale tag (4..5)
        r.push_back(uint8_t(maxDistance.tag | (spread ? 4 : 0) | (fade ? 8 : 0) | scale.tag << 4));
        putWord(r, ctx.nodeIndex(inputs[0]));
        if (spread) putWord(r, ctx.nodeIndex(inputs[1]));
        if (size.computed) putWord(r, size.routine);
        for (uint32_t w : scale.words) putWord(r, w);
        for (uint32_t w : maxDistance.words) putWord(r, w);
        out.dynamicSize = size.computed;
        out.inputReferences = spread ? 2 : 1;
    }
};

const DistanceWriter kDistance;

}  // namespace

const NodeWriter& distanceNodeWriter() { return kDistance; }

}  // namespace morva::authoring
