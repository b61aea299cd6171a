// Per-pixel program node: the band loop and its conversions on their own, then whole packages
// through the exported functions with routines emitted by Xbyak (positions, setup value, sampling
// input images, worker counts, saturation, malformed offsets).
#include <gtest/gtest.h>
#include <xbyak/xbyak.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "morva/morva.h"
#include "nodes/generators/pixel.h"
#include "state/context.h"
#include "state/handle_record.h"
#include "support/package_builder.h"

using namespace morva;
using namespace morva::test;

namespace {

// ---- what the band loop gives, restated from its definition ----

// x of pixel column px: the block's first centre, stepped by 4 dx per strip, then by dx per pixel.
float steppedX(uint32_t px, uint32_t w) {
    const float dx = 1.0f / float(w);
    float x = (float(16 * (px >> 4)) + 0.5f) * dx;
    for (uint32_t s = 0; s < ((px >> 2) & 3); ++s) x += 4.0f * dx;
    for (uint32_t i = 0; i < (px & 3); ++i) x = x + dx;
    return x;
}
float steppedY(uint32_t py, uint32_t h) {
    const float dy = 1.0f / float(h);
    float y = (float(16 * (py >> 4)) + 0.5f) * dy;
    for (uint32_t r = 0; r < (py & 15); ++r) y = y + dy;
    return y;
}
uint16_t greyOf(float v) { return uint16_t(v * 32767.0f + 0.5f); }  // v in [0, 1]
uint8_t byteOf(float v) { return uint8_t(v * 255.0f + 0.5f); }

// Pixel (x, y) of tiled pixel index k in an image 2^log2W wide.
void tiledPosition(uint32_t k, uint32_t log2W, uint32_t& x, uint32_t& y) {
    uint32_t tile = k >> 8, in = k & 255, tilesPerRow = 1u << (log2W - 4);
    x = (tile % tilesPerRow) * 16 + (in >> 6) * 4 + (in & 3);
    y = (tile / tilesPerRow) * 16 + ((in >> 2) & 15);
}

// ---- the band loop with a host routine ----

struct Trace {
    std::vector<float> xs, ys;
    bool zeroX = false;
};
Trace* gTrace = nullptr;

// Records the position it is called with and returns its call number in the R and G bytes.
void __attribute__((ms_abi)) traceRoutine(const void*, void* block) noexcept {
    auto* call = static_cast<CallBlock*>(block);
    float* slots = static_cast<float*>(call->variables);
    uint32_t k = uint32_t(gTrace->xs.size());
    gTrace->xs.push_back(slots[SlotPixelX]);
    gTrace->ys.push_back(slots[SlotPixelY]);
    const float lanes[4] = {float(k & 255) / 255.0f, float((k >> 8) & 255) / 255.0f, 0.0f, 1.0f};
    memcpy(call->result, lanes, sizeof lanes);
    if (gTrace->zeroX) slots[SlotPixelX] = 0.0f;
}

struct BandCase {
    uint32_t log2W, log2H;
    bool zeroX;
};

TEST(PixelBands, EveryPixelOnceInTiledOrderWithSteppedPositions) {
    const BandCase cases[] = {{4, 4, false}, {6, 5, false}, {5, 6, false}, {5, 4, true}};
    for (const BandCase& bc : cases) {
        SCOPED_TRACE(::testing::Message() << (1 << bc.log2W) << " x " << (1 << bc.log2H) << " zeroX " << bc.zeroX);
        const uint32_t w = 1u << bc.log2W, h = 1u << bc.log2H, n = w * h;
        Trace trace;
        trace.zeroX = bc.zeroX;
        gTrace = &trace;
        alignas(64) uint8_t area[320] = {};
        CodeState cs;
        CodePackageView view{};
        initCodeState(cs, view, nullptr, 0, nullptr, area);
        PixelJobParams params{1, w >> 4, traceRoutine, 1.0f / float(w), 1.0f / float(h)};
        std::vector<uint8_t> out(4 * size_t(n), 0xEE);
        PixelJob job{&params, 0, h >> 4, &cs, out.data()};
        runPixelJob(job);
        gTrace = nullptr;

        ASSERT_EQ(trace.xs.size(), n);
        EXPECT_EQ(trace.xs[0], 0.5f / float(w));  // the top-left pixel
        EXPECT_EQ(trace.ys[0], 0.5f / float(h));
        for (uint32_t k = 0; k < n; ++k) {
            // The result of call k is stored as pixel k of the tiled layout.
            ASSERT_EQ(out[4 * k] | (out[4 * k + 1] << 8), k & 0xFFFF) << k;
            uint32_t x, y;
            tiledPosition(k, bc.log2W, x, y);
            float ex = bc.zeroX && (x & 3) ? 1.0f / float(w) : steppedX(x, w);
            ASSERT_EQ(trace.xs[k], ex) << "pixel " << x << "," << y;
            ASSERT_EQ(trace.ys[k], steppedY(y, h)) << "pixel " << x << "," << y;
            if (!bc.zeroX) {
                ASSERT_NEAR(trace.xs[k], (float(x) + 0.5f) / float(w), 1e-6f);
            }
        }
    }
}

TEST(PixelBands, JobPlanFollowsUsableWorkersAndBands) {
    struct Case { uint32_t workers, log2H, jobs, bands; };
    const Case cases[] = {
        {6, 10, 6, 0},   // 1024 rows on 6 workers: 6 jobs of 10 or 11 bands
        {4, 10, 4, 16},  // a power of two: 4 jobs of 256 rows
        {1, 4, 1, 1}, {32, 4, 1, 1}, {0, 8, 1, 16}, {8, 6, 4, 1}, {3, 14, 3, 0}, {32, 14, 32, 32},
        {15, 12, 15, 0}, {15, 5, 2, 0},  // never more jobs than bands
    };
    for (const Case& c : cases) {
        PixelPlan p = planPixelJobs(c.workers, c.log2H);
        EXPECT_EQ(p.jobs, c.jobs) << c.workers << " workers, log2 height " << c.log2H;
        EXPECT_EQ(p.bandsPerJob, c.bands) << c.workers << " workers, log2 height " << c.log2H;
    }
}

// ---- conversions ----

std::vector<float> edgeAndRandomFloats(uint32_t seed, size_t n) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> v = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.0f, -5.0f, 1e-5f, inf, -inf, nan, 1.2f, -0.3f,
                            0.5f / 255.0f, 254.5f / 255.0f, 255.5f / 255.0f, 0.5f / 32767.0f, 32766.5f / 32767.0f,
                            3e9f, -3e9f, 129.0f, 128.49f, -128.5f, 65536.0f, 1e-40f};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(-0.25f, 1.25f), wide(-1e6f, 1e6f);
    while (v.size() < n) v.push_back(v.size() % 5 ? unit(rng) : wide(rng));
    v.resize(n);
    return v;
}

