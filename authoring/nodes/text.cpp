// Writer of text nodes: a string drawn with a TrueType font over a uniform colour or over the node's
// one input, grey (type 34) or colour (35).
//   { "name": "sign", "type": "text", "size": 512, "text": "EXIT", "font_file": "DejaVuSans-Bold.ttf",
//     "text_size": 0.3, "position": [0, 0.1], "align": "centre", "color": [1, 1, 1, 1],
//     "background": [0.1, 0.4, 0.1, 1] }
// "font_file" is a TrueType file stored in the package (relative to the graph file), "face" its face
// index in a collection. "font" names a graph input of type font, whose file the host pushes when
// rendering; with both, "font_file" is the default used until the host pushes one. "text" may hold
// line breaks ("\n"); "text_input" names a graph input of type text (the host sets a pointer to its
// zero-terminated 32-bit code points), and "text" is then its default. "text_size" is the height
// from ascent to descent as a fraction of the output, "position" moves the first line's origin from
// the centre (fractions of the output), "matrix" maps the text (2 x 2, column-major), "align" is
// "left", "centre" or "right" (or an expression giving 0, 1 or 2), "wrap" repeats text past an edge
// from the other edge (true, "horizontal", "vertical").
// With an input, the text is drawn over that image instead of "background".
#include <fstream>
#include <iterator>

#include "node_fields.h"

