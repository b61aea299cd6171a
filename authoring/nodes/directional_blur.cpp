// Writer of directional blur nodes: a one-dimensional box blur along an angle, grey (type 22) or
// colour (23).
//   { "name": "streaks", "type": "directional_blur", "size": 1024, "inputs": ["drops"],
//     "angle": 0.25, "intensity": [1, 2], "amount": 12, "tile": "both" }
// "angle" in turns (0 blurs along x, 0.25 along y, 0.125 along the diagonal), a number or float
// expression, 0 when absent. "intensity" scales the blur per axis (one number, [x, y], a float or vec2
// expression; 1 when absent) and "amount" is a number or float expression (10 when absent): the box
// reaches about amount / 256 of the image along the angle. "tile" "both" (default), "x", "y" or
// "none". "format" defaults to the input's.
#include "blur_fields.h"

namespace morva::authoring {
namespace {

class DirectionalBlurWriter final : public NodeWriter {
public:
    const char* typeName() const override { return "directional_blur"; }

    void write(NodeWriteContext& ctx, NodeRecord& out) const override {
        ctx.allowOnly({"format", "size", "angle", "intensity", "amount", "tile"});
        const std::string input = singleInput(ctx, "directional_blur");
        const bool grey =
            ctx.has("format") ? readGreyFormat(ctx, "directional_blur") : ctx.resultFormat(input) == FormatL16;
        const uint32_t tiling = readChoice(ctx, "tile", kBlurTiling, 3);
        const SizeField size = ctx.size();
        const ParamWords intensity = intensityParam(ctx);
        const ParamWords amount = nonNegativeParam(ctx, "amount");
        const ParamWords angle = finiteParam(ctx, "angle");

        std::vector<uint8_t>& r = out.bytes;
        r.push_back(grey ? 22 : 23);
        r.push_back(size.sizeByte);
        // byte 2: intensity source (bits 0..1), no header values, tiling (bits 3..4)
        r.push_back(uint8_t(intensity.tag | tiling << 3));
        // byte 3: computed size (bit 0), angle source (bits 2..3), amount source (bits 4..5),
        // format selector 0 (bits 6..7)
        r.push_back(uint8_t((size.computed ? 1 : 0) | angle.tag << 2 | amount.tag << 4));
        putWord(r, ctx.nodeIndex(input));
        if (size.computed) putWord(r, size.routine);
        for (uint32_t w : intensity.words) putWord(r, w);
        for (uint32_t w : amount.words) putWord(r, w);
        for (uint32_t w : angle.words) putWord(r, w);
        out.dynamicSize = size.computed;
        out.inputReferences = 1;
    }
};

const DirectionalBlurWriter kDirectionalBlur;

}  // namespace

const NodeWriter& directionalBlurNodeWriter() { return kDirectionalBlur; }

}  // namespace morva::authoring
