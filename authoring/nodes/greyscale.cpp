// Writer of greyscale conversion nodes (type 6): a colour input turned grey as a weighted sum of its
// channels.
//   { "name": "height", "type": "greyscale", "size": 512, "inputs": ["albedo"],
//     "weights": [0.3, 0.59, 0.11, 0], "flatten": true, "background": 0 }
// "weights": R, G, B, A weights, a list or a vec4 expression (a third each of R, G and B when absent).
// "flatten": true lays the result over the grey level "background" (a number or a float expression,
// 1 when absent) by the pixel's alpha.
#include "node_fields.h"

namespace morva::authoring {
namespace {

class GreyscaleWriter final : public NodeWriter {
public:
    const char* typeName() const override { return "greyscale"; }

    void write(NodeWriteContext& ctx, NodeRecord& out) const override {
        ctx.allowOnly({"size", "weights", "flatten", "background"});
        const std::string& name = ctx.node().name;
        if (ctx.node().inputs.size() != 1)
            ctx.fail(ctx.has("inputs") ? "inputs" : "", "greyscale node '" + name + "' reads one image: \"inputs\": [name]");
        bool flatten = false;
        if (ctx.has("flatten")) {
            if (!ctx.fields()["flatten"].is_boolean()) ctx.fail("flatten", "'flatten' is true or false");
            flatten = ctx.fields()["flatten"].get<bool>();
        }
        if (ctx.has("background") && !flatten)
            ctx.fail("background", "greyscale node '" + name + "' uses a background only with \"flatten\": true");

        const SizeField size = ctx.size();
        const ParamWords weights = ctx.param("weights", Type::Vec4);
        const ParamWords background = ctx.param("background", Type::Float);

        std::vector<uint8_t>& r = out.bytes;
        r.push_back(6);
        r.push_back(size.sizeByte);
        // byte 2: bit 0 = flatten by alpha, no header values, format selector 0, bit 4 = computed size
        r.push_back(uint8_t((flatten ? 1 : 0) | (size.computed ? 0x10 : 0)));
        // byte 3: background tag in bits 4..5, weights tag in bits 6..7
        r.push_back(uint8_t(background.tag << 4 | weights.tag << 6));
        putWord(r, ctx.nodeIndex(ctx.node().inputs[0]));
        if (size.computed) putWord(r, size.routine);
        for (uint32_t w : weights.words) putWord(r, w);
        for (uint32_t w : background.words) putWord(r, w);
        out.dynamicSize = size.computed;
        out.inputReferences = 1;
    }
};

const GreyscaleWriter kGreyscale;

}  // namespace

const NodeWriter& greyscaleNodeWriter() { return kGreyscale; }

}  // namespace morva::authoring
