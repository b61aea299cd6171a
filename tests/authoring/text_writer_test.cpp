// The text node's writer: graphs with text nodes compile into packages the engine renders (literal
// text with a stored font, a font input with its stored default, a background node), and bad fields
// are refused with a message naming them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/font_fixtures.h"
#include "morva/morva.h"
#include "package_writer.h"

namespace morva::authoring {
namespace {

const std::string kSans = test::kDejaVuSans;

struct Rendered {
    MorvaContext* ctx = nullptr;
    MorvaHandle* h = nullptr;
    std::vector<uint8_t> package;
    uint8_t* block = nullptr;
    explicit Rendered(const std::string& graph) {
        package = compileGraph(graph, "/tmp/text_writer_test.json");
        block = static_cast<uint8_t*>(aligned_alloc(16, (package.size() + 15) & ~size_t(15)));
        memcpy(block, package.data(), package.size());
        EXPECT_EQ(morvaContextInit(&ctx), MorvaSuccess);
        EXPECT_EQ(morvaHandleInit(&h, ctx, block, package.size(), nullptr), MorvaSuccess);
    }
    ~Rendered() {
        if (h) morvaHandleRelease(h);
        if (ctx) morvaContextRelease(ctx);
        free(block);
    }
    // Output id 1 as 16-bit grey values.
    std::vector<uint16_t> grey() {
        std::vector<uint16_t> px;
        uint32_t output = 0;
        EXPECT_EQ(morvaHandlePushOutputs(h, 0, &output, 1, nullptr), MorvaSuccess);
        EXPECT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
        MorvaOutputResult r{};
        EXPECT_EQ(morvaHandleGetOutputs(h, 0, 0, 1, &r), MorvaSuccess);
        if (!r.buffer) return px;
        const uint16_t* p = static_cast<const uint16_t*>(r.buffer);
        px.assign(p, p + size_t(r.width) * r.height);
        morvaContextTextureRelease(ctx, &r);
        return px;
    }
};

// "I" on a 128 x 128 grey output: its stem lies around (72, 50).
std::string graphWith(const std::string& inputs, const std::string& textFields, const std::string& extraNodes = "") {
    return R"({"inputs": [)" + inputs + R"(], "nodes": [)" + extraNodes +
           R"({"name": "t", "type": "text", "format": "grey", "size": 128, "text": "I", "text_size": 0.5,
               "color": 1, )" + textFields + R"(}],
             "outputs": [{"id": 1, "node": "t", "format": "l16"}]})";
}

TEST(TextWriter, GraphsWithTextRenderThroughTheEngine) {
    {
        Rendered r(graphWith("", R"("font_file": ")" + kSans + R"(", "background": 0.25)"));
        std::vector<uint16_t> px = r.grey();
        ASSERT_EQ(px.size(), 128u * 128u);
        EXPECT_EQ(px[50 * 128 + 72], 65534);  // 15-bit values doubled
        EXPECT_EQ(px[5 * 128 + 5], uint16_t(2 * uint32_t(0.25f * 32767.0f + 0.5f)));
    }
    {
        // Over a background node.
        Rendered r(graphWith("", R"("font_file": ")" + kSans + R"(", "inputs": ["bg"])",
                             R"({"name": "bg", "type": "uniform", "format": "grey", "size": 128, "color": 0.5},)"));
        std::vector<uint16_t> px = r.grey();
        ASSERT_EQ(px.size(), 128u * 128u);
        EXPECT_EQ(px[50 * 128 + 72], 65534);
        EXPECT_EQ(px[5 * 128 + 5], uint16_t(2 * uint32_t(0.5f * 32767.0f + 0.5f)));
    }
}

