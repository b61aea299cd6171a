// Per-pixel overhead of the per-pixel node: the band loop (position stepping, result gathering,
// conversion, tiled stores) against calling the same package routine in a plain loop that only
// keeps each result, both on one thread in the same run. "ratio" is band-loop time over plain-loop
// time per pixel; "ratio_fed" compares with a plain loop that also writes slot 8 before each call
// (the least any loop feeding positions through the variable area does). The grey variant runs the
// band loop for an L16 result against the same loops. The whole-node benchmark goes through the
// exported functions with one worker (output conversion for the host included) and reports its time
// per pixel against the same loop.
#include <benchmark/benchmark.h>
#include <xbyak/xbyak.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "morva/morva.h"
#include "nodes/generators/pixel.h"
#include "engine/fpmode.h"
#include "platform/platform.h"
#include "support/package_builder.h"

namespace morva {
namespace {

constexpr uint32_t kLog2 = 9;
constexpr uint32_t kSide = 1u << kLog2, kPixels = kSide * kSide;

// Colour routines in the Microsoft convention: a light one (position and a constant, the least a
// program does) and two heavier ones with the same arithmetic, as one dependent chain or as three.
struct Routines : Xbyak::CodeGenerator {
    uint32_t light, chain, wide;
    Routines() : Xbyak::CodeGenerator(4096, Xbyak::DontSetProtectRWE) {
        // (x, y, y, 1) written with one store, as compiled programs leave their results.
        light = uint32_t(getSize());
        mov(rax, ptr[rdx + 8]);
        movss(xmm0, dword[rax + 32]);
        movss(xmm1, dword[rax + 36]);
        unpcklps(xmm0, xmm1);
        movss(xmm2, dword[rcx + 0x70]);
        unpcklps(xmm1, xmm2);
        movlhps(xmm0, xmm1);
        movups(ptr[rdx + 0x20], xmm0);
        ret();
        // One long dependent chain of polynomial steps (latency-bound: calls overlap only as far as
        // the processor can look ahead).
        chain = uint32_t(getSize());
        mov(rax, ptr[rdx + 8]);
        movss(xmm0, dword[rax + 32]);
        movss(xmm1, dword[rax + 36]);
        unpcklps(xmm0, xmm1);
        movlhps(xmm0, xmm0);
        for (int i = 0; i < 6; ++i) {
            movaps(xmm1, xmm0);
            mulps(xmm1, xmm1);
            movaps(xmm2, xmm1);
            mulps(xmm2, ptr[rcx + 0x160]);
            addps(xmm2, ptr[rcx + 0x150]);
            mulps(xmm2, xmm1);
            addps(xmm2, ptr[rcx + 0x140]);
            mulps(xmm0, xmm2);
            addps(xmm0, ptr[rcx + 0x050]);
        }
        movups(ptr[rdx + 0x20], xmm0);
        ret();
        // The same amount of arithmetic as three independent chains summed (throughput-bound, like
        // noise octaves).
        wide = uint32_t(getSize());
        mov(rax, ptr[rdx + 8]);
        movss(xmm0, dword[rax + 32]);
        movss(xmm1, dword[rax + 36]);
        unpcklps(xmm0, xmm1);
        movlhps(xmm0, xmm0);
        movaps(xmm3, xmm0);
        addps(xmm3, ptr[rcx + 0x060]);
        movaps(xmm4, xmm0);
        mulps(xmm4, ptr[rcx + 0x080]);
        for (int i = 0; i < 2; ++i) {
            for (int r : {0, 3, 4}) {
                Xbyak::Xmm v(r);
                movaps(xmm1, v);
                mulps(xmm1, xmm1);
                movaps(xmm2, xmm1);
                mulps(xmm2, ptr[rcx + 0x160]);
                addps(xmm2, ptr[rcx + 0x150]);
                mulps(xmm2, xmm1);
                addps(xmm2, ptr[rcx + 0x140]);
                mulps(v, xmm2);
                addps(v, ptr[rcx + 0x050]);
            }
        }
        addps(xmm0, xmm3);
        addps(xmm0, xmm4);
        movups(ptr[rdx + 0x20], xmm0);
        ret();
    }
    // 0 light, 1 one chain, 2 three chains.
    uint32_t offset(int64_t which) const { return which == 0 ? light : which == 1 ? chain : wide; }
    std::vector<uint8_t> bytes() const {
        const uint8_t* p = getCode();
        return std::vector<uint8_t>(p, p + getSize());
    }
};

struct Setup {
    Routines code;
    ExecPages pages{};
    alignas(64) uint8_t area[320] = {};
    CodeState state{};
    std::vector<uint8_t> out = std::vector<uint8_t>(4 * size_t(kPixels));
    alignas(16) float kept[4 * 64] = {};
    Setup() {
        std::vector<uint8_t> b = code.bytes();
        if (!execPagesCreate(pages, b.data(), b.size())) abort();
        initCodeState(state, CodePackageView{}, static_cast<const uint8_t*>(pages.base), uint32_t(b.size()), nullptr,
                      area);
    }
    ~Setup() { execPagesRelease(pages); }
    PackageRoutine routine(uint32_t offset) const {
        return reinterpret_cast<PackageRoutine>(static_cast<uint8_t*>(pages.base) + offset);
    }
    static Setup& get() {
        static Setup s;
        return s;
    }
};

// The same routine called once per pixel with nothing around it but keeping its result.
void plainLoop(Setup& s, PackageRoutine routine) {
    CallBlock& call = s.state.call;
    // A position inside the image, as the routine would see in the band loop.
    const float xy[2] = {0.3f, 0.6f};
    memcpy(s.area + 4 * SlotPixelX, xy, sizeof xy);
    for (uint32_t i = 0; i < kPixels; ++i) {
        routine(&kConstantPool, &call);
        memcpy(s.kept + 4 * (i & 63), call.result, 16);
    }
    benchmark::DoNotOptimize(s.kept);
}

// The same, but handing the routine a new x through slot 8 before every call, as any loop that
// feeds positions through the variable area must.
void plainLoopWithPosition(Setup& s, PackageRoutine routine) {
    CallBlock& call = s.state.call;
    float* slotX = reinterpret_cast<float*>(s.area) + SlotPixelX;
    float x = 0.0f;
    const float dx = 1.0f / float(kPixels);
    for (uint32_t i = 0; i < kPixels; ++i) {
        *slotX = x;
        x += dx;
        routine(&kConstantPool, &call);
        memcpy(s.kept + 4 * (i & 63), call.result, 16);
    }
    benchmark::DoNotOptimize(s.kept);
}

void bandLoop(Setup& s, PackageRoutine routine, uint32_t colour) {
    PixelJobParams params{colour, kSide >> 4, routine, 1.0f / float(kSide), 1.0f / float(kSide)};
    PixelJob job{&params, 0, kSide >> 4, &s.state, s.out.data()};
    runPixelJob(job);
    benchmark::DoNotOptimize(s.out.data());
}

using Clock = std::chrono::steady_clock;

void bandVsPlain(benchmark::State& state, uint32_t colour) {
    Setup& s = Setup::get();
    enterKernelFpMode();  // as on the engine's threads
    PackageRoutine routine = s.routine(s.code.offset(state.range(0)));
    double band = 0, plain = 0, fed = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        bandLoop(s, routine, colour);
        auto t1 = Clock::now();
        plainLoop(s, routine);
        auto t2 = Clock::now();
        plainLoopWithPosition(s, routine);
        auto t3 = Clock::now();
        band += std::chrono::duration<double, std::nano>(t1 - t0).count();
        plain += std::chrono::duration<double, std::nano>(t2 - t1).count();
        fed += std::chrono::duration<double, std::nano>(t3 - t2).count();
    }
    const double n = double(state.iterations()) * kPixels;
    state.counters["band_ns_px"] = band / n;
    state.counters["plain_ns_px"] = plain / n;
    state.counters["ratio"] = band / plain;
    state.counters["ratio_fed"] = band / fed;  // against the plain loop that feeds slot 8
}

void BM_BandLoopVsPlainLoop(benchmark::State& state) { bandVsPlain(state, 1); }
BENCHMARK(BM_BandLoopVsPlainLoop)->Arg(0)->Arg(1)->Arg(2)->ArgName("routine")->Unit(benchmark::kMillisecond);

// The same for a grey node (lane 0 of the same routines, converted to L16).
void BM_GreyBandLoopVsPlainLoop(benchmark::State& state) { bandVsPlain(state, 0); }
BENCHMARK(BM_GreyBandLoopVsPlainLoop)->Arg(0)->Arg(1)->Arg(2)->ArgName("routine")->Unit(benchmark::kMillisecond);

// The whole node through the exported functions, one worker, host RGBA8 output.
void BM_WholeNodeOneWorker(benchmark::State& state) {
    Setup& s = Setup::get();
    enterKernelFpMode();
    test::PackageBuilder p;
    p.code = s.code.bytes();
    std::vector<uint8_t> rec = test::PackageBuilder::node(41, uint8_t((kLog2 << 4) | kLog2), 0, {0});
    test::PackageBuilder::put32(rec, 4, s.code.offset(state.range(0)));
    p.nodes.push_back(rec);
    p.outputs.push_back({0, 1, 0, 0});
    p.inputReferenceCount = 0;
    test::AlignedBytes pkg(p.bytes());
    MorvaContext* ctx = nullptr;
    MorvaHandle* h = nullptr;
    MorvaHardResources hard{};
    for (uint32_t i = 1; i < 32; ++i) hard.workerExcluded[i] = 1;
    if (morvaContextInit(&ctx) != MorvaSuccess || morvaHandleInit(&h, ctx, pkg.data, pkg.size, &hard) != MorvaSuccess) {
        state.SkipWithError("no handle");
        return;
    }
    PackageRoutine routine = s.routine(s.code.offset(state.range(0)));
    double node = 0, plain = 0;
    for (auto _ : state) {
        uint32_t output = 0;
        auto t0 = Clock::now();
        morvaHandlePushOutputs(h, 0, &output, 1, nullptr);
        morvaHandleStart(h, 0);
        MorvaOutputResult r{};
        morvaHandleGetOutputs(h, 0, 0, 1, &r);
        morvaContextTextureRelease(ctx, &r);
        auto t1 = Clock::now();
        plainLoop(s, routine);
        auto t2 = Clock::now();
        node += std::chrono::duration<double, std::nano>(t1 - t0).count();
        plain += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    const double n = double(state.iterations()) * kPixels;
    state.counters["node_ns_px"] = node / n;
    state.counters["plain_ns_px"] = plain / n;
    state.counters["ratio"] = node / plain;
    morvaHandleRelease(h);
    morvaContextRelease(ctx);
}
BENCHMARK(BM_WholeNodeOneWorker)->Arg(0)->Arg(1)->Arg(2)->ArgName("routine")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morva

BENCHMARK_MAIN();
