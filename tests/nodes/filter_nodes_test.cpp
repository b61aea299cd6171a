// Gradient map, blend and greyscale conversion nodes end to end through the exported functions: small
// packages of uniform colour nodes feeding the filters, with every pixel of the delivered outputs
// checked against the kernel formulas (or, for the intricate alpha rules, the scalar reference
// kernels run on one tile).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "morva/morva.h"
#include "nodes/filters/filter_nodes.h"
#include "support/kernel_runner.h"
#include "support/package_builder.h"

using namespace morva;
using namespace morva::test;

namespace {

// ---- package pieces -----------------------------------------------------------------------------

constexpr uint16_t kColourOut = 0 << 4 | 1;  // RGBA8, one level
constexpr uint16_t kGreyOut = 28 << 4 | 1;   // 16-bit grey, one level (15-bit values doubled)

uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }
uint32_t bitsOf(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}
void push32(std::vector<uint8_t>& r, uint32_t v) { PackageBuilder::put32(r, r.size(), v); }

// Uniform colour from a packed word (exact bytes), uniform grey from a literal float.
std::vector<uint8_t> colourNode(uint8_t size, uint32_t word) {
    std::vector<uint8_t> r = PackageBuilder::node(13, size, 3, {0});
    push32(r, word);
    return r;
}
std::vector<uint8_t> greyNode(uint8_t size, float v) {
    std::vector<uint8_t> r = PackageBuilder::node(12, size, 1, {0});
    push32(r, bitsOf(v));
    return r;
}

// 15-bit value of a grey uniform node.
uint32_t greyLevel(float v) { return uint32_t(v * 32767.0f + 0.5f); }

struct BlendRecordFields {
    uint8_t type = 3;
    uint8_t size = 0x55;
    uint32_t mode = BlendCopy;
    uint32_t alphaMode = AlphaStraight;
    bool alphaChannel = true;
    uint32_t opacityTag = 1;  // 1 literal, 2 routine, 0/3 full opacity
    float opacity = 1.0f;
    uint32_t opacityCode = 0;
    uint32_t background = 0, foreground = 1;
    int32_t mask = -1;
    bool headerValues = false;
    int32_t sizeRoutine = -1;  // code offset of a size routine, or none
    bool region = false;
    uint16_t rect[4] = {};

    std::vector<uint8_t> bytes() const {
        uint8_t b2 = uint8_t((headerValues ? 1 : 0) | (sizeRoutine >= 0 ? 0x10 : 0));
        uint8_t b3 = uint8_t((region ? 1 : 0) | alphaMode << 2 | (mask >= 0 ? 0x10 : 0) | (alphaChannel ? 0x20 : 0) |
                             opacityTag << 6);
        std::vector<uint8_t> r = {type, size, b2, b3, uint8_t(mode << 4), 0, 0, 0};
        push32(r, background);
        push32(r, foreground);
        if (sizeRoutine >= 0) push32(r, uint32_t(sizeRoutine));
        if (headerValues) {
            push32(r, 0x00020001);
            push32(r, 0x00040003);
        }
        if (mask >= 0) push32(r, uint32_t(mask));
        if (opacityTag == 1) push32(r, bitsOf(opacity));
        if (opacityTag == 2) push32(r, opacityCode);
        if (region) {
            push32(r, uint32_t(rect[0]) | uint32_t(rect[1]) << 16);
            push32(r, uint32_t(rect[2]) | uint32_t(rect[3]) << 16);
        }
        return r;
    }
};

// mov rax,[rdx+8]; movss xmm0,[rax+64]; movss [rdx+0x20],xmm0; ret  -- result lane 0 = slot 16
const std::vector<uint8_t> kReadSlot16 = {0x48, 0x8B, 0x42, 0x08, 0xF3, 0x0F, 0x10, 0x40, 0x40,
                                          0xF3, 0x0F, 0x11, 0x42, 0x20, 0xC3};
// mov rax,[rdx+8]; movups xmm0,[rax+64]; movups [rdx+0x20],xmm0; ret  -- result = slots 16..19
const std::vector<uint8_t> kReadSlots16To19 = {0x48, 0x8B, 0x42, 0x08, 0x0F, 0x10, 0x40, 0x40,
                                               0x0F, 0x11, 0x42, 0x20, 0xC3};
// mov dword [rdx+0x20], 5.0f; mov dword [rdx+0x24], 4.0f; ret  -- a computed size of 32 x 16
const std::vector<uint8_t> kSize32x16 = {0xC7, 0x42, 0x20, 0x00, 0x00, 0xA0, 0x40,
                                         0xC7, 0x42, 0x24, 0x00, 0x00, 0x80, 0x40, 0xC3};

std::vector<uint8_t> floatBytes(std::initializer_list<float> v) {
    std::vector<uint8_t> b(4 * v.size());
    memcpy(b.data(), v.begin(), b.size());
    return b;
}

// Byte offset of the constant data in the package `p` builds (records come after it, so patching a
// record does not move it).
uint32_t constantsOffset(const PackageBuilder& p) {
    std::vector<uint8_t> b = p.bytes();
    size_t trailer = 4 + 12 * p.outputs.size() + 4 + 4 * p.nodes.size();
    uint32_t at;
    memcpy(&at, b.data() + trailer + 4 + 20, 4);
    return at;
}

// ---- the formulas of the colour kernels -------------------------------------------------------------

