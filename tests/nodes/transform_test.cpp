// Transform node: the plan's worked numbers (classification, pyramid level, pyramid steps, final
// mapping, background words); whole transforms of random pictures through the exported functions from
// packages the compiler writes, against a reference that follows the node's steps with the scalar
// resampling kernels and none of the setup's shortcuts; probe pictures (quarter turn, tile shuffle,
// background); record forms the compiler does not write; the writer's errors; malformed records.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/resample.h"
#include "format/tiled.h"
#include "morva/morva.h"
#include "nodes/filters/transform.h"
#include "package_writer.h"
#include "state/handle_record.h"
#include "support/kernel_runner.h"
#include "support/package_builder.h"

using namespace morva;
using namespace morva::test;

namespace {

constexpr uint32_t L16 = FormatL16, RGBA8 = FormatRGBA8;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// ---- plain pictures ---------------------------------------------------------------------------------

// Row-major pixels: RGBA8 words or 15-bit grey values.
struct Picture {
    // Sizes are kept as log2, so only power-of-two pictures can be expressed, and px must hold
    // exactly width() * height() words. at() does no range check: callers wrap or bound x and y
    // themselves.
    uint32_t log2W = 0, log2H = 0, format = RGBA8;
    std::vector<uint32_t> px;
    uint32_t width() const { return 1u << log2W; }
    uint32_t height() const { return 1u << log2H; }
    uint32_t at(uint32_t x, uint32_t y) const { return px[size_t(y) * width() + x]; }
    // Size and format take part in the comparison, so a 16 x 64 and a 64 x 16 picture with the
    // same pixel list count as different.
    bool operator==(const Picture& o) const {
        return log2W == o.log2W && log2H == o.log2H && format == o.format && px == o.px;
    }
};

uint32_t bppOf(uint32_t format) { return format == RGBA8 ? 4 : 2; }

// Copies the low bpp bytes of each word to the place tiledPixelIndex gives for (x, y). For grey
// that is the low two bytes, which hold the value because the platform is little-endian.
std::unique_ptr<TestImage> tiled(const Picture& p) {
    auto img = std::make_unique<TestImage>(p.log2W, p.log2H, p.format);
    const uint32_t bpp = bppOf(p.format);
    for (uint32_t y = 0; y < p.height(); ++y)
        for (uint32_t x = 0; x < p.width(); ++x)
            memcpy((*img)->data + tiledPixelIndex(x, y, p.log2W) * bpp, &p.px[size_t(y) * p.width() + x], bpp);
    return img;
}

// The inverse of tiled(): reads size and format back from the image, so the caller does not need
// to know what a chain of steps ended up producing.
Picture untiled(TestImage& img) {
    Picture p;
    p.log2W = img->log2Width;
    p.log2H = img->log2Height;
    p.format = imageFormat(img.get());
    p.px.resize(size_t(p.width()) * p.height());
    const uint32_t bpp = bppOf(p.format);
    for (uint32_t y = 0; y < p.height(); ++y)
        for (uint32_t x = 0; x < p.width(); ++x) {
            // Cleared for each pixel because a grey pixel fills just two of the four bytes.
            // Leftover upper bytes would make equal pictures compare unequal.
            uint32_t v = 0;
            memcpy(&v, img->data + tiledPixelIndex(x, y, p.log2W) * bpp, bpp);
            p.px[size_t(y) * p.width() + x] = v;
        }
    return p;
}

// Random pixels with the extremes sprinkled in; grey values are what a raw 8-bit picture holds.
std::vector<uint32_t> randomBytes(size_t n, uint32_t seed) {
    // The generator is seeded explicitly, so a failing case shows the same picture on the next
    // run.
    std::mt19937 rng(seed);
    std::vector<uint32_t> v(n);
    for (uint32_t& b : v) {
        uint32_t r = rng();
        // The top byte decides whether a value becomes an extreme: 24 of its 256 values are
        // multiples of 11, so about one value in eleven is forced to 0 or 255 by the lowest bit.
        // The others keep their low eight bits. Extremes matter because rounding and clamping in
        // the kernels show up there first.
        b = (r >> 24) % 11 == 0 ? ((r & 1) ? 255 : 0) : r & 255;
    }
    return v;
}

// ---- the reference: the node's steps with the scalar kernels, no shortcuts --------------------------

struct Spec {
    // One transform as the reference sees it. The source position is m[0] * x + m[2] * y and m[1]
    // * x + m[3] * y, taken about the centre of the picture, plus the offset o in picture widths
    // and heights.
    float m[4] = {1, 0, 0, 1};
    float o[2] = {0, 0};
    // Bit 0 wraps x and bit 1 wraps y, so 3 tiles both axes and 0 tiles neither. The kernels take
    // the opposite sense, hence the exclusive-or with 3 in reference().
    uint32_t tiling = 3;
    bool bilinear = true;
    int level = -1;  // -1 automatic
    float bg[4] = {0, 0, 0, 0};
    // Log2 of the output size, not pixels.
    uint32_t wo = 8, ho = 8;
};

// Runs one scalar kernel over a whole target. word0 goes into the first four parameter bytes and
// means different things per kernel: the background word for the affine kernels, the edge options
// for the resampling steps.
void runScalar(uint32_t variant, ImageBuffer* target, ImageBuffer* source, ImageBuffer* table, uint32_t word0,
               uint32_t options) {
    auto job = makeTestJob(kFamily15Scalar[variant].kernel, 0xF00 | variant, target, source, nullptr, table);
    memcpy(job->params, &word0, 4);
    job->jobOptions = options;
    runTiles(job.get());
}

// Resamples src to a w x h target (log2 sizes) through an affine map. The first four floats of c
// give the source x and the last four the source y, each as factor of x, factor of y, an unused
// zero and a constant. The kernel reads them from an image, so the 32 bytes are placed at the
// start of a small table picture.
std::unique_ptr<TestImage> affineRef(TestImage& src, uint32_t w, uint32_t h, const float c[8], uint32_t options,
                                     uint32_t bg) {
    auto out = std::make_unique<TestImage>(w, h, imageFormat(src.get()));
    TestImage table(3, 3, RGBA8);
    memcpy(table->data, c, 32);
    runScalar(imageFormat(src.get()) == RGBA8 ? 1 : 0, out->get(), src.get(), table.get(), bg, options);
    return out;
}

// Resizes v to w x h (log2 sizes), each step reading the result of the one before. It takes
// ownership of v, and moving next into v frees the previous picture. When the planner finds
// nothing to do, the input itself comes back.
std::unique_ptr<TestImage> stepsRef(std::unique_ptr<TestImage> v, uint32_t w, uint32_t h, uint32_t edge) {
    ResampleStep steps[64];
    const uint32_t fmt = imageFormat(v->get());
    const uint32_t n = planResampleSteps(v->img.log2Width, v->img.log2Height, w, h, fmt, steps, 64);
    for (uint32_t i = 0; i < n; ++i) {
        auto next = std::make_unique<TestImage>(steps[i].log2Width, steps[i].log2Height, fmt);
        runScalar(steps[i].opcode & 0xFF, next->get(), v->get(), nullptr, edge, 0);
        v = std::move(next);
    }
    return v;
}

// Computes the expected picture in stages: return the source for a true identity, otherwise either
// resize it to fit or build its pyramid level, then apply one affine pass. Each stage passes its
// picture on in v, and the pyramid stage also leaves the scales bx and by for the last pass.
Picture reference(const Picture& src, const Spec& s) {
    const float* m = s.m;
    const uint32_t wi = src.log2W, hi = src.log2H, wo = s.wo, ho = s.ho;
    // Lossless means no offset and a matrix that just swaps or mirrors axes. The comparisons are
    // exact, so 0.9999 is not 1, while -0.0 equals 0 and passes.
    const bool lossless = s.o[0] == 0 && s.o[1] == 0 &&
                          ((m[1] == 0 && m[2] == 0 && std::fabs(m[0]) == 1 && std::fabs(m[3]) == 1) ||
                           (m[0] == 0 && m[3] == 0 && std::fabs(m[1]) == 1 && std::fabs(m[2]) == 1));
    const bool identity = lossless && m[0] == 1 && m[3] == 1 && m[1] == 0 && m[2] == 0;
    // Levels -1 (automatic) and 0 both qualify. An explicit level of 1 or more must still filter
    // the picture, even though the mapping changes nothing.
    if (identity && wi == wo && hi == ho && s.level <= 0) return src;
    // l has a bit set for each axis that does not wrap: tiling 1 (x only) gives 2, so y stops at
    // the edge. Bit 2 of opts asks for bilinear filtering.
    const uint32_t l = s.tiling ^ 3, opts = l | (s.bilinear ? 4 : 0);
    uint32_t bg;
    if (src.format == RGBA8) {
        bg = 0;
        // The conversion truncates, it does not round: 0.5 gives 127.5 and so 127. R lands in the
        // lowest byte. Nothing clamps here, so the cases must keep their background within 0..1.
        for (int i = 0; i < 4; ++i) bg |= uint32_t(s.bg[i] * 255.0f) << (8 * i);
    } else {
        // Grey uses R alone. Multiplying by 0x10001 repeats the 15-bit value in both halves of the
        // word: 0.75 gives 24575, in each half.
        bg = uint32_t(s.bg[0] * 32767.0f) * 0x10001u;
    }
    std::unique_ptr<TestImage> v = tiled(src);
    float bx = 1, by = 1;
    // The resize path needs a lossless matrix, an automatic level, bilinear filtering and a size
    // that really changes. For a quarter turn "unchanged" also covers an output whose sides are
    // the input's swapped, since the turn alone then maps pixel to pixel.
    const bool general = !lossless || s.level >= 0 || !s.bilinear || (wi == wo && hi == ho) ||
                         (m[0] == 0 && wo == hi && ho == wi);
    if (!general) {
        const bool turn = m[0] == 0;
        // For a turn the picture is resized to the output's sides swapped, so that the turn
        // afterwards is one to one. A 256 x 64 source for a 128 x 256 output (wo 7, ho 8) is first
        // resized to 256 x 128.
        v = stepsRef(std::move(v), identity || !turn ? wo : ho, identity || !turn ? ho : wo, opts);
        if (identity) return untiled(*v);
    } else {
        int L = s.level;
        if (L < 0) {
            auto sq = [](float x) { return x * x; };
            // gx is the squared distance the source x moves for one output pixel, taken over both
            // output directions; gy is the same for the source y. The powers of two turn matrix
            // units into pixels.
            float gx = sq(m[0] * std::ldexp(1.0f, int(wi) - int(wo))) + sq(m[2] * std::ldexp(1.0f, int(wi) - int(ho)));
            float gy = sq(m[1] * std::ldexp(1.0f, int(hi) - int(wo))) + sq(m[3] * std::ldexp(1.0f, int(hi) - int(ho)));
            float g = std::max(gx, gy);
            // Rounds log2 of the step to the nearest level in fixed point with 1024 units to a
            // level; working on the square puts the halving into the factor 512. A step of 1.5
            // gives 599, plus 512 is 1111, so level 1. A step of 1.4 gives 497, plus 512 is 1009,
            // so level 0. The test for g <= 0 keeps the logarithm of zero away from the conversion
            // to int.
            L = g <= 0 ? 0 : (int(std::log(g) * 1.442695f * 512.0f + 0.5f) + 512) >> 10;
            L = std::min(std::max(L, 0), 15);
        }
        // Past the log2 of the longer side there is nothing left to halve.
        L = std::min(L, int(std::max(wi, hi)));
        if (L >= 1) {
            // E counts the levels done as real halvings of both sides, which stop when either side
            // reaches 16 pixels. From 32 x 256 at level 3 the terms are 1, 4 and 3, so E is 1.
            int E = std::min({int(wi) - std::min(int(wi), 4), int(hi) - std::min(int(hi), 4), L});
            if (E > 0) v = stepsRef(std::move(v), wi - E, hi - E, l | 4);
            for (int k = E; k < L; ++k) {
                // Past that point the picture keeps its size and each pass reads with a step of 2,
                // so the content shrinks inside an unchanged frame. An axis whose content is
                // already one pixel long switches to a step of 1.
                const float c[8] = {k < int(wi) ? 2.0f : 1.0f, 0, 0, 0, 0, k < int(hi) ? 2.0f : 1.0f, 0, 0};
                v = affineRef(*v, v->img.log2Width, v->img.log2Height, c, l | 4, bg);
            }
            // The scales tell the last pass how much of each side the shrunken content still
            // spans. For 32 x 256 at level 3 with one halving, bx and by are both 1 / 2^(3 - 1) =
            // 0.25. An axis stops at its own log2 size, so the two can differ.
            if (std::min(L, int(wi)) > E) bx = 1.0f / float(1 << (std::min(L, int(wi)) - E));
            if (std::min(L, int(hi)) > E) by = 1.0f / float(1 << (std::min(L, int(hi)) - E));
        }
    }
    const float Gx = float(1 << v->img.log2Width) * bx, Gy = float(1 << v->img.log2Height) * by;
    // The constants keep the centre of the picture fixed: 0.5 in the source belongs to 0.5 in the
    // output before the offset is added. For the quarter turn 0, -1, 1, 0 at 256 pixels the
    // constant for x is (0.5 - 0.5) * 256 = 0 and for y (0.5 + 0.5) * 256 = 256.
    const float c[8] = {m[0] * Gx / float(1 << wo), m[2] * Gx / float(1 << ho), 0, (0.5f - (m[0] + m[2]) / 2 + s.o[0]) * Gx,
                        m[1] * Gy / float(1 << wo), m[3] * Gy / float(1 << ho), 0, (0.5f - (m[1] + m[3]) / 2 + s.o[1]) * Gy};
    auto out = affineRef(*v, wo, ho, c, opts, bg);
    return untiled(*out);
}

// ---- the engine through its exports --------------------------------------------------------------

struct Engine {
    // Owns a context, at most one loaded handle and the package bytes that handle was made from.
    // The destructor releases the handle first, then the context; pkg goes last, as a member
    // destroyed after the destructor body, so the bytes outlive the handle.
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
    bool load(const std::vector<uint8_t>& bytes) {
        if (h) {
            EXPECT_EQ(morvaHandleRelease(h), MorvaSuccess);
        }
        // Cleared before the new attempt, so that the handle just released cannot be released
        // again by the destructor. The old bytes are replaced only after that release as well.
        h = nullptr;
        pkg = std::make_unique<AlignedBytes>(bytes);
        return morvaHandleInit(&h, ctx, pkg->data, pkg->size, nullptr) == MorvaSuccess;
    }
    // Level 0 of output number `id` (its index in the package) as working pixels (l16 outputs carry the 15-bit values doubled).
    Picture render(uint32_t id, uint32_t format) {
        Picture p;
        p.format = format;
        // The order is fixed: queue the output, start the computation, then fetch the result. One
        // handle can go through this repeatedly, which is how renderPair gets two outputs from one
        // package.
        EXPECT_EQ(morvaHandlePushOutputs(h, 0, &id, 1, nullptr), MorvaSuccess);
        EXPECT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
        MorvaOutputResult r{};
        EXPECT_EQ(morvaHandleGetOutputs(h, 0, id, 1, &r), MorvaSuccess);
        // A missing result is recorded as a failure and gives a picture without pixels. Callers
        // that index the pixels therefore check the size first.
        if (!r.buffer) {
            ADD_FAILURE() << "output " << id << " not delivered";
            return p;
        }
        p.log2W = uint32_t(std::log2(r.width));
        p.log2H = uint32_t(std::log2(r.height));
        p.px.resize(size_t(r.width) * r.height);
        for (size_t i = 0; i < p.px.size(); ++i) {
            // Halving undoes the doubling: the largest grey value 32767 is delivered as 65534 and
            // comes back as 32767. That makes the picture comparable with what the kernels read
            // and write.
            if (format == RGBA8) memcpy(&p.px[i], static_cast<uint8_t*>(r.buffer) + 4 * i, 4);
            else p.px[i] = uint32_t(static_cast<uint16_t*>(r.buffer)[i]) >> 1;
        }
        // The pixels have been copied by now, so the buffer can go back to the context. It must do
        // so before the context is released.
        EXPECT_EQ(morvaContextTextureRelease(ctx, &r), MorvaSuccess);
        return p;
    }
};

std::string numbers(const std::vector<uint32_t>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s;
}

// A graph of a random raw picture "src" (output 1) and transform "t" of it (output 2) with `fields`.
std::string transformGraph(bool grey, uint32_t w, uint32_t h, uint32_t seed, uint32_t wo, uint32_t ho,
                           const std::string& fields, const std::string& inputs = "") {
    // Grey pictures list one byte per pixel and colour pictures four. The extra fields are pasted
    // in as JSON text behind a comma that appears only when there are any, so an empty string
    // still gives valid JSON.
    const std::string fmt = grey ? "\"grey\"" : "\"colour\"", out = grey ? "\"l16\"" : "\"rgba8\"";
    return R"({"inputs": [)" + inputs + R"(], "nodes": [
      {"name": "src", "type": "bitmap", "format": )" + fmt + ", \"size\": [" + std::to_string(w) + "," +
           std::to_string(h) + "], \"pixels\": [" + numbers(randomBytes(size_t(w) * h * (grey ? 1 : 4), seed)) +
           R"(]},
      {"name": "t", "type": "transform", "format": )" + fmt + ", \"size\": [" + std::to_string(wo) + "," +
           std::to_string(ho) + R"(], "inputs": ["src"])" + (fields.empty() ? "" : ", " + fields) + R"(}],
      "outputs": [{"id": 1, "node": "src", "format": )" + out + R"(, "mipmaps": 1},
                  {"id": 2, "node": "t", "format": )" + out + R"(, "mipmaps": 1}]})";
}

