// Distance: pass steps and parameter clamps, every SSE2 kernel bit-exact against its scalar reference
// on random seed images, the whole propagation against a brute-force nearest-inside search, the
// worked falloff numbers, and whole nodes through the exports from packages the compiler writes,
// with bad parameters and inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "analysis_engine.h"
#include "nodes/filters/distance.h"

using namespace morva;
using namespace morva::test;

namespace {

// A step is normally the size shifted right by the pass: 256 >> 2 = 64. On the 16 x 16384 image
// the x step stays at 4 in passes 3 and 9, where 16 >> 3 would give 2 and 16 >> 9 would give 0.
// Pass 40 shows that steps end at 1, which propagate relies on for its extra pass.
TEST(DistanceParameters, StepsOfEachPass) {
    struct Case { uint32_t pass, lw, lh; int32_t sx, sy; };
    const Case cases[] = {
        {1, 8, 8, 128, 128}, {2, 8, 8, 64, 64},   {6, 8, 8, 4, 4},     {7, 8, 8, 2, 2},
        {1, 4, 4, 8, 8},     {3, 4, 4, 2, 2},     {4, 4, 4, 1, 1},     {3, 4, 14, 4, 2048},
        {9, 4, 14, 4, 32},   {5, 4, 6, 2, 2},     {2, 6, 4, 16, 4},    {40, 10, 10, 1, 1},
    };
    for (const Case& c : cases) {
        int32_t sx, sy;
        distanceSteps(c.pass, c.lw, c.lh, &sx, &sy);
        EXPECT_EQ(sx, c.sx) << c.pass << " " << c.lw << " " << c.lh;
        EXPECT_EQ(sy, c.sy) << c.pass << " " << c.lw << " " << c.lh;
    }
}

// The factor is 256 / (size * |scale|): 512 pixels at scale 1 give 0.5, and a scale of -2 counts
// as 2. It is held between 1e-6 and 1e6. A scale of 0 has its own value, 10000 at 256 pixels, and
// NaN or infinity behaves like scale 1.
TEST(DistanceParameters, ScaleAndMaximumDistanceClamps) {
    struct Case { uint32_t size; float scale, want; };
    const Case cases[] = {
        {256, 1.0f, 1.0f}, {512, 1.0f, 0.5f}, {256, 2.0f, 0.5f}, {256, 0.0f, 10000.0f}, {256, -2.0f, 0.5f},
        {256, NAN, 1.0f},  {256, INFINITY, 1.0f}, {256, 1e-9f, 1e6f}, {256, 1e9f, 1e-6f},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(distanceFactor(c.size, c.scale), c.want) << c.size << " " << c.scale;
    // NaN falls back to the default of 10. Zero and negative distances become 1e-20, so the limit
    // stays positive, while infinity passes through unchanged.
    EXPECT_EQ(distanceLimit(NAN), 10.0f);
    EXPECT_EQ(distanceLimit(0.0f), 1e-20f);
    EXPECT_EQ(distanceLimit(-5.0f), 1e-20f);
    EXPECT_EQ(distanceLimit(-INFINITY), 1e-20f);
    EXPECT_EQ(distanceLimit(INFINITY), INFINITY);
    EXPECT_EQ(distanceLimit(3.5f), 3.5f);
}

// ---- kernels against the references ------------------------------------------------------------

struct Config {
    uint32_t lw, lh, clampBits;
    float fx, fy, maxDistance;
};

// The value-initialised struct leaves any field not set here at zero. fade is copied as it is; the
// tests pass 8 to turn fading on.
DistanceParams params(const Config& c, uint32_t pass, uint32_t fade = 0) {
    DistanceParams p{};
    p.clampBits = c.clampBits;
    p.pass = pass;
    p.fx = c.fx;
    p.fy = c.fy;
    p.maxDistance = c.maxDistance;
    p.fadeAlpha = fade;
    return p;
}

// Fills a seed image with all the kinds of entry a pass can meet, so that the vector code and the
// scalar reference take the same branches in mixed neighbourhoods. Each pixel stores the
// coordinates of its seed, x at its offset and y eight 16-bit words further on.
void randomSeeds(TestImage& img, std::mt19937& rng) {
    const uint32_t w = imageWidth(img.get()), h = imageHeight(img.get());
    auto* s = reinterpret_cast<uint16_t*>(img->data);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const size_t o = seedOffset(x, y, img->log2Width);
            // One draw picks the kind: 0 to 2 leave the pixel as its own seed, 3 to 5 choose one
            // nearby, 6 and 7 one anywhere, 8 none and 9 a damaged one.
            const uint32_t r = rng() % 10;
            // Own seeds (whole groups of them too), seeds nearby, far seeds and none.
            uint16_t sx = uint16_t(x), sy = uint16_t(y);
            // The offset runs from -4 to 4. The arithmetic is unsigned, and the mask brings a
            // result below zero round to the far side: x = 1 with offset -4 in a width of 16 gives
            // 13.
            if (r >= 3 && r < 6) { sx = uint16_t((x + rng() % 9 - 4) & (w - 1)); sy = uint16_t((y + rng() % 9 - 4) & (h - 1)); }
            if (r >= 6 && r < 8) { sx = uint16_t(rng() % w); sy = uint16_t(rng() % h); }
            if (r == 8) sx = sy = NoSeed;
            // Damaged coordinates past the edge count as no seed.
            if (r == 9) { sx = uint16_t(rng() % 2 ? w + rng() % 300 : rng() % w); sy = uint16_t(sx >= w ? rng() % h : h + rng() % 300); }
            // This runs last and overrides the draw in blocks four pixels wide and two high, so
            // there are stretches made up only of pixels that are their own seeds.
            if ((y / 2 + x / 4) % 7 == 0) { sx = uint16_t(x); sy = uint16_t(y); }
            s[o] = sx;
            s[o + 8] = sy;
        }
}

// Beside ordinary shapes the table holds factors that strain the arithmetic: 1e-12, NaN, and 3e38,
// which overflows to infinity as soon as two pixels are multiplied by it. The limits reach from
// 1e-20 to infinity.
const Config kConfigs[] = {
    {4, 4, 0, 16.0f, 16.0f, 10.0f},   {6, 4, 1, 4.0f, 16.0f, 3.0f},  {4, 6, 2, 16.0f, 4.0f, 40.0f},
    {5, 5, 3, 8.0f, 8.0f, 0.5f},      {7, 6, 0, 2.0f, 16.0f, 1e-20f}, {6, 6, 3, 100.0f, 0.5f, INFINITY},
    {8, 4, 1, 1.0f, 16.0f, 10.0f},    {5, 4, 0, 1e-12f, 8.0f, 10.0f}, {4, 5, 2, NAN, 3e38f, 10.0f},
};

// Runs each kernel over whole images and recomputes each tile with its scalar reference. The
// comparison is by bytes, so even results that come from NaN or infinite distances have to agree
// exactly.
TEST(DistanceKernel, EveryPassMatchesItsReference) {
    std::mt19937 rng(42);
    for (const Config& c : kConfigs) {
        SCOPED_TRACE(testing::Message() << c.lw << "x" << c.lh << " clamp " << c.clampBits << " fx " << c.fx);
        TestImage mask(c.lw, c.lh, FormatL16), seeds(c.lw, c.lh, FormatRGBA8), out(c.lw, c.lh, FormatRGBA8);
        TestImage grey(c.lw, c.lh, FormatL16), colour(c.lw, c.lh, FormatRGBA8), colourOut(c.lw, c.lh, FormatRGBA8);
        TestImage greySource(c.lw, c.lh, FormatL16), greyOut(c.lw, c.lh, FormatL16);
        auto* m = reinterpret_cast<uint16_t*>(mask->data);
        // About one mask pixel in eight lies in the upper half, 16384 to 32767, and the others lie
        // below. A third of those others also get the top bit, which gives values above 32767 that
        // a signed and an unsigned comparison would order differently.
        for (size_t i = 0; i < mask.bytes() / 2; ++i) m[i] = uint16_t(rng() % 8 == 0 ? 16384 + rng() % 16384 : rng() % 16384 | (rng() % 3 == 0 ? 0x8000 : 0));
        for (size_t i = 0; i < colour.bytes(); ++i) colour->data[i] = uint8_t(rng());
        for (size_t i = 0; i < greySource.bytes(); ++i) greySource->data[i] = uint8_t(rng());
        randomSeeds(seeds, rng);
        const uint32_t n = std::max(c.lw, c.lh);
        // Describes one job to run. s2 stays null except for the colour kernel, which needs the
        // seeds and the image whose pixels they select.
        struct Job { KernelFn fn; uint32_t opcode, pass, fade; ImageBuffer *target, *s1, *s2; };
        // The colour kernel runs with opcode 0x1B05 for a colour target and source, with and
        // without fading, and with 0x1B04 for grey ones.
        std::vector<Job> jobs = {{distanceInitialKernel, OpDistanceInitial, 1, 0, out.get(), mask.get(), nullptr},
                                 {distanceFalloffKernel, OpDistanceFalloff, 0, 0, grey.get(), seeds.get(), nullptr},
                                 {distanceColourKernel, 0x1B05, 0, 0, colourOut.get(), seeds.get(), colour.get()},
                                 {distanceColourKernel, 0x1B05, 0, 8, colourOut.get(), seeds.get(), colour.get()},
                                 {distanceColourKernel, 0x1B04, 0, 0, greyOut.get(), seeds.get(), greySource.get()}};
        // Pass 1 is the initial kernel and the step of 1 belongs to the final one, so the passes
        // between are 2 to n - 1. At n = 8 these have steps 64 down to 2; at n = 4 they are passes
        // 2 and 3.
        for (uint32_t k = 2; k + 1 <= n; ++k)
            jobs.push_back({distancePropagateKernel, OpDistancePropagate, k, 0, out.get(), seeds.get(), nullptr});
        for (const Job& j : jobs) {
            SCOPED_TRACE(testing::Message() << "opcode " << std::hex << j.opcode << std::dec << " pass " << j.pass << " fade " << j.fade);
            auto job = makeTestJob(j.fn, j.opcode, j.target, j.s1, j.s2);
            *jobParams<DistanceParams>(job.get()) = params(c, j.pass, j.fade);
            runTiles(job.get());
            // The reference reads the parameters from the job itself, so both sides work from the
            // same struct.
            const DistanceParams* p = jobParams<DistanceParams>(job.get());
            // A tile is 16 x 16 = 2^8 pixels, so an image has 2^(lw + lh - 8) tiles. For 64 x 16
            // in 16-bit grey that is 2048 bytes >> 2 = 512 bytes for each tile.
            const size_t tb = imageBytes(j.target) >> (c.lw + c.lh - 8);
            std::vector<uint8_t> want(tb);
            for (uint32_t ty = 0; ty < (1u << (c.lh - 4)); ++ty)
                for (uint32_t tx = 0; tx < (1u << (c.lw - 4)); ++tx) {
                    const auto* s1 = reinterpret_cast<const uint16_t*>(j.s1->data);
                    auto* w16 = reinterpret_cast<uint16_t*>(want.data());
                    if (j.opcode == OpDistanceInitial) distanceInitialTileRef(s1, p, tx, ty, w16);
                    else if (j.opcode == OpDistancePropagate) distancePropagateTileRef(s1, p, tx, ty, w16);
                    else if (j.opcode == OpDistanceFalloff) distanceFalloffTileRef(s1, p, tx, ty, w16);
                    else distanceColourTileRef(s1, j.s2->data, imageFormat(j.target), p, tx, ty, want.data());
                    ASSERT_EQ(memcmp(want.data(), tileAddress(j.target, tx, ty), tb), 0) << "tile " << tx << "," << ty;
                }
        }
    }
}

// Each kernel must check its operands before reading and still fill the target with zeros if they
// do not fit. The cases cover wrong sizes, wrong formats, a missing source and the empty image.
TEST(DistanceKernel, WrongImagesGiveZeroTiles) {
    TestImage seeds(4, 4, FormatRGBA8), small(4, 4, FormatL16), big(5, 5, FormatL16), colour(4, 4, FormatRGBA8);
    for (size_t i = 0; i < seeds.bytes(); ++i) seeds->data[i] = 1;
    struct Case { KernelFn fn; uint32_t opcode; ImageBuffer *target, *s1, *s2; };
    // The order matters a little: the third case uses the seed image as its target, so the two
    // colour cases after it find seeds of 0, 0 instead of the bytes written above. In the second
    // case the source and the target are the same image.
    const Case cases[] = {
        {distanceFalloffKernel, OpDistanceFalloff, big.get(), seeds.get(), nullptr},     // sizes differ
        {distanceFalloffKernel, OpDistanceFalloff, small.get(), small.get(), nullptr},   // a grey seed image
        {distanceInitialKernel, OpDistanceInitial, seeds.get(), colour.get(), nullptr},  // a colour mask
        {distanceColourKernel, 0x1B04, small.get(), seeds.get(), nullptr},               // no colour source
        {distanceColourKernel, 0x1B04, small.get(), seeds.get(), colour.get()},          // of the wrong format
        {distanceFalloffKernel, OpDistanceFalloff, small.get(), &emptyImage, nullptr},
    };
    for (const Case& c : cases) {
        // A target that was already zero could not show whether the kernel had written it.
        memset(c.target->data, 0xCD, imageBytes(c.target));
        auto job = makeTestJob(c.fn, c.opcode, c.target, c.s1, c.s2);
        runTiles(job.get());
        for (size_t i = 0; i < imageBytes(c.target); ++i) ASSERT_EQ(c.target->data[i], 0) << std::hex << c.opcode;
    }
}

// ---- the whole propagation ------------------------------------------------------------------------

// Every pass of a node on `mask`, as the node's jobs run them; leaves the seeds the final pass chose in
// `seedsOut` (or those the final pass starts from).
std::vector<uint16_t> propagate(TestImage& mask, const Config& c, std::unique_ptr<TestImage>* seedsOut = nullptr,
                                bool finalChoice = true) {
    // The two images take turns: a pass reads a and writes b, and the swap then makes a the newest
    // again. Reading and writing one image would let a tile see seeds its neighbour had already
    // replaced in the same pass.
    auto a = std::make_unique<TestImage>(c.lw, c.lh, FormatRGBA8), b = std::make_unique<TestImage>(c.lw, c.lh, FormatRGBA8);
    TestImage out(c.lw, c.lh, FormatL16);
    // Each job gets the same configuration and differs only in its pass number, from which its
    // steps follow.
    auto run = [&](KernelFn fn, uint32_t opcode, ImageBuffer* t, ImageBuffer* s, uint32_t pass) {
        auto job = makeTestJob(fn, opcode, t, s);
        *jobParams<DistanceParams>(job.get()) = params(c, pass);
        runTiles(job.get());
    };
    run(distanceInitialKernel, OpDistanceInitial, a->get(), mask.get(), 1);
    for (uint32_t k = 2; k + 1 <= std::max(c.lw, c.lh); ++k) {
        run(distancePropagateKernel, OpDistancePropagate, b->get(), a->get(), k);
        std::swap(a, b);
    }
    // The falloff job does its own search with steps of 1, so it must start from the seeds of the
    // last propagation pass. The extra pass below comes after it and does not affect the returned
    // values.
    run(distanceFalloffKernel, OpDistanceFalloff, out.get(), a->get(), 0);
    // The final pass's own choice of seeds: a propagation pass late enough has its steps of 1.
    if (finalChoice) {
        // Pass 99 lies far beyond any size used here, so both steps are 1. Its output shows which
        // seeds the final search settles on, something the falloff image itself does not store.
        run(distancePropagateKernel, OpDistancePropagate, b->get(), a->get(), 99);
        std::swap(a, b);
    }
    // The values are collected row by row, so callers index them as y * width + x.
    std::vector<uint16_t> v;
    for (uint32_t y = 0; y < (1u << c.lh); ++y)
        for (uint32_t x = 0; x < (1u << c.lw); ++x) v.push_back(getTiled<uint16_t>(out.get(), x, y));
    if (seedsOut) *seedsOut = std::move(a);
    return v;
}

// The squared distance that the brute-force search minimises. On a wrapping axis the shorter way
// round counts: in a width of 64, a seed at 0 is 63 or 1 pixels from column 63, and 1 is taken.
// Leaving out the root keeps the order of distances and avoids a rounding step.
float metric(const Config& c, int32_t sx, int32_t sy, int32_t x, int32_t y) {
    const int32_t w = 1 << c.lw, h = 1 << c.lh;
    int32_t dx = std::abs(sx - x), dy = std::abs(sy - y);
    if (!(c.clampBits & 1)) dx = std::min(dx, w - dx);
    if (!(c.clampBits & 2)) dy = std::min(dy, h - dy);
    const float ax = float(dx) * c.fx, ay = float(dy) * c.fy;
    return ax * ax + ay * ay;
}

// Compares the seed each pixel ends up with against a search over all inside pixels. Propagation
// in halving steps can miss the nearest one now and then, so the test demands that a seed is valid
// everywhere but the nearest only in most places.
TEST(DistancePropagation, FindsTheNearestInsidePixelOfSmallMasks) {
    std::mt19937 rng(7);
    const Config configs[] = {{4, 4, 0, 16, 16, 10}, {5, 5, 3, 8, 8, 10}, {6, 5, 1, 4, 8, 10}, {5, 6, 2, 8, 4, 10},
                              {6, 6, 0, 4, 4, 10},   {6, 6, 3, 2, 8, 10}};
    for (const Config& c : configs)
        for (int density : {1, 4, 30}) {
            SCOPED_TRACE(testing::Message() << c.lw << "x" << c.lh << " clamp " << c.clampBits << " density " << density);
            const int32_t w = 1 << c.lw, h = 1 << c.lh;
            TestImage mask(c.lw, c.lh, FormatL16);
            std::vector<std::pair<int32_t, int32_t>> inside;
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    // A density of 1 means 3 pixels in 1000, and 30 means 90. At density 1 a small
                    // mask might stay empty, so one pixel a third of the way down is set if none
                    // came before it; with no inside pixel the seed check below would fail.
                    const bool in = int(rng() % 1000) < density * 3 || (density == 1 && inside.empty() && y == h / 3 && x == w / 5);
                    // 20000 is above the threshold of 16384 and 9000 below it.
                    putTiled<uint16_t>(mask, uint32_t(x), uint32_t(y), in ? 20000 : 9000);
                    if (in) inside.push_back({x, y});
                }
            std::unique_ptr<TestImage> seeds;
            propagate(mask, c, &seeds);
            uint32_t exact = 0, total = 0;
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    const size_t o = seedOffset(uint32_t(x), uint32_t(y), c.lw);
                    const auto* s = reinterpret_cast<const uint16_t*>((*seeds)->data);
                    const int32_t sx = s[o], sy = s[o + 8];
                    float best = INFINITY;
                    // The loop tries each inside pixel with the same metric function that later
                    // rates the found seed, so equal distances are equal floats and can be
                    // compared without a tolerance.
                    for (auto [ix, iy] : inside) best = std::min(best, metric(c, ix, iy, x, y));
                    // This has to come before the next check, which uses the seed as a position in
                    // the mask; NoSeed would point outside it.
                    ASSERT_NE(sx, NoSeed) << x << "," << y;
                    ASSERT_EQ(getTiled<uint16_t>(mask.get(), uint32_t(sx), uint32_t(sy)), 20000) << "seed is not inside";
                    const float found = metric(c, sx, sy, x, y);
                    // The seed is one of the inside pixels, so it cannot be nearer than the
                    // minimum over all of them. A smaller value would mean the metric and the mask
                    // disagree.
                    ASSERT_GE(found, best);
                    // Equality of distance is enough: two inside pixels equally far away are both
                    // right, whichever one was chosen.
                    exact += found == best;
                    ++total;
                }
            // One inside pixel is found everywhere; many come within the propagation's small misses.
            if (inside.size() == 1) {
                EXPECT_EQ(exact, total);
            }
            // On a 32 x 32 image 2 percent leaves room for 20 misses among 1024 pixels.
            EXPECT_GE(double(exact), 0.98 * total);
        }
}