uint32_t widen(uint32_t c) { return c * 257; }
uint32_t mulhi(uint32_t a, uint32_t b) { return (a * b) >> 16; }
uint32_t prod(uint32_t x, uint32_t y) { return mulhi(widen(x), widen(y)) >> 8; }
uint32_t lerp8(uint32_t b, uint32_t t, uint32_t w) {
    uint32_t q = mulhi(widen((t - b) & 0xFF), w);
    if (t < b) q -= w;
    return (b + ((q & 0x7FFF) >> 7)) & 0xFF;
}
uint32_t channel(uint32_t word, int c) { return (word >> (8 * c)) & 0xFF; }
template <class F>
uint32_t perChannel(uint32_t bg, uint32_t fg, F f, uint32_t alpha) {
    uint32_t out = alpha << 24;
    for (int c = 0; c < 3; ++c) out |= f(channel(bg, c), channel(fg, c)) << (8 * c);
    return out;
}

// d | d << 16 with d = round(clamp(opacity) * 65535), and its Q15 weight.
uint32_t opacityWord(float o) {
    float c = o > 0.0f ? (o < 1.0f ? o : 1.0f) : 0.0f;
    uint32_t d = uint32_t(c * 65535.0f + 0.5f);
    return d | d << 16;
}
uint32_t opacityWeight(float o) { return (opacityWord(o) >> 1) & 0x7FFF; }

// One 16 x 16 tile of uniform operands through a scalar reference kernel; returns the first pixel
// (RGBA8 word or 15-bit grey) after checking that the tile came out uniform.
uint32_t referencePixel(uint32_t variant, uint32_t nodeFlags, float opacity, uint32_t format, uint32_t bg,
                        uint32_t fg) {
    TestImage out(4, 4, format), b(4, 4, format), f(4, 4, format);
    for (uint32_t i = 0; i < 256; ++i) {
        if (format == FormatRGBA8) {
            memcpy(b->data + 4 * i, &bg, 4);
            memcpy(f->data + 4 * i, &fg, 4);
        } else {
            uint16_t bv = uint16_t(bg), fv = uint16_t(fg);
            memcpy(b->data + 2 * i, &bv, 2);
            memcpy(f->data + 2 * i, &fv, 2);
        }
    }
    auto job = makeTestJob(kFamily11Reference[variant].kernel, kBlendFamily << 8 | variant, out.get(), b.get(),
                           f.get(), nullptr);
    BlendParams p{};
    p.opacityWord = opacityWord(opacity);
    p.nodeFlags = nodeFlags;
    p.region[2] = 16;
    p.region[3] = 16;
    memcpy(job->params, &p, sizeof p);
    runTiles(job.get());
    uint32_t first = 0;
    size_t unit = format == FormatRGBA8 ? 4 : 2;
    memcpy(&first, out->data, unit);
    for (uint32_t i = 1; i < 256; ++i) EXPECT_EQ(memcmp(out->data + unit * i, out->data, unit), 0);
    return first;
}

// ---- the engine ----------------------------------------------------------------------------------

std::vector<uint32_t>* gComputed = nullptr;
void onNodeStep(MorvaHandle*, void*, uint32_t phase, uint32_t node) {
    if (phase == 0 && gComputed) gComputed->push_back(node);
}

struct Image {
    uint32_t width = 0, height = 0, unit = 0;
    std::vector<uint8_t> bytes;
    uint32_t at(uint32_t x, uint32_t y) const {
        uint32_t v = 0;
        memcpy(&v, bytes.data() + (size_t(y) * width + x) * unit, unit);
        return v;
    }
    // The single value of an image whose pixels are all equal; fails the test otherwise.
    uint32_t uniform() const {
        for (size_t i = unit; i < bytes.size(); i += unit)
            if (memcmp(bytes.data() + i, bytes.data(), unit) != 0) {
                ADD_FAILURE() << "pixel " << i / unit << " differs from pixel 0";
                break;
            }
        return at(0, 0);
    }
};

struct FilterNodes : ::testing::Test {
    MorvaContext* ctx = nullptr;
    MorvaHandle* h = nullptr;
    std::unique_ptr<AlignedBytes> pkg;
    std::vector<uint32_t> computed;

    void SetUp() override {
        gComputed = &computed;
        ASSERT_EQ(morvaContextInit(&ctx), MorvaSuccess);
        morvaContextSetCallback(ctx, MorvaCallbackNodeStep, reinterpret_cast<void*>(&onNodeStep));
    }
    void TearDown() override {
        if (h) {
            EXPECT_EQ(morvaHandleRelease(h), MorvaSuccess);
        }
        EXPECT_EQ(morvaContextRelease(ctx), MorvaSuccess);
        gComputed = nullptr;
    }
    void load(const PackageBuilder& b) {
        pkg = std::make_unique<AlignedBytes>(b.bytes());
        ASSERT_EQ(morvaHandleInit(&h, ctx, pkg->data, pkg->size, nullptr), MorvaSuccess);
    }
    // Renders one output and returns its level 0; `computed` then lists the nodes that ran.
    Image render(uint32_t output) {
        computed.clear();
        Image img;
        EXPECT_EQ(morvaHandlePushOutputs(h, 0, &output, 1, nullptr), MorvaSuccess);
        EXPECT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
        MorvaOutputResult r{};
        EXPECT_EQ(morvaHandleGetOutputs(h, 0, output, 1, &r), MorvaSuccess);
        if (!r.buffer) {
            ADD_FAILURE() << "output " << output << " not delivered";
            return img;
        }
        img.width = r.width;
        img.height = r.height;
        img.unit = r.outputFormat == 28 ? 2 : 4;
        const uint8_t* p = static_cast<const uint8_t*>(r.buffer);
        img.bytes.assign(p, p + size_t(img.width) * img.height * img.unit);
        EXPECT_EQ(morvaContextTextureRelease(ctx, &r), MorvaSuccess);
        return img;
    }
    void setFloat(uint32_t input, float v) { ASSERT_EQ(morvaHandlePushSetInput(h, 0, input, 0, &v, nullptr), MorvaSuccess); }
};

