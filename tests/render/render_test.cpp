// End to end through the exported functions: packages of uniform colour nodes rendered into every
// host format, set-inputs feeding package code, the cache between requests and the callbacks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "morva/morva.h"
#include "support/package_builder.h"

using namespace morva::test;

namespace {

std::vector<uint8_t> floats(std::initializer_list<float> v) {
    std::vector<uint8_t> b(4 * v.size());
    memcpy(b.data(), v.begin(), b.size());
    return b;
}

// A colour node with four literal floats.
std::vector<uint8_t> colourNode(uint8_t size, std::initializer_list<float> rgba, uint8_t type = 13) {
    std::vector<uint8_t> rec = PackageBuilder::node(type, size, 1, {0});
    std::vector<uint8_t> f = floats(rgba);
    rec.insert(rec.end(), f.begin(), type == 13 ? f.end() : f.begin() + 4);
    return rec;
}

// mov rax,[rdx+8]; movups xmm0,[rax+64]; movups [rdx+0x20],xmm0; ret  -- result = slots 16..19
const std::vector<uint8_t> kCopySlots16 = {0x48, 0x8B, 0x42, 0x08, 0x0F, 0x10, 0x40, 0x40,
                                           0x0F, 0x11, 0x42, 0x20, 0xC3};

struct Calls {
    std::vector<std::string> log;
    int computed = 0;
};
Calls* gCalls = nullptr;

void onProgress(MorvaHandle*, uint32_t done, uint32_t total) {
    gCalls->log.push_back("progress " + std::to_string(done) + "/" + std::to_string(total));
}
void onReady(MorvaHandle*, uint32_t output, void* ud) {
    gCalls->log.push_back("ready " + std::to_string(output) + " " + (ud ? static_cast<const char*>(ud) : "-"));
}
void onJobDone(MorvaHandle*, void* ud) { gCalls->log.push_back(std::string("done ") + (ud ? static_cast<const char*>(ud) : "-")); }
void onNodeStep(MorvaHandle*, void*, uint32_t phase, uint32_t node) {
    if (phase == 0) gCalls->computed++;
    (void)node;
}

struct Render : ::testing::Test {
    MorvaContext* ctx = nullptr;
    MorvaHandle* h = nullptr;
    std::unique_ptr<AlignedBytes> pkg;
    Calls calls;

    void SetUp() override {
        gCalls = &calls;
        ASSERT_EQ(morvaContextInit(&ctx), MorvaSuccess);
        morvaContextSetCallback(ctx, MorvaCallbackProgress, reinterpret_cast<void*>(&onProgress));
        morvaContextSetCallback(ctx, MorvaCallbackOutputReady, reinterpret_cast<void*>(&onReady));
        morvaContextSetCallback(ctx, MorvaCallbackJobDone, reinterpret_cast<void*>(&onJobDone));
        morvaContextSetCallback(ctx, MorvaCallbackNodeStep, reinterpret_cast<void*>(&onNodeStep));
    }
    void TearDown() override {
        if (h) {
            EXPECT_EQ(morvaHandleRelease(h), MorvaSuccess);
        }
        EXPECT_EQ(morvaContextRelease(ctx), MorvaSuccess);
        gCalls = nullptr;
    }
    void load(const PackageBuilder& b) {
        pkg = std::make_unique<AlignedBytes>(b.bytes());
        ASSERT_EQ(morvaHandleInit(&h, ctx, pkg->data, pkg->size, nullptr), MorvaSuccess);
    }
    MorvaOutputResult renderOne(uint32_t output, void* ud = nullptr) {
        EXPECT_EQ(morvaHandlePushOutputs(h, 0, &output, 1, ud), MorvaSuccess);
        EXPECT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
        MorvaOutputResult r{};
        EXPECT_EQ(morvaHandleGetOutputs(h, 0, output, 1, &r), MorvaSuccess);
        return r;
    }
};

}  // namespace