TEST(PixelConversion, SimdMatchesReferenceBitForBit) {
    for (uint32_t seed : {1u, 2u, 3u, 77u}) {
        std::vector<float> v = edgeAndRandomFloats(seed, 256);
        alignas(16) float in[256];
        memcpy(in, v.data(), sizeof in);
        uint8_t a[256], b[256];
        convertStripRgba8(in, a);
        convertStripRgba8Ref(in, b);
        ASSERT_EQ(memcmp(a, b, 256), 0) << "colour, seed " << seed;
        convertStripL16(in, a);
        convertStripL16Ref(in, b);
        ASSERT_EQ(memcmp(a, b, 128), 0) << "grey, seed " << seed;
    }
}

TEST(PixelConversion, WorkedValuesSaturate) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Grey { float v; uint16_t out; };
    const Grey greys[] = {{1.0f, 32767}, {0.00001f, 0}, {-5.0f, 0}, {2.0f, 32767}, {nan, 0}, {0.5f, 16384},
                          {inf, 0}, {-inf, 0}, {3e9f, 0}};  // beyond int32 the conversion gives its minimum
    for (const Grey& g : greys) {
        alignas(16) float in[64];
        for (float& f : in) f = g.v;
        uint8_t out[128];
        for (auto conv : {convertStripL16, convertStripL16Ref}) {
            conv(in, out);
            uint16_t first, last;
            memcpy(&first, out, 2);
            memcpy(&last, out + 126, 2);
            EXPECT_EQ(first, g.out) << g.v;
            EXPECT_EQ(last, g.out) << g.v;
        }
    }
    alignas(16) float in[256];
    for (int p = 0; p < 64; ++p) {
        const float px[4] = {1.2f, -0.3f, 0.5f, nan};
        memcpy(in + 4 * p, px, sizeof px);
    }
    uint8_t out[256];
    for (auto conv : {convertStripRgba8, convertStripRgba8Ref}) {
        conv(in, out);
        for (int p = 0; p < 64; ++p) {
            const uint8_t expect[4] = {255, 0, 128, 0};
            ASSERT_EQ(memcmp(out + 4 * p, expect, 4), 0) << p;
        }
    }
}

// ---- the band loop against its literal statement ----

// What a routine saw and what it returns: call k records the bits of slots 8 and 9, returns lanes
// 4k..4k+3 of `lanes` (cycled), then lets `rewrite` change the position slots.
struct Recorder {
    std::vector<uint32_t> xs, ys;
    std::vector<float> lanes;
    void (*rewrite)(uint32_t k, float* slots) = nullptr;
};
Recorder* gRecorder = nullptr;

uint32_t bitsOf(float v) {
    uint32_t u;
    memcpy(&u, &v, 4);
    return u;
}

void __attribute__((ms_abi)) recordingRoutine(const void*, void* block) noexcept {
    auto* call = static_cast<CallBlock*>(block);
    float* slots = static_cast<float*>(call->variables);
    Recorder& r = *gRecorder;
    const uint32_t k = uint32_t(r.xs.size());
    r.xs.push_back(bitsOf(slots[SlotPixelX]));
    r.ys.push_back(bitsOf(slots[SlotPixelY]));
    memcpy(call->result, &r.lanes[(4 * size_t(k)) % r.lanes.size()], 16);
    if (r.rewrite) r.rewrite(k, slots);
}

