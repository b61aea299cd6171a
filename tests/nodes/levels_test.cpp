// Levels: the choice of kernel, the mid-tone exponent, all five kernels bit for bit against
// references computed from the formulas over every input value (all 32768 grey values and those
// above, all 256 bytes in every channel) for a table of parameter sets, the worked numbers, and
// whole nodes through the exported functions from packages the compiler writes (damaged records and
// the writer's errors too).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "format/tiled.h"
#include "morva/morva.h"
#include "nodes/filters/levels.h"
#include "package_writer.h"
#include "support/graph_engine.h"
#include "support/kernel_runner.h"
#include "support/package_builder.h"

using namespace morva;
using namespace morva::test;

namespace {

// Fills all four lanes of every field with the same number, so one call describes a grey node,
// which reads lane 0 only, and equally a colour node whose channels all behave alike. Tests that
// need channels to differ overwrite single lanes afterwards.
LevelsValues grey(float il, float ih, float m, float ol, float oh, bool clamp) {
    LevelsValues v{};
    for (int k = 0; k < 4; ++k) {
        v.inLow[k] = il;
        v.inHigh[k] = ih;
        v.mid[k] = m;
        v.outLow[k] = ol;
        v.outHigh[k] = oh;
    }
    v.clamp = clamp ? 1 : 0;
    return v;
}

// A kernel job over one 16 x 16 tile (or a bigger image), run as the dispatcher would.
struct LevelsRun {
    // The job is built from raw pointers into these images, so they have to live as long as it
    // does. Members are destroyed in reverse order, which makes the job go first as long as it
    // stays declared after them.
    std::unique_ptr<TestImage> in, out, table, values;
    std::unique_ptr<KernelJob> job;
    // Takes the opcode as given instead of asking levelsOpcode, so a kernel can be run on
    // parameter sets the chooser would send elsewhere. Sizes are log2, so the default 4, 4 is 16 x
    // 16. With withTable false the job gets a null table, which is how the tests reach the paths
    // without a working image.
    LevelsRun(uint32_t opcode, const LevelsValues& v, uint32_t log2W = 4, uint32_t log2H = 4, bool withTable = true) {
        const bool colour = opcode == OpLevelsColourTable || opcode == OpLevelsColourDirect;
        const uint32_t f = colour ? FormatRGBA8 : FormatL16;
        in = std::make_unique<TestImage>(log2W, log2H, f);
        out = std::make_unique<TestImage>(log2W, log2H, f);
        // The parameters travel to the kernel as raw bytes inside an image. 8 x 8 pixels of four
        // bytes give 256 bytes, enough for the five arrays of four floats (80 bytes) and the clamp
        // field. A struct grown past 256 bytes would need a larger image here.
        values = std::make_unique<TestImage>(3, 3, FormatRGBA8);
        memcpy((*values)->data, &v, sizeof v);
        // A kernel that reports zero table bytes gets no table whatever withTable says. For the
        // others the shape function supplies log2 sizes and a format, which go straight into the
        // image constructor.
        if (withTable && levelsTableBytes(opcode) > 0) {
            uint32_t tw, th, tf;
            levelsTableShape(opcode, &tw, &th, &tf);
            table = std::make_unique<TestImage>(tw, th, tf);
        }
        job = makeTestJob(levelsKernel, opcode, out->get(), in->get(), table ? table->get() : nullptr, values->get());
    }
};

// ---- kernel choice and exponent ----------------------------------------------------------------------

TEST(LevelsChoice, KernelByFormatClampAndMidTone) {
    // The opcodes are spelled as numbers so that a renumbered constant fails here. For grey, a
    // cleared clamp gives 0xA09 at any mid-tone, otherwise 0.5 gives 0xA05 and the rest 0xA01. For
    // colour, only clamp together with 0.5 gives 0xA06, and everything else goes to 0xA02.
    struct Case { bool greyNode; float mid; bool clamp; uint32_t want; };
    const Case cases[] = {
        {true, 0.7f, true, 0xA01},  {false, 0.7f, true, 0xA02}, {true, 0.5f, true, 0xA05},
        {false, 0.5f, true, 0xA06}, {false, 0.5f, false, 0xA02}, {false, 0.2f, false, 0xA02},
        {true, 0.5f, false, 0xA09}, {true, 0.9f, false, 0xA09},
    };
    for (const Case& c : cases)
        EXPECT_EQ(levelsOpcode(c.greyNode, grey(0, 1, c.mid, 0, 1, c.clamp)), c.want) << c.greyNode << c.mid << c.clamp;
    // Colour nodes count as neutral only when every lane is 0.5; grey nodes read lane 0 only.
    LevelsValues v = grey(0, 1, 0.5f, 0, 1, true);
    // Only the alpha lane moves away from 0.5. That is enough to take the colour node off the
    // direct kernel, while the grey node still sees 0.5 in lane 0.
    v.mid[3] = 0.6f;
    EXPECT_EQ(levelsOpcode(false, v), 0xA02u);
    EXPECT_EQ(levelsOpcode(true, v), 0xA05u);
}

TEST(LevelsChoice, MidToneExponentAndGuard) {
    // The five points fit 1 + 16 * |mid - 0.5|, with the reciprocal taken below 0.5. So 0.75 gives
    // 1 + 4 = 5 and 0.25 gives 1/5. The neutral 0.5 must give exactly 1, hence the exact
    // comparison.
    EXPECT_EQ(levelsExponent(0.5f), 1.0f);
    EXPECT_EQ(levelsExponent(1.0f), 9.0f);
    EXPECT_FLOAT_EQ(levelsExponent(0.0f), 1.0f / 9.0f);
    EXPECT_FLOAT_EQ(levelsExponent(0.75f), 5.0f);
    EXPECT_FLOAT_EQ(levelsExponent(0.25f), 1.0f / 5.0f);
    // Zero of either sign and NaN are replaced by 0.0001. A negative number comes back unchanged,
    // sign included, so a reversed input range stays reversed.
    EXPECT_EQ(levelsGuarded(0.0f), 0.0001f);
    EXPECT_EQ(levelsGuarded(-0.0f), 0.0001f);
    EXPECT_EQ(levelsGuarded(std::numeric_limits<float>::quiet_NaN()), 0.0001f);
    EXPECT_EQ(levelsGuarded(-0.25f), -0.25f);
}

// ---- kernels against references ----------------------------------------------------------------------

struct ParamSet { const char* name; LevelsValues v; };

// The sets shared by the grey and colour kernel tests: forward, reversed and zero-width input
// ranges, mid-tones at 0, at 1 and between, a falling output range, and both clamp states. The
// name only serves to identify a failing set.
std::vector<ParamSet> parameterSets() {
    std::vector<ParamSet> s = {
        {"identity", grey(0, 1, 0.5f, 0, 1, true)},
        {"narrow", grey(0.2f, 0.8f, 0.5f, 0, 1, true)},
        {"reversed", grey(0.8f, 0.2f, 0.5f, 0.1f, 0.9f, true)},
        {"equal range", grey(0.4f, 0.4f, 0.5f, 0, 1, true)},
        {"bright mid", grey(0.1f, 0.9f, 1.0f, 0.2f, 0.7f, true)},
        {"dark mid", grey(0, 1, 0, 0, 1, true)},
        {"reversed output", grey(0, 1, 0.3f, 1, 0, true)},
        {"unclamped", grey(0.3f, 0.6f, 0.5f, 0.25f, 1, false)},
        {"unclamped gamma", grey(0.3f, 0.6f, 0.8f, 0.25f, 1, false)},
        {"unclamped reversed", grey(0.9f, 0.1f, 0.4f, 0, 1, false)},
        {"unclamped equal", grey(0.5f, 0.5f, 0.6f, 0, 1, false)},
        {"extremes", grey(1, 0, 0, 1, 1, true)},
    };
    LevelsValues mixed = grey(0.1f, 0.9f, 0.5f, 0, 1, true);
    // Each lane gets its own kind of range: the full one in lane 0, a narrow one in lane 1, a
    // reversed one (0.7 to 0.2) in lane 2 and a zero-width one in lane 3. A kernel that used one
    // lane's numbers for another channel would then differ from the reference.
    const float il[4] = {0.0f, 0.3f, 0.7f, 0.0f}, ih[4] = {1.0f, 0.6f, 0.2f, 0.0f}, m[4] = {0.5f, 0.9f, 0.1f, 0.5f};
    memcpy(mixed.inLow, il, 16);
    memcpy(mixed.inHigh, ih, 16);
    s.push_back({"per channel", mixed});
    // The same struct is changed step by step and copied into the list each time, so the order
    // matters: the first copy still has mid 0.5 in every lane, this one adds different mid-tones,
    // and the last keeps those and drops the clamp.
    memcpy(mixed.mid, m, 16);
    s.push_back({"per channel mid", mixed});
    mixed.clamp = 0;
    s.push_back({"per channel unclamped", mixed});
    return s;
}

TEST(LevelsKernel, GreyKernelsMatchTheFormulasForEveryValue) {
    // Every grey kernel runs on every set, also on sets levelsOpcode would hand to another kernel.
    // The reference takes the same opcode, so each kernel is held to its own formula.
    for (uint32_t opcode : {OpLevelsGammaTable, OpLevelsGreyDirect, OpLevelsGreyGeneral})
        for (const ParamSet& ps : parameterSets())
            for (bool withTable : {true, false}) {
                // Only the general kernel has to give the same pixels with and without its table.
                // The gamma kernel needs its table and copies the input when it is missing, so a
                // run without one would not match the formula.
                if (!withTable && opcode != OpLevelsGreyGeneral) continue;
                LevelsRun run(opcode, ps.v, 4, 4, withTable);
                // One 16 x 16 tile of 16-bit grey is 256 values in 512 bytes. The image is exactly
                // one tile, so input, output and reference can be compared in tile order without
                // untiling.
                uint16_t* src = reinterpret_cast<uint16_t*>((*run.in)->data);
                uint16_t ref[256];
                // Values past the 15-bit range count as 32767.
                for (uint32_t base = 0; base < 65536; base += 256) {
                    // 256 tiles of 256 consecutive values cover the whole 16-bit range. The job is
                    // reused and only its input bytes change between runs.
                    for (uint32_t i = 0; i < 256; ++i) src[i] = uint16_t(base + i);
                    runTiles(run.job.get());
                    levelsTileRef(opcode, ps.v, (*run.in)->data, reinterpret_cast<uint8_t*>(ref));
                    ASSERT_EQ(memcmp(ref, (*run.out)->data, 512), 0)
                        << std::hex << opcode << std::dec << " " << ps.name << " from " << base << " table " << withTable;
                }
            }
}

TEST(LevelsKernel, ColourKernelsMatchTheFormulasForEveryByte) {
    for (uint32_t opcode : {OpLevelsColourTable, OpLevelsColourDirect})
        for (const ParamSet& ps : parameterSets()) {
            LevelsRun run(opcode, ps.v);
            uint8_t* src = (*run.in)->data;
            uint8_t ref[1024];
            for (int round = 0; round < 4; ++round) {
                // For a fixed channel and round, i runs through 256 values and the rest is a
                // constant, so modulo 256 every byte occurs exactly once per channel. The offsets
                // make the channels of a pixel differ and move the bytes to other pixels each
                // round: pixel 0 in round 1 holds 91, 158, 225 and 36.
                for (int i = 0; i < 256; ++i)
                    for (int k = 0; k < 4; ++k) src[4 * i + k] = uint8_t(i + 67 * k + 91 * round);
                runTiles(run.job.get());
                levelsTileRef(opcode, ps.v, src, ref);
                ASSERT_EQ(memcmp(ref, (*run.out)->data, 1024), 0) << std::hex << opcode << std::dec << " " << ps.name;
            }
        }
}

TEST(LevelsKernel, WorkedNumbers) {
    // The table has 65 entries for 64 segments. Over the 32768 grey values a segment is 512 wide,
    // so entry 32 belongs to input 16384.
    uint32_t L[65];
    // Neutral identity with the clamp flag (0xA05) keeps grey within one unit.
    const LevelsValues id = grey(0, 1, 0.5f, 0, 1, true);
    // Checked over all 32768 values, because rounding in the scaling may move a value by one unit
    // even when the parameters ask for no change.
    for (uint32_t v = 0; v < 32768; ++v) ASSERT_LE(std::abs(int(levelsGreyDirectValue(id, v)) - int(v)), 1) << v;
    // Mid-tone 1: the gamma table with exponent 9 takes 16384 to (63 * 32767) >> 15 = 62.
    const LevelsValues bright = grey(0, 1, 1.0f, 0, 1, true);
    levelsGammaLevels(bright, L);
    // 0.5 to the ninth power is 1/512, and 32767 / 512 is just under 64, so the middle entry
    // truncates to 63.
    EXPECT_EQ(L[32], 63u);
    EXPECT_EQ(levelsGammaValue(bright, L, 16384), 62);
    // Input 0.8 to 0.2 inverts the ramp in the direct and the gamma-table kernels.
    const LevelsValues rev = grey(0.8f, 0.2f, 0.5f, 0, 1, true), revGamma = grey(0.8f, 0.2f, 0.6f, 0, 1, true);
    // L has to be rebuilt whenever the values change, since levelsGammaValue takes the table and
    // the values separately. Here it still holds the levels of the bright set until this call.
    levelsGammaLevels(revGamma, L);
    // Input 0 maps to (0 - 0.8) / (0.2 - 0.8) = 1.33, which clamps to full white. Input 32767 maps
    // to (1 - 0.8) / -0.6 = -0.33, which clamps to 0.
    EXPECT_EQ(levelsGreyDirectValue(rev, 0), 32767);
    EXPECT_EQ(levelsGreyDirectValue(rev, 32767), 0);
    // The stretched input tops out on the last table segment at f = 511 << 6, a few units short.
    EXPECT_GE(levelsGammaValue(revGamma, L, 0), 32760);
    EXPECT_EQ(levelsGammaValue(revGamma, L, 32767), 0);
    // Starting at 1024 keeps v - 1024 from going below zero. The comparison allows equality
    // because the ramp is flat where the clamp holds it, below 0.2 and above 0.8.
    for (uint32_t v = 1024; v < 32768; v += 1024) {
        EXPECT_LE(levelsGreyDirectValue(rev, v), levelsGreyDirectValue(rev, v - 1024));
        EXPECT_LE(levelsGammaValue(revGamma, L, v), levelsGammaValue(revGamma, L, v - 1024));
    }
    EXPECT_EQ(levelsColourDirectValue(rev, 0, 0), 255);
    EXPECT_EQ(levelsColourDirectValue(rev, 0, 255), 0);
    // Without the clamp flag, colour below the input low is black whatever the output low is.
    const LevelsValues open = grey(0.5f, 1, 0.7f, 0.4f, 1, false);
    // The highest byte tried, 126, is 0.494 of full scale, still under the input low of 0.5.
    for (uint32_t b = 0; b < 127; ++b) ASSERT_EQ(levelsColourTableValue(open, 1, b), 0) << b;
    EXPECT_EQ(levelsColourTableValue(open, 1, 255), 255);
    // With it, the output low holds there.
    const LevelsValues held = grey(0.5f, 1, 0.7f, 0.4f, 1, true);
    // Byte 10 is about 0.04, well below 0.5, so it clamps to the bottom of the input range and
    // lands on the output low: 0.4 * 255 = 102.
    EXPECT_EQ(levelsColourTableValue(held, 1, 10), uint8_t(0.4f * 255.0f));
}

// A kernel that cannot find its table or its parameters must copy its input, so the output is
// defined and equals the source byte for byte.
TEST(LevelsKernel, MissingWorkingImagesPassTheInputThrough) {
    const LevelsValues v = grey(0.2f, 0.8f, 0.7f, 0, 1, true);
    for (uint32_t opcode : {OpLevelsGammaTable, OpLevelsColourTable}) {
        LevelsRun run(opcode, v, 4, 4, false);
        for (size_t i = 0; i < run.in->bytes(); ++i) (*run.in)->data[i] = uint8_t(i * 7);
        // Clearing the top bit of each high byte keeps the grey values within 0..32767. Larger
        // ones count as 32767 elsewhere in these kernels, so the test stays with values that a
        // plain copy leaves unambiguous.
        if (opcode == OpLevelsGammaTable)
            for (size_t i = 1; i < run.in->bytes(); i += 2) (*run.in)->data[i] &= 0x7F;
        runTiles(run.job.get());
        EXPECT_EQ(memcmp((*run.in)->data, (*run.out)->data, run.in->bytes()), 0) << std::hex << opcode;
    }
    // No parameter image at all.
    TestImage in(4, 4, FormatL16), out(4, 4, FormatL16);
    memset(in->data, 0x11, in.bytes());
    auto job = makeTestJob(levelsKernel, OpLevelsGreyDirect, out.get(), in.get());
    runTiles(job.get());
    EXPECT_EQ(memcmp(in->data, out->data, in.bytes()), 0);
}

// ---- whole nodes -----------------------------------------------------------------------------------

TEST(LevelsNode, EachKernelThroughTheExports) {
    // A grey ramp (16-bit raw pixels) and a colour picture of every byte, through each kind of node.
    std::string ramp, bytes;
    // 4096 steps of 16 run from 0 to 65520, which spreads the ramp over the full 16-bit raw range
    // the bitmap node accepts.
    for (uint32_t i = 0; i < 64 * 64; ++i) ramp += (i ? "," : "") + std::to_string(i * 16);
    // 1024 pixels give each channel every byte value four times, and the offset of 67 per channel
    // keeps the four lanes of a pixel different.
    for (uint32_t i = 0; i < 32 * 32; ++i)
        for (int k = 0; k < 4; ++k) bytes += std::string(i || k ? "," : "") + std::to_string((i + 67 * k) & 255);
    // fields is the JSON the compiler reads and v is what the node should end up with, defaults
    // included: mid 0.5, output 0 to 1, clamp on. A new row has to state both sides consistently,
    // since the expected pixels come from v alone.
    struct Case { const char* fields; bool greyNode; LevelsValues v; };
    // The rows reach all five kernels. Expressions use k, whose default is 0.4, so "k + 0.5"
    // stands for 0.9 in the expected values.
    const Case cases[] = {
        {R"("in_low": 0.2, "in_high": 0.8, "mid": 0.7)", true, grey(0.2f, 0.8f, 0.7f, 0, 1, true)},
        {R"("in_low": 0.2, "in_high": 0.8)", true, grey(0.2f, 0.8f, 0.5f, 0, 1, true)},
        {R"("in_low": 0.3, "in_high": 0.6, "mid": 0.8, "out_low": 0.25, "clamp": false)", true,
         grey(0.3f, 0.6f, 0.8f, 0.25f, 1, false)},
        {R"("in_low": "k", "in_high": 0.1, "out_high": "k + 0.5", "clamp": false)", true, grey(0.4f, 0.1f, 0.5f, 0, 0.9f, false)},
        {R"("in_low": [0.1, 0.2, 0.3, 0], "in_high": 0.9, "mid": [0.5, 0.6, 0.7, 0.5])", false, {}},
        {R"("in_low": 0.8, "in_high": 0.2, "out_low": 0.1)", false, grey(0.8f, 0.2f, 0.5f, 0.1f, 1, true)},
        {R"j("in_low": "vec4(k, k, k, 0)", "mid": 0.3, "clamp": false)j", false, grey(0.4f, 1, 0.3f, 0, 1, false)},
    };
    LevelsValues perChannel = grey(0, 0.9f, 0.5f, 0, 1, true);
    const float il[4] = {0.1f, 0.2f, 0.3f, 0}, m[4] = {0.5f, 0.6f, 0.7f, 0.5f};
    memcpy(perChannel.inLow, il, 16);
    memcpy(perChannel.mid, m, 16);
    for (const Case& c : cases) {
        LevelsValues v = c.v;
        // The rows with lanes that differ cannot be written with grey(), so they are recognised by
        // a piece of their text and patched here. Changing the arrays or the vec4 in the table
        // means changing these searches too.
        if (std::string(c.fields).find("[0.1, 0.2") != std::string::npos) v = perChannel;
        if (std::string(c.fields).find("vec4") != std::string::npos) v.inLow[3] = 0;
        // The source is exported next to the levels node, so the expected pixels are computed from
        // what the engine really fed into the filter and not from the numbers in the JSON.
        const std::string g = R"({"inputs": [{"name": "k", "id": 1, "type": "float", "default": 0.4}], "nodes": [
          {"name": "src", "type": "bitmap", )" + std::string(c.greyNode ? R"("format": "grey", "size": 64, "depth": 16, "pixels": [)" + ramp
                                                                       : R"("size": 32, "pixels": [)" + bytes) + R"(]},
          {"name": "l", "type": "levels", "format": )" + (c.greyNode ? "\"grey\"" : "\"colour\"") + R"(, "size": )" +
                              (c.greyNode ? "64" : "32") + R"(, "inputs": ["src"], )" + c.fields + R"(}],
          "outputs": [{"id": 1, "node": "src", "format": )" + (c.greyNode ? "\"l16\"" : "\"rgba8\"") + R"(, "mipmaps": 1},
                      {"id": 2, "node": "l", "format": )" + (c.greyNode ? "\"l16\"" : "\"rgba8\"") + R"(, "mipmaps": 1}]})";
        Engine e;
        ASSERT_TRUE(e.compile(g)) << c.fields;
        const Picture src = e.render(0, c.greyNode), out = e.render(1, c.greyNode);
        ASSERT_EQ(out.px.size(), src.px.size());
        // Uses the engine's own chooser to pick the formula. Whether that choice is right is
        // settled by KernelByFormatClampAndMidTone; here only the pixels are at stake.
        const uint32_t opcode = levelsOpcode(c.greyNode, v);
        uint32_t L[65];
        // Filled for every row but read only by the gamma-table formula. The colour formulas take
        // v directly.
        levelsGammaLevels(v, L);
        for (size_t i = 0; i < src.px.size(); ++i) {
            uint32_t want = 0;
            if (c.greyNode) {
                const uint32_t x = src.px[i];
                want = opcode == OpLevelsGammaTable ? levelsGammaValue(v, L, x)
                       : opcode == OpLevelsGreyDirect ? levelsGreyDirectValue(v, x)
                                                      : levelsGreyGeneralValue(v, x);
            } else {
                for (int k = 0; k < 4; ++k) {
                    // Channel k sits in bits 8k to 8k + 7. Each byte goes through its own lane and
                    // is put back in the same place, so one comparison covers the whole pixel.
                    const uint32_t b = (src.px[i] >> (8 * k)) & 255;
                    const uint32_t o = opcode == OpLevelsColourTable ? levelsColourTableValue(v, k, b)
                                                                     : levelsColourDirectValue(v, k, b);
                    want |= o << (8 * k);
                }
            }
            ASSERT_EQ(out.px[i], want) << c.fields << " pixel " << i;
        }
    }
}

