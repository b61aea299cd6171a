// Writer of pattern scatter nodes: an element tree written as nested JSON objects.
//   { "name": "pebbles", "type": "pattern", "format": "grey", "size": 512, "roughness": 0.6,
//     "tree": {"quad": null, "each": {"repeat": "8 + depth", "each":
//               {"quad": {"shape": "bell", "size": "0.2 + hashf(seed, 1) * 0.2", "rotation": "hashf(seed, 2)",
//                         "position": "vec2(hashf(seed, 3), hashf(seed, 4)) - 0.5"}}}}}
// Elements: {"quad": PATTERN or null, "children": [4 elements or null] | "each": element},
// {"repeat": count, "first": element, "each": element}, {"select": "expr", "of": [elements]},
// {"if": "expr", "then": element, "else": element}. Pattern fields are literals or expressions of
// px py repeat side level depth seed and the graph inputs.
//
// The tree lies in the package's data section with offsets of its own, and computed pattern blocks
// are 64-byte results assembled from several routines; both need the package writer's linked data,
// raw code and pattern-routine services. Without them the writer says so instead of writing a tree.
#include <cmath>
#include <cstring>
#include <map>

#include "node_writer.h"

namespace morva::authoring {
namespace {

using nlohmann::json;

constexpr int MaxNesting = 48;       // the engine stops deeper paths
constexpr size_t MaxImages = 256;    // the engine draws pattern images 0..255

const char* const kShapeNames[15] = {"square", "disc",     "paraboloid", "bell",     "gaussian",
                                     "sharp_bell", "pyramid", "soft_box", "ramp",    "rings",
                                     "half_bell", "cushion", "crescent",   "capsule", "cone"};

uint32_t floatBits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

template <class C>
constexpr bool kHasTreeServices = requires(C& c, const std::vector<uint8_t>& b, const std::vector<size_t>& r) {
    c.addLinkedData(b, r);
    c.compilePatternRoutine(std::string(), std::string(), Type::Float);
    c.addCode(b);
    c.nextCodeOffset();
};

}  // namespace

// Whether this build's package writer gives node writers what element trees need.
bool patternTreesSupported() { return kHasTreeServices<NodeWriteContext>; }

namespace {

// One lane group of a pattern block: which lanes, and the literal or the expression for them.
struct LaneField {
    const char* key;
    int lane;
    int lanes;  // 1, 2, 3 or 4
};
const LaneField kLaneFields[] = {
    {"colour", 0, 0}, {"opacity", 3, 1}, {"extent", 4, 2}, {"offset", 6, 2},
    {"size", 8, 0},   {"rotation", 10, 1}, {"param", 11, 1}, {"position", 12, 2},
};

Type laneType(int lanes) {
    return lanes == 1 ? Type::Float : lanes == 2 ? Type::Vec2 : lanes == 3 ? Type::Vec3 : Type::Vec4;
}

template <class C>
class TreeWriter {
public:
    TreeWriter(C& ctx, bool colour, size_t images) : ctx_(ctx), colour_(colour), images_(images) {}

    // Writes the element and gives its position in the blob (0 for null).
    uint32_t element(const json& e, int nesting) {
        if (e.is_null()) return 0;
        if (!e.is_object()) fail("every element of the tree is an object (quad, repeat, select or if) or null");
        if (nesting >= MaxNesting) fail("the tree nests more than 48 elements on one path; the engine would stop there");
        if (e.contains("quad")) return quad(e, nesting);
        if (e.contains("repeat")) return repeat(e, nesting);
        if (e.contains("select")) return select(e, nesting);
        if (e.contains("if")) return branch(e, nesting);
        fail("an element names one of quad, repeat, select or if");
    }

    std::vector<uint8_t> blob = std::vector<uint8_t>(16, 0);  // no element at position 0
    std::vector<size_t> refs;

private:
    C& ctx_;
    bool colour_;
    size_t images_;

