// Packages written from graph files: every section where the loader looks for it, the routines of
// node parameters run from the package's own code section, and graph mistakes reported with places.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/image.h"
#include "package_writer.h"
#include "params/code_call.h"
#include "platform/platform.h"

namespace morva::authoring {
namespace {

uint16_t rd16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b.at(at) | b.at(at + 1) << 8); }
uint32_t rd32(const std::vector<uint8_t>& b, size_t at) { return uint32_t(rd16(b, at)) | uint32_t(rd16(b, at + 2)) << 16; }
float rdF(const std::vector<uint8_t>& b, size_t at) { uint32_t u = rd32(b, at); float f; std::memcpy(&f, &u, 4); return f; }

// The loader's reading of a package, written out from the format.
struct PackageReader {
    const std::vector<uint8_t>& b;
    uint32_t outputCount, nodeCount;
    size_t trailer;
    struct Input { uint8_t type; uint32_t slot, id; std::vector<uint32_t> deps; bool all; };
    std::vector<Input> inputs;

    explicit PackageReader(const std::vector<uint8_t>& bytes) : b(bytes) {
        outputCount = rd16(b, 2);
        nodeCount = rd32(b, 4 + 12 * outputCount);
        trailer = 8 + 12 * outputCount + 4 * nodeCount;
        size_t at = trailer + 36;
        for (uint32_t i = 0; i < inputCountField(); ++i) {
            Input in;
            const uint16_t tc = rd16(b, at);
            in.type = uint8_t(tc >> 12);
            const uint32_t n = tc & 0xFFF;
            in.all = n == 0xFFF;
            in.slot = rd16(b, at + 2);
            in.id = rd32(b, at + 4);
            at += 8;
            if (!in.all) for (uint32_t k = 0; k < n; ++k, at += 4) in.deps.push_back(rd32(b, at));
            inputs.push_back(in);
        }
    }
    uint32_t outputId(uint32_t i) const { return rd32(b, 4 + 12 * i); }
    uint16_t outputFormatWord(uint32_t i) const { return rd16(b, 4 + 12 * i + 4); }
    uint8_t outputFlags(uint32_t i) const { return b[4 + 12 * i + 6]; }
    uint32_t outputNode(uint32_t i) const { return rd32(b, 4 + 12 * i + 8); }
    uint32_t nodeOffset(uint32_t n) const { return rd32(b, 8 + 12 * outputCount + 4 * n); }
    uint32_t initialSize() const { return rd32(b, trailer + 4); }
    uint32_t initialOffset() const { return rd32(b, trailer + 8); }
    uint32_t codeSize() const { return rd32(b, trailer + 12); }
    uint32_t codeOffset() const { return rd32(b, trailer + 16); }
    uint32_t constantsSize() const { return rd32(b, trailer + 20); }
    uint32_t constantsOffset() const { return rd32(b, trailer + 24); }
    uint32_t inputReferenceCount() const { return rd32(b, trailer + 28); }
    uint32_t log2Slots() const { return b[trailer + 32]; }
    uint32_t inputCountField() const { return rd16(b, trailer + 34); }
};

// Runs routines from a package's code section as a handle would: an executable copy of the code,
// the constant data (aligned), a VariableArea started from the initial values.
struct PackageRunner {
    const PackageReader& pkg;
    ExecPages pages{};
    std::vector<uint8_t> constants;
    alignas(64) uint8_t area[4 * 1024 + 256] = {};
    CodeState state;
    explicit PackageRunner(const PackageReader& p) : pkg(p) {
        const std::vector<uint8_t>& b = p.b;
        EXPECT_TRUE(execPagesCreate(pages, b.data() + p.codeOffset(), p.codeSize()));
        constants.assign(b.begin() + p.constantsOffset(), b.begin() + p.constantsOffset() + p.constantsSize());
        constants.resize(constants.size() + 16);
        initVariableArea(area, b.data() + p.initialOffset(), p.initialSize());
        CodePackageView view{b.data(), nullptr, p.nodeCount, 1u << p.log2Slots()};
        initCodeState(state, view, static_cast<const uint8_t*>(pages.base), uint32_t(pages.size), constants.data(), area);
    }
    ~PackageRunner() { execPagesRelease(pages); }
    void setF(uint32_t slot, float v) { std::memcpy(area + 4 * slot, &v, 4); }
    void call(uint32_t offset) { ASSERT_TRUE(callPackageCode(state, offset)); }
    float lane(int k) const { return resultLane(state, k); }
};

