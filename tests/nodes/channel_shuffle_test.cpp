// Channel shuffle: the tile kernel bit for bit against the scalar reference over every selector of
// both source kinds, the worked numbers, the working size, and whole nodes through the exported
// functions from packages the compiler writes (sizes, grey inputs, damaged records, writer errors).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "format/tiled.h"
#include "morva/morva.h"
#include "nodes/filters/channel_shuffle.h"
#include "package_writer.h"
#include "support/graph_engine.h"
#include "support/kernel_runner.h"
#include "support/package_builder.h"

using namespace morva;
using namespace morva::test;

namespace {

// Red sits in the lowest byte, which on a little-endian machine puts the channels in memory as r,
// g, b, a. Nothing is masked, so each argument must be below 256.
uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }

// Does by hand the set-up needed before a tile function is called directly. The selectors are
// copied first, so that prepareChannelShuffle works on the final parameters; a null image stands
// for an absent source.
ChannelShuffleParams paramsFor(const uint8_t sel[4], const ImageBuffer* s1, const ImageBuffer* s2) {
    ChannelShuffleParams p{};
    memcpy(p.selectors, sel, 4);
    prepareChannelShuffle(&p, s1, s2);
    return p;
}

// Fills two bytes at a time from a fixed seed, so each failure can be repeated.
void fillRandom(TestImage& img, uint32_t seed) {
    std::mt19937 rng(seed);
    const bool grey = imageFormat(img.get()) == FormatL16;
    for (size_t i = 0; i < img.bytes(); i += 2) {
        uint16_t v = uint16_t(rng());
        // Grey values stop at 32767, which is full white; the top bit must stay clear.
        if (grey) v &= 0x7FFF;
        memcpy(img->data + i, &v, 2);
    }
}

// ---- kernel against reference ------------------------------------------------------------------------

TEST(ChannelShuffleKernel, MatchesTheReferenceForEverySelectorAndSourceKind) {
    // 16 x 16 pixels are exactly one tile, so the image data can be handed to the tile functions
    // as it is.
    TestImage colourA(4, 4, FormatRGBA8), colourB(4, 4, FormatRGBA8), greyA(4, 4, FormatL16), greyB(4, 4, FormatL16);
    fillRandom(colourA, 1);
    fillRandom(colourB, 2);
    fillRandom(greyA, 3);
    fillRandom(greyB, 4);
    struct Pair { const char* name; ImageBuffer* a; ImageBuffer* b; };
    const Pair pairs[] = {
        {"colour, colour", colourA.get(), colourB.get()}, {"grey, colour", greyA.get(), colourB.get()},
        {"colour, grey", colourA.get(), greyB.get()},     {"grey, grey", greyA.get(), greyB.get()},
        {"colour, absent", colourA.get(), nullptr},       {"absent, grey", nullptr, greyB.get()},
    };
    // One output tile: 256 pixels of 4 bytes.
    uint8_t ref[1024], fast[1024];
    for (const Pair& pr : pairs) {
        const uint8_t* s1 = pr.a ? pr.a->data : nullptr;
        const uint8_t* s2 = pr.b ? pr.b->data : nullptr;
        // Counted anew for each pair and stopped at three, since a broken path could otherwise
        // report up to 10000 lines.
        int mismatches = 0;
        // Every selector value 0..7 and two that name no channel, in every output position.
        for (uint32_t code = 0; code < 10 * 10 * 10 * 10 && mismatches < 3; ++code) {
            // The decimal digits of code are the four selectors, lowest digit first: 2047 gives 7,
            // 4, 0, 2. Digits 8 and 9 lie beyond the eight channels, and in the last position 9 is
            // replaced by 255 to try the largest byte as well.
            const uint8_t sel[4] = {uint8_t(code % 10), uint8_t(code / 10 % 10), uint8_t(code / 100 % 10),
                                    uint8_t(code / 1000 == 9 ? 255 : code / 1000)};
            const ChannelShuffleParams p = paramsFor(sel, pr.a, pr.b);
            // A byte that the fast version fails to write keeps 0xCD and shows up in the
            // comparison, unless the right value happens to be the same.
            memset(fast, 0xCD, sizeof fast);
            channelShuffleTileRef(&p, s1, s2, ref);
            channelShuffleTileSse2(&p, s1, s2, fast);
            if (memcmp(ref, fast, sizeof ref) != 0) {
                ++mismatches;
                ADD_FAILURE() << pr.name << " selectors " << int(sel[0]) << " " << int(sel[1]) << " " << int(sel[2])
                              << " " << int(sel[3]);
            }
        }
    }
}

