// Writer of emboss nodes: an image shaded by the slope of a grey height map lit from one direction,
// grey (type 16) or colour (17).
//   { "name": "relief", "type": "emboss", "format": "colour", "size": 512, "inputs": ["paint", "height"],
//     "amount": 5, "angle": 0.125, "intensity": [1, 1], "highlight": [1, 0.95, 0.8],
//     "shadow": [0.1, 0.05, 0], "tile": "both" }
// "amount" the strength (5 when absent), "angle" the light direction in turns (0 = from the right,
// 0.25 = from below), "intensity" per-axis factors [x, y] (or a vec2 expression), "highlight" and
// "shadow" the colours a rising and a falling slope tend to ([r, g, b] 0..1 or a vec4 expression for
// colour nodes, a level 0..1 or a float expression for grey ones), "tile" "both" (default), "x", "y"
// or "none": which borders wrap when the slope is taken.
#include <cfloat>

#include "node_fields.h"

namespace morva::authoring {
namespace {

const NamedValue kTiling[] = {{"both", 3}, {"x", 1}, {"y", 2}, {"none", 0}};

// A parameter whose literal numbers must be finite floats (an expression is taken as it is).
ParamWords finiteParam(NodeWriteContext& ctx, const std::string& key, Type type) {
    if (ctx.has(key) && !ctx.fields()[key].is_string()) {
        const auto& v = ctx.fields()[key];
        if (v.is_array())
            for (const auto& x : v) readNumber(ctx, key, x, "'" + key + "'", -double(FLT_MAX), double(FLT_MAX));
        else
            readNumber(ctx, key, v, "'" + key + "'", -double(FLT_MAX), double(FLT_MAX));
    }
    return ctx.param(key, type);
}

// A colour or level field: literal components 0..1 (three or four for colour, alpha unused).
ParamWords colourParam(NodeWriteContext& ctx, const std::string& key, bool grey) {
    ParamWords p;
    if (!ctx.has(key)) return p;
    const auto& v = ctx.fields()[key];
    if (v.is_string()) return ctx.param(key, grey ? Type::Float : Type::Vec4);
    const std::string what = "'" + key + "' of emboss node '" + ctx.node().name + "'";
    if (grey) {
        if (!v.is_number()) ctx.fail(key, what + " is a level 0..1 or a float expression");
        p.tag = 1;
        const float f = float(readNumber(ctx, key, v, what, 0, 1));
        uint32_t u;
        std::memcpy(&u, &f, 4);
        p.words.push_back(u);
        return p;
    }
    if (!v.is_array() || (v.size() != 3 && v.size() != 4))
        ctx.fail(key, what + " is [r, g, b] (components 0..1) or a vec4 expression");
    p.tag = 1;
    for (size_t i = 0; i < 4; ++i) {
        const float f = i < v.size() ? float(readNumber(ctx, key, v[i], what, 0, 1)) : 0.0f;
        uint32_t u;
        std::memcpy(&u, &f, 4);
        p.words.push_back(u);
    }
    return p;
}

class EmbossWriter final : public NodeWriter {
public:
    const char* typeName() const override { return "emboss"; }

    void write(NodeWriteContext& ctx, NodeRecord& out) const override {
        ctx.allowOnly({"format", "size", "tile", "intensity", "amount", "angle", "highlight", "shadow"});
        const bool grey = readGreyFormat(ctx, "emboss");
        const std::vector<std::string>& inputs = ctx.node().inputs;
        if (inputs.size() != 2)
            ctx.fail(ctx.has("inputs") ? "inputs" : "",
                     "emboss node '" + ctx.node().name + "' reads two images: \"inputs\": [image, height]");
        if (grey && ctx.resultFormat(inputs[0]) != FormatL16)
            ctx.fail("inputs", "grey emboss node '" + ctx.node().name + "' cannot read colour node '" + inputs[0] +
                                   "' (convert it with a greyscale node)");
        // The engine reads heights as grey values only.
        if (ctx.resultFormat(inputs[1]) != FormatL16)
            ctx.fail("inputs", "the height map of emboss node '" + ctx.node().name + "' must be a grey node, '" +
                                   inputs[1] + "' is a colour node (convert it with a greyscale node)");
        const uint32_t tiling = readChoice(ctx, "tile", kTiling, 3);
        const SizeField size = ctx.size();
        const ParamWords intensity = finiteParam(ctx, "intensity", Type::Vec2);
        const ParamWords amount = finiteParam(ctx, "amount", Type::Float);
        const ParamWords angle = finiteParam(ctx, "angle", Type::Float);
        const ParamWords highlight = colourParam(ctx, "highlight", grey);
        const ParamWords shadow = colourParam(ctx, "shadow", grey);

        std::vector<uint8_t>& r = out.bytes;
        r.push_back(grey ? 16 : 17);
        r.push_back(size.sizeByte);
        // byte 2: tiling (bits 0..1), format selector 0, computed size (bit 4)
        r.push_back(uint8_t(tiling | (size.computed ? 0x10 : 0)));
        // byte 3: intensity source in bits 4..5; no skipped words, no header values
        r.push_back(uint8_t(intensity.tag << 4));
        // byte 4: amount, angle, highlight and shadow sources, two bits each from the top
        r.push_back(uint8_t(amount.tag << 6 | angle.tag << 4 | highlight.tag << 2 | shadow.tag));
        r.insert(r.end(), 3, 0);
        putWord(r, ctx.nodeIndex(inputs[0]));
        putWord(r, ctx.nodeIndex(inputs[1]));
        if (size.computed) putWord(r, size.routine);
        for (const ParamWords* p : {&intensity, &amount, &angle, &highlight, &shadow})
            for (uint32_t w : p->words) putWord(r, w);
        out.dynamicSize = size.computed;
        out.inputReferences = 2;
    }
};

const EmbossWriter kEmboss;

}  // namespace

const NodeWriter& embossNodeWriter() { return kEmboss; }

}  // namespace morva::authoring