TEST_F(Render, UniformColourInEveryHostFormatAndLevel) {
    // (0.5, 0.25, 1.5, -1) clamps to bytes 128, 64, 255, 0.
    PackageBuilder p;
    p.nodes.push_back(colourNode(0x86, {0.5f, 0.25f, 1.5f, -1.0f}));
    struct Format { uint32_t code; uint32_t unit; std::vector<uint8_t> pixel; };
    const uint32_t sum = 128 + 64 + 255;
    auto u16 = [](std::initializer_list<uint32_t> v) {
        std::vector<uint8_t> b;
        for (uint32_t x : v) { b.push_back(uint8_t(x)); b.push_back(uint8_t(x >> 8)); }
        return b;
    };
    auto f32s = [](std::initializer_list<float> v) {
        std::vector<uint8_t> b(4 * v.size());
        memcpy(b.data(), v.begin(), b.size());
        return b;
    };
    const float c765 = 1.0f / 765.0f, c255 = 1.0f / 255.0f;
    const std::vector<Format> formats = {
        {0, 4, {128, 64, 255, 0}},
        {12, 1, {uint8_t((sum + 1) / 3)}},
        {28, 2, u16({(sum + 1) * 257 / 3})},
        {16, 8, u16({128 * 257, 64 * 257, 65535, 0})},
        {76, 4, f32s({float(sum) * c765})},
        {64, 16, f32s({128 * c255, 64 * c255, 255 * c255, 0.0f})},
    };
    for (uint32_t i = 0; i < formats.size(); ++i)
        p.outputs.push_back({i, uint16_t(formats[i].code << 4), 0, 0});
    p.inputReferenceCount = 0;
    load(p);
    for (uint32_t i = 0; i < formats.size(); ++i) {
        const Format& f = formats[i];
        MorvaOutputResult r = renderOne(i);
        ASSERT_NE(r.buffer, nullptr) << f.code;
        EXPECT_EQ(r.width, 256);
        EXPECT_EQ(r.height, 64);
        EXPECT_EQ(r.mipmapCount, 9);  // 256 x 64 down to 1 x 1
        EXPECT_EQ(r.outputFormat, f.code);
        EXPECT_EQ(r.channelOrder, (f.code & 0xF) == 0xC ? 0 : 0xE4);
        const uint8_t* at = static_cast<const uint8_t*>(r.buffer);
        for (uint32_t k = 0; k < 9; ++k) {
            uint32_t w = std::max(256u >> k, 1u), hgt = std::max(64u >> k, 1u);
            for (uint32_t px = 0; px < w * hgt; ++px, at += f.unit)
                ASSERT_EQ(memcmp(at, f.pixel.data(), f.pixel.size()), 0)
                    << "format " << f.code << " level " << k << " pixel " << px;
        }
        EXPECT_EQ(morvaContextTextureRelease(ctx, &r), MorvaSuccess);
    }
}

TEST_F(Render, GreyUniformAndHalfFloats) {
    PackageBuilder p;
    p.nodes.push_back(colourNode(0x44, {1.0f}, 12));
    p.nodes.push_back(colourNode(0x44, {NAN}, 12));
    p.outputs = {{1, uint16_t(28 << 4 | 1), 0, 0}, {2, uint16_t(92 << 4 | 1), 0, 0}, {3, uint16_t(28 << 4 | 1), 0, 1}};
    p.inputReferenceCount = 0;
    load(p);
    MorvaOutputResult r = renderOne(0);
    const uint16_t* v = static_cast<const uint16_t*>(r.buffer);
    EXPECT_EQ(v[0], 65534);  // 32767 doubled on the way out
    EXPECT_EQ(r.mipmapCount, 1);
    morvaContextTextureRelease(ctx, &r);
    r = renderOne(1);
    EXPECT_EQ(static_cast<const uint16_t*>(r.buffer)[0], 0x3C00);  // 65534/65535 rounds to 1.0 in half precision
    morvaContextTextureRelease(ctx, &r);
    r = renderOne(2);
    EXPECT_EQ(static_cast<const uint16_t*>(r.buffer)[255], 0);  // NaN grey gives 0
    morvaContextTextureRelease(ctx, &r);
}

