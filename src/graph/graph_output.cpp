// Delivering a node result to the host: its host format, block compression and every mip level,
// into one buffer of the engine's or into per-level buffers the host supplies.
#include <algorithm>
#include <cstring>

#include "engine/images.h"
#include "engine/jobs.h"
#include "engine/ready_jobs.h"
#include "graph/graph.h"
#include "state/context.h"

namespace morva {

namespace {

struct HostFormat {
    uint32_t unitBytes;
    uint32_t pixelFormat;
    uint32_t bcOpcode;  // 0 for uncompressed formats
};

HostFormat hostFormatFor(uint32_t code) {
    switch (code & ~0x20u) {
    case 1: return {8, FormatBC1, 0x500};
    case 5: case 9: return {16, FormatBC2, 0x501};
    case 13: case 17: return {16, FormatBC3, 0x502};
    case 25: return {8, FormatBC4, 0x503};
    case 21: return {16, FormatBC5, 0x504};
    case 12: return {1, FormatL8, 0};
    case 28: return {2, FormatL16, 0};
    case 92: return {2, FormatL16F, 0};
    case 76: return {4, FormatL32F, 0};
    case 16: return {8, FormatRGBA16, 0};
    case 80: return {8, FormatRGBA16F, 0};
    case 64: return {16, FormatRGBA32F, 0};
    default: return {4, FormatRGBA8, 0};
    }
}

struct Level {
    uint32_t w, h;       // log2 size
    uint32_t pitch;      // row pitch in bytes at the destination
    uint32_t rows;
    size_t bytes;
};

Level levelShape(const ImageBuffer* img, uint32_t k, uint32_t unit, uint32_t s) {
    Level l;
    l.w = img->log2Width - std::min<uint32_t>(img->log2Width, k);
    l.h = img->log2Height - std::min<uint32_t>(img->log2Height, k);
    uint32_t across = 1u << (l.w - std::min(l.w, s));
    l.rows = 1u << (l.h - std::min(l.h, s));
    l.pitch = unit * across;
    l.bytes = size_t(l.pitch) * l.rows;
    return l;
}

// The next level's source when its level image is padded: one bilinear affine step halving each
// side that still has more than one pixel, into an image of at least 16 x 16.
ImageBuffer* paddedStep(JobScope& scope, ImageBuffer* prev, const ImageBuffer* level0, uint32_t k, uint32_t w,
                        uint32_t h) {
    EngineCore& core = scope.core;
    uint32_t format = imageFormat(prev);
    ImageBuffer* next = makeImage(core, std::max(w, 4u), std::max(h, 4u), format);
    ImageBuffer* factors = makeScratchTile(scope);
    if (!next || !factors) {
        releaseImage(core, next);
        releaseImage(core, factors);
        return nullptr;
    }
    memset(factors->data, 0, 256);
    float sx = level0->log2Width < k ? 1.0f : 2.0f, sy = level0->log2Height < k ? 1.0f : 2.0f;
    memcpy(factors->data + 0, &sx, 4);
    memcpy(factors->data + 20, &sy, 4);
    KernelJob* job = newJob(core, 0xF00 + format - 1, next, prev, nullptr, factors);
    releaseImage(core, factors);
    if (!job) {
        releaseImage(core, next);
        return nullptr;
    }
    job->jobOptions = 4;
    submitJob(scope, job);
    return next;
}

}  // namespace

bool convertOutput(MorvaHandle* h, OutputRequest* r, ImageBuffer* image, uint32_t outputIndex, OutputResult& out) {
    JobScope scope = jobScope(h);
    EngineCore& core = scope.core;
    const HostCallbacks& cb = h->context->callbacks;
    uint32_t formatWord = rd16(outputEntry(h->view, outputIndex) + 4);
    uint32_t code = (formatWord >> 4) & 0xFFF;
    HostFormat hf = hostFormatFor(code);
    // One rule gives both the buffer's size and its layout: 4 x 4 blocks exactly when the code is a
    // block format. (The format word's bits 4..5 are set for unknown codes too, such as 2, which are
    // delivered as RGBA8 pixels.)
    bool block = hf.bcOpcode != 0;
    uint32_t s = block ? 2 : 0;
    uint32_t levels = formatWord & 0xF;
    if (levels == 0) levels = std::max<uint32_t>(image->log2Width, image->log2Height) + 1;

    retainImage(image);
    ImageBuffer* source = image;
    if (block && imageFormat(image) != FormatRGBA8) {
        ImageBuffer* rgba = makeImage(core, image->log2Width, image->log2Height, FormatRGBA8);
        if (!rgba) {
            releaseImage(core, image);
            return false;
        }
        convertPixels(scope, rgba, image);
        releaseImage(core, image);
        source = rgba;
    }

    auto levelBuffer = reinterpret_cast<MorvaOutputLevelBufferFn>(cb.slot[SlotOutputLevelBuffer]);
    bool hostBuffers = levelBuffer != nullptr;
    uint8_t* chain = nullptr;
    size_t levelOffset = 0;  // where level k lies in a chain the engine allocates
    bool ok = true;
    ImageBuffer* levelSource = source;
    retainImage(levelSource);
    uint32_t produced = 0;

    for (uint32_t k = 0; k < levels && ok; ++k) {
        Level l = levelShape(image, k, hf.unitBytes, s);
        uint32_t pitch = l.pitch;
        uint8_t* dest = nullptr;
        if (hostBuffers) {
            dest = static_cast<uint8_t*>(levelBuffer(h, r->userData, outputIndex, k, &pitch, l.bytes, 16));
            if (!dest) hostBuffers = false;  // from here on the engine allocates the whole result
        }
        if (!dest) {
            if (!chain) {
                size_t total = 0;
                for (uint32_t j = 0; j < levels; ++j) total += levelShape(image, j, hf.unitBytes, s).bytes;
                chain = static_cast<uint8_t*>(memAlloc(cb, total, 64));
                if (!chain) {
                    ok = false;
                    break;
                }
            }
            dest = chain + levelOffset;
            pitch = l.pitch;
        }
        levelOffset += l.bytes;

        // The level's source: level 0 is the image, later levels are made from the previous one.
        bool padded = !(l.w > 3 && l.h > 3 && pitch == l.pitch);
        if (k > 0) {
            ImageBuffer* next = padded ? paddedStep(scope, levelSource, image, k, l.w, l.h)
                                       : resampleTo(scope, levelSource, l.w, l.h, 0);
            releaseImage(core, levelSource);
            levelSource = next;
            if (!levelSource) {
                ok = false;
                break;
            }
        }
        uint32_t resultFormat = hf.pixelFormat | HostFormFlag;
        ImageBuffer* levelImage = padded ? makeImage(core, std::max(l.w, 4u), std::max(l.h, 4u), resultFormat)
                                         : makeImage(core, l.w, l.h, resultFormat);
        if (!levelImage) {
            ok = false;
            break;
        }
        if (!padded) levelImage->data = dest;  // written in place, not owned
        uint32_t sourceFormat = imageFormat(levelSource);
        if (!hf.bcOpcode && sourceFormat != FormatL16 && sourceFormat != FormatRGBA8) {
            // No kernel brings such a result (an 8-bit one, always zero) to host form: the level
            // is delivered as zeros rather than as whatever the buffer held.
            for (uint32_t y = 0; y < l.rows; ++y) memset(dest + size_t(y) * pitch, 0, l.pitch);
            releaseImage(core, levelImage);
            ++produced;
            continue;
        }
        if (hf.bcOpcode) {
            if (KernelJob* job = newJob(core, hf.bcOpcode, levelImage, levelSource)) submitJob(scope, job);
            else ok = false;
        } else if (imageFormat(levelSource) == hf.pixelFormat) {
            toHostForm(scope, levelImage, levelSource);
        } else {
            ImageBuffer* host = toHostForm(scope, nullptr, levelSource);
            if (host) {
                convertPixels(scope, levelImage, host);
                releaseImage(core, host);
            } else {
                ok = false;
            }
        }
        if (padded) {
            finishJobs(scope);
            if (levelImage->data) {
                uint32_t stride = hf.unitBytes * ((1u << std::max(l.w, 4u)) >> s);
                for (uint32_t y = 0; y < l.rows; ++y)
                    memcpy(dest + size_t(y) * pitch, levelImage->data + size_t(y) * stride, l.pitch);
            } else {
                ok = false;
            }
        }
        releaseImage(core, levelImage);
        if (ok) ++produced;
    }
    releaseImage(core, levelSource);
    releaseImage(core, source);
    finishJobs(scope);
    if (core.allocationFailed) {
        core.allocationFailed = false;
        ok = false;
    }
    if (!ok) {
        memFree(cb, chain);
        return false;
    }
    out.buffer = chain;
    out.width = uint16_t(1u << image->log2Width);
    out.height = uint16_t(1u << image->log2Height);
    // The record holds 8 bits of the code: a code above 255, which names no format, is reported as
    // RGBA8 (0), the way it is delivered, so a host never reads the buffer as another format.
    out.outputFormat = uint8_t(code <= 0xFF ? code : 0);
    bool grey = hf.pixelFormat == FormatL8 || hf.pixelFormat == FormatL16 || hf.pixelFormat == FormatL16F ||
                hf.pixelFormat == FormatL32F;
    out.channelOrder = (grey || block) ? 0 : 0xE4;
    out.mipmapCount = uint8_t(produced);
    return true;
}

}  // namespace morva