uint32_t log2Of(uint32_t v) { return uint32_t(std::log2(v)); }

// Renders the graph and returns (source, transform).
std::pair<Picture, Picture> renderPair(Engine& e, const std::string& graph, uint32_t format) {
    // A render takes the position of an output in the package, not its id, so ids 1 and 2 are
    // asked for as 0 and 1.
    EXPECT_TRUE(e.load(morva::authoring::compileGraph(graph, "t.json")));
    Picture src = e.render(0, format);
    Picture out = e.render(1, format);
    return {src, out};
}

// ---- worked numbers ----------------------------------------------------------------------------------

TEST(TransformPlan, ClassifiesTheMatrix) {
    // The lossless flag covers flips, turns and transposes; identity is the narrower case, so no
    // row has identity without lossless.
    struct Case { float m[4]; float o[2]; bool lossless, identity; };
    const Case cases[] = {
        {{1, 0, 0, 1}, {0, 0}, true, true},
        {{-1, 0, 0, 1}, {0, 0}, true, false},    // horizontal flip
        {{1, 0, 0, -1}, {0, 0}, true, false},    // vertical flip
        {{0, -1, 1, 0}, {0, 0}, true, false},    // quarter turn
        {{0, 1, 1, 0}, {0, 0}, true, false},     // transpose
        {{1, 0, 0, 1}, {0.25f, 0}, false, false},// an offset is never lossless
        {{2, 0, 0, 2}, {0, 0}, false, false},
        {{1, 0.5f, 0, 1}, {0, 0}, false, false},
        {{0, 1, 1, 1}, {0, 0}, false, false},
        {{-0.0f, 1, 1, 0}, {-0.0f, 0}, true, false}, // signed zeros count as zeros
    };
    for (const Case& c : cases) {
        const TransformClass k = classifyTransform(c.m, c.o);
        EXPECT_EQ(k.lossless, c.lossless) << c.m[0] << " " << c.m[1] << " " << c.m[2] << " " << c.m[3];
        EXPECT_EQ(k.identity, c.identity) << c.m[0] << " " << c.m[1] << " " << c.m[2] << " " << c.m[3];
    }
    const float finite[4] = {1, 0, 0, 1}, noOffset[2] = {0, 0};
    EXPECT_TRUE(transformFinite(finite, noOffset));
    // The bad value sits in just one place at a time, once in the matrix and once in the offset,
    // so a check that looked at only one of the two arrays would be caught.
    for (float bad : {kNaN, kInf, -kInf}) {
        float m[4] = {1, 0, bad, 1}, o[2] = {0, bad};
        EXPECT_FALSE(transformFinite(m, noOffset));
        EXPECT_FALSE(transformFinite(finite, o));
    }
}