TEST_F(Render, SetInputInvalidatesOnlyDependentsAndCacheServesRepeats) {
    PackageBuilder p;
    std::vector<uint8_t> fromInput = PackageBuilder::node(13, 0x44, 2, {0});
    PackageBuilder::put32(fromInput, 4, 0);  // code offset 0
    p.nodes.push_back(fromInput);
    p.nodes.push_back(colourNode(0x44, {0, 1, 0, 1}));
    p.code = kCopySlots16;
    p.inputs = {{3, 16, 100, {0}}};
    p.initialValues = floats({1, 0, 0, 1});
    p.outputs = {{0, 0, 0, 0}, {1, 0, 0, 1}};
    p.inputReferenceCount = 0;
    load(p);
    MorvaOutputResult r = renderOne(0, const_cast<char*>("a"));
    EXPECT_EQ(static_cast<const uint8_t*>(r.buffer)[0], 255);
    morvaContextTextureRelease(ctx, &r);
    EXPECT_EQ(calls.computed, 1);

    const float blue[4] = {0, 0, 1, 1};
    ASSERT_EQ(morvaHandlePushSetInput(h, 0, 0, 3, blue, const_cast<char*>("s")), MorvaSuccess);
    const uint32_t both[] = {0, 1};
    calls.computed = 0;
    ASSERT_EQ(morvaHandlePushOutputs(h, 0, both, 2, const_cast<char*>("b")), MorvaSuccess);
    ASSERT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
    MorvaOutputResult out[2];
    ASSERT_EQ(morvaHandleGetOutputs(h, 0, 0, 2, out), MorvaSuccess);
    const uint8_t* px = static_cast<const uint8_t*>(out[0].buffer);
    EXPECT_EQ(px[0], 0);
    EXPECT_EQ(px[2], 255);  // the new value reached the routine
    EXPECT_EQ(static_cast<const uint8_t*>(out[1].buffer)[1], 255);
    EXPECT_EQ(calls.computed, 2);
    for (auto& o : out) morvaContextTextureRelease(ctx, &o);
    // Callback order: the batch's jobDone, then progress and outputReady per step, jobDone last.
    ASSERT_GE(calls.log.size(), 4u);
    auto it = std::find(calls.log.begin(), calls.log.end(), "done s");
    ASSERT_NE(it, calls.log.end());
    EXPECT_EQ(calls.log.back(), "done b");
    EXPECT_NE(std::find(it, calls.log.end(), "ready 0 b"), calls.log.end());

    MorvaInputDesc d;
    ASSERT_EQ(morvaHandleGetInputDesc(h, 0, &d), MorvaSuccess);
    EXPECT_EQ(memcmp(d.currentValue, blue, 16), 0);

    // A hint request behind each request keeps both results cached: an unchanged request computes
    // nothing, and a set-input recomputes only the node that reads the input.
    auto renderBoth = [&] {
        calls.computed = 0;
        EXPECT_EQ(morvaHandlePushOutputs(h, 0, both, 2, nullptr), MorvaSuccess);
        EXPECT_EQ(morvaHandlePushOutputs(h, 0x800, both, 2, nullptr), MorvaSuccess);
        EXPECT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
        MorvaOutputResult o[2];
        EXPECT_EQ(morvaHandleGetOutputs(h, 0, 0, 2, o), MorvaSuccess);
        uint8_t red = static_cast<const uint8_t*>(o[0].buffer)[0];
        for (auto& x : o) morvaContextTextureRelease(ctx, &x);
        return red;
    };
    renderBoth();
    EXPECT_EQ(calls.computed, 2);
    EXPECT_EQ(renderBoth(), 0);
    EXPECT_EQ(calls.computed, 0);
    const float red[4] = {1, 0, 0, 1};
    ASSERT_EQ(morvaHandlePushSetInput(h, 0, 0, 3, red, nullptr), MorvaSuccess);
    EXPECT_EQ(renderBoth(), 255);
    EXPECT_EQ(calls.computed, 1);
}

