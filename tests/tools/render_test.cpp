// The subcommands end to end through the shared library: graph files compiled and rendered with
// --set values, every output kind written, packages built and described, and failures reported in
// words with the engine's result code.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "commands.h"
#include "host.h"
#include "image_readers.h"
#include "image_writers.h"
#include "platform/platform.h"
#include "support/package_builder.h"
#include "tools/tool_fixture.h"

using namespace morva::tool;
using morva::tool::test::get32;

namespace {

const char* const kGraph = R"({
  "inputs": [ {"name": "tint", "id": 5, "type": "color", "default": [1, 0.5, 0.25, 1]},
              {"name": "level", "id": 9, "type": "float", "default": 0.5} ],
  "nodes": [
    {"name": "bg", "type": "uniform", "size": [64, 32], "color": "tint"},
    {"name": "grey", "type": "uniform", "format": "grey", "size": 32, "color": "level"}
  ],
  "outputs": [
    {"id": 1, "node": "bg", "format": "rgba8", "mipmaps": 1},
    {"id": 2, "node": "grey", "format": "l16", "mipmaps": 1},
    {"id": 3, "node": "bg", "format": "bc1"},
    {"id": 4, "node": "bg", "format": "rgba32f", "mipmaps": 1}
  ]
})";

struct Subcommands : morva::tool::test::ScratchDir {
    std::string out, err;

    // Runs f with two memory streams standing in for stdout and stderr.
    template <class F>
    int capture(F f) {
        char *o = nullptr, *e = nullptr;
        size_t on = 0, en = 0;
        FILE* fo = open_memstream(&o, &on);
        FILE* fe = open_memstream(&e, &en);
        const int rc = f(fo, fe);
        fclose(fo);
        fclose(fe);
        out.assign(o, on);
        err.assign(e, en);
        free(o);
        free(e);
        return rc;
    }
    RenderOptions options(const std::string& input) {
        RenderOptions o;
        o.input = input;
        o.outputDir = path("out");
        o.quiet = true;
        return o;
    }
    int render(const RenderOptions& o) {
        return capture([&](FILE* fo, FILE* fe) { return runRender(o, fo, fe); });
    }
};

}  // namespace

TEST_F(Subcommands, RenderWritesEveryOutputByGraphNameWithSetValues) {
    writeAll(path("g.json"), kGraph);
    RenderOptions o = options(path("g.json"));
    o.sets = {"tint=0.2,0.4,1,1", "#1=0.25"};
    o.threads = 1;
    o.budget = 1u << 20;
    ASSERT_EQ(render(o), 0) << err;
    EXPECT_EQ(out, path("out/bg_1.png") + "\n" + path("out/grey.png") + "\n" + path("out/bg_3.dds") + "\n" +
                       path("out/bg_4.exr") + "\n");
    LoadedImage img;
    std::string error;
    ASSERT_TRUE(readImageFile(path("out/bg_1.png"), img, error)) << error;
    EXPECT_EQ(img.width, 64u);
    EXPECT_EQ(img.height, 32u);
    ASSERT_EQ(img.hostFormat, 0);
    EXPECT_NEAR(img.pixels[0], 51, 1);
    EXPECT_NEAR(img.pixels[1], 102, 1);
    EXPECT_EQ(img.pixels[2], 255);
    EXPECT_EQ(img.pixels[3], 255);
    ASSERT_TRUE(readImageFile(path("out/grey.png"), img, error)) << error;
    ASSERT_EQ(img.hostFormat, 28);
    uint16_t g;
    memcpy(&g, img.pixels.data(), 2);
    EXPECT_NEAR(g, 16384, 300);
    // BC1, 64 x 32, full chain of 7 levels: 1024 + 256 + 64 + 16 + 8 + 8 + 8 bytes after the header
    const std::vector<uint8_t> dds = readAll(path("out/bg_3.dds"));
    ASSERT_EQ(dds.size(), 128u + 1384u);
    EXPECT_EQ(get32(dds, 28), 7u);
}

