// Test support for the blur node tests: compile a graph file with the package compiler, render every
// output through the exported functions, and move delivered pixels back into tiled working images so
// that they can be compared with the scalar reference kernels.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "format/tiled.h"
#include "morva/morva.h"
#include "package_writer.h"
#include "support/kernel_runner.h"

namespace morva::test {

struct Rendered {
    uint32_t width = 0, height = 0, unit = 0;
    std::vector<uint8_t> bytes;
};

// Every output of the graph, in output order (rgba8 outputs 4 bytes a pixel, l16 outputs 2).
inline std::vector<Rendered> renderGraph(const std::string& json) {
    std::vector<Rendered> result;
    std::vector<uint8_t> pkg;
    try {
        pkg = authoring::compileGraph(json, "test.json");
    } catch (const std::exception& e) {
        ADD_FAILURE() << "compile: " << e.what();
        return result;
    }
    MorvaContext* ctx = nullptr;
    MorvaHandle* h = nullptr;
    EXPECT_EQ(morvaContextInit(&ctx), MorvaSuccess);
    if (!ctx) return result;
    // Host-owned copy that must outlive the handle.
    std::vector<uint8_t> block(pkg.size() + 16);
    uint8_t* base = block.data() + ((16 - reinterpret_cast<uintptr_t>(block.data()) % 16) % 16);
    memcpy(base, pkg.data(), pkg.size());
    EXPECT_EQ(morvaHandleInit(&h, ctx, base, pkg.size(), nullptr), MorvaSuccess);
    if (h) {
        MorvaPackageDesc desc{};
        EXPECT_EQ(morvaHandleGetDesc(h, &desc), MorvaSuccess);
        for (uint32_t o = 0; o < desc.outputCount; ++o) {
            EXPECT_EQ(morvaHandlePushOutputs(h, 0, &o, 1, nullptr), MorvaSuccess);
            EXPECT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
            MorvaOutputResult r{};
            EXPECT_EQ(morvaHandleGetOutputs(h, 0, o, 1, &r), MorvaSuccess);
            Rendered img;
            if (r.buffer) {
                img.width = r.width;
                img.height = r.height;
                img.unit = r.outputFormat == 28 ? 2 : 4;
                const uint8_t* p = static_cast<const uint8_t*>(r.buffer);
                img.bytes.assign(p, p + size_t(img.width) * img.height * img.unit);
                EXPECT_EQ(morvaContextTextureRelease(ctx, &r), MorvaSuccess);
            } else {
                ADD_FAILURE() << "output " << o << " not delivered";
            }
            result.push_back(std::move(img));
        }
        EXPECT_EQ(morvaHandleRelease(h), MorvaSuccess);
    }
    EXPECT_EQ(morvaContextRelease(ctx), MorvaSuccess);
    return result;
}

inline uint32_t log2Of(uint32_t v) {
    uint32_t l = 0;
    while ((1u << l) < v) ++l;
    return l;
}

// A delivered output as a tiled working image: RGBA8 bytes as they are, 16-bit grey halved back to
// 15 bits.
inline void toTiled(const Rendered& r, TestImage& img) {
    ASSERT_EQ(1u << img->log2Width, r.width);
    ASSERT_EQ(1u << img->log2Height, r.height);
    for (uint32_t y = 0; y < r.height; ++y)
        for (uint32_t x = 0; x < r.width; ++x) {
            const size_t i = tiledPixelIndex(x, y, img->log2Width), j = size_t(y) * r.width + x;
            if (r.unit == 4) {
                memcpy(img->data + 4 * i, r.bytes.data() + 4 * j, 4);
            } else {
                uint16_t v;
                memcpy(&v, r.bytes.data() + 2 * j, 2);
                v = uint16_t(v >> 1);
                memcpy(img->data + 2 * i, &v, 2);
            }
        }
}

// Plain transpose of a tiled image into one of the swapped shape.
inline void transposeTiled(const ImageBuffer* src, ImageBuffer* dst) {
    const uint32_t bpp = imageFormat(src) == FormatL16 ? 2 : 4;
    for (uint32_t y = 0; y < (1u << src->log2Height); ++y)
        for (uint32_t x = 0; x < (1u << src->log2Width); ++x)
            memcpy(dst->data + bpp * tiledPixelIndex(y, x, dst->log2Width),
                   src->data + bpp * tiledPixelIndex(x, y, src->log2Width), bpp);
}

inline bool sameImage(const TestImage& a, const TestImage& b) {
    return a.bytes() == b.bytes() && memcmp(a.img.data, b.img.data, a.bytes()) == 0;
}

// Random pixels, leaning on the ends of the value range now and then.
inline void fillRandom(TestImage& img, uint32_t seed) {
    std::mt19937 rng(seed);
    const size_t pixels = size_t(1) << (img->log2Width + img->log2Height);
    if (imageFormat(img.get()) == FormatL16) {
        auto* p = reinterpret_cast<uint16_t*>(img->data);
        for (size_t i = 0; i < pixels; ++i) p[i] = rng() % 8 == 0 ? (rng() % 2 ? 32767 : 0) : uint16_t(rng() % 32768);
    } else {
        for (size_t i = 0; i < 4 * pixels; ++i) img->data[i] = rng() % 8 == 0 ? (rng() % 2 ? 255 : 0) : uint8_t(rng());
    }
}

// Every pixel `value` (a 15-bit grey value or an RGBA8 word).
inline void fillConstant(TestImage& img, uint32_t value) {
    const size_t pixels = size_t(1) << (img->log2Width + img->log2Height);
    for (size_t i = 0; i < pixels; ++i) {
        if (imageFormat(img.get()) == FormatL16) {
            const uint16_t v = uint16_t(value);
            memcpy(img->data + 2 * i, &v, 2);
        } else {
            memcpy(img->data + 4 * i, &value, 4);
        }
    }
}

// The 16-bit pixel at (x, y) of a tiled grey image.
inline uint32_t pixel16(const ImageBuffer* img, uint32_t x, uint32_t y) {
    uint16_t v;
    memcpy(&v, img->data + 2 * tiledPixelIndex(x, y, img->log2Width), 2);
    return v;
}

}  // namespace morva::test
