// The example graphs compile, and each is the kind of graph it is meant to show: noise programs
// coloured by gradient maps, blends with masks, and grey outputs beside the colour one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "package_writer.h"

namespace morva::authoring {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Examples, EveryGraphCompilesAndUsesSeveralNodeTypes) {
    const fs::path dir = fs::path(MORVA_SOURCE_DIR) / "examples";
    int graphs = 0;
    bool blockCompressed = false, imageInput = false;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".json") continue;
        SCOPED_TRACE(entry.path().filename().string());
        ++graphs;
        const std::string text = readText(entry.path());
        std::vector<uint8_t> package;
        ASSERT_NO_THROW(package = compileGraph(text, entry.path().string()));
        EXPECT_EQ(package[0] | package[1] << 8, 0x4C89);

        const auto doc = nlohmann::json::parse(text);
        std::set<std::string> types;
        bool maskedBlend = false;
        for (const auto& n : doc["nodes"]) {
            types.insert(n["type"].get<std::string>());
            maskedBlend |= n["type"] == "blend" && n.contains("mask");
        }
        EXPECT_TRUE(types.count("pixel") && types.count("gradient_map") && types.count("blend"));
        EXPECT_GE(types.size(), 4u);
        EXPECT_TRUE(maskedBlend);
        bool colour = false, grey = false;
        for (const auto& o : doc["outputs"]) {
            const std::string f = o.value("format", std::string("rgba8"));
            colour |= f == "rgba8";
            grey |= f == "l8" || f == "l16";
            blockCompressed |= (f == "bc1" || f == "bc3") && o.value("mipmaps", 0) == 0;
        }
        EXPECT_TRUE(colour && grey);
        EXPECT_FALSE(doc["inputs"].empty());
        for (const auto& i : doc["inputs"]) imageInput |= i.value("type", std::string()) == "image";
    }
    EXPECT_GE(graphs, 6);
    EXPECT_TRUE(blockCompressed);
    EXPECT_TRUE(imageInput);
}

}  // namespace
}  // namespace morva::authoring