std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "%08X", v);
    return b;
}

// ---- blend -----------------------------------------------------------------------------------------

TEST_F(FilterNodes, BlendOfTwoOpaqueColoursFollowsEachOperation) {
    const uint32_t bg = rgba(60, 100, 200, 255), fg = rgba(200, 50, 100, 255);
    const uint32_t half = opacityWeight(0.5f);
    auto sat = [](int v) { return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v); };
    struct Case { const char* name; uint32_t mode; float opacity; uint32_t expected; };
    const Case cases[] = {
        {"copy", BlendCopy, 1.0f, fg},
        {"add", BlendAdd, 1.0f, perChannel(bg, fg, [&](uint32_t b, uint32_t f) { return sat(int(b + f)); }, 255)},
        {"subtract", BlendSubtract, 1.0f, perChannel(bg, fg, [&](uint32_t b, uint32_t f) { return sat(int(b) - int(f)); }, 255)},
        {"multiply", BlendMultiply, 1.0f, perChannel(bg, fg, [](uint32_t b, uint32_t f) { return prod(f, b); }, 255)},
        {"add-sub", BlendAddSub, 1.0f, perChannel(bg, fg, [&](uint32_t b, uint32_t f) { return sat(int(b + 2 * f) - 255); }, 255)},
        {"max", BlendMax, 1.0f, perChannel(bg, fg, [](uint32_t b, uint32_t f) { return std::max(b, f); }, 255)},
        {"min", BlendMin, 1.0f, perChannel(bg, fg, [](uint32_t b, uint32_t f) { return std::min(b, f); }, 255)},
        {"screen", BlendScreen, 1.0f, perChannel(bg, fg, [&](uint32_t b, uint32_t f) { return sat(int(b + prod(255 - b, f))); }, 255)},
        {"copy at half", BlendCopy, 0.5f, perChannel(bg, fg, [&](uint32_t b, uint32_t f) { return lerp8(b, f, half); }, 255)},
        {"add at half", BlendAdd, 0.5f, perChannel(bg, fg, [&](uint32_t b, uint32_t f) { return sat(int(b + (mulhi(half, widen(f)) >> 7))); }, 255)},
        {"subtract at half", BlendSubtract, 0.5f, perChannel(bg, fg, [&](uint32_t b, uint32_t f) { return sat(int(b) - int(mulhi(half, widen(f)) >> 7)); }, 255)},
        {"opacity 0", BlendMultiply, 0.0f, bg},
        {"opacity above 1", BlendCopy, 7.0f, fg},
        {"no such operation", 13, 1.0f, bg},
    };
    PackageBuilder p;
    p.nodes = {colourNode(0x55, bg), colourNode(0x55, fg)};
    for (const Case& c : cases) {
        BlendRecordFields s;
        s.mode = c.mode;
        s.opacity = c.opacity;
        p.outputs.push_back({uint32_t(p.outputs.size()), kColourOut, 0, uint32_t(p.nodes.size())});
        p.nodes.push_back(s.bytes());
    }
    load(p);
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        Image img = render(i);
        EXPECT_EQ(img.width, 32u);
        EXPECT_EQ(hex(img.uniform()), hex(cases[i].expected)) << cases[i].name;
    }
}

TEST_F(FilterNodes, BlendOfTwoGreysFollowsEachOperation) {
    const uint32_t b = greyLevel(0.75f), f = greyLevel(0.25f);  // 24575, 8192
    ASSERT_EQ(b, 24575u);
    ASSERT_EQ(f, 8192u);
    const uint32_t half = opacityWeight(0.5f);
    struct Case { const char* name; uint32_t mode; float opacity; uint32_t expected; };
    const Case cases[] = {
        {"copy", BlendCopy, 1.0f, f},
        {"copy-rgba is copy", BlendCopyRgba, 1.0f, f},
        {"add", BlendAdd, 1.0f, std::min(b + f, 32767u)},
        {"subtract", BlendSubtract, 1.0f, b - f},
        {"multiply", BlendMultiply, 1.0f, ((b + 1) * f) >> 15},
        {"add-sub", BlendAddSub, 1.0f, b + 2 * f - 32767},
        {"max", BlendMax, 1.0f, b},
        {"min", BlendMin, 1.0f, f},
        {"screen", BlendScreen, 1.0f, b + (((32768 - b) * f) >> 15)},
        {"copy at half", BlendCopy, 0.5f, b - (((b - f) * (half + 1)) >> 15)},
        {"no such operation", 15, 1.0f, b},
    };
    PackageBuilder p;
    // Inputs at half the node's height: the setup brings both to 16 x 32.
    p.nodes = {greyNode(0x44, 0.75f), greyNode(0x44, 0.25f)};
    for (const Case& c : cases) {
        BlendRecordFields s;
        s.type = 2;
        s.size = 0x45;
        s.mode = c.mode;
        s.opacity = c.opacity;
        p.outputs.push_back({uint32_t(p.outputs.size()), kGreyOut, 0, uint32_t(p.nodes.size())});
        p.nodes.push_back(s.bytes());
    }
    load(p);
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        Image img = render(i);
        EXPECT_EQ(img.width, 16u);
        EXPECT_EQ(img.height, 32u);
        EXPECT_EQ(img.uniform(), cases[i].expected << 1) << cases[i].name;  // doubled on the way out
    }
}