// The job as the stepping rule states it, one slot read and one addition per step, results gathered
// per strip and converted by the scalar forms.
void literalJob(const PixelJob& job, uint8_t* out) {
    const PixelJobParams& p = *job.params;
    CallBlock& call = job.code->call;
    float* slots = static_cast<float*>(call.variables);
    for (uint32_t b = job.firstBand; b < job.endBand; ++b) {
        const float y0 = (float(16 * b) + 0.5f) * p.dy;
        for (uint32_t c = 0; c < p.columnBlocks; ++c) {
            float x0 = (float(16 * c) + 0.5f) * p.dx;
            for (uint32_t s = 0; s < 4; ++s) {
                alignas(16) float results[256];
                slots[SlotPixelY] = y0;
                for (uint32_t row = 0; row < 16; ++row) {
                    slots[SlotPixelX] = x0;
                    for (uint32_t i = 0; i < 4; ++i) {
                        p.routine(&kConstantPool, &call);
                        const uint32_t k = 4 * row + i;
                        if (p.colour) memcpy(results + 4 * k, call.result, 16);
                        else memcpy(results + k, call.result, 4);
                        slots[SlotPixelX] = slots[SlotPixelX] + p.dx;
                    }
                    slots[SlotPixelY] = slots[SlotPixelY] + p.dy;
                }
                if (p.colour) convertStripRgba8Ref(results, out);
                else convertStripL16Ref(results, out);
                out += p.colour ? 256 : 128;
                x0 += 4.0f * p.dx;
            }
        }
    }
}

// Values a routine may leave in a position slot: specials, the value it found, and plain ones.
float rewrittenValue(uint32_t h, float found) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float v[] = {nan, -0.0f, 0.0f, inf, -inf, found, 0.75f, -3.5f, 1e-40f};
    return v[h % (sizeof v / sizeof v[0])];
}
uint32_t mix(uint32_t k) {
    k *= 2654435761u;
    return k ^ (k >> 15);
}

struct RewriteCase {
    const char* what;
    void (*rewrite)(uint32_t k, float* slots);
};
const RewriteCase kRewrites[] = {
    {"never", nullptr},
    {"now and then, either slot",
     [](uint32_t k, float* s) {
         const uint32_t h = mix(k);
         if ((h & 15) == 0) s[SlotPixelX] = rewrittenValue(h >> 8, s[SlotPixelX]);
         if ((h & 0xF0) == 0x10) s[SlotPixelY] = rewrittenValue(h >> 12, s[SlotPixelY]);
     }},
    {"both slots on every call",
     [](uint32_t, float* s) {
         s[SlotPixelX] = s[SlotPixelX] + 0.125f;
         s[SlotPixelY] = s[SlotPixelY] - 0.0625f;
     }},
    {"slot 8 on the last pixel of each row", [](uint32_t k, float* s) { if (k % 4 == 3) s[SlotPixelX] = 0.25f; }},
    {"slot 9 mid-row, then on the last call of each strip",
     [](uint32_t k, float* s) {
         if (k % 64 == 21) s[SlotPixelY] = 2.0f;
         if (k % 64 == 63) s[SlotPixelY] = -1.0f;
     }},
};

TEST(PixelBands, MatchLiteralSteppingWhateverTheRoutineLeavesInTheSlots) {
    struct Shape { uint32_t log2W, log2H, firstBand, endBand; };
    const Shape shapes[] = {{4, 4, 0, 1}, {5, 6, 1, 3}};
    for (const RewriteCase& rc : kRewrites)
        for (const Shape& sh : shapes)
            for (uint32_t colour : {1u, 0u}) {
                SCOPED_TRACE(::testing::Message() << rc.what << ", " << (1 << sh.log2W) << " x " << (1 << sh.log2H)
                                                  << " bands " << sh.firstBand << ".." << sh.endBand
                                                  << (colour ? " colour" : " grey"));
                const uint32_t w = 1u << sh.log2W, h = 1u << sh.log2H;
                const size_t bytes = size_t(sh.endBand - sh.firstBand) * 16 * w * (colour ? 4 : 2);
                PixelJobParams params{colour, w >> 4, recordingRoutine, 1.0f / float(w), 1.0f / float(h)};
                struct Run {
                    Recorder rec;
                    alignas(64) uint8_t area[320] = {};
                    CodeState cs;
                    std::vector<uint8_t> out;
                };
                Run runs[2];
                for (int which = 0; which < 2; ++which) {
                    Run& r = runs[which];
                    r.rec.lanes = edgeAndRandomFloats(7, 4 * 97);
                    r.rec.rewrite = rc.rewrite;
                    r.out.assign(bytes, 0xEE);
                    initCodeState(r.cs, CodePackageView{}, nullptr, 0, nullptr, r.area);
                    PixelJob job{&params, sh.firstBand, sh.endBand, &r.cs, r.out.data()};
                    gRecorder = &r.rec;
                    if (which == 0) runPixelJob(job);
                    else literalJob(job, r.out.data());
                    gRecorder = nullptr;
                }
                const Run &band = runs[0], &literal = runs[1];
                ASSERT_EQ(band.rec.xs.size(), literal.rec.xs.size());
                for (size_t k = 0; k < band.rec.xs.size(); ++k) {
                    ASSERT_EQ(band.rec.xs[k], literal.rec.xs[k]) << "x of call " << k;
                    ASSERT_EQ(band.rec.ys[k], literal.rec.ys[k]) << "y of call " << k;
                }
                EXPECT_EQ(band.out, literal.out);
                // The slots are left as the last steps made them.
                EXPECT_EQ(memcmp(band.area, literal.area, sizeof band.area), 0);
            }
}

