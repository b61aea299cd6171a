#include "engine/images.h"

#include <cstring>

#include "engine/jobs.h"
#include "engine/worker_pool.h"

namespace morva {

ImageBuffer emptyImage = {nullptr, 0, 0, 0, 0, 0};

ImageBuffer* makeImage(EngineCore& core, uint32_t log2Width, uint32_t log2Height, uint32_t formatByte) {
    auto* img = static_cast<ImageBuffer*>(poolTake(core.scratchImagePool));
    if (!img) return nullptr;
    img->data = nullptr;
    img->ownsData = 0;
    img->log2Width = uint8_t(log2Width);
    img->log2Height = uint8_t(log2Height);
    img->formatByte = uint8_t(formatByte);
    img->refCount = 1;
    return img;
}

static uint32_t clampSide(uint32_t log2) { return log2 < 4 ? 4 : log2 > 14 ? 14 : log2; }

ImageBuffer* makeNodeImage(JobScope& scope, const uint8_t* record, bool eightBit) {
    uint32_t type = record[0] & 0x7F;
    uint32_t w = clampSide(record[1] >> 4), h = clampSide(record[1] & 15);
    uint32_t format = eightBit ? FormatL8 : (type & 1) ? FormatRGBA8 : FormatL16;
    ImageBuffer* img = makeImage(scope.core, w, h, format);
    if (img && format == FormatL8 && ensureImageData(scope.memory, img)) memset(img->data, 0, imageBytes(img));
    return img;
}

bool ensureImageData(ImageMemory& mem, ImageBuffer* image) {
    if (!image || image == &emptyImage) return false;
    if (image->data) return true;
    void* p = imageAlloc(mem, imageBytes(image));
    if (!p) return false;
    image->data = static_cast<uint8_t*>(p);
    image->ownsData = 1;
    return true;
}

void retainImage(ImageBuffer* image) {
    if (image && image != &emptyImage) ++image->refCount;
}

void releaseImage(EngineCore& core, ImageBuffer* image) {
    if (!image || image == &emptyImage || image->refCount == 0) return;
    if (--image->refCount) return;
    if (image->ownsData && image->data) {
        imageFree(image->data);
        image->data = nullptr;
        image->ownsData = 0;
    }
    poolGive(core.scratchImagePool, image);
}

void fillImage(ImageBuffer* image, uint32_t value) {
    if (!image || !image->data) return;
    size_t pixels = size_t(1) << (image->log2Width + image->log2Height);
    switch (imageFormat(image)) {
    case FormatRGBA8: {
        auto* p = reinterpret_cast<uint32_t*>(image->data);
        for (size_t i = 0; i < pixels; ++i) p[i] = value;
        break;
    }
    case FormatL16: {
        auto* p = reinterpret_cast<uint16_t*>(image->data);
        for (size_t i = 0; i < pixels; ++i) p[i] = uint16_t(value);
        break;
    }
    default:
        break;
    }
}

namespace {

// One worker's part of a fill: 32-bit words.
struct FillPart {
    uint32_t* begin;
    size_t words;
    uint32_t word;
};

void fillWords(const FillPart& part) {
    for (size_t i = 0; i < part.words; ++i) part.begin[i] = part.word;
}

void runFillPart(WorkItem* item, KernelFrame*) { fillWords(*static_cast<const FillPart*>(item->taskArg)); }

}  // namespace

void fillImageOnWorkers(JobScope& scope, ImageBuffer* image, uint32_t value) {
    if (!image || !image->data) return;
    const uint32_t format = imageFormat(image);
    if (format != FormatRGBA8 && format != FormatL16) return;
    WorkerPool& pool = scope.core.workers;
    uint32_t n = workersInUse(scope.workerExcluded, pool.count);
    if (n > pool.count) n = pool.count;
    const size_t bytes = imageBytes(image);
    if (n <= 1 || bytes < (size_t(1) << 20)) {
        fillImage(image, value);
        return;
    }
    // Two L16 pixels a word. Parts are whole 4 KiB pages, the last one takes the rest.
    const uint32_t word = format == FormatRGBA8 ? value : (value & 0xFFFF) * 0x10001u;
    const size_t words = bytes / 4, pageWords = 1024;
    const size_t perPart = (words / n + pageWords - 1) / pageWords * pageWords;
    FillPart parts[MaxWorkers];
    uint32_t used = 0;
    for (size_t at = 0; at < words && used < n; ++used, at += perPart) {
        const size_t count = used + 1 == n || at + perPart > words ? words - at : perPart;
        parts[used] = FillPart{reinterpret_cast<uint32_t*>(image->data) + at, count, word};
    }
    for (uint32_t i = 0; i < used; ++i)
        if (!queueWorkerTask(pool, i, runFillPart, &parts[i])) fillWords(parts[i]);
    helpAndWait(pool);
}

ImageBuffer* makeScratchTile(JobScope& scope) {
    ImageBuffer* img = makeImage(scope.core, 3, 3, FormatRGBA8);
    if (img && !ensureImageData(scope.memory, img)) {
        releaseImage(scope.core, img);
        return nullptr;
    }
    return img;
}

}  // namespace morva
