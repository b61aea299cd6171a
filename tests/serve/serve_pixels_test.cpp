// What the page draws for each kind of output: 8-bit RGBA rows whatever the delivered format.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "serve_pixels.h"

using namespace morva::tool;

namespace {

std::vector<uint8_t> shown(uint8_t format, uint16_t w, uint16_t h, std::vector<uint8_t> data) {
    MorvaOutputResult r{};
    r.buffer = data.data();
    r.width = w;
    r.height = h;
    r.outputFormat = format;
    std::vector<uint8_t> rgba;
    EXPECT_TRUE(displayPixels(r, rgba));
    return rgba;
}

template <typename T>
std::vector<uint8_t> bytesOf(std::initializer_list<T> values) {
    std::vector<uint8_t> b(values.size() * sizeof(T));
    memcpy(b.data(), values.begin(), b.size());
    return b;
}

TEST(ServePixels, EveryFormatBecomesRgba8) {
    struct Case {
        const char* what;
        uint8_t format;
        uint16_t w, h;
        std::vector<uint8_t> data;
        std::vector<uint8_t> first;  // the first pixel
    } cases[] = {
        {"rgba8", 0, 1, 1, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"l8", 12, 2, 1, {7, 9}, {7, 7, 7, 255}},
        {"l16", 28, 1, 1, bytesOf<uint16_t>({65535}), {255, 255, 255, 255}},
        {"rgba16", 16, 1, 1, bytesOf<uint16_t>({0, 32896, 65535, 65535}), {0, 128, 255, 255}},
        {"rgba16f: 0.5, 1, 2 (clamped), -1 (clamped)", 80, 1, 1, bytesOf<uint16_t>({0x3800, 0x3C00, 0x4000, 0xBC00}), {128, 255, 255, 0}},
        {"l32f", 76, 1, 1, bytesOf<float>({0.25f}), {64, 64, 64, 255}},
        {"rgba32f NaN", 64, 1, 1, bytesOf<float>({NAN, 1, 0, 1}), {0, 255, 0, 255}},
        // BC1: red (0xF800) and blue (0x001F) endpoints, every index 0 but pixel 1 at index 1.
        {"bc1", 1, 4, 4, {0x00, 0xF8, 0x1F, 0x00, 0x04, 0, 0, 0}, {255, 0, 0, 255}},
        // BC4: endpoints 200 and 100, pixel 0 index 1 (100).
        {"bc4", 25, 4, 4, {200, 100, 1, 0, 0, 0, 0, 0}, {100, 100, 100, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> rgba = shown(c.format, c.w, c.h, c.data);
        ASSERT_EQ(rgba.size(), size_t(c.w) * c.h * 4);
        EXPECT_EQ(std::vector<uint8_t>(rgba.begin(), rgba.begin() + 4), c.first);
    }
    const std::vector<uint8_t> bc1 = shown(1, 4, 4, {0x00, 0xF8, 0x1F, 0x00, 0x04, 0, 0, 0});
    EXPECT_EQ(std::vector<uint8_t>(bc1.begin() + 4, bc1.begin() + 8), (std::vector<uint8_t>{0, 0, 255, 255}));
}

TEST(ServePixels, ABlockFormatOfAnOddSizeFillsOnlyItsPixels) {
    // 6 x 2 pixels: two blocks across, one down; BC3 with opaque alpha and a grey colour block.
    std::vector<uint8_t> blocks;
    for (int b = 0; b < 2; ++b) {
        const uint8_t block[16] = {255, 255, 0, 0, 0, 0, 0, 0, 0x10, 0x84, 0x10, 0x84, 0, 0, 0, 0};
        blocks.insert(blocks.end(), block, block + 16);
    }
    const std::vector<uint8_t> rgba = shown(13, 6, 2, blocks);
    ASSERT_EQ(rgba.size(), size_t(6 * 2 * 4));
    for (size_t i = 0; i < rgba.size(); i += 4) EXPECT_EQ(rgba[i + 3], 255) << i;
}

TEST(ServePixels, NoBufferNoPicture) {
    MorvaOutputResult r{};
    std::vector<uint8_t> rgba;
    EXPECT_FALSE(displayPixels(r, rgba));
}

}  // namespace