TEST_F(Render, ThirtyThreeSetInputsAndFlush) {
    PackageBuilder p;
    p.nodes.push_back(colourNode(0x44, {1, 1, 1, 1}));
    p.inputs = {{0, 16, 5, {0}}};
    p.initialValues = floats({0});
    p.outputs = {{0, 0, 0, 0}};
    p.inputReferenceCount = 0;
    load(p);
    for (int i = 0; i < 33; ++i) {
        float v = float(i);
        ASSERT_EQ(morvaHandlePushSetInput(h, 0, 0, 0, &v, nullptr), MorvaSuccess);
    }
    uint32_t state = 0;
    morvaHandleGetState(h, nullptr, &state);
    EXPECT_EQ(state & 32, 32u);  // commands waiting
    ASSERT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
    MorvaInputDesc d;
    morvaHandleGetInputDesc(h, 0, &d);
    float v;
    memcpy(&v, d.currentValue, 4);
    EXPECT_EQ(v, 32.0f);  // the later value wins
    // Three requests, a flush, one request: only the last is delivered.
    uint32_t zero = 0;
    for (int i = 0; i < 3; ++i) morvaHandlePushOutputs(h, 0, &zero, 1, nullptr);
    morvaHandleFlush(h);
    morvaHandlePushOutputs(h, 0, &zero, 1, const_cast<char*>("kept"));
    calls.log.clear();
    ASSERT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
    EXPECT_EQ(std::count(calls.log.begin(), calls.log.end(), "ready 0 kept"), 1);
    EXPECT_EQ(std::count_if(calls.log.begin(), calls.log.end(), [](const std::string& s) { return s.rfind("ready", 0) == 0; }), 1);
    MorvaOutputResult r;
    ASSERT_EQ(morvaHandleGetOutputs(h, 0, 0, 1, &r), MorvaSuccess);
    morvaContextTextureRelease(ctx, &r);
}

TEST_F(Render, SyncLabelIsStoredWhenTheLoopPassesIt) {
    PackageBuilder p;
    p.nodes.push_back(colourNode(0x44, {1, 1, 1, 1}));
    p.outputs = {{0, 0, 0, 0}};
    p.inputReferenceCount = 0;
    load(p);
    ASSERT_EQ(morvaHandleSyncSetLabel(h, 77), MorvaSuccess);
    uint64_t label = 1;
    morvaHandleSyncGetLabel(h, &label);
    EXPECT_EQ(label, 0u);
    ASSERT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
    morvaHandleSyncGetLabel(h, &label);
    EXPECT_EQ(label, 77u);
}

TEST_F(Render, TinyBudgetStillDeliversCorrectPixels) {
    PackageBuilder p;
    p.nodes.push_back(colourNode(0x66, {0.2f, 0.4f, 0.6f, 1.0f}));
    p.outputs = {{0, 0, 0, 0}};
    p.inputReferenceCount = 0;
    pkg = std::make_unique<AlignedBytes>(p.bytes());
    MorvaHardResources hard{};
    hard.imageMemoryBudget = 1;
    ASSERT_EQ(morvaHandleInit(&h, ctx, pkg->data, pkg->size, &hard), MorvaSuccess);
    static int exceeded;
    exceeded = 0;
    morvaContextSetCallback(ctx, MorvaCallbackBudgetExceeded,
                            reinterpret_cast<void*>(+[](MorvaHandle*, uint32_t which) { exceeded += which == 0; }));
    MorvaOutputResult r = renderOne(0);
    ASSERT_NE(r.buffer, nullptr);
    const uint8_t* px = static_cast<const uint8_t*>(r.buffer);
    EXPECT_EQ(px[0], 51);
    EXPECT_EQ(px[1], 102);
    EXPECT_EQ(px[2], 153);
    EXPECT_GT(exceeded, 0);
    morvaContextTextureRelease(ctx, &r);
}

TEST_F(Render, BadRecordsGiveZeroImagesAndDefaultsApply) {
    PackageBuilder p;
    std::vector<uint8_t> badCode = PackageBuilder::node(13, 0x44, 2, {0});
    PackageBuilder::put32(badCode, 4, 4096);  // past the end of the code section
    p.nodes.push_back(badCode);
    p.nodes.push_back(PackageBuilder::node(13, 0x45, 0, {0}));  // tag 0: opaque black
    std::vector<uint8_t> cut = PackageBuilder::node(13, 0x44, 1, {0});  // literal colour without its words
    p.nodes.push_back(cut);
    p.code = kCopySlots16;
    p.outputs = {{0, 0, 0, 0}, {1, 0, 0, 1}, {2, 0, 0, 2}};
    p.inputReferenceCount = 0;
    load(p);
    const uint8_t zero[4] = {0, 0, 0, 0}, black[4] = {0, 0, 0, 255};
    struct Case { uint32_t output; const uint8_t* pixel; uint32_t width, height; };
    const Case cases[] = {{0, zero, 16, 16}, {1, black, 16, 32}};
    for (const Case& c : cases) {
        MorvaOutputResult r = renderOne(c.output);
        ASSERT_NE(r.buffer, nullptr);
        EXPECT_EQ(r.width, c.width);
        EXPECT_EQ(r.height, c.height);
        EXPECT_EQ(memcmp(r.buffer, c.pixel, 4), 0) << c.output;
        morvaContextTextureRelease(ctx, &r);
    }
    // The literal words lie past the record's end, inside the next bytes of the package, or past
    // the package: either way the node renders without reading outside it.
    MorvaOutputResult r = renderOne(2);
    if (r.buffer) morvaContextTextureRelease(ctx, &r);
}