// The alpha rules and the float operations, against the scalar references run with the parameter
// block each node must produce: variant 4 x mode + format (48 for premultiplied Copy), node flags
// 0x100 without the alpha-channel flag, 0x200 Straight, 0x400 Composite (colour, not CopyRgba).
TEST_F(FilterNodes, BlendAlphaModesAndFloatOperationsMatchTheReferenceKernels) {
    const uint32_t bg = rgba(90, 180, 30, 200), fg = rgba(240, 20, 130, 128);
    const uint32_t gb = greyLevel(0.3f), gf = greyLevel(0.8f);
    struct Case {
        const char* name;
        uint8_t type;
        uint32_t mode, alphaMode;
        bool alphaChannel;
        float opacity;
        uint32_t variant, flags;
    };
    const Case cases[] = {
        {"copy straight", 3, BlendCopy, AlphaStraight, true, 1.0f, 2, 0x200},
        {"copy straight at 0.6", 3, BlendCopy, AlphaStraight, true, 0.6f, 2, 0x200},
        {"copy ignoring alpha", 3, BlendCopy, AlphaIgnore, true, 1.0f, 2, 0},
        {"copy composite", 3, BlendCopy, AlphaComposite, true, 0.8f, 2, 0x400},
        {"copy premultiplied", 3, BlendCopy, AlphaPremultiplied, true, 1.0f, 48, 0},
        {"copy premultiplied at 0.4", 3, BlendCopy, AlphaPremultiplied, true, 0.4f, 48, 0},
        {"multiply composite", 3, BlendMultiply, AlphaComposite, true, 1.0f, 14, 0x400},
        {"multiply premultiplied ignores alpha", 3, BlendMultiply, AlphaPremultiplied, true, 1.0f, 14, 0},
        {"screen keeping background alpha", 3, BlendScreen, AlphaStraight, false, 1.0f, 42, 0x300},
        {"overlay at 0.6", 3, BlendOverlay, AlphaIgnore, true, 0.6f, 38, 0},
        {"soft light", 3, BlendSoftLight, AlphaStraight, true, 1.0f, 46, 0x200},
        {"divide", 3, BlendDivide, AlphaStraight, true, 1.0f, 34, 0x200},
        {"copy-rgba at 0.7", 3, BlendCopyRgba, AlphaComposite, false, 0.7f, 30, 0},
        {"grey divide", 2, BlendDivide, 0, true, 1.0f, 33, 0},
        {"grey overlay at 0.8", 2, BlendOverlay, 0, true, 0.8f, 37, 0},
        {"grey soft light", 2, BlendSoftLight, 0, true, 1.0f, 45, 0},
        {"grey add-sub at 0.3", 2, BlendAddSub, 0, true, 0.3f, 17, 0},
    };
    PackageBuilder p;
    p.nodes = {colourNode(0x44, bg), colourNode(0x44, fg), greyNode(0x44, 0.3f), greyNode(0x44, 0.8f)};
    for (const Case& c : cases) {
        BlendRecordFields s;
        s.type = c.type;
        s.size = 0x44;
        s.mode = c.mode;
        s.alphaMode = c.alphaMode;
        s.alphaChannel = c.alphaChannel;
        s.opacity = c.opacity;
        if (c.type == 2) {
            s.background = 2;
            s.foreground = 3;
        }
        p.outputs.push_back({uint32_t(p.outputs.size()), c.type == 3 ? kColourOut : kGreyOut, 0,
                             uint32_t(p.nodes.size())});
        p.nodes.push_back(s.bytes());
    }
    load(p);
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Image img = render(i);
        if (c.type == 3) {
            EXPECT_EQ(hex(img.uniform()), hex(referencePixel(c.variant, c.flags, c.opacity, FormatRGBA8, bg, fg)))
                << c.name;
        } else {
            EXPECT_EQ(img.uniform(), referencePixel(c.variant, c.flags, c.opacity, FormatL16, gb, gf) << 1) << c.name;
        }
    }
}

