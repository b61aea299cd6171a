// Writer of transform nodes: one input mapped through a 2 x 2 matrix and an offset about the image
// centre, grey (type 4) or colour (5).
//   { "name": "t", "type": "transform", "format": "colour", "size": 512, "inputs": ["bricks"],
//     "matrix": [0.7, 0.7, -0.7, 0.7], "offset": [0.25, 0], "tile": "both", "filter": "bilinear",
//     "background": [0, 0, 0, 1], "level": "auto" }
// "matrix" [m0, m1, m2, m3] is column-major (source x = m0 u + m2 v, source y = m1 u + m3 v, with u, v
// the output position about the centre in image units) or a vec4 expression; "offset" [x, y] in image
// units or a vec2 expression; "tile" "both" (default), "x", "y" or "none"; "filter" "bilinear" (default)
// or "nearest"; "background" the colour outside the image on an axis that does not tile ([r, g, b, a]
// or a vec4 expression, a number or float expression for grey nodes); "level" the pre-filtering
// pyramid level: "auto" (default, from the matrix and the sizes), an integer 0..29, or a float
// expression {"expr": "..."}.
#include <cfloat>

#include "node_fields.h"

namespace morva::authoring {
namespace {

const NamedValue kTiling[] = {{"both", 3}, {"x", 1}, {"y", 2}, {"none", 0}};
const NamedValue kFilters[] = {{"bilinear", 1}, {"nearest", 0}};

constexpr uint32_t LevelComputed = 30, LevelAutomatic = 31, LevelLimit = 29;

// Field `key` as `n` literal numbers (false when it is not a literal list of n numbers); each must be
// a finite 32-bit float.
bool literalFloats(const NodeWriteContext& ctx, const std::string& key, size_t n, float* out) {
    const auto& v = ctx.fields()[key];
    if (n == 1 && v.is_number()) {
        const double d = v.get<double>();
        if (!(std::fabs(d) <= FLT_MAX)) ctx.fail(key, "'" + key + "' of node '" + ctx.node().name + "' is out of range");
        out[0] = float(d);
        return true;
    }
    if (!v.is_array() || n == 1) return false;
    if (v.size() != n)
        ctx.fail(key, "'" + key + "' of node '" + ctx.node().name + "' is a list of " + std::to_string(n) +
                          " numbers or an expression");
    for (size_t i = 0; i < n; ++i) {
        const double d = readNumber(ctx, key, v[i], "'" + key + "'", -double(FLT_MAX), double(FLT_MAX));
        out[i] = float(d);
    }
    return true;
}

// The signed power of two k with v = +-2^k, when v is one a signed byte (or 16 bits) can name.
bool powerOfTwo(float v, int lo, int hi, int& k) {
    if (v == 0.0f || !std::isfinite(v)) return false;
    int e;
    const float m = std::frexp(std::fabs(v), &e);
    if (m != 0.5f) return false;
    k = e - 1;
    return k >= lo && k <= hi;
}

void putFloats(std::vector<uint32_t>& words, const float* v, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t u;
        std::memcpy(&u, &v[i], 4);
        words.push_back(u);
    }
}

class TransformWriter final : public NodeWriter {
public:
    const char* typeName() const override { return "transform"; }

