// Writer of image gradient lookup nodes: grey (type 38) or colour (39).
//   { "name": "lava_colour", "type": "gradient_lookup", "format": "colour", "size": 512,
//     "inputs": ["heat", "palette"], "direction": "x", "position": "age" }
// inputs[0] is the coordinate image (read as grey: 0 picks the first pixel of the row, 1 the last);
// inputs[1] the gradient image, read at its own size (converted to the node's format when it has the
// other one). "direction" "x" (default: the coordinate runs along a row) or "y" (along a column);
// "position" 0..1 picks the row (column): 0 the first, 1 the last (0 when absent).
#include "node_fields.h"

namespace morva::authoring {
namespace {

const NamedValue kDirections[] = {{"x", 0}, {"y", 1}};

class GradientLookupWriter final : public NodeWriter {
public:
    const char* typeName() const override { return "gradient_lookup"; }

    void write(NodeWriteContext& ctx, NodeRecord& out) const override {
        ctx.allowOnly({"format", "size", "direction", "position"});
        const bool grey = readGreyFormat(ctx, "gradient_lookup");
        const std::vector<std::string>& inputs = ctx.node().inputs;
        if (inputs.size() != 2)
            ctx.fail(ctx.has("inputs") ? "inputs" : "", "gradient_lookup node '" + ctx.node().name +
                                                            "' reads two images: \"inputs\": [coordinates, gradient]");
        const uint32_t direction = readChoice(ctx, "direction", kDirections, 0);
        if (ctx.has("position") && ctx.fields()["position"].is_number())
            readNumber(ctx, "position", ctx.fields()["position"], "the position", 0, 1);

        const SizeField size = ctx.size();
        const ParamWords position = ctx.param("position", Type::Float);

        std::vector<uint8_t>& r = out.bytes;
        r.push_back(grey ? 38 : 39);
        r.push_back(size.sizeByte);
        // byte 2: format selector 0, bit 4 = computed size
        r.push_back(size.computed ? 0x10 : 0);
        // byte 3: direction (bit 3), position tag (bits 4..5), no header values
        r.push_back(uint8_t(direction << 3 | position.tag << 4));
        putWord(r, ctx.nodeIndex(inputs[0]));
        putWord(r, ctx.nodeIndex(inputs[1]));
        if (size.computed) putWord(r, size.routine);
        for (uint32_t w : position.words) putWord(r, w);
        out.dynamicSize = size.computed;
        out.inputReferences = 2;
    }
};

const GradientLookupWriter kGradientLookup;

}  // namespace

const NodeWriter& gradientLookupNodeWriter() { return kGradientLookup; }

}  // namespace morva::authoring
