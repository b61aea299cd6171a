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
#include "support/graph_engine.h"
#include "support/kernel_runner.h"
#include "support/package_builder.h"

namespace morva::test {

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