    void write(NodeWriteContext& ctx, NodeRecord& out) const override {
        ctx.allowOnly({"format", "size", "matrix", "offset", "tile", "filter", "background", "level"});
        const bool grey = readGreyFormat(ctx, "transform");
        const std::vector<std::string>& inputs = ctx.node().inputs;
        if (inputs.size() != 1)
            ctx.fail(ctx.has("inputs") ? "inputs" : "",
                     "transform node '" + ctx.node().name + "' reads one image: \"inputs\": [source]");
        const uint32_t tiling = readChoice(ctx, "tile", kTiling, 3);
        const uint32_t bilinear = readChoice(ctx, "filter", kFilters, 1);
        const SizeField size = ctx.size();

        // The matrix: identity, the power-of-two diagonal (no words), a diagonal of two floats, four
        // floats, or a routine.
        uint32_t matrixSource = 0;
        uint8_t s6 = 0, s7 = 0;
        std::vector<uint32_t> matrixWords;
        if (ctx.has("matrix")) {
            float m[4];
            if (literalFloats(ctx, "matrix", 4, m)) {
                int k0, k3;
                const bool diagonal = m[1] == 0.0f && m[2] == 0.0f;
                if (diagonal && m[0] == 1.0f && m[3] == 1.0f) {
                    matrixSource = 0;
                } else if (diagonal && powerOfTwo(m[0], -128, 127, k0) && powerOfTwo(m[3], -128, 127, k3)) {
                    matrixSource = 4 | (m[0] < 0 ? 1 : 0) | (m[3] < 0 ? 2 : 0);
                    s6 = uint8_t(int8_t(k0));
                    s7 = uint8_t(int8_t(k3));
                } else if (diagonal) {
                    matrixSource = 3;
                    putFloats(matrixWords, &m[0], 1);
                    putFloats(matrixWords, &m[3], 1);
                } else {
                    matrixSource = 1;
                    putFloats(matrixWords, m, 4);
                }
            } else if (ctx.fields()["matrix"].is_string()) {
                matrixSource = 2;
                matrixWords = ctx.param("matrix", Type::Vec4).words;
            } else {
                ctx.fail("matrix", "'matrix' of node '" + ctx.node().name + "' is [m0, m1, m2, m3] or a vec4 expression");
            }
        }

        // The offset: none, (+-2^k1, +-2^k2) in one word, two floats, or a routine.
        uint32_t offsetSource = 0;
        std::vector<uint32_t> offsetWords;
        if (ctx.has("offset")) {
            float o[2];
            if (literalFloats(ctx, "offset", 2, o)) {
                int k1, k2;
                if (o[0] == 0.0f && o[1] == 0.0f) {
                    offsetSource = 0;
                } else if (powerOfTwo(o[0], -32768, 32767, k1) && powerOfTwo(o[1], -32768, 32767, k2)) {
                    offsetSource = 4 | (o[0] < 0 ? 1 : 0) | (o[1] < 0 ? 2 : 0);
                    offsetWords.push_back(uint32_t(uint16_t(int16_t(k1))) | uint32_t(uint16_t(int16_t(k2))) << 16);
                } else {
                    offsetSource = 1;
                    putFloats(offsetWords, o, 2);
                }
            } else if (ctx.fields()["offset"].is_string()) {
                offsetSource = 2;
                offsetWords = ctx.param("offset", Type::Vec2).words;
            } else {
                ctx.fail("offset", "'offset' of node '" + ctx.node().name + "' is [x, y] or a vec2 expression");
            }
        }

        // The background: transparent black (grey 0) by default, opaque white or black without words,
        // else literal floats or a routine.
        uint32_t backgroundSource = 0;
        std::vector<uint32_t> backgroundWords;
        if (ctx.has("background")) {
            const size_t lanes = grey ? 1 : 4;
            float b[4] = {};
            if (literalFloats(ctx, "background", lanes, b)) {
                if (grey) {
                    b[1] = b[2] = b[3] = b[0];
                }
                const bool white = b[0] == 1.0f && b[1] == 1.0f && b[2] == 1.0f && b[3] == 1.0f;
                const bool black = !grey && b[0] == 0.0f && b[1] == 0.0f && b[2] == 0.0f && b[3] == 1.0f;
                const bool none = b[0] == 0.0f && b[1] == 0.0f && b[2] == 0.0f && b[3] == 0.0f;
                if (white) backgroundSource = 4;
                else if (black) backgroundSource = 5;
                else if (!none) {
                    backgroundSource = 1;
                    putFloats(backgroundWords, b, lanes);
                }
            } else if (ctx.fields()["background"].is_string()) {
                backgroundSource = 2;
                backgroundWords = ctx.param("background", grey ? Type::Float : Type::Vec4).words;
            } else {
                ctx.fail("background", grey ? "the background of a grey transform is a number or a float expression"
                                            : "the background of a colour transform is [r, g, b, a] or a vec4 expression");
            }
        }

        // The level: automatic, a number, or a routine whose word the next parameter would read as
        // well, so that only a level with no words after it can be computed.
        uint32_t level = LevelAutomatic;
        uint32_t levelRoutine = 0;
        if (ctx.has("level")) {
            const auto& v = ctx.fields()["level"];
            if (v.is_string() && v.get<std::string>() == "auto") {
                level = LevelAutomatic;
            } else if (v.is_number_integer()) {
                level = uint32_t(readNumber(ctx, "level", v, "the level", 0, LevelLimit));
            } else if (v.is_object() && v.contains("expr") && v["expr"].is_string() && v.size() == 1) {
                if (!matrixWords.empty() || !offsetWords.empty() || !backgroundWords.empty())
                    ctx.fail("level", "a computed level of transform node '" + ctx.node().name +
                                          "' needs a matrix that is the identity or a diagonal of powers of two, no "
                                          "offset, and a background that is transparent, opaque black or white");
                level = LevelComputed;
                levelRoutine = ctx.compileExpression("level", v["expr"].get<std::string>(), Type::Float);
            } else {
                ctx.fail("level", "'level' of node '" + ctx.node().name +
                                      "' is \"auto\", an integer 0..29 or {\"expr\": \"...\"}");
            }
        }

        std::vector<uint8_t>& r = out.bytes;
        r.push_back(grey ? 4 : 5);
        r.push_back(size.sizeByte);
        // byte 2: no header values, tiling in bits 1..2, format selector 0
        r.push_back(uint8_t(tiling << 1));
        // byte 3: computed size, bilinear, matrix source (bits 2..4), background source (bits 5..7)
        r.push_back(uint8_t((size.computed ? 1 : 0) | bilinear << 1 | matrixSource << 2 | backgroundSource << 5));
        // byte 4: level (bits 0..4), offset source (bits 5..7)
        r.push_back(uint8_t(level | offsetSource << 5));
        r.push_back(0);
        r.push_back(s6);
        r.push_back(s7);
        putWord(r, ctx.nodeIndex(inputs[0]));
        if (size.computed) putWord(r, size.routine);
        if (level == LevelComputed) putWord(r, levelRoutine);
        for (uint32_t w : matrixWords) putWord(r, w);
        for (uint32_t w : offsetWords) putWord(r, w);
        for (uint32_t w : backgroundWords) putWord(r, w);
        out.dynamicSize = size.computed;
        out.inputReferences = 1;
    }
};

const TransformWriter kTransform;

}  // namespace

const NodeWriter& transformNodeWriter() { return kTransform; }

}  // namespace morva::authoring
