// Writer of per-pixel program nodes: a routine called once per pixel with the pixel centre in x, y.
//   { "name": "n", "type": "pixel", "format": "colour", "size": [512, 512], "inputs": ["photo"],
//     "program": "vec4(fbm(x * 8, y * 8, 5)) * sample(0, x, y)" }
// Grey nodes (type 40) give a float per pixel, colour nodes (41) a vec4. sample(i, u, v) reads input i.
// "setup": an int expression evaluated once when the node is decoded; programs read it as `setup`.
#include "node_writer.h"

namespace morva::authoring {
namespace {

class PixelWriter final : public NodeWriter {
public:
    const char* typeName() const override { return "pixel"; }

    void write(NodeWriteContext& ctx, NodeRecord& out) const override {
        ctx.allowOnly({"format", "size", "program", "setup"});
        bool grey = false;
        if (ctx.has("format")) {
            const auto& f = ctx.fields()["format"];
            const std::string s = f.is_string() ? f.get<std::string>() : "";
            if (s == "grey" || s == "gray" || s == "l16") grey = true;
            else if (s != "colour" && s != "color" && s != "rgba8")
                ctx.fail("format", "the format of a pixel node is \"grey\" or \"colour\"");
        }
        if (!ctx.has("program") || !ctx.fields()["program"].is_string())
            ctx.fail("", "pixel node '" + ctx.node().name + "' needs a \"program\" (an expression)");
        const std::vector<std::string>& inputs = ctx.node().inputs;
        if (inputs.size() > 0xFFFF) ctx.fail("inputs", "a pixel node reads at most 65535 images");
        std::vector<uint8_t> formats;
        for (const std::string& in : inputs) formats.push_back(ctx.resultFormat(in));

        const SizeField size = ctx.size();
        const uint32_t program = ctx.compilePixelProgram("program", ctx.fields()["program"].get<std::string>(),
                                                         grey ? Type::Float : Type::Vec4, formats);
        const bool hasSetup = ctx.has("setup");
        uint32_t setup = 0;
        if (hasSetup) {
            if (!ctx.fields()["setup"].is_string()) ctx.fail("setup", "the setup of a pixel node is an int expression");
            setup = ctx.compileAuxRoutine("setup", ctx.fields()["setup"].get<std::string>(), Type::Int);
        }
        std::vector<uint8_t>& r = out.bytes;
        r.push_back(grey ? 40 : 41);
        r.push_back(size.sizeByte);
        // byte 2: bit 0 = input list, bit 1 = setup routine, bits 2..3 format selector 0,
        // bit 4 = computed size
        r.push_back(uint8_t((inputs.empty() ? 0 : 1) | (hasSetup ? 2 : 0) | (size.computed ? 0x10 : 0)));
        r.push_back(0);
        if (size.computed) putWord(r, size.routine);
        putWord(r, program);
        if (!inputs.empty()) {
            putWord(r, uint32_t(inputs.size()));
            for (const std::string& in : inputs) putWord(r, ctx.nodeIndex(in));
        }
        if (hasSetup) putWord(r, setup);
        out.dynamicSize = size.computed;
        out.inputReferences = uint32_t(inputs.size());
    }
};

const PixelWriter kPixel;

}  // namespace

const NodeWriter& pixelNodeWriter() { return kPixel; }

}  // namespace morva::authoring