// Result (x, y, x * y, 1) from the position slots; counts its calls in auxWord.
void __attribute__((ms_abi)) countingRoutine(const void*, void* block) noexcept {
    auto* call = static_cast<CallBlock*>(block);
    const float* slots = static_cast<const float*>(call->variables);
    const float r[4] = {slots[SlotPixelX], slots[SlotPixelY], slots[SlotPixelX] * slots[SlotPixelY], 1.0f};
    memcpy(call->result, r, 16);
    call->auxWord++;
}

// A node's jobs claim bands from each other: whichever jobs run, in whatever order or at once, every
// band is computed exactly once and the image is the one a single job makes.
TEST(PixelBands, SharedJobsComputeEveryBandOnceInAnyOrder) {
    constexpr uint32_t w = 64, h = 256, bands = h / 16;
    for (uint32_t colour : {1u, 0u}) {
        PixelJobParams params{colour, w >> 4, countingRoutine, 1.0f / float(w), 1.0f / float(h)};
        const size_t bytes = size_t(w) * h * (colour ? 4 : 2);
        struct State {
            alignas(64) uint8_t area[320] = {};
            CodeState cs;
        };
        std::vector<uint8_t> whole(bytes, 0xEE);
        {
            State s;
            initCodeState(s.cs, CodePackageView{}, nullptr, 0, nullptr, s.area);
            runPixelJob(PixelJob{&params, 0, bands, &s.cs, whole.data()});
        }
        enum Order { Forward, Backward, Threads };
        for (uint32_t jobs : {1u, 3u, 5u, 16u})
            for (Order order : {Forward, Backward, Threads}) {
                SCOPED_TRACE(::testing::Message() << jobs << " jobs, order " << order << (colour ? " colour" : " grey"));
                std::vector<uint8_t> out(bytes, 0xEE);
                std::vector<State> states(jobs);
                std::vector<PixelJob> job(jobs);
                PixelShares shares;
                shares.jobs = job.data();
                shares.count = jobs;
                shares.data = out.data();
                shares.bandBytes = bytes / bands;
                for (uint32_t j = 0; j < jobs; ++j) {
                    initCodeState(states[j].cs, CodePackageView{}, nullptr, 0, nullptr, states[j].area);
                    const uint32_t first = bands * j / jobs, end = bands * (j + 1) / jobs;
                    job[j] = PixelJob{&params, first, end, &states[j].cs, out.data() + first * shares.bandBytes, &shares, j};
                    shares.cursor[j].next = first;
                }
                if (order == Threads) {
                    std::vector<std::thread> threads;
                    for (uint32_t j = 0; j < jobs; ++j) threads.emplace_back([&, j] { runPixelShare(job[j]); });
                    for (auto& t : threads) t.join();
                } else {
                    for (uint32_t k = 0; k < jobs; ++k) runPixelShare(job[order == Forward ? k : jobs - 1 - k]);
                }
                uint64_t calls = 0;
                for (const State& s : states) calls += s.cs.call.auxWord;
                EXPECT_EQ(calls, uint64_t(w) * h);
                // Run one after another, the first job to run finds every band unclaimed.
                if (order != Threads) {
                    EXPECT_EQ(states[order == Forward ? 0 : jobs - 1].cs.call.auxWord, w * h);
                }
                EXPECT_EQ(out, whole);
            }
    }
}

// ---- routines for packages ----