    [[noreturn]] void fail(const std::string& m) const { ctx_.fail("tree", "pattern node '" + ctx_.node().name + "': " + m); }

    static void allow(const json& e, std::initializer_list<const char*> keys, TreeWriter& w) {
        for (auto it = e.begin(); it != e.end(); ++it) {
            bool ok = false;
            for (const char* k : keys) ok |= it.key() == k;
            if (!ok) w.fail("'" + it.key() + "' is not a field of this element");
        }
    }

    uint32_t put(uint32_t w) {
        const uint32_t at = uint32_t(blob.size());
        for (int k = 0; k < 4; ++k) blob.push_back(uint8_t(w >> (8 * k)));
        return at;
    }
    void ref(uint32_t target) {
        const uint32_t at = put(target);
        if (target) refs.push_back(at);
    }
    void align16() {
        while (blob.size() % 16) blob.push_back(0);
    }
    uint32_t head(uint8_t b0, uint8_t b2, uint8_t b3) {
        const uint32_t at = uint32_t(blob.size());
        blob.insert(blob.end(), {b0, 0, b2, b3});
        return at;
    }

    uint32_t routine(const json& v, Type want) {
        if (!v.is_string()) fail("expected an expression");
        return ctx_.compilePatternRoutine("tree", v.template get<std::string>(), want);
    }

    // ---- quadrants and their patterns ----

    uint32_t quad(const json& e, int nesting) {
        allow(e, {"quad", "children", "each"}, *this);
        if (e.contains("children") && e.contains("each")) fail("a quad has \"children\" (four) or \"each\" (one for all four), not both");
        uint8_t desc = 0, number = 0, tag = 0;
        uint32_t word1 = 0;
        const json& p = e["quad"];
        if (!p.is_null()) pattern(p, desc, number, tag, word1);
        uint32_t kids[4] = {0, 0, 0, 0};
        if (e.contains("each")) {
            desc |= 8;
            kids[0] = element(e["each"], nesting + 1);
        } else if (e.contains("children")) {
            const json& c = e["children"];
            if (!c.is_array() || c.size() != 4) fail("\"children\" of a quad is a list of four elements (null for none)");
            for (int i = 0; i < 4; ++i) kids[i] = element(c[i], nesting + 1);
        }
        const uint32_t at = head(uint8_t(tag << 2), desc, number);
        if (tag == 1) ref(word1);
        else put(word1);
        for (int i = 0; i < (desc & 8 ? 1 : 4); ++i) ref(kids[i]);
        if (desc & 8)
            for (int i = 1; i < 4; ++i) put(0);
        return at;
    }

