// Writer of normal map nodes (type 37): a grey height image turned into a tangent-space normal map
// (R = x, G = y, B = z, 127 the zero of x and y).
//   { "name": "normal", "type": "normal_map", "size": 1024, "inputs": ["height"], "intensity": 4,
//     "scale": [1, 1], "flip_y": false, "alpha": "opaque", "tiling": true }
// "intensity": a number or a float expression (1 when absent). "scale": [sx, sy] or a vec2
// expression ([1, 1]). "flip_y": true, false or a float expression (on when not 0). "alpha":
// "opaque" (default), "height" (the height's top 8 bits) or a float expression (height when not 0).
// "tiling": true (default: both axes wrap around), false, or [horizontal, vertical].
#include "node_fields.h"

namespace morva::authoring {
namespace {

const NamedValue kAlpha[] = {{"opaque", 0}, {"height", 1}};

bool readBool(const NodeWriteContext& ctx, const std::string& key, const nlohmann::json& v) {
    if (!v.is_boolean()) ctx.fail(key, "'" + key + "' of node '" + ctx.node().name + "' is true or false");
    return v.get<bool>();
}

class NormalMapWriter final : public NodeWriter {
public:
    const char* typeName() const override { return "normal_map"; }

    void write(NodeWriteContext& ctx, NodeRecord& out) const override {
        ctx.allowOnly({"size", "intensity", "scale", "flip_y", "alpha", "tiling"});
        const std::string& name = ctx.node().name;
        if (ctx.node().inputs.size() != 1)
            ctx.fail(ctx.has("inputs") ? "inputs" : "", "normal map node '" + name + "' reads one height image: \"inputs\": [name]");

        uint8_t tiling = 3;
        if (ctx.has("tiling")) {
            const auto& t = ctx.fields()["tiling"];
            if (t.is_array() && t.size() == 2)
                tiling = uint8_t((readBool(ctx, "tiling", t[0]) ? 1 : 0) | (readBool(ctx, "tiling", t[1]) ? 2 : 0));
            else if (t.is_boolean())
                tiling = t.get<bool>() ? 3 : 0;
            else
                ctx.fail("tiling", "'tiling' of node '" + name + "' is true, false or [horizontal, vertical]");
        }

        const SizeField size = ctx.size();
        const ParamWords scale = ctx.param("scale", Type::Vec2);
        const ParamWords intensity = ctx.param("intensity", Type::Float);
        // flip: 0 off, 2 on, 3 computed; alpha: 0 opaque, 1 height, 2 computed
        uint8_t flip = 0, alpha = 0;
        uint32_t flipRoutine = 0, alphaRoutine = 0;
        if (ctx.has("flip_y")) {
            const auto& f = ctx.fields()["flip_y"];
            if (f.is_string()) {
                flip = 3;
                flipRoutine = ctx.compileExpression("flip_y", f.get<std::string>(), Type::Float);
            } else {
                flip = readBool(ctx, "flip_y", f) ? 2 : 0;
            }
        }
        if (ctx.has("alpha")) {
            const auto& a = ctx.fields()["alpha"];
            const std::string s = a.is_string() ? a.get<std::string>() : "";
            if (s == "opaque" || s == "height" || !a.is_string()) {
                alpha = uint8_t(readChoice(ctx, "alpha", kAlpha, 0));
            } else {
                alpha = 2;
                alphaRoutine = ctx.compileExpression("alpha", s, Type::Float);
            }
        }

        std::vector<uint8_t>& r = out.bytes;
        r.push_back(37);
        r.push_back(size.sizeByte);
        // byte 2: tiling in bits 0..1, format selector 0, bit 4 = computed size
        r.push_back(uint8_t(tiling | (size.computed ? 0x10 : 0)));
        // byte 3: flip in bits 0..1, intensity tag in bits 2..3, scale tag in bits 4..5, no header values
        r.push_back(uint8_t(flip | intensity.tag << 2 | scale.tag << 4));
        r.push_back(alpha);
        r.push_back(0);
        r.push_back(0);
        r.push_back(0);
        putWord(r, ctx.nodeIndex(ctx.node().inputs[0]));
        if (size.computed) putWord(r, size.routine);
        for (uint32_t w : scale.words) putWord(r, w);
        for (uint32_t w : intensity.words) putWord(r, w);
        if (flip == 3) putWord(r, flipRoutine);
        if (alpha == 2) putWord(r, alphaRoutine);
        out.dynamicSize = size.computed;
        out.inputReferences = 1;
    }
};

const NormalMapWriter kNormalMap;

}  // namespace

const NodeWriter& normalMapNodeWriter() { return kNormalMap; }

}  // namespace morva::authoring