// Checks the conversion from 15-bit grey to a byte over its whole input range, which random tiles
// would only sample.
TEST(ChannelShuffleKernel, SpreadsEveryGreyValueOverFourBytes) {
    // 128 tiles hold all 32768 values; the reference is the formula itself.
    const uint8_t sel[4] = {0, 1, 2, 3};
    TestImage grey(4, 4, FormatL16);
    uint16_t* v = reinterpret_cast<uint16_t*>(grey->data);
    uint8_t out[1024];
    for (uint32_t base = 0; base < 32768; base += 256) {
        // Position i in the tile holds base + i, so a wrong output byte points straight to its
        // grey value.
        for (uint32_t i = 0; i < 256; ++i) v[i] = uint16_t(base + i);
        const ChannelShuffleParams p = paramsFor(sel, grey.get(), nullptr);
        channelShuffleTileSse2(&p, grey->data, nullptr, out);
        for (uint32_t i = 0; i < 256; ++i) {
            // Dropping seven bits maps 0..127 to 0, 128 to 1 and 32767 to 255.
            const uint8_t c = uint8_t((v[i] >> 7) & 255);
            const uint8_t want[4] = {c, c, c, c};
            ASSERT_EQ(memcmp(out + 4 * i, want, 4), 0) << "value " << v[i];
        }
    }
}

// Runs hand-computed selections through the job entry point instead of the tile function, so the
// set-up inside the kernel is covered too.
TEST(ChannelShuffleKernel, WorkedSelections) {
    TestImage a(4, 4, FormatRGBA8), b(4, 4, FormatRGBA8), g(4, 4, FormatL16);
    const uint32_t pa = rgba(10, 20, 30, 40), pb = rgba(50, 60, 70, 80);
    for (int i = 0; i < 256; ++i) {
        memcpy(a->data + 4 * i, &pa, 4);
        memcpy(b->data + 4 * i, &pb, 4);
        const uint16_t full = 32767;
        memcpy(g->data + 2 * i, &full, 2);
    }
    // Only the first source varies; the second is b in each row. Selectors 0 to 3 read the first
    // source and 4 to 7 the second.
    struct Case { uint8_t sel[4]; ImageBuffer* first; uint32_t want; };
    const Case cases[] = {
        {{0, 1, 2, 3}, a.get(), pa},
        {{4, 5, 6, 7}, a.get(), pb},
        {{3, 3, 3, 7}, a.get(), rgba(40, 40, 40, 80)},
        {{2, 4, 0, 8}, a.get(), rgba(30, 50, 10, 0)},      // a selector above 7 gives 0
        {{0, 3, 5, 7}, g.get(), rgba(255, 255, 60, 80)},   // grey 32767 is 255 in every channel, alpha too
    };
    for (const Case& c : cases) {
        TestImage out(4, 4, FormatRGBA8);
        auto job = makeTestJob(channelShuffleKernel, OpChannelShuffle, out.get(), c.first, b.get());
        // Only the selectors are filled in here, since the kernel derives the remaining parameters
        // from the sources of the job.
        memcpy(jobParams<ChannelShuffleParams>(job.get())->selectors, c.sel, 4);
        runTiles(job.get());
        uint32_t first;
        // Each source has a single colour, so the first pixel speaks for the tile.
        memcpy(&first, out->data, 4);
        EXPECT_EQ(first, c.want) << int(c.sel[0]) << int(c.sel[1]) << int(c.sel[2]) << int(c.sel[3]);
    }
}

// The second source is 32 x 32 against a 16 x 16 target. Its channels must read as 0, while those
// of the matching first source still come through.
TEST(ChannelShuffleKernel, SourceOfAnotherSizeCountsAsAbsent) {
    TestImage a(4, 4, FormatRGBA8), big(5, 5, FormatRGBA8), out(4, 4, FormatRGBA8);
    fillRandom(a, 7);
    fillRandom(big, 8);
    auto job = makeTestJob(channelShuffleKernel, OpChannelShuffle, out.get(), a.get(), big.get());
    // The upper two outputs ask for channels of the second source, the one that does not fit.
    const uint8_t sel[4] = {0, 1, 4, 5};
    memcpy(jobParams<ChannelShuffleParams>(job.get())->selectors, sel, 4);
    runTiles(job.get());
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(out->data[4 * i], a->data[4 * i]);
        EXPECT_EQ(out->data[4 * i + 2], 0);
        EXPECT_EQ(out->data[4 * i + 3], 0);
    }
}