TEST_F(Subcommands, FileKindCanBeChosen) {
    writeAll(path("g.json"), kGraph);
    RenderOptions o = options(path("g.json"));
    o.fileKind = FileKind::Dds;
    ASSERT_EQ(render(o), 0) << err;
    EXPECT_EQ(readAll(path("out/bg_1.dds")).size(), 128u + 64 * 32 * 4);
    EXPECT_EQ(readAll(path("out/bg_4.dds")).size(), 128u + 64 * 32 * 16);
    // PNG cannot hold the float and block outputs: the others are still written, the exit code says 1
    o.fileKind = FileKind::Png;
    EXPECT_EQ(render(o), 1);
    EXPECT_NE(err.find("output bg_3 (#2, id 3)"), std::string::npos) << err;
    EXPECT_NE(err.find("2 of 4 outputs not written"), std::string::npos) << err;
}

// Packages built for SSE2 and for SSE4.1 say so in their trailer and render the same bytes (the
// programs use noise, floors and selects: the forms the levels emit differently).
TEST_F(Subcommands, BuildLevelsAreDeclaredAndRenderAlike) {
    if (!(morva::cpuFeatures() & morva::CpuSse41)) GTEST_SKIP() << "no SSE4.1 here";
    const std::string graph = path("levels.json");
    writeAll(graph, R"json({
  "nodes": [
    {"name": "n", "type": "pixel", "format": "grey", "size": 64,
     "program": "let v = floor(y * 9.5) % 2; select(fract(x * 7) < 0.5, fbm(x * 8, y * 8, 5), v * cellular(x * 5, y * 5))"},
    {"name": "c", "type": "pixel", "format": "colour", "size": 64,
     "program": "vec4(value(x * 30, y * 30), gradient(x * 3, -y * 3) * 0.5 + 0.5, float(hash2(int(x * 64), 3) & 255) / 255, 1)"}
  ],
  "outputs": [ {"id": 1, "node": "n", "format": "l16", "mipmaps": 1}, {"id": 2, "node": "c", "format": "rgba32f", "mipmaps": 1} ]
})json");
    std::vector<uint8_t> images[2];
    for (uint8_t level : {0, 1}) {
        SCOPED_TRACE(int(level));
        const std::string pkg = path("b" + std::to_string(level) + ".mpk");
        ASSERT_EQ(capture([&](FILE*, FILE* fe) { return runBuild(graph, pkg, fe, false, level); }), 0) << err;
        const std::vector<uint8_t> b = readAll(pkg);
        ASSERT_GE(b.size(), 8u);
        const uint32_t outputs = uint32_t(b[2] | b[3] << 8);
        const size_t nodesAt = 4 + 12 * size_t(outputs);
        ASSERT_GE(b.size(), nodesAt + 4);
        const size_t trailer = 8 + 12 * size_t(outputs) + 4 * size_t(get32(b, nodesAt));
        ASSERT_GT(b.size(), trailer + 1);
        EXPECT_EQ(b[trailer + 1], level);
        RenderOptions o = options(pkg);
        o.fileKind = FileKind::Dds;
        ASSERT_EQ(render(o), 0) << err;
        for (const auto& e : std::filesystem::directory_iterator(path("out"))) {
            const std::vector<uint8_t> f = readAll(e.path().string());
            images[level].insert(images[level].end(), f.begin(), f.end());
            std::filesystem::remove(e.path());
        }
    }
    ASSERT_FALSE(images[0].empty());
    EXPECT_TRUE(images[0] == images[1]);
}

TEST_F(Subcommands, BuildThenInfoAndRenderThePackageByIdentifier) {
    writeAll(path("g.json"), kGraph);
    ASSERT_EQ(capture([&](FILE*, FILE* fe) { return runBuild(path("g.json"), path("g.mpk"), fe); }), 0) << err;
    ASSERT_EQ(capture([&](FILE* fo, FILE* fe) { return runInfo(path("g.mpk"), fo, fe); }), 0) << err;
    EXPECT_NE(out.find("engine: SSE2 6.1.0"), std::string::npos) << out;
    EXPECT_NE(out.find("2 inputs, 4 outputs"), std::string::npos) << out;
    EXPECT_NE(out.find("#0 id 5 vec4 = 1,0.5,0.25,1"), std::string::npos) << out;
    EXPECT_NE(out.find("#1 id 9 float = 0.5"), std::string::npos) << out;
    EXPECT_NE(out.find("#2 id 3 64x32 bc1 full chain, no result"), std::string::npos) << out;

    RenderOptions o = options(path("g.mpk"));
    o.sets = {"5=0,0,0,1"};
    ASSERT_EQ(render(o), 0) << err;
    LoadedImage img;
    std::string error;
    ASSERT_TRUE(readImageFile(path("out/1.png"), img, error)) << error;  // named by identifier
    EXPECT_EQ(img.pixels[0], 0);
    // a package has no input names
    o.sets = {"tint=1,1,1,1"};
    EXPECT_EQ(render(o), 1);
    EXPECT_NE(err.find("does not name its inputs"), std::string::npos) << err;
    // --size only rewrites graph files
    o.sets.clear();
    o.size = std::make_pair(32u, 32u);
    EXPECT_EQ(render(o), 1);
    EXPECT_NE(err.find("--size"), std::string::npos) << err;
}