TEST(DistancePropagation, AllInsideAndNothingInside) {
    const Config c{5, 4, 0, 8, 16, 10};
    // The levels sit on both sides of the threshold: 16384 is the lowest that counts as inside and
    // 16383 the highest that does not.
    for (uint16_t level : {uint16_t(16384), uint16_t(32767), uint16_t(16383), uint16_t(0)}) {
        TestImage mask(c.lw, c.lh, FormatL16);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 32; ++x) putTiled<uint16_t>(mask, x, y, level);
        std::unique_ptr<TestImage> seeds;
        const std::vector<uint16_t> v = propagate(mask, c, &seeds);
        // If each pixel is inside, each distance is 0 and the falloff is full. With none inside
        // there is no seed to measure from, and the result is 0, not some value for a very large
        // distance.
        const uint16_t want = level >= 16384 ? 32767 : 0;
        for (uint16_t x : v) ASSERT_EQ(x, want) << level;
        if (level < 16384) {
            const auto* s = reinterpret_cast<const uint16_t*>((*seeds)->data);
            // Both coordinates must stay NoSeed through all the passes; a half-set pair could
            // later be taken for a position.
            for (size_t i = 0; i < (*seeds).bytes() / 2; ++i) ASSERT_EQ(s[i], NoSeed);
        }
    }
}

