// Blend node: setup logic, record decoding, and the family-11 kernels against their scalar references.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nodes/filters/blend.h"
#include "nodes/filters/blend_internal.h"
#include "support/kernel_runner.h"

namespace morva {
namespace {

using test::TestImage;

// ----- images and runs ---------------------------------------------------------------------------

constexpr uint32_t kKernelVariants[] = {1,  2,  5,  6,  9,  10, 13, 14, 17, 18, 21, 22,
                                        25, 26, 30, 33, 34, 37, 38, 41, 42, 45, 46, 48};

bool isGreyVariant(uint32_t v) { return blend::kindOfVariant(v) == blend::Kind::Grey; }

void runBlend(const KernelEntry* table, uint32_t variant, const BlendParams& p, ImageBuffer* out,
              ImageBuffer* bg, ImageBuffer* fg, ImageBuffer* mask) {
    auto job = test::makeTestJob(table[variant].kernel, (kBlendFamily << 8) | variant, out, bg, fg, mask);
    memcpy(job->params, &p, sizeof(p));
    test::runTiles(job.get());
}

BlendParams makeParams(float opacity, uint32_t flags, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    BlendParams p;
    memset(&p, 0, sizeof(p));
    p.opacityWord = blendOpacityWord(opacity);
    p.nodeFlags = flags;
    p.region[0] = x0;
    p.region[1] = y0;
    p.region[2] = x1;
    p.region[3] = y1;
    return p;
}

// Random images of 4 x 4 tiles whose tiles cover every class the kernels tell apart: the foreground
// alpha of tile i is random, all 255, all 0 or a 0/255 mix by i % 4; the mask of tile i is random,
// all 32767, all 0 or extremes only by (i / 4) % 4. Values lean on the edges of their range.
struct Scene {
    static constexpr uint32_t kLog2 = 6;
    uint32_t format;
    TestImage bg, fg, mask;

