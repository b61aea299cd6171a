// Writer of levels nodes (types 30 grey, 31 colour): an input range stretched to 0..1, bent by a
// mid-tone and mapped onto an output range.
//   { "name": "tone", "type": "levels", "format": "grey", "size": 1024, "inputs": ["height"],
//     "in_low": 0.2, "in_high": 0.8, "mid": 0.6, "out_low": 0, "out_high": 1, "clamp": true }
// Each value is 0..1: a number (for colour nodes also [r, g, b, a]) or an expression (float for grey
// nodes, vec4 for colour ones). Defaults: in 0..1, mid 0.5 (neutral; above it darkens), out 0..1.
// in_low above in_high inverts. "clamp": true (default) keeps the stretched input inside 0..1;
// false lets it run on and clamps only the result (values below in_low fall below out_low; with a
// mid-tone other than 0.5 they come out black).
#include "node_fields.h"

namespace morva::authoring {
namespace {

class LevelsWriter final : public NodeWriter {
public:
    const char* typeName() const override { return "levels"; }

    void write(NodeWriteContext& ctx, NodeRecord& out) const override {
        ctx.allowOnly({"format", "size", "in_low", "in_high", "mid", "out_low", "out_high", "clamp"});
        const bool grey = readGreyFormat(ctx, "levels");
        const std::string& name = ctx.node().name;
        if (ctx.node().inputs.size() != 1)
            ctx.fail(ctx.has("inputs") ? "inputs" : "", "levels node '" + name + "' reads one image: \"inputs\": [name]");
        bool clamp = true;
        if (ctx.has("clamp")) {
            if (!ctx.fields()["clamp"].is_boolean()) ctx.fail("clamp", "'clamp' is true or false");
            clamp = ctx.fields()["clamp"].get<bool>();
        }

        const SizeField size = ctx.size();
        double inLow[4] = {0, 0, 0, 0}, inHigh[4] = {1, 1, 1, 1};
        ParamWords lo = value(ctx, "in_low", grey, 0.0, inLow);
        ParamWords hi = value(ctx, "in_high", grey, 1.0, inHigh);
        double unused[4];
        const ParamWords mid = value(ctx, "mid", grey, 0.5, unused);
        const ParamWords outLow = value(ctx, "out_low", grey, 0.0, unused);
        const ParamWords outHigh = value(ctx, "out_high", grey, 1.0, unused);
        // Input low and high are always in the record.
        if (lo.tag == 0) lo = literal(grey, 0.0f);
        if (hi.tag == 0) hi = literal(grey, 1.0f);
        if (lo.tag == 1 && hi.tag == 1)
            for (int k = 0; k < (grey ? 1 : 4); ++k)
                if (inLow[k] == inHigh[k])
                    ctx.fail(ctx.has("in_low") ? "in_low" : "in_high",
                             "levels node '" + name + "' needs in_low and in_high apart (both " + shortNumber(inLow[k]) + ")");

        std::vector<uint8_t>& r = out.bytes;
        r.push_back(grey ? 30 : 31);
        r.push_back(size.sizeByte);
        // byte 2: bit 0 = input low computed, no header values, format selector 0, bit 4 = computed size
        r.push_back(uint8_t((lo.tag == 2 ? 1 : 0) | (size.computed ? 0x10 : 0)));
        // byte 3: clamp in bit 0, out high tag in 1..2, out low tag in 3..4, mid tag in 5..6, bit 7 =
        // input high computed
        r.push_back(uint8_t((clamp ? 1 : 0) | outHigh.tag << 1 | outLow.tag << 3 | mid.tag << 5 | (hi.tag == 2 ? 0x80 : 0)));
        putWord(r, ctx.nodeIndex(ctx.node().inputs[0]));
        if (size.computed) putWord(r, size.routine);
        const ParamWords* order[] = {&lo, &hi, &mid, &outLow, &outHigh};
        for (const ParamWords* p : order)
            for (uint32_t w : p->words) putWord(r, w);
        out.dynamicSize = size.computed;
        out.inputReferences = 1;
    }

private:
    static ParamWords literal(bool grey, float f) {
        ParamWords p;
        p.tag = 1;
        uint32_t u;
        std::memcpy(&u, &f, 4);
        p.words.assign(grey ? 1 : 4, u);
        return p;
    }

    // A value 0..1: a number (broadcast to four lanes on colour nodes), four numbers (colour), or an
    // expression. Literal lanes land in `lanes`.
    static ParamWords value(NodeWriteContext& ctx, const std::string& key, bool grey, double fallback, double* lanes) {
        for (int k = 0; k < 4; ++k) lanes[k] = fallback;
        if (!ctx.has(key)) return ParamWords{};
        const auto& v = ctx.fields()[key];
        if (v.is_string()) return ctx.param(key, grey ? Type::Float : Type::Vec4);
        const std::string what = "'" + key + "' of levels node '" + ctx.node().name + "'";
        if (v.is_number()) {
            lanes[0] = lanes[1] = lanes[2] = lanes[3] = readNumber(ctx, key, v, what, 0, 1);
        } else if (!grey && v.is_array() && v.size() == 4) {
            for (int k = 0; k < 4; ++k) lanes[k] = readNumber(ctx, key, v[k], what, 0, 1);
        } else {
            ctx.fail(key, what + (grey ? " is a number 0..1 or an expression" : " is a number 0..1, [r, g, b, a] or an expression"));
        }
        ParamWords p;
        p.tag = 1;
        for (int k = 0; k < (grey ? 1 : 4); ++k) {
            const float f = float(lanes[k]);
            uint32_t u;
            std::memcpy(&u, &f, 4);
            p.words.push_back(u);
        }
        return p;
    }
};

const LevelsWriter kLevels;

}  // namespace

const NodeWriter& levelsNodeWriter() { return kLevels; }

}  // namespace morva::authoring