const char* kGraph = R"J({
  "inputs": [
    {"name": "tint", "id": 3, "type": "color", "default": [1, 0.5, 0.25, 1]},
    {"name": "scale", "id": 7, "type": "float", "default": 2},
    {"name": "count", "id": 9, "type": "int", "default": 4}
  ],
  "nodes": [
    {"name": "tinted", "type": "uniform", "size": [64, 32], "color": "tint * vec4(scale, scale, 1, 1)"},
    {"name": "mask", "type": "uniform", "format": "grey", "size": "vec2(16 * scale, 64)", "color": 0.75},
    {"name": "black", "type": "uniform"},
    {"name": "grain", "type": "pixel", "format": "colour", "size": 16, "inputs": ["tinted", "mask"],
     "program": "sample(0, x, y) * sample(1, x, y).x + vec4(fbm(x * 4, y * 4, 3) * float(count))"}
  ],
  "outputs": [
    {"id": 20, "node": "grain", "format": "rgba8", "mipmaps": 1},
    {"id": 5, "node": "tinted", "format": "bc1"},
    {"id": 9, "node": "mask", "format": "l16", "mipmaps": 3}
  ]
})J";

TEST(PackageWriter, SectionsLieWhereTheLoaderReadsThem) {
    const std::vector<uint8_t> b = compileGraph(kGraph, "g.json");
    PackageReader p(b);
    EXPECT_EQ(rd16(b, 0), 0x4C89);
    ASSERT_EQ(p.outputCount, 3u);
    ASSERT_EQ(p.nodeCount, 4u);
    // outputs sorted by id; format word = mipmaps | host format << 4; dynamic size flagged
    const uint32_t ids[3] = {5, 9, 20}, formats[3] = {0x010, 0x1C3, 0x001}, nodes[3] = {0, 1, 3};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(p.outputId(i), ids[i]);
        EXPECT_EQ(p.outputFormatWord(i), formats[i]);
        EXPECT_EQ(p.outputNode(i), nodes[i]);
        EXPECT_EQ(p.outputFlags(i), i == 1 ? 0x80 : 0x00);
    }
    // trailer
    EXPECT_EQ(b[p.trailer], 1);
    EXPECT_NE(b[p.trailer + 1], 1);  // SSE2 code
    EXPECT_EQ(rd16(b, p.trailer + 2), 3);
    EXPECT_EQ(p.inputCountField(), 3u);
    EXPECT_EQ(p.inputReferenceCount(), 2u);
    EXPECT_EQ(p.log2Slots(), 3u);  // 6 value words -> 8 slots
    EXPECT_EQ(p.initialSize(), 24u);
    EXPECT_EQ(p.codeOffset() % 16, 0u);
    EXPECT_EQ(p.constantsOffset() % 16, 0u);
    EXPECT_EQ(p.constantsSize() % 16, 0u);
    EXPECT_LE(size_t(p.codeOffset()) + p.codeSize(), b.size());
    EXPECT_EQ(b.size() % 16, 0u);
    // input descriptors: type, value slot from 16, id, the nodes whose routines read the input
    ASSERT_EQ(p.inputs.size(), 3u);
    EXPECT_EQ(p.inputs[0].type, 3);
    EXPECT_EQ(p.inputs[0].slot, 16u);
    EXPECT_EQ(p.inputs[0].id, 3u);
    EXPECT_EQ(p.inputs[0].deps, (std::vector<uint32_t>{0}));
    EXPECT_EQ(p.inputs[1].type, 0);
    EXPECT_EQ(p.inputs[1].slot, 20u);
    EXPECT_EQ(p.inputs[1].deps, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(p.inputs[2].type, 4);
    EXPECT_EQ(p.inputs[2].slot, 21u);
    EXPECT_EQ(p.inputs[2].deps, (std::vector<uint32_t>{3}));
    // initial values: the defaults at their slots
    EXPECT_EQ(rdF(b, p.initialOffset()), 1.0f);
    EXPECT_EQ(rdF(b, p.initialOffset() + 12), 1.0f);
    EXPECT_EQ(rdF(b, p.initialOffset() + 16), 2.0f);
    EXPECT_EQ(rd32(b, p.initialOffset() + 20), 4u);
}

