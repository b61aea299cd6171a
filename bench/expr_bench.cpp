// Cost of one call of a compiled routine against the same function written in C++ and compiled by
// the host compiler, both called the way the per-pixel loop calls package code: through a pointer,
// with the constant pool and a call block, the pixel position in VariableArea slots 8 and 9.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "expr/compiler.h"
#include "params/code_call.h"
#include "platform/platform.h"

namespace {

using namespace morva;
using namespace morva::authoring;

// The prelude's gradient fbm, written as a C++ programmer would.
inline uint32_t hashp(uint32_t hx, uint32_t hy) {
    uint32_t h = hx + hy + 0xC7C1u;
    h = (h ^ (h >> 16)) * 0x3E1BD4C1u;
    return h ^ (h >> 15);
}
inline int32_t celli(float x) {
    const int32_t i = int32_t(x);
    return x < float(i) ? i - 1 : i;
}
inline float fade(float t) { return t * t * (3.0f - 2.0f * t); }
inline float mixf(float a, float b, float t) { return a + (b - a) * t; }
inline float grad(uint32_t h, float dx, float dy) {
    const float gx = (h & 1) ? -dx : dx, gy = (h & 2) ? -dy : dy;
    return (h & 4) ? 1.4142135f * ((h & 8) ? gy : gx) : gx + gy;
}
inline float gradient(float x, float y) {
    const int32_t ix = celli(x), iy = celli(y);
    const uint32_t hx = uint32_t(ix) * 0x4937573Bu, hy = uint32_t(iy) * 0x5AD7FCD1u;
    const uint32_t hx1 = hx + 0x4937573Bu, hy1 = hy + 0x5AD7FCD1u;
    const float dx = x - float(ix), dy = y - float(iy), u = fade(dx), v = fade(dy);
    const float a = grad(hashp(hx, hy), dx, dy), b = grad(hashp(hx1, hy), dx - 1, dy);
    const float c = grad(hashp(hx, hy1), dx, dy - 1), d = grad(hashp(hx1, hy1), dx - 1, dy - 1);
    return 0.70710677f * mixf(mixf(a, b, u), mixf(c, d, u), v);
}
__attribute__((ms_abi, noinline)) void cppFbm(const void*, void* callBlock) noexcept {
    CallBlock* cb = static_cast<CallBlock*>(callBlock);
    const float* slots = static_cast<const float*>(cb->variables);
    const float x = slots[SlotPixelX] * 4.0f, y = slots[SlotPixelY] * 4.0f;
    float sum = gradient(x, y), norm = 1, f = 2, a = 0.5f;
    for (int i = 1; i < 5; ++i) {
        sum += a * gradient(x * f + float(i) * 19.19f, y * f + float(i) * 7.31f);
        norm += a;
        f *= 2;
        a *= 0.5f;
    }
    const float r = 0.5f + 0.5f * sum / norm;
    std::memcpy(cb->result, &r, 4);
}

struct Setup {
    ExecPages pages{};
    alignas(16) uint32_t constants[64 * 4] = {};
    alignas(64) uint8_t variables[64 * 4 + 256] = {};
    CallBlock call{};
    explicit Setup(CpuLevel level = CpuLevel::Sse2) {
        ProgramContext ctx;
        addNodeSizeNames(ctx);
        addPixelNames(ctx);
        ConstantTable table;
        CompiledRoutine r = compileRoutine("fbm(x * 4, y * 4, 5)", {"bench", 1, 1}, ctx, table, level);
        for (size_t i = 0; i < table.rows().size() && i < 64; ++i) std::memcpy(constants + 4 * i, table.rows()[i].data(), 16);
        execPagesCreate(pages, r.code.data(), r.code.size());
        initVariableArea(variables, nullptr, 0);
        call.constants = constants;
        call.variables = variables;
    }
    ~Setup() { execPagesRelease(pages); }
};

void run(benchmark::State& state, PackageRoutine routine, Setup& s) {
    float x = 0.01f, y = 0.37f;
    for (auto _ : state) {
        std::memcpy(s.variables + 4 * SlotPixelX, &x, 4);
        std::memcpy(s.variables + 4 * SlotPixelY, &y, 4);
        routine(&kConstantPool, &s.call);
        benchmark::DoNotOptimize(s.call.result[0]);
        x += 0.0009765625f;
        if (x > 1.0f) { x = 0.0f; y += 0.0009765625f; }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_EmittedFbm5(benchmark::State& state) {
    static Setup s;
    run(state, reinterpret_cast<PackageRoutine>(s.pages.base), s);
}
// The same program at SSE4.1 (blends, rounding, pmulld), where the processor has it.
void BM_EmittedFbm5Sse41(benchmark::State& state) {
    if (!(cpuFeatures() & CpuSse41)) {
        state.SkipWithError("no SSE4.1");
        return;
    }
    static Setup s(CpuLevel::Sse41);
    run(state, reinterpret_cast<PackageRoutine>(s.pages.base), s);
}
void BM_CppFbm5(benchmark::State& state) {
    static Setup s;
    run(state, cppFbm, s);
}
BENCHMARK(BM_EmittedFbm5);
BENCHMARK(BM_EmittedFbm5Sse41);
BENCHMARK(BM_CppFbm5);

}  // namespace

BENCHMARK_MAIN();