// Sizes here are log2, so the step is the matrix entry times 2 to the input minus output size.
// From 10 to 8 that is 4, level 2; from 11 to 8 it is 8, level 3. For the column row, m2 = 4 gives
// a square of 16 for the source x and so level 2.
TEST(TransformPlan, AutomaticLevelIsTheRoundedLog2OfTheLargerStep) {
    struct Case { const char* what; float m[4]; uint32_t wi, hi, wo, ho, level; };
    const Case cases[] = {
        {"same size", {1, 0, 0, 1}, 8, 8, 8, 8, 0},
        {"halved output", {1, 0, 0, 1}, 8, 8, 7, 7, 1},
        {"quartered output", {1, 0, 0, 1}, 10, 10, 8, 8, 2},
        {"enlarged output", {1, 0, 0, 1}, 6, 6, 9, 9, 0},
        {"rotation by 45 degrees keeps the step", {0.70710678f, 0.70710678f, -0.70710678f, 0.70710678f}, 8, 8, 8, 8, 0},
        {"step 1.5 rounds up (log2 0.58)", {1.5f, 0, 0, 1}, 8, 8, 8, 8, 1},
        {"step 1.4 rounds down (log2 0.49)", {1.4f, 0, 0, 1}, 8, 8, 8, 8, 0},
        {"the larger axis wins", {1, 0, 0, 8}, 8, 8, 8, 8, 3},
        {"width only shrinks", {1, 0, 0, 1}, 11, 4, 8, 4, 3},
        {"matrix column m2 counts for x", {0, 0, 4, 1}, 8, 8, 8, 8, 2},
        {"zero matrix", {0, 0, 0, 0}, 8, 8, 8, 8, 0},
        {"capped at 15", {1e6f, 0, 0, 1}, 8, 8, 8, 8, 15},
        {"an overflowing square lands on the top level", {1e30f, 0, 0, 1}, 8, 8, 8, 8, 15},
    };
    for (const Case& c : cases)
        EXPECT_EQ(automaticPyramidLevel(c.m, c.wi, c.hi, c.wo, c.ho), c.level) << c.what;
}

// stepX and stepY are bit masks over the packing passes: bit i is set when pass i still halves
// that axis. Level 6 from 16 x 64 has no exact halving, since 16 is already the limit, and six
// passes. The x axis shrinks in the first four (0xF, scale 1/16), the y axis in all six (0x3F,
// scale 1/64).
TEST(TransformPlan, PyramidHalvesThenPacksBelowSixteenPixels) {
    struct Case { uint32_t level, wi, hi; uint32_t halvings, steps, stepX, stepY; float sx, sy; };
    const Case cases[] = {
        {0, 8, 8, 0, 0, 0, 0, 1, 1},
        {3, 8, 8, 3, 0, 0, 0, 1, 1},          // all exact halvings
        {3, 5, 8, 1, 2, 3, 3, 0.25f, 0.25f},  // 32 wide: one halving, then two packing passes
        {6, 4, 6, 0, 6, 0xF, 0x3F, 1.0f / 16, 1.0f / 64},  // x stops at its own log2 size
        {5, 11, 4, 0, 5, 0x1F, 0xF, 1.0f / 32, 1.0f / 16},
    };
    for (const Case& c : cases) {
        const PyramidPlan p = planPyramid(c.level, c.wi, c.hi);
        SCOPED_TRACE(testing::Message() << "level " << c.level << " from " << c.wi << "x" << c.hi);
        EXPECT_EQ(p.halvings, c.halvings);
        EXPECT_EQ(p.filterSteps, c.steps);
        EXPECT_EQ(p.stepX, c.stepX);
        EXPECT_EQ(p.stepY, c.stepY);
        EXPECT_EQ(p.scaleX, c.sx);
        EXPECT_EQ(p.scaleY, c.sy);
    }
}

