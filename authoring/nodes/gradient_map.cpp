// Writer of gradient map nodes: a grey input looked up in a table made from colour keys (type 1) or
// grey keys (type 0).
//   { "name": "tint", "type": "gradient_map", "size": 512, "inputs": ["height"],
//     "keys": [ {"position": 0, "color": [0.2, 0.1, 0.05, 1]},
//               {"position": 0.6, "color": [0.7, 0.4, 0.2, 1], "curve": "linear"},
//               {"position": 1, "color": [1, 0.9, 0.8]} ] }
// Between two keys the value follows a smooth step; a key's "curve" shapes the segment it starts:
// 0 the plain smooth step, towards 1 it eases in, towards -1 it eases out, "linear" a straight ramp.
// "interpolation": "linear" makes every key linear unless it says otherwise. Grey nodes
// ("format": "grey") give keys a "value" instead of a "color". "key_format" chooses how keys are
// stored: "u16" (16-bit positions, 8-bit colours), "u16_curve" (the same with curves, the default
// when a curve is used), "float", "float_curve" (a float curve cannot ease out).
#include <algorithm>

#include "node_fields.h"

namespace morva::authoring {
namespace {

constexpr uint32_t FormatU16 = 0, FormatU16Curve = 1, FormatFloat = 2, FormatFloatCurve = 3;
const NamedValue kKeyFormats[] = {
    {"u16", FormatU16}, {"u16_curve", FormatU16Curve}, {"float", FormatFloat}, {"float_curve", FormatFloatCurve},
};
const NamedValue kInterpolations[] = {{"smooth", 0}, {"linear", 1}};

struct Key {
    double position;
    double lanes[4];  // colour R, G, B, A, or the grey value in lane 0
    bool linear;
    double curve;     // -1..1 when not linear
    bool hasCurve;
};

class GradientMapWriter final : public NodeWriter {
public:
    const char* typeName() const override { return "gradient_map"; }

    void write(NodeWriteContext& ctx, NodeRecord& out) const override {
        ctx.allowOnly({"format", "size", "keys", "key_format", "interpolation"});
        const bool grey = readGreyFormat(ctx, "gradient map");
        const std::string& name = ctx.node().name;
        if (ctx.node().inputs.size() != 1)
            ctx.fail(ctx.has("inputs") ? "inputs" : "", "gradient map node '" + name + "' reads one image: \"inputs\": [name]");
        const bool allLinear = readChoice(ctx, "interpolation", kInterpolations, 0) == 1;

        if (!ctx.has("keys") || !ctx.fields()["keys"].is_array() || ctx.fields()["keys"].empty())
            ctx.fail(ctx.has("keys") ? "keys" : "", "gradient map node '" + name + "' needs \"keys\": a list of keys");
        const auto& list = ctx.fields()["keys"];
        if (list.size() > 0xFFFF) ctx.fail("keys", "a gradient map has at most 65535 keys");
        std::vector<Key> keys;
        bool anyCurve = allLinear;
        for (const auto& k : list) {
            if (!k.is_object()) ctx.fail("keys", "every key of gradient map node '" + name + "' is an object with a position");
            for (auto it = k.begin(); it != k.end(); ++it)
                if (it.key() != "position" && it.key() != (grey ? "value" : "color") && it.key() != "curve")
                    ctx.fail("keys", "a key of gradient map node '" + name + "' has no field '" + it.key() + "' (position, " +
                                         (grey ? "value" : "color") + ", curve)");
            Key key{};
            if (!k.contains("position")) ctx.fail("keys", "every key of gradient map node '" + name + "' needs a position");
            key.position = readNumber(ctx, "keys", k["position"], "a key position", 0, 1);
            if (grey) {
                if (!k.contains("value")) ctx.fail("keys", "every key of grey gradient map node '" + name + "' needs a value");
                key.lanes[0] = readNumber(ctx, "keys", k["value"], "a key value", 0, 1);
            } else {
                const auto& c = k.contains("color") ? k["color"] : nlohmann::json();
                if (!c.is_array() || (c.size() != 3 && c.size() != 4))
                    ctx.fail("keys", "every key of gradient map node '" + name + "' needs a color: [r, g, b] or [r, g, b, a]");
                for (size_t i = 0; i < 4; ++i)
                    key.lanes[i] = i < c.size() ? readNumber(ctx, "keys", c[i], "a key colour", 0, 1) : 1.0;
            }
            key.linear = allLinear;
            if (k.contains("curve")) {
                anyCurve = key.hasCurve = true;
                const auto& cv = k["curve"];
                if (cv.is_string() && cv.get<std::string>() == "linear") key.linear = true;
                else if (cv.is_string() && cv.get<std::string>() == "smooth") key.linear = false, key.curve = 0;
                else key.linear = false, key.curve = readNumber(ctx, "keys", cv, "a key curve", -1, 1);
            }
            keys.push_back(key);
        }
        // The table is built in order of position; keys at one position keep the order they were given in.
        std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.position < b.position; });