    void pattern(const json& p, uint8_t& desc, uint8_t& number, uint8_t& tag, uint32_t& word1) {
        if (!p.is_object()) fail("a quad's pattern is an object (or null for none)");
        allow(p, {"shape", "image", "blend", "sampling", "colour", "color", "opacity", "extent", "offset", "size",
                  "rotation", "param", "position"}, *this);
        const bool shape = p.contains("shape"), image = p.contains("image");
        if (shape == image) fail("a pattern has a \"shape\" or an \"image\"");
        uint32_t mode = 0;
        const std::string blend = p.contains("blend") && p["blend"].is_string() ? p["blend"].template get<std::string>() : "add";
        if (blend == "max" || blend == "over") {
            if (blend == "max" && colour_) fail("\"max\" blends grey patterns only (colour ones use \"over\")");
            if (blend == "over" && !colour_) fail("\"over\" composites colour patterns only (grey ones use \"max\")");
            mode |= 1;
        } else if (blend != "add") {
            fail("\"blend\" is \"add\", \"max\" (grey) or \"over\" (colour)");
        }
        float lanes[16] = {1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0};
        std::vector<std::pair<LaneField, uint32_t>> computed;  // lane group, routine
        if (shape) {
            desc = 1;
            const json& s = p["shape"];
            int n = -1;
            if (s.is_number_integer()) n = s.template get<int>();
            if (s.is_string())
                for (int i = 0; i < 15; ++i)
                    if (s.template get<std::string>() == kShapeNames[i]) n = i;
            if (n < 0 || n > 14) {
                std::string names;
                for (const char* k : kShapeNames) names += (names.empty() ? "" : ", ") + std::string(k);
                fail("unknown shape (shapes: " + names + ", or 0..14)");
            }
            number = uint8_t(n);
            if (p.contains("sampling")) fail("\"sampling\" belongs to image patterns");
        } else {
            desc = 2;
            if (images_ == 0) fail("an image pattern needs the node's \"images\"");
            const json& im = p["image"];
            if (im.is_number_integer()) {
                const int64_t i = im.template get<int64_t>();
                if (i < 0 || size_t(i) >= images_) fail("\"image\" names one of the node's " + std::to_string(images_) + " images (0..)");
                number = uint8_t(i);
            } else if (im.is_string()) {
                desc |= 4;  // lane 14: the number, clamped to the last image by the engine
                computed.push_back({LaneField{"image", 14, 1}, routine(im, Type::Int)});
            } else {
                fail("\"image\" is an index into \"images\" or an int expression");
            }
            const std::string s = p.contains("sampling") && p["sampling"].is_string() ? p["sampling"].template get<std::string>() : "mipmap";
            if (s == "linear") mode |= 4;
            else if (s == "nearest") mode |= 8;
            else if (s != "mipmap") fail("\"sampling\" is \"mipmap\" (default), \"linear\" or \"nearest\"");
        }
        desc |= uint8_t(mode << 4);
        const bool colourKey = p.contains("colour"), colorKey = p.contains("color");
        if (colourKey && colorKey) fail("\"colour\" and \"color\" are the same field");
        for (LaneField f : kLaneFields) {
            std::string key = f.key;
            if (key == "colour" && colorKey) key = "color";
            if (!p.contains(key)) continue;
            const json& v = p[key];
            if (key == "colour" || key == "color") {
                // An expression is a vec3 beside an opacity, else a vec4.
                f.lanes = v.is_array() ? int(v.size()) : p.contains("opacity") ? 3 : 4;
                if (v.is_array() && f.lanes != 3 && f.lanes != 4) fail("a colour is [r, g, b] or [r, g, b, a]");
                if (f.lanes == 4 && p.contains("opacity")) fail("a four-lane colour already holds the opacity");
            }
            if (key == "size") f.lanes = v.is_array() ? 2 : 1;
            if (v.is_string() && key == "size") {
                // A size expression is a vec2 (two sides) or a float (both).
                try {
                    const uint32_t r = routine(v, Type::Vec2);
                    f.lanes = 2;
                    computed.push_back({f, r});
                } catch (const CompileError& e) {
                    if (std::string(e.what()).find("gives a float") == std::string::npos) throw;
                    computed.push_back({f, routine(v, Type::Float)});
                }
                continue;
            }
            if (v.is_string()) {
                computed.push_back({f, routine(v, laneType(f.lanes))});
                continue;
            }
            std::vector<float> vals;
            if (v.is_number()) vals.push_back(v.template get<float>());
            else if (v.is_array())
                for (const json& x : v) {
                    if (!x.is_number()) fail("'" + key + "' is numbers or an expression");
                    vals.push_back(x.template get<float>());
                }
            else fail("'" + key + "' is numbers or an expression");
            if (int(vals.size()) != f.lanes) fail("'" + key + "' has " + std::to_string(f.lanes) + " numbers");
            for (int i = 0; i < f.lanes; ++i) {
                if (!std::isfinite(vals[size_t(i)])) fail("'" + key + "' must be finite");
                lanes[f.lane + i] = vals[size_t(i)];
            }
            // One number for the size scales both sides.
            if (key == "size") lanes[9] = lanes[8];
        }
        if (computed.empty()) {
            static const float kDefault[16] = {1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0};
            if (memcmp(lanes, kDefault, sizeof lanes) == 0) {
                tag = 0;
                return;
            }
            tag = 1;
            align16();
            word1 = uint32_t(blob.size());
            const auto* b = reinterpret_cast<const uint8_t*>(lanes);
            blob.insert(blob.end(), b, b + 64);
            return;
        }
        tag = 2;
        word1 = blockRoutine(lanes, computed);
    }

