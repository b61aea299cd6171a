// Field readers the blur and directional blur writers share.
#pragma once
#include <cfloat>
#include <cmath>
#include <string>

#include "node_fields.h"

namespace morva::authoring {

inline const NamedValue kBlurTiling[] = {{"both", 3}, {"x", 1}, {"y", 2}, {"none", 0}};

// The one input of a filter node.
inline std::string singleInput(const NodeWriteContext& ctx, const char* kind) {
    const std::vector<std::string>& inputs = ctx.node().inputs;
    if (inputs.size() != 1)
        ctx.fail(ctx.has("inputs") ? "inputs" : "",
                 std::string(kind) + " node '" + ctx.node().name + "' reads one image: \"inputs\": [name]");
    return inputs[0];
}

// A literal that must be a finite single-precision number (a larger one would reach the engine as
// infinity), at least `lo`.
inline uint32_t literalFloatWord(const NodeWriteContext& ctx, const std::string& key, const nlohmann::json& v, double lo) {
    const double d = readNumber(ctx, key, v, "'" + key + "'", lo, double(FLT_MAX));
    const float f = float(d);
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// A float parameter that may not be negative as a literal (an expression is the author's to keep
// in range; the engine reads a negative or NaN result as no blur).
inline ParamWords nonNegativeParam(NodeWriteContext& ctx, const std::string& key) {
    if (!ctx.has(key) || ctx.fields()[key].is_string()) return ctx.param(key, Type::Float);
    ParamWords p;
    p.tag = 1;
    p.words.push_back(literalFloatWord(ctx, key, ctx.fields()[key], 0.0));
    return p;
}

// Any finite float parameter.
inline ParamWords finiteParam(NodeWriteContext& ctx, const std::string& key) {
    if (!ctx.has(key) || ctx.fields()[key].is_string()) return ctx.param(key, Type::Float);
    ParamWords p;
    p.tag = 1;
    p.words.push_back(literalFloatWord(ctx, key, ctx.fields()[key], -double(FLT_MAX)));
    return p;
}

// "intensity": one number for both axes, [x, y], a vec2 expression or a float expression for both.
inline ParamWords intensityParam(NodeWriteContext& ctx) {
    const std::string key = "intensity";
    ParamWords p;
    if (!ctx.has(key)) return p;
    const auto& v = ctx.fields()[key];
    if (v.is_string()) {
        const std::string src = v.get<std::string>();
        p.tag = 2;
        try {
            p.words.push_back(ctx.compileExpression(key, src, Type::Vec2));
        } catch (const CompileError& e) {
            if (e.message.find("gives a float") == std::string::npos) throw;
            p.words.clear();
            p.words.push_back(ctx.compileExpression(key, src, Type::Float, "vec2"));
        }
        return p;
    }
    p.tag = 1;
    if (v.is_number()) {
        const uint32_t w = literalFloatWord(ctx, key, v, 0.0);
        p.words = {w, w};
        return p;
    }
    if (!v.is_array() || v.size() != 2)
        ctx.fail(key, "'intensity' of node '" + ctx.node().name + "' is a number, [x, y] or an expression");
    for (const auto& x : v) p.words.push_back(literalFloatWord(ctx, key, x, 0.0));
    return p;
}

}  // namespace morva::authoring