        uint32_t keyFormat = anyCurve ? FormatU16Curve : FormatU16;
        if (ctx.has("key_format")) {
            keyFormat = readChoice(ctx, "key_format", kKeyFormats, 0);
            if (anyCurve && (keyFormat == FormatU16 || keyFormat == FormatFloat))
                ctx.fail("key_format", "key format of gradient map node '" + name + "' stores no curves; the keys have some"
                                           " (use u16_curve or float_curve)");
        }
        if (keyFormat == FormatFloatCurve)
            for (const Key& k : keys)
                if (!k.linear && k.curve < 0)
                    ctx.fail("keys", "gradient map node '" + name + "' stores float curves, which cannot ease out"
                                         " (negative curve); use key_format u16_curve");

        std::vector<uint8_t> data;
        for (const Key& k : keys) {
            const int lanes = grey ? 1 : 4;
            if (keyFormat <= FormatU16Curve) {
                putU16(data, fixedUnit(k.position, 65535));
                for (int i = 0; i < lanes; ++i) {
                    if (grey) putU16(data, fixedUnit(k.lanes[i], 65535));
                    else data.push_back(uint8_t(fixedUnit(k.lanes[i], 255)));
                }
                // i16 curve w * 32767 (read back as v * 32769 / 2^30); -32768 means linear
                if (keyFormat == FormatU16Curve)
                    putU16(data, k.linear ? 0x8000u : uint32_t(uint16_t(int16_t(std::lround(k.curve * 32767)))));
            } else {
                putFloat(data, float(k.position));
                for (int i = 0; i < lanes; ++i) putFloat(data, float(k.lanes[i]));
                // a negative float curve means linear
                if (keyFormat == FormatFloatCurve) putFloat(data, k.linear ? -1.0f : float(k.curve));
            }
        }

        const SizeField size = ctx.size();
        std::vector<uint8_t>& r = out.bytes;
        r.push_back(grey ? 0 : 1);
        r.push_back(size.sizeByte);
        // byte 2: format selector 0, bit 4 = computed size
        r.push_back(size.computed ? 0x10 : 0);
        // byte 3: the key format in bits 5..6; no header values
        r.push_back(uint8_t(keyFormat << 5));
        putWord(r, ctx.nodeIndex(ctx.node().inputs[0]));
        putU16(r, uint32_t(keys.size()));
        putU16(r, 0);
        out.dataRefs.push_back(r.size());
        putWord(r, ctx.addData(data));
        if (size.computed) putWord(r, size.routine);
        out.dynamicSize = size.computed;
        out.inputReferences = 1;
    }
};

const GradientMapWriter kGradientMap;

}  // namespace

const NodeWriter& gradientMapNodeWriter() { return kGradientMap; }

}  // namespace morva::authoring