    // Machine code of a routine that starts from the literal lanes, calls each field's routine and
    // copies its lanes in, then leaves all 16 lanes in the call block's result. Microsoft x64: rbx
    // and rsi keep the two arguments across the calls; 32 bytes of home space, then the 64-byte block.
    uint32_t blockRoutine(const float* lanes, const std::vector<std::pair<LaneField, uint32_t>>& computed) {
        std::vector<uint8_t> c;
        auto b = [&](std::initializer_list<uint8_t> x) { c.insert(c.end(), x); };
        auto imm = [&](uint32_t v) {
            for (int k = 0; k < 4; ++k) c.push_back(uint8_t(v >> (8 * k)));
        };
        const uint32_t at = ctx_.nextCodeOffset();
        b({0x53, 0x56, 0x48, 0x83, 0xEC, 0x68, 0x48, 0x89, 0xCB, 0x48, 0x89, 0xD6});  // push rbx, rsi; sub rsp, 0x68; mov rbx, rcx; mov rsi, rdx
        for (int i = 0; i < 16; ++i) {
            b({0xC7, 0x44, 0x24, uint8_t(0x20 + 4 * i)});  // mov dword [rsp + 0x20 + 4i], imm32
            imm(floatBits(lanes[i]));
        }
        for (const auto& [f, offset] : computed) {
            b({0x48, 0x89, 0xD9, 0x48, 0x89, 0xF2, 0xE8});  // mov rcx, rbx; mov rdx, rsi; call rel32
            imm(offset - (at + uint32_t(c.size()) + 4));
            for (int j = 0; j < f.lanes; ++j) {
                b({0x8B, 0x46, uint8_t(0x20 + 4 * j)});                 // mov eax, [rsi + 0x20 + 4j]
                b({0x89, 0x44, 0x24, uint8_t(0x20 + 4 * (f.lane + j))});  // mov [rsp + 0x20 + 4 lane], eax
            }
            if (f.lane == 8 && f.lanes == 1) b({0x89, 0x44, 0x24, uint8_t(0x20 + 4 * 9)});  // one size, both sides
        }
        for (int i = 0; i < 16; ++i) {
            b({0x8B, 0x44, 0x24, uint8_t(0x20 + 4 * i)});  // mov eax, [rsp + 0x20 + 4i]
            b({0x89, 0x46, uint8_t(0x20 + 4 * i)});        // mov [rsi + 0x20 + 4i], eax
        }
        b({0x48, 0x83, 0xC4, 0x68, 0x5E, 0x5B, 0xC3});  // add rsp, 0x68; pop rsi; pop rbx; ret
        const uint32_t placed = ctx_.addCode(c);
        if (placed != at) fail("internal: the block routine moved");
        return at;
    }

    // ---- control elements ----

    uint32_t repeat(const json& e, int nesting) {
        allow(e, {"repeat", "first", "each"}, *this);
        const json& n = e["repeat"];
        int64_t count = -1;
        uint32_t countRoutine = 0;
        bool computedCount = false;
        if (n.is_number_integer()) {
            count = n.template get<int64_t>();
            if (count < 0) fail("a repeat count is not negative");
            if (count > 255) {
                // Larger literal counts come from a routine.
                computedCount = true;
                countRoutine = ctx_.compilePatternRoutine("tree", std::to_string(count) + ".0", Type::Float);
            }
        } else if (n.is_string()) {
            computedCount = true;
            countRoutine = routine(n, Type::Float);
        } else {
            fail("\"repeat\" is a count (an integer) or a float expression giving it");
        }
        const uint32_t first = e.contains("first") ? element(e["first"], nesting + 1) : 0;
        const uint32_t each = e.contains("each") ? element(e["each"], nesting + 1) : 0;
        const uint32_t at = head(uint8_t((3 << 5) | (computedCount ? 0x10 : 0)), 0, computedCount ? 0 : uint8_t(count));
        ref(first);
        ref(each);
        put(countRoutine);
        return at;
    }