TEST(DistancePropagation, FalloffWorkedNumbers) {
    // 256 x 256, scale 1, maxDistance 10: one inside pixel at (100, 100).
    const Config c{8, 8, 0, 1.0f, 1.0f, 10.0f};
    TestImage mask(8, 8, FormatL16);
    putTiled<uint16_t>(mask, 100, 100, 30000);
    const std::vector<uint16_t> v = propagate(mask, c);
    auto at = [&](int x, int y) { return int(v[size_t(y) * 256 + x]); };
    struct Case { int x, y; double want, tolerance; };
    // A distance of 1 gives 32767.5 - 3276.7 = 29490.8, and 10 gives 0.5, hence the small
    // tolerance there. The last pixel is about 94 units away and must be exactly 0.
    const Case cases[] = {
        {100, 100, 32767, 0},        // the inside pixel itself
        {105, 100, 16384, 8},        // 5 pixels right: 32767.5 - 5 x 3276.7
        {100, 95, 16384, 8},
        {103, 104, 16384, 8},        // 3-4-5
        {101, 100, 29490.8, 4},
        {110, 100, 0, 2},            // at maxDistance
        {150, 180, 0, 0},            // beyond it
    };
    for (const Case& k : cases) EXPECT_NEAR(at(k.x, k.y), k.want, k.tolerance) << k.x << "," << k.y;
}