TEST_F(Subcommands, SizeOptionReplacesLiteralNodeSizes) {
    writeAll(path("g.json"), kGraph);
    RenderOptions o = options(path("g.json"));
    o.size = std::make_pair(128u, 16u);
    ASSERT_EQ(render(o), 0) << err;
    LoadedImage img;
    std::string error;
    ASSERT_TRUE(readImageFile(path("out/grey.png"), img, error)) << error;
    EXPECT_EQ(img.width, 128u);
    EXPECT_EQ(img.height, 16u);
}

TEST_F(Subcommands, FailuresAreReportedInWords) {
    writeAll(path("g.json"), kGraph);
    writeAll(path("junk.mpk"), std::string(256, 'x'));
    writeAll(path("bad.json"), R"({"nodes": [{"name": "a", "type": "nonsense"}], "outputs": [{"id": 1, "node": "a"}]})");
    writeAll(path("notadir"), "");
    struct Case { std::string input; std::vector<std::string> sets, images; std::string dir, expect; };
    const Case cases[] = {
        {path("junk.mpk"), {}, {}, "", "morvaHandleInit: the file is not a package (its first word is wrong) (PackageBadMarker, 2)"},
        {path("absent.mpk"), {}, {}, "", "cannot open"},
        {path("bad.json"), {}, {}, "", "nonsense"},
        {path("g.json"), {"nosuch=1"}, {}, "", "the graph has no input named 'nosuch'"},
        {path("g.json"), {"#7=1"}, {}, "", "there is no input #7 (the package has 2 inputs)"},
        {path("g.json"), {"77=1"}, {}, "", "there is no input with identifier 77"},
        {path("g.json"), {"tint=1,2"}, {}, "", "a vec4 input takes 4 numbers, '1,2' gives 2"},
        {path("g.json"), {"level=x"}, {}, "", "'x' is not a finite number"},
        {path("g.json"), {}, {"tint=" + path("g.json")}, "", "is a vec4 input, not an image input"},
        {path("g.json"), {}, {}, path("notadir"), "exists and is not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expect);
        RenderOptions o = options(c.input);
        o.sets = c.sets;
        o.images = c.images;
        if (!c.dir.empty()) o.outputDir = c.dir;
        EXPECT_EQ(render(o), 1);
        EXPECT_NE(err.find(c.expect), std::string::npos) << err;
    }
    EXPECT_EQ(capture([&](FILE* fo, FILE* fe) { return runInfo(path("junk.mpk"), fo, fe); }), 1);
    EXPECT_NE(err.find("PackageBadMarker, 2"), std::string::npos) << err;
    EXPECT_EQ(capture([&](FILE*, FILE* fe) { return runBuild(path("bad.json"), path("x.mpk"), fe); }), 1);
    EXPECT_NE(err.find("bad.json:1:"), std::string::npos) << err;
}

TEST_F(Subcommands, ImageInputsReachTheBitmapNode) {
    // A colour bitmap node of 16 x 16 reading image input id 8 (value slot 16), one RGBA8 output.
    morva::test::PackageBuilder p;
    std::vector<uint8_t> node = morva::test::PackageBuilder::node(33, 0x44, 0x08, {0});
    morva::test::PackageBuilder::put32(node, 4, 16);
    p.nodes.push_back(node);
    p.outputs = {{1, uint16_t((0 << 4) | 1), 0, 0}};
    p.inputs = {{5, 16, 8, {0}}, {0, 18, 9, {}}};
    p.initialValues.assign(16, 0);
    p.inputReferenceCount = 0;
    const std::vector<uint8_t> bytes = p.bytes();
    writeAll(path("b.mpk"), std::string(bytes.begin(), bytes.end()));

    std::vector<uint8_t> pixels(16 * 16 * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) { pixels[i] = 10; pixels[i + 1] = 200; pixels[i + 2] = 30; pixels[i + 3] = 255; }
    std::string error;
    ASSERT_TRUE(writePng(path("in.png"), ImageView{pixels.data(), 16, 16, 64, 4, Sample::U8}, error)) << error;

    RenderOptions o = options(path("b.mpk"));
    o.images = {"8=" + path("in.png")};
    ASSERT_EQ(render(o), 0) << err;
    LoadedImage img;
    ASSERT_TRUE(readImageFile(path("out/1.png"), img, error)) << error;
    ASSERT_EQ(img.pixels.size(), pixels.size());
    EXPECT_EQ(img.pixels, pixels);

    // the float input is not an image input; a missing file is named
    o.images = {"#1=" + path("in.png")};
    EXPECT_EQ(render(o), 1);
    EXPECT_NE(err.find("is a float input, not an image input"), std::string::npos) << err;
    o.images = {"8=" + path("nothing.png")};
    EXPECT_EQ(render(o), 1);
    EXPECT_NE(err.find("nothing.png"), std::string::npos) << err;
}

TEST_F(Subcommands, OutputFileNamesStayInsideTheOutputDirectory) {
    struct Case { const char* name; const char* stem; };
    for (const Case& c : {Case{"bg", "bg"}, Case{"../up", "_.._up"}, Case{"/abs/x", "_abs_x"}, Case{".hidden", "_.hidden"},
                          Case{"a b\\c", "a_b_c"}, Case{"", "7"}, Case{"n-1.v2", "n-1.v2"}})
        EXPECT_EQ(safeFileStem(c.name, 7), c.stem) << c.name;
    // a graph whose node names would climb out of the directory
    writeAll(path("g.json"), R"({"nodes": [{"name": "../escape", "type": "uniform", "size": 16, "color": [1, 0, 0, 1]}],
                                 "outputs": [{"id": 1, "node": "../escape"}, {"id": 2, "node": "../escape", "format": "l8"}]})");
    ASSERT_EQ(render(options(path("g.json"))), 0) << err;
    EXPECT_EQ(out, path("out/_.._escape_1.png") + "\n" + path("out/_.._escape_2.png") + "\n");
    EXPECT_FALSE(std::filesystem::exists(path("escape_1.png")));
}

