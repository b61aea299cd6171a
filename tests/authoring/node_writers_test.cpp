// Node records written from graph files, byte for byte: blend, gradient map, greyscale conversion and
// bitmap nodes, the package data their records point at, image inputs, and the messages for bad fields.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <cstdio>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include "engine/image.h"
#include "nodes/filters/blend.h"
#include "nodes/filters/gradient_map.h"
#include "package_writer.h"
#include "params/code_call.h"
#include "platform/platform.h"

namespace morva::authoring {
namespace {

using Bytes = std::vector<uint8_t>;

uint32_t rd16(const Bytes& b, size_t at) { return uint32_t(b.at(at)) | uint32_t(b.at(at + 1)) << 8; }
uint32_t rd32(const Bytes& b, size_t at) { return rd16(b, at) | rd16(b, at + 2) << 16; }
uint32_t fbits(float f) { uint32_t u; std::memcpy(&u, &f, 4); return u; }
void word(Bytes& b, uint32_t w) { for (int k = 0; k < 4; ++k) b.push_back(uint8_t(w >> (8 * k))); }

// The parts of a package these tests look at, read as the loader reads them.
struct Package {
    Bytes b;
    uint32_t outputs = 0, nodes = 0;
    size_t trailer = 0;
    explicit Package(Bytes bytes) : b(std::move(bytes)) {
        outputs = rd16(b, 2);
        nodes = rd32(b, 4 + 12 * outputs);
        trailer = 8 + 12 * outputs + 4 * nodes;
    }
    uint32_t nodeOffset(uint32_t n) const { return rd32(b, 8 + 12 * outputs + 4 * n); }
    // Record n up to the next record (records are whole words, so nothing of the gap is padding).
    Bytes record(uint32_t n) const {
        return Bytes(b.begin() + nodeOffset(n), b.begin() + nodeOffset(n + 1));
    }
    size_t firstInput() const { return trailer + 36; }
    uint32_t initialOffset() const { return rd32(b, trailer + 8); }
    uint32_t initialSize() const { return rd32(b, trailer + 4); }
    uint32_t codeSize() const { return rd32(b, trailer + 12); }
    uint32_t codeOffset() const { return rd32(b, trailer + 16); }
    uint32_t constantsOffset() const { return rd32(b, trailer + 24); }
    uint32_t constantsSize() const { return rd32(b, trailer + 20); }
    uint32_t inputReferences() const { return rd32(b, trailer + 28); }
    uint32_t log2Slots() const { return b[trailer + 32]; }
};

// Runs routines of a package's code section through the engine's call path.
struct Runner {
    ExecPages pages{};
    Bytes constants;
    alignas(64) uint8_t area[4 * 1024 + 256] = {};
    CodeState state;
    explicit Runner(const Package& p) {
        const Bytes& b = p.b;
        EXPECT_TRUE(execPagesCreate(pages, b.data() + p.codeOffset(), p.codeSize()));
        constants.assign(b.begin() + p.constantsOffset(), b.begin() + p.constantsOffset() + p.constantsSize());
        constants.resize(constants.size() + 16);
        initVariableArea(area, b.data() + p.initialOffset(), p.initialSize());
        CodePackageView view{b.data(), nullptr, p.nodes, 1u << p.log2Slots()};
        initCodeState(state, view, static_cast<const uint8_t*>(pages.base), uint32_t(pages.size), constants.data(), area);
    }
    ~Runner() { execPagesRelease(pages); }
    void call(uint32_t offset) { ASSERT_TRUE(callPackageCode(state, offset)); }
    float lane(int k) const { return resultLane(state, k); }
};

// A graph around `node`: a colour uniform "a" (node 0), "b" (1), grey uniforms "m" (2), "n" (3), the
// node under test (4) and a last uniform (5), so the tested record ends where the next one starts.
std::string graphWith(const std::string& node, const std::string& inputs = "") {
    return R"({"inputs": [{"name": "k", "id": 7, "default": 0.5})" + inputs + R"(],
  "nodes": [
    {"name": "a", "type": "uniform", "color": [1, 0, 0, 1]},
    {"name": "b", "type": "uniform", "color": [0, 0, 1, 1]},
    {"name": "m", "type": "uniform", "format": "grey", "color": 0.5},
    {"name": "n", "type": "uniform", "format": "grey", "color": 0.25},
    )" + node + R"(,
    {"name": "last", "type": "uniform"}
  ],
  "outputs": [{"id": 1, "node": "x"}]})";
}

constexpr uint32_t kTested = 4;

struct RecordCase {
    const char* what;
    const char* node;
    Bytes expected;  // the whole record
};

void expectRecords(const std::vector<RecordCase>& cases) {
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.what);
        Package p(compileGraph(graphWith(c.node), "g.json"));
        ASSERT_EQ(p.nodes, 6u);
        EXPECT_EQ(p.record(kTested), c.expected);
    }
}