TEST(DistancePropagation, WrappingCarriesAcrossTheEdges) {
    struct Case { uint32_t clampBits; bool near; };
    // Only bit 0 matters, because the mask pixel and the tested one share row 30 and differ along
    // x. Value 2 clamps y alone and must still reach across the left edge.
    const Case cases[] = {{0, true}, {2, true}, {1, false}, {3, false}};
    for (const Case& k : cases) {
        const Config c{6, 6, k.clampBits, 4, 4, 10};  // 64 x 64: one pixel is 4 units
        TestImage mask(6, 6, FormatL16);
        putTiled<uint16_t>(mask, 0, 30, 32767);
        const std::vector<uint16_t> v = propagate(mask, c);
        // Column 63 is one pixel from column 0 with wrapping, 4 units, but 63 pixels or 252 units
        // without it, far beyond the limit of 10.
        const int right = v[30 * 64 + 63];
        // One pixel across the left edge: 32767.5 - 4 x 3276.7 with wrapping; far away otherwise.
        if (k.near) EXPECT_NEAR(right, 19660, 8) << k.clampBits;
        else EXPECT_EQ(right, 0) << k.clampBits;
    }
}

TEST(DistancePropagation, ZeroScaleMakesThatAxisDominate) {
    // The x scale of 0 gives 10000 * 256 / 64 = 40000 units for each pixel, and the y scale of 1
    // gives 256 / 64 = 4.
    const Config c{6, 6, 0, distanceFactor(64, 0.0f), distanceFactor(64, 1.0f), 10};
    TestImage mask(6, 6, FormatL16);
    putTiled<uint16_t>(mask, 20, 20, 32767);
    const std::vector<uint16_t> v = propagate(mask, c);
    EXPECT_EQ(v[20 * 64 + 21], 0);                  // one pixel along x is 40000 units
    EXPECT_NEAR(v[21 * 64 + 20], 32767.5 - 4 * 3276.7, 8);  // one along y is 4
}

