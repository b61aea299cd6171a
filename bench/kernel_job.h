// A kernel job for the benchmarks, run by hand over a share of its target so that one thread or
// several can each take a part, and the random sources the image benchmarks start from.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>

#include "support/kernel_runner.h"

namespace morva::bench {

// One job, its share `part` of `parts`: band calls over tile columns, tile calls over tile rows.
struct Job {
    std::unique_ptr<KernelJob> job;
    bool band;
    void prepare() {
        KernelFrame fr{};
        fr.job = job.get();
        fr.mode = ModePrepare;
        job->kernel(&fr);
    }
    void run(uint32_t part, uint32_t parts) const {
        KernelFrame fr{};
        fr.job = job.get();
        const uint32_t cols = test::tileCols(job->target), rows = test::tileRows(job->target);
        if (band) {
            fr.mode = ModeBand;
            fr.x0 = cols * part / parts;
            fr.x1 = cols * (part + 1) / parts;
            fr.y0 = 0;
            fr.y1 = rows;
            job->kernel(&fr);
            return;
        }
        fr.mode = ModeTile;
        for (uint32_t ty = rows * part / parts; ty < rows * (part + 1) / parts; ++ty)
            for (uint32_t tx = 0; tx < cols; ++tx) {
                fr.tileX = tx;
                fr.tileY = ty;
                fr.targetTile = tileAddress(job->target, tx, ty);
                fr.source1Tile = tileAddress(job->source1, tx, ty);
                fr.source2Tile = job->source2 ? tileAddress(job->source2, tx, ty) : nullptr;
                job->kernel(&fr);
            }
    }
    void runAll() const {
        run(0, 1);
        benchmark::ClobberMemory();
    }
};

// Random pixels from `rng`: 15-bit grey values, or any RGBA8 bytes.
inline void fillRandomSource(test::TestImage& img, std::mt19937& rng) {
    if (imageFormat(img.get()) == FormatL16) {
        auto* p = reinterpret_cast<uint16_t*>(img->data);
        for (size_t i = 0; i < img.bytes() / 2; ++i) p[i] = uint16_t(rng() & 0x7FFF);
    } else {
        for (size_t i = 0; i < img.bytes(); ++i) img->data[i] = uint8_t(rng());
    }
}

}  // namespace morva::bench
