// Shared helpers of the runtime core's tests: host allocation callbacks that count (and can be made
// to fail), an engine with its image memory, and small kernels whose results are easy to predict.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/engine.h"
#include "engine/images.h"
#include "engine/jobs.h"

namespace morva::test {

// The host's allocation slots carry no user pointer, so the counters are process-wide.
struct AllocCounters {
    static inline std::atomic<uint64_t> allocations{0};
    static inline std::atomic<uint64_t> frees{0};
    // Allocations left before every further one fails; negative means never fail.
    static inline std::atomic<int64_t> failAfter{-1};
};

inline void* countingAllocate(size_t size, size_t alignment) {
    if (AllocCounters::failAfter.load() == 0) return nullptr;
    if (AllocCounters::failAfter.load() > 0) --AllocCounters::failAfter;
    ++AllocCounters::allocations;
    void* p = nullptr;
    return posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment, size ? size : 1) == 0 ? p
                                                                                                          : nullptr;
}

inline void countingRelease(void* p) {
    if (p) ++AllocCounters::frees;
    free(p);
}

inline HostCallbacks countingCallbacks() {
    HostCallbacks cb{};
    cb.slot[SlotAllocate] = reinterpret_cast<void*>(&countingAllocate);
    cb.slot[SlotRelease] = reinterpret_cast<void*>(&countingRelease);
    return cb;
}

// A context's machinery and one handle's image memory, released in the context's order.
struct TestEngine {
    HostCallbacks callbacks = countingCallbacks();
    std::unique_ptr<EngineCore> core = std::make_unique<EngineCore>();
    ImageMemory memory{};
    uint8_t excluded[32] = {};
    JobScope scope{*core, memory, excluded};
    bool ok = false;

    explicit TestEngine(uint32_t workers) {
        AllocCounters::failAfter = -1;
        ok = engineInit(*core, &callbacks, workers) && imageMemoryInit(memory, &callbacks, core.get());
    }
    ~TestEngine() {
        AllocCounters::failAfter = -1;
        discardPendingBatch(*core);
        helpAndWait(core->workers);
        retireFinished(*core);
        imageMemoryRelease(memory);
        engineRelease(*core);
    }
    // Allows only the first n workers.
    void useWorkers(uint32_t n) {
        for (uint32_t i = 0; i < 32; ++i) excluded[i] = i < n ? 0 : 1;
    }
};

// Parameter words of the test kernels.
inline uint32_t& paramWord(KernelJob* job, int i) { return reinterpret_cast<uint32_t*>(job->params)[i]; }

// L16 tile kernels for chains: a generator, a per-pixel map of source 1 and a mix of sources 1 and 2.
inline void genTileKernel(KernelFrame* f) {
    if (f->mode != ModeTile) return;
    auto* t = reinterpret_cast<uint16_t*>(f->targetTile);
    uint32_t seed = paramWord(f->job, 0);
    for (uint32_t i = 0; i < 256; ++i) t[i] = uint16_t((f->tileX * 977 + f->tileY * 131 + i * 7 + seed) & 0x7FFF);
}

inline void mapTileKernel(KernelFrame* f) {
    if (f->mode != ModeTile) return;
    auto* t = reinterpret_cast<uint16_t*>(f->targetTile);
    auto* s = reinterpret_cast<const uint16_t*>(f->source1Tile);
    uint32_t mul = paramWord(f->job, 0), add = paramWord(f->job, 1);
    for (uint32_t i = 0; i < 256; ++i) t[i] = uint16_t((s[i] * mul + add) & 0x7FFF);
}

inline void mixTileKernel(KernelFrame* f) {
    if (f->mode != ModeTile) return;
    auto* t = reinterpret_cast<uint16_t*>(f->targetTile);
    auto* a = reinterpret_cast<const uint16_t*>(f->source1Tile);
    auto* b = reinterpret_cast<const uint16_t*>(f->source2Tile);
    for (uint32_t i = 0; i < 256; ++i) t[i] = uint16_t((a[i] ^ (b[i] * 3)) & 0x7FFF);
}

// Opcodes whose dispatch flags make tile kernels that may chain (family 7) or may not (family 11),
// and band kernels split by rows (family 23) or columns (family 1).
constexpr uint32_t ChainTileOp = 0x701;
constexpr uint32_t PlainTileOp = 0xB01;
constexpr uint32_t BandRowsOp = 0x1700;
constexpr uint32_t BandColumnsOp = 0x105;

inline KernelJob* testJob(TestEngine& e, uint32_t opcode, KernelFn fn, ImageBuffer* target,
                          ImageBuffer* s1 = nullptr, ImageBuffer* s2 = nullptr) {
    KernelJob* job = newJob(*e.core, opcode, target, s1, s2);
    job->kernel = fn;
    return job;
}

}  // namespace morva::test
