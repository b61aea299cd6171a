// Writer of blur nodes: a box blur with fractional edge taps, sized per axis, grey (type 20) or
// colour (21).
//   { "name": "soft", "type": "blur", "format": "grey", "size": 512, "inputs": ["mask"],
//     "intensity": [1, 0.5], "amount": "softness * 4", "tile": "both" }
// "intensity" scales the blur per axis: one number for both axes, [x, y], or an expression (a float
// for both axes or a vec2); 1 when absent. "amount" is a number or float expression, 10 when absent:
// an axis of n pixels is blurred over about intensity * amount * n / 256 pixels on each side.
// "tile" "both" (default), "x", "y" or "none": an axis that tiles wraps around, one that does not
// repeats its edge. "format" defaults to the input's.
#include <cfloat>

#include "blur_fields.h"

namespace morva::authoring {
namespace {

class BlurWriter final : public NodeWriter {
public:
    const char* typeName() const override { return "blur"; }

    void write(NodeWriteContext& ctx, NodeRecord& out) const override {
        ctx.allowOnly({"format", "size", "intensity", "amount", "tile"});
        const std::string input = singleInput(ctx, "blur");
        const bool grey = ctx.has("format") ? readGreyFormat(ctx, "blur") : ctx.resultFormat(input) == FormatL16;
        const uint32_t tiling = readChoice(ctx, "tile", kBlurTiling, 3);
        const SizeField size = ctx.size();
        const ParamWords intensity = intensityParam(ctx);
        const ParamWords amount = nonNegativeParam(ctx, "amount");

        std::vector<uint8_t>& r = out.bytes;
        r.push_back(grey ? 20 : 21);
        r.push_back(size.sizeByte);
        // byte 2: intensity source (bits 0..1), no header values, tiling (bits 3..4)
        r.push_back(uint8_t(intensity.tag | tiling << 3));
        // byte 3: format selector 0, computed size (bit 2), amount source (bits 3..4)
        r.push_back(uint8_t((size.computed ? 4 : 0) | amount.tag << 3));
        putWord(r, ctx.nodeIndex(input));
        if (size.computed) putWord(r, size.routine);
        for (uint32_t w : intensity.words) putWord(r, w);
        for (uint32_t w : amount.words) putWord(r, w);
        out.dynamicSize = size.computed;
        out.inputReferences = 1;
    }
};

const BlurWriter kBlur;

}  // namespace

const NodeWriter& blurNodeWriter() { return kBlur; }

}  // namespace morva::authoring
