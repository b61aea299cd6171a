// Writer of blend nodes: a foreground composited over a background, grey (type 2) or colour (3).
//   { "name": "b", "type": "blend", "format": "colour", "size": 512, "inputs": ["background", "foreground"],
//     "mode": "multiply", "alpha": "straight", "opacity": "wear * 0.5", "mask": "scratches",
//     "region": [0, 0, 0.5, 1] }
// "mode" names the operation (copy by default), "alpha" how a colour foreground's alpha counts
// (straight by default), "opacity" a literal or a float expression (1 when absent), "mask" a grey node
// weighting the foreground per pixel, "region" [x0, y0, x1, y1] fractions of the image outside which
// the background stays, "keep_background_alpha" true to leave the background's alpha as it is.
#include "node_fields.h"

namespace morva::authoring {
namespace {

const NamedValue kModes[] = {
    {"copy", 0}, {"add", 1}, {"subtract", 2}, {"multiply", 3}, {"add_sub", 4}, {"max", 5}, {"min", 6},
    {"copy_rgba", 7}, {"divide", 8}, {"overlay", 9}, {"screen", 10}, {"soft_light", 11},
};
const NamedValue kAlphaModes[] = {
    {"straight", 0}, {"ignore", 1}, {"composite", 2}, {"premultiplied", 3},
};

class BlendWriter final : public NodeWriter {
public:
    const char* typeName() const override { return "blend"; }

    std::vector<std::string> inputNames(const GraphNode& n) const override {
        std::vector<std::string> names = n.inputs;
        if (n.fields.contains("mask") && n.fields["mask"].is_string()) names.push_back(n.fields["mask"].get<std::string>());
        return names;
    }

    void write(NodeWriteContext& ctx, NodeRecord& out) const override {
        ctx.allowOnly({"format", "size", "mode", "alpha", "opacity", "mask", "region", "keep_background_alpha"});
        const bool grey = readGreyFormat(ctx, "blend");
        const std::vector<std::string>& inputs = ctx.node().inputs;
        if (inputs.size() != 2)
            ctx.fail(ctx.has("inputs") ? "inputs" : "",
                     "blend node '" + ctx.node().name + "' reads two images: \"inputs\": [background, foreground]");
        // A colour input of a grey blend has no grey form the kernels could read.
        for (const std::string& in : inputs)
            if (grey && ctx.resultFormat(in) != FormatL16)
                ctx.fail("inputs", "grey blend node '" + ctx.node().name + "' cannot read colour node '" + in +
                                       "' (convert it with a greyscale node)");
        const uint32_t mode = readChoice(ctx, "mode", kModes, 0);
        const uint32_t alpha = readChoice(ctx, "alpha", kAlphaModes, 0);
        if (grey && (ctx.has("alpha") || ctx.has("keep_background_alpha")))
            ctx.fail(ctx.has("alpha") ? "alpha" : "keep_background_alpha",
                     "grey blend node '" + ctx.node().name + "' has no alpha channel");
        bool keepAlpha = false;
        if (ctx.has("keep_background_alpha")) {
            if (!ctx.fields()["keep_background_alpha"].is_boolean())
                ctx.fail("keep_background_alpha", "'keep_background_alpha' is true or false");
            keepAlpha = ctx.fields()["keep_background_alpha"].get<bool>();
        }
        std::string mask;
        if (ctx.has("mask")) {
            if (!ctx.fields()["mask"].is_string()) ctx.fail("mask", "the mask of a blend node is the name of a grey node");
            mask = ctx.fields()["mask"].get<std::string>();
            if (ctx.resultFormat(mask) != FormatL16)
                ctx.fail("mask", "the mask of blend node '" + ctx.node().name + "' must be a grey node, '" + mask +
                                     "' is a colour node");
        }
        uint16_t region[4] = {};
        const bool hasRegion = ctx.has("region");
        if (hasRegion) {
            const auto& r = ctx.fields()["region"];
            if (!r.is_array() || r.size() != 4)
                ctx.fail("region", "the region of a blend node is [x0, y0, x1, y1], fractions of the image");
            double v[4];
            for (int i = 0; i < 4; ++i) v[i] = readNumber(ctx, "region", r[size_t(i)], "the region", 0, 1);
            if (!(v[0] < v[2]) || !(v[1] < v[3]))
                ctx.fail("region", "the region of blend node '" + ctx.node().name + "' is empty: x0 < x1 and y0 < y1");
            // units of 1/32768 of the side: 32768 is the whole width or height
            for (int i = 0; i < 4; ++i) region[i] = uint16_t(fixedUnit(v[i], 32768));
        }

        const SizeField size = ctx.size();
        const ParamWords opacity = ctx.param("opacity", Type::Float);

        std::vector<uint8_t>& r = out.bytes;
        r.push_back(grey ? 2 : 3);
        r.push_back(size.sizeByte);
        // byte 2: no header values, walk flag 0, format selector 0, bit 4 = computed size
        r.push_back(size.computed ? 0x10 : 0);
        // byte 3: region source (bits 0..1), alpha mode (2..3), mask (4), alpha channel blended (5),
        // opacity tag (6..7)
        r.push_back(uint8_t((hasRegion ? 1 : 0) | alpha << 2 | (mask.empty() ? 0 : 0x10) | (keepAlpha ? 0 : 0x20) |
                            opacity.tag << 6));
        // byte 4: the blend mode in the high nibble
        r.push_back(uint8_t(mode << 4));
        r.insert(r.end(), 3, 0);
        putWord(r, ctx.nodeIndex(inputs[0]));
        putWord(r, ctx.nodeIndex(inputs[1]));
        if (size.computed) putWord(r, size.routine);
        if (!mask.empty()) putWord(r, ctx.nodeIndex(mask));
        for (uint32_t w : opacity.words) putWord(r, w);
        if (hasRegion) {
            putWord(r, uint32_t(region[0]) | uint32_t(region[1]) << 16);
            putWord(r, uint32_t(region[2]) | uint32_t(region[3]) << 16);
        }
        out.dynamicSize = size.computed;
        out.inputReferences = mask.empty() ? 2 : 3;
    }
};

const BlendWriter kBlend;

}  // namespace

const NodeWriter& blendNodeWriter() { return kBlend; }

}  // namespace morva::authoring
