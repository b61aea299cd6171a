#include "graph.h"

#include <cstring>

namespace morva::authoring {

using nlohmann::json;

static const InputTypeInfo kInputTypes[] = {
    {"float", 0, Type::Float, 1}, {"vec2", 1, Type::Vec2, 2}, {"vec3", 2, Type::Vec3, 3},
    {"vec4", 3, Type::Vec4, 4}, {"color", 3, Type::Vec4, 4}, {"colour", 3, Type::Vec4, 4},
    {"int", 4, Type::Int, 1},
    // The value is a pointer to the host's image description, set at render time (two slots).
    {"image", 5, Type::Error, 2},
    // The key and face index of a font file the host pushes at render time (two slots).
    {"font", 7, Type::Error, 2},
    // A pointer to the host's zero-terminated 32-bit code points, set at render time (two slots).
    {"text", 6, Type::Error, 2},
};

const InputTypeInfo* findInputType(const std::string& name) {
    for (const InputTypeInfo& t : kInputTypes)
        if (name == t.name) return &t;
    return nullptr;
}

namespace {

SourceLoc locAt(const Graph& g, size_t pos) {
    SourceLoc l{g.fileName, 1, 1};
    for (size_t i = 0; i < pos && i < g.text.size(); ++i) {
        if (g.text[i] == '\n') { ++l.line; l.column = 1; } else { ++l.column; }
    }
    return l;
}

[[noreturn]] void fail(const SourceLoc& l, const std::string& msg) { throw CompileError(l, msg); }

uint32_t readId(const json& j, const char* what, const SourceLoc& l) {
    if (!j.is_number_integer() && !j.is_number_unsigned()) fail(l, std::string(what) + " must be an integer");
    const int64_t v = j.get<int64_t>();
    if (v < 0 || v > 0xFFFFFFFFll) fail(l, std::string(what) + " " + std::to_string(v) + " is outside 0..4294967295");
    return uint32_t(v);
}

std::vector<uint32_t> defaultWords(const json& d, const InputTypeInfo& t, const SourceLoc& l, const std::string& name) {
    std::vector<uint32_t> w;
    const int n = t.words;
    auto word = [&](const json& v) {
        if (t.type == Type::Int) {
            if (!v.is_number_integer()) fail(l, "the default of int input '" + name + "' must be an integer");
            const int64_t i = v.get<int64_t>();
            if (i < INT32_MIN || i > UINT32_MAX) fail(l, "the default of input '" + name + "' does not fit in 32 bits");
            return uint32_t(i);
        }
        if (!v.is_number()) fail(l, "the default of input '" + name + "' must be numbers");
        const float f = v.get<float>();
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return u;
    };
    if (t.code == kImageInputCode) {
        if (!d.is_null()) fail(l, "image input '" + name + "' has no default: its picture is given when rendering");
        return std::vector<uint32_t>(size_t(n), 0);
    }
    if (t.code == kFontInputCode || t.code == kTextInputCode) {
        if (!d.is_null())
            fail(l, std::string(t.name) + " input '" + name + "' has no default value: a text node reading it names its default " +
                        (t.code == kFontInputCode ? "font file" : "text"));
        return std::vector<uint32_t>(size_t(n), 0);
    }
    if (d.is_null()) return std::vector<uint32_t>(size_t(n), t.type == Type::Vec4 ? 0 : 0);
    if (n == 1) {
        if (d.is_array()) fail(l, "the default of " + std::string(t.name) + " input '" + name + "' is one number");
        w.push_back(word(d));
    } else {
        if (!d.is_array() || int(d.size()) != n)
            fail(l, "the default of " + std::string(t.name) + " input '" + name + "' must be a list of " +
                        std::to_string(n) + " numbers");
        for (const json& v : d) w.push_back(word(v));
    }
    return w;
}

// "min", "max" and "step" of an input: numbers (integers for int inputs) for the kinds of value an
// editor shows as a slider; min <= max, step > 0.
void readRange(const json& in, GraphInput& gi) {
    const char* keys[] = {"min", "max", "step"};
    std::optional<double>* fields[] = {&gi.min, &gi.max, &gi.step};
    const bool numeric = gi.type->code <= 4;
    for (int k = 0; k < 3; ++k) {
        if (!in.contains(keys[k])) continue;
        const json& v = in[keys[k]];
        if (!numeric)
            fail(gi.loc, std::string(gi.type->name) + " input '" + gi.name + "' has no \"" + keys[k] + "\": only number and vector inputs take a range");
        if (!v.is_number()) fail(gi.loc, "the " + std::string(keys[k]) + " of input '" + gi.name + "' must be a number");
        if (gi.type->type == Type::Int && !v.is_number_integer())
            fail(gi.loc, "the " + std::string(keys[k]) + " of int input '" + gi.name + "' must be an integer");
        *fields[k] = v.get<double>();
    }
    if (gi.min && gi.max && *gi.min > *gi.max)
        fail(gi.loc, "input '" + gi.name + "' has a min above its max");
    if (gi.step && !(*gi.step > 0)) fail(gi.loc, "the step of input '" + gi.name + "' must be above 0");
}

bool validName(const std::string& s) {
    if (s.empty() || !(isalpha(uint8_t(s[0])) || s[0] == '_')) return false;
    for (char c : s) if (!(isalnum(uint8_t(c)) || c == '_')) return false;
    return true;
}

}  // namespace

SourceLoc Graph::locateString(const std::string& value, size_t textPos, const SourceLoc& fallback) const {
    const std::string needle = json(value).dump();
    size_t p = text.find(needle, textPos);
    if (p == std::string::npos) p = text.find(needle);
    if (p == std::string::npos) return fallback;
    return locAt(*this, p + 1);
}

SourceLoc Graph::locateKey(const std::string& key, size_t textPos, const SourceLoc& fallback) const {
    const std::string needle = json(key).dump();
    size_t p = text.find(needle, textPos);
    if (p == std::string::npos) return fallback;
    return locAt(*this, p);
}

Graph parseGraph(const std::string& text, const std::string& fileName) {
    Graph g;
    g.fileName = fileName;
    g.text = text;
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        // the byte position of the failure gives line and column
        SourceLoc l = locAt(g, e.byte > 0 ? e.byte - 1 : 0);
        std::string what = e.what();
        const size_t cut = what.find("syntax error");
        fail(l, "malformed JSON: " + (cut == std::string::npos ? what : what.substr(cut)));
    } catch (const json::out_of_range& e) {
        // A number beyond a double's range; the reader names its text but not where it is.
        std::string what = e.what();
        const size_t from = what.find("parsing '");
        std::string number = from == std::string::npos ? "" : what.substr(from + 9);
        if (!number.empty() && number.back() == '\'') number.pop_back();
        const size_t at = number.empty() ? std::string::npos : text.find(number);
        fail(locAt(g, at == std::string::npos ? 0 : at), "malformed JSON: number out of range" +
                                                             (number.empty() ? std::string() : ": " + number));
    }
    const SourceLoc top{fileName, 1, 1};
    if (!doc.is_object()) fail(top, "a graph file holds one JSON object with inputs, nodes and outputs");
    for (auto it = doc.begin(); it != doc.end(); ++it)
        if (it.key() != "inputs" && it.key() != "nodes" && it.key() != "outputs" && it.key() != "preview")
            fail(g.locateKey(it.key(), 0, top), "unknown section '" + it.key() + "' (expected inputs, nodes, outputs, preview)");