// Package routines in the Microsoft convention: RCX = constant pool, RDX = call block
// (+0x00 constants, +0x08 variable area, +0x10 auxWord, +0x20 result).
struct Routines : Xbyak::CodeGenerator {
    Routines() : Xbyak::CodeGenerator(16384) {}
    uint32_t at() const { return uint32_t(getSize()); }
    std::vector<uint8_t> bytes() const {
        const uint8_t* p = getCode();
        return std::vector<uint8_t>(p, p + getSize());
    }
    // Grey: lane 0 = the slot's value.
    uint32_t greySlot(int slot) {
        uint32_t o = at();
        mov(rax, ptr[rdx + 8]);
        movss(xmm0, dword[rax + 4 * slot]);
        movss(dword[rdx + 0x20], xmm0);
        ret();
        return o;
    }
    // Grey: lane 0 = x, then slot 8 is set to 0.
    uint32_t greyXThenZero() {
        uint32_t o = at();
        mov(rax, ptr[rdx + 8]);
        movss(xmm0, dword[rax + 32]);
        movss(dword[rdx + 0x20], xmm0);
        mov(dword[rax + 32], 0);
        ret();
        return o;
    }
    // Colour (x, y, auxWord / 255, 1); x and y pass through slots 40 and 41 of the area, so two
    // threads sharing an area would mix them.
    uint32_t colourPosition() {
        uint32_t o = at();
        mov(rax, ptr[rdx + 8]);
        movss(xmm0, dword[rax + 32]);
        movss(dword[rax + 160], xmm0);
        movss(xmm1, dword[rax + 36]);
        movss(dword[rax + 164], xmm1);
        movss(xmm0, dword[rax + 160]);
        movss(dword[rdx + 0x20], xmm0);
        movss(xmm0, dword[rax + 164]);
        movss(dword[rdx + 0x24], xmm0);
        cvtsi2ss(xmm0, dword[rdx + 0x10]);
        mulss(xmm0, dword[rcx + 0xA0]);
        movss(dword[rdx + 0x28], xmm0);
        movss(xmm0, dword[rcx + 0x70]);
        movss(dword[rdx + 0x2C], xmm0);
        ret();
        return o;
    }
    // auxWord = the node's published width (slot 1).
    uint32_t auxIsWidth() {
        uint32_t o = at();
        mov(rax, ptr[rdx + 8]);
        cvttss2si(r8d, dword[rax + 4]);
        mov(dword[rdx + 0x10], r8d);
        ret();
        return o;
    }
    // Result lanes 0..3 = the package constants at `offset`.
    uint32_t constantVector(uint32_t offset) {
        uint32_t o = at();
        mov(rax, ptr[rdx]);
        movups(xmm0, ptr[rax + offset]);
        movups(ptr[rdx + 0x20], xmm0);
        ret();
        return o;
    }
    // Colour: the RGBA8 input image of view `index` at the pixel's position (nearest pixel, through
    // the view's width, height, masks and log2 width), with R and G swapped.
    uint32_t sampleSwapped(uint32_t index) {
        uint32_t o = at();
        mov(r11, rcx);
        mov(rax, ptr[rdx + 8]);
        mov(r8, ptr[rax + 56]);
        add(r8, 64 * index);
        movss(xmm0, dword[rax + 32]);
        mulss(xmm0, dword[r8 + 0x10]);
        cvttss2si(r9d, xmm0);
        movss(xmm1, dword[rax + 36]);
        mulss(xmm1, dword[r8 + 0x14]);
        cvttss2si(r10d, xmm1);
        and_(r9d, dword[r8 + 0x20]);
        and_(r10d, dword[r8 + 0x24]);
        mov(ecx, dword[r8 + 0x30]);
        add(ecx, 4);
        mov(eax, r10d);  // tile row << (log2 width + 4)
        shr(eax, 4);
        shl(eax, cl);
        mov(ecx, r9d);   // tile column * 256
        shr(ecx, 4);
        shl(ecx, 8);
        add(eax, ecx);
        mov(ecx, r9d);   // strip * 64
        shr(ecx, 2);
        and_(ecx, 3);
        shl(ecx, 6);
        add(eax, ecx);
        mov(ecx, r10d);  // row in tile * 4
        and_(ecx, 15);
        shl(ecx, 2);
        add(eax, ecx);
        mov(ecx, r9d);   // pixel in strip
        and_(ecx, 3);
        add(eax, ecx);
        mov(r8, ptr[r8]);
        movd(xmm0, ptr[r8 + rax * 4]);
        pxor(xmm1, xmm1);
        punpcklbw(xmm0, xmm1);
        punpcklwd(xmm0, xmm1);
        cvtdq2ps(xmm0, xmm0);
        mulps(xmm0, ptr[r11 + 0xA0]);
        shufps(xmm0, xmm0, 0xE1);
        movups(ptr[rdx + 0x20], xmm0);
        ret();
        return o;
    }
};

void put32(std::vector<uint8_t>& b, uint32_t v) {
    uint8_t w[4];
    memcpy(w, &v, 4);
    b.insert(b.end(), w, w + 4);
}

// A per-pixel record: type, size byte, byte 2, byte 3 = 0, then the words in order.
std::vector<uint8_t> pixelNode(uint8_t type, uint8_t size, uint8_t b2, std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> r = PackageBuilder::node(type, size, b2, {0});
    for (uint32_t w : words) put32(r, w);
    return r;
}
// A uniform colour node with four literal floats.
std::vector<uint8_t> uniformNode(uint8_t size, std::initializer_list<float> rgba) {
    std::vector<uint8_t> r = PackageBuilder::node(13, size, 1, {0});
    for (float f : rgba) {
        uint32_t w;
        memcpy(&w, &f, 4);
        put32(r, w);
    }
    return r;
}

constexpr uint16_t HostRgba8 = (0 << 4) | 1;  // one level
constexpr uint16_t HostGrey16 = (28 << 4) | 1;

struct PixelNode : ::testing::Test {
    MorvaContext* ctx = nullptr;
    MorvaHandle* h = nullptr;
    std::unique_ptr<AlignedBytes> pkg;

    void SetUp() override { ASSERT_EQ(morvaContextInit(&ctx), MorvaSuccess); }
    void TearDown() override {
        unload();
        EXPECT_EQ(morvaContextRelease(ctx), MorvaSuccess);
    }
    void unload() {
        if (h) {
            EXPECT_EQ(morvaHandleRelease(h), MorvaSuccess);
        }
        h = nullptr;
    }
    void load(const PackageBuilder& b, const MorvaHardResources* hard = nullptr) {
        unload();
        pkg = std::make_unique<AlignedBytes>(b.bytes());
        ASSERT_EQ(morvaHandleInit(&h, ctx, pkg->data, pkg->size, hard), MorvaSuccess);
    }
    // Renders one output and returns its level-0 bytes (row-major host form).
    std::vector<uint8_t> render(uint32_t output, uint32_t* width = nullptr, uint32_t* height = nullptr) {
        EXPECT_EQ(morvaHandlePushOutputs(h, 0, &output, 1, nullptr), MorvaSuccess);
        EXPECT_EQ(morvaHandleStart(h, 0), MorvaSuccess);
        MorvaOutputResult r{};
        EXPECT_EQ(morvaHandleGetOutputs(h, 0, output, 1, &r), MorvaSuccess);
        if (!r.buffer) {
            ADD_FAILURE() << "output " << output << " not delivered";
            return {};
        }
        if (width) *width = r.width;
        if (height) *height = r.height;
        size_t unit = r.outputFormat == 0 ? 4 : r.outputFormat == 28 ? 2 : 1;
        const uint8_t* p = static_cast<const uint8_t*>(r.buffer);
        std::vector<uint8_t> out(p, p + unit * r.width * r.height);
        EXPECT_EQ(morvaContextTextureRelease(ctx, &r), MorvaSuccess);
        return out;
    }
};