TEST(PackageWriter, UniformRecordsAndTheirRoutines) {
    const std::vector<uint8_t> b = compileGraph(kGraph, "g.json");
    PackageReader p(b);
    PackageRunner run(p);

    // colour uniform with an expression: type 13, size 64 x 32, tag 2, one code-offset word
    size_t r = p.nodeOffset(0);
    EXPECT_EQ(r % 4, 0u);
    EXPECT_EQ(b[r], 13);
    EXPECT_EQ(b[r + 1], 0x65);
    EXPECT_EQ(b[r + 2] & 3, 2);
    EXPECT_EQ(b[r + 2] & 0xFC, 0);
    EXPECT_EQ(b[r + 3], 0);
    run.call(rd32(b, r + 4));
    EXPECT_EQ(run.lane(0), 2.0f);
    EXPECT_EQ(run.lane(1), 1.0f);
    EXPECT_EQ(run.lane(2), 0.25f);
    EXPECT_EQ(run.lane(3), 1.0f);
    run.setF(20, 0.5f);  // the host sets scale = 0.5
    run.call(rd32(b, r + 4));
    EXPECT_EQ(run.lane(0), 0.5f);

    // grey uniform with a computed size: type 12, size routine word first, then one literal float
    r = p.nodeOffset(1);
    EXPECT_EQ(b[r], 12);
    EXPECT_EQ(b[r + 2] & 3, 1);
    EXPECT_EQ(b[r + 3], 0x80);
    EXPECT_EQ(rdF(b, r + 8), 0.75f);
    for (float scale : {2.0f, 8.0f, 100.0f}) {
        run.setF(20, scale);
        run.call(rd32(b, r + 4));
        // the engine rounds each lane half up to a log2 size
        const int lw = int(std::max(run.lane(0) + 0.5f, 0.5f)), lh = int(std::max(run.lane(1) + 0.5f, 0.5f));
        EXPECT_EQ(1 << lw, 1 << int(std::lround(std::log2(16 * scale)))) << scale;
        EXPECT_EQ(lh, 6);
    }

    // uniform with no colour: tag 0 and no word; 256 x 256
    r = p.nodeOffset(2);
    EXPECT_EQ(b[r], 13);
    EXPECT_EQ(b[r + 1], 0x88);
    EXPECT_EQ(b[r + 2] & 3, 0);
    EXPECT_EQ(p.nodeOffset(3), r + 4);
}

TEST(PackageWriter, PixelRecordListsItsInputsAndItsProgramSamplesThem) {
    const std::vector<uint8_t> b = compileGraph(kGraph, "g.json");
    PackageReader p(b);
    PackageRunner run(p);
    const size_t r = p.nodeOffset(3);
    EXPECT_EQ(b[r], 41);
    EXPECT_EQ(b[r + 1], 0x44);
    EXPECT_EQ(b[r + 2], 0x01);      // input list, no setup routine, literal size
    EXPECT_EQ(rd16(b, r + 8), 2);   // count at 8, then the references
    EXPECT_EQ(rd32(b, r + 12), 0u);
    EXPECT_EQ(rd32(b, r + 16), 1u);

    // input images: colour 64 x 32 filled (0.5, 1, 0, 1) as bytes, grey 16 x 16 at 16384
    std::vector<uint8_t> colour(64 * 32 * 4), grey(16 * 16 * 2);
    for (size_t i = 0; i < colour.size(); i += 4) colour[i] = 128, colour[i + 1] = 255, colour[i + 2] = 0, colour[i + 3] = 255;
    for (size_t i = 0; i < grey.size(); i += 2) grey[i] = 0x00, grey[i + 1] = 0x40;
    InputImageView views[2];
    fillImageView(views[0], colour.data(), nullptr, 6, 5);
    fillImageView(views[1], grey.data(), nullptr, 4, 4);
    const InputImageView* vp = views;
    std::memcpy(run.area + 4 * SlotImageViews, &vp, 8);
    run.setF(SlotPixelX, 0.5f / 16);
    run.setF(SlotPixelY, 0.5f / 16);
    run.call(rd32(b, r + 4));
    const float g = 16384.0f / 32767.0f;
    const float n = run.lane(3) - 255.0f / 255.0f * g;  // the noise term, equal in every lane
    EXPECT_NEAR(run.lane(0), 128.0f / 255.0f * g + n, 1e-6);
    EXPECT_NEAR(run.lane(1), g + n, 1e-6);
    EXPECT_NEAR(run.lane(2), n, 1e-6);
    EXPECT_GE(n, 0.0f);
    EXPECT_LE(n, 4.0f);
}