TEST_F(FilterNodes, BlendMaskWeightsTheForegroundPerPixel) {
    const uint32_t bg = rgba(60, 100, 200, 255), fg = rgba(200, 50, 100, 255);
    struct Case { const char* name; float mask; float opacity; bool headerValues; bool sized; uint32_t expected; };
    auto mixed = [&](uint32_t w) { return perChannel(bg, fg, [&](uint32_t b, uint32_t f) { return lerp8(b, f, w); }, 255); };
    const Case cases[] = {
        {"empty mask", 0.0f, 1.0f, false, false, bg},
        {"full mask", 1.0f, 1.0f, false, false, fg},
        {"half mask", 0.5f, 1.0f, false, false, mixed(greyLevel(0.5f))},
        {"half mask after header values", 0.5f, 1.0f, true, false, mixed(greyLevel(0.5f))},
        {"half mask after a size routine and header values", 0.5f, 1.0f, true, true, mixed(greyLevel(0.5f))},
        // Mask and opacity together: mulhi(mask + 1, 2a).
        {"half mask at half opacity", 0.5f, 0.5f, false, false, mixed(mulhi(greyLevel(0.5f) + 1, 2 * opacityWeight(0.5f)))},
        {"full mask at 0.25", 1.0f, 0.25f, false, false, mixed(mulhi(32768, 2 * opacityWeight(0.25f)))},
    };
    PackageBuilder p;
    p.nodes = {colourNode(0x55, bg), colourNode(0x55, fg)};
    for (const Case& c : cases) {
        // The mask is made at a quarter of the node's size: the setup brings it to 32 x 32.
        p.nodes.push_back(greyNode(0x44, c.mask));
        BlendRecordFields s;
        s.mask = int32_t(p.nodes.size() - 1);
        s.opacity = c.opacity;
        s.headerValues = c.headerValues;
        s.sizeRoutine = c.sized ? 0 : -1;
        p.outputs.push_back({uint32_t(p.outputs.size()), kColourOut, 0, uint32_t(p.nodes.size())});
        p.nodes.push_back(s.bytes());
    }
    p.code = kSize32x16;
    load(p);
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        Image img = render(i);
        EXPECT_EQ(img.height, cases[i].sized ? 16u : 32u) << cases[i].name;
        EXPECT_EQ(hex(img.uniform()), hex(cases[i].expected)) << cases[i].name;
    }
}

// Opacity computed by package code from an input: set-inputs change it, and a blend whose opacity
// alone decides the result is evaluated as a pass-through of that one input (the other input is not
// computed at all).
TEST_F(FilterNodes, BlendOpacityFromAnInputFoldsToOneInputWhereExact) {
    const uint32_t bg = rgba(60, 100, 200, 255), fg = rgba(200, 50, 100, 255);
    const uint32_t clearFg = rgba(200, 50, 100, 128);
    enum : uint32_t { Bg, Fg, CopyRgba, GreyBg, GreyFg, GreyCopy, ClearFg, ColourCopy, RegionCopyRgba, NodeCount };
    PackageBuilder p;
    p.nodes.resize(NodeCount);
    p.nodes[Bg] = colourNode(0x55, bg);
    p.nodes[Fg] = colourNode(0x55, fg);
    p.nodes[GreyBg] = greyNode(0x55, 0.75f);
    p.nodes[GreyFg] = greyNode(0x55, 0.25f);
    p.nodes[ClearFg] = colourNode(0x55, clearFg);
    BlendRecordFields s;
    s.opacityTag = 2;
    s.opacityCode = 0;
    s.mode = BlendCopyRgba;
    s.background = Bg;
    s.foreground = Fg;
    p.nodes[CopyRgba] = s.bytes();
    s.type = 2;
    s.mode = BlendCopy;
    s.background = GreyBg;
    s.foreground = GreyFg;
    p.nodes[GreyCopy] = s.bytes();
    s.type = 3;
    s.background = Bg;
    s.foreground = ClearFg;
    p.nodes[ColourCopy] = s.bytes();  // straight alpha: a translucent foreground is composited
    s.mode = BlendCopyRgba;
    s.foreground = Fg;
    s.region = true;
    const uint16_t leftHalf[4] = {0, 0, 16384, 32768};
    memcpy(s.rect, leftHalf, sizeof leftHalf);
    p.nodes[RegionCopyRgba] = s.bytes();
    p.code = kReadSlot16;
    p.inputs = {{0, 16, 7, {CopyRgba, GreyCopy, ColourCopy, RegionCopyRgba}}};
    p.initialValues = floatBytes({0.5f});
    p.outputs = {{0, kColourOut, 0, CopyRgba}, {1, kGreyOut, 0, GreyCopy}, {2, kColourOut, 0, ColourCopy},
                 {3, kColourOut, 0, RegionCopyRgba}};
    load(p);

    using Nodes = std::set<uint32_t>;
    auto ran = [&] { return Nodes(computed.begin(), computed.end()); };
    const uint32_t gb = greyLevel(0.75f), gf = greyLevel(0.25f);
    struct Step {
        float opacity;
        uint32_t copyRgba;
        Nodes copyRgbaRan;
        uint32_t grey;
        Nodes greyRan;
    };
    auto mixed = [&](float o) {
        uint32_t w = opacityWeight(o), out = 0;
        for (int c = 0; c < 4; ++c) out |= lerp8(channel(bg, c), channel(fg, c), w) << (8 * c);
        return out;
    };
    const Step steps[] = {
        {0.5f, mixed(0.5f), {Bg, Fg, CopyRgba}, gb - (((gb - gf) * (opacityWeight(0.5f) + 1)) >> 15), {GreyBg, GreyFg, GreyCopy}},
        {0.0f, bg, {Bg, CopyRgba}, gb, {GreyBg, GreyCopy}},
        {-2.0f, bg, {Bg, CopyRgba}, gb, {GreyBg, GreyCopy}},
        {NAN, bg, {Bg, CopyRgba}, gb, {GreyBg, GreyCopy}},
        {1.0f, fg, {Fg, CopyRgba}, gf, {GreyFg, GreyCopy}},
        {0.999f, mixed(0.999f), {Bg, Fg, CopyRgba}, referencePixel(1, 0, 0.999f, FormatL16, gb, gf), {GreyBg, GreyFg, GreyCopy}},
        {3.0f, fg, {Fg, CopyRgba}, gf, {GreyFg, GreyCopy}},
    };
    for (const Step& st : steps) {
        setFloat(0, st.opacity);
        SCOPED_TRACE(st.opacity);
        Image img = render(0);
        EXPECT_EQ(hex(img.uniform()), hex(st.copyRgba));
        EXPECT_EQ(ran(), st.copyRgbaRan);
        img = render(1);
        EXPECT_EQ(img.uniform(), st.grey << 1);
        EXPECT_EQ(ran(), st.greyRan);
    }

    // At full opacity a colour Copy still needs both images (the foreground is translucent), and a
    // CopyRgba with a region keeps the background outside it.
    setFloat(0, 1.0f);
    Image img = render(2);
    EXPECT_EQ(hex(img.uniform()), hex(referencePixel(2, 0x200, 1.0f, FormatRGBA8, bg, clearFg)));
    EXPECT_NE(img.uniform(), clearFg);
    EXPECT_EQ(ran(), (Nodes{Bg, ClearFg, ColourCopy}));
    img = render(3);
    for (uint32_t y = 0; y < 32; y += 5)
        for (uint32_t x = 0; x < 32; ++x) ASSERT_EQ(hex(img.at(x, y)), hex(x < 16 ? fg : bg)) << x << "," << y;
    EXPECT_EQ(ran(), (Nodes{Bg, Fg, RegionCopyRgba}));
    // Back to zero: the region node folds to its background.
    setFloat(0, 0.0f);
    img = render(3);
    EXPECT_EQ(hex(img.uniform()), hex(bg));
    EXPECT_EQ(ran(), (Nodes{Bg, RegionCopyRgba}));
}