uint16_t hostGrey(const std::vector<uint8_t>& b, size_t i) {
    uint16_t v;
    memcpy(&v, b.data() + 2 * i, 2);
    return uint16_t(v >> 1);  // the host form doubles 15-bit values
}

// Expected bytes of the colourPosition routine's image at (x, y).
void expectPosition(const std::vector<uint8_t>& img, uint32_t w, uint32_t h, uint8_t blue) {
    ASSERT_EQ(img.size(), 4 * size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* p = img.data() + 4 * (size_t(y) * w + x);
            const uint8_t e[4] = {byteOf(steppedX(x, w)), byteOf(steppedY(y, h)), blue, 255};
            ASSERT_EQ(memcmp(p, e, 4), 0) << "pixel " << x << "," << y << ": " << int(p[0]) << " " << int(p[1])
                                          << " " << int(p[2]) << " " << int(p[3]);
        }
}

TEST_F(PixelNode, RoutinesSeeThePixelCentres) {
    Routines code;
    const uint32_t rx = code.greySlot(SlotPixelX), ry = code.greySlot(SlotPixelY), rz = code.greyXThenZero();
    PackageBuilder p;
    p.code = code.bytes();
    p.nodes = {pixelNode(40, 0x65, 0, {rx}), pixelNode(40, 0x65, 0, {ry}), pixelNode(40, 0x65, 0, {rz})};
    p.outputs = {{0, HostGrey16, 0, 0}, {1, HostGrey16, 0, 1}, {2, HostGrey16, 0, 2}};
    load(p);
    const uint32_t w = 64, hgt = 32;
    struct Case { uint32_t output; float (*expect)(uint32_t x, uint32_t y); };
    const Case cases[] = {
        {0, [](uint32_t x, uint32_t) { return steppedX(x, 64); }},
        {1, [](uint32_t, uint32_t y) { return steppedY(y, 32); }},
        // Slot 8 cleared by the routine: the next pixel of the row sees 0 + dx.
        {2, [](uint32_t x, uint32_t) { return (x & 3) ? 1.0f / 64.0f : steppedX(x, 64); }},
    };
    for (const Case& c : cases) {
        uint32_t ow = 0, oh = 0;
        std::vector<uint8_t> img = render(c.output, &ow, &oh);
        ASSERT_EQ(ow, w);
        ASSERT_EQ(oh, hgt);
        for (uint32_t y = 0; y < hgt; ++y)
            for (uint32_t x = 0; x < w; ++x)
                ASSERT_EQ(hostGrey(img, size_t(y) * w + x), greyOf(c.expect(x, y)))
                    << "output " << c.output << " pixel " << x << "," << y;
    }
}

TEST_F(PixelNode, SetupValueAndPublishedSizeReachEveryCall) {
    Routines code;
    const uint32_t pos = code.colourPosition(), aux = code.auxIsWidth(), size = code.constantVector(0);
    PackageBuilder p;
    p.code = code.bytes();
    // Size routine result: log2 sizes (5, 4), so a 32 x 16 node.
    p.constants.resize(16);
    const float log2Sizes[4] = {5.0f, 4.0f, 0.0f, 0.0f};
    memcpy(p.constants.data(), log2Sizes, 16);
    p.nodes = {
        pixelNode(41, 0x66, 0x02, {pos, aux}),        // fixed 64 x 64, setup routine
        pixelNode(41, 0x00, 0x12, {size, pos, aux}),  // computed size, then pixel and setup routines
        pixelNode(41, 0x44, 0x00, {pos}),             // no setup routine: auxWord 0
    };
    p.outputs = {{0, HostRgba8, 0, 0}, {1, HostRgba8, 0, 1}, {2, HostRgba8, 0, 2}};
    load(p);
    struct Case { uint32_t output, w, h; uint8_t blue; };
    const Case cases[] = {{0, 64, 64, 64}, {1, 32, 16, 32}, {2, 16, 16, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        uint32_t ow = 0, oh = 0;
        std::vector<uint8_t> img = render(c.output, &ow, &oh);
        ASSERT_EQ(ow, c.w);
        ASSERT_EQ(oh, c.h);
        expectPosition(img, c.w, c.h, c.blue);
    }
}

TEST_F(PixelNode, SamplesInputImagesThroughTheirViews) {
    // The sampled image is 32 x 32 and the reader 64 x 64, so the view's sizes decide which pixel
    // is read. With five inputs the views no longer fit on the stack.
    struct Case { uint32_t inputs; };
    for (const Case& c : {Case{1}, Case{5}}) {
        SCOPED_TRACE(c.inputs);
        Routines code;
        const uint32_t pos = code.colourPosition(), aux = code.auxIsWidth(), sample = code.sampleSwapped(c.inputs - 1);
        PackageBuilder p;
        p.code = code.bytes();
        p.nodes.push_back(pixelNode(41, 0x55, 0x02, {pos, aux}));  // node 0: the sampled image, blue 32
        std::vector<uint32_t> list;
        for (uint32_t i = 1; i < c.inputs; ++i) {
            p.nodes.push_back(uniformNode(0x44, {0.1f * float(i), 0, 0, 1}));
            list.push_back(i);
        }
        list.push_back(0);
        std::vector<uint8_t> reader = pixelNode(41, 0x66, 0x01, {sample, uint32_t(list.size())});
        for (uint32_t n : list) put32(reader, n);
        p.nodes.push_back(reader);
        const uint32_t readerNode = uint32_t(p.nodes.size() - 1);
        p.outputs = {{0, HostRgba8, 0, 0}, {1, HostRgba8, 0, readerNode}};
        load(p);
        std::vector<uint8_t> source = render(0);
        expectPosition(source, 32, 32, 32);
        std::vector<uint8_t> img = render(1);
        ASSERT_EQ(img.size(), 64u * 64 * 4);
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 64; ++x) {
                const uint8_t* s = source.data() + 4 * ((y / 2) * 32 + x / 2);
                const uint8_t* d = img.data() + 4 * (y * 64 + x);
                const uint8_t e[4] = {s[1], s[0], s[2], s[3]};
                ASSERT_EQ(memcmp(d, e, 4), 0) << "pixel " << x << "," << y;
            }
        // The views lived only while the node ran; the area no longer points at them.
        uint64_t views;
        memcpy(&views, h->committedArea + 4 * SlotImageViews, 8);
        EXPECT_EQ(views, 0u);
        unload();
    }
}

