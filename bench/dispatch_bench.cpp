// Speed-up of one compute-bound tile job over a 4096 x 4096 image as more workers share it, against
// one worker measured in the same run, alternately.
#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/engine.h"
#include "engine/fpmode.h"
#include "engine/images.h"
#include "engine/jobs.h"
#include "platform/platform.h"

namespace morva {
namespace {

constexpr uint32_t Log2Side = 12;
constexpr uint32_t PoolWorkers = 8;
constexpr int Rounds = 48;

// A per-pixel integer hash iterated many times: heavy arithmetic, one tile of memory traffic.
void hashTileKernel(KernelFrame* f) {
    if (f->mode != ModeTile) return;
    __m128i seed = _mm_set1_epi16(int16_t(f->tileX * 31 + f->tileY * 17));
    const __m128i mul = _mm_set1_epi16(0x2C1B), add = _mm_set1_epi16(0x3A7F), mask = _mm_set1_epi16(0x7FFF);
    auto* t = reinterpret_cast<__m128i*>(f->targetTile);
    for (int v = 0; v < 32; ++v) {
        __m128i x = _mm_add_epi16(seed, _mm_set1_epi16(int16_t(v * 8)));
        for (int r = 0; r < Rounds; ++r) {
            x = _mm_add_epi16(_mm_mullo_epi16(x, mul), add);
            x = _mm_xor_si128(x, _mm_srli_epi16(x, 7));
        }
        _mm_store_si128(t + v, _mm_and_si128(x, mask));
    }
}

struct BenchEngine {
    std::unique_ptr<EngineCore> core = std::make_unique<EngineCore>();
    ImageMemory memory{};
    uint8_t excluded[32] = {};
    JobScope scope{*core, memory, excluded};
    ImageBuffer* target = nullptr;
    ImageBuffer* colourTarget = nullptr;
    ImageBuffer* colourSource = nullptr;
    ImageBuffer* affine = nullptr;

    BenchEngine() {
        engineInit(*core, nullptr, PoolWorkers);
        imageMemoryInit(memory, nullptr, core.get());
        target = makeImage(*core, Log2Side, Log2Side, FormatL16);
        ensureImageData(memory, target);
        colourTarget = makeImage(*core, Log2Side, Log2Side, FormatRGBA8);
        colourSource = makeImage(*core, Log2Side, Log2Side, FormatRGBA8);
        ensureImageData(memory, colourTarget);
        ensureImageData(memory, colourSource);
        for (size_t i = 0; i < imageBytes(colourSource); ++i) colourSource->data[i] = uint8_t(i * 2654435761u >> 13);
        // A rotation with a slight zoom: every target pixel takes a bilinear sample.
        affine = makeImage(*core, 3, 3, FormatRGBA8);
        ensureImageData(memory, affine);
        const float m[8] = {0.93f, 0.35f, 0.0f, 5.5f, -0.35f, 0.93f, 0.0f, 3.25f};
        std::memcpy(affine->data, m, sizeof m);
    }
    ~BenchEngine() {
        releaseImage(*core, affine);
        releaseImage(*core, colourSource);
        releaseImage(*core, colourTarget);
        releaseImage(*core, target);
        imageMemoryRelease(memory);
        engineRelease(*core);
    }

    // Seconds for one dispatch of the job on the first n workers: the hash kernel, or (affine) the
    // engine's bilinear affine resample of a colour image.
    double run(uint32_t n, bool affineJob) {
        for (uint32_t i = 0; i < 32; ++i) excluded[i] = i < n ? 0 : 1;
        uint64_t t0 = counterNow();
        KernelJob* job;
        if (affineJob) {
            job = newJob(*core, 0xF01, colourTarget, colourSource, nullptr, affine);
            job->jobOptions = 4;  // bilinear, wrapping
        } else {
            job = newJob(*core, 0xB01, target); // a tile kernel that does not chain
            job->kernel = hashTileKernel;
        }
        submitJob(scope, job);
        finishJobs(scope);
        return double(counterNow() - t0) / double(counterFrequency());
    }

};

BenchEngine& engine() {
    static BenchEngine e;
    return e;
}

// Runs on n workers and on one alternate, so both see the same load on a shared machine; the
// speed-up compares the best run of each (the slow runs are other people's work).
void workers(benchmark::State& state, bool affineJob) {
    KernelFpScope fp;
    BenchEngine& e = engine();
    uint32_t n = uint32_t(state.range(0));
    e.run(n, affineJob);
    double best = 1e30, bestOne = 1e30;
    for (auto _ : state) {
        double s = e.run(n, affineJob);
        state.SetIterationTime(s);
        best = std::min(best, s);
        bestOne = std::min(bestOne, e.run(1, affineJob));
    }
    state.counters["speedup"] = bestOne / best;
    state.counters["efficiency"] = bestOne / best / double(n);
    state.counters["Mpix/s"] = double(1u << (2 * Log2Side)) / best * 1e-6;
}

void BM_TileJobWorkers(benchmark::State& state) { workers(state, false); }
void BM_BilinearAffineWorkers(benchmark::State& state) { workers(state, true); }

BENCHMARK(BM_TileJobWorkers)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BilinearAffineWorkers)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morva

BENCHMARK_MAIN();