// The narrowing rule itself, over the decoded parameters.
TEST(BlendNarrowing, KeepsOneInputOnlyWhereTheResultIsThatInput) {
    struct Case {
        const char* name;
        uint8_t type;
        uint32_t mode;
        float opacity;
        uint8_t flagsByte;
        bool mask;
        uint32_t regionKind;
        int32_t expected;
    };
    const Case cases[] = {
        {"zero", 3, BlendMultiply, 0.0f, 0, false, 0, 0},
        {"negative zero", 3, BlendAdd, -0.0f, 0, false, 0, 0},
        {"NaN", 2, BlendCopy, NAN, 0, false, 0, 0},
        {"zero with a mask and region", 3, BlendCopy, 0.0f, 0x0C, true, 1, 0},
        {"tiny", 3, BlendCopyRgba, 1e-30f, 0, false, 0, -1},
        {"copy-rgba", 3, BlendCopyRgba, 1.0f, 0, false, 0, 1},
        {"grey copy-rgba", 2, BlendCopyRgba, 1.0f, 0, false, 0, 1},
        {"grey copy", 2, BlendCopy, 1.0f, 0, false, 0, 1},
        {"grey copy above 1", 2, BlendCopy, INFINITY, 0, false, 0, 1},
        {"grey copy just below 1", 2, BlendCopy, 0.99999994f, 0, false, 0, -1},
        {"colour copy", 3, BlendCopy, 1.0f, 0, false, 0, -1},
        {"other operation", 2, BlendMax, 1.0f, 0, false, 0, -1},
        {"flags bit 2", 3, BlendCopyRgba, 1.0f, 0x04, false, 0, -1},
        {"walk flag", 2, BlendCopy, 1.0f, BlendWalkFlagBit, false, 0, -1},
        {"other flag bits", 2, BlendCopy, 1.0f, 0x13, false, 0, 1},
        {"mask", 2, BlendCopy, 1.0f, 0, true, 0, -1},
        {"region", 3, BlendCopyRgba, 1.0f, 0, false, 1, -1},
        {"unused region source", 3, BlendCopyRgba, 1.0f, 0, false, 2, 1},
    };
    for (const Case& c : cases) {
        NodeParams params{};
        params.header.type = c.type;
        params.header.flagsByte = c.flagsByte;
        BlendNodeParams& b = params.as<BlendNodeParams>();
        b.fields.blendMode = c.mode;
        b.fields.opacity = c.opacity;
        b.fields.regionKind = c.regionKind;
        b.hasMask = c.mask;
        EXPECT_EQ(blendSingleInput(params), c.expected) << c.name;

        uint32_t inputs[3] = {10, 20, 30};
        uint32_t count = c.mask ? 3 : 2;
        narrowBlend(params, inputs, count);
        if (c.expected < 0) {
            EXPECT_EQ(count, c.mask ? 3u : 2u) << c.name;
            EXPECT_EQ(inputs[0], 10u) << c.name;
        } else {
            EXPECT_EQ(count, 1u) << c.name;
            EXPECT_EQ(inputs[0], c.expected == 0 ? 10u : 20u) << c.name;
        }
    }
}

// ---- gradient map --------------------------------------------------------------------------------

// A gradient map record over `input` with `count` keys of `keyFormat` at package offset `keys`.
std::vector<uint8_t> gradientNode(uint8_t type, uint8_t size, uint32_t input, uint32_t keyFormat, uint32_t count,
                                  uint32_t keys) {
    std::vector<uint8_t> r = {type, size, 0, uint8_t(keyFormat << 5)};
    push32(r, input);
    push32(r, count);
    push32(r, keys);
    return r;
}