Bytes cat(std::initializer_list<uint8_t> head, std::initializer_list<uint32_t> words) {
    Bytes b(head);
    for (uint32_t w : words) word(b, w);
    return b;
}

// The message of the error compiling `text` gives, or "" when it compiles.
std::string errorOf(const std::string& text, const std::string& file = "g.json") {
    try {
        compileGraph(text, file);
    } catch (const CompileError& e) {
        return e.what();
    }
    return "";
}

struct ErrorCase {
    const char* what;
    std::string text;
    const char* message;  // a part of the message
};

void expectErrors(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string e = errorOf(c.text);
        EXPECT_NE(e.find(c.message), std::string::npos) << e;
        EXPECT_EQ(e.rfind("g.json:", 0), 0u) << e;  // every message names the place
    }
}

// ---- blend ---------------------------------------------------------------------------------------

TEST(BlendWriter, RecordsLayFieldsOutInOrder) {
    expectRecords({
        {"colour multiply, literal opacity: alpha blended (bit 5), opacity tag 1, mode in byte 4's high nibble",
         R"({"name": "x", "type": "blend", "size": 512, "inputs": ["a", "b"], "mode": "multiply", "opacity": 0.25})",
         cat({3, 0x99, 0x00, 0x60, 0x30, 0, 0, 0}, {0, 1, fbits(0.25f)})},
        {"defaults: copy, straight alpha, opacity 1 without a word",
         R"({"name": "x", "type": "blend", "inputs": ["b", "a"]})",
         cat({3, 0x88, 0x00, 0x20, 0x00, 0, 0, 0}, {1, 0})},
        {"grey screen with a mask and a region: mask word, then the region's two words of x, y pairs",
         R"({"name": "x", "type": "blend", "format": "grey", "size": [64, 16], "inputs": ["m", "n"], "mode": "screen",
             "mask": "n", "region": [0, 0.25, 0.5, 1]})",
         cat({2, 0x64, 0x00, 0x31, 0xA0, 0, 0, 0}, {2, 3, 3, 0x20000000, 0x80004000})},
        {"every mode name", R"({"name": "x", "type": "blend", "inputs": ["a", "b"], "mode": "soft_light",
             "alpha": "composite", "keep_background_alpha": true})",
         cat({3, 0x88, 0x00, 0x08, 0xB0, 0, 0, 0}, {0, 1})},
        {"colour blend reading grey images, mask and literal opacity: mask before opacity",
         R"({"name": "x", "type": "blend", "inputs": ["m", "a"], "mode": "add_sub", "alpha": "ignore",
             "mask": "m", "opacity": 1})",
         cat({3, 0x88, 0x00, 0x74, 0x40, 0, 0, 0}, {2, 0, 2, fbits(1.0f)})},
    });
}

TEST(BlendWriter, ModeNamesGiveTheirNumbers) {
    const char* names[12] = {"copy", "add", "subtract", "multiply", "add_sub", "max", "min",
                             "copy_rgba", "divide", "overlay", "screen", "soft_light"};
    for (uint32_t m = 0; m < 12; ++m) {
        SCOPED_TRACE(names[m]);
        Package p(compileGraph(graphWith(std::string(R"({"name": "x", "type": "blend", "inputs": ["a", "b"], "mode": ")") +
                                         names[m] + "\"}"),
                               "g.json"));
        EXPECT_EQ(p.record(kTested).at(4), m << 4);
    }
}

