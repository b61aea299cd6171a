// Pattern scatter nodes end to end through the exported functions: element trees assembled here,
// routines that jump into host functions (so tests see what the walk hands them), worker counts,
// drawing order, the page ring, and malformed trees.
#include <gtest/gtest.h>
#include <xbyak/xbyak.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "morva/morva.h"
#include "nodes/generators/pattern.h"
#include "nodes/generators/pattern_sched.h"
#include "state/handle_record.h"
#include "nodes/pattern_support.h"
#include "support/package_builder.h"

using namespace morva;
using namespace morva::test;
using namespace morva::pattern_test;

namespace {

// One frame as a routine saw it. The order and the equality use every field, so lists recorded in
// any order can be sorted and compared. Exact float comparison works because the expected
// positions and sides are binary fractions such as 0.125.
struct Seen {
    float x, y, repeat, side, level;
    int32_t depth;
    uint32_t seed;
    bool operator<(const Seen& o) const {
        return std::tie(x, y, repeat, side, level, depth, seed) < std::tie(o.x, o.y, o.repeat, o.side, o.level, o.depth, o.seed);
    }
    bool operator==(const Seen& o) const {
        return x == o.x && y == o.y && repeat == o.repeat && side == o.side && level == o.level && depth == o.depth &&
               seed == o.seed;
    }
};
// Guards gSeen while routines record from several workers; the test clears and reads the list
// outside rendering.
std::mutex gSeenLock;
std::vector<Seen> gSeen;

void writeBlock(CallBlock* call, const float* b) { memcpy(call->result, b, 64); }
// Lanes 12 and 13 are 0 because inside a tree they are an offset from the frame's position, not an
// absolute centre as in a bare pattern block.
const float kDefaultBlock[16] = {1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0};

// Records what the element sees and leaves the default block (no position offset).
void __attribute__((ms_abi)) recordFrame(const void*, void* block) noexcept {
    // The variables are 4-byte slots, so a slot number times 4 is its byte offset. The seed is not
    // among them; it comes in the call's auxWord.
    auto* call = static_cast<CallBlock*>(block);
    const auto* v = static_cast<const uint8_t*>(call->variables);
    Seen s;
    memcpy(&s.x, v + 4 * SlotPixelX, 4);
    memcpy(&s.y, v + 4 * SlotPixelY, 4);
    memcpy(&s.repeat, v + 4 * SlotRepeat, 4);
    memcpy(&s.side, v + 4 * SlotSide, 4);
    memcpy(&s.level, v + 4 * SlotLevel, 4);
    memcpy(&s.depth, v + 4 * SlotDepth, 4);
    s.seed = call->auxWord;
    {
        std::lock_guard<std::mutex> g(gSeenLock);
        gSeen.push_back(s);
    }
    writeBlock(call, kDefaultBlock);
}

// Depends on nothing but its argument, so a leaf looks the same on whichever worker it runs. An
// input of 0 gives 0.
uint32_t mix(uint32_t s) {
    s ^= s >> 15;
    s *= 0x2C1B3C6Du;
    s ^= s >> 12;
    return s;
}

// A small pattern at a place and size drawn from the seed.
void __attribute__((ms_abi)) scatteredLeaf(const void*, void* block) noexcept {
    auto* call = static_cast<CallBlock*>(block);
    // Everything below comes from the seed: sides from 0.02 to 0.083, a turn below 1 and an offset
    // from -0.5 to just under 0.5. Worker counts can therefore only change the image through
    // drawing order.
    const uint32_t h = mix(call->auxWord);
    float b[16];
    memcpy(b, kDefaultBlock, sizeof b);
    b[0] = float(h & 255) / 255.0f;
    b[1] = float((h >> 8) & 255) / 255.0f;
    b[3] = 0.25f;
    b[8] = b[9] = 0.02f + float((h >> 16) & 63) / 1000.0f;
    b[10] = float((h >> 22) & 255) / 256.0f;
    b[12] = float(mix(h) & 1023) / 1024.0f - 0.5f;
    b[13] = float(mix(h + 1) & 1023) / 1024.0f - 0.5f;
    writeBlock(call, b);
}

// A square exactly covering the canvas with a colour drawn from the seed, half opaque.
void __attribute__((ms_abi)) coveringLeaf(const void*, void* block) noexcept {
    auto* call = static_cast<CallBlock*>(block);
    const auto* v = static_cast<const float*>(call->variables);
    const uint32_t h = mix(call->auxWord);
    float b[16];
    memcpy(b, kDefaultBlock, sizeof b);
    for (int c = 0; c < 3; ++c) b[c] = float((h >> (8 * c)) & 255) / 255.0f;
    b[3] = 0.5f;
    // Undoes the frame's own size and place. In a frame of side 0.25 centred at 0.125 the factor
    // is 4 and the offset 0.375, which gives a full-size square centred at 0.5.
    b[8] = b[9] = 1.0f / v[SlotSide];
    b[12] = 0.5f - v[SlotPixelX];
    b[13] = 0.5f - v[SlotPixelY];
    writeBlock(call, b);
}

void __attribute__((ms_abi)) nanBlock(const void*, void* block) noexcept {
    auto* call = static_cast<CallBlock*>(block);
    float b[16];
    memcpy(b, kDefaultBlock, sizeof b);
    // The seed picks one bad lane per leaf, so a long repeat mixes NaN sides, NaN turns, an
    // infinite lane and a negative one in the same image.
    const uint32_t h = mix(call->auxWord) % 4;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    if (h == 0) b[8] = nan;
    if (h == 1) b[10] = nan;
    if (h == 2) b[4] = std::numeric_limits<float>::infinity();
    if (h == 3) b[14] = -1.0f;
    writeBlock(call, b);
}

// Each test gets its own context, and load may be called repeatedly to swap packages on it. The
// handle belongs to the fixture and is released before its context.
struct ScatterNode : ::testing::Test {
    MorvaContext* ctx = nullptr;
    MorvaHandle* h = nullptr;
    std::unique_ptr<AlignedBytes> pkg;