struct KeyBytes {
    std::vector<uint8_t> b;
    void u16(uint32_t v) { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); }
    void bytes(uint32_t word) { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(word >> (8 * i))); }
    void f32(float v) { push32(b, bitsOf(v)); }
};

TEST_F(FilterNodes, GradientMapLooksGreyLevelsUpInTheTable) {
    // Colour, key format 1: two linear keys, black to white, spanning the whole range.
    KeyBytes ramp;
    ramp.u16(0), ramp.bytes(rgba(0, 0, 0, 255)), ramp.u16(0x8000);
    ramp.u16(65535), ramp.bytes(rgba(255, 255, 255, 255)), ramp.u16(0x8000);
    // Colour, key format 0: three smooth keys red, green, blue.
    KeyBytes smooth;
    smooth.u16(0), smooth.bytes(rgba(255, 0, 0, 255));
    smooth.u16(32768), smooth.bytes(rgba(0, 255, 0, 255));
    smooth.u16(65535), smooth.bytes(rgba(0, 0, 255, 128));
    // Grey, key format 2: three float keys.
    KeyBytes grey;
    grey.f32(0.0f), grey.f32(0.0f), grey.f32(0.5f), grey.f32(1.0f), grey.f32(1.0f), grey.f32(0.25f);

    PackageBuilder p;
    p.constants = ramp.b;
    const uint32_t smoothAt = uint32_t(p.constants.size());
    p.constants.insert(p.constants.end(), smooth.b.begin(), smooth.b.end());
    const uint32_t greyAt = uint32_t(p.constants.size());
    p.constants.insert(p.constants.end(), grey.b.begin(), grey.b.end());

    struct Case { const char* name; uint8_t type; uint32_t keyFormat, count, keysAt; const std::vector<uint8_t>* keys; };
    const Case tables[] = {
        {"linear colour", 1, 1, 2, 0, &ramp.b},
        {"smooth colour", 1, 0, 3, smoothAt, &smooth.b},
        {"float grey", 0, 2, 3, greyAt, &grey.b},
        {"keys outside the package", 1, 1, 2, 0xFFFFFF00u, nullptr},
    };
    // Grey levels of the inputs and the table entries they pick (v >> 5).
    const float levels[] = {0.0f, 31.0f / 32767, 32.0f / 32767, 0.5f, 0.8f, 1.0f};
    for (float v : levels) p.nodes.push_back(greyNode(0x45, v));
    const uint32_t firstMap = uint32_t(p.nodes.size());
    for (const Case& t : tables)
        for (uint32_t i = 0; i < std::size(levels); ++i) {
            // Maps are made at twice the inputs' width: the setup resamples its input.
            p.outputs.push_back({uint32_t(p.outputs.size()), t.type ? kColourOut : kGreyOut, 0, uint32_t(p.nodes.size())});
            p.nodes.push_back(gradientNode(t.type, 0x55, i, t.keyFormat, t.count, 0));
        }
    const uint32_t base = constantsOffset(p);
    for (uint32_t k = 0; k < std::size(tables); ++k)
        for (uint32_t i = 0; i < std::size(levels); ++i) {
            uint32_t at = tables[k].keys ? base + tables[k].keysAt : tables[k].keysAt;
            PackageBuilder::put32(p.nodes[firstMap + k * std::size(levels) + i], 12, at);
        }
    load(p);

    uint32_t out = 0;
    for (const Case& t : tables) {
        std::vector<uint8_t> table(gradientTableBytes(t.type == 1));
        if (t.keys) buildGradientTable(t.keys->data(), t.count, t.keyFormat, t.type == 1, table.data());
        for (float v : levels) {
            uint32_t entry = greyLevel(v) >> 5;
            Image img = render(out++);
            EXPECT_EQ(img.width, 32u);
            uint32_t expected;
            if (t.type == 1) {
                memcpy(&expected, table.data() + 4 * entry, 4);
                EXPECT_EQ(hex(img.uniform()), hex(expected)) << t.name << " entry " << entry;
            } else {
                uint16_t e;
                memcpy(&e, table.data() + 2 * entry, 2);
                expected = uint32_t(e >> 1) << 1;
                EXPECT_EQ(img.uniform(), expected) << t.name << " entry " << entry;
            }
        }
    }
    // The worked values: the linear ramp gives trunc(0.5 + 255 i / 1023); the smooth one starts and
    // ends on its keys; the grey one ends on 0.25 in 15 bits.
    std::vector<uint8_t> table(4096);
    buildGradientTable(ramp.b.data(), 2, 1, true, table.data());
    EXPECT_EQ(table[4 * 512], 128);
    EXPECT_EQ(table[4 * 1], 0);
    EXPECT_EQ(table[4 * 1023], 255);
    EXPECT_EQ(hex(render(3).uniform()), hex(rgba(128, 128, 128, 255)));
    EXPECT_EQ(hex(render(6 + 0).uniform()), hex(rgba(255, 0, 0, 255)));
    EXPECT_EQ(hex(render(6 + 5).uniform()), hex(rgba(0, 0, 255, 128)));
    EXPECT_EQ(render(12 + 5).uniform(), 8192u << 1);
    EXPECT_EQ(render(12 + 0).uniform(), 0u);
    EXPECT_EQ(render(18 + 3).uniform(), 0u);  // no readable keys: a black, transparent table
}