// The engine's reader of the record agrees with the writer, and the routines of a computed size and
// a computed opacity come out where the record says.
TEST(BlendWriter, EngineReadsTheRecordAndItsRoutines) {
    Package p(compileGraph(graphWith(R"J({"name": "x", "type": "blend", "inputs": ["a", "b"], "mode": "max",
        "alpha": "premultiplied", "mask": "m", "size": "vec2(256, 128)", "opacity": "k * 1.5",
        "region": [0.5, 0, 1, 0.75]})J"), "g.json"));
    const Bytes r = p.record(kTested);
    BlendRecord d;
    ASSERT_TRUE(decodeBlendRecord(r.data(), r.size(), &d));
    EXPECT_EQ(d.backgroundNode, 0u);
    EXPECT_EQ(d.foregroundNode, 1u);
    EXPECT_TRUE(d.hasMask);
    EXPECT_EQ(d.maskNode, 2u);
    EXPECT_TRUE(d.sizeComputed);
    EXPECT_FALSE(d.headerValuesPresent);
    EXPECT_EQ(d.formatSelector, 0u);
    EXPECT_EQ(d.blendMode, 5u);
    EXPECT_EQ(d.alphaMode, 3u);
    EXPECT_TRUE(d.alphaChannel);
    EXPECT_EQ(d.opacityTag, 2u);
    EXPECT_EQ(d.regionSource, 1u);
    const uint16_t rect[4] = {16384, 0, 32768, 24576};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(d.regionRect[i], rect[i]);
    // three input references: background, foreground, mask
    EXPECT_EQ(r.size(), 16u + 4 * 5);
    EXPECT_EQ(p.inputReferences(), 3u);
    // the input k is read by the blend node (opacity routine)
    EXPECT_EQ(rd16(p.b, p.firstInput()), 0x0001u);
    EXPECT_EQ(rd32(p.b, p.firstInput() + 8), kTested);

    Runner run(p);
    run.call(d.sizeRoutine);
    EXPECT_NEAR(run.lane(0), 8.0f, 1e-3);  // log2 of the sizes (the engine rounds them)
    EXPECT_NEAR(run.lane(1), 7.0f, 1e-3);
    run.call(d.opacityWord);
    EXPECT_FLOAT_EQ(run.lane(0), 0.75f);
}

TEST(BlendWriter, BadFieldsAreNamed) {
    expectErrors({
        {"one input", graphWith(R"({"name": "x", "type": "blend", "inputs": ["a"]})"), "reads two images"},
        {"unknown mode", graphWith(R"({"name": "x", "type": "blend", "inputs": ["a", "b"], "mode": "burn"})"),
         "'mode' of node 'x' is one of copy, add, subtract"},
        {"unknown alpha mode", graphWith(R"({"name": "x", "type": "blend", "inputs": ["a", "b"], "alpha": 2})"),
         "'alpha' of node 'x' is one of straight, ignore, composite, premultiplied"},
        {"colour mask", graphWith(R"({"name": "x", "type": "blend", "inputs": ["a", "b"], "mask": "a"})"),
         "must be a grey node, 'a' is a colour node"},
        {"mask naming no node", graphWith(R"({"name": "x", "type": "blend", "inputs": ["a", "b"], "mask": "zz"})"),
         "reads 'zz', which is not a node"},
        {"colour input of a grey blend",
         graphWith(R"({"name": "x", "type": "blend", "format": "grey", "inputs": ["m", "a"]})"),
         "grey blend node 'x' cannot read colour node 'a'"},
        {"alpha on a grey blend",
         graphWith(R"({"name": "x", "type": "blend", "format": "grey", "inputs": ["m", "n"], "alpha": "ignore"})"),
         "has no alpha channel"},
        {"empty region", graphWith(R"({"name": "x", "type": "blend", "inputs": ["a", "b"], "region": [0.5, 0, 0.5, 1]})"),
         "region of blend node 'x' is empty"},
        {"region outside the image",
         graphWith(R"({"name": "x", "type": "blend", "inputs": ["a", "b"], "region": [0, 0, 1.5, 1]})"),
         "must lie in 0..1, not 1.5"},
        {"region of three numbers", graphWith(R"({"name": "x", "type": "blend", "inputs": ["a", "b"], "region": [0, 0, 1]})"),
         "[x0, y0, x1, y1]"},
        {"opacity of the wrong type", graphWith(R"J({"name": "x", "type": "blend", "inputs": ["a", "b"], "opacity": "vec2(k)"})J"),
         "must be a float"},
        {"misspelt field", graphWith(R"({"name": "x", "type": "blend", "inputs": ["a", "b"], "opactiy": 1})"),
         "has no field 'opactiy'"},
    });
}

// ---- gradient map --------------------------------------------------------------------------------

// The record of node x and the key bytes its offset word points at.
struct GradientOut {
    Bytes record, keys;
    uint32_t keyOffset;
};

GradientOut gradient(const std::string& node, size_t keyBytes) {
    Package p(compileGraph(graphWith(node), "g.json"));
    GradientOut g;
    g.record = p.record(kTested);
    g.keyOffset = rd32(g.record, 12);
    // keys lie in the data section: after the records, 16-byte aligned, inside the package
    EXPECT_GT(g.keyOffset, p.nodeOffset(5));
    EXPECT_EQ(g.keyOffset % 16, 0u);
    EXPECT_LE(g.keyOffset + keyBytes, p.b.size());
    g.keys.assign(p.b.begin() + g.keyOffset, p.b.begin() + g.keyOffset + keyBytes);
    return g;
}

TEST(GradientMapWriter, RecordsAndKeysInEveryKeyFormat) {
    struct Case {
        const char* what;
        const char* node;
        Bytes head;  // record bytes 0..11 (the key offset word is checked by gradient())
        Bytes keys;
    };
    const Case cases[] = {
        {"colour keys, 16-bit positions, colour bytes; given out of order, stored by position",
         R"({"name": "x", "type": "gradient_map", "inputs": ["m"],
             "keys": [{"position": 0.5, "color": [1, 0, 0, 1]}, {"position": 0, "color": [0, 0.2, 1]}]})",
         {1, 0x88, 0x00, 0x00, 2, 0, 0, 0, 2, 0, 0, 0},
         {0x00, 0x00, 0x00, 0x33, 0xFF, 0xFF, 0x00, 0x80, 0xFF, 0x00, 0x00, 0xFF}},
        {"grey keys with curves: linear is -32768, a curve c is c * 32767",
         R"({"name": "x", "type": "gradient_map", "format": "grey", "size": 1024, "inputs": ["n"],
             "keys": [{"position": 0.25, "value": 0, "curve": "linear"}, {"position": 0.75, "value": 1, "curve": -0.5}]})",
         {0, 0xAA, 0x00, 0x20, 3, 0, 0, 0, 2, 0, 0, 0},
         {0x00, 0x40, 0x00, 0x00, 0x00, 0x80, 0xFF, 0xBF, 0xFF, 0xFF, 0x00, 0xC0}},
        {"linear interpolation for every key stores curves",
         R"({"name": "x", "type": "gradient_map", "format": "grey", "inputs": ["n"], "interpolation": "linear",
             "keys": [{"position": 1, "value": 0.5}]})",
         {0, 0x88, 0x00, 0x20, 3, 0, 0, 0, 1, 0, 0, 0},
         {0xFF, 0xFF, 0x00, 0x80, 0x00, 0x80}},
        {"float keys: position, R, G, B, A",
         R"({"name": "x", "type": "gradient_map", "inputs": ["m"], "key_format": "float",
             "keys": [{"position": 0.5, "color": [0.25, 0.5, 0.75, 1]}]})",
         {1, 0x88, 0x00, 0x40, 2, 0, 0, 0, 1, 0, 0, 0}, {}},
        {"float keys with curves: linear is negative",
         R"({"name": "x", "type": "gradient_map", "format": "grey", "inputs": ["m"], "key_format": "float_curve",
             "keys": [{"position": 0, "value": 0.25, "curve": 0.5}, {"position": 1, "value": 1, "curve": "linear"}]})",
         {0, 0x88, 0x00, 0x60, 2, 0, 0, 0, 2, 0, 0, 0}, {}},
    };
    Bytes floatColour, floatGrey;
    for (float f : {0.5f, 0.25f, 0.5f, 0.75f, 1.0f}) word(floatColour, fbits(f));
    for (float f : {0.0f, 0.25f, 0.5f, 1.0f, 1.0f, -1.0f}) word(floatGrey, fbits(f));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes& keys = c.keys.empty() ? (c.head[3] == 0x40 ? floatColour : floatGrey) : c.keys;
        const GradientOut g = gradient(c.node, keys.size());
        ASSERT_EQ(g.record.size(), 16u);
        EXPECT_EQ(Bytes(g.record.begin(), g.record.begin() + 12), c.head);
        EXPECT_EQ(g.keys, keys);
    }
}