// ---- whole nodes --------------------------------------------------------------------------------

std::vector<uint32_t> sparseMask(uint32_t w, uint32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> m(size_t(w) * h);
    for (uint32_t& v : m) v = rng() % 40 == 0 ? 65535 : rng() % 30000;
    return m;
}

// Joins the pieces without adding separators: fields and extraNodes must start with a comma when
// they are not empty, while mask must not. The node d comes last and is the single output, limited
// to one mip level.
std::string distanceGraph(const std::string& mask, const std::string& fields, const std::string& extraNodes = "",
                          const char* out = "l16", const std::string& inputs = "[]") {
    return "{\"inputs\":" + inputs + ",\"nodes\":[" + mask + extraNodes + ",{\"name\":\"d\",\"type\":\"distance\"" + fields +
           "}],\"outputs\":[{\"id\":1,\"node\":\"d\",\"format\":\"" + out + "\",\"mipmaps\":1}]}";
}

// The node's expected result: the kernel passes run on the mask as the node would run them.
std::vector<uint16_t> expectedFalloff(const std::vector<uint32_t>& mask16, const Config& c) {
    TestImage mask(c.lw, c.lh, FormatL16);
    // The shift brings the 16-bit bitmap values to the 15-bit range of the grey format, 65535
    // becoming 32767.
    for (uint32_t y = 0; y < (1u << c.lh); ++y)
        for (uint32_t x = 0; x < (1u << c.lw); ++x) putTiled<uint16_t>(mask, x, y, uint16_t(mask16[(y << c.lw) + x] >> 1));
    return propagate(mask, c);
}

