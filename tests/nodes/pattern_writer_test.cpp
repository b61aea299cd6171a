// Pattern graphs from the compiler to pixels: element trees written in graph files, literal and
// computed pattern fields, control elements, and the messages for trees the engine would misread.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "expr/ast.h"
#include "morva/morva.h"
#include "package_writer.h"
#include "support/package_builder.h"

namespace morva::authoring {
// Says whether the package writer can compile pattern trees. Each test in this file asks it first,
// through NEED_TREES, and is skipped when the answer is false.
bool patternTreesSupported();
}

using namespace morva;
using namespace morva::authoring;

namespace {

// Wraps a node in a complete graph. The node must be named "p", since the single output refers to
// it by that name. No test sets the input, so "gain" keeps its default 0.5, and the expected pixel
// values rely on that.
std::string graph(const std::string& node, const std::string& extra = "") {
    return R"J({"inputs": [{"name": "gain", "id": 1, "type": "float", "default": 0.5}], "nodes": [)J" + extra + node +
           R"J(], "outputs": [{"id": 1, "node": "p", "format": "l16", "mipmaps": 1}]})J";
}

struct Rendered {
    // Pixel (x, y) is at y * width + x. Stays empty when no output was delivered.
    std::vector<uint16_t> grey;  // 15-bit values, row-major
    uint32_t width = 0;
};

// Compiles the graph and runs it once in a context and handle of its own, so no state passes
// between two calls. The checks are EXPECT, not ASSERT, because a fatal assertion can't be used in
// a function that returns a value.
Rendered render(const std::string& text) {
    Rendered out;
    const std::vector<uint8_t> bytes = compileGraph(text, "pattern.json");
    test::AlignedBytes pkg(bytes);
    MorvaContext* ctx = nullptr;
    EXPECT_EQ(morvaContextInit(&ctx), MorvaSuccess);
    MorvaHandle* h = nullptr;
    EXPECT_EQ(morvaHandleInit(&h, ctx, pkg.data, pkg.size, nullptr), MorvaSuccess);
    uint32_t id = 0;  // output index 0, the only one
    EXPECT_EQ(morvaHandlePushOutputs(h, 0, &id, 1, nullptr), MorvaSuccess);
    EXPECT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
    MorvaOutputResult r{};
    EXPECT_EQ(morvaHandleGetOutputs(h, 0, id, 1, &r), MorvaSuccess);
    // Without a buffer the result keeps width 0 and no pixels, so tests assert the size before
    // they index into it.
    if (r.buffer) {
        out.width = r.width;
        const auto* p = static_cast<const uint16_t*>(r.buffer);
        // The 16-bit output holds the 15-bit value doubled, so the shift brings full white back to
        // 32767.
        for (size_t i = 0; i < size_t(r.width) * r.height; ++i) out.grey.push_back(uint16_t(p[i] >> 1));
        // Released only after the loop, because p points into this buffer.
        EXPECT_EQ(morvaContextTextureRelease(ctx, &r), MorvaSuccess);
    }
    // The handle was made from the context, so it goes first.
    EXPECT_EQ(morvaHandleRelease(h), MorvaSuccess);
    EXPECT_EQ(morvaContextRelease(ctx), MorvaSuccess);
    return out;
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would run on.
#define NEED_TREES()                                                                          \
    if (!patternTreesSupported()) GTEST_SKIP() << "the package writer lacks the tree services"

TEST(PatternWriter, LiteralPatternFillsItsSquare) {
    NEED_TREES();
    const Rendered r = render(graph(
        R"J({"name": "p", "type": "pattern", "format": "grey", "size": 32, "roughness": 0,
            "tree": {"quad": {"shape": "square", "opacity": 0.5, "size": 0.5}}})J"));
    ASSERT_EQ(r.width, 32u);
    // The square covers 0.25 to 0.75 of the canvas, pixels 8 to 23 each way. 0.5 * 32767 = 16383.5
    // is cut to 16383, not rounded up.
    EXPECT_EQ(r.grey[16 * 32 + 16], 16383);  // inside the centred half-size square
    EXPECT_EQ(r.grey[2 * 32 + 2], 0);        // outside it
}

TEST(PatternWriter, ComputedFieldsSeeTheSquareTheSeedAndTheInputs) {
    NEED_TREES();
    // Four quadrants, each filled with opacity = its centre's x times the graph input (0.5).
    const Rendered r = render(graph(
        R"J({"name": "p", "type": "pattern", "format": "grey", "size": 32, "roughness": 0,
            "tree": {"quad": null, "each": {"quad": {"shape": 0, "opacity": "px * gain"}}}})J"));
    ASSERT_EQ(r.width, 32u);
    // Column 4 lies in a left quadrant with centre x 0.25: 0.25 * 0.5 * 32767 = 4095.875, stored
    // as 4095. Column 28 lies in a right one, 0.75, and gives 12287.
    EXPECT_EQ(r.grey[4 * 32 + 4], uint16_t(0.25f * 0.5f * 32767.0f));
    EXPECT_EQ(r.grey[4 * 32 + 28], uint16_t(0.75f * 0.5f * 32767.0f));
    // A repeat of computed count with seed-driven positions puts something on the canvas, and the
    // same graph gives the same image.
    const std::string scatter = graph(
        R"J({"name": "p", "type": "pattern", "format": "grey", "size": 64, "seed": 99,
            "tree": {"repeat": "40 + 2 * float(depth)", "each": {"quad": {"shape": "disc", "opacity": 0.3,
                     "size": "0.05 + hashf(seed, 1) * 0.1", "rotation": "hashf(seed, 2)",
                     "position": "vec2(hashf(seed, 3), hashf(seed, 4)) - 0.5"}}}})J");
    const Rendered a = render(scatter), b = render(scatter);
    size_t lit = 0;
    for (uint16_t v : a.grey) lit += v != 0;
    // Two blank or undelivered images would also compare equal, so this makes the comparison below
    // meaningful.
    EXPECT_GT(lit, 100u);
    EXPECT_EQ(a.grey, b.grey);
}

TEST(PatternWriter, SelectAndIfPickByTheirExpressions) {
    NEED_TREES();
    const Rendered r = render(graph(
        R"J({"name": "p", "type": "pattern", "format": "grey", "size": 16, "roughness": 0,
            "tree": {"if": "int(gain * 2)", "then": {"select": "2.0", "of": [
                {"quad": {"shape": 0, "opacity": 0.1}}, {"quad": {"shape": 0, "opacity": 0.2}},
                {"quad": {"shape": 0, "opacity": 0.3}}]},
                     "else": {"quad": {"shape": 0, "opacity": 0.9}}}})J"));
    ASSERT_EQ(r.grey.size(), 256u);
    // int(0.5 * 2) is 1, so "then" is taken; selector 2.0 counts from zero and picks the third
    // quad, giving 9830. The other quads would give 3276, 6553 or 29490, so a wrong branch or
    // index shows up.
    EXPECT_EQ(r.grey[100], uint16_t(0.3f * 32767.0f));
}

TEST(PatternWriter, TreesTheEngineWouldMisreadAreErrors) {
    NEED_TREES();
    struct Case { const char* tree; const char* message; };
    // Each tree has to fail with a CompileError whose text contains the given fragment; the rest
    // of the wording is free to change.
    const Case cases[] = {
        {R"J({"quad": {"shape": "blob"}})J", "unknown shape"},
        {R"J({"quad": {"shape": 0, "blend": "over"}})J", "composites colour patterns only"},
        {R"J({"quad": {"image": 0}})J", "needs the node's \"images\""},
        {R"J({"quad": null, "children": [null, null, null]})J", "list of four"},
        {R"J({"repeat": -1, "each": null})J", "not negative"},
        {R"J({"select": "1.0", "of": []})J", "1 to 255"},
        {R"J({"quad": {"shape": 0, "colour": [1, 1, 1, 1], "opacity": 0.5}})J", "already holds the opacity"},
        {R"J({"quad": {"shape": 0, "size": [1, 2, 3]}})J", "has 2 numbers"},
        {R"J({"quad": {"shape": 0, "opacity": "nosuchname"}})J", "nosuchname"},
        {R"J({"wiggle": 1})J", "one of quad, repeat, select or if"},
    };
    for (const Case& c : cases) {
        const std::string text = graph(std::string(R"J({"name": "p", "type": "pattern", "format": "grey", "tree": )J") +
                                       c.tree + "}");
        try {
            compileGraph(text, "pattern.json");
            ADD_FAILURE() << "no error for " << c.tree;
        } catch (const CompileError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.tree << ": " << e.what();
        }
    }
    // A graph input named like an element value would shadow it in pattern routines.
    try {
        // Written out in full because graph() always names its input "gain".
        compileGraph(R"J({"inputs": [{"name": "seed", "id": 1, "type": "int", "default": 1}], "nodes": [
            {"name": "p", "type": "pattern", "format": "grey", "tree": {"quad": {"shape": 0, "opacity": "hashf(seed, 1)"}}}],
            "outputs": [{"id": 1, "node": "p"}]})J", "p.json");
        ADD_FAILURE() << "no error for an input named seed";
    } catch (const CompileError& e) {
        EXPECT_NE(std::string(e.what()).find("hides the pattern element's 'seed'"), std::string::npos) << e.what();
    }
    // Nesting past the engine's limit.
    std::string deep = R"J({"quad": {"shape": 0}})J";
    // Each pass wraps the text so far in one more repeat, ending with 60 repeats around a single
    // quad. The error must mention 48.
    for (int i = 0; i < 60; ++i) deep = R"J({"repeat": 1, "each": )J" + deep + "}";
    try {
        compileGraph(graph(R"J({"name": "p", "type": "pattern", "format": "grey", "tree": )J" + deep + "}"), "p.json");
        ADD_FAILURE() << "no error for a deep tree";
    } catch (const CompileError& e) {
        EXPECT_NE(std::string(e.what()).find("48"), std::string::npos) << e.what();
    }
}

}  // namespace