TEST(PackageWriter, PixelSetupRoutineHandsItsValueToEveryPixelCall) {
    const char* g = R"J({"inputs": [{"name": "count", "id": 1, "type": "int", "default": 5}],
      "nodes": [{"name": "p", "type": "pixel", "format": "grey", "size": [32, 16],
                 "setup": "count * 3 + int(width)", "program": "float(setup) + x"}],
      "outputs": [{"id": 1, "node": "p", "format": "l16"}]})J";
    const std::vector<uint8_t> b = compileGraph(g, "setup.json");
    PackageReader p(b);
    PackageRunner run(p);
    const size_t r = p.nodeOffset(0);
    EXPECT_EQ(b[r], 40);
    EXPECT_EQ(b[r + 1], 0x54);
    EXPECT_EQ(b[r + 2], 0x02);  // setup routine, no inputs
    publishNodeSize(run.area, b[r + 1]);
    run.state.call.auxWord = 0;
    std::memset(run.state.call.result, 0xEE, 64);
    run.call(rd32(b, r + 8));  // the setup routine follows the pixel routine
    EXPECT_EQ(run.state.call.auxWord, 5u * 3 + 32);
    EXPECT_EQ(run.state.call.result[0], 0xEE);  // the result field is left alone
    run.setF(SlotPixelX, 0.25f);
    run.call(rd32(b, r + 4));
    EXPECT_EQ(run.lane(0), 47.25f);
}

TEST(PackageWriter, NodesAreOrderedAfterTheirInputs) {
    const char* g = R"J({"nodes": [
        {"name": "c", "type": "pixel", "inputs": ["b", "a"], "program": "sample(0, x, y) + sample(1, x, y)"},
        {"name": "b", "type": "pixel", "inputs": ["a"], "program": "sample(0, y, x)"},
        {"name": "a", "type": "uniform", "color": [1, 1, 1, 1]},
        {"name": "d", "type": "uniform", "format": "grey"}],
      "outputs": [{"id": 1, "node": "c"}]})J";
    const std::vector<uint8_t> b = compileGraph(g, "order.json");
    PackageReader p(b);
    ASSERT_EQ(p.nodeCount, 4u);
    // a, b, c (depth first in file order), then d
    const uint8_t types[4] = {13, 41, 41, 12};
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(b[p.nodeOffset(i)], types[i]);
    EXPECT_EQ(rd32(b, p.nodeOffset(1) + 12), 0u);  // b reads a
    EXPECT_EQ(rd32(b, p.nodeOffset(2) + 12), 1u);  // c reads b, then a
    EXPECT_EQ(rd32(b, p.nodeOffset(2) + 16), 0u);
    EXPECT_EQ(p.outputNode(0), 2u);
    EXPECT_EQ(p.inputReferenceCount(), 3u);
    EXPECT_EQ(p.initialSize(), 0u);
}

struct GraphError {
    const char* text;
    const char* where;
    const char* message;
};