TEST_F(FilterNodes, GradientMapOfAColourInputReadsItsEvenGreyMix) {
    KeyBytes ramp;
    ramp.u16(0), ramp.bytes(rgba(0, 0, 0, 255)), ramp.u16(0x8000);
    ramp.u16(65535), ramp.bytes(rgba(255, 255, 255, 255)), ramp.u16(0x8000);
    PackageBuilder p;
    p.constants = ramp.b;
    p.nodes = {colourNode(0x55, rgba(255, 255, 255, 255)), colourNode(0x55, rgba(255, 0, 0, 0)),
               gradientNode(1, 0x55, 0, 1, 2, 0), gradientNode(1, 0x55, 1, 1, 2, 0)};
    p.outputs = {{0, kColourOut, 0, 2}, {1, kColourOut, 0, 3}};
    const uint32_t base = constantsOffset(p);
    PackageBuilder::put32(p.nodes[2], 12, base);
    PackageBuilder::put32(p.nodes[3], 12, base);
    load(p);
    std::vector<uint8_t> table(4096);
    buildGradientTable(ramp.b.data(), 2, 1, true, table.data());
    // White: 3 x ((255 x 257 x 10923) >> 16) = 32766, entry 1023; red: 10922, entry 341.
    const uint32_t entries[] = {32766 >> 5, 10922 >> 5};
    for (uint32_t i = 0; i < 2; ++i) {
        uint32_t expected;
        memcpy(&expected, table.data() + 4 * entries[i], 4);
        EXPECT_EQ(hex(render(i).uniform()), hex(expected)) << i;
    }
}

// ---- greyscale conversion ------------------------------------------------------------------------

TEST_F(FilterNodes, GreyscaleConversionWeighsTheChannels) {
    // t(x, w) = ((x * 257) * w) >> 16; weights and level as round(clamp(f) * 32768).
    auto t = [](uint32_t x, uint32_t w) { return (x * 257 * w) >> 16; };
    auto q15 = [](float f) { return uint32_t(std::clamp(f, 0.0f, 1.0f) * 32768.0f + 0.5f); };
    auto sum = [&](uint32_t px, const float* w) {
        uint32_t l = 0;
        for (int c = 0; c < 4; ++c) l += t(channel(px, c), q15(w[c]));
        return std::min(l, 32767u);
    };
    auto flattened = [&](uint32_t px, const float* w, float level) {
        uint32_t a = channel(px, 3) * 257;
        return std::min(32767u, (((sum(px, w) + 1) * a) >> 16) + (((65535 - a) * q15(level)) >> 16));
    };
    const float third = 1.0f / 3.0f;
    const float even[4] = {third, third, third, 0}, given[4] = {0.5f, 0.25f, 0.0f, 2.0f}, blue[4] = {0, 0, 1, 0};
    const uint32_t px = rgba(200, 100, 50, 128);
    enum Tag : uint8_t { Default = 0, Literal = 1, Code = 2, Packed = 3 };
    struct Case {
        const char* name;
        uint32_t input;  // node index: 0 white, 1 red, 2 px, 3 transparent white, 4 grey 0.5
        Tag weightsTag;
        const float* weights;
        bool flatten;
        Tag levelTag;
        float level;
        uint32_t expected;
    };
    const Case cases[] = {
        {"white, default weights", 0, Default, even, false, Default, 1.0f, 32766},
        {"red, default weights", 1, Default, even, false, Default, 1.0f, 10922},
        {"tag 3 means the default", 2, Packed, even, false, Default, 1.0f, sum(px, even)},
        {"given weights, alpha weight clamped", 2, Literal, given, false, Default, 1.0f, sum(px, given)},
        {"weights from package code", 2, Code, blue, false, Default, 1.0f, t(50, 32768)},
        {"transparent flattened on the default level", 3, Default, even, true, Default, 1.0f, 32767},
        {"flattened on a given level", 2, Default, even, true, Literal, 0.25f, flattened(px, even, 0.25f)},
        {"flattened with given weights", 2, Literal, given, true, Literal, 0.0f, flattened(px, given, 0.0f)},
        {"grey input reads as opaque grey colour", 4, Default, even, false, Default, 1.0f, 3 * t(128, 10923)},
    };
    PackageBuilder p;
    p.nodes = {colourNode(0x55, rgba(255, 255, 255, 255)), colourNode(0x55, rgba(255, 0, 0, 255)),
               colourNode(0x44, px), colourNode(0x55, rgba(255, 255, 255, 0)), greyNode(0x55, 0.5f)};
    p.code = kReadSlots16To19;
    p.initialValues = floatBytes({0, 0, 1, 0});
    for (const Case& c : cases) {
        std::vector<uint8_t> r = {6, 0x55, uint8_t(c.flatten ? 1 : 0), uint8_t(c.weightsTag << 6 | c.levelTag << 4)};
        push32(r, c.input);
        if (c.weightsTag == Literal)
            for (int i = 0; i < 4; ++i) push32(r, bitsOf(c.weights[i]));
        if (c.weightsTag == Code) push32(r, 0);
        if (c.levelTag == Literal) push32(r, bitsOf(c.level));
        p.outputs.push_back({uint32_t(p.outputs.size()), kGreyOut, 0, uint32_t(p.nodes.size())});
        p.nodes.push_back(r);
    }
    load(p);
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        Image img = render(i);
        EXPECT_EQ(img.width, 32u);
        EXPECT_EQ(img.uniform(), cases[i].expected << 1) << cases[i].name;
    }
}

}  // namespace