namespace morva::authoring {
namespace {

// The key a font file is registered under: MurmurHash3 (x86, 32-bit, seed 0) of its bytes, the same
// key a host's push of the same file gets.
uint32_t fontKey(const std::vector<uint8_t>& f) {
    const uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
    uint32_t h = 0;
    const size_t blocks = f.size() / 4;
    auto mix = [&](uint32_t k) {
        k *= c1;
        k = (k << 15) | (k >> 17);
        return k * c2;
    };
    for (size_t i = 0; i < blocks; ++i) {
        uint32_t k;
        std::memcpy(&k, f.data() + 4 * i, 4);
        h ^= mix(k);
        h = (h << 13) | (h >> 19);
        h = h * 5 + 0xe6546b64;
    }
    uint32_t k = 0;
    const uint8_t* tail = f.data() + 4 * blocks;
    switch (f.size() & 3) {
    case 3: k ^= uint32_t(tail[2]) << 16; [[fallthrough]];
    case 2: k ^= uint32_t(tail[1]) << 8; [[fallthrough]];
    case 1: k ^= tail[0]; h ^= mix(k);
    }
    h ^= uint32_t(f.size());
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

// UTF-8 to code points; false on a malformed sequence.
bool decodeUtf8(const std::string& s, std::vector<uint32_t>& out) {
    for (size_t i = 0; i < s.size();) {
        const uint8_t b = uint8_t(s[i]);
        const int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + size_t(n) > s.size()) return false;
        uint32_t cp = n == 1 ? b : b & (0x7F >> n);
        for (int k = 1; k < n; ++k) {
            const uint8_t c = uint8_t(s[i + size_t(k)]);
            if ((c >> 6) != 2) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
        out.push_back(cp);
        i += size_t(n);
    }
    return true;
}

bool readFile(const std::string& path, std::vector<uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

class TextWriter final : public NodeWriter {
public:
    const char* typeName() const override { return "text"; }

    void write(NodeWriteContext& ctx, NodeRecord& out) const override {
        ctx.allowOnly({"format", "size", "text", "text_input", "font", "font_file", "face", "text_size", "position",
                       "matrix", "align", "color", "background", "wrap"});
        const bool grey = readGreyFormat(ctx, "text");
        const std::string& name = ctx.node().name;
        const size_t inputs = ctx.node().inputs.size();
        if (inputs > 1) ctx.fail("inputs", "text node '" + name + "' reads at most one node, its background");
        if (inputs == 1 && ctx.has("background"))
            ctx.fail("background", "text node '" + name + "' is drawn over its input; it takes no \"background\"");
        if (!ctx.has("font") && !ctx.has("font_file"))
            ctx.fail("", "text node '" + name + "' needs a \"font_file\" (a TrueType file) or a \"font\" input");

        // The text.
        std::vector<uint32_t> codes;
        if (ctx.has("text")) {
            const auto& t = ctx.fields()["text"];
            if (!t.is_string()) ctx.fail("text", "the text of node '" + name + "' is a string");
            if (!decodeUtf8(t.get<std::string>(), codes)) ctx.fail("text", "the text of node '" + name + "' is not UTF-8");
        }
        uint32_t textSlot = 0;
        const bool textFromInput = ctx.has("text_input");
        if (textFromInput) {
            if (!ctx.fields()["text_input"].is_string()) ctx.fail("text_input", "'text_input' names a graph input of type text");
            textSlot = ctx.bindTextInput("text_input", ctx.fields()["text_input"].get<std::string>());
        }
        uint32_t face = 0;
        if (ctx.has("face")) face = uint32_t(readNumber(ctx, "face", ctx.fields()["face"], "the face index", 0, 65535));

        // The font file, stored as its key, its length and its bytes.
        std::vector<uint8_t> fontBlob;
        if (ctx.has("font_file")) {
            const auto& f = ctx.fields()["font_file"];
            if (!f.is_string()) ctx.fail("font_file", "'font_file' is the path of a TrueType font file");
            const std::string given = f.get<std::string>();
            const std::string path = !given.empty() && given[0] == '/' ? given : ctx.graphFolder() + "/" + given;
            std::vector<uint8_t> bytes;
            if (!readFile(path, bytes)) ctx.fail("font_file", "cannot read '" + path + "'");
            if (bytes.size() < 12 || bytes.size() > (size_t(1) << 30))
                ctx.fail("font_file", "'" + path + "' is not a font file the engine takes (12 bytes to 1 GiB)");
            const uint32_t tag = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
            if (tag == 0x4F54544F)  // "OTTO"
                ctx.fail("font_file", "'" + path + "' has charstring outlines; the engine draws TrueType (glyf) outlines");
            if (tag != 0x00010000 && tag != 0x74727565 && tag != 0x74746366)  // 1.0, "true", "ttcf"
                ctx.fail("font_file", "'" + path + "' is not a TrueType font file");
            putWord(fontBlob, fontKey(bytes));
            putWord(fontBlob, uint32_t(bytes.size()));
            fontBlob.insert(fontBlob.end(), bytes.begin(), bytes.end());
        }
        uint32_t fontSlot = 0;
        const bool fromInput = ctx.has("font");
        if (fromInput) {
            if (!ctx.fields()["font"].is_string()) ctx.fail("font", "'font' names a graph input of type font");
            fontSlot = ctx.bindFontInput("font", ctx.fields()["font"].get<std::string>());
        }

        const SizeField size = ctx.size();
        const bool image = inputs == 1;
        const ParamWords background = image ? ParamWords{} : ctx.param("background", grey ? Type::Float : Type::Vec4);
        const ParamWords colour = ctx.param("color", grey ? Type::Float : Type::Vec4);
        const ParamWords matrix = ctx.param("matrix", Type::Vec4);
        const ParamWords position = ctx.param("position", Type::Vec2);
        const ParamWords textSize = ctx.param("text_size", Type::Float);
        uint32_t alignment = 0, alignRoutine = 0;
        if (ctx.has("align")) {
            const auto& a = ctx.fields()["align"];
            const std::string s = a.is_string() ? a.get<std::string>() : "";
            if (s == "left") alignment = 0;
            else if (s == "centre" || s == "center") alignment = 1;
            else if (s == "right") alignment = 2;
            else if (a.is_string()) {
                alignment = 3;
                alignRoutine = ctx.compileExpression("align", s, Type::Float);
            } else {
                ctx.fail("align", "'align' of node '" + name + "' is \"left\", \"centre\", \"right\" or an expression");
            }
        }
        uint32_t wrap = 0;
        if (ctx.has("wrap")) {
            const auto& w = ctx.fields()["wrap"];
            if (w.is_boolean()) wrap = w.get<bool>() ? 3 : 0;
            else if (w == "horizontal") wrap = 1;
            else if (w == "vertical") wrap = 2;
            else if (w == "both") wrap = 3;
            else ctx.fail("wrap", "'wrap' is true, false, \"horizontal\", \"vertical\" or \"both\"");
        }

        std::vector<uint8_t>& r = out.bytes;
        r.push_back(grey ? 34 : 35);
        r.push_back(size.sizeByte);
        // byte 2: computed size (bit 0); no header values, format selector 0, flags 0
        r.push_back(size.computed ? 1 : 0);
        // byte 3: background tag (3 = the input), text colour, matrix and position tags
        r.push_back(uint8_t((image ? 3 : background.tag) << 6 | colour.tag << 4 | matrix.tag << 2 | position.tag));
        // byte 4: wrap, font from the input's slots, text from the input's slots, alignment, size tag
        r.push_back(uint8_t(wrap | (fromInput ? 4 : 0) | (textFromInput ? 8 : 0) | alignment << 4 | textSize.tag << 6));
        // byte 5: a default font (bit 0) and a default text (bit 1) follow the word stream
        const bool defaultFont = fromInput && !fontBlob.empty(), defaultText = textFromInput && !codes.empty();
        r.push_back(uint8_t((defaultFont ? 1 : 0) | (defaultText ? 2 : 0)));
        putU16(r, face);
        uint32_t textData = 0;
        if (!codes.empty()) {
            std::vector<uint8_t> text;
            putWord(text, uint32_t(codes.size()));
            for (uint32_t c : codes) putWord(text, c);
            textData = ctx.addData(text);
        }
        if (textFromInput) {
            putWord(r, textSlot);
        } else if (codes.empty()) {
            putWord(r, 0);
        } else {
            out.dataRefs.push_back(r.size());
            putWord(r, textData);
        }
        uint32_t fontData = 0;
        if (!fontBlob.empty()) fontData = ctx.addData(fontBlob);
        if (fromInput) {
            putWord(r, fontSlot);
        } else {
            out.dataRefs.push_back(r.size());
            putWord(r, fontData);
        }
        if (size.computed) putWord(r, size.routine);
        if (image) putWord(r, ctx.nodeIndex(ctx.node().inputs[0]));
        for (const ParamWords* p : {&background, &colour, &matrix, &position, &textSize})
            for (uint32_t w : p->words) putWord(r, w);
        if (alignment == 3) putWord(r, alignRoutine);
        if (defaultFont) {
            out.dataRefs.push_back(r.size());
            putWord(r, fontData);
        }
        if (defaultText) {
            out.dataRefs.push_back(r.size());
            putWord(r, textData);
        }
        out.dynamicSize = size.computed;
        out.inputReferences = image ? 1 : 0;
    }
};

const TextWriter kText;

}  // namespace

const NodeWriter& textNodeWriter() { return kText; }

}  // namespace morva::authoring