TEST(ChannelShuffleSetup, WorkingSize) {
    // The values are log2 sides, with -1 for an absent input. The rows fit min(node, max(a, b)),
    // or node alone when both inputs are absent: 5 and 6 against a node of 8 give 6.
    struct Case { int32_t a, b; uint32_t node, want; };
    const Case cases[] = {
        {6, 8, 7, 7},    // 64 and 256 into 128: work at 128
        {5, 6, 8, 6},    // 32 and 64 into 256: work at 64, then scale up
        {9, 9, 4, 4},
        {-1, 5, 8, 5},   // an absent input does not count
        {-1, -1, 6, 6},
    };
    for (const Case& c : cases) EXPECT_EQ(shuffleWorkingLog2(c.a, c.b, c.node), c.want) << c.a << " " << c.b;
}

// ---- whole nodes -----------------------------------------------------------------------------------

std::string shuffleGraph(const std::string& firstSize, const std::string& secondSize, const std::string& nodeSize,
                         const std::string& channels) {
    // The arguments are pasted in as raw JSON, so a size may be a number or a pair such as [64,
    // 16], and channels must be a complete array.
    return R"({"nodes": [
      {"name": "a", "type": "uniform", "size": )" + firstSize + R"(, "color": [0.2, 0.4, 0.6, 0.8]},
      {"name": "h", "type": "uniform", "format": "grey", "size": )" + secondSize + R"(, "color": 1},
      {"name": "s", "type": "channel_shuffle", "size": )" + nodeSize + R"(, "inputs": ["a", "h"], "channels": )" +
           channels + R"(}],
      "outputs": [{"id": 1, "node": "s", "format": "rgba8", "mipmaps": 1}]})";
}

TEST(ChannelShuffleNode, PicksChannelsThroughTheExports) {
    // Uniform 0.2, 0.4, 0.6, 0.8 are bytes 51, 102, 153, 204; grey 1 is 32767, so 255.
    struct Case { const char* first; const char* second; const char* node; const char* channels; uint32_t w, h, want; };
    // Sources and node differ in size in each row, yet the sources are uniform, so rescaling
    // cannot change a colour and the expected pixel stays exact. Channels may be given by name or
    // by number: 2 and "b1" both pick the blue of the first input.
    const Case cases[] = {
        {"64", "256", "128", R"(["r1", "g1", "b1", "a1"])", 128, 128, rgba(51, 102, 153, 204)},
        {"32", "64", "256", R"(["a1", "r2", "b1", 2])", 256, 256, rgba(204, 255, 153, 153)},
        {"[64, 16]", "16", "[32, 32]", R"([7, 6, 0, 3])", 32, 32, rgba(255, 255, 51, 204)},
    };
    for (const Case& c : cases) {
        Engine e;
        ASSERT_TRUE(e.compile(shuffleGraph(c.first, c.second, c.node, c.channels)));
        const Picture p = e.render(0, false);
        ASSERT_EQ(p.width, c.w);
        ASSERT_EQ(p.height, c.h);
        for (uint32_t v : p.px) ASSERT_EQ(v, c.want) << c.channels;
    }
}

// Uniform colours cannot reveal pixels that trade places; random ones at equal sizes can.
TEST(ChannelShuffleNode, KeepsPixelsApartOnAPicture) {
    // A random picture and its own channels reversed: every pixel moves its own bytes.
    std::mt19937 rng(11);
    std::string pixels;
    std::vector<uint32_t> words(32 * 32);
    for (uint32_t& w : words) {
        w = rng();
        // Writes the bytes of each word from the lowest up, the r, g, b, a order that rgba packs,
        // giving 32 * 32 * 4 = 4096 numbers.
        for (int k = 0; k < 4; ++k) pixels += (pixels.empty() ? "" : ",") + std::to_string((w >> (8 * k)) & 255);
    }
    Engine e;
    ASSERT_TRUE(e.compile(R"({"nodes": [
      {"name": "p", "type": "bitmap", "size": 32, "pixels": [)" + pixels + R"(]},
      {"name": "s", "type": "channel_shuffle", "size": 32, "inputs": ["p"], "channels": ["a1", "b2", "g1", "r2"]}],
      "outputs": [{"id": 1, "node": "s", "format": "rgba8", "mipmaps": 1}]})"));
    const Picture p = e.render(0, false);
    ASSERT_EQ(p.px.size(), words.size());
    for (size_t i = 0; i < words.size(); ++i) {
        const uint32_t w = words[i];
        // The node has one input, yet "b2" and "r2" are expected to read it as well. The word
        // 0x04030201 becomes 0x01020304.
        ASSERT_EQ(p.px[i], rgba(w >> 24, (w >> 16) & 255, (w >> 8) & 255, w & 255)) << i;
    }
}