TEST(TextWriter, AFontInputUsesItsDefaultUntilTheHostPushesAFont) {
    Rendered r(graphWith(R"({"name": "f", "id": 9, "type": "font"})",
                         R"("font": "f", "font_file": ")" + kSans + R"(")"));
    std::vector<uint16_t> px = r.grey();
    ASSERT_EQ(px.size(), 128u * 128u);
    EXPECT_EQ(px[50 * 128 + 72], 65534);
    // The fixture font has no "I": its glyph 0 is empty, so nothing is drawn.
    const std::vector<uint8_t> other = test::FontBuilder().build();
    struct {
        const uint8_t* file;
        uint32_t length, face;
    } value{other.data(), uint32_t(other.size()), 0};
    ASSERT_EQ(morvaHandlePushSetInput(r.h, 0, 0, 7, &value, nullptr), MorvaSuccess);
    px = r.grey();
    ASSERT_EQ(px.size(), 128u * 128u);
    EXPECT_EQ(px[50 * 128 + 72], 0);
}

TEST(TextWriter, ATextInputUsesItsDefaultUntilTheHostSetsText) {
    Rendered r(graphWith(R"({"name": "words", "id": 8, "type": "text"})",
                         R"("text_input": "words", "font_file": ")" + kSans + R"(")"));
    std::vector<uint16_t> px = r.grey();
    ASSERT_EQ(px.size(), 128u * 128u);
    EXPECT_EQ(px[50 * 128 + 72], 65534);  // the default "I"
    // The host's text: a full stop, which leaves the stem's place empty.
    static const uint32_t dot[] = {'.', 0};
    ASSERT_EQ(morvaHandlePushSetInput(r.h, 0, 0, 6, dot, nullptr), MorvaSuccess);
    px = r.grey();
    ASSERT_EQ(px.size(), 128u * 128u);
    EXPECT_EQ(px[50 * 128 + 72], 0);
    // An empty text is the host's too: nothing drawn, not the default.
    static const uint32_t empty[] = {0};
    ASSERT_EQ(morvaHandlePushSetInput(r.h, 0, 0, 6, empty, nullptr), MorvaSuccess);
    px = r.grey();
    ASSERT_EQ(px.size(), 128u * 128u);
    EXPECT_EQ(px[50 * 128 + 72], 0);
}

TEST(TextWriter, RefusesBadFields) {
    const std::string cff = "/tmp/text_writer_test_cff.otf";
    if (FILE* f = fopen(cff.c_str(), "wb")) {
        fwrite("OTTO\0\0\0\0\0\0\0\0\0\0\0\0", 1, 16, f);
        fclose(f);
    }
    const std::string sans = R"("font_file": ")" + kSans + R"(")";
    const struct {
        const char* name;
        std::string graph;
        const char* message;
    } cases[] = {
        {"no font", graphWith("", R"("background": 0)"), "needs a \"font_file\""},
        {"charstring outlines", graphWith("", R"("font_file": ")" + cff + R"(")"), "charstring outlines"},
        {"missing file", graphWith("", R"("font_file": "/nonexistent/x.ttf")"), "cannot read"},
        {"font input of another type", graphWith(R"({"name": "f", "id": 9, "type": "float"})", R"("font": "f")"),
         "not a font input"},
        {"font input with a default", graphWith(R"({"name": "f", "id": 9, "type": "font", "default": 1})", R"("font": "f")"),
         "has no default value"},
        {"background with an input", graphWith("", sans + R"(, "background": 0, "inputs": ["bg"])",
                                               R"({"name": "bg", "type": "uniform", "format": "grey", "size": 128},)"),
         "takes no \"background\""},
        {"text input of another type", graphWith(R"({"name": "w", "id": 9, "type": "int"})", sans + R"(, "text_input": "w")"),
         "not a text input"},
        {"text input with a default", graphWith(R"({"name": "w", "id": 9, "type": "text", "default": 1})", sans),
         "has no default value"},
        {"bad alignment", graphWith("", sans + R"(, "align": 3)"), "'align'"},
        {"bad wrap", graphWith("", sans + R"(, "wrap": "sideways")"), "'wrap'"},
        {"face out of range", graphWith("", sans + R"(, "face": 70000)"), "face index"},
        {"unknown field", graphWith("", sans + R"(, "kerning": false)"), "kerning"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            compileGraph(c.graph, "/tmp/text_writer_test.json");
            ADD_FAILURE() << "compiled";
        } catch (const CompileError& e) {
            EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
        }
    }
    remove(cff.c_str());
}

}  // namespace
}  // namespace morva::authoring
