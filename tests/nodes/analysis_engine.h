// Shared by the hue/saturation/lightness, gradient lookup and distance suites: the engine through its
// exports from packages the compiler writes, raw pixel bitmaps for graphs, and tiled test images.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "format/tiled.h"
#include "morva/morva.h"
#include "package_writer.h"
#include "support/kernel_runner.h"
#include "support/package_builder.h"

namespace morva::test {

// Level 0 of an output, row by row: RGBA8 words, or 15-bit values of an l16 output.
struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> px;
    uint32_t at(uint32_t x, uint32_t y) const { return px[size_t(y) * width + x]; }
};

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
    // Level 0 of the output at position `index`.
    Picture render(uint32_t index, bool grey) {
        Picture p;
        EXPECT_EQ(morvaHandlePushOutputs(h, 0, &index, 1, nullptr), MorvaSuccess);
        EXPECT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
        MorvaOutputResult r{};
        EXPECT_EQ(morvaHandleGetOutputs(h, 0, index, 1, &r), MorvaSuccess);
        if (!r.buffer) {
            ADD_FAILURE() << "output " << index << " not delivered";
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
    // Sets the float input at position `index`.
    void setFloat(uint32_t index, float v) { ASSERT_EQ(morvaHandlePushSetInput(h, 0, index, 0, &v, nullptr), MorvaSuccess); }
};

// "pixels": [...] of a raw bitmap node.
inline std::string pixelList(const std::vector<uint32_t>& values) {
    std::string s = "[";
    for (size_t i = 0; i < values.size(); ++i) s += (i ? "," : "") + std::to_string(values[i]);
    return s + "]";
}
// A colour bitmap node from RGBA words, row by row.
inline std::string colourBitmap(const std::string& name, uint32_t w, uint32_t h, const std::vector<uint32_t>& rgba) {
    std::vector<uint32_t> bytes;
    for (uint32_t v : rgba)
        for (int c = 0; c < 4; ++c) bytes.push_back((v >> (8 * c)) & 0xFF);
    return "{\"name\":\"" + name + "\",\"type\":\"bitmap\",\"size\":[" + std::to_string(w) + "," + std::to_string(h) +
           "],\"pixels\":" + pixelList(bytes) + "}";
}
// A grey bitmap node of 16-bit values (the working image holds them halved).
inline std::string greyBitmap(const std::string& name, uint32_t w, uint32_t h, const std::vector<uint32_t>& v16) {
    return "{\"name\":\"" + name + "\",\"type\":\"bitmap\",\"format\":\"grey\",\"depth\":16,\"size\":[" +
           std::to_string(w) + "," + std::to_string(h) + "],\"pixels\":" + pixelList(v16) + "}";
}

// Row-major values into / out of a tiled test image (16-bit or 32-bit pixels).
template <class T>
void putTiled(TestImage& img, uint32_t x, uint32_t y, T v) {
    memcpy(img->data + sizeof(T) * tiledPixelIndex(x, y, img->log2Width), &v, sizeof(T));
}
template <class T>
T getTiled(const ImageBuffer* img, uint32_t x, uint32_t y) {
    T v;
    memcpy(&v, img->data + sizeof(T) * tiledPixelIndex(x, y, img->log2Width), sizeof(T));
    return v;
}

}  // namespace morva::test