// A shift counts as a tile copy only if it is a multiple of 16 pixels on both axes and both axes
// wrap: 0.25 * 256 = 64 and -0.125 * 256 = -32 qualify, 8 does not. Bilinear is dropped when the
// samples fall on whole pixels, because it would then give the same result at a higher cost.
TEST(TransformPlan, FinalMappingCoefficientsAndShortcuts) {
    struct Case {
        const char* what;
        float m[4], o[2];
        uint32_t wv, hv, wo, ho, noWrap;
        bool bilinear;
        float ax, bx, tx, ay, by, ty;
        uint32_t options;
        bool translate;
        int32_t dx, dy;
    };
    const Case cases[] = {
        {"identity, bilinear dropped, no shift", {1, 0, 0, 1}, {0, 0}, 8, 8, 8, 8, 0, true,
         1, 0, 0, 0, 1, 0, 0, true, 0, 0},
        {"whole-tile shift", {1, 0, 0, 1}, {0.25f, -0.125f}, 8, 8, 8, 8, 0, false,
         1, 0, 64, 0, 1, -32, 0, true, 64, -32},
        {"shift of 8 pixels stays a resample", {1, 0, 0, 1}, {0.03125f, 0}, 8, 8, 8, 8, 0, false,
         1, 0, 8, 0, 1, 0, 0, false, 8, 0},
        {"whole tiles without wrapping stay a resample", {1, 0, 0, 1}, {0.25f, 0}, 8, 8, 8, 8, 1, false,
         1, 0, 64, 0, 1, 0, 1, false, 0, 0},
        {"quarter turn: integral, bilinear dropped", {0, -1, 1, 0}, {0, 0}, 8, 8, 8, 8, 0, true,
         0, 1, 0, -1, 0, 256, 0, false, 0, 0},
        {"halving keeps bilinear (taps half way)", {1, 0, 0, 1}, {0, 0}, 8, 8, 7, 7, 3, true,
         2, 0, 0, 0, 2, 0, 7, false, 0, 0},
        {"pyramid scale and non-square", {1, 0, 0, 1}, {0, 0}, 4, 6, 4, 4, 0, false,
         0.0625f, 0, 0, 0, 0.25f, 0, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The scale is chosen by the first letter of the label: only the pyramid row starts with
        // p. Relabelling a row can therefore change what it tests. With 1/16 the 16 x 64 picture
        // spans 1 x 4 pixels, so the factors for 16 output pixels are 0.0625 and 0.25.
        const float sx = c.what[0] == 'p' ? 1.0f / 16 : 1.0f, sy = c.what[0] == 'p' ? 1.0f / 16 : 1.0f;
        const FinalMapping f = planFinalMapping(c.m, c.o, c.wv, c.hv, sx, sy, c.wo, c.ho, c.noWrap, c.bilinear);
        EXPECT_EQ(f.ax, c.ax);
        EXPECT_EQ(f.bx, c.bx);
        EXPECT_EQ(f.tx, c.tx);
        EXPECT_EQ(f.ay, c.ay);
        EXPECT_EQ(f.by, c.by);
        EXPECT_EQ(f.ty, c.ty);
        EXPECT_EQ(f.options, c.options);
        EXPECT_EQ(f.translate, c.translate);
        // The pixel shifts matter only to the tile copy, so the dx and dy in the other rows are
        // not compared.
        if (c.translate) {
            EXPECT_EQ(f.dx, c.dx);
            EXPECT_EQ(f.dy, c.dy);
        }
    }
}

// In the colour words R is the lowest byte and A the highest, so the first row reads FF, 3F, 7F,
// FF from A down to R.
TEST(TransformPlan, BackgroundWords) {
    struct Case { float bg[4]; uint32_t format, word; };
    const Case cases[] = {
        {{1, 0.5f, 0.25f, 1}, RGBA8, 0xFF3F7FFFu},  // truncated: 127.5 -> 127, 63.75 -> 63
        {{0, 0, 0, 1}, RGBA8, 0xFF000000u},
        {{0.5f, 1, 1, 1}, L16, 0x3FFF3FFFu},        // grey takes R: trunc(0.5 x 32767) in both halves
        {{1, 0, 0, 0}, L16, 0x7FFF7FFFu},
        {{0, 1, 1, 1}, L16, 0},
        {{2, -1, kNaN, 1}, RGBA8, 0xFF0000FFu},     // clamped to 0..1, NaN as 0
        {{kNaN, 0, 0, 0}, L16, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(transformBackgroundWord(c.bg, c.format), c.word) << std::hex << c.word;
}

// ---- whole transforms of random pictures ----------------------------------------------------------

struct PictureCase {
    // Each row states one transform twice: fields is the JSON the writer compiles, spec the same
    // values for the reference. The two have to be changed together. The output size in spec is
    // filled in by the test from wo and ho, which are in pixels here.
    const char* what;
    bool grey;
    uint32_t w, h, wo, ho;
    std::string fields;
    Spec spec;
    std::string inputs = "";
};

// The lists are copied without a length check, so they may not be longer than four, two and four
// numbers; a shorter one leaves the remaining defaults in place. wo and ho keep their default and
// must be set by the caller.
Spec spec(std::initializer_list<float> m, std::initializer_list<float> o, uint32_t tiling, bool bilinear, int level,
          std::initializer_list<float> bg) {
    Spec s;
    std::copy(m.begin(), m.end(), s.m);
    std::copy(o.begin(), o.end(), s.o);
    s.tiling = tiling;
    s.bilinear = bilinear;
    s.level = level;
    std::copy(bg.begin(), bg.end(), s.bg);
    return s;
}

TEST(TransformPictures, MatchTheReferenceBitForBit) {
    // These must be the same decimals as in the JSON of the first case. The comparison is exact,
    // and a matrix entry that differs in its last bit could change some pixels.
    const float c30 = 0.866025404f, s30 = 0.5f;
    // The rows with a flip, turn or identity to another size take the resize path of the
    // reference; the others go through the pyramid or straight to the last pass. In the last row
    // the expression 1.6 stands against level 2 in the spec, because a computed level is rounded
    // to the nearest integer.
    const std::vector<PictureCase> cases = {
        {"rotation by 30 degrees, 16 x 16", false, 16, 16, 16, 16, R"("matrix": [0.866025404, 0.5, -0.5, 0.866025404])",
         spec({c30, s30, -s30, c30}, {0, 0}, 3, true, -1, {0, 0, 0, 0})},
        {"skew and offset without tiling onto a background", false, 64, 32, 32, 64,
         R"("matrix": [0.8, 0.3, -0.3, 0.8], "offset": [0.1, 0.2], "tile": "none", "background": [0.2, 0.4, 0.6, 1])",
         spec({0.8f, 0.3f, -0.3f, 0.8f}, {0.1f, 0.2f}, 0, true, -1, {0.2f, 0.4f, 0.6f, 1})},
        {"2048 wide minified eight times, tiling x", false, 2048, 16, 256, 16, R"("tile": "x")",
         spec({1, 0, 0, 1}, {0, 0}, 1, true, -1, {0, 0, 0, 0})},
        {"grey, 32 x 512 squeezed by a diagonal, nearest", true, 32, 512, 64, 64,
         R"("matrix": [0.5, 0, 0, 4], "filter": "nearest")", spec({0.5f, 0, 0, 4}, {0, 0}, 3, false, -1, {0, 0, 0, 0})},
        {"grey flip to twice the size: the resize path", true, 128, 64, 256, 128, R"("matrix": [-1, 0, 0, 1])",
         spec({-1, 0, 0, 1}, {0, 0}, 3, true, -1, {0, 0, 0, 0})},
        {"quarter turn to another size: resized with sides swapped", false, 256, 64, 128, 256,
         R"("matrix": [0, 1, -1, 0], "tile": "y")", spec({0, 1, -1, 0}, {0, 0}, 2, true, -1, {0, 0, 0, 0})},
        {"identity to another size: straight resize", false, 64, 64, 32, 128, "",
         spec({1, 0, 0, 1}, {0, 0}, 3, true, -1, {0, 0, 0, 0})},
        {"whole-tile translation", false, 64, 128, 64, 128, R"("offset": [0.25, 0.5], "filter": "nearest")",
         spec({1, 0, 0, 1}, {0.25f, 0.5f}, 3, false, -1, {0, 0, 0, 0})},
        {"grey identity at an explicit level: a blur", true, 64, 64, 64, 64, R"("level": 2)",
         spec({1, 0, 0, 1}, {0, 0}, 3, true, 2, {0, 0, 0, 0})},
        {"rotated and minified four times, no tiling", false, 512, 512, 128, 128,
         R"("matrix": [0.70710678, -0.70710678, 0.70710678, 0.70710678], "tile": "none", "background": [1, 1, 1, 1])",
         spec({0.70710678f, -0.70710678f, 0.70710678f, 0.70710678f}, {0, 0}, 0, true, -1, {1, 1, 1, 1})},
        {"16 x 2048 minified to 16 x 16: packing passes in x", false, 16, 2048, 16, 16, "",
         spec({1, 0, 0, 1}, {0, 0}, 3, true, -1, {0, 0, 0, 0})},
        {"matrix and offset from expressions", false, 128, 32, 64, 64,
         R"J("matrix": "vec4(a, 0.8, -0.8, a)", "offset": "vec2(b, b * 2.0)", "background": "vec4(0.25, 0.5, 0.75, a)", "tile": "x")J",
         spec({0.6f, 0.8f, -0.8f, 0.6f}, {0.125f, 0.25f}, 1, true, -1, {0.25f, 0.5f, 0.75f, 0.6f}),
         R"({"name": "a", "id": 5, "default": 0.6}, {"name": "b", "id": 6, "default": 0.125})"},
        {"grey background literal, power-of-two offset", true, 64, 64, 64, 64,
         R"("offset": [0.5, -0.25], "tile": "none", "background": 0.75, "filter": "nearest")",
         spec({1, 0, 0, 1}, {0.5f, -0.25f}, 0, false, -1, {0.75f, 0.75f, 0.75f, 0.75f})},
        {"power-of-two diagonal and a computed level", false, 256, 128, 64, 64,
         R"("matrix": [-0.5, 0, 0, 2], "level": {"expr": "1.6"})", spec({-0.5f, 0, 0, 2}, {0, 0}, 3, true, 2, {0, 0, 0, 0})},
    };
    // Every case gets its own picture. Inserting a row shifts the seeds of those after it, so
    // their pictures change too.
    uint32_t seed = 11;
    for (const PictureCase& c : cases) {
        SCOPED_TRACE(c.what);
        Engine e;
        auto [src, out] = renderPair(e, transformGraph(c.grey, c.w, c.h, seed++, c.wo, c.ho, c.fields, c.inputs),
                                     c.grey ? L16 : RGBA8);
        ASSERT_EQ(src.log2W, log2Of(c.w));
        Spec s = c.spec;
        s.wo = log2Of(c.wo);
        s.ho = log2Of(c.ho);
        // The reference starts from the source as the engine delivered it, not from the generated
        // bytes. A difference therefore belongs to the transform and not to the decoding of the
        // bitmap, and grey is already in its 15-bit form.
        const Picture want = reference(src, s);
        // The sizes must agree before the loop below, which indexes both pictures by the length of
        // the expected one.
        ASSERT_EQ(out.log2W, want.log2W);
        ASSERT_EQ(out.log2H, want.log2H);
        // Differences are counted and only the position of the first is kept, so a broken kernel
        // gives one message per case and not one per pixel.
        size_t differ = 0, first = 0;
        for (size_t i = 0; i < want.px.size(); ++i)
            if (out.px[i] != want.px[i] && differ++ == 0) first = i;
        EXPECT_EQ(differ, 0u) << "first at (" << first % want.width() << ", " << first / want.width() << "): "
                              << std::hex << out.px[first] << " instead of " << want.px[first];
    }
}

// ---- probe pictures: the geometry itself ------------------------------------------------------------

TEST(TransformPictures, ProbeGeometry) {
    // Here the expected pixel is a plain index formula, independent of the planners and kernels
    // that the reference shares with the engine. A mistake common to both would show up here.
    struct Case {
        const char* what;
        bool grey;
        std::string fields;
        // expected pixel at (x, y) of the 64 x 64 result, from the source and the background word
        uint32_t (*expect)(const Picture& src, uint32_t x, uint32_t y);
    };
    // The formulas follow from the mapping about the centre. For the matrix 0, -1, 1, 0 the source
    // x is y and the source y is 1 - x, hence pixel (y, 63 - x). Offsets scale by 64: 0.25 is 16
    // pixels and 0.046875 is 3. Subtractions such as y - 3 run below zero in unsigned arithmetic,
    // and the mask with 63 still wraps them correctly: y = 0 gives 61.
    const Case cases[] = {
        {"quarter turn with tiling and no filtering is exact", false, R"("matrix": [0, -1, 1, 0], "filter": "nearest")",
         [](const Picture& s, uint32_t x, uint32_t y) { return s.at(y, 63 - x); }},
        {"quarter turn with bilinear asked for is exact too", true, R"("matrix": [0, -1, 1, 0])",
         [](const Picture& s, uint32_t x, uint32_t y) { return s.at(y, 63 - x); }},
        {"horizontal flip", false, R"("matrix": [-1, 0, 0, 1])",
         [](const Picture& s, uint32_t x, uint32_t y) { return s.at(63 - x, y); }},
        {"whole-tile translation shuffles tiles", false, R"("offset": [0.25, 0.75], "filter": "nearest")",
         [](const Picture& s, uint32_t x, uint32_t y) { return s.at((x + 16) & 63, (y + 48) & 63); }},
        {"translation by 3 pixels wraps", true, R"("offset": [0.046875, -0.046875], "filter": "nearest")",
         [](const Picture& s, uint32_t x, uint32_t y) { return s.at((x + 3) & 63, (y - 3) & 63); }},
        {"a tiling axis wraps where a non-tiling one would show the background", false,
         R"("offset": [0.5, 0], "tile": "x", "filter": "nearest", "background": [1, 0, 0, 1])",
         [](const Picture& s, uint32_t x, uint32_t y) { return s.at((x + 32) & 63, y); }},
        {"no tiling: the right half is background", false,
         R"("offset": [0.5, 0], "tile": "none", "filter": "nearest", "background": [1, 0, 0, 1])",
         [](const Picture& s, uint32_t x, uint32_t y) { return x < 32 ? s.at(x + 32, y) : 0xFF0000FFu; }},
        {"grey background from its one value", true,
         R"("offset": [0, -0.5], "tile": "none", "filter": "nearest", "background": 0.5)",
         [](const Picture& s, uint32_t x, uint32_t y) { return y < 32 ? 16383u : s.at(x, y - 32); }},
    };
    uint32_t seed = 101;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Engine e;
        auto [src, out] = renderPair(e, transformGraph(c.grey, 64, 64, seed++, 64, 64, c.fields), c.grey ? L16 : RGBA8);
        ASSERT_EQ(out.px.size(), 64u * 64u);
        // Every difference is counted, but only the first three are printed.
        size_t differ = 0;
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 64; ++x)
                if (out.at(x, y) != c.expect(src, x, y) && differ++ < 3)
                    ADD_FAILURE() << "(" << x << ", " << y << "): " << std::hex << out.at(x, y) << " instead of "
                                  << c.expect(src, x, y);
        EXPECT_EQ(differ, 0u);
    }
}

// ---- hand-made records: forms the compiler does not write, and malformed ones ----------------------

uint32_t bitsOf(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

// A package of a random 64 x 64 colour picture (node 0, output 1) and one transform record (node 1,
// output 2) made of `head` (bytes 0..7), the input index 0 and `words`.
struct RecordPackage {
    PackageBuilder b;
    RecordPackage(std::vector<uint8_t> head, std::vector<uint32_t> words, std::vector<uint8_t> code = {},
                  uint32_t log2Size = 6) {
        // The count is four bytes for each pixel of a square with sides of 2^log2Size: 4 << 12 =
        // 16384 for the usual 64 x 64. Each word holds one byte value, which is what the constants
        // section takes.
        std::vector<uint32_t> v = randomBytes(size_t(4) << (2 * log2Size), 7);
        for (uint32_t x : v) b.constants.push_back(uint8_t(x));
        b.code = code;
        b.nodes.push_back({});  // the picture, once the constants' place is known
        // The record is a fixed part of eight bytes, padded with zeros if head is shorter, then
        // the input index at byte 8 and the words from byte 12 on. The decoder reads the words in
        // sequence, so their order has to follow the forms chosen in head.
        std::vector<uint8_t> r = head;
        r.resize(8);
        PackageBuilder::put32(r, 8, 0);
        for (uint32_t w : words) PackageBuilder::put32(r, r.size(), w);
        b.nodes.push_back(r);
        b.outputs = {{1, 0 << 4 | 1, 0, 0}, {2, 0 << 4 | 1, 0, 1}};
        // The package is built once just to learn where the constants land, because the picture's
        // record must contain that position. Node 0 is an empty placeholder in this first build,
        // so the scheme relies on the constants not moving when the real record takes its place.
        std::vector<uint8_t> bytes = b.bytes();
        // The trailer follows the output table and the node table: with two outputs and two nodes
        // that is 4 + 24 + 4 + 8 = 40, and the constants' position is read 24 bytes further on, at
        // 64.
        const size_t trailer = 4 + 12 * b.outputs.size() + 4 + 4 * b.nodes.size();
        uint32_t constantsAt;
        memcpy(&constantsAt, bytes.data() + trailer + 24, 4);
        // Multiplying by 0x11 writes the log2 size into both halves of the size byte, 0x66 for 64
        // x 64 and 0xBB for 2048 x 2048. It works for sizes up to 15.
        std::vector<uint8_t> picture = {33, uint8_t(log2Size * 0x11), 1, 0};
        PackageBuilder::put32(picture, 4, constantsAt);
        b.nodes[0] = picture;
    }
};

// Code returning one float in lane 0 (mov dword [rdx+0x20], imm32; ret), and four floats.
std::vector<uint8_t> laneRoutine(float v) {
    // These are real x86-64 instruction bytes, with the float as a little-endian immediate. The
    // routine writes lane 0 and nothing else.
    std::vector<uint8_t> c = {0xC7, 0x42, 0x20};
    for (int k = 0; k < 4; ++k) c.push_back(uint8_t(bitsOf(v) >> (8 * k)));
    c.push_back(0xC3);
    return c;
}
// One seven-byte store for each lane, at displacements 0x20, 0x24, 0x28 and 0x2C, then the return.
std::vector<uint8_t> fourLaneRoutine(const float v[4]) {
    std::vector<uint8_t> c;
    for (int i = 0; i < 4; ++i) {
        c.insert(c.end(), {0xC7, 0x42, uint8_t(0x20 + 4 * i)});
        for (int k = 0; k < 4; ++k) c.push_back(uint8_t(bitsOf(v[i]) >> (8 * k)));
    }
    c.push_back(0xC3);
    return c;
}

// Each call loads the package into a fresh engine, so nothing computed for one record can be
// reused for another. The source is rendered only when asked for.
Picture renderRecord(const RecordPackage& p, Picture* source = nullptr) {
    Engine e;
    EXPECT_TRUE(e.load(p.b.bytes()));
    if (source) *source = e.render(0, RGBA8);
    return e.render(1, RGBA8);
}

TEST(TransformRecords, EveryFormDecodesToTheSameTransform) {
    // Each row spells diag(2, 0.5) with offset (0.25, -0.5), no tiling, nearest, background (0, 0, 0, 1)
    // another way; the canonical spelling is four matrix floats, two offset floats and background form 1.
    const float m[4] = {2, 0, 0, 0.5f}, o[2] = {0.25f, -0.5f};
    const uint8_t noTile = 0, nearest = 0;
    // Byte 3 holds the filter in its low bits, the matrix form from bit 2 and the background form
    // from bit 5. Byte 4 holds the level in its low five bits, where 31 means automatic, and the
    // offset form above it. The last two bytes are the exponents of a power-of-two diagonal.
    auto head = [&](uint32_t b2, uint32_t matrix, uint32_t background, uint32_t offset, uint8_t s6 = 0, uint8_t s7 = 0) {
        return std::vector<uint8_t>{5, 0x66, uint8_t(b2 | noTile), uint8_t(nearest | matrix << 2 | background << 5),
                                    uint8_t(31 | offset << 5), 0, s6, s7};
    };
    const uint32_t fM[4] = {bitsOf(m[0]), bitsOf(m[1]), bitsOf(m[2]), bitsOf(m[3])};
    const std::vector<uint32_t> fO = {bitsOf(o[0]), bitsOf(o[1])};
    const std::vector<uint32_t> black = {bitsOf(0), bitsOf(0), bitsOf(0), bitsOf(1)};
    // offset +2^-2, -2^-1: k1 = -2, k2 = -1, y negated (bit 6 of byte 4 = offset source bit 1)
    const uint32_t powers = uint32_t(uint16_t(int16_t(-2))) | uint32_t(uint16_t(int16_t(-1))) << 16;
    const float matrixLanes[4] = {2, 0, 0, 0.5f};

    struct Case { const char* what; RecordPackage pkg; };
    std::vector<Case> cases;
    // The words come in the order matrix, offset, background, whichever forms are used. A form
    // that needs fewer words moves everything behind it forward, so a decoder that consumed the
    // wrong number would misread the later fields and the picture would differ.
    cases.push_back({"canonical", RecordPackage(head(0, 1, 1, 1), {fM[0], fM[1], fM[2], fM[3], fO[0], fO[1], black[0], black[1], black[2], black[3]})});
    cases.push_back({"diagonal of two floats", RecordPackage(head(0, 3, 1, 1), {fM[0], fM[3], fO[0], fO[1], black[0], black[1], black[2], black[3]})});
    // The exponents 1 and -1 sit in the record's fixed part and give 2 and 0.5, so the words begin
    // directly with the offset.
    cases.push_back({"power-of-two diagonal", RecordPackage(head(0, 4, 1, 1, 1, uint8_t(-1)), {fO[0], fO[1], black[0], black[1], black[2], black[3]})});
    cases.push_back({"power-of-two offset", RecordPackage(head(0, 1, 1, 6), {fM[0], fM[1], fM[2], fM[3], powers, black[0], black[1], black[2], black[3]})});
    cases.push_back({"opaque black without words", RecordPackage(head(0, 1, 5, 1), {fM[0], fM[1], fM[2], fM[3], fO[0], fO[1]})});
    cases.push_back({"packed background", RecordPackage(head(0, 1, 3, 1), {fM[0], fM[1], fM[2], fM[3], fO[0], fO[1], 0xFF000000u})});
    // The single matrix word is the position of the routine in the code section, here 0.
    cases.push_back({"matrix from a routine", RecordPackage(head(0, 2, 1, 1), {0, fO[0], fO[1], black[0], black[1], black[2], black[3]}, fourLaneRoutine(matrixLanes))});
    // Bit 0 of byte 2 announces two further words in front of the matrix. The decoder has to step
    // over them; taken as matrix floats they would shift every later field by two.
    cases.push_back({"header values before the stream", RecordPackage(head(1, 1, 1, 1), {0x00020001, 0x00040003, fM[0], fM[1], fM[2], fM[3], fO[0], fO[1], black[0], black[1], black[2], black[3]})});
    Picture source;
    const Picture canonical = renderRecord(cases[0].pkg, &source);
    Spec s = spec({2, 0, 0, 0.5f}, {0.25f, -0.5f}, 0, false, -1, {0, 0, 0, 1});
    s.wo = s.ho = 6;
    // The canonical form is checked against the reference once. The other forms are then compared
    // with that picture, so they are tied to the reference as well.
    EXPECT_EQ(canonical, reference(source, s));
    for (size_t i = 1; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(renderRecord(cases[i].pkg), canonical);
    }
}

TEST(TransformRecords, BackgroundAndLevelSources) {
    // Offset (0.5, 0) without tiling: the right half of the 64 x 64 result shows the background.
    auto head = [](uint8_t type, uint32_t background, uint32_t level = 31) {
        // Matrix form 0 is the identity, and the offset is always given as two floats, so any
        // background words come after those two. Type 5 makes a colour result and type 4 a grey
        // one.
        return std::vector<uint8_t>{type, 0x66, 0, uint8_t(background << 5), uint8_t(level | 1 << 5), 0, 0, 0};
    };
    const std::vector<uint32_t> half = {bitsOf(0.5f), bitsOf(0)};
    struct Case { const char* what; uint8_t type; uint32_t background; std::vector<uint32_t> extra; uint32_t word; };
    // The literals are truncated as in the background words: 0.5 gives 0x7F in the G byte, and
    // grey 0.25 gives 8191 from 8191.75. Opaque black turns into grey 0 because R is 0, although A
    // is 1.
    const Case cases[] = {
        {"white", 5, 4, {}, 0xFFFFFFFFu},
        {"opaque black", 5, 5, {}, 0xFF000000u},
        {"forms 6 and 7 name no colour: transparent", 5, 6, {}, 0},
        {"form 7", 5, 7, {}, 0},
        {"colour default", 5, 0, {}, 0},
        {"four floats", 5, 1, {bitsOf(1), bitsOf(0.5f), bitsOf(0), bitsOf(1)}, 0xFF007FFFu},
        {"grey opaque black uses R, not A", 4, 5, {}, 0},
        {"grey white", 4, 4, {}, 32767},
        {"grey literal", 4, 1, {bitsOf(0.25f)}, 8191},
        {"grey form 3 is zero", 4, 3, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> words = half;
        words.insert(words.end(), c.extra.begin(), c.extra.end());
        RecordPackage p(head(c.type, c.background), words);
        // The package declares colour outputs by default. A grey result needs the 16-bit output
        // format, as render() reads two bytes per pixel for L16.
        if (c.type == 4) p.b.outputs[1].formatWord = 28 << 4 | 1;
        Engine e;
        ASSERT_TRUE(e.load(p.b.bytes()));
        const Picture out = e.render(1, c.type == 4 ? L16 : RGBA8);
        ASSERT_EQ(out.px.size(), 64u * 64u);
        // Both probes have x of 32 or more and so lie in the background half. The random source
        // cannot influence them.
        EXPECT_EQ(out.at(40, 7), c.word);
        EXPECT_EQ(out.at(63, 63), c.word);
    }

    // Levels: computed 2.4 is level 2; a negative, NaN or unrunnable routine is level 0; an
    // explicit level above the image's log2 size is capped at it.
    auto levelPkg = [](uint32_t level, std::vector<uint8_t> code, std::vector<uint32_t> words) {
        return RecordPackage({5, 0x66, 6, 2, uint8_t(level), 0, 0, 0}, words, code);
    };
    const Picture level0 = renderRecord(levelPkg(0, {}, {}));
    const Picture level2 = renderRecord(levelPkg(2, {}, {}));
    const Picture level6 = renderRecord(levelPkg(6, {}, {}));
    // The three pictures have to differ from each other, otherwise the equalities below would hold
    // whatever level was chosen.
    EXPECT_NE(level0, level2);
    EXPECT_NE(level2, level6);
    EXPECT_EQ(renderRecord(levelPkg(30, laneRoutine(2.4f), {0})), level2);
    EXPECT_EQ(renderRecord(levelPkg(30, laneRoutine(-3.0f), {0})), level0);
    EXPECT_EQ(renderRecord(levelPkg(30, laneRoutine(kNaN), {0})), level0);
    EXPECT_EQ(renderRecord(levelPkg(30, laneRoutine(1e9f), {0})), level6);
    EXPECT_EQ(renderRecord(levelPkg(30, {}, {0x1000})), level0);  // no code section
    EXPECT_EQ(renderRecord(levelPkg(30, {}, {})), level0);        // no word at all
    // The picture is 64 pixels wide, so its top level is 6, and both 29 and 7 end there.
    EXPECT_EQ(renderRecord(levelPkg(29, {}, {})), level6);
    EXPECT_EQ(renderRecord(levelPkg(7, {}, {})), level6);
}

// Whether the transform (node 1) came out as the very image of its input (node 0), seen when the
// transform has just been computed and its input is still held.
int gSameImage = -1;
void onNodeStep(MorvaHandle* h, void*, uint32_t phase, uint32_t node) {
    // Compares the image pointers, not the pixels: a copy with equal content would not count as
    // the same image.
    if (phase == 1 && node == 1) gSameImage = h->nodeTable[1].result == h->nodeTable[0].result;
}

TEST(TransformRecords, AnIdentityAtTheInputSizeIsTheInputItself) {
    struct Case { const char* what; std::vector<uint8_t> head; std::vector<uint32_t> words; bool same; };
    // The input is passed through when the mapping is an identity, the size is unchanged and the
    // level is automatic or 0; tiling and filter play no part. An offset of 1e-6 is far below one
    // pixel, yet it is not zero and so prevents it.
    const Case cases[] = {
        {"automatic level", {5, 0x66, 6, 2, 31, 0, 0, 0}, {}, true},
        {"explicit level 0, no tiling, nearest", {5, 0x66, 0, 0, 0, 0, 0, 0}, {}, true},
        {"explicit level 1 filters", {5, 0x66, 6, 2, 1, 0, 0, 0}, {}, false},
        {"another size", {5, 0x67, 6, 2, 31, 0, 0, 0}, {}, false},
        {"a zero offset given as floats", {5, 0x66, 6, 2, 31 | 1 << 5, 0, 0, 0}, {0, 0}, true},
        {"a tiny offset", {5, 0x66, 6, 2, 31 | 1 << 5, 0, 0, 0}, {bitsOf(1e-6f), 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordPackage p(c.head, c.words);
        Engine e;
        morvaContextSetCallback(e.ctx, MorvaCallbackNodeStep, reinterpret_cast<void*>(&onNodeStep));
        ASSERT_TRUE(e.load(p.b.bytes()));
        // -1 matches neither expected value, so a case in which the callback never sees node 1
        // fails.
        gSameImage = -1;
        const Picture out = e.render(1, RGBA8);
        EXPECT_EQ(gSameImage, c.same ? 1 : 0);
        // The callback is taken off before the input is rendered for comparison, so that second
        // render no longer reaches it.
        morvaContextSetCallback(e.ctx, MorvaCallbackNodeStep, nullptr);
        if (c.same) {
            EXPECT_EQ(out, e.render(0, RGBA8));
        }
    }
}

TEST(TransformRecords, MalformedRecordsGiveAZeroImageOrAClamp) {
    // Fits 64 x 64 results only, so every case that expects a zero image has to use that size.
    const std::vector<uint32_t> zero(64 * 64, 0);
    struct Case { const char* what; std::vector<uint8_t> head; std::vector<uint32_t> words; bool zeroImage; uint32_t log2W, log2H; };
    const uint32_t nan = bitsOf(kNaN), inf = bitsOf(kInf);
    // Numbers that are not finite give a zero image, while merely extreme ones are computed: 3e38
    // and the exponents 127 and -128 still fit a float. The high half of the size byte is the
    // width, so 0xF0 asks for 2^15 x 1, and the sides are clamped to the range 2^4 to 2^14.
    const Case cases[] = {
        {"NaN matrix", {5, 0x66, 6, 1 << 2, 31, 0, 0, 0}, {nan, 0, 0, bitsOf(1)}, true, 6, 6},
        {"infinite matrix", {5, 0x66, 6, 3 << 2, 31, 0, 0, 0}, {inf, bitsOf(1)}, true, 6, 6},
        {"NaN offset", {5, 0x66, 6, 0, 31 | 1 << 5, 0, 0, 0}, {nan, 0}, true, 6, 6},
        {"offset 2^32767 is infinite", {5, 0x66, 6, 0, 31 | 4 << 5, 0, 0, 0}, {0x7FFF7FFF}, true, 6, 6},
        {"matrix words past the package", {5, 0x66, 6, 1 << 2, 31, 0, 0, 0}, {}, true, 6, 6},
        {"matrix routine outside the code", {5, 0x66, 6, 2 << 2, 31, 0, 0, 0}, {0x12345678}, true, 6, 6},
        {"input index past the graph", {5, 0x66, 6, 0, 31, 0, 0, 0}, {}, true, 6, 6},
        {"size 0: 16 x 16", {5, 0x00, 6, 3 << 2, 31, 0, 0, 0}, {bitsOf(1e30f), bitsOf(-1e30f)}, false, 4, 4},
        {"size 15 x 0 clamps to 16384 x 16", {5, 0xF0, 6, 1 << 1, 31, 0, 0, 0}, {}, false, 14, 4},
        {"huge matrix: level capped, no crash", {5, 0x66, 0, 3 << 2 | 2, 31, 0, 0, 0}, {bitsOf(3e38f), bitsOf(3e38f)}, false, 6, 6},
        {"power-of-two matrix 2^127", {5, 0x66, 6, 4 << 2 | 2, 31, 0, 127, uint8_t(-128)}, {}, false, 6, 6},
        {"format selector 1: an 8-bit result", {5, 0x66, 6 | 1 << 3, 1 << 1, 31, 0, 0, 0}, {}, false, 6, 6},
        {"format selector 2 on a rotation", {5, 0x66, 6 | 2 << 3, 3 << 2 | 2, 31, 0xC0, 0, 0}, {bitsOf(0.5f), bitsOf(3)}, false, 6, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordPackage p(c.head, c.words);
        // This case and the next are recognised by words in their labels, so a label cannot be
        // reworded without changing the check here. Index 77 lies far outside a graph of two
        // nodes.
        if (std::string(c.what).rfind("input index", 0) == 0) {
            std::vector<uint8_t>& r = p.b.nodes[1];
            PackageBuilder::put32(r, 8, 77);
        }
        if (std::string(c.what).find("past the package") != std::string::npos) {
            // Nothing after the record: the package ends 12 bytes into it.
            std::vector<uint8_t> bytes = p.b.bytes();
            bytes.resize(bytes.size() - 4);
            Engine e;
            ASSERT_TRUE(e.load(bytes));
            EXPECT_EQ(e.render(1, RGBA8).px, zero);
            continue;
        }
        Engine e;
        // A reference the loader cannot resolve may be refused outright; accepted, it yields nothing.
        if (!e.load(p.b.bytes())) {
            // Only a record that would give a zero image may be refused. For a case that expects a
            // clamp, a failed load is an error.
            EXPECT_TRUE(c.zeroImage);
            continue;
        }
        const Picture out = e.render(1, RGBA8);
        // The size is checked for zero images too: a broken record still delivers an output of the
        // size it asked for.
        EXPECT_EQ(out.log2W, c.log2W);
        EXPECT_EQ(out.log2H, c.log2H);
        if (c.zeroImage) {
            EXPECT_EQ(out.px, zero);
        }
    }
}

// A whole-tile shift of an image larger than the caches streams its stores past them; the pixels are
// those of the plain kernel, one thread or many, and a chain's scratch tile is written as usual.
TEST(TransformLargeShift, StreamedTilesMatchTheReference) {
    for (uint32_t fmt : {L16, RGBA8}) {
        SCOPED_TRACE(fmt == L16 ? "L16" : "RGBA8");
        const uint32_t lw = fmt == L16 ? 12 : 11, lh = 11;  // 16 MiB targets
        TestImage src(lw, lh, fmt), fast(lw, lh, fmt), plain(lw, lh, fmt);
        std::vector<uint32_t> r = randomBytes(src.bytes() / 4, 5);
        for (size_t i = 0; i < r.size(); ++i) {
            // Repeats each random byte through all four bytes of the word. Any bit pattern will do
            // for either format, because a shift moves pixels without computing with them.
            uint32_t w = r[i] * 0x01010101u;
            memcpy(src->data + 4 * i, &w, 4);
        }
        const uint32_t variant = fmt == L16 ? 23 : 24;
        // Both shifts are multiples of the 16-pixel tile, -3 and 64 tiles. The negative one makes
        // the copy wrap around the left edge.
        const int32_t shift[2] = {-48, 1024};
        auto a = makeTestJob(kFamily15[variant].kernel, 0xF00 | variant, fast.get(), src.get());
        auto b = makeTestJob(kFamily15Scalar[variant].kernel, 0xF00 | variant, plain.get(), src.get());
        memcpy(a->params, shift, 8);
        memcpy(b->params, shift, 8);
        runTiles(a.get());
        runTiles(b.get());
        // Checks that the streaming path was really taken. Without this the comparison below could
        // pass on the ordinary path and prove nothing about it.
        EXPECT_EQ(jobParams<TranslateParams>(a.get())->stream, 1u);
        EXPECT_EQ(memcmp(fast->data, plain->data, fast.bytes()), 0);
        // Into a scratch tile outside the target: the same bytes.
        alignas(64) uint8_t scratch[1024];
        // Builds by hand a frame for the single tile (3, 5), with x1 and y1 one past it, and
        // points its target at the scratch buffer. The job is the one that has just streamed, so
        // the kernel must decide by the frame's target and not by the job alone.
        auto frame = std::make_unique<KernelFrame>();
        memset(frame.get(), 0, sizeof(KernelFrame));
        frame->job = a.get();
        frame->mode = ModeTile;
        frame->tileX = 3;
        frame->tileY = 5;
        frame->x1 = 4;
        frame->y1 = 6;
        frame->targetTile = scratch;
        a->kernel(frame.get());
        // A tile has 16 x 16 pixels, so it takes 512 bytes in grey and 1024 in colour. The
        // streamed result serves as the expected value, as it has just been matched with the
        // scalar kernel.
        EXPECT_EQ(memcmp(scratch, tileAddress(fast.get(), 3, 5), fmt == L16 ? 512 : 1024), 0);
    }
    // The same through the engine's workers: 2048 x 2048 colour shifted by a quarter and a half.
    RecordPackage p({5, 0xBB, 6, 0, 31 | 1 << 5, 0, 0, 0}, {bitsOf(0.25f), bitsOf(-0.5f)}, {}, 11);
    Engine e;
    ASSERT_TRUE(e.load(p.b.bytes()));
    const Picture src = e.render(0, RGBA8), out = e.render(1, RGBA8);
    ASSERT_EQ(out.px.size(), size_t(2048) * 2048);
    size_t differ = 0;
    // The offsets are 0.25 * 2048 = 512 and -0.5 * 2048 = -1024 pixels. Moving by -1024 in a
    // wrapping picture of 2048 is the same as moving by +1024, which keeps the unsigned sum
    // simple.
    for (uint32_t y = 0; y < 2048; ++y)
        for (uint32_t x = 0; x < 2048; ++x) differ += out.at(x, y) != src.at((x + 512) & 2047, (y + 1024) & 2047);
    EXPECT_EQ(differ, 0u);
}

// ---- the writer ------------------------------------------------------------------------------------

std::string errorOf(const std::string& fields, bool grey = false) {
    // Compiles a small graph without running it and returns the message of the exception, or an
    // empty string when the graph is accepted. Callers use the empty string as the sign of
    // success.
    try {
        morva::authoring::compileGraph(transformGraph(grey, 16, 16, 1, 16, 16, fields), "g.json");
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(TransformWriter, RejectsWhatTheEngineWouldMisread) {
    struct Case { const char* fields; bool grey; const char* message; };
    // Numbers such as 1e39 are valid JSON but exceed the float range of about 3.4e38, so the
    // record could only hold an infinity. Explicit levels end at 29 because 30 and 31 in the same
    // five bits mean computed and automatic.
    const Case cases[] = {
        {R"("matrix": [1, 0, 0])", false, "list of 4 numbers"},
        {R"("matrix": [1, 0, 0, 1e39])", false, "'matrix'"},
        {R"("matrix": {"a": 1})", false, "vec4 expression"},
        {R"("offset": [1e40, 0])", false, "'offset'"},
        {R"("offset": 3)", false, "[x, y]"},
        {R"("tile": "diagonal")", false, "both, x, y, none"},
        {R"("filter": "cubic")", false, "bilinear, nearest"},
        {R"("level": 30)", false, "must lie in 0..29"},
        {R"("level": -1)", false, "must lie in 0..29"},
        {R"("level": 2.5)", false, "integer 0..29"},
        {R"("level": {"expr": "2.0"}, "offset": [0.1, 0])", false, "computed level"},
        {R"("level": {"expr": "2.0"}, "matrix": [0.3, 0, 0, 1])", false, "computed level"},
        {R"("level": {"expr": "2.0"}, "background": [0.5, 0, 0, 1])", false, "computed level"},
        {R"("background": [1, 0, 0, 1])", true, "grey transform"},
        {R"("background": 0.5)", false, "colour transform"},
        {R"("angle": 30)", false, "angle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        const std::string e = errorOf(c.fields, c.grey);
        EXPECT_NE(e.find(c.message), std::string::npos) << e;
        // The second check demands that the message begin with the file name and a colon, so that
        // the user can tell which graph is at fault.
        EXPECT_EQ(e.rfind("g.json:", 0), 0u) << e;
    }
    // The counterpart to the three refusals of a computed level: a diagonal of signed powers of
    // two and a white background have forms that need no floats, and with these the computed level
    // is accepted.
    EXPECT_EQ(errorOf(R"("level": {"expr": "2.0"}, "matrix": [0.5, 0, 0, -4], "background": [1, 1, 1, 1])"), "");
    // Two inputs are one too many.
    try {
        morva::authoring::compileGraph(R"({"nodes": [{"name": "a", "type": "uniform"}, {"name": "b", "type": "uniform"},
            {"name": "t", "type": "transform", "inputs": ["a", "b"]}], "outputs": [{"id": 1, "node": "t"}]})", "g.json");
        // Reached only if nothing was thrown. Without this line a writer that accepted the second
        // input would pass the test unnoticed.
        ADD_FAILURE() << "two inputs compiled";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("reads one image"), std::string::npos) << e.what();
    }
}

}  // namespace
