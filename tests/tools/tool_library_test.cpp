// The C interface of libmorva_tool: every malformed call answered with an error and a message, and a
// compiled graph described as the tool names its inputs and files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "morva/morva_tool.h"
#include "tools/tool_fixture.h"

namespace {

using morva::tool::test::ScratchDir;

// Takes a message handed out by the library.
std::string taken(char* p) {
    std::string s = p ? p : "";
    morvaToolFree(p);
    return s;
}

const std::string kGraph = MORVA_SOURCE_DIR "/tests/tools/uniform_graph.json";

TEST(ToolLibrary, ACompiledGraphComesWithItsNamesAndFileStems) {
    void* bytes = nullptr;
    size_t size = 0;
    char* description = nullptr;
    char* error = nullptr;
    MorvaToolCompileOptions options{};
    options.width = options.height = 16;
    ASSERT_EQ(morvaToolCompileGraph(kGraph.c_str(), &options, &bytes, &size, &description, &error), 0);
    EXPECT_EQ(error, nullptr);
    EXPECT_GT(size, 64u);
    const std::string d = taken(description);
    EXPECT_NE(d.find(R"({"id":5,"name":"tint"})"), std::string::npos) << d;
    // two outputs of one node: told apart by identifier, as `morva render` names their files
    EXPECT_NE(d.find(R"({"id":1,"name":"bg_1","stem":"bg_1"})"), std::string::npos) << d;
    morvaToolFree(bytes);
}

TEST(ToolLibrary, MalformedCallsAreAnsweredWithAMessage) {
    void* bytes = nullptr;
    size_t size = 0;
    char* error = nullptr;
    struct Case {
        const char* path;
        uint32_t width, height;
        uint8_t cpu;
        const char* words;
    };
    const Case cases[] = {
        {"/nonexistent/graph.json", 0, 0, 0, "graph.json"},
        {kGraph.c_str(), 100, 100, 0, "power of two"},
        {kGraph.c_str(), 32, 0, 0, "power of two"},
        {kGraph.c_str(), 0, 0, 7, "cpuLevel 7"},
    };
    for (const Case& c : cases) {
        MorvaToolCompileOptions options{};
        options.width = c.width;
        options.height = c.height;
        options.cpuLevel = c.cpu;
        EXPECT_EQ(morvaToolCompileGraph(c.path, &options, &bytes, &size, nullptr, &error), 1) << c.words;
        EXPECT_NE(taken(error).find(c.words), std::string::npos) << c.words;
        error = nullptr;
    }
    EXPECT_EQ(morvaToolCompileGraph(nullptr, nullptr, &bytes, &size, nullptr, &error), 1);
    EXPECT_NE(taken(error).find("required"), std::string::npos);
    EXPECT_EQ(morvaToolCompileGraph(kGraph.c_str(), nullptr, nullptr, &size, nullptr, nullptr), 1);  // no message asked

    MorvaOutputResult result{};
    uint8_t pixels[16 * 16 * 4] = {};
    result.buffer = pixels;
    result.width = result.height = 16;
    result.mipmapCount = 1;
    char* written = nullptr;
    EXPECT_EQ(morvaToolWriteOutput("/tmp/x", &result, "tiff", 0, 1, &written, &error), 1);
    EXPECT_NE(taken(error).find("tiff"), std::string::npos);
    EXPECT_EQ(morvaToolWriteOutput("/tmp/x", &result, "png", 0, 12, &written, &error), 1);
    EXPECT_NE(taken(error).find("0..9"), std::string::npos);
    EXPECT_EQ(morvaToolWriteOutput(nullptr, &result, "png", 0, 1, &written, &error), 1);
    taken(error);
    result.buffer = nullptr;
    EXPECT_EQ(morvaToolWriteOutput("/tmp/x", &result, "png", 0, 1, &written, &error), 1);
    EXPECT_NE(taken(error).find("empty"), std::string::npos);
    EXPECT_EQ(written, nullptr);

    void* px = nullptr;
    uint32_t w, h;
    uint8_t format;
    EXPECT_EQ(morvaToolReadImage("/nonexistent.png", &px, &size, &w, &h, &format, &error), 1);
    EXPECT_FALSE(taken(error).empty());
    EXPECT_EQ(morvaToolReadImage("/nonexistent.png", nullptr, &size, &w, &h, &format, &error), 1);
    taken(error);
    EXPECT_EQ(px, nullptr);
}

using ToolLibraryFiles = ScratchDir;

TEST_F(ToolLibraryFiles, AnOutputIsWrittenAsTheToolWritesIt) {
    // a 16 x 16 grey output with two levels: a PNG of level 0, and with all levels one for level 1
    uint8_t pixels[16 * 16 + 8 * 8];
    for (size_t i = 0; i < sizeof pixels; ++i) pixels[i] = uint8_t(i);
    MorvaOutputResult result{};
    result.buffer = pixels;
    result.width = result.height = 16;
    result.outputFormat = 12;
    result.mipmapCount = 2;
    char* written = nullptr;
    char* error = nullptr;
    const std::string stem = path("grey");
    ASSERT_EQ(morvaToolWriteOutput(stem.c_str(), &result, "auto", 1, 9, &written, &error), 0) << taken(error);
    EXPECT_EQ(taken(written), stem + ".png\n" + stem + ".mip1.png\n");
    EXPECT_EQ(readAll(stem + ".png").size() > 8, true);
    ASSERT_EQ(morvaToolWriteOutput(stem.c_str(), &result, "dds", 0, 1, &written, &error), 0) << taken(error);
    EXPECT_EQ(taken(written), stem + ".dds\n");
    EXPECT_EQ(readAll(stem + ".dds").size(), 128u + sizeof pixels);

    void* px = nullptr;
    size_t size = 0;
    uint32_t w = 0, h = 0;
    uint8_t format = 0;
    ASSERT_EQ(morvaToolReadImage((stem + ".png").c_str(), &px, &size, &w, &h, &format, &error), 0) << taken(error);
    EXPECT_EQ(w, 16u);
    EXPECT_EQ(format, 12);
    ASSERT_EQ(size, 256u);
    EXPECT_EQ(memcmp(px, pixels, 256), 0);
    morvaToolFree(px);
}

}  // namespace