TEST_F(PixelNode, SameImageWithOneWorkerAndWithAll) {
    Routines code;
    const uint32_t pos = code.colourPosition(), aux = code.auxIsWidth(), gy = code.greySlot(SlotPixelY);
    PackageBuilder p;
    p.code = code.bytes();
    p.nodes = {pixelNode(41, 0x7A, 0x02, {pos, aux}), pixelNode(40, 0x6A, 0, {gy})};  // 128 x 1024, 64 x 1024
    p.outputs = {{0, HostRgba8, 0, 0}, {1, HostGrey16, 0, 1}};
    MorvaHardResources one{};
    for (uint32_t i = 1; i < 32; ++i) one.workerExcluded[i] = 1;
    const uint64_t workers = ctx->workerCount;

    std::vector<uint8_t> images[2][2];
    for (int run = 0; run < 2; ++run) {
        load(p, run == 0 ? &one : nullptr);
        images[run][0] = render(0);
        images[run][1] = render(1);
        if (run == 0) {
            // One usable worker runs everything through the decoding state: no worker states made.
            EXPECT_EQ(h->workerCodeStates, nullptr);
        } else if (workers > 1) {
            // Made on first use: one state per worker, each with its own 64-byte aligned area.
            ASSERT_NE(h->workerCodeStates, nullptr);
            EXPECT_EQ(h->workerCodeStateCount, workers);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(h->workerCodeStates) % 64, 0u);
            const size_t area = (variableAreaBytes(h->view.variableSlots) + 63) & ~size_t(63);
            const uint8_t* first = static_cast<const uint8_t*>(h->workerCodeStates[0].call.variables);
            EXPECT_GE(first, reinterpret_cast<const uint8_t*>(h->workerCodeStates + workers));
            for (uint32_t i = 0; i < workers; ++i) {
                const CodeState& s = h->workerCodeStates[i];
                EXPECT_EQ(static_cast<const uint8_t*>(s.call.variables), first + i * area) << i;
                EXPECT_EQ(reinterpret_cast<uintptr_t>(s.call.variables) % 64, 0u) << i;
                EXPECT_EQ(s.codeBase, h->codeState.codeBase);
                EXPECT_EQ(s.codeSize, h->codeState.codeSize);
                EXPECT_EQ(s.call.constants, h->codeState.call.constants);
                EXPECT_EQ(s.package.base, h->codeState.package.base);
            }
        }
    }
    expectPosition(images[0][0], 128, 1024, 128);  // the width as setup value, in every worker's state
    EXPECT_EQ(images[0][0], images[1][0]);
    EXPECT_EQ(images[0][1], images[1][1]);
    for (uint32_t y = 0; y < 1024; ++y)
        ASSERT_EQ(hostGrey(images[1][1], size_t(y) * 64 + 63), greyOf(steppedY(y, 1024))) << y;
}