    uint32_t select(const json& e, int nesting) {
        allow(e, {"select", "of"}, *this);
        if (!e.contains("of") || !e["of"].is_array() || e["of"].empty() || e["of"].size() > 255)
            fail("a select picks from \"of\", a list of 1 to 255 elements");
        const uint32_t r = routine(e["select"], Type::Float);
        std::vector<uint32_t> kids;
        for (const json& k : e["of"]) kids.push_back(element(k, nesting + 1));
        const uint32_t at = head(2 << 5, 0, uint8_t(kids.size()));
        put(r);
        for (uint32_t k : kids) ref(k);
        return at;
    }

    uint32_t branch(const json& e, int nesting) {
        allow(e, {"if", "then", "else"}, *this);
        const uint32_t r = routine(e["if"], Type::Int);
        const uint32_t yes = e.contains("then") ? element(e["then"], nesting + 1) : 0;
        const uint32_t no = e.contains("else") ? element(e["else"], nesting + 1) : 0;
        const uint32_t at = head(1 << 5, 0, 0);
        ref(no);
        ref(yes);
        put(r);
        return at;
    }

public:
    // A switch whose two children are both `root`: its routine leaves the node's seed in the aux word.
    uint32_t seeded(uint32_t root, uint32_t seedRoutine) {
        const uint32_t at = head(1 << 5, 0, 0);
        ref(root);
        ref(root);
        put(seedRoutine);
        return at;
    }
};

class PatternNodeWriter final : public NodeWriter {
public:
    const char* typeName() const override { return "pattern"; }

    std::vector<std::string> inputNames(const GraphNode& n) const override {
        std::vector<std::string> names = n.inputs;
        for (const char* key : {"images", "background_image"}) {
            if (!n.fields.contains(key)) continue;
            const json& v = n.fields[key];
            if (v.is_string()) names.push_back(v.get<std::string>());
            if (v.is_array())
                for (const json& x : v)
                    if (x.is_string()) names.push_back(x.get<std::string>());
        }
        return names;
    }