TEST(DistanceNode, GreyFalloffAsThePasses) {
    const std::vector<uint32_t> m = sparseMask(64, 32, 1);
    struct Case { const char* fields; Config c; };
    // The factors follow from the size and the scale. For 64 x 32 they are 4 and 8; a scale of [2,
    // 0.5] makes them 4 / 2 = 2 and 8 / 0.5 = 16. Tile "x" wraps x alone and so sets clamp bit 2,
    // and "none" sets both.
    const Case cases[] = {
        {",\"format\":\"grey\",\"size\":[64,32],\"inputs\":[\"m\"]", {6, 5, 0, 4, 8, 10}},
        {",\"format\":\"grey\",\"size\":[64,32],\"inputs\":[\"m\"],\"max_distance\":25,\"scale\":[2,0.5],\"tile\":\"x\"",
         {6, 5, 2, 2, 16, 25}},
        {",\"format\":\"grey\",\"size\":[64,32],\"inputs\":[\"m\"],\"tile\":\"none\",\"max_distance\":\"3.0 + 4.0\"", {6, 5, 3, 4, 8, 7}},
        // A computed size: its routine's word comes before the scale and the distance.
        {",\"format\":\"grey\",\"size\":\"vec2(64.0, 32.0)\",\"inputs\":[\"m\"],\"scale\":[1,2],\"max_distance\":5", {6, 5, 0, 4, 4, 5}},
    };
    for (const Case& k : cases) {
        Engine e;
        ASSERT_TRUE(e.compile(distanceGraph(greyBitmap("m", 64, 32, m), k.fields)));
        const Picture got = e.render(0, true);
        const std::vector<uint16_t> want = expectedFalloff(m, k.c);
        ASSERT_EQ(got.px.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got.px[i], want[i]) << k.fields << " pixel " << i;
    }
}