TEST(ChannelShuffleNode, DamagedRecordsGiveDefinedImages) {
    // Hand-made records: a shuffle that names a selector beyond 7, or an 8-bit input.
    auto shuffle = [](std::vector<uint8_t> sel, uint32_t a, uint32_t b, uint8_t format = 0) {
        // The record order is fixed: the header, four selector bytes, then the positions of the
        // two input nodes.
        std::vector<uint8_t> r = PackageBuilder::node(7, 0x55, format, {0});
        r.insert(r.end(), sel.begin(), sel.end());
        PackageBuilder::put32(r, r.size(), a);
        PackageBuilder::put32(r, r.size(), b);
        return r;
    };
    // Selector 200 names no channel and yields 0 in its place only. In the other row the second
    // input is the 8-bit node 2, which counts as absent, so selectors 4 and 5 give 0 and the first
    // input still supplies 1 and 2.
    struct Case { const char* name; std::vector<uint8_t> record; uint32_t want; };
    const Case cases[] = {
        {"selector 200", shuffle({0, 200, 2, 3}, 0, 1), rgba(1, 0, 3, 4)},
        {"8-bit input", shuffle({4, 5, 0, 1}, 0, 2), rgba(0, 0, 1, 2)},
    };
    for (const Case& c : cases) {
        PackageBuilder p;
        p.nodes = {uniformColourNode(0x55, rgba(1, 2, 3, 4)), uniformColourNode(0x55, rgba(5, 6, 7, 8)),
                   PackageBuilder::node(12, 0x55, 0x08, {0})};  // an 8-bit grey uniform
        // Pushed after the three sources, which makes it node 3, the one the output names; a
        // source added above would shift that number.
        p.nodes.push_back(c.record);
        p.outputs = {{1, 0 << 4 | 1, 0, 3}};
        p.inputReferenceCount = 2;
        Engine e;
        ASSERT_TRUE(e.load(p.bytes())) << c.name;
        const Picture pic = e.render(0, false);
        ASSERT_EQ(pic.width, 32u) << c.name;
        for (uint32_t v : pic.px) ASSERT_EQ(v, c.want) << c.name;
    }
}

// Each row breaks one rule of the writer, and the message must mention it, so a graph refused for
// some unrelated reason does not pass.
TEST(ChannelShuffleWriter, RefusesWhatTheEngineWouldMisread) {
    struct Case { const char* fields; const char* inputs; const char* message; };
    const Case cases[] = {
        {R"("channels": ["r1", "g1", "b1"])", R"(["a"])", "four channels"},
        {R"("channels": ["r1", "g1", "b1", "x3"])", R"(["a"])", "one of r1"},
        {R"("channels": [0, 1, 2, 8])", R"(["a"])", "0..7"},
        {R"("channels": [0, 1, 2, 1.5])", R"(["a"])", "whole number"},
        {R"("channels": [0, 1, 2, 3])", R"(["a", "a", "a"])", "one or two"},
        {R"("mode": 1)", R"(["a"])", "mode"},
    };
    for (const Case& c : cases) {
        // Everything around the tested fields is kept minimal, leaving sizes and formats to their
        // defaults.
        const std::string g = R"({"nodes": [{"name": "a", "type": "uniform"},
          {"name": "s", "type": "channel_shuffle", "inputs": )" + std::string(c.inputs) + ", " + c.fields +
                              R"(}], "outputs": [{"id": 1, "node": "s"}]})";
        try {
            morva::authoring::compileGraph(g, "t.json");
            // Reached only if compileGraph did not throw, which here is the failure.
            ADD_FAILURE() << "accepted: " << c.fields;
        } catch (const std::exception& ex) {
            EXPECT_NE(std::string(ex.what()).find(c.message), std::string::npos) << ex.what();
        }
    }
}

}  // namespace
