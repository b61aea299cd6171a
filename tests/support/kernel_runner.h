// Test support: images with plain heap memory and a single-threaded way to run one kernel job over a
// whole target, so kernels can be tested without the worker pool.
#pragma once
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/image.h"
#include "engine/job.h"

namespace morva::test {

// An image whose pixels live in an aligned heap block owned by the test.
struct TestImage {
    ImageBuffer img{};
    TestImage(uint32_t log2W, uint32_t log2H, uint32_t format) {
        img.log2Width = uint8_t(log2W);
        img.log2Height = uint8_t(log2H);
        img.formatByte = uint8_t(format);
        img.refCount = 1;
        size_t bytes = imageBytes(format, log2W, log2H);
        img.data = static_cast<uint8_t*>(aligned_alloc(64, (bytes + 63) & ~size_t(63)));
        memset(img.data, 0, bytes);
    }
    ~TestImage() { free(img.data); }
    TestImage(const TestImage&) = delete;
    TestImage& operator=(const TestImage&) = delete;
    size_t bytes() const { return imageBytes(&img); }
    ImageBuffer* operator->() { return &img; }
    ImageBuffer* get() { return &img; }
};

inline uint32_t tileCols(const ImageBuffer* img) { return img->log2Width >= 4 ? 1u << (img->log2Width - 4) : 1; }
inline uint32_t tileRows(const ImageBuffer* img) { return img->log2Height >= 4 ? 1u << (img->log2Height - 4) : 1; }

// A job on the heap (KernelJob is large), sources defaulting to emptyImage-like nulls.
inline std::unique_ptr<KernelJob> makeTestJob(KernelFn fn, uint32_t opcode, ImageBuffer* target,
                                              ImageBuffer* s1 = nullptr, ImageBuffer* s2 = nullptr,
                                              ImageBuffer* s3 = nullptr) {
    auto job = std::make_unique<KernelJob>();
    memset(job.get(), 0, sizeof(KernelJob));
    job->kernel = fn;
    job->opcode = opcode;
    job->target = target;
    job->source1 = s1;
    job->source2 = s2;
    job->source3 = s3;
    return job;
}

inline uint8_t* tileOrNull(ImageBuffer* img, uint32_t tx, uint32_t ty) {
    return img && img->data ? tileAddress(img, tx, ty) : nullptr;
}

// Prepare call, then one tile call per tile of the target (rows outer, columns inner).
inline void runTiles(KernelJob* job) {
    auto frame = std::make_unique<KernelFrame>();
    memset(frame.get(), 0, sizeof(KernelFrame));
    frame->job = job;
    frame->mode = ModePrepare;
    job->kernel(frame.get());
    uint32_t cols = tileCols(job->target), rows = tileRows(job->target);
    frame->x0 = 0; frame->y0 = 0; frame->x1 = cols; frame->y1 = rows;
    for (uint32_t ty = 0; ty < rows; ++ty)
        for (uint32_t tx = 0; tx < cols; ++tx) {
            frame->mode = ModeTile;
            frame->tileX = tx;
            frame->tileY = ty;
            frame->targetTile = tileOrNull(job->target, tx, ty);
            frame->source1Tile = tileOrNull(job->source1, tx, ty);
            frame->source2Tile = tileOrNull(job->source2, tx, ty);
            frame->source3Tile = tileOrNull(job->source3, tx, ty);
            job->kernel(frame.get());
        }
}

// Prepare call, then band calls over the target's tile rectangle, cut into `parts` row bands.
inline void runBands(KernelJob* job, uint32_t parts = 1, bool byColumns = false) {
    auto frame = std::make_unique<KernelFrame>();
    memset(frame.get(), 0, sizeof(KernelFrame));
    frame->job = job;
    frame->mode = ModePrepare;
    job->kernel(frame.get());
    uint32_t cols = tileCols(job->target), rows = tileRows(job->target);
    uint32_t along = byColumns ? cols : rows;
    if (parts > along) parts = along;
    for (uint32_t p = 0; p < parts; ++p) {
        uint32_t a0 = along * p / parts, a1 = along * (p + 1) / parts;
        frame->mode = ModeBand;
        if (byColumns) { frame->x0 = a0; frame->x1 = a1; frame->y0 = 0; frame->y1 = rows; }
        else { frame->x0 = 0; frame->x1 = cols; frame->y0 = a0; frame->y1 = a1; }
        job->kernel(frame.get());
    }
}

}  // namespace morva::test