TEST(DistanceNode, ColourFalloffIsOpaqueGrey) {
    const std::vector<uint32_t> m = sparseMask(32, 32, 2);
    Engine e;
    ASSERT_TRUE(e.compile(distanceGraph(greyBitmap("m", 32, 32, m), ",\"format\":\"colour\",\"size\":32,\"inputs\":[\"m\"]", "", "rgba8")));
    const Picture got = e.render(0, false);
    const std::vector<uint16_t> want = expectedFalloff(m, {5, 5, 0, 8, 8, 10});
    for (size_t i = 0; i < want.size(); ++i) {
        // The 15-bit falloff drops to 8 bits, 32767 >> 7 = 255. The multiplication copies that
        // byte to the three colour channels, and alpha stays at 255 whatever the distance.
        const uint32_t c = want[i] >> 7;
        ASSERT_EQ(got.px[i], c * 0x010101u | 0xFF000000u) << i;
    }
}

TEST(DistanceNode, SpreadsTheSecondInputFromTheInside) {
    const std::vector<uint32_t> m = sparseMask(32, 16, 3);
    std::mt19937 rng(4);
    std::vector<uint32_t> paint(32 * 16);
    // With the top bit set each paint pixel has an alpha of at least 128. An alpha below that in
    // the result can then only come from fading, which is what the count at the end relies on.
    for (uint32_t& v : paint) v = rng() | 0x80000000u;
    for (bool fade : {false, true}) {
        Engine e;
        ASSERT_TRUE(e.compile(distanceGraph(greyBitmap("m", 32, 16, m),
                                            std::string(",\"format\":\"colour\",\"size\":[32,16],\"inputs\":[\"m\",\"p\"],\"max_distance\":12") +
                                                (fade ? ",\"fade_alpha\":true" : ""),
                                            "," + colourBitmap("p", 32, 16, paint), "rgba8")));
        const Picture got = e.render(0, false);
        const Config c{5, 4, 0, 8, 16, 12};
        std::unique_ptr<TestImage> seeds;
        TestImage mask(5, 4, FormatL16), colour(5, 4, FormatRGBA8), out(5, 4, FormatRGBA8);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                putTiled<uint16_t>(mask, x, y, uint16_t(m[y * 32 + x] >> 1));
                putTiled<uint32_t>(colour, x, y, paint[y * 32 + x]);
            }
        // The seeds are taken before the extra pass because the colour kernel, like the falloff
        // one, is the node's final pass and starts from the last propagation's output. Handing it
        // the later choice would search once too often.
        propagate(mask, c, &seeds, false);
        auto job = makeTestJob(distanceColourKernel, 0x1B05, out.get(), seeds->get(), colour.get());
        *jobParams<DistanceParams>(job.get()) = params(c, 0, fade ? 8 : 0);
        runTiles(job.get());
        uint32_t faded = 0;
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                const uint32_t want = getTiled<uint32_t>(out.get(), x, y);
                ASSERT_EQ(got.at(x, y), want) << fade << " " << x << "," << y;
                faded += (want >> 24) < 128;
            }
        // Fading has to lower some alpha below 128, and without it none may drop, so this catches
        // both a flag that is ignored and one that is always on.
        EXPECT_EQ(faded > 0, fade);
    }
}

TEST(DistanceNode, BadMaximumDistancesGiveDefinedResults) {
    const std::vector<uint32_t> m = sparseMask(32, 32, 5);
    Engine e;
    // The distance is an expression on an input, so its value first arrives at render time. The
    // writer refuses a literal 0 or -2, which leaves this as the way such values reach the node.
    ASSERT_TRUE(e.compile(distanceGraph(greyBitmap("m", 32, 32, m), ",\"format\":\"grey\",\"size\":32,\"inputs\":[\"m\"],\"max_distance\":\"reach\"",
                                        "", "l16", "[{\"name\":\"reach\",\"id\":9,\"type\":\"float\",\"default\":10}]")));
    const std::vector<uint16_t> byDefault = expectedFalloff(m, {5, 5, 0, 8, 8, 10});
    std::vector<uint16_t> insideOnly(byDefault.size()), everywhere(byDefault.size(), 32767);
    // 32768 is the 16-bit counterpart of the threshold, since 32768 >> 1 = 16384. With a limit of
    // 1e-20 any other pixel is too far away.
    for (size_t i = 0; i < m.size(); ++i) insideOnly[i] = m[i] >= 32768 ? 32767 : 0;
    struct Case { float reach; const std::vector<uint16_t>* want; };
    // NaN acts as the default of 10. Infinity and 1e30 make each distance on the image negligible,
    // so the result is full everywhere, while zero and the negative values leave only the inside
    // pixels.
    const Case cases[] = {{NAN, &byDefault}, {INFINITY, &everywhere}, {1e30f, &everywhere}, {0.0f, &insideOnly},
                          {-3.0f, &insideOnly}, {-INFINITY, &insideOnly}, {10.0f, &byDefault}};
    for (const Case& k : cases) {
        // The first argument is the position in the package's list of inputs, not the id, which is
        // 9 for reach.
        e.setFloat(0, k.reach);
        const Picture got = e.render(0, true);
        ASSERT_EQ(got.px.size(), k.want->size());
        for (size_t i = 0; i < got.px.size(); ++i) ASSERT_EQ(got.px[i], (*k.want)[i]) << k.reach << " pixel " << i;
    }
}