    void SetUp() override { ASSERT_EQ(morvaContextInit(&ctx), MorvaSuccess); }
    void TearDown() override {
        unload();
        EXPECT_EQ(morvaContextRelease(ctx), MorvaSuccess);
    }
    // Does nothing without a handle, and clears the pointer so that TearDown after an earlier
    // unload does not release it twice.
    void unload() {
        if (h) {
            EXPECT_EQ(morvaHandleRelease(h), MorvaSuccess);
        }
        h = nullptr;
    }
    // workers: 0 = all of the context's.
    void load(const PackageBuilder& b, uint32_t workers = 0) {
        // The former handle goes first, so no handle outlives the package bytes it was opened on
        // when pkg is replaced below.
        unload();
        pkg = std::make_unique<AlignedBytes>(b.bytes());
        MorvaHardResources hard{};
        // Excludes the indices from workers up to 67: with 1 only index 0 stays. A count of 0
        // skips this and leaves the zeroed list, which excludes nobody.
        if (workers)
            for (uint32_t i = workers; i < 68; ++i) hard.workerExcluded[i] = 1;
        ASSERT_EQ(morvaHandleInit(&h, ctx, pkg->data, pkg->size, &hard), MorvaSuccess);
    }
    // Runs output 0 once and returns its pixels row by row. The copy is taken before the texture
    // is released. If nothing was delivered it records a failure and returns an empty vector, so a
    // size check should come before indexing.
    std::vector<uint8_t> render() {
        uint32_t output = 0;
        EXPECT_EQ(morvaHandlePushOutputs(h, 0, &output, 1, nullptr), MorvaSuccess);
        EXPECT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
        MorvaOutputResult r{};
        EXPECT_EQ(morvaHandleGetOutputs(h, 0, output, 1, &r), MorvaSuccess);
        if (!r.buffer) {
            ADD_FAILURE() << "not delivered";
            return {};
        }
        // Output format 0 has four bytes a pixel; the other one used here is 16-bit grey.
        const size_t unit = r.outputFormat == 0 ? 4 : 2;
        const uint8_t* p = static_cast<const uint8_t*>(r.buffer);
        std::vector<uint8_t> out(p, p + unit * r.width * r.height);
        EXPECT_EQ(morvaContextTextureRelease(ctx, &r), MorvaSuccess);
        return out;
    }
    uint32_t workerCount() const { return uint32_t(h->context->workerCount); }
};

// Halving brings the 16-bit output back to the 0 to 32767 scale in which the expected values are
// written.
uint16_t grey(const std::vector<uint8_t>& img, size_t i) {
    uint16_t v;
    memcpy(&v, img.data() + 2 * i, 2);
    return uint16_t(v >> 1);
}

TEST_F(ScatterNode, DefaultRootPlacesOnePatternOfTheRootIntensity) {
    struct Case { float intensity; uint16_t value; };
    // A single quadrant with the default block fills the 16 x 16 canvas, so the grey value is the
    // intensity itself: 0.5 x 32767 = 16383.5 is cut to 16383.
    for (const Case c : {Case{1.0f, 32767}, Case{0.5f, 16383}, Case{0.0f, 0}}) {
        Tree t;
        const uint32_t root = t.quad(0, 0, 1, 0, {0, 0, 0, 0});
        ScatterOptions s;
        s.intensity = c.intensity;
        load(scatterPackage(s, t, root, {}));
        const std::vector<uint8_t> img = render();
        ASSERT_EQ(img.size(), 2u * 16 * 16);
        for (size_t i = 0; i < 256; ++i) ASSERT_EQ(grey(img, i), c.value) << i;
    }
}

// ---- what routines see down the tree, against a model of the walk ----

TEST_F(ScatterNode, RoutinesSeePositionSizeDepthSeedAndRepeatOfTheModel) {
    Routines code;
    const uint32_t rec = code.host(recordFrame);
    const uint32_t three = code.scalar(3.0f);
    // Root quadrant (records) -> 4 x repeat(3) -> quadrant with one child for all four (records)
    //   -> leaf quadrant (records).
    Tree t;
    // Trees are built from the leaves upwards, because a parent needs the blob positions its
    // children returned.
    const uint32_t leaf = t.quad(2, rec, 0, 0, {0, 0, 0, 0});
    const uint32_t shared = t.quad(2, rec, 8, 0, {leaf, 0, 0, 0});
    const uint32_t rep = t.repeat(0, 0, shared, three);
    // The third child is left out on purpose: the model below still draws a seed for it, since the
    // fourth child's seed follows from it.
    const uint32_t root = t.quad(2, rec, 0, 0, {rep, rep, 0, rep});
    for (uint32_t workers : {1u, 0u}) {
        SCOPED_TRACE(workers);
        // Frames of the former worker count have to go, or the second round would find twice as
        // many.
        gSeen.clear();
        load(scatterPackage(ScatterOptions{}, t, root, code.bytes()), workers);
        render();
        // The model: frames as the rules define them, seeds by the two recurrences.
        std::vector<Seen> expect;
        // The seeds form a chain, each child's made from its predecessor's. The constants are
        // picked by the child's depth, which is the parent's plus 1, modulo 16.
        auto quadSeeds = [](uint32_t s, int32_t depth, uint32_t* out) {
            const uint32_t d = uint32_t(depth + 1) & 15;
            for (int i = 0; i < 4; ++i) out[i] = s = s * kQuadrantSeedMul[d] + kQuadrantSeedAdd[d];
        };
        const Seen r{0.5f, 0.5f, 0, 1, 0, 0, 0};
        expect.push_back(r);
        uint32_t s1[4];
        quadSeeds(r.seed, 0, s1);
        const float cx[4] = {-1, 1, -1, 1}, cy[4] = {-1, -1, 1, 1};
        for (int i : {0, 1, 3}) {
            // A child's centre lies a quarter of the parent's side away on each axis and its side
            // is halved: from 0.5 with side 1 to 0.25 or 0.75 with side 0.5.
            const Seen c{0.5f + cx[i] * 0.25f, 0.5f + cy[i] * 0.25f, 0, 0.5f, 1, 1, s1[i]};
            uint32_t seed = c.seed;  // the count routine leaves the seed as it was
            // A repeat changes neither place, side nor depth; it only sets the repeat number and
            // advances the seed once before each round.
            for (int k = 0; k < 3; ++k) {
                seed = seed * RepeatSeedMul + RepeatSeedAdd;
                const Seen q{c.x, c.y, float(k), 0.5f, 1, 1, seed};
                expect.push_back(q);
                uint32_t s2[4];
                quadSeeds(q.seed, 1, s2);
                // The shared child still gets four frames of its own, each with its own seed, and
                // keeps the repeat number. Altogether the model holds 1 + 3 x 3 x (1 + 4) = 46
                // frames.
                for (int j = 0; j < 4; ++j)
                    expect.push_back(Seen{q.x + cx[j] * 0.125f, q.y + cy[j] * 0.125f, float(k), 0.25f, 2, 2, s2[j]});
            }
        }
        // Workers record in no fixed order, so both lists are sorted before being compared entry
        // by entry.
        std::vector<Seen> seen = gSeen;
        std::sort(seen.begin(), seen.end());
        std::sort(expect.begin(), expect.end());
        ASSERT_EQ(seen.size(), expect.size());
        for (size_t i = 0; i < seen.size(); ++i)
            EXPECT_TRUE(seen[i] == expect[i]) << i << ": " << seen[i].x << "," << seen[i].y << " r" << seen[i].repeat
                                              << " d" << seen[i].depth << " seed " << seen[i].seed;
    }
}

TEST_F(ScatterNode, SelectAndSwitchPickChildrenByTheirRoutines) {
    Routines code;
    struct Case { float index; int child; };
    // The index is rounded to the nearest child, 1.49 to 1 and 2.6 to 3. A negative or NaN index
    // picks the last child.
    const Case cases[] = {{-2.0f, 3}, {1.49f, 1}, {0.0f, 0}, {2.6f, 3}, {std::numeric_limits<float>::quiet_NaN(), 3}};
    std::vector<uint32_t> routines;
    for (const Case& c : cases) routines.push_back(code.scalar(c.index));
    const uint32_t yes = code.scalar(1.0f), no = code.scalar(0.0f);
    for (size_t k = 0; k < std::size(cases); ++k) {
        // Child i draws intensity (i + 1) / 8 over the whole canvas.
        Tree t;
        std::vector<uint32_t> kids;
        for (int i = 0; i < 4; ++i) {
            float b[16];
            memcpy(b, kDefaultBlock, sizeof b);
            b[3] = float(i + 1) / 8.0f;
            // The stored block is appended while the arguments are evaluated, so it lies ahead of
            // the quadrant that refers to it.
            kids.push_back(t.quad(1, t.block(b), 1, 0, {0, 0, 0, 0}));
        }
        const uint32_t root = t.select(routines[k], kids);
        load(scatterPackage(ScatterOptions{}, t, root, code.bytes()));
        const std::vector<uint8_t> img = render();
        // The grey value names the child that was drawn: child 1 gives 2/8 x 32767, cut to 8191,
        // and child 3 gives 16383.
        EXPECT_EQ(grey(img, 77), uint16_t(float(cases[k].child + 1) / 8.0f * 32767.0f)) << k;
    }
    for (const bool cond : {false, true}) {
        Tree t;
        float b[16];
        memcpy(b, kDefaultBlock, sizeof b);
        b[3] = 0.25f;
        const uint32_t a = t.quad(1, t.block(b), 1, 0, {0, 0, 0, 0});
        b[3] = 0.75f;
        const uint32_t c = t.quad(1, t.block(b), 1, 0, {0, 0, 0, 0});
        // The false branch comes first in the switch, so a condition of 0 shows 0.25 (8191) and a
        // condition of 1 shows 0.75 (24575).
        load(scatterPackage(ScatterOptions{}, t, t.sw(a, c, cond ? yes : no), code.bytes()));
        EXPECT_EQ(grey(render(), 5), cond ? 24575 : 8191);
    }
}

TEST_F(ScatterNode, ClipWindowTestsThePatternAnchor) {
    // Four quarter squares; the window keeps the anchors with x in [0, 0.5) and y in [0, 1).
    Tree t;
    // One quadrant serves as all four children, as the walk derives the frame from the path and
    // not from the element.
    const uint32_t q = t.quad(0, 0, 1, 0, {0, 0, 0, 0});
    const uint32_t root = t.quad(0, 0, 0, 0, {q, q, q, q});
    ScatterOptions s;
    s.size = 0x55;
    s.clip = {0.0f, 0.5f, 0.0f, 1.0f};
    load(scatterPackage(s, t, root, {}));
    const std::vector<uint8_t> img = render();
    ASSERT_EQ(img.size(), 2u * 32 * 32);
    EXPECT_EQ(grey(img, 5 * 32 + 5), 32767);    // top left: anchor (0.25, 0.25)
    EXPECT_EQ(grey(img, 27 * 32 + 5), 32767);   // bottom left
    EXPECT_EQ(grey(img, 5 * 32 + 27), 0);       // top right: anchor x 0.75 is outside
    EXPECT_EQ(grey(img, 27 * 32 + 27), 0);
}

// ---- worker counts and order ----

// A repeat of `count` leaves drawn by `leaf`, nested so the tree has quadrant levels to share out.
uint32_t leafForest(Tree& t, uint32_t leaf, uint32_t countRoutine, uint8_t mode, uint8_t shape = 1) {
    // The mode goes into the upper four bits of the descriptor. Two levels of four children put 16
    // repeats in the tree, so the number of leaves is 16 times the count: 700 gives 11200.
    const uint32_t q = t.quad(2, leaf, uint8_t(1 | (mode << 4)), shape, {0, 0, 0, 0});
    const uint32_t rep = t.repeat(0, 0, q, countRoutine);
    const uint32_t mid = t.quad(0, 0, 0, 0, {rep, rep, rep, rep});
    return t.quad(0, 0, 0, 0, {mid, mid, mid, mid});
}

TEST_F(ScatterNode, SameImageWithOneTwoAndAllWorkers) {
    Routines code;
    const uint32_t leaf = code.host(scatteredLeaf), count = code.scalar(700.0f);
    for (const uint8_t type : {uint8_t(8), uint8_t(9)}) {
        Tree t;
        const uint32_t root = leafForest(t, leaf, count, 0);
        ScatterOptions s;
        s.type = type;
        s.size = 0x77;
        s.wrap = 3;
        const PackageBuilder p = scatterPackage(s, t, root, code.bytes());
        std::vector<uint8_t> first;
        // The single-worker image is the reference, and the same package is loaded again for the
        // other counts.
        for (uint32_t workers : {1u, 2u, 0u}) {
            load(p, workers);
            const std::vector<uint8_t> img = render();
            if (first.empty()) {
                first = img;
                size_t lit = 0;
                for (uint8_t v : img) lit += v != 0;
                // Guards against a trivial pass: blank images would also be equal for all worker
                // counts.
                EXPECT_GT(lit, img.size() / 4);  // 11200 leaves over 128 x 128
            } else {
                EXPECT_EQ(img, first) << "type " << int(type) << " workers " << workers;
            }
        }
    }
}

TEST_F(ScatterNode, CompositingFollowsTreeOrderOverThousandsOfLeaves) {
    Routines code;
    const uint32_t leaf = code.host(coveringLeaf), count = code.scalar(200.0f);
    // Each square covers the canvas exactly, so wrapping must not add a visible copy and both
    // settings have to match the same model.
    for (const uint8_t wrap : {uint8_t(0), uint8_t(3)}) {
        Tree t;
        const uint32_t root = leafForest(t, leaf, count, 1, 0);  // mode bit 4: alpha compositing, squares
        ScatterOptions s;
        s.type = 9;
        s.size = 0x55;
        s.wrap = wrap;
        load(scatterPackage(s, t, root, code.bytes()));
        const std::vector<uint8_t> img = render();
        // The model: leaves in tree order (quadrant children in order, repeats in order), each
        // composited over the whole canvas with a = 16384.
        int32_t px[4] = {0, 0, 0, 0};
        const float q1[4][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
        (void)q1;
        // Takes the depth of the children directly, 1 and then 2.
        auto seeds = [](uint32_t s, uint32_t d, uint32_t* out) {
            for (int i = 0; i < 4; ++i) out[i] = s = s * kQuadrantSeedMul[d & 15] + kQuadrantSeedAdd[d & 15];
        };
        uint32_t s1[4];
        seeds(0, 1, s1);
        size_t leaves = 0;
        for (int i = 0; i < 4; ++i) {
            uint32_t s2[4];
            seeds(s1[i], 2, s2);
            for (int j = 0; j < 4; ++j) {
                uint32_t seed = s2[j];
                for (int k = 0; k < 200; ++k) {
                    // The seed advances before it is used, so even the first leaf does not run on
                    // the repeat's own seed.
                    seed = seed * RepeatSeedMul + RepeatSeedAdd;
                    const uint32_t hsh = mix(seed);
                    for (int c = 0; c < 4; ++c) {
                        const float colour = c < 3 ? float((hsh >> (8 * c)) & 255) / 255.0f : 1.0f;
                        const int32_t src = c < 3 ? int32_t(colour * 255.0f + 0.5f) : 255;
                        // A weight of 16384 out of 32768 is one half, and the added 16384 rounds.
                        // From 200 towards 0 this gives -99.5, which the shift takes down to -100,
                        // leaving 100. Each leaf halves what lies below it, so a swapped pair of
                        // leaves would change the result.
                        px[c] = px[c] + (((src - px[c]) * 16384 + 16384) >> 15);
                    }
                    ++leaves;
                }
            }
        }
        ASSERT_EQ(leaves, 3200u);
        // The squares cover the whole canvas, so one modelled pixel stands for all 1024.
        for (size_t i = 0; i < 32 * 32; ++i)
            for (int c = 0; c < 4; ++c) ASSERT_EQ(img[4 * i + c], px[c]) << "pixel " << i << " channel " << c;
    }
}

TEST_F(ScatterNode, TwoFullPagesOfTwoBinsOnOneBandDrawInHandOverOrder) {
    Routines code;
    // The count makes each repeat exactly one page long, so red and green each fill a page of
    // their own.
    const uint32_t count = code.scalar(float(PatternPagePrims));
    Tree t;
    float red[16], green[16];
    memcpy(red, kDefaultBlock, sizeof red);
    memcpy(green, kDefaultBlock, sizeof green);
    red[1] = red[2] = 0;
    green[0] = green[2] = 0;
    green[3] = 1.0f / 2048.0f;  // the add rule: 2048 of them reach 255 only in sum
    // First a page of opaque red composited, then a page of green added: red then green = yellow.
    const uint32_t over = t.repeat(0, 0, t.quad(1, t.block(red), 0x11, 0, {0, 0, 0, 0}), count);
    const uint32_t add = t.repeat(0, 0, t.quad(1, t.block(green), 0x01, 0, {0, 0, 0, 0}), count);
    // The first argument is the element drawn once, ahead of the repeated one, so the red page
    // must reach the canvas before the green page.
    const uint32_t root = t.repeat(1, over, add);
    ScatterOptions s;
    s.type = 9;
    load(scatterPackage(s, t, root, code.bytes()));
    const std::vector<uint8_t> img = render();
    // The order shows in channel 1: opaque red drawn last would cover the green and leave 0 there
    // instead of 255.
    for (size_t i = 0; i < 256; ++i) {
        ASSERT_EQ(img[4 * i + 0], 255) << i;
        ASSERT_EQ(img[4 * i + 1], 255) << i;  // green 255 per pattern: saturates at once
        ASSERT_EQ(img[4 * i + 2], 0) << i;
        ASSERT_EQ(img[4 * i + 3], 255) << i;
    }
}

TEST_F(ScatterNode, RingFillsWithOneWorkerAndPagesAreRecycled) {
    Routines code;
    const uint32_t leaf = code.host(scatteredLeaf), count = code.scalar(1500.0f);
    Tree t;
    const uint32_t root = leafForest(t, leaf, count, 0);  // 24000 primitives: about 12 pages
    ScatterOptions s;
    s.size = 0x66;
    const PackageBuilder p = scatterPackage(s, t, root, code.bytes());
    load(p, 1);
    const std::vector<uint8_t> one = render();
    // The scheduler hangs on the handle, so its counters are read here, before the next load
    // releases that handle.
    auto* sched = static_cast<PatternScheduler*>(h->patternScheduler);
    ASSERT_NE(sched, nullptr);
    EXPECT_EQ(sched->capacity, 2u);
    EXPECT_GE(sched->pagesDrawn, 4u);  // more pages than the ring holds went through it
    // One kind in use: the ring's two pages and the bin's page, recycled through the whole node.
    EXPECT_LE(sched->pageCount, std::max(sched->poolPages, 3u));
    // With all workers the ring is used differently, but the image must stay the same byte for
    // byte.
    load(p, 0);
    EXPECT_EQ(render(), one);
}

TEST_F(ScatterNode, ScratchDroppedForABudgetComesBackOnTheNextNode) {
    Routines code;
    const uint32_t leaf = code.host(scatteredLeaf), count = code.scalar(300.0f);
    Tree t;
    const uint32_t root = leafForest(t, leaf, count, 0);
    ScatterOptions s;
    s.size = 0x66;
    // Two copies of the node give outputs 0 and 1 with the same tree, so the second image can be
    // checked against the first.
    const PackageBuilder p = scatterPackage(s, t, root, code.bytes(), 2);
    load(p);
    const std::vector<uint8_t> first = render();
    ASSERT_NE(h->patternScheduler, nullptr);
    // Dropped between two outputs of one live handle. The pointer has to be null afterwards, and
    // the next start has to build the scheduler anew.
    releasePatternScratch(h);
    EXPECT_EQ(h->patternScheduler, nullptr);
    // Output 1 is requested by hand because render always asks for output 0.
    uint32_t second = 1;
    ASSERT_EQ(morvaHandlePushOutputs(h, 0, &second, 1, nullptr), MorvaSuccess);
    ASSERT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
    MorvaOutputResult r{};
    ASSERT_EQ(morvaHandleGetOutputs(h, 0, second, 1, &r), MorvaSuccess);
    ASSERT_NE(r.buffer, nullptr);
    EXPECT_EQ(memcmp(r.buffer, first.data(), first.size()), 0);  // the same tree drawn again
    EXPECT_EQ(morvaContextTextureRelease(ctx, &r), MorvaSuccess);
    EXPECT_NE(h->patternScheduler, nullptr);
}

// ---- image patterns ----

std::vector<uint8_t> uniformNode(uint8_t type, uint8_t size, std::initializer_list<float> lanes) {
    // A record of four leading bytes followed by one float word per lane: one lane for grey, four
    // for colour.
    std::vector<uint8_t> r = {type, size, 1, 0};
    for (float f : lanes) putWord(r, bits(f));
    return r;
}

TEST_F(ScatterNode, ImagePatternsSampleEveryModeAndReducedCopies) {
    struct Case { const char* what; uint8_t type; uint8_t mode; bool blockNumber; };
    const Case cases[] = {
        {"grey, reduced copies, add", 8, 0, false}, {"grey, bilinear, max", 8, 5, false},
        {"grey, nearest, image number from the block", 8, 8, true}, {"colour, reduced copies, add", 9, 0, false},
        {"colour, nearest, compositing", 9, 9, false}, {"colour, bilinear", 9, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree t;
        float b[16];
        memcpy(b, kDefaultBlock, sizeof b);
        // The image number is stored as integer bits in lane 14, not as the float 1.0.
        uint32_t one = 1;
        memcpy(&b[14], &one, 4);  // image 1 when the block names it (a huge number would clamp to it)
        // Bit 1 marks an image pattern, bit 2 takes the image number from the block, and the mode
        // sits in the upper four bits.
        const uint8_t desc = uint8_t(2 | (c.blockNumber ? 4 : 0) | (c.mode << 4));
        // When the block names the image, the quadrant's own number is 0, the black image. Using
        // the wrong source would therefore show up as black.
        const uint32_t root = t.quad(1, t.block(b), desc, c.blockNumber ? 0 : 1, {0, 0, 0, 0});
        ScatterOptions s;
        s.type = c.type;
        s.size = 0x55;
        // Image 0 is black, image 1 a 64 x 64 uniform of (0.5, 0.25, 1, 1) or 0.5.
        s.before = {uniformNode(c.type == 9 ? 13 : 12, 0x44, c.type == 9 ? std::initializer_list<float>{0, 0, 0, 1}
                                                                            : std::initializer_list<float>{0}),
                    uniformNode(c.type == 9 ? 13 : 12, 0x66, c.type == 9 ? std::initializer_list<float>{0.5f, 0.25f, 1, 1}
                                                                            : std::initializer_list<float>{0.5f})};
        s.images = {0, 1};
        load(scatterPackage(s, t, root, {}));
        const std::vector<uint8_t> img = render();
        if (c.type == 8) {
            ASSERT_EQ(img.size(), 2u * 32 * 32);
            for (size_t i = 0; i < 32 * 32; ++i) ASSERT_NEAR(grey(img, i), 16384, 1) << i;
        } else {
            ASSERT_EQ(img.size(), 4u * 32 * 32);
            // 0.5 and 0.25 of 255 round to 128 and 64; the tolerance of 1 allows for rounding
            // while sampling.
            const int expect[4] = {128, 64, 255, 255};
            for (size_t i = 0; i < 32 * 32; ++i)
                for (int ch = 0; ch < 4; ++ch) ASSERT_NEAR(img[4 * i + ch], expect[ch], 1) << i << " " << ch;
        }
    }
}

// Opacity = the first pixel of input view 0 (a grey image), read through the views pointer.
void __attribute__((ms_abi)) opacityFromView(const void*, void* block) noexcept {
    auto* call = static_cast<CallBlock*>(block);
    const auto* area = static_cast<const uint8_t*>(call->variables);
    // The slot holds a pointer to the array of views, copied out bytewise because the area is
    // addressed in 4-byte steps.
    const InputImageView* views;
    memcpy(&views, area + 4 * SlotImageViews, sizeof views);
    float b[16];
    memcpy(b, kDefaultBlock, sizeof b);
    uint16_t v;
    memcpy(&v, views[0].data, 2);
    // The width check turns a wrong view into opacity 0, so the test fails on the image instead of
    // passing by chance.
    b[3] = float(v) / 32767.0f * (views[0].width == 64.0f ? 1.0f : 0.0f);
    writeBlock(call, b);
}

TEST_F(ScatterNode, RoutinesSampleListedImagesAndBackgroundsAreCopied) {
    Routines code;
    const uint32_t fromView = code.host(opacityFromView);
    {
        Tree t;
        const uint32_t root = t.quad(2, fromView, 1, 0, {0, 0, 0, 0});
        ScatterOptions s;
        s.size = 0x55;
        s.before = {uniformNode(12, 0x66, {0.5f})};
        // Lists node 0, the uniform grey image, as view 0 for the routine.
        s.listA = {0};
        // The same tree on every worker count: the views reach evaluators on workers too.
        for (uint32_t workers : {1u, 0u}) {
            load(scatterPackage(s, t, root, code.bytes()), workers);
            const std::vector<uint8_t> img = render();
            ASSERT_EQ(img.size(), 2u * 32 * 32);
            EXPECT_NEAR(grey(img, 300), 16384, 1);
        }
    }
    for (const uint8_t type : {uint8_t(8), uint8_t(9)}) {
        // No tree: the background node, brought from 16 x 16 to 64 x 64, is the result.
        ScatterOptions s;
        s.type = type;
        s.size = 0x66;
        s.before = {type == 9 ? uniformNode(13, 0x44, {0.25f, 0.5f, 1.0f, 1.0f}) : uniformNode(12, 0x44, {0.25f})};
        // With a background node and a root of 0 the record holds no tree, so the scatter node has
        // only the background to deliver, scaled from 16 to 64 pixels a side.
        s.backgroundNode = 0;
        load(scatterPackage(s, Tree{}, 0, {}));
        const std::vector<uint8_t> img = render();
        if (type == 8) {
            ASSERT_EQ(img.size(), 2u * 64 * 64);
            // Steps of 97 visit a different column each time on a 64 pixel row, so sampling is
            // spread over the canvas. The value is 0.25 x 32767 rounded to 8192.
            for (size_t i = 0; i < 64 * 64; i += 97) ASSERT_EQ(grey(img, i), 8192) << i;
        } else {
            ASSERT_EQ(img.size(), 4u * 64 * 64);
            for (size_t i = 0; i < 64 * 64; i += 97) {
                ASSERT_EQ(img[4 * i], 64) << i;
                ASSERT_EQ(img[4 * i + 1], 128) << i;
                ASSERT_EQ(img[4 * i + 2], 255) << i;
            }
        }
    }
}

// ---- malformed trees ----

TEST_F(ScatterNode, MalformedTreesEndInBoundedTime) {
    Routines code;
    const uint32_t huge = code.scalar(1e30f), negative = code.scalar(-5.0f), nan = code.scalar(NAN);
    const uint32_t badBlock = code.host(nanBlock);
    struct Case { const char* what; std::function<uint32_t(Tree&)> make; };
    const Case cases[] = {
        {"quadrant that is its own child", [](Tree& t) {
             // The current blob size is where the next element will start, so the quadrant's four
             // children all point back at the quadrant itself.
             const uint32_t at = uint32_t(t.d.size());
             return t.quad(0, 0, 1, 0, {at, at, at, at});
         }},
        {"switch cycle", [&](Tree& t) {
             // Both branches lead back to the switch, so no value of the condition can leave the
             // cycle.
             const uint32_t at = uint32_t(t.d.size());
             return t.sw(at, at, negative);
         }},
        {"huge repeat count", [&](Tree& t) { return t.repeat(0, 0, t.quad(0, 0, 0, 0, {0, 0, 0, 0}), huge); }},
        {"negative and NaN counts", [&](Tree& t) {
             // Neither count is usable: the inner repeat gets NaN and the outer one -5, with the
             // inner one as the element drawn once.
             return t.repeat(0, t.repeat(0, 0, t.quad(0, 0, 1, 0, {0, 0, 0, 0}), nan),
                             t.quad(0, 0, 1, 0, {0, 0, 0, 0}), negative);
         }},
        {"children past the package", [](Tree& t) { return t.quad(0, 0, 1, 0, {0x7FFFFFF0u, 0, 0, 0}); }},
        {"stored block past the package", [](Tree& t) { return t.quad(1, 0x7FFFFFF0u, 1, 0, {0, 0, 0, 0}); }},
        {"select with more children than the package holds", [&](Tree& t) {
             // The header announces 200 children but only the routine word follows, so the child
             // words would lie beyond the blob.
             const uint32_t at = t.head(2 << 5, 0, 200);
             t.put(negative);
             return at;
         }},
        {"routine offset outside the code", [](Tree& t) { return t.quad(2, 0xFFFFFF, 1, 0, {0, 0, 0, 0}); }},
        {"NaN, infinite and negative lanes", [&](Tree& t) {
             return t.repeat(0, 0, t.quad(2, badBlock, 0x05, 0, {0, 0, 0, 0}), code.scalar(5000.0f));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree t;
        // The tree has to be made before the code bytes are taken below, because the last case
        // adds its count routine while building.
        const uint32_t root = c.make(t);
        const auto start = std::chrono::steady_clock::now();
        PackageBuilder p = scatterPackage(ScatterOptions{}, t, root, code.bytes());
        // Offsets that point far past the package are taken as they are (not made absolute).
        load(p);
        const std::vector<uint8_t> img = render();
        // A malformed tree must still deliver a complete 16 x 16 grey image of 512 bytes, not an
        // error or an empty result.
        EXPECT_EQ(img.size(), 512u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    }
}

}  // namespace