    Scene(uint32_t fmt, uint32_t seed)
        : format(fmt), bg(kLog2, kLog2, fmt), fg(kLog2, kLog2, fmt), mask(kLog2, kLog2, FormatL16) {
        std::mt19937 rng(seed);
        auto grey = [&] {
            static const uint16_t edges[] = {0, 1, 16383, 16384, 32766, 32767};
            return rng() % 6 == 0 ? edges[rng() % 6] : uint16_t(rng() % 32768);
        };
        auto byte = [&] {
            static const uint8_t edges[] = {0, 1, 127, 128, 254, 255};
            return rng() % 6 == 0 ? edges[rng() % 6] : uint8_t(rng());
        };
        const uint32_t pixels = 1u << (2 * kLog2);
        for (uint32_t i = 0; i < pixels; ++i) {
            uint32_t tile = i / 256;
            if (fmt == FormatL16) {
                px16(bg, i) = grey();
                px16(fg, i) = grey();
            } else {
                for (int c = 0; c < 4; ++c) {
                    bg->data[4 * i + c] = byte();
                    fg->data[4 * i + c] = byte();
                }
                uint8_t& a = fg->data[4 * i + 3];
                switch (tile % 4) {
                case 1: a = 255; break;
                case 2: a = 0; break;
                case 3: a = rng() % 2 ? 255 : 0; break;
                }
            }
            static const uint16_t extremes[] = {0, 1, 32766, 32767};
            switch ((tile / 4) % 4) {
            case 0: px16(mask, i) = grey(); break;
            case 1: px16(mask, i) = 32767; break;
            case 2: px16(mask, i) = 0; break;
            case 3: px16(mask, i) = extremes[rng() % 4]; break;
            }
        }
    }
    static uint16_t& px16(TestImage& img, uint32_t i) { return reinterpret_cast<uint16_t*>(img->data)[i]; }
};

std::string describePixel(Scene& s, TestImage& simd, TestImage& ref, size_t byteIndex) {
    const bool grey = s.format == FormatL16;
    const size_t i = byteIndex / (grey ? 2 : 4);
    auto show = [&](TestImage& img, bool one) {
        std::string r = "(";
        for (uint32_t c = 0, n = one ? 1 : 4; c < n; ++c) {
            uint32_t v = one ? Scene::px16(img, uint32_t(i)) : img->data[4 * i + c];
            r += std::to_string(v) + (c + 1 < n ? "," : ")");
        }
        return r;
    };
    return "pixel " + std::to_string(i) + " tile " + std::to_string(i / 256) + ": bg " + show(s.bg, grey) +
           " fg " + show(s.fg, grey) + " mask " + show(s.mask, true) + " simd " + show(simd, grey) + " ref " +
           show(ref, grey);
}

// ----- kernels against references ----------------------------------------------------------------

struct Config {
    float opacity;
    bool mask;
    int region; // 0 none, 1 partial, 2 empty (x1 < x0)
    uint32_t alphaBits;
    bool keepBackgroundAlpha;
};

BlendParams paramsFor(const Config& c, bool grey) {
    uint32_t flags = (c.mask ? BlendMaskPresent : 0u) | (c.region ? BlendRegionActive : 0u);
    if (!grey)
        flags |= c.alphaBits | (c.keepBackgroundAlpha ? BlendKeepBackgroundAlpha : 0u);
    switch (c.region) {
    case 1: return makeParams(c.opacity, flags, 5, 9, 43, 60);
    case 2: return makeParams(c.opacity, flags, 40, 3, 20, 64);
    default: return makeParams(c.opacity, flags, 0, 0, 64, 64);
    }
}

TEST(BlendKernels, SimdMatchesReferenceOnEveryTileClass) {
    const float opacities[] = {1.0f, 0.0f, 0.5f, 0.013f, 0.9991f};
    const uint32_t alphaBits[] = {BlendAlphaStraight, 0u, BlendAlphaComposite};
    for (uint32_t variant : kKernelVariants) {
        const bool grey = isGreyVariant(variant);
        Scene scene(grey ? FormatL16 : FormatRGBA8, 1000 + variant);
        TestImage simdOut(Scene::kLog2, Scene::kLog2, scene.format), refOut(Scene::kLog2, Scene::kLog2, scene.format);
        int runs = 0;
        for (float opacity : opacities)
            for (bool mask : {false, true})
                for (int region : {0, 1, 2})
                    for (uint32_t bits : alphaBits)
                        for (bool keep : {false, true}) {
                            if (grey && (bits != alphaBits[0] || keep))
                                continue; // greyscale kernels have no alpha rules
                            Config c{opacity, mask, region, bits, keep};
                            BlendParams p = paramsFor(c, grey);
                            ImageBuffer* m = mask ? scene.mask.get() : nullptr;
                            memset(simdOut->data, 0xA5, simdOut.bytes());
                            memset(refOut->data, 0x5A, refOut.bytes());
                            runBlend(kFamily11, variant, p, simdOut.get(), scene.bg.get(), scene.fg.get(), m);
                            runBlend(kFamily11Reference, variant, p, refOut.get(), scene.bg.get(), scene.fg.get(), m);
                            ++runs;
                            if (memcmp(simdOut->data, refOut->data, simdOut.bytes()) != 0) {
                                size_t at = 0;
                                while (simdOut->data[at] == refOut->data[at])
                                    ++at;
                                ADD_FAILURE() << "variant " << variant << " opacity " << opacity << " mask " << mask
                                              << " region " << region << " alpha bits 0x" << std::hex << bits
                                              << std::dec << " keep " << keep << ": "
                                              << describePixel(scene, simdOut, refOut, at);
                                return;
                            }
                        }
        EXPECT_GT(runs, 0);
    }
}

// Properties every variant keeps, whatever its arithmetic.
TEST(BlendKernels, ZeroWeightEmptyRegionAndZeroMaskGiveTheBackground) {
    for (uint32_t variant : kKernelVariants) {
        const bool grey = isGreyVariant(variant);
        Scene scene(grey ? FormatL16 : FormatRGBA8, 7 + variant);
        TestImage out(Scene::kLog2, Scene::kLog2, scene.format);
        TestImage zeroMask(Scene::kLog2, Scene::kLog2, FormatL16);
        const uint32_t alpha = grey ? 0u : BlendAlphaComposite | BlendKeepBackgroundAlpha;
        struct Case {
            const char* what;
            BlendParams p;
            ImageBuffer* mask;
        } cases[] = {
            {"opacity 0", makeParams(0.0f, alpha, 0, 0, 64, 64), nullptr},
            {"region x1 < x0", makeParams(1.0f, alpha | BlendRegionActive, 40, 0, 20, 64), nullptr},
            {"region y1 == y0", makeParams(0.5f, alpha | BlendRegionActive, 0, 30, 64, 30), nullptr},
            {"region outside", makeParams(1.0f, alpha | BlendRegionActive, 64, 64, 90, 90), nullptr},
            {"mask all 0", makeParams(1.0f, alpha | BlendMaskPresent, 0, 0, 64, 64), zeroMask.get()},
        };
        for (auto& c : cases) {
            memset(out->data, 0xA5, out.bytes());
            runBlend(kFamily11, variant, c.p, out.get(), scene.bg.get(), scene.fg.get(), c.mask);
            EXPECT_EQ(0, memcmp(out->data, scene.bg->data, out.bytes())) << "variant " << variant << ": " << c.what;
        }
    }
}

TEST(BlendKernels, FullMaskCountsAsNoMaskAndRegionsClipToTheBackground) {
    for (uint32_t variant : kKernelVariants) {
        const bool grey = isGreyVariant(variant);
        Scene scene(grey ? FormatL16 : FormatRGBA8, 77 + variant);
        TestImage plain(Scene::kLog2, Scene::kLog2, scene.format), other(Scene::kLog2, Scene::kLog2, scene.format);
        TestImage fullMask(Scene::kLog2, Scene::kLog2, FormatL16);
        for (uint32_t i = 0; i < 4096; ++i)
            Scene::px16(fullMask, i) = 32767;
        const uint32_t alpha = grey ? 0u : BlendAlphaStraight;
        for (float opacity : {1.0f, 0.6f}) {
            runBlend(kFamily11, variant, makeParams(opacity, alpha, 0, 0, 64, 64), plain.get(), scene.bg.get(),
                     scene.fg.get(), nullptr);
            runBlend(kFamily11, variant, makeParams(opacity, alpha | BlendMaskPresent, 0, 0, 64, 64), other.get(),
                     scene.bg.get(), scene.fg.get(), fullMask.get());
            EXPECT_EQ(0, memcmp(plain->data, other->data, plain.bytes())) << "variant " << variant << " mask 32767";

            runBlend(kFamily11, variant, makeParams(opacity, alpha | BlendRegionActive, 5, 9, 43, 60), other.get(),
                     scene.bg.get(), scene.fg.get(), nullptr);
            const uint32_t bpp = grey ? 2 : 4;
            int wrong = 0;
            for (uint32_t y = 0; y < 64; ++y)
                for (uint32_t x = 0; x < 64; ++x) {
                    size_t at = tiledPixelIndex(x, y, Scene::kLog2) * bpp;
                    bool inside = x >= 5 && x < 43 && y >= 9 && y < 60;
                    const uint8_t* want = (inside ? plain->data : scene.bg->data) + at;
                    wrong += memcmp(other->data + at, want, bpp) != 0;
                }
            EXPECT_EQ(wrong, 0) << "variant " << variant << " region";
        }
    }
}

// ----- worked numbers ----------------------------------------------------------------------------

struct GreyCase {
    uint32_t mode;
    float opacity;
    uint16_t b, f, want;
};

TEST(BlendKernels, GreyWorkedNumbers) {
    const GreyCase cases[] = {
        {BlendCopy, 1.0f, 1000, 20000, 20000},
        {BlendCopy, 0.5f, 0, 32767, 16384},      // scale(32767, 16384) = (32767 * 16385) >> 15
        {BlendCopy, 0.5f, 32767, 0, 16383},
        {BlendAdd, 1.0f, 20000, 20000, 32767},
        {BlendAdd, 0.5f, 0, 32767, 16384},
        {BlendSubtract, 1.0f, 1000, 20000, 0},
        {BlendSubtract, 1.0f, 20000, 1000, 19000},
        {BlendMultiply, 1.0f, 16384, 16384, 8192}, // (16385 * 16384) >> 15
        {BlendMultiply, 1.0f, 32767, 32767, 32767},
        {BlendAddSub, 1.0f, 10000, 16384, 10001},  // s = 2f - 32767 = 1
        {BlendAddSub, 1.0f, 10000, 0, 0},
        {BlendAddSub, 1.0f, 30000, 32767, 32767},
        {BlendMax, 1.0f, 5, 9, 9},
        {BlendMin, 1.0f, 5, 9, 5},
        {BlendDivide, 1.0f, 12345, 0, 32767},      // a zero foreground divides to white
        {BlendDivide, 1.0f, 0, 100, 0},
        {BlendOverlay, 1.0f, 8192, 16384, 8193},   // mulhi(16385, (8192 << 2) | 2)
        {BlendOverlay, 1.0f, 32767, 5, 32767},
        {BlendOverlay, 1.0f, 0, 32767, 0},
        {BlendScreen, 1.0f, 16384, 16384, 24576},
        {BlendScreen, 1.0f, 0, 32767, 32767},
        {BlendSoftLight, 1.0f, 16384, 0, 8192},    // b^2 at f = 0
        {BlendSoftLight, 1.0f, 0, 0, 0},
    };
    TestImage bg(4, 4, FormatL16), fg(4, 4, FormatL16), out(4, 4, FormatL16);
    for (const auto& c : cases) {
        for (uint32_t i = 0; i < 256; ++i) {
            Scene::px16(bg, i) = c.b;
            Scene::px16(fg, i) = c.f;
        }
        for (const KernelEntry* table : {kFamily11, kFamily11Reference}) {
            runBlend(table, 4 * c.mode + 1, makeParams(c.opacity, 0, 0, 0, 16, 16), out.get(), bg.get(), fg.get(), nullptr);
            EXPECT_EQ(Scene::px16(out, 37), c.want) << "mode " << c.mode << " opacity " << c.opacity << " b " << c.b
                                                    << " f " << c.f << (table == kFamily11 ? " simd" : " reference");
        }
    }
}

struct ColourCase {
    const char* what;
    uint32_t variant;
    float opacity;
    uint32_t flags;
    uint8_t b[4], f[4], want[4];
};

TEST(BlendKernels, ColourWorkedNumbers) {
    const ColourCase cases[] = {
        {"multiply", 14, 1.0f, BlendAlphaStraight, {128, 128, 128, 255}, {128, 128, 128, 255}, {64, 64, 64, 255}},
        {"add saturates", 6, 1.0f, BlendAlphaStraight, {200, 100, 0, 9}, {100, 100, 100, 255}, {255, 200, 100, 255}},
        {"screen", 42, 1.0f, 0, {128, 0, 255, 255}, {128, 77, 3, 255}, {191, 77, 255, 255}},
        {"divide by zero is white", 34, 1.0f, 0, {10, 200, 0, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}},
        {"overlay", 38, 1.0f, 0, {64, 255, 0, 255}, {128, 7, 200, 255}, {65, 255, 0, 255}},
        {"addsub", 18, 1.0f, 0, {100, 100, 250, 255}, {200, 50, 255, 255}, {245, 0, 255, 255}},
        {"copy at half weight", 2, 0.5f, 0, {0, 255, 7, 0}, {255, 0, 7, 255}, {127, 127, 7, 127}},
        {"softlight of black and white", 46, 1.0f, 0, {0, 255, 255, 255}, {77, 255, 0, 255}, {0, 255, 255, 255}},
        // Coverage union: 128 + ((127 * 257 * 128 * 257) >> 24).
        {"ignore-alpha union", 2, 1.0f, 0, {1, 2, 3, 128}, {40, 50, 60, 128}, {40, 50, 60, 191}},
        {"straight, clear foreground", 6, 1.0f, BlendAlphaStraight, {10, 20, 30, 40}, {5, 5, 5, 0}, {10, 20, 30, 40}},
        {"ignore-alpha, clear foreground", 6, 1.0f, 0, {10, 20, 30, 40}, {5, 5, 5, 0}, {15, 25, 35, 40}},
        {"composite, clear foreground", 14, 1.0f, BlendAlphaComposite, {10, 20, 30, 40}, {5, 5, 5, 0}, {10, 20, 30, 40}},
        {"keep background alpha", 2, 1.0f, BlendKeepBackgroundAlpha, {1, 2, 3, 4}, {9, 8, 7, 255}, {9, 8, 7, 4}},
        {"premultiplied over", 48, 1.0f, 0, {100, 100, 100, 255}, {50, 50, 50, 128}, {99, 99, 99, 255}},
        {"copyrgba takes alpha as data", 30, 1.0f, 0, {1, 2, 3, 4}, {9, 8, 7, 0}, {9, 8, 7, 0}},
    };
    TestImage bg(4, 4, FormatRGBA8), fg(4, 4, FormatRGBA8), out(4, 4, FormatRGBA8);
    for (const auto& c : cases) {
        for (uint32_t i = 0; i < 256; ++i) {
            memcpy(bg->data + 4 * i, c.b, 4);
            memcpy(fg->data + 4 * i, c.f, 4);
        }
        for (const KernelEntry* table : {kFamily11, kFamily11Reference}) {
            runBlend(table, c.variant, makeParams(c.opacity, c.flags, 0, 0, 16, 16), out.get(), bg.get(), fg.get(), nullptr);
            const uint8_t* got = out->data + 4 * 100;
            EXPECT_EQ(std::vector<int>(got, got + 4), std::vector<int>(c.want, c.want + 4))
                << c.what << (table == kFamily11 ? " (simd)" : " (reference)");
        }
    }
}

TEST(BlendKernels, OpaqueFullWeightCopyIsTheForegroundBitForBit) {
    Scene scene(FormatRGBA8, 5);
    for (uint32_t i = 0; i < 4096; ++i)
        scene.fg->data[4 * i + 3] = 255;
    TestImage out(Scene::kLog2, Scene::kLog2, FormatRGBA8);
    for (uint32_t bits : {BlendAlphaStraight, 0u, BlendAlphaComposite}) {
        runBlend(kFamily11, 2, makeParams(1.0f, bits, 0, 0, 64, 64), out.get(), scene.bg.get(), scene.fg.get(), nullptr);
        EXPECT_EQ(0, memcmp(out->data, scene.fg->data, out.bytes())) << "alpha bits " << bits;
    }
}

// Source-over weights come from estimated reciprocals, which can overshoot one; a weight past one
// must not wrap the background's share around to a large one. Every composited channel lies between
// the background and the foreground (blend result) channels.
TEST(BlendKernels, CompositeStaysBetweenItsOperands) {
    // Two 256 x 256 scenes: every (foreground alpha x, background alpha y) pair at full weight; and an
    // almost opaque foreground over every background alpha x under mask weights 32767 - y, where the
    // estimated ratios overshoot most often.
    TestImage bg(8, 8, FormatRGBA8), fg(8, 8, FormatRGBA8), out(8, 8, FormatRGBA8), mask(8, 8, FormatL16);
    for (int scene = 0; scene < 2; ++scene) {
        for (uint32_t y = 0; y < 256; ++y)
            for (uint32_t x = 0; x < 256; ++x) {
                size_t i = tiledPixelIndex(x, y, 8);
                uint8_t fa = scene == 0 ? uint8_t(x) : (x % 16 == 0 && y % 16 == 0 ? 254 : 255);
                const uint8_t b[4] = {200, 10, 255, uint8_t(scene == 0 ? y : x)}, f[4] = {10, 200, 0, fa};
                memcpy(bg->data + 4 * i, b, 4);
                memcpy(fg->data + 4 * i, f, 4);
                Scene::px16(mask, i) = uint16_t(32767 - y);
            }
        for (uint32_t variant : {2u, 6u, 22u}) {
            for (const KernelEntry* table : {kFamily11, kFamily11Reference}) {
                uint32_t flags = BlendAlphaComposite | (scene == 1 ? BlendMaskPresent : 0u);
                runBlend(table, variant, makeParams(1.0f, flags, 0, 0, 256, 256), out.get(), bg.get(), fg.get(),
                         scene == 1 ? mask.get() : nullptr);
                int bad = 0;
                for (uint32_t i = 0; i < 65536; ++i) {
                    const uint8_t* b = bg->data + 4 * i;
                    const uint8_t* f = fg->data + 4 * i;
                    const uint8_t* o = out->data + 4 * i;
                    for (int c = 0; c < 3; ++c) {
                        // The blend result: Copy f, Add min(255, b + f), Max max(b, f).
                        int d = variant == 2 ? f[c] : variant == 6 ? std::min(255, b[c] + f[c]) : std::max(b[c], f[c]);
                        int lo = std::min({int(b[c]), int(f[c]), d}), hi = std::max({int(b[c]), int(f[c]), d});
                        bad += o[c] < lo - 1 || o[c] > hi + 1;
                    }
                }
                EXPECT_EQ(bad, 0) << "scene " << scene << " variant " << variant
                                  << (table == kFamily11 ? " simd" : " reference");
            }
        }
    }
}

TEST(BlendKernels, KernelsStayInsideTheirTilesAndIgnoreOtherModes) {
    // A tile call writes exactly its target tile; band and inline calls do nothing.
    for (uint32_t variant : kKernelVariants) {
        const uint32_t fmt = isGreyVariant(variant) ? FormatL16 : FormatRGBA8;
        const size_t bytes = fmt == FormatL16 ? 512 : 1024;
        std::vector<uint8_t> bg(bytes + 128, 3), fg(bytes + 128, 200), dst(bytes + 128, 0xEE);
        auto job = test::makeTestJob(kFamily11[variant].kernel, 0xB00 | variant, nullptr);
        BlendParams p = makeParams(0.5f, 0, 0, 0, 16, 16);
        memcpy(job->params, &p, sizeof(p));
        KernelFrame frame;
        memset(&frame, 0, sizeof(frame));
        frame.job = job.get();
        frame.mode = ModePrepare;
        job->kernel(&frame);
        uint8_t* target = dst.data() + 64;
        frame.targetTile = target;
        frame.source1Tile = bg.data() + 64;
        frame.source2Tile = fg.data() + 64;
        for (uint32_t mode : {uint32_t(ModeBand), uint32_t(ModeInline)}) {
            frame.mode = mode;
            job->kernel(&frame);
        }
        for (uint8_t v : dst)
            ASSERT_EQ(v, 0xEE) << "variant " << variant << " wrote outside a tile call";
        frame.mode = ModeTile;
        job->kernel(&frame);
        for (size_t i = 0; i < 64; ++i) {
            EXPECT_EQ(dst[i], 0xEE) << "variant " << variant;
            EXPECT_EQ(dst[64 + bytes + i], 0xEE) << "variant " << variant;
        }
    }
}

TEST(BlendKernels, TableHoldsKernelsExactlyAtTheBlendVariants) {
    std::vector<bool> expected(kFamily11Size, false);
    for (uint32_t v : kKernelVariants)
        expected[v] = true;
    for (uint32_t v = 0; v < kFamily11Size; ++v) {
        EXPECT_EQ(kFamily11[v].kernel != &noopKernel, expected[v]) << "variant " << v;
        EXPECT_EQ(kFamily11Reference[v].kernel != &noopKernel, expected[v]) << "variant " << v;
    }
}

// ----- setup logic -------------------------------------------------------------------------------

TEST(BlendSetup, OpcodeSelection) {
    struct Case {
        uint32_t mode, format, alpha, opcode;
    } cases[] = {
        {BlendCopy, FormatL16, AlphaStraight, 0xB01},     {BlendCopy, FormatRGBA8, AlphaStraight, 0xB02},
        {BlendCopy, FormatRGBA8, AlphaPremultiplied, 0xB30}, {BlendCopy, FormatL16, AlphaPremultiplied, 0xB01},
        {BlendAdd, FormatRGBA8, AlphaPremultiplied, 0xB06}, {BlendMultiply, FormatRGBA8, AlphaComposite, 0xB0E},
        {BlendCopyRgba, FormatL16, AlphaStraight, 0xB01}, {BlendCopyRgba, FormatRGBA8, AlphaPremultiplied, 0xB1E},
        {BlendDivide, FormatL16, AlphaIgnore, 0xB21},     {BlendSoftLight, FormatRGBA8, AlphaStraight, 0xB2E},
        {BlendSoftLight, FormatL16, AlphaStraight, 0xB2D}, {BlendCopyRgba, FormatL8, AlphaStraight, 0xB00},
    };
    for (const auto& c : cases)
        EXPECT_EQ(blendOpcode(c.mode, c.format, c.alpha), c.opcode) << c.mode << "/" << c.format << "/" << c.alpha;
    // Every mode, working format and alpha mode lands on a variant that has a kernel.
    for (uint32_t m = 0; m < BlendModeCount; ++m)
        for (uint32_t f : {uint32_t(FormatL16), uint32_t(FormatRGBA8)})
            for (uint32_t a = 0; a < 4; ++a)
                EXPECT_NE(kFamily11[opcodeVariant(blendOpcode(m, f, a))].kernel, &noopKernel) << m << f << a;
}

TEST(BlendSetup, OpacityWordAndPrepareCall) {
    struct Case {
        float opacity;
        uint32_t word;
        uint16_t weight;
        uint32_t flags; // prepared, with node flags 0x703
    } cases[] = {
        {1.0f, 0xFFFFFFFF, 32767, 0x703},
        {0.0f, 0, 0, 0x20},
        {0.5f, 0x80008000, 16384, 0x707},
        {1.0f / 65535.0f, 0x00010001, 0, 0x20}, // d = 1 halves to a weight of 0
        {2.0f, 0xFFFFFFFF, 32767, 0x703},
        {-3.0f, 0, 0, 0x20},
        {std::nanf(""), 0, 0, 0x20},            // NaN: no defined integer, taken as 0
        {INFINITY, 0xFFFFFFFF, 32767, 0x703},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(blendOpacityWord(c.opacity), c.word) << c.opacity;
        for (bool grey : {false, true}) {
            BlendParams p = makeParams(c.opacity, 0x703, 1, 2, 3, 4);
            blend::prepare(&p, grey);
            for (uint16_t w : p.preparedWeight)
                EXPECT_EQ(w, c.weight);
            uint32_t want = grey && c.flags != 0x20 ? (c.flags & 0x7) : c.flags;
            EXPECT_EQ(p.preparedFlags, want) << c.opacity << (grey ? " grey" : " colour");
            EXPECT_EQ(std::vector<int32_t>(p.preparedRegion, p.preparedRegion + 4), (std::vector<int32_t>{1, 2, 3, 4}));
        }
    }
}

BlendSetupInputs inputs(uint32_t fmt, bool mask, uint32_t bgFmt = 0xFF, uint32_t fgFmt = 0xFF) {
    BlendSetupInputs in{};
    in.log2Width = 8;
    in.log2Height = 6;
    in.outputFormat = fmt;
    in.present[0] = in.present[1] = true;
    in.present[2] = mask;
    in.format[0] = bgFmt == 0xFF ? fmt : bgFmt;
    in.format[1] = fgFmt == 0xFF ? fmt : fgFmt;
    in.format[2] = FormatL16;
    return in;
}

BlendNodeFields fields(uint32_t mode, uint32_t alpha, bool alphaChannel, float opacity = 1.0f) {
    BlendNodeFields f{};
    f.blendMode = mode;
    f.alphaMode = alpha;
    f.alphaChannel = alphaChannel;
    f.opacity = opacity;
    return f;
}

TEST(BlendSetup, PlansOneJobWithFlagsAndRegion) {
    struct Case {
        const char* what;
        BlendNodeFields f;
        BlendSetupInputs in;
        uint32_t opcode, flags;
        int32_t region[4];
        int32_t mask;
    };
    BlendNodeFields regionFields = fields(BlendAdd, AlphaIgnore, true);
    regionFields.regionKind = 1;
    const uint16_t rect[4] = {8192, 16384, 24576, 32768};
    memcpy(regionFields.regionRect, rect, sizeof(rect));
    BlendNodeFields dataRegion = regionFields;
    dataRegion.regionKind = 2;
    const Case cases[] = {
        {"straight", fields(BlendAdd, AlphaStraight, true), inputs(FormatRGBA8, false), 0xB06, 0x200, {0, 0, 256, 64}, -1},
        {"composite, mask, no alpha channel", fields(BlendScreen, AlphaComposite, false), inputs(FormatRGBA8, true),
         0xB2A, 0x502, {0, 0, 256, 64}, 2},
        {"ignore alpha", fields(BlendMin, AlphaIgnore, true), inputs(FormatRGBA8, false), 0xB1A, 0, {0, 0, 256, 64}, -1},
        {"premultiplied copy", fields(BlendCopy, AlphaPremultiplied, false), inputs(FormatRGBA8, false), 0xB30, 0x100,
         {0, 0, 256, 64}, -1},
        {"copyrgba has no alpha flags", fields(BlendCopyRgba, AlphaStraight, false), inputs(FormatRGBA8, false), 0xB1E, 0,
         {0, 0, 256, 64}, -1},
        {"greyscale has no alpha flags", fields(BlendMax, AlphaComposite, false), inputs(FormatL16, true), 0xB15, 0x2,
         {0, 0, 256, 64}, 2},
        {"region in 1/32768", regionFields, inputs(FormatRGBA8, false), 0xB06, 0x1, {64, 32, 192, 64}, -1},
        {"data region is no region", dataRegion, inputs(FormatRGBA8, false), 0xB06, 0, {0, 0, 256, 64}, -1},
    };
    for (const auto& c : cases) {
        BlendJobPlan plan = planBlendJob(c.f, c.in);
        ASSERT_EQ(plan.kind, BlendPlanKind::Blend) << c.what;
        EXPECT_EQ(plan.opcode, c.opcode) << c.what;
        EXPECT_EQ(plan.params.nodeFlags, c.flags) << c.what;
        EXPECT_EQ(plan.params.opacityWord, 0xFFFFFFFFu) << c.what;
        EXPECT_EQ(std::vector<int32_t>(plan.params.region, plan.params.region + 4),
                  std::vector<int32_t>(c.region, c.region + 4)) << c.what;
        EXPECT_EQ(plan.sourceSlot[0], 0) << c.what;
        EXPECT_EQ(plan.sourceSlot[1], 1) << c.what;
        EXPECT_EQ(plan.sourceSlot[2], c.mask) << c.what;
        for (uint32_t conv : plan.convertTo)
            EXPECT_EQ(conv, kNoConversion) << c.what;
    }
}

// Inputs the kernels cannot read as they stand, and operations that do not exist: no job may read an
// image with a smaller pixel than it expects, or run a variant past the kernel table.
TEST(BlendSetup, UnreadableInputsAndUnknownModes) {
    struct Case {
        const char* what;
        BlendNodeFields f;
        BlendSetupInputs in;
        BlendPlanKind kind;
        uint32_t slot; // pass-through slot
        uint32_t convert[3];
        int32_t mask;
    };
    const uint32_t none = kNoConversion;
    BlendSetupInputs noFg = inputs(FormatRGBA8, false), noBg = inputs(FormatRGBA8, false), neither = inputs(FormatL16, false);
    noFg.present[1] = false;
    noBg.present[0] = false;
    neither.present[0] = neither.present[1] = false;
    BlendSetupInputs colourMask = inputs(FormatL16, true);
    colourMask.format[2] = FormatRGBA8;
    BlendSetupInputs greyFgInColour = inputs(FormatRGBA8, false, FormatRGBA8, FormatL16);
    BlendSetupInputs l8Bg = inputs(FormatRGBA8, false, FormatL8, FormatRGBA8);
    const Case cases[] = {
        {"mode 12", fields(12, AlphaStraight, true), inputs(FormatRGBA8, false), BlendPlanKind::PassThrough, 0, {none, none, none}, -1},
        {"mode 15 greyscale", fields(15, AlphaStraight, true), inputs(FormatL16, true), BlendPlanKind::PassThrough, 0, {none, none, none}, -1},
        {"no foreground", fields(BlendAdd, AlphaStraight, true), noFg, BlendPlanKind::PassThrough, 0, {none, none, none}, -1},
        {"no background", fields(BlendAdd, AlphaStraight, true), noBg, BlendPlanKind::PassThrough, 1, {none, none, none}, -1},
        {"no operand", fields(BlendAdd, AlphaStraight, true), neither, BlendPlanKind::Empty, 0, {none, none, none}, -1},
        {"L8 result", fields(BlendAdd, AlphaStraight, true), inputs(FormatL8, false), BlendPlanKind::Empty, 0, {none, none, none}, -1},
        {"colour mask is no mask", fields(BlendAdd, AlphaStraight, true), colourMask, BlendPlanKind::Blend, 0, {none, none, none}, -1},
        {"greyscale foreground converted", fields(BlendAdd, AlphaStraight, true), greyFgInColour, BlendPlanKind::Blend, 0,
         {none, FormatRGBA8, none}, -1},
        {"L8 background unreadable", fields(BlendAdd, AlphaStraight, true), l8Bg, BlendPlanKind::PassThrough, 1, {none, none, none}, -1},
        {"colour foreground in greyscale", fields(BlendAdd, AlphaStraight, true), inputs(FormatL16, false, FormatL16, FormatRGBA8),
         BlendPlanKind::PassThrough, 0, {none, none, none}, -1},
    };
    for (const auto& c : cases) {
        BlendJobPlan plan = planBlendJob(c.f, c.in);
        EXPECT_EQ(plan.kind, c.kind) << c.what;
        if (plan.kind == BlendPlanKind::PassThrough) {
            EXPECT_EQ(plan.passThroughSlot, c.slot) << c.what;
        }
        if (plan.kind == BlendPlanKind::Blend) {
            EXPECT_EQ(plan.sourceSlot[2], c.mask) << c.what;
            EXPECT_EQ(plan.params.nodeFlags & BlendMaskPresent, c.mask >= 0 ? BlendMaskPresent : 0u) << c.what;
            EXPECT_LT(opcodeVariant(plan.opcode), kFamily11Size) << c.what;
        }
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(plan.convertTo[i], c.convert[i]) << c.what << " slot " << i;
    }
}

// ----- record decoding ---------------------------------------------------------------------------

std::vector<uint8_t> record(uint8_t b2, uint8_t b3, uint8_t b4, std::vector<uint32_t> words) {
    std::vector<uint8_t> r(8 + 4 * words.size(), 0);
    r[0] = 3;
    r[1] = 0x86;
    r[2] = b2;
    r[3] = b3;
    r[4] = b4;
    memcpy(r.data() + 8, words.data(), 4 * words.size());
    return r;
}

TEST(BlendRecord, DecodesEveryOptionalWordInOrder) {
    float half = 0.5f;
    uint32_t halfBits;
    memcpy(&halfBits, &half, 4);
    // size routine, header values, mask, opacity literal, region rectangle.
    auto r = record(0x1D, 0x79, 0xA0,
                    {11, 12, 0x500, 0x00020001, 0x00040003, 13, halfBits, 0x4000'2000, 0x8000'6000});
    BlendRecord d;
    ASSERT_TRUE(decodeBlendRecord(r.data(), r.size(), &d));
    EXPECT_EQ(d.backgroundNode, 11u);
    EXPECT_EQ(d.foregroundNode, 12u);
    EXPECT_TRUE(d.sizeComputed);
    EXPECT_EQ(d.sizeRoutine, 0x500u);
    EXPECT_TRUE(d.headerValuesPresent);
    EXPECT_EQ(std::vector<uint32_t>(d.headerValues, d.headerValues + 4), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(d.formatSelector, 3u);
    EXPECT_FALSE(d.walkFlag);
    EXPECT_TRUE(d.hasMask);
    EXPECT_EQ(d.maskNode, 13u);
    EXPECT_EQ(d.opacityTag, 1u);
    EXPECT_EQ(d.opacityWord, halfBits);
    EXPECT_EQ(d.alphaMode, 2u);
    EXPECT_TRUE(d.alphaChannel);
    EXPECT_EQ(d.blendMode, 10u);
    EXPECT_EQ(d.regionSource, 1u);
    EXPECT_EQ(std::vector<uint16_t>(d.regionRect, d.regionRect + 4),
              (std::vector<uint16_t>{0x2000, 0x4000, 0x6000, 0x8000}));
}

TEST(BlendRecord, MinimalRecordsAndTruncation) {
    struct Case {
        const char* what;
        std::vector<uint8_t> rec;
        bool ok;
        uint32_t opacityTag, opacityWord, regionWord;
    } cases[] = {
        {"no optional words", record(0x02, 0xC0, 0x00, {1, 2}), true, 3, 0, 0},
        {"code opacity and data region", record(0, 0x82, 0, {1, 2, 0x40, 0x99}), true, 2, 0x40, 0x99},
        {"variable region", record(0, 0x03, 0, {1, 2, 17}), true, 0, 0, 17},
        {"truncated region", record(0, 0x01, 0, {1, 2, 5}), false, 0, 0, 0},
        {"missing mask word", record(0, 0x10, 0, {1, 2}), false, 0, 0, 0},
        {"no fixed words", record(0, 0, 0, {1}), false, 0, 0, 0},
    };
    for (auto& c : cases) {
        BlendRecord d;
        EXPECT_EQ(decodeBlendRecord(c.rec.data(), c.rec.size(), &d), c.ok) << c.what;
        if (!c.ok)
            continue;
        EXPECT_EQ(d.opacityTag, c.opacityTag) << c.what;
        EXPECT_EQ(d.opacityWord, c.opacityWord) << c.what;
        EXPECT_EQ(d.regionWord, c.regionWord) << c.what;
    }
    BlendRecord d;
    EXPECT_FALSE(decodeBlendRecord(nullptr, 0, &d));
}

}  // namespace
}  // namespace morva