TEST(DistanceNode, MasksOfAnotherFormatOrSizeAndEmptyMasks) {
    // A colour mask is read as grey; a smaller one is brought to the node's size; an empty one gives 0.
    const std::vector<uint32_t> white(16 * 16, 0xFFFFFFFFu), black(16 * 16, 0xFF000000u);
    struct Case { std::string mask; const char* size; uint16_t want; };
    // The masks are flat, so resizing cannot change their values, and each result must be uniform.
    // The black one has full alpha, which must not make it count as inside.
    const Case cases[] = {
        {colourBitmap("m", 16, 16, white), "32", 32767},
        {colourBitmap("m", 16, 16, black), "[64,16]", 0},
        {greyBitmap("m", 16, 16, std::vector<uint32_t>(256, 0)), "16", 0},
        {greyBitmap("m", 16, 16, std::vector<uint32_t>(256, 65535)), "[16,64]", 32767},
    };
    for (const Case& k : cases) {
        Engine e;
        ASSERT_TRUE(e.compile(distanceGraph(k.mask, std::string(",\"format\":\"grey\",\"size\":") + k.size + ",\"inputs\":[\"m\"]")));
        const Picture got = e.render(0, true);
        ASSERT_FALSE(got.px.empty());
        for (uint32_t v : got.px) ASSERT_EQ(v, k.want) << k.size;
    }
}

TEST(DistanceNode, DamagedRecordGivesAZeroImage) {
    // Literal scale and distance words announced at the package's very end.
    PackageBuilder p;
    std::vector<uint8_t> grey = PackageBuilder::node(12, 0x44, 1, {0});
    float one = 1.0f;
    uint32_t bits;
    // Copying the bytes gives the bit pattern of the float without reading it through a pointer of
    // another type.
    memcpy(&bits, &one, 4);
    PackageBuilder::put32(grey, grey.size(), bits);
    // The last four bytes name node 0 as the mask. The record ends there, so the scale and
    // distance words that byte 3 announces would lie past the end of the package.
    std::vector<uint8_t> dist = {42, 0x44, 3, uint8_t(1 | 1 << 4), 0, 0, 0, 0};
    p.nodes = {grey, dist};
    p.outputs = {{1, 28 << 4 | 1, 0, 1}};
    Engine e;
    ASSERT_TRUE(e.load(p.bytes()));
    const Picture out = e.render(0, true);
    // The size byte 0x44 is intact, so the image still has 16 x 16 = 256 pixels.
    ASSERT_EQ(out.px.size(), 256u);
    for (uint32_t v : out.px) ASSERT_EQ(v, 0u);
}

TEST(DistanceWriter, RefusesWhatTheEngineWouldMisread) {
    // Both masks are in each graph, a grey m and a colour c, so an entry can name either one as an
    // input without adding nodes.
    const std::string m = greyBitmap("m", 16, 16, std::vector<uint32_t>(256, 0)) + "," +
                          colourBitmap("c", 16, 16, std::vector<uint32_t>(256, 0));
    // Besides values out of range and unknown words, the entries cover fade_alpha with a grey node
    // or without a second input, too many or no inputs, and a field the node does not have.
    const char* bad[] = {
        ",\"inputs\":[\"m\"],\"max_distance\":0",
        ",\"inputs\":[\"m\"],\"max_distance\":-2",
        ",\"inputs\":[\"m\"],\"scale\":[0,1]",
        ",\"inputs\":[\"m\"],\"tile\":\"diagonal\"",
        ",\"inputs\":[\"m\",\"c\"],\"format\":\"grey\",\"fade_alpha\":true",
        ",\"inputs\":[\"m\"],\"fade_alpha\":true",
        ",\"inputs\":[\"m\",\"c\",\"m\"]",
        ",\"inputs\":[]",
        ",\"inputs\":[\"m\"],\"radius\":3",
    };
    for (const char* f : bad)
        EXPECT_ANY_THROW(morva::authoring::compileGraph(distanceGraph(m, f), "t.json")) << f;
    // The same graph with two inputs and no grey format may fade, so the refusals above do not
    // come from the graph around the entries.
    EXPECT_NO_THROW(morva::authoring::compileGraph(distanceGraph(m, ",\"inputs\":[\"m\",\"c\"],\"fade_alpha\":true"), "t.json"));
}

}  // namespace