    void write(NodeWriteContext& ctx, NodeRecord& out) const override { writeWith(ctx, out); }

private:
    template <class C>
    void writeWith(C& ctx, NodeRecord& out) const {
        ctx.allowOnly({"format", "size", "tree", "images", "background", "background_image", "roughness", "intensity",
                       "canvas", "clip", "wrap", "seed"});
        if constexpr (!kHasTreeServices<C>) {
            ctx.fail("tree", "pattern node '" + ctx.node().name +
                                 "': this compiler cannot place element trees yet (it lacks linked data and pattern routines)");
        } else {
            bool grey = false;
            if (ctx.has("format")) {
                const auto& f = ctx.fields()["format"];
                const std::string s = f.is_string() ? f.template get<std::string>() : "";
                if (s == "grey" || s == "gray" || s == "l16") grey = true;
                else if (s != "colour" && s != "color" && s != "rgba8")
                    ctx.fail("format", "the format of a pattern node is \"grey\" or \"colour\"");
            }
            std::vector<std::string> images;
            if (ctx.has("images")) {
                const json& v = ctx.fields()["images"];
                if (!v.is_array()) ctx.fail("images", "\"images\" is a list of node names");
                for (const json& x : v) {
                    if (!x.is_string()) ctx.fail("images", "\"images\" is a list of node names");
                    images.push_back(x.template get<std::string>());
                }
                if (images.size() > MaxImages) ctx.fail("images", "a pattern node draws at most 256 images");
            }
            if (!ctx.node().inputs.empty())
                ctx.fail("inputs", "a pattern node reads \"images\" and \"background_image\"; it has no other inputs");
            const bool bgImage = ctx.has("background_image");
            if (bgImage && ctx.has("background")) ctx.fail("background", "a pattern node has a background colour or a background image");

            const SizeField size = ctx.size();
            TreeWriter<C> tree(ctx, !grey, images.size());
            uint32_t root = ctx.has("tree") ? tree.element(ctx.fields()["tree"], 1) : 0;
            if (root && ctx.has("seed")) {
                const json& s = ctx.fields()["seed"];
                if (!s.is_string() && !s.is_number_integer()) ctx.fail("seed", "\"seed\" is an integer or an int expression");
                const std::string src = s.is_string() ? s.template get<std::string>() : std::to_string(s.template get<int64_t>());
                root = tree.seeded(root, ctx.compileAuxRoutine("seed", src, Type::Int));
            }
            // The tree's own offsets are positions in its blob; placed as linked data they become
            // package offsets, and so does the record's root word.
            const uint32_t rootOffset = root ? ctx.addLinkedData(tree.blob, tree.refs) + root : 0;

            const ParamWords rough = ctx.param("roughness", Type::Float);
            const ParamWords inten = ctx.param("intensity", Type::Float);
            const ParamWords canvas = ctx.param("canvas", Type::Vec4);
            const ParamWords clip = ctx.param("clip", Type::Vec4);
            ParamWords bg;
            if (ctx.has("background")) bg = ctx.param("background", grey ? Type::Float : Type::Vec4);
            uint8_t wrap = 3;
            if (ctx.has("wrap")) {
                const json& w = ctx.fields()["wrap"];
                const std::string s = w.is_string() ? w.template get<std::string>() : w.is_boolean() ? (w.template get<bool>() ? "both" : "none") : "";
                if (s == "both") wrap = 3;
                else if (s == "x") wrap = 1;
                else if (s == "y") wrap = 2;
                else if (s == "none") wrap = 0;
                else ctx.fail("wrap", "\"wrap\" is \"both\" (default), \"x\", \"y\" or \"none\"");
            }

            std::vector<uint8_t>& r = out.bytes;
            r.push_back(grey ? 8 : 9);
            r.push_back(size.sizeByte);
            r.push_back(0);
            // byte 3: wrap, intensity tag, background mode (3 = image), roughness tag
            r.push_back(uint8_t(wrap | (inten.tag << 2) | ((bgImage ? 3 : bg.tag) << 4) | (rough.tag << 6)));
            // byte 4: clip on, no list A, computed size, clip tag, canvas tag
            r.push_back(uint8_t((clip.tag ? 1 : 0) | (size.computed ? 4 : 0) | (clip.tag << 3) | (canvas.tag << 5)));
            r.push_back(0);
            r.push_back(uint8_t(images.size()));
            r.push_back(uint8_t(images.size() >> 8));
            if (root) out.dataRefs.push_back(r.size());
            putWord(r, rootOffset);
            if (size.computed) putWord(r, size.routine);
            for (const std::string& im : images) putWord(r, ctx.nodeIndex(im));
            if (bgImage) {
                const json& v = ctx.fields()["background_image"];
                if (!v.is_string()) ctx.fail("background_image", "\"background_image\" names a node");
                putWord(r, ctx.nodeIndex(v.template get<std::string>()));
            } else {
                // A grey literal is one word; a colour one four.
                for (uint32_t w : bg.words) putWord(r, w);
            }
            for (const ParamWords* p : {&rough, &inten, &canvas, &clip})
                for (uint32_t w : p->words) putWord(r, w);
            out.dynamicSize = size.computed;
            out.inputReferences = uint32_t(images.size() + (bgImage ? 1 : 0));
        }
    }
};

const PatternNodeWriter kPattern;

}  // namespace

const NodeWriter& patternNodeWriter() { return kPattern; }

}  // namespace morva::authoring