// The engine builds its lookup table from what the writer stored: the two-key linear ramp between
// 0.25 and 0.75 is black up to entry 255, white from 768, and rises evenly in between.
TEST(GradientMapWriter, EngineTableFromWrittenKeys) {
    Package p(compileGraph(graphWith(R"({"name": "x", "type": "gradient_map", "format": "grey", "inputs": ["m"],
        "interpolation": "linear", "keys": [{"position": 0.25, "value": 0}, {"position": 0.75, "value": 1}]})"),
                           "g.json"));
    GradientMapFields f;
    ASSERT_TRUE(readGradientMapRecord(p.b.data(), p.b.size(), p.nodeOffset(kTested), &f));
    ASSERT_EQ(f.keyCount, 2u);
    EXPECT_EQ(f.inputNode, 2u);
    std::vector<uint16_t> table(1024);
    buildGradientTable(f.keys, f.keyCount, f.keyFormat, false, table.data());
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[255], 0);
    EXPECT_NEAR(table[512], 32768, 200);
    EXPECT_EQ(table[768], 65535);
    EXPECT_EQ(table[1023], 65535);
    for (int i = 257; i < 767; ++i) EXPECT_LT(table[i], table[i + 1]) << i;

    // colour keys in the default (smooth) format: one key fills the whole table with its colour
    Package q(compileGraph(graphWith(R"({"name": "x", "type": "gradient_map", "inputs": ["m"],
        "keys": [{"position": 0.4, "color": [1, 0.5, 0, 1]}]})"), "g.json"));
    ASSERT_TRUE(readGradientMapRecord(q.b.data(), q.b.size(), q.nodeOffset(kTested), &f));
    std::vector<uint32_t> colours(1024);
    buildGradientTable(f.keys, f.keyCount, f.keyFormat, true, colours.data());
    for (uint32_t c : {colours[0], colours[500], colours[1023]}) EXPECT_EQ(c, 0xFF0080FFu);
}

