// The graph file's fields for editors: an input's min, max and step and the "preview" section reach
// the tool, are checked with the file's line and column, and change nothing in the package.
#include <gtest/gtest.h>

#include "compile.h"
#include "tools/tool_fixture.h"

using namespace morva::tool;

namespace {

// Compiles small graph files and checks what comes back for an editor: ranges, the preview
// section, output names and the place of a fault. graphWith builds a text with two slots, one
// inside the first input and one for a preview section at the end. GraphFields writes a text to a
// scratch file before compiling, since compileGraphFile takes a path. The range and fault tests
// then read the GraphNames or the error text. The draft test calls the compiler directly so that
// it can pass options, and takes its expected package from a second file with the sizes written
// out.
std::string graphWith(const std::string& inputFields, const std::string& preview = "") {
    return "{\n\"inputs\": [{\"name\": \"k\", \"id\": 1, \"type\": \"float\", \"default\": 0.5" + inputFields +
           "},\n  {\"name\": \"n\", \"id\": 2, \"type\": \"int\", \"default\": 2},\n"
           "  {\"name\": \"photo\", \"id\": 3, \"type\": \"image\"}],\n"
           "\"nodes\": [{\"name\": \"base\", \"type\": \"pixel\", \"format\": \"grey\", \"size\": 32, \"program\": \"x * k + float(n)\"},\n"
           "  {\"name\": \"bump\", \"type\": \"normal_map\", \"size\": 32, \"inputs\": [\"base\"]}],\n"
           "\"outputs\": [{\"id\": 1, \"node\": \"base\", \"format\": \"l8\"}, {\"id\": 2, \"node\": \"bump\", \"format\": \"rgba8\"}]" +
           (preview.empty() ? "" : ",\n\"preview\": " + preview) + "\n}";
}

struct GraphFields : morva::tool::test::ScratchDir {
    bool compile(const std::string& text, std::vector<uint8_t>& bytes, GraphNames& names, std::string& errors) {
        writeAll(path("g.json"), text);
        return compileGraphFile(path("g.json"), bytes, errors, &names);
    }
};

TEST_F(GraphFields, RangesAndThePreviewSectionReachTheToolAndLeaveThePackageAsItWas) {
    std::vector<uint8_t> plain, marked;
    GraphNames plainNames, names;
    std::string errors;
    ASSERT_TRUE(compile(graphWith(""), plain, plainNames, errors)) << errors;
    ASSERT_TRUE(compile(graphWith(", \"min\": -1, \"max\": 3, \"step\": 0.25",
                                  R"({"color": "base", "normal": "bump", "height": "base", "shape": "sphere"})"),
                        marked, names, errors))
        << errors;
    // Equal byte for byte, so the ranges and the preview may travel only in GraphNames.
    EXPECT_EQ(plain, marked);
    ASSERT_EQ(names.inputInfo.size(), 3u);
    EXPECT_EQ(names.inputInfo[0].name, "k");
    EXPECT_EQ(names.inputInfo[0].type, "float");
    // An empty optional never equals a number, so this also proves that min was set. -1, 3 and
    // 0.25 are exact in binary and need no tolerance.
    EXPECT_EQ(names.inputInfo[0].min, -1.0);
    EXPECT_EQ(names.inputInfo[0].max, 3.0);
    EXPECT_EQ(names.inputInfo[0].step, 0.25);
    EXPECT_FALSE(names.inputInfo[1].min.has_value());
    EXPECT_EQ(names.inputInfo[2].type, "image");
    EXPECT_EQ(names.preview.at("normal"), "bump");
    EXPECT_EQ(names.preview.at("shape"), "sphere");
    ASSERT_EQ(names.outputNodes.size(), 2u);
    // Each entry pairs the output's id from the file with its node's name, in file order: entry 1
    // is id 2.
    EXPECT_EQ(names.outputNodes[1], std::make_pair(2u, std::string("bump")));
}

TEST_F(GraphFields, FaultsAreReportedWhereTheyAre) {
    struct Case {
        std::string fields, preview, message;
        int line;
    } cases[] = {
        {", \"min\": 2, \"max\": 1", "", "min above its max", 2},
        {", \"step\": 0", "", "step of input 'k' must be above 0", 2},
        {", \"step\": -1", "", "step of input 'k' must be above 0", 2},
        {", \"min\": \"low\"", "", "min of input 'k' must be a number", 2},
        {"", R"({"color": "nowhere"})", "preview color 'nowhere' is not the node of an output", 8},
        {"", R"({"shape": "cube"})", "preview shape 'cube' is neither sphere nor plane", 8},
        {"", R"({"glow": "base"})", "unknown preview field 'glow'", 8},
        {"", R"({"color": 3})", "preview 'color' must be a name", 8},
        {"", R"(["base"])", "'preview' must be an object", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Fresh for each case, so a message left by the case before cannot satisfy the searches
        // below.
        std::vector<uint8_t> bytes;
        GraphNames names;
        std::string errors;
        EXPECT_FALSE(compile(graphWith(c.fields, c.preview), bytes, names, errors));
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
        EXPECT_NE(errors.find("g.json:" + std::to_string(c.line) + ":"), std::string::npos) << errors;
    }
    // Ranges belong to number and vector inputs; an int input's bounds are whole numbers.
    const std::string onImage = "{\"inputs\": [{\"name\": \"p\", \"id\": 1, \"type\": \"image\", \"max\": 1}], "
                                "\"nodes\": [{\"name\": \"u\", \"type\": \"uniform\"}], \"outputs\": [{\"id\": 1, \"node\": \"u\"}]}";
    const std::string onInt = "{\"inputs\": [{\"name\": \"i\", \"id\": 1, \"type\": \"int\", \"step\": 0.5}], "
                              "\"nodes\": [{\"name\": \"u\", \"type\": \"uniform\"}], \"outputs\": [{\"id\": 1, \"node\": \"u\"}]}";
    // Each text is a single line, so here the message alone is checked.
    for (const auto& [text, message] : {std::pair{onImage, "only number and vector inputs take a range"},
                                        std::pair{onInt, "step of int input 'i' must be an integer"}}) {
        std::vector<uint8_t> bytes;
        GraphNames names;
        std::string errors;
        EXPECT_FALSE(compile(text, bytes, names, errors));
        EXPECT_NE(errors.find(message), std::string::npos) << errors;
    }
}

TEST_F(GraphFields, ADraftDividesLiteralSidesAndKeepsComputedOnes) {
    const std::string text = "{\"inputs\": [], \"nodes\": [{\"name\": \"a\", \"type\": \"uniform\", \"size\": [256, 64]},"
                             "{\"name\": \"b\", \"type\": \"uniform\", \"size\": 32}, {\"name\": \"c\", \"type\": \"uniform\", \"size\": \"vec2(128, 128)\"}],"
                             "\"outputs\": [{\"id\": 1, \"node\": \"a\"}, {\"id\": 2, \"node\": \"b\"}, {\"id\": 3, \"node\": \"c\"}]}";
    writeAll(path("d.json"), text);
    // With divisor 4, [256, 64] becomes [64,16], while 32 becomes 16 and not 8: the division does
    // not take that side below 16. A given size replaces the literals of both nodes before the
    // division, so 1024 x 512 gives 256 x 128 twice. Divisor 1 leaves the file's sizes.
    struct Case {
        std::optional<std::pair<uint32_t, uint32_t>> size;
        uint32_t divisor;
        std::string expected;
    } cases[] = {
        {std::nullopt, 4, "[64,16] 16"},
        {std::nullopt, 1, "[256,64] 32"},
        {std::make_pair(1024u, 512u), 4, "[256,128] [256,128]"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> divided, expected;
        std::string errors;
        CompileOptions options;
        options.size = c.size;
        options.sizeDivisor = c.divisor;
        ASSERT_TRUE(compileGraphFile(path("d.json"), divided, errors, nullptr, &options)) << errors;
        // The two sizes are split at the first space, so "[64,16] 16" gives "[64,16]" and "16". A
        // space inside the brackets would cut the first size in half.
        const size_t space = c.expected.find(' ');
        const std::string a = c.expected.substr(0, space), b = c.expected.substr(space + 1);
        // The same graph with the expected sizes as literals, compiled below without options. Node
        // `c` keeps its vec2 expression, so equal packages also prove that a computed size is left
        // alone.
        writeAll(path("e.json"), "{\"inputs\": [], \"nodes\": [{\"name\": \"a\", \"type\": \"uniform\", \"size\": " + a +
                                     "}, {\"name\": \"b\", \"type\": \"uniform\", \"size\": " + b +
                                     "}, {\"name\": \"c\", \"type\": \"uniform\", \"size\": \"vec2(128, 128)\"}],"
                                     "\"outputs\": [{\"id\": 1, \"node\": \"a\"}, {\"id\": 2, \"node\": \"b\"}, {\"id\": 3, \"node\": \"c\"}]}");
        ASSERT_TRUE(compileGraphFile(path("e.json"), expected, errors)) << errors;
        EXPECT_EQ(divided, expected) << c.expected;
    }
}

}  // namespace
