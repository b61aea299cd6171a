// Speed-up of one compute-bound tile job over a 4096 x 4096 image as more workers share it, against
// one worker measured in the same run, alternately: a pure arithmetic kernel, and the bilinear
// affine resample of a colour and of a grey image (the colour one moves twice the bytes per pixel,
// so it is the first to feel the memory system).
#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "engine/fpmode.h"
#include "engine/images.h"
#include "engine/jobs.h"
#include "engine/resample.h"
#include "platform/platform.h"
#include "thread_crew.h"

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

enum class JobKind { Hash, AffineColour, AffineGrey };

struct BenchEngine {
    std::unique_ptr<EngineCore> core = std::make_unique<EngineCore>();
    ImageMemory memory{};
    uint8_t excluded[32] = {};
    JobScope scope{*core, memory, excluded};
    ImageBuffer* target = nullptr;
    ImageBuffer* colourTarget = nullptr;
    ImageBuffer* colourSource = nullptr;
    ImageBuffer* greySource = nullptr;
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
        greySource = makeImage(*core, Log2Side, Log2Side, FormatL16);
        ensureImageData(memory, greySource);
        auto* grey = reinterpret_cast<uint16_t*>(greySource->data);
        for (size_t i = 0; i < imageBytes(greySource) / 2; ++i) grey[i] = uint16_t(i * 2654435761u >> 17);
        // A rotation with a slight zoom: every target pixel takes a bilinear sample.
        affine = makeImage(*core, 3, 3, FormatRGBA8);
        ensureImageData(memory, affine);
        const float m[8] = {0.93f, 0.35f, 0.0f, 5.5f, -0.35f, 0.93f, 0.0f, 3.25f};
        std::memcpy(affine->data, m, sizeof m);
    }
    ~BenchEngine() {
        releaseImage(*core, affine);
        releaseImage(*core, greySource);
        releaseImage(*core, colourSource);
        releaseImage(*core, colourTarget);
        releaseImage(*core, target);
        imageMemoryRelease(memory);
        engineRelease(*core);
    }

    // What each job is: the hash kernel (a tile kernel that does not chain), or the engine's bilinear
    // affine resample (wrapping) of a colour or a grey image.
    struct Shape {
        uint32_t opcode;
        ImageBuffer *target, *source1, *source3;
        uint32_t options;
    };
    Shape shape(JobKind kind) const {
        if (kind == JobKind::Hash) return {0xB01, target, nullptr, nullptr, 0};
        if (kind == JobKind::AffineColour) return {0xF01, colourTarget, colourSource, affine, 4};
        return {0xF00, target, greySource, affine, 4};
    }

    // Seconds for one dispatch of the job on the first n workers.
    double run(uint32_t n, JobKind kind) {
        for (uint32_t i = 0; i < 32; ++i) excluded[i] = i < n ? 0 : 1;
        const Shape sh = shape(kind);
        uint64_t t0 = counterNow();
        KernelJob* job = newJob(*core, sh.opcode, sh.target, sh.source1, nullptr, sh.source3);
        job->jobOptions = sh.options;
        if (kind == JobKind::Hash) job->kernel = hashTileKernel;
        submitJob(scope, job);
        finishJobs(scope);
        return double(counterNow() - t0) / double(counterFrequency());
    }

    // The same job as a plain record for the crew, its prepare call made.
    std::unique_ptr<KernelJob> crewJob(JobKind kind) {
        const Shape sh = shape(kind);
        auto job = std::make_unique<KernelJob>();
        std::memset(job.get(), 0, sizeof(KernelJob));
        job->kernel = kind == JobKind::Hash ? hashTileKernel : kFamily15[sh.opcode & 0xFF].kernel;
        job->opcode = sh.opcode;
        job->target = sh.target;
        job->source1 = sh.source1;
        job->source3 = sh.source3;
        job->jobOptions = sh.options;
        KernelFrame prepare{};
        prepare.job = job.get();
        prepare.mode = ModePrepare;
        job->kernel(&prepare);
        return job;
    }
};

// The same kernel with no pool in between: n plain threads (the caller being one), each making the
// tile calls of an equal band of tile rows itself, woken together. Its speed-up over one thread is
// what the machine gives this kernel on n cores (shared caches, memory, clock), the ceiling for
// the pool's.
class KernelCrew {
public:
    KernelCrew(KernelJob* job, uint32_t n) : job_(job), n_(n) {}
    double run() { return crew_.run(); }

private:
    void share(uint32_t i) {
        KernelFrame& f = frames_[i];
        std::memset(&f, 0, sizeof f);
        f.job = job_;
        f.mode = ModeTile;
        const ImageBuffer* t = job_->target;
        const uint32_t cols = 1u << (t->log2Width - 4), rows = 1u << (t->log2Height - 4);
        for (uint32_t ty = rows * i / n_; ty < rows * (i + 1) / n_; ++ty)
            for (uint32_t tx = 0; tx < cols; ++tx) {
                f.tileX = tx;
                f.tileY = ty;
                f.targetTile = tileAddress(t, tx, ty);
                f.source1Tile = job_->source1 ? tileAddress(job_->source1, tx, ty) : nullptr;
                job_->kernel(&f);
            }
    }
    KernelJob* job_;
    uint32_t n_;
    std::unique_ptr<KernelFrame[]> frames_ = std::make_unique<KernelFrame[]>(32);
    bench::ThreadCrew crew_{n_, [this](uint32_t i) { share(i); }};  // last: its threads use the above
};

BenchEngine& engine() {
    static BenchEngine e;
    return e;
}

// Runs on n workers and on one alternate, so both see the same load on a shared machine; the
// speed-up compares the best run of each (the slow runs are other people's work).
void workers(benchmark::State& state, JobKind kind) {
    KernelFpScope fp;
    BenchEngine& e = engine();
    uint32_t n = uint32_t(state.range(0));
    e.run(n, kind);
    double best = 1e30, bestOne = 1e30;
    for (auto _ : state) {
        double s = e.run(n, kind);
        state.SetIterationTime(s);
        best = std::min(best, s);
        bestOne = std::min(bestOne, e.run(1, kind));
    }
    // The machine's own ceiling for this kernel on n cores, measured the same way.
    auto job = e.crewJob(kind);
    double crewBest = 1e30, crewOne = 1e30;
    {
        KernelCrew crew(job.get(), n), alone(job.get(), 1);
        for (int i = 0; i < 9; ++i) {
            crewBest = std::min(crewBest, crew.run());
            crewOne = std::min(crewOne, alone.run());
        }
    }
    state.counters["speedup"] = bestOne / best;
    state.counters["efficiency"] = bestOne / best / double(n);
    state.counters["crew_speedup"] = crewOne / crewBest;
    state.counters["vs_crew"] = (bestOne / best) / (crewOne / crewBest);
    state.counters["Mpix/s"] = double(1u << (2 * Log2Side)) / best * 1e-6;
}

void BM_TileJobWorkers(benchmark::State& state) { workers(state, JobKind::Hash); }
void BM_BilinearAffineWorkers(benchmark::State& state) { workers(state, JobKind::AffineColour); }
void BM_BilinearAffineGreyWorkers(benchmark::State& state) { workers(state, JobKind::AffineGrey); }

BENCHMARK(BM_TileJobWorkers)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BilinearAffineWorkers)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BilinearAffineGreyWorkers)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morva

BENCHMARK_MAIN();