TEST(GradientMapWriter, BadFieldsAreNamed) {
    expectErrors({
        {"no keys", graphWith(R"({"name": "x", "type": "gradient_map", "inputs": ["m"]})"), "needs \"keys\""},
        {"empty keys", graphWith(R"({"name": "x", "type": "gradient_map", "inputs": ["m"], "keys": []})"), "needs \"keys\""},
        {"no input", graphWith(R"({"name": "x", "type": "gradient_map", "keys": [{"position": 0, "color": [0, 0, 0]}]})"),
         "reads one image"},
        {"position outside 0..1",
         graphWith(R"({"name": "x", "type": "gradient_map", "inputs": ["m"], "keys": [{"position": 1.2, "color": [0, 0, 0]}]})"),
         "a key position of node 'x' must lie in 0..1, not 1.2"},
        {"colour of two numbers",
         graphWith(R"({"name": "x", "type": "gradient_map", "inputs": ["m"], "keys": [{"position": 0, "color": [0, 0]}]})"),
         "needs a color: [r, g, b] or [r, g, b, a]"},
        {"grey key with a colour",
         graphWith(R"({"name": "x", "type": "gradient_map", "format": "grey", "inputs": ["m"],
                      "keys": [{"position": 0, "color": [0, 0, 0]}]})"),
         "has no field 'color' (position, value, curve)"},
        {"curve outside -1..1",
         graphWith(R"({"name": "x", "type": "gradient_map", "inputs": ["m"], "keys": [{"position": 0, "color": [0, 0, 0], "curve": 2}]})"),
         "a key curve of node 'x' must lie in -1..1"},
        {"curves in a format without them",
         graphWith(R"({"name": "x", "type": "gradient_map", "inputs": ["m"], "key_format": "u16",
                      "keys": [{"position": 0, "color": [0, 0, 0], "curve": 0.5}]})"),
         "stores no curves"},
        {"an easing-out float curve",
         graphWith(R"({"name": "x", "type": "gradient_map", "inputs": ["m"], "key_format": "float_curve",
                      "keys": [{"position": 0, "color": [0, 0, 0], "curve": -0.5}]})"),
         "cannot ease out"},
        {"unknown key format",
         graphWith(R"({"name": "x", "type": "gradient_map", "inputs": ["m"], "key_format": "u8",
                      "keys": [{"position": 0, "color": [0, 0, 0]}]})"),
         "'key_format' of node 'x' is one of u16, u16_curve, float, float_curve"},
    });
}

// ---- greyscale -----------------------------------------------------------------------------------

TEST(GreyscaleWriter, RecordsLayFieldsOutInOrder) {
    expectRecords({
        {"defaults: no flags, no words after the input",
         R"({"name": "x", "type": "greyscale", "inputs": ["a"]})", cat({6, 0x88, 0x00, 0x00}, {0})},
        {"literal weights and a flattening background: weights tag bits 6..7, background tag bits 4..5",
         R"({"name": "x", "type": "greyscale", "size": [128, 256], "inputs": ["b"], "weights": [0.3, 0.59, 0.11, 0],
             "flatten": true, "background": 0.5})",
         cat({6, 0x78, 0x01, 0x50}, {1, fbits(0.3f), fbits(0.59f), fbits(0.11f), 0, fbits(0.5f)})},
        {"flatten against the default background",
         R"({"name": "x", "type": "greyscale", "inputs": ["a"], "flatten": true})", cat({6, 0x88, 0x01, 0x00}, {0})},
        {"computed weights: one code word (the package's first routine)",
         R"J({"name": "x", "type": "greyscale", "inputs": ["a"], "weights": "vec4(k, k, k, 0)"})J",
         cat({6, 0x88, 0x00, 0x80}, {0, 0})},
    });
}

