// Test support for the emboss, sharpen and directional warp suites: tiled test images filled with
// maps of known shapes, the two ways of running a kernel job over a whole target, and the engine
// driven through its exports from packages the compiler writes.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "format/tiled.h"
#include "morva/morva.h"
#include "package_writer.h"
#include "support/graph_engine.h"
#include "support/kernel_runner.h"
#include "support/package_builder.h"

namespace morva::test {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Grey maps of known shapes; `full` noise uses every 16-bit value, the others stay within 15 bits.
enum class Map { Flat, RampX, RampY, Steps, Noise, FullNoise };
constexpr Map kMaps[] = {Map::Flat, Map::RampX, Map::RampY, Map::Steps, Map::Noise, Map::FullNoise};
inline const char* mapName(Map m) {
    switch (m) {
    case Map::Flat: return "flat";
    case Map::RampX: return "ramp x";
    case Map::RampY: return "ramp y";
    case Map::Steps: return "steps";
    case Map::Noise: return "noise";
    case Map::FullNoise: return "16-bit noise";
    }
    return "?";
}
inline void fillMap(TestImage& img, Map kind, uint32_t seed) {
    std::mt19937 rng(seed);
    const uint32_t w = imageWidth(img.get()), h = imageHeight(img.get());
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t v = 0;
            switch (kind) {
            case Map::Flat: v = 12345; break;
            case Map::RampX: v = x * 32767 / (w - 1); break;
            case Map::RampY: v = (h - 1 - y) * 32767 / (h - 1); break;
            case Map::Steps: v = ((x / 5 + y / 7) % 3) * 16383; break;
            case Map::Noise: v = rng() % 32768; break;
            case Map::FullNoise: v = rng() & 0xFFFF; break;
            }
            setPixel(img, x, y, v);
        }
}
// Random pixels of the image's format (15-bit grey values, or any RGBA8 bytes).
inline void fillRandom(TestImage& img, uint32_t seed) {
    std::mt19937 rng(seed);
    const uint32_t w = imageWidth(img.get()), h = imageHeight(img.get());
    const bool grey = imageFormat(img.get()) == FormatL16;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) setPixel(img, x, y, grey ? rng() % 32768 : uint32_t(rng()));
}

// A job of `fn` over its whole target: band calls (`parts` bands, by rows or columns) for band
// kernels, tile calls for tile kernels.
inline void runJob(KernelJob* job, bool band, uint32_t parts = 1, bool byColumns = false) {
    if (band) runBands(job, parts, byColumns);
    else runTiles(job);
}

// ---- the engine through its exports, from packages the compiler writes ----------------------------

// These suites number their outputs and inputs 1, 2, 3, ...: id sits at index id - 1 of the sorted table.
struct NumberedEngine : Engine {
    Picture render(uint32_t id, bool grey) { return Engine::render(id - 1, grey); }
    void setFloat(uint32_t id, float v) { Engine::setFloat(id - 1, v); }
};

// Inputs of another size or format than a 64 x 32 node's: converted and resized by the setup, never
// read as another pixel size. The package holds `sources`, then for each case `node(c, true)` and
// `node(c, false)`, the same node with nothing to do (it hands on its converted input); flat sources
// keep every result uniform and each pair renders alike. `greyType` is the node type whose results
// are grey. The loaded engine stays in `e` for further checks.
struct ConversionCase {
    const char* name;
    uint8_t type;
    uint32_t image, map;  // source indices (map unused by one-input nodes)
};
template <class MakeNode>
void expectConvertedInputs(NumberedEngine& e, std::vector<std::vector<uint8_t>> sources,
                           const std::vector<ConversionCase>& cases, uint8_t greyType, MakeNode node) {
    PackageBuilder p;
    p.nodes = std::move(sources);
    const uint32_t first = uint32_t(p.nodes.size());
    for (const ConversionCase& c : cases) {
        p.nodes.push_back(node(c, true));
        p.nodes.push_back(node(c, false));
    }
    for (uint32_t i = 0; i < 2 * cases.size(); ++i)
        p.outputs.push_back({i + 1, uint16_t((cases[i / 2].type == greyType ? 28 : 0) << 4 | 1), 0, first + i});
    ASSERT_TRUE(e.load(p.bytes()));
    for (uint32_t i = 0; i < cases.size(); ++i) {
        const bool grey = cases[i].type == greyType;
        const Picture out = e.render(2 * i + 1, grey), plain = e.render(2 * i + 2, grey);
        ASSERT_EQ(out.width, 64u) << cases[i].name;
        ASSERT_EQ(out.height, 32u) << cases[i].name;
        EXPECT_EQ(out, plain) << cases[i].name;
        for (uint32_t v : out.px) ASSERT_EQ(v, out.px[0]) << cases[i].name;
    }
}

}  // namespace morva::test
