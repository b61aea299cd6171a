// Writer of hue, saturation and lightness nodes (type 29, colour only).
//   { "name": "tinted", "type": "hsl", "size": 512, "inputs": ["paint"], "hue": 0.6,
//     "saturation": "0.5 + wear * 0.2", "lightness": 0.45 }
// Each adjustment is 0.5 for no change: "hue" turns the hue (its fraction covers two full turns, so
// 0.75 and 0.25 are both half a turn), "saturation" and "lightness" 0..1 move from -1/2 to +1/2 of the
// range. A grey input is read as opaque grey colour.
#include "node_fields.h"

namespace morva::authoring {
namespace {

class HslWriter final : public NodeWriter {
public:
    const char* typeName() const override { return "hsl"; }

    void write(NodeWriteContext& ctx, NodeRecord& out) const override {
        ctx.allowOnly({"format", "size", "hue", "saturation", "lightness"});
        if (readGreyFormat(ctx, "hsl")) ctx.fail("format", "hsl node '" + ctx.node().name + "' makes colour images only");
        const std::vector<std::string>& inputs = ctx.node().inputs;
        if (inputs.size() != 1)
            ctx.fail(ctx.has("inputs") ? "inputs" : "", "hsl node '" + ctx.node().name + "' reads one image: \"inputs\": [image]");
        // A literal hue so large that single precision keeps no fraction would turn nothing.
        if (ctx.has("hue") && ctx.fields()["hue"].is_number())
            readNumber(ctx, "hue", ctx.fields()["hue"], "the hue", -65536, 65536);
        for (const char* key : {"saturation", "lightness"})
            if (ctx.has(key) && ctx.fields()[key].is_number())
                readNumber(ctx, key, ctx.fields()[key], std::string("the ") + key, 0, 1);

        const SizeField size = ctx.size();
        const ParamWords hue = ctx.param("hue", Type::Float);
        const ParamWords saturation = ctx.param("saturation", Type::Float);
        const ParamWords lightness = ctx.param("lightness", Type::Float);

        std::vector<uint8_t>& r = out.bytes;
        r.push_back(29);
        r.push_back(size.sizeByte);
        // byte 2: format selector 0, bit 4 = computed size
        r.push_back(size.computed ? 0x10 : 0);
        // byte 3: lightness tag (bits 1..2), saturation tag (3..4), hue tag (5..6), no header values
        r.push_back(uint8_t(lightness.tag << 1 | saturation.tag << 3 | hue.tag << 5));
        putWord(r, ctx.nodeIndex(inputs[0]));
        if (size.computed) putWord(r, size.routine);
        for (const ParamWords* p : {&hue, &saturation, &lightness})
            for (uint32_t w : p->words) putWord(r, w);
        out.dynamicSize = size.computed;
        out.inputReferences = 1;
    }
};

const HslWriter kHsl;

}  // namespace

const NodeWriter& hslNodeWriter() { return kHsl; }

}  // namespace morva::authoring