TEST_F(Subcommands, OutputsNotDeliveredAreCountedAndNamed) {
    // Only the first of two outputs is rendered; the second has no result to take.
    morva::test::PackageBuilder p;
    p.nodes.push_back(morva::test::PackageBuilder::node(13, 0x44, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    p.outputs = {{1, uint16_t(1), 0, 0}, {2, uint16_t(12 << 4 | 1), 0, 0}};
    p.inputReferenceCount = 0;
    Host host;
    std::string error;
    ASSERT_TRUE(host.open(nullptr, error)) << error;
    ASSERT_TRUE(host.load(p.bytes(), nullptr, error)) << error;
    const uint32_t first = 0;
    ASSERT_EQ(morvaHandlePushOutputs(host.handle(), 0, &first, 1, nullptr), MorvaSuccess);
    ASSERT_TRUE(host.renderNow(error)) << error;
    std::filesystem::create_directory(path("out"));
    RenderOptions o = options("unused");
    const int failures = capture([&](FILE* fo, FILE* fe) { return writeDeliveredOutputs(host, o, {"a", "b"}, fo, fe); });
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(out, path("out/a.png") + "\n");
    EXPECT_NE(err.find("output b (#1, id 2) was not delivered (OutputNotReady, 18)"), std::string::npos) << err;
    // taken once: a second collection finds nothing waiting
    EXPECT_EQ(capture([&](FILE* fo, FILE* fe) { return writeDeliveredOutputs(host, o, {"a", "b"}, fo, fe); }), 2);
}
