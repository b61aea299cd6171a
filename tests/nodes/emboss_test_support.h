// Test support for the emboss, sharpen and directional warp suites: tiled test images filled with
// maps of known shapes, the two ways of running a kernel job over a whole target, and the engine
// driven through its exports from packages the compiler writes.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "format/tiled.h"
#include "morva/morva.h"
#include "package_writer.h"
#include "support/kernel_runner.h"
#include "support/package_builder.h"

namespace morva::test {

// Pixel values of an image in row-major order: RGBA8 words, or 15-bit values.
struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> px;
    uint32_t at(uint32_t x, uint32_t y) const { return px[size_t(y) * width + x]; }
    bool operator==(const Picture& o) const { return width == o.width && height == o.height && px == o.px; }
};

// Size and the first pixels, for failure messages.
inline void PrintTo(const Picture& p, std::ostream* os) {
    *os << p.width << "x" << p.height << " {";
    for (size_t i = 0; i < p.px.size() && i < 8; ++i) *os << (i ? ", " : "") << std::hex << p.px[i] << std::dec;
    *os << (p.px.size() > 8 ? ", ...}" : "}");
}

inline uint32_t unitBytes(const ImageBuffer* img) { return imageFormat(img) == FormatRGBA8 ? 4 : 2; }

inline void setPixel(TestImage& img, uint32_t x, uint32_t y, uint32_t v) {
    const uint32_t u = unitBytes(img.get());
    memcpy(img->data + u * tiledPixelIndex(x, y, img->log2Width), &v, u);
}
inline uint32_t getPixel(TestImage& img, uint32_t x, uint32_t y) {
    uint32_t v = 0;
    const uint32_t u = unitBytes(img.get());
    memcpy(&v, img->data + u * tiledPixelIndex(x, y, img->log2Width), u);
    return v;
}

inline Picture untile(TestImage& img) {
    Picture p;
    p.width = imageWidth(img.get());
    p.height = imageHeight(img.get());
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) p.px.push_back(getPixel(img, x, y));
    return p;
}
inline void fillFrom(TestImage& img, const Picture& p) {
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) setPixel(img, x, y, p.at(x, y));
}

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

struct Engine {
    MorvaContext* ctx = nullptr;
    MorvaHandle* h = nullptr;
    std::unique_ptr<AlignedBytes> pkg;
    Engine() { EXPECT_EQ(morvaContextInit(&ctx), MorvaSuccess); }
    ~Engine() {
        if (h) {
            EXPECT_EQ(morvaHandleRelease(h), MorvaSuccess);
        }
        EXPECT_EQ(morvaContextRelease(ctx), MorvaSuccess);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    bool load(const std::vector<uint8_t>& bytes) {
        if (h) {
            EXPECT_EQ(morvaHandleRelease(h), MorvaSuccess);
        }
        h = nullptr;
        pkg = std::make_unique<AlignedBytes>(bytes);
        return morvaHandleInit(&h, ctx, pkg->data, pkg->size, nullptr) == MorvaSuccess;
    }
    bool compile(const std::string& graph) { return load(morva::authoring::compileGraph(graph, "t.json")); }
    // Input `id` (numbered 1, 2, ... like the outputs: index id - 1).
    void setFloat(uint32_t id, float v) {
        ASSERT_EQ(morvaHandlePushSetInput(h, 0, id - 1, 0, &v, nullptr), MorvaSuccess);
    }
    // Level 0 of output `id`: RGBA8 words, or the 15-bit values of an l16 output. The suites number
    // their outputs 1, 2, 3, ...: output id sits at index id - 1 of the sorted table.
    Picture render(uint32_t id, bool grey) {
        Picture p;
        id -= 1;
        EXPECT_EQ(morvaHandlePushOutputs(h, 0, &id, 1, nullptr), MorvaSuccess);
        EXPECT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
        MorvaOutputResult r{};
        EXPECT_EQ(morvaHandleGetOutputs(h, 0, id, 1, &r), MorvaSuccess);
        if (!r.buffer) {
            ADD_FAILURE() << "output " << id << " not delivered";
            return p;
        }
        p.width = r.width;
        p.height = r.height;
        p.px.resize(size_t(r.width) * r.height);
        for (size_t i = 0; i < p.px.size(); ++i) {
            if (!grey) memcpy(&p.px[i], static_cast<uint8_t*>(r.buffer) + 4 * i, 4);
            else p.px[i] = uint32_t(static_cast<uint16_t*>(r.buffer)[i]) >> 1;
        }
        EXPECT_EQ(morvaContextTextureRelease(ctx, &r), MorvaSuccess);
        return p;
    }
};

// A rendered picture as a tiled test image of the given format (log2 sizes from the picture).
inline std::unique_ptr<TestImage> tiledFrom(const Picture& p, uint32_t format) {
    auto img = std::make_unique<TestImage>(uint32_t(std::log2(p.width)), uint32_t(std::log2(p.height)), format);
    fillFrom(*img, p);
    return img;
}

}  // namespace morva::test