TEST(LevelsNode, LargeGreyImagesUseTheGeneralTable) {
    // From 256 x 256 up the general kernel looks every value up in a table its prepare call fills;
    // the pixels are still the formula's.
    Engine e;
    ASSERT_TRUE(e.compile(R"({"nodes": [
      {"name": "g", "type": "uniform", "format": "grey", "size": 256, "color": 0.37},
      {"name": "l", "type": "levels", "format": "grey", "size": 256, "inputs": ["g"], "in_low": 0.3,
       "in_high": 0.6, "mid": 0.8, "out_low": 0.25, "clamp": false}],
      "outputs": [{"id": 1, "node": "g", "format": "l16", "mipmaps": 1},
                  {"id": 2, "node": "l", "format": "l16", "mipmaps": 1}]})"));
    const Picture g = e.render(0, true), l = e.render(1, true);
    ASSERT_EQ(l.px.size(), 65536u);
    // The source is uniform, so one input value decides every pixel. It is read from the rendered
    // source, which leaves the conversion of 0.37 to grey out of the expectation.
    const uint32_t want = levelsGreyGeneralValue(grey(0.3f, 0.6f, 0.8f, 0.25f, 1, false), g.px[0]);
    for (uint32_t v : l.px) ASSERT_EQ(v, want);
}

