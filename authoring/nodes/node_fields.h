// Field readers the node writers share: the grey/colour choice, named choices, numbers in a range,
// literal numbers that must fit a 32-bit float, and the little-endian pieces of package data.
#pragma once
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "format/tiled.h"
#include "node_writer.h"

namespace morva::authoring {

// "format": true for "grey" ("gray", "l16"), false for "colour" ("color", "rgba8") or when absent.
inline bool readGreyFormat(const NodeWriteContext& ctx, const char* nodeKind) {
    if (!ctx.has("format")) return false;
    const auto& f = ctx.fields()["format"];
    const std::string s = f.is_string() ? f.get<std::string>() : "";
    if (s == "grey" || s == "gray" || s == "l16") return true;
    if (s != "colour" && s != "color" && s != "rgba8")
        ctx.fail("format", std::string("the format of a ") + nodeKind + " node is \"grey\" or \"colour\"");
    return false;
}

struct NamedValue {
    const char* name;
    uint32_t value;
};

// Field `key` as one of `names` (a string); `fallback` when absent.
template <size_t N>
uint32_t readChoice(const NodeWriteContext& ctx, const std::string& key, const NamedValue (&names)[N],
                    uint32_t fallback) {
    if (!ctx.has(key)) return fallback;
    const auto& v = ctx.fields()[key];
    if (v.is_string())
        for (const NamedValue& n : names)
            if (v.get<std::string>() == n.name) return n.value;
    std::string list;
    for (const NamedValue& n : names) list += (list.empty() ? "" : ", ") + std::string(n.name);
    ctx.fail(key, "'" + key + "' of node '" + ctx.node().name + "' is one of " + list);
}

inline std::string shortNumber(double d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", d);
    return buf;
}

// A number of `json` in lo..hi; `what` names it in the message.
inline double readNumber(const NodeWriteContext& ctx, const std::string& key, const nlohmann::json& v,
                         const std::string& what, double lo, double hi) {
    if (!v.is_number()) ctx.fail(key, what + " of node '" + ctx.node().name + "' must be a number");
    const double d = v.get<double>();
    if (!(d >= lo && d <= hi))
        ctx.fail(key, what + " of node '" + ctx.node().name + "' must lie in " + shortNumber(lo) + ".." +
                          shortNumber(hi) + ", not " + v.dump());
    return d;
}

inline void putU16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void putFloat(std::vector<uint8_t>& b, float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    putWord(b, u);
}
// A fraction 0..1 as the nearest of 0..scale.
inline uint32_t fixedUnit(double f, uint32_t scale) { return uint32_t(std::lround(f * scale)); }

// The literal numbers of field `key` must be 32-bit floats: a larger one would reach the engine as
// an infinity.
inline void requireFloatRange(const NodeWriteContext& ctx, const std::string& key) {
    if (!ctx.has(key)) return;
    const auto& v = ctx.fields()[key];
    auto check = [&](const nlohmann::json& x) {
        if (x.is_number() && !(std::fabs(x.get<double>()) <= FLT_MAX))
            ctx.fail(key, "'" + key + "' of node '" + ctx.node().name + "' is beyond the range of a 32-bit float");
    };
    if (v.is_array())
        for (const auto& x : v) check(x);
    else
        check(v);
}

}  // namespace morva::authoring
