// For the warp, slope warp and shape list tests: a graph file compiled by the package compiler,
// loaded through the exported functions and rendered output by output, and the way back from a
// delivered (row-major) result to a tiled working image the reference kernels can read.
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

// A delivered level 0: RGBA8 (unit 4), 16-bit grey (unit 2, the 15-bit values doubled) or 8-bit grey.
struct Delivered {
    uint32_t width = 0, height = 0, unit = 0;
    std::vector<uint8_t> bytes;
    uint32_t at(uint32_t x, uint32_t y) const {
        uint32_t v = 0;
        memcpy(&v, bytes.data() + (size_t(y) * width + x) * unit, unit);
        return v;
    }
    // Back to a tiled working image (grey halved to 15 bits); RGBA8 and 16-bit grey only.
    void toTiled(ImageBuffer* img) const {
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                uint32_t v = at(x, y);
                if (unit == 2) v >>= 1;
                memcpy(img->data + tiledPixelIndex(x, y, img->log2Width) * unit, &v, unit);
            }
    }
    // From a tiled working image, as the engine would deliver it.
    static Delivered fromTiled(const ImageBuffer* img) {
        Delivered d;
        d.width = imageWidth(img);
        d.height = imageHeight(img);
        d.unit = imageFormat(img) == FormatRGBA8 ? 4 : 2;
        d.bytes.resize(size_t(d.width) * d.height * d.unit);
        for (uint32_t y = 0; y < d.height; ++y)
            for (uint32_t x = 0; x < d.width; ++x) {
                uint32_t v = 0;
                memcpy(&v, img->data + tiledPixelIndex(x, y, img->log2Width) * d.unit, d.unit);
                if (d.unit == 2) v <<= 1;
                memcpy(d.bytes.data() + (size_t(y) * d.width + x) * d.unit, &v, d.unit);
            }
        return d;
    }
};

class GraphRun {
public:
    // Compiles `graph` and loads it; `patch` may change the package bytes first.
    explicit GraphRun(const std::string& graph, void (*patch)(std::vector<uint8_t>&) = nullptr) {
        std::vector<uint8_t> bytes = authoring::compileGraph(graph, "test.json");
        if (patch) patch(bytes);
        pkg_ = std::make_unique<AlignedBytes>(bytes);
        EXPECT_EQ(morvaContextInit(&ctx_), MorvaSuccess);
        EXPECT_EQ(morvaHandleInit(&h_, ctx_, pkg_->data, pkg_->size, nullptr), MorvaSuccess);
    }
    ~GraphRun() {
        if (h_) {
            EXPECT_EQ(morvaHandleRelease(h_), MorvaSuccess);
        }
        if (ctx_) {
            EXPECT_EQ(morvaContextRelease(ctx_), MorvaSuccess);
        }
    }
    GraphRun(const GraphRun&) = delete;
    GraphRun& operator=(const GraphRun&) = delete;

    // Renders the output with identifier `id` and returns its level 0.
    Delivered render(uint32_t id) {
        Delivered d;
        if (!h_) return d;
        EXPECT_EQ(morvaHandlePushOutputs(h_, MorvaOutputsById, &id, 1, nullptr), MorvaSuccess);
        EXPECT_EQ(morvaHandleStart(h_, 0), MorvaSuccess);
        MorvaOutputResult r{};
        EXPECT_EQ(morvaHandleGetOutputs(h_, MorvaGetOutputById, id, 1, &r), MorvaSuccess);
        if (!r.buffer) {
            ADD_FAILURE() << "output " << id << " not delivered";
            return d;
        }
        d.width = r.width;
        d.height = r.height;
        d.unit = r.outputFormat == 28 ? 2 : r.outputFormat == 12 ? 1 : 4;  // l16, l8, rgba8
        const uint8_t* p = static_cast<const uint8_t*>(r.buffer);
        d.bytes.assign(p, p + size_t(d.width) * d.height * d.unit);
        EXPECT_EQ(morvaContextTextureRelease(ctx_, &r), MorvaSuccess);
        return d;
    }
    // Sets the float input at `index` (inputs in the order the graph declares them).
    void setFloat(uint32_t index, float v) {
        EXPECT_EQ(morvaHandlePushSetInput(h_, 0, index, 0, &v, nullptr), MorvaSuccess);
    }

private:
    std::unique_ptr<AlignedBytes> pkg_;
    MorvaContext* ctx_ = nullptr;
    MorvaHandle* h_ = nullptr;
};

}  // namespace morva::test