    size_t cursor = 0;
    if (doc.contains("inputs")) {
        if (!doc["inputs"].is_array()) fail(g.locateKey("inputs", 0, top), "'inputs' must be a list");
        cursor = text.find("\"inputs\"");
        for (const json& in : doc["inputs"]) {
            GraphInput gi;
            if (!in.is_object() || !in.contains("name") || !in["name"].is_string())
                fail(locAt(g, cursor), "every input needs a \"name\"");
            gi.name = in["name"].get<std::string>();
            gi.loc = g.locateString(gi.name, cursor, locAt(g, cursor));
            const size_t here = text.find(json(gi.name).dump(), cursor);
            if (here != std::string::npos) cursor = here;
            if (!validName(gi.name)) fail(gi.loc, "input name '" + gi.name + "' is not a name (letters, digits, _)");
            for (const GraphInput& o : g.inputs)
                if (o.name == gi.name) fail(gi.loc, "input '" + gi.name + "' is declared twice");
            if (!in.contains("id")) fail(gi.loc, "input '" + gi.name + "' needs an \"id\"");
            gi.id = readId(in["id"], "the input id", gi.loc);
            for (const GraphInput& o : g.inputs)
                if (o.id == gi.id) fail(gi.loc, "inputs '" + o.name + "' and '" + gi.name + "' have the same id " + std::to_string(gi.id));
            if (in.contains("type") && !in["type"].is_string()) fail(gi.loc, "input '" + gi.name + "' has a type that is not a name");
            const std::string type = in.value("type", std::string("float"));
            gi.type = findInputType(type);
            if (!gi.type) fail(gi.loc, "input '" + gi.name + "' has unknown type '" + type + "' (float, vec2, vec3, vec4, color, int, image, font, text)");
            gi.defaultWords = defaultWords(in.contains("default") ? in["default"] : json(), *gi.type, gi.loc, gi.name);
            readRange(in, gi);
            g.inputs.push_back(std::move(gi));
        }
    }
    if (!doc.contains("nodes") || !doc["nodes"].is_array() || doc["nodes"].empty())
        fail(top, "the graph needs a non-empty \"nodes\" list");
    cursor = text.find("\"nodes\"");
    for (const json& n : doc["nodes"]) {
        GraphNode gn;
        if (!n.is_object() || !n.contains("name") || !n["name"].is_string())
            fail(locAt(g, cursor), "every node needs a \"name\"");
        gn.name = n["name"].get<std::string>();
        const size_t here = text.find(json(gn.name).dump(), cursor);
        if (here != std::string::npos) cursor = here;
        gn.textPos = cursor;
        gn.loc = locAt(g, cursor + 1);
        for (const GraphNode& o : g.nodes)
            if (o.name == gn.name) fail(gn.loc, "node '" + gn.name + "' is declared twice");
        if (!n.contains("type") || !n["type"].is_string()) fail(gn.loc, "node '" + gn.name + "' needs a \"type\"");
        gn.type = n["type"].get<std::string>();
        if (n.contains("inputs")) {
            const json& ins = n["inputs"];
            if (!ins.is_array()) fail(gn.loc, "the inputs of node '" + gn.name + "' must be a list of node names");
            for (const json& i : ins) {
                if (!i.is_string()) fail(gn.loc, "the inputs of node '" + gn.name + "' must be node names");
                gn.inputs.push_back(i.get<std::string>());
            }
        }
        gn.fields = n;
        g.nodes.push_back(std::move(gn));
    }
    if (!doc.contains("outputs") || !doc["outputs"].is_array() || doc["outputs"].empty())
        fail(top, "the graph needs a non-empty \"outputs\" list");
    cursor = text.find("\"outputs\"");
    for (const json& o : doc["outputs"]) {
        GraphOutput go;
        if (!o.is_object() || !o.contains("node") || !o["node"].is_string())
            fail(locAt(g, cursor), "every output needs a \"node\"");
        go.node = o["node"].get<std::string>();
        const size_t here = text.find(json(go.node).dump(), cursor);
        if (here != std::string::npos) cursor = here + 1;
        go.loc = locAt(g, here == std::string::npos ? cursor : here + 1);
        if (!o.contains("id")) fail(go.loc, "the output of node '" + go.node + "' needs an \"id\"");
        go.id = readId(o["id"], "the output id", go.loc);
        for (const GraphOutput& p : g.outputs)
            if (p.id == go.id) fail(go.loc, "two outputs have the id " + std::to_string(go.id));
        if (o.contains("format") && !o["format"].is_string()) fail(go.loc, "the output's format must be a name (rgba8, l16, bc1, ...)");
        go.format = o.value("format", std::string("rgba8"));
        if (o.contains("mipmaps")) {
            const json& m = o["mipmaps"];
            if (!m.is_number_integer() || m.get<int64_t>() < 0 || m.get<int64_t>() > 15)
                fail(go.loc, "mipmaps must be 0 (the full chain) to 15");
            go.mipmaps = uint32_t(m.get<int64_t>());
        }
        g.outputs.push_back(std::move(go));
    }
    if (doc.contains("preview")) {
        const SourceLoc at = g.locateKey("preview", 0, top);
        const json& p = doc["preview"];
        if (!p.is_object()) fail(at, "'preview' must be an object naming output nodes (color, normal, roughness, metallic, height)");
        const size_t from = text.find("\"preview\"");
        for (auto it = p.begin(); it != p.end(); ++it) {
            const std::string& key = it.key();
            const SourceLoc kl = g.locateKey(key, from == std::string::npos ? 0 : from, at);
            if (!it->is_string()) fail(kl, "preview '" + key + "' must be a name");
            const std::string value = it->get<std::string>();
            if (key == "shape") {
                if (value != "sphere" && value != "plane") fail(kl, "preview shape '" + value + "' is neither sphere nor plane");
            } else if (key == "color" || key == "normal" || key == "roughness" || key == "metallic" || key == "height") {
                bool found = false;
                for (const GraphOutput& o : g.outputs) found = found || o.node == value;
                if (!found) fail(kl, "preview " + key + " '" + value + "' is not the node of an output");
            } else {
                fail(kl, "unknown preview field '" + key + "' (color, normal, roughness, metallic, height, shape)");
            }
            g.preview[key] = value;
        }
    }
    return g;
}

}  // namespace morva::authoring
