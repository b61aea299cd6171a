#include "engine/ready_jobs.h"

#include <cstring>

#include "engine/images.h"
#include "engine/jobs.h"

namespace morva {

uint32_t planResample(uint32_t fromW, uint32_t fromH, uint32_t toW, uint32_t toH, uint32_t format,
                      ResampleStep* steps) {
    const uint32_t n = planResampleSteps(fromW, fromH, toW, toH, format, steps, MaxResampleSteps);
    return n < MaxResampleSteps ? n : MaxResampleSteps;
}

ImageBuffer* resampleTo(JobScope& scope, ImageBuffer* image, uint32_t log2Width, uint32_t log2Height,
                        uint32_t edgeWord, bool newImage) {
    EngineCore& core = scope.core;
    if (!image) return nullptr;
    bool sameSize = image->log2Width == log2Width && image->log2Height == log2Height;
    if (sameSize && !newImage) {
        retainImage(image);
        return image;
    }
    uint32_t format = imageFormat(image);
    ImageBuffer* result = makeImage(core, log2Width, log2Height, format);
    if (!result) {
        core.allocationFailed = true;
        return nullptr;
    }
    if (format != FormatL16 && format != FormatRGBA8) {
        // The step opcodes only exist for the two working formats; for any other format they would
        // name unrelated kernels. An empty image keeps stale memory from reaching anyone.
        if (ensureImageData(scope.memory, result)) memset(result->data, 0, imageBytes(result));
        else core.allocationFailed = true;
        return result;
    }
    if (sameSize) {
        KernelJob* job = newJob(core, format == FormatL16 ? OpTileCopyGrey : OpTileCopyColour, result, image);
        if (!job) core.allocationFailed = true;
        submitJob(scope, job);
        return result;
    }
    ResampleStep steps[MaxResampleSteps];
    uint32_t n = planResample(image->log2Width, image->log2Height, log2Width, log2Height, format, steps);
    ImageBuffer* current = image;
    for (uint32_t i = 0; i < n; ++i) {
        ImageBuffer* next = i + 1 == n ? result : makeImage(core, steps[i].log2Width, steps[i].log2Height, format);
        KernelJob* job = next ? newJob(core, steps[i].opcode, next, current) : nullptr;
        if (!job) {
            core.allocationFailed = true;
            if (next != result) releaseImage(core, next);
            break;
        }
        reinterpret_cast<uint32_t*>(job->params)[0] = edgeWord;
        submitJob(scope, job);
        // The jobs hold the intermediate now; our own reference goes once its reader is queued.
        if (current != image) releaseImage(core, current);
        current = next;
    }
    if (current != image && current != result) releaseImage(core, current);
    return result;
}

void convertPixels(JobScope& scope, ImageBuffer* target, ImageBuffer* source) {
    KernelJob* job = newJob(scope.core, 0x608, target, source);
    if (!job) scope.core.allocationFailed = true;
    submitJob(scope, job);
}

ImageBuffer* toHostForm(JobScope& scope, ImageBuffer* target, ImageBuffer* source) {
    EngineCore& core = scope.core;
    uint32_t format = imageFormat(source);
    if (!target) target = makeImage(core, source->log2Width, source->log2Height, format | HostFormFlag);
    if (!target) {
        core.allocationFailed = true;
        return nullptr;
    }
    KernelJob* job = newJob(core, 0x604 + format, target, source);
    if (!job) core.allocationFailed = true;
    submitJob(scope, job);
    return target;
}

}  // namespace morva