TEST_F(Render, EightBitResultsAndNodesWithoutSetup) {
    PackageBuilder p;
    p.nodes.push_back(PackageBuilder::node(13, 0x44, 0x08, {0}));  // format selector 1: an 8-bit result
    p.nodes.push_back(PackageBuilder::node(28, 0x44, 0, {0}));     // a type that is never run
    p.outputs = {{0, uint16_t(12 << 4 | 1), 0, 0}, {1, 0, 0, 1}};
    p.inputReferenceCount = 0;
    load(p);
    MorvaOutputResult r = renderOne(0);
    ASSERT_NE(r.buffer, nullptr);
    std::vector<uint8_t> zeros(256, 0);
    EXPECT_EQ(memcmp(r.buffer, zeros.data(), 256), 0);
    morvaContextTextureRelease(ctx, &r);
    uint32_t one = 1;
    ASSERT_EQ(morvaHandlePushOutputs(h, 0, &one, 1, nullptr), MorvaSuccess);
    ASSERT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
    EXPECT_EQ(morvaHandleGetOutputs(h, 0, 1, 1, &r), MorvaOutputNotReady);  // no result to deliver
}

TEST_F(Render, DeepChainsAreWalkedWithoutRecursion) {
    // Fifty thousand nodes each reading the one before: marking what a request needs and what a
    // set-input invalidates must not take stack in proportion to the depth.
    constexpr uint32_t Depth = 50000;
    PackageBuilder p;
    p.nodes.push_back(colourNode(0x44, {1, 1, 1, 1}));
    for (uint32_t i = 1; i < Depth; ++i) {
        std::vector<uint8_t> reader = PackageBuilder::node(5, 0x44, 0, {0});
        PackageBuilder::put32(reader, 8, i - 1);
        p.nodes.push_back(reader);
    }
    p.inputs = {{0, 16, 1, {0}}};
    p.initialValues = floats({0});
    p.outputs = {{0, 0, 0, Depth - 1}};
    p.inputReferenceCount = Depth - 1;
    load(p);
    morvaContextSetCallback(ctx, MorvaCallbackNodeStep, nullptr);
    float v = 1.0f;
    ASSERT_EQ(morvaHandlePushSetInput(h, 0, 0, 0, &v, nullptr), MorvaSuccess);
    MorvaOutputResult r = renderOne(0);
    ASSERT_NE(r.buffer, nullptr);
    morvaContextTextureRelease(ctx, &r);
}

TEST_F(Render, UnknownFormatCodesAreDeliveredAsTheRecordSays) {
    // Code 2 has the block bits of the format word set but names no block format; 320 does not fit the
    // record's 8 bits. Both are RGBA8 pixels, laid out and reported as such.
    PackageBuilder p;
    p.nodes.push_back(colourNode(0x55, {0.5f, 0.25f, 1.5f, -1.0f}));
    const uint32_t codes[] = {2, 320, 3};
    for (uint32_t i = 0; i < 3; ++i) p.outputs.push_back({i, uint16_t(codes[i] << 4 | 1), 0, 0});
    p.inputReferenceCount = 0;
    load(p);
    const uint32_t reported[] = {2, 0, 3};
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(codes[i]);
        MorvaOutputResult r = renderOne(i);
        ASSERT_NE(r.buffer, nullptr);
        EXPECT_EQ(r.outputFormat, reported[i]);
        EXPECT_EQ(r.channelOrder, 0xE4);
        EXPECT_EQ(r.mipmapCount, 1);
        const uint8_t* px = static_cast<const uint8_t*>(r.buffer);
        for (uint32_t k = 0; k < 32 * 32; ++k)  // the whole 32 x 32 level, read under the sanitizers
            ASSERT_EQ(memcmp(px + 4 * k, "\x80\x40\xff\x00", 4), 0) << k;
        EXPECT_EQ(morvaContextTextureRelease(ctx, &r), MorvaSuccess);
    }
}