TEST(GreyscaleWriter, ComputedSizeWeightsAndBackgroundRun) {
    Package p(compileGraph(graphWith(R"J({"name": "x", "type": "greyscale", "inputs": ["a"], "size": "vec2(64, 32)",
        "weights": "vec4(k, 1 - k, 0, 0.25)", "flatten": true, "background": "k * k"})J"), "g.json"));
    const Bytes r = p.record(kTested);
    ASSERT_EQ(r.size(), 20u);
    EXPECT_EQ(r[2], 0x11);  // flatten, computed size
    EXPECT_EQ(r[3], 0xA0);  // both computed
    EXPECT_EQ(rd32(r, 4), 0u);
    Runner run(p);
    run.call(rd32(r, 8));
    EXPECT_NEAR(run.lane(0), 6.0f, 1e-3);
    EXPECT_NEAR(run.lane(1), 5.0f, 1e-3);
    run.call(rd32(r, 12));
    const float w[4] = {0.5f, 0.5f, 0.0f, 0.25f};
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(run.lane(i), w[i]);
    run.call(rd32(r, 16));
    EXPECT_FLOAT_EQ(run.lane(0), 0.25f);
}

TEST(GreyscaleWriter, BadFieldsAreNamed) {
    expectErrors({
        {"two inputs", graphWith(R"({"name": "x", "type": "greyscale", "inputs": ["a", "b"]})"), "reads one image"},
        {"background without flatten", graphWith(R"({"name": "x", "type": "greyscale", "inputs": ["a"], "background": 0})"),
         "uses a background only with \"flatten\": true"},
        {"three weights", graphWith(R"({"name": "x", "type": "greyscale", "inputs": ["a"], "weights": [1, 1, 1]})"),
         "must be a list of 4 numbers or an expression"},
        {"flatten not a boolean", graphWith(R"({"name": "x", "type": "greyscale", "inputs": ["a"], "flatten": 1})"),
         "'flatten' is true or false"},
        {"a format (greyscale nodes are grey only)",
         graphWith(R"({"name": "x", "type": "greyscale", "inputs": ["a"], "format": "colour"})"), "has no field 'format'"},
    });
}

// ---- bitmap --------------------------------------------------------------------------------------

// A folder of its own for files the graphs name, removed at the end.
struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/morva_writers_XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() {
        for (const char* f : {"pic.jpg", "mask.jpg", "ok.jpg", "progressive.jpg", "422.jpg", "odd.jpg", "small.jpg", "text.jpg"})
            std::remove((path + "/" + f).c_str());
        rmdir(path.c_str());
    }
    void put(const std::string& name, const Bytes& b) const {
        std::ofstream(path + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
};

// The start of a JPEG file as far as the writer reads it: start of image, a frame header of the given
// kind (0xC0 baseline), height, width, components with sampling factors, then end of image.
Bytes jpegHead(uint8_t frameMarker, uint32_t width, uint32_t height, std::vector<uint8_t> sampling) {
    Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x4A, 0x46};  // an application segment first
    const uint32_t len = 8 + 3 * uint32_t(sampling.size());
    b.insert(b.end(), {0xFF, frameMarker, uint8_t(len >> 8), uint8_t(len), 8, uint8_t(height >> 8), uint8_t(height),
                       uint8_t(width >> 8), uint8_t(width), uint8_t(sampling.size())});
    for (size_t i = 0; i < sampling.size(); ++i) b.insert(b.end(), {uint8_t(i + 1), sampling[i], 0});
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

// A whole baseline JPEG of a gradient: colour (4:2:0) or grey.
Bytes encodedJpeg(uint32_t width, uint32_t height, int components) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = width;
    c.image_height = height;
    c.input_components = components;
    c.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(size_t(width) * components);
    while (c.next_scanline < height) {
        for (size_t i = 0; i < row.size(); ++i) row[i] = JSAMPLE((i * 7 + c.next_scanline * 5) & 0xFF);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes b(out, out + size);
    free(out);
    return b;
}

const char* kPhotoInput = R"(, {"name": "photo", "id": 9, "type": "image"})";

TEST(BitmapWriter, BoundToAnImageInput) {
    struct Case {
        const char* what;
        const char* node;
        Bytes expected;
    };
    const Case cases[] = {
        {"colour, 8-bit: bound flag, one stream, the input's value slot (17: after k at 16)",
         R"({"name": "x", "type": "bitmap", "image": "photo", "size": 512})", cat({33, 0x99, 0x09, 0x00}, {17})},
        {"grey, 16-bit", R"({"name": "x", "type": "bitmap", "format": "grey", "image": "photo", "depth": 16})",
         cat({32, 0x88, 0x09, 0x40}, {17})},
        {"float depth, computed size: bit 2 and the size routine after the source",
         R"J({"name": "x", "type": "bitmap", "image": "photo", "depth": "float", "size": "vec2(32 * k, 64)"})J",
         cat({33, 0x88, 0x0D, 0xC0}, {17, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Package p(compileGraph(graphWith(c.node, kPhotoInput), "g.json"));
        EXPECT_EQ(p.record(kTested), c.expected);
        // the image input: type 5, two value slots (a pointer), its bitmap node as first dependent,
        // a null initial value
        size_t at = p.firstInput();
        at += 8 + 4 * (rd16(p.b, at) & 0xFFF);
        EXPECT_EQ(rd16(p.b, at), 0x5001u);
        EXPECT_EQ(rd16(p.b, at + 2), 17u);
        EXPECT_EQ(rd32(p.b, at + 4), 9u);
        EXPECT_EQ(rd32(p.b, at + 8), kTested);
        ASSERT_EQ(p.initialSize(), 12u);
        EXPECT_EQ(rd32(p.b, p.initialOffset() + 4), 0u);
        EXPECT_EQ(rd32(p.b, p.initialOffset() + 8), 0u);
        EXPECT_EQ(p.log2Slots(), 2u);
    }
}

// Embedded data: the record's source word is the blob's package offset, the blob what the node
// format says (raw pixels of the node's size, or lengths and JPEG streams).
TEST(BitmapWriter, EmbeddedPixelsAndJpegs) {
    TempDir dir;
    // Whole pictures: the writer decodes every stream it embeds.
    const Bytes picture = encodedJpeg(32, 16, 3);
    const Bytes alpha = encodedJpeg(32, 16, 1);
    dir.put("pic.jpg", picture);
    dir.put("mask.jpg", alpha);
    std::string grey16, colour8;
    Bytes grey16Blob, colour8Blob;
    for (int i = 0; i < 256; ++i) {
        grey16 += (i ? ", " : "") + std::to_string(i * 257);
        grey16Blob.push_back(uint8_t(i * 257));
        grey16Blob.push_back(uint8_t((i * 257) >> 8));
    }
    for (int i = 0; i < 16 * 32 * 4; ++i) {
        colour8 += (i ? ", " : "") + std::to_string(i % 251);
        colour8Blob.push_back(uint8_t(i % 251));
    }
    Bytes oneStream, twoStreams;
    word(oneStream, uint32_t(picture.size()));
    oneStream.insert(oneStream.end(), picture.begin(), picture.end());
    word(twoStreams, uint32_t(picture.size()));
    word(twoStreams, uint32_t(alpha.size()));
    twoStreams.insert(twoStreams.end(), picture.begin(), picture.end());
    twoStreams.insert(twoStreams.end(), alpha.begin(), alpha.end());

    struct Case {
        const char* what;
        std::string node;
        Bytes head;  // record bytes 0..3; bytes 4..7 hold the blob's offset
        const Bytes& blob;
    };
    const Case cases[] = {
        {"grey raw 16-bit pixels", R"({"name": "x", "type": "bitmap", "format": "grey", "size": 16, "depth": 16, "pixels": [)" +
                                       grey16 + "]}",
         {32, 0x44, 0x01, 0x40}, grey16Blob},
        {"colour raw 8-bit pixels, 32 x 16", R"({"name": "x", "type": "bitmap", "size": [32, 16], "pixels": [)" + colour8 + "]}",
         {33, 0x54, 0x01, 0x00}, colour8Blob},
        {"a JPEG named relative to the graph file; the node takes its size",
         R"({"name": "x", "type": "bitmap", "file": "pic.jpg"})", {33, 0x54, 0x01, 0x04}, oneStream},
        {"a JPEG with an alpha JPEG: two streams, both lengths first",
         R"({"name": "x", "type": "bitmap", "file": "pic.jpg", "alpha_file": ")" + dir.path + R"(/mask.jpg", "size": [32, 16]})",
         {33, 0x54, 0x02, 0x04}, twoStreams},
        {"a grey node of a colour JPEG", R"({"name": "x", "type": "bitmap", "format": "grey", "file": "pic.jpg"})",
         {32, 0x54, 0x01, 0x04}, oneStream},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Package p(compileGraph(graphWith(c.node), dir.path + "/g.json"));
        const Bytes r = p.record(kTested);
        ASSERT_EQ(r.size(), 8u);
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 4), c.head);
        const uint32_t at = rd32(r, 4);
        EXPECT_GT(at, p.nodeOffset(5));
        EXPECT_EQ(at % 16, 0u);
        ASSERT_LE(at + c.blob.size(), p.b.size());
        EXPECT_EQ(Bytes(p.b.begin() + at, p.b.begin() + at + c.blob.size()), c.blob);
        EXPECT_EQ(p.inputReferences(), 0u);
    }
}

// Two nodes with data: each offset finds its own blob.
TEST(BitmapWriter, EveryBlobKeepsItsOwnPlace) {
    std::string pixels;
    for (int i = 0; i < 256; ++i) pixels += (i ? ", " : "") + std::to_string(255 - i);
    Package p(compileGraph(graphWith(R"({"name": "g", "type": "gradient_map", "inputs": ["m"],
        "keys": [{"position": 0, "color": [1, 1, 1, 1]}]},
        {"name": "x", "type": "bitmap", "format": "grey", "size": 16, "pixels": [)" + pixels + "]}"), "g.json"));
    const Bytes keys = p.record(4), bitmap = p.record(5);
    const uint32_t k = rd32(keys, 12), b = rd32(bitmap, 4);
    EXPECT_NE(k, b);
    EXPECT_EQ(Bytes(p.b.begin() + k, p.b.begin() + k + 6), (Bytes{0, 0, 255, 255, 255, 255}));
    for (int i = 0; i < 256; ++i) EXPECT_EQ(p.b.at(b + i), 255 - i);
}

TEST(BitmapWriter, BadFieldsAreNamed) {
    TempDir dir;
    dir.put("ok.jpg", jpegHead(0xC0, 32, 16, {0x22, 0x11, 0x11}));
    dir.put("progressive.jpg", jpegHead(0xC2, 32, 16, {0x22, 0x11, 0x11}));
    dir.put("422.jpg", jpegHead(0xC0, 32, 16, {0x21, 0x11, 0x11}));
    dir.put("odd.jpg", jpegHead(0xC0, 300, 200, {0x11}));
    dir.put("small.jpg", jpegHead(0xC0, 16, 16, {0x11}));
    dir.put("text.jpg", Bytes{'h', 'e', 'l', 'l', 'o'});
    const std::string file = dir.path + "/g.json";
    std::string lastOutOfRange;  // 16 x 16 colour pixels, the last value one too large
    for (int i = 0; i < 1023; ++i) lastOutOfRange += "0, ";
    lastOutOfRange += "256";
    const ErrorCase cases[] = {
        {"no source", graphWith(R"({"name": "x", "type": "bitmap"})"), "needs exactly one of \"image\""},
        {"two sources", graphWith(R"({"name": "x", "type": "bitmap", "image": "photo", "file": "ok.jpg"})", kPhotoInput),
         "needs exactly one of"},
        {"an image naming no input", graphWith(R"({"name": "x", "type": "bitmap", "image": "film"})"),
         "there is no graph input named 'film'"},
        {"an image naming a float input", graphWith(R"({"name": "x", "type": "bitmap", "image": "k"})"),
         "input 'k' is a float input, not an image input"},
        {"a missing file", graphWith(R"({"name": "x", "type": "bitmap", "file": "none.jpg"})"), "cannot read '"},
        {"not a JPEG", graphWith(R"({"name": "x", "type": "bitmap", "file": "text.jpg"})"), "text.jpg' is not a JPEG file"},
        {"progressive", graphWith(R"({"name": "x", "type": "bitmap", "file": "progressive.jpg"})"), "is not a baseline JPEG"},
        {"4:2:2", graphWith(R"({"name": "x", "type": "bitmap", "file": "422.jpg"})"), "chroma subsampling"},
        {"sides not powers of two", graphWith(R"({"name": "x", "type": "bitmap", "file": "odd.jpg"})"),
         "is 300 x 200; an embedded JPEG's sides are powers of two"},
        {"a size other than the JPEG's", graphWith(R"({"name": "x", "type": "bitmap", "file": "ok.jpg", "size": 32})"),
         "has the size of its JPEG, 32 x 16"},
        {"an alpha JPEG of another size",
         graphWith(R"({"name": "x", "type": "bitmap", "file": "ok.jpg", "alpha_file": "small.jpg"})"),
         "the alpha JPEG of bitmap node 'x' is 16 x 16, its picture 32 x 16"},
        {"an alpha JPEG for a grey node",
         graphWith(R"({"name": "x", "type": "bitmap", "format": "grey", "file": "ok.jpg", "alpha_file": "ok.jpg"})"),
         "a grey bitmap node has no alpha channel"},
        {"a depth for a JPEG", graphWith(R"({"name": "x", "type": "bitmap", "file": "ok.jpg", "depth": 16})"),
         "takes no depth"},
        {"an unknown depth", graphWith(R"({"name": "x", "type": "bitmap", "image": "photo", "depth": 12})", kPhotoInput),
         "is 8, 16, \"half\" or \"float\""},
        {"too few pixels", graphWith(R"({"name": "x", "type": "bitmap", "format": "grey", "size": 16, "pixels": [1, 2, 3]})"),
         "needs 256 pixel values (one per pixel of its size), not 3"},
        {"a pixel out of range",
         graphWith(R"({"name": "x", "type": "bitmap", "size": 16, "pixels": [)" + lastOutOfRange + "]}"),
         "are integers 0..255, not 256"},
        {"raw pixels with a computed size",
         graphWith(R"J({"name": "x", "type": "bitmap", "size": "vec2(16)", "pixels": []})J"), "raw pixels need a literal size"},
        {"inputs", graphWith(R"({"name": "x", "type": "bitmap", "inputs": ["a"], "image": "photo"})", kPhotoInput),
         "a bitmap node reads no nodes"},
        {"an expression reading an image input",
         graphWith(R"({"name": "x", "type": "uniform", "format": "grey", "color": "photo"})", kPhotoInput),
         "'photo' is an image input: only bitmap nodes read it"},
        {"an image input with a default",
         graphWith(R"({"name": "x", "type": "bitmap", "image": "photo"})", R"(, {"name": "photo", "id": 9, "type": "image", "default": 1})"),
         "image input 'photo' has no default"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string e = errorOf(c.text, file);
        EXPECT_NE(e.find(c.message), std::string::npos) << e;
        EXPECT_EQ(e.rfind(file + ":", 0), 0u) << e;
    }
}

}  // namespace
}  // namespace morva::authoring