TEST_F(PixelNode, ResultsSaturate) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case { std::vector<float> lanes; bool colour; std::vector<uint32_t> expect; };
    const std::vector<Case> cases = {
        {{1.2f, -0.3f, 0.5f, nan}, true, {255, 0, 128, 0}},
        // Beyond the int32 range the conversion gives its minimum, so +infinity stores 0 like NaN.
        {{inf, -inf, 1.0f / 255.0f, 0.998f}, true, {0, 0, 1, 254}},
        {{1e12f}, false, {0}}, {{40000.0f / 32767.0f}, false, {32767}},
        {{1.0f}, false, {32767}}, {{0.00001f}, false, {0}}, {{-5.0f}, false, {0}}, {{2.0f}, false, {32767}},
        {{nan}, false, {0}}, {{0.5f}, false, {16384}},
    };
    Routines code;
    PackageBuilder p;
    for (uint32_t i = 0; i < cases.size(); ++i) {
        float lanes[4] = {};
        for (size_t k = 0; k < cases[i].lanes.size(); ++k) lanes[k] = cases[i].lanes[k];
        p.constants.resize(16 * (i + 1));
        memcpy(p.constants.data() + 16 * i, lanes, 16);
        uint32_t r = code.constantVector(16 * i);
        p.nodes.push_back(pixelNode(cases[i].colour ? 41 : 40, 0x44, 0, {r}));
        p.outputs.push_back({i, cases[i].colour ? HostRgba8 : HostGrey16, 0, i});
    }
    p.code = code.bytes();
    load(p);
    for (uint32_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::vector<uint8_t> img = render(i);
        ASSERT_EQ(img.size(), c.colour ? 1024u : 512u) << i;
        for (uint32_t px = 0; px < 256; ++px) {
            if (c.colour) {
                for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(img[4 * px + ch], c.expect[ch]) << "case " << i << " px " << px;
            } else {
                ASSERT_EQ(hostGrey(img, px), c.expect[0]) << "case " << i << " px " << px;
            }
        }
    }
}

// What the node-step callback saw of each node's result right after the node was computed.
struct Computed {
    uint32_t format = 99, log2W = 0, log2H = 0;
    bool allZero = false;
};
std::vector<Computed>* gComputed = nullptr;

void onNodeStep(MorvaHandle* h, void*, uint32_t phase, uint32_t node) {
    if (phase != 1 || !gComputed || node >= gComputed->size()) return;
    const ImageBuffer* img = h->nodeTable[node].result;
    Computed c;
    if (img && img->data) {
        c.format = imageFormat(img);
        c.log2W = img->log2Width;
        c.log2H = img->log2Height;
        const uint8_t* p = img->data;
        c.allZero = std::all_of(p, p + imageBytes(img), [](uint8_t b) { return b == 0; });
    }
    (*gComputed)[node] = c;
}

TEST_F(PixelNode, UnusableRecordsGiveZeroImages) {
    // Each case would crash or write past its image if it ran: a routine outside the code, a setup
    // or size routine outside it, an input without a result, an 8-bit result the loop cannot store.
    Routines code;
    const uint32_t pos = code.colourPosition(), aux = code.auxIsWidth(), grey = code.greySlot(SlotPixelX);
    const std::vector<uint8_t> bytes = code.bytes();
    const uint32_t past = uint32_t(bytes.size());
    struct Case { const char* what; std::vector<uint8_t> record; uint32_t format, log2W, log2H; };
    std::vector<Case> cases = {
        {"pixel routine at the code size", pixelNode(41, 0x55, 0, {past}), FormatRGBA8, 5, 5},
        {"pixel routine far outside", pixelNode(40, 0x54, 0, {0xFFFFFFF0u}), FormatL16, 5, 4},
        {"setup routine outside", pixelNode(41, 0x55, 0x02, {pos, past + 64}), FormatRGBA8, 5, 5},
        {"size routine outside", pixelNode(41, 0x55, 0x10, {past, pos}), FormatRGBA8, 4, 4},
        {"input without a result", pixelNode(41, 0x55, 0x01, {pos, 1, 0}), FormatRGBA8, 5, 5},
        {"8-bit grey result", pixelNode(40, 0x55, 0x04, {grey}), FormatL8, 5, 5},
        {"8-bit colour result", pixelNode(41, 0x55, 0x0C, {pos}), FormatL8, 5, 5},
    };
    PackageBuilder p;
    p.code = bytes;
    // An inlined node: it has no cached result of its own for a list to read.
    p.nodes.push_back(PackageBuilder::node(13, 0x55, 0x40 | 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    for (uint32_t i = 0; i < cases.size(); ++i) {
        p.nodes.push_back(cases[i].record);
        p.outputs.push_back({i, HostRgba8, 0, i + 1});
    }
    // A good node first, so the zero images reuse memory that held pixels.
    p.nodes.push_back(pixelNode(41, 0x55, 0x02, {pos, aux}));
    const uint32_t goodNode = uint32_t(p.nodes.size() - 1);
    p.outputs.push_back({uint32_t(cases.size()), HostRgba8, 0, goodNode});
    std::vector<Computed> computed(p.nodes.size());
    gComputed = &computed;
    morvaContextSetCallback(ctx, MorvaCallbackNodeStep, reinterpret_cast<void*>(&onNodeStep));
    load(p);
    std::vector<uint8_t> good = render(uint32_t(cases.size()));
    expectPosition(good, 32, 32, 32);
    EXPECT_FALSE(computed[goodNode].allZero);
    for (uint32_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        render(i);
        const Computed& c = computed[i + 1];
        EXPECT_EQ(c.format, cases[i].format);
        EXPECT_EQ(c.log2W, cases[i].log2W);
        EXPECT_EQ(c.log2H, cases[i].log2H);
        EXPECT_TRUE(c.allZero);
    }
    gComputed = nullptr;
}

}  // namespace
