// Writer of shape list nodes: solid triangle strips painted over a uniform background or a copy of
// an input image, grey (type 10) or colour (11).
//   { "name": "decal", "type": "shape_list", "format": "colour", "size": 512, "inputs": ["wall"],
//     "shapes": [ { "color": [0.9, 0.8, 0.1], "strip": [[0.1, 0.1], [0.3, 0.1], [0.1, 0.2], [0.3, 0.2]] } ] }
// "shapes" lists the strips in painting order (later ones over earlier ones): "strip" three or more
// [x, y] points in fractions of the image (0..1; points outside clip), triangles (p0, p1, p2),
// (p1, p2, p3), ...; "color" [r, g, b] in 0..1 for colour nodes (painted opaque), a number in 0..1 for
// grey ones. The background is the one input image when "inputs" names one, otherwise "background":
// [r, g, b, a] (a number for grey nodes) or an expression, transparent black when absent.
#include <cfloat>
#include <cmath>

#include "node_fields.h"

namespace morva::authoring {
namespace {

constexpr uint32_t kStrip = 1, kColour = 3, kEnd = 0;

class ShapeListWriter final : public NodeWriter {
public:
    const char* typeName() const override { return "shape_list"; }

    void write(NodeWriteContext& ctx, NodeRecord& out) const override {
        ctx.allowOnly({"format", "size", "shapes", "background"});
        const bool grey = readGreyFormat(ctx, "shape_list");
        const std::string& name = ctx.node().name;
        const std::vector<std::string>& inputs = ctx.node().inputs;
        if (inputs.size() > 1)
            ctx.fail("inputs", "shape_list node '" + name + "' reads at most one image, its background");
        const bool imageBackground = inputs.size() == 1;
        if (imageBackground && ctx.has("background"))
            ctx.fail("background", "shape_list node '" + name + "' has an input image as its background; "
                                   "\"background\" and \"inputs\" exclude each other");
        if (imageBackground && grey && ctx.resultFormat(inputs[0]) != FormatL16)
            ctx.fail("inputs", "grey shape_list node '" + name + "' cannot read colour node '" + inputs[0] +
                                   "' (convert it with a greyscale node)");
        if (!ctx.has("shapes") || !ctx.fields()["shapes"].is_array())
            ctx.fail("shapes", "shape_list node '" + name + "' needs \"shapes\": a list of {\"color\", \"strip\"}");

        std::vector<uint8_t> list;
        const auto& shapes = ctx.fields()["shapes"];
        for (size_t i = 0; i < shapes.size(); ++i) {
            const auto& s = shapes[i];
            const std::string which = "shape " + std::to_string(i) + " of shape_list node '" + name + "'";
            if (!s.is_object() || !s.contains("strip") || !s.contains("color"))
                ctx.fail("shapes", which + " is {\"color\": ..., \"strip\": [[x, y], ...]}");
            for (auto it = s.begin(); it != s.end(); ++it)
                if (it.key() != "color" && it.key() != "strip")
                    ctx.fail("shapes", which + " has no field '" + it.key() + "'");
            putWord(list, kColour | colourBytes(ctx, s["color"], grey, which) << 8);
            const auto& strip = s["strip"];
            // fewer than three points would draw nothing at all
            if (!strip.is_array() || strip.size() < 3)
                ctx.fail("shapes", which + ": a strip is a list of three or more [x, y] points");
            putWord(list, kStrip);
            putWord(list, uint32_t(strip.size()));
            for (const auto& p : strip) {
                if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number())
                    ctx.fail("shapes", which + ": each point is [x, y], two numbers");
                for (int k = 0; k < 2; ++k) {
                    const double d = p[size_t(k)].get<double>();
                    if (!(std::fabs(d) <= FLT_MAX))
                        ctx.fail("shapes", which + ": a point lies beyond the range of a 32-bit float");
                    putFloat(list, float(d));
                }
            }
        }
        putWord(list, kEnd);

        const SizeField size = ctx.size();
        ParamWords background;
        if (!imageBackground) background = ctx.param("background", grey ? Type::Float : Type::Vec4);

        std::vector<uint8_t>& r = out.bytes;
        r.push_back(grey ? 10 : 11);
        r.push_back(size.sizeByte);
        // byte 2: format selector 0, no flags
        r.push_back(0);
        // byte 3: computed size (bit 3); background mode in bits 5..6 (3: the input image)
        r.push_back(uint8_t((size.computed ? 0x08 : 0) | (imageBackground ? 3 : background.tag) << 5));
        out.dataRefs.push_back(r.size());
        putWord(r, ctx.addData(list));
        if (size.computed) putWord(r, size.routine);
        if (imageBackground) putWord(r, ctx.nodeIndex(inputs[0]));
        for (uint32_t w : background.words) putWord(r, w);
        out.dynamicSize = size.computed;
        out.inputReferences = imageBackground ? 1 : 0;
    }

private:
    // Bytes 1..3 of a colour command: R, G, B (grey: the level in byte 1).
    static uint32_t colourBytes(const NodeWriteContext& ctx, const nlohmann::json& c, bool grey,
                                const std::string& which) {
        auto unit = [&](const nlohmann::json& v) {
            if (!v.is_number() || !(v.get<double>() >= 0 && v.get<double>() <= 1))
                ctx.fail("shapes", which + ": colour components are numbers in 0..1");
            return fixedUnit(v.get<double>(), 255);
        };
        if (grey) {
            if (c.is_array()) ctx.fail("shapes", which + ": the colour of a grey shape is one number in 0..1");
            return unit(c);
        }
        if (!c.is_array() || c.size() != 3)
            ctx.fail("shapes", which + ": the colour of a shape is [r, g, b] (shapes are painted opaque)");
        return unit(c[0]) | unit(c[1]) << 8 | unit(c[2]) << 16;
    }
};

const ShapeListWriter kShapeList;

}  // namespace

const NodeWriter& shapeListNodeWriter() { return kShapeList; }

}  // namespace morva::authoring