TEST(LevelsNode, DamagedRecordsGiveDefinedImages) {
    // type 30, size, byte 2, byte 3 (clamp, tags), input, then literal values
    auto levels = [](uint8_t b3, std::vector<uint32_t> words) {
        // 0x55 asks for 32 x 32, five as log2 in each half of the byte, which the width check
        // below relies on. The input reference, node 0, goes in at offset 4, and the literals are
        // appended behind it in order.
        std::vector<uint8_t> r = {30, 0x55, 0, b3};
        PackageBuilder::put32(r, 4, 0);
        for (uint32_t w : words) PackageBuilder::put32(r, r.size(), w);
        return r;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case { const char* name; std::vector<uint8_t> record; LevelsValues v; bool zero; };
    // v holds the values the engine is expected to work with, not those in the record: NaN in all
    // five places counts as 0, and -3 and 7 as an input range count as 0 and 1. The equal ranges
    // stay equal, with and without clamp.
    const Case cases[] = {
        {"NaN everywhere", levels(1 | 1 << 1 | 1 << 3 | 1 << 5, {bitsOf(nan), bitsOf(nan), bitsOf(nan), bitsOf(nan), bitsOf(nan)}),
         grey(0, 0, 0, 0, 0, true), false},
        {"equal range", levels(1, {bitsOf(0.5f), bitsOf(0.5f)}), grey(0.5f, 0.5f, 0.5f, 0, 1, true), false},
        {"equal range unclamped", levels(0, {bitsOf(0.5f), bitsOf(0.5f)}), grey(0.5f, 0.5f, 0.5f, 0, 1, false), false},
        {"out of range", levels(1 | 1 << 1, {bitsOf(-3), bitsOf(7), bitsOf(INFINITY)}), grey(0, 1, 0.5f, 0, 1, true), false},
    };
    for (const Case& c : cases) {
        PackageBuilder p;
        p.nodes = {uniformGreyNode(0x55, 0.5f), c.record};
        // The last field is the index of the exported node in p.nodes, here 1 for the levels
        // record after its uniform source.
        p.outputs = {{1, 28 << 4 | 1, 0, 1}};
        p.inputReferenceCount = 1;
        Engine e;
        ASSERT_TRUE(e.load(p.bytes())) << c.name;
        const Picture pic = e.render(0, true);
        ASSERT_EQ(pic.width, 32u) << c.name;
        uint32_t want = 0;
        if (!c.zero) {
            // The uniform 0.5 reaches the filter as 16384, so that is the input given to whichever
            // formula the expected values select.
            const uint32_t opcode = levelsOpcode(true, c.v);
            uint32_t L[65];
            levelsGammaLevels(c.v, L);
            want = opcode == OpLevelsGammaTable ? levelsGammaValue(c.v, L, 16384)
                   : opcode == OpLevelsGreyDirect ? levelsGreyDirectValue(c.v, 16384)
                                                  : levelsGreyGeneralValue(c.v, 16384);
        }
        for (uint32_t v : pic.px) ASSERT_EQ(v, want) << c.name;
    }
}

TEST(LevelsWriter, RefusesWhatTheEngineWouldMisread) {
    struct Case { const char* fields; const char* message; };
    // Each message is a fragment the error text must contain. The second row is equal in green
    // only, so the check has to go channel by channel. A grey node refuses an array even of four
    // numbers, and an unknown field must be named in the error.
    const Case cases[] = {
        {R"("format": "grey", "in_low": 0.5, "in_high": 0.5)", "apart"},
        {R"("in_low": [0, 0.2, 0.3, 0.4], "in_high": [1, 0.2, 1, 1])", "apart"},
        {R"("format": "grey", "mid": 1.5)", "0..1"},
        {R"("format": "grey", "out_low": -0.1)", "0..1"},
        {R"("format": "grey", "in_low": [0, 0, 0, 0])", "a number 0..1"},
        {R"("in_low": [0, 0, 0])", "[r, g, b, a]"},
        {R"("clamp": 1)", "true or false"},
        {R"("gamma": 2)", "gamma"},
    };
    for (const Case& c : cases) {
        const std::string g = R"({"nodes": [{"name": "a", "type": "uniform"},
          {"name": "l", "type": "levels", "inputs": ["a"], )" + std::string(c.fields) +
                              R"(}], "outputs": [{"id": 1, "node": "l"}]})";
        // Reaching the line after compileGraph means the graph was accepted. ADD_FAILURE does not
        // end the test, so the remaining rows are still tried.
        try {
            morva::authoring::compileGraph(g, "t.json");
            ADD_FAILURE() << "accepted: " << c.fields;
        } catch (const std::exception& ex) {
            EXPECT_NE(std::string(ex.what()).find(c.message), std::string::npos) << ex.what();
        }
    }
}

}  // namespace