TEST(PackageWriter, GraphMistakesAreReportedWithTheirPlace) {
    const GraphError cases[] = {
        {R"J({"nodes": [{"name": "a", "type": "uniform"}], "outputs": [{"id": 1, "node": "a"}], })J", "1:84", "malformed JSON"},
        {R"J({"nodes": [
  {"name": "a", "type": "blurr"}], "outputs": [{"id": 1, "node": "a"}]})J", "2:26", "unknown node type 'blurr' (known types: uniform, pixel"},
        {R"J({"nodes": [
  {"name": "a", "type": "pixel", "inputs": ["b"], "program": "x"},
  {"name": "b", "type": "pixel", "inputs": ["c"], "program": "x"},
  {"name": "c", "type": "pixel", "inputs": ["a"], "program": "x"}],
 "outputs": [{"id": 1, "node": "a"}]})J", "2:13", "the graph has a cycle: a -> b -> c -> a"},
        {R"J({"nodes": [{"name": "a", "type": "pixel", "inputs": ["ghost"], "program": "vec4(x)"}],
 "outputs": [{"id": 1, "node": "a"}]})J", "1:55", "node 'a' reads 'ghost', which is not a node of the graph"},
        {R"J({"nodes": [{"name": "a", "type": "uniform", "size": [100, 64]}], "outputs": [{"id": 1, "node": "a"}]})J", "1:45",
         "must be a power of two from 16 to 16384, not 100"},
        {R"J({"nodes": [{"name": "a", "type": "uniform", "size": 32768}], "outputs": [{"id": 1, "node": "a"}]})J", "1:45",
         "not 32768"},
        {R"J({"nodes": [{"name": "a", "type": "uniform", "color": [1, 2]}], "outputs": [{"id": 1, "node": "a"}]})J", "1:45",
         "'color' of node 'a' must be a list of 4 numbers"},
        {R"J({"nodes": [{"name": "a", "type": "uniform", "colour": [1, 2, 3, 4]}], "outputs": [{"id": 1, "node": "a"}]})J", "1:45",
         "has no field 'colour' (its fields: format, size, color)"},
        {R"J({"nodes": [{"name": "a", "type": "uniform"}], "outputs": [{"id": 1, "node": "a", "format": "png"}]})J", "1:93",
         "unknown output format 'png'"},
        {R"J({"nodes": [{"name": "a", "type": "uniform"}], "outputs": [{"id": 1, "node": "a", "mipmaps": 16}]})J", "1:78",
         "mipmaps must be 0 (the full chain) to 15"},
        {R"J({"nodes": [{"name": "a", "type": "uniform"}], "outputs": [{"id": 1, "node": "b"}]})J", "1:78", "there is no node named 'b'"},
        {R"J({"nodes": [{"name": "a", "type": "uniform"}], "outputs": [{"id": 1, "node": "a"}, {"id": 1, "node": "a"}]})J", "1:102",
         "two outputs have the id 1"},
        {R"J({"inputs": [{"name": "k", "id": 1, "type": "vec3", "default": [1, 2]}],
 "nodes": [{"name": "a", "type": "uniform"}], "outputs": [{"id": 1, "node": "a"}]})J", "1:23", "must be a list of 3 numbers"},
        {R"J({"inputs": [{"name": "k", "id": 1, "type": "matrix"}],
 "nodes": [{"name": "a", "type": "uniform"}], "outputs": [{"id": 1, "node": "a"}]})J", "1:23", "unknown type 'matrix'"},
        {R"J({"inputs": [{"name": "k", "id": 1}, {"name": "j", "id": 1}],
 "nodes": [{"name": "a", "type": "uniform"}], "outputs": [{"id": 1, "node": "a"}]})J", "1:47", "have the same id 1"},
        // expression errors point inside the string, on the file's own lines
        {R"J({"inputs": [{"name": "k", "id": 1}],
 "nodes": [{"name": "a", "type": "uniform",
            "color": "vec4(k * 2, knot, 0, 1)"}],
 "outputs": [{"id": 1, "node": "a"}]})J", "3:35", "unknown name 'knot'"},
        {R"J({"nodes": [{"name": "a", "type": "uniform", "format": "grey", "color": "vec2(1, 2)"}],
 "outputs": [{"id": 1, "node": "a"}]})J", "1:73", "this value must be a float, the expression gives a vec2"},
        {R"J({"nodes": [{"name": "a", "type": "uniform"}, {"name": "p", "type": "pixel", "inputs": ["a"],
   "program": "sample(1, x, y)"}], "outputs": [{"id": 1, "node": "p"}]})J", "2:23", "image 1 does not exist"},
        {R"J({"nodes": [{"name": "p", "type": "pixel"}], "outputs": [{"id": 1, "node": "p"}]})J", "1:22", "needs a \"program\""},
    };
    for (const GraphError& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            compileGraph(c.text, "bad.json");
            ADD_FAILURE() << "no error";
        } catch (const CompileError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind(std::string("bad.json:") + c.where + ": ", 0), 0u) << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
        }
    }
}

}  // namespace
}  // namespace morva::authoring
