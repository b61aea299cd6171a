// Writer of uniform colour nodes: an image filled with one value, grey (type 12) or colour (13).
//   { "name": "bg", "type": "uniform", "format": "colour", "size": [256, 256], "color": [1, 0.5, 0, 1] }
// "color" may be an expression (a vec4, or a float for grey nodes).
#include "node_writer.h"

namespace morva::authoring {
namespace {

class UniformWriter final : public NodeWriter {
public:
    const char* typeName() const override { return "uniform"; }
    std::vector<std::string> inputNames(const GraphNode&) const override { return {}; }

    void write(NodeWriteContext& ctx, NodeRecord& out) const override {
        ctx.allowOnly({"format", "size", "color"});
        bool grey = false;
        if (ctx.has("format")) {
            const auto& f = ctx.fields()["format"];
            const std::string s = f.is_string() ? f.get<std::string>() : "";
            if (s == "grey" || s == "gray" || s == "l16") grey = true;
            else if (s != "colour" && s != "color" && s != "rgba8")
                ctx.fail("format", "the format of a uniform node is \"grey\" or \"colour\"");
        }
        if (!ctx.node().inputs.empty()) ctx.fail("inputs", "a uniform node has no inputs");
        const SizeField size = ctx.size();
        const ParamWords colour = ctx.param("color", grey ? Type::Float : Type::Vec4);

        std::vector<uint8_t>& r = out.bytes;
        r.push_back(grey ? 12 : 13);
        r.push_back(size.sizeByte);
        // byte 2: colour tag in bits 0..1; no header values, format selector 0, flags 0
        r.push_back(colour.tag);
        // byte 3: bit 7 = the size is computed
        r.push_back(size.computed ? 0x80 : 0);
        if (size.computed) putWord(r, size.routine);
        for (uint32_t w : colour.words) putWord(r, w);
        out.dynamicSize = size.computed;
        out.inputReferences = 0;
    }
};

const UniformWriter kUniform;

}  // namespace

const NodeWriter& uniformNodeWriter() { return kUniform; }

}  // namespace morva::authoring
