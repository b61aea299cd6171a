// Ready-made jobs: bringing an image to another size by halving and doubling steps, a same-size copy,
// format conversion and the change to host form.
#pragma once
#include <cstdint>

#include "engine/engine.h"
#include "engine/resample.h"

namespace morva {

// Longest plan: 2 x 31 single-axis steps.
constexpr uint32_t MaxResampleSteps = 64;

// The steps from (fromW, fromH) to (toW, toH) for format 1 (L16) or 2 (RGBA8): an axis that must
// shrink always steps; an axis grows only when none shrinks, and of two growing axes the one with
// more growth left steps alone until both are equal (planResampleSteps). Returns the number of steps
// written.
uint32_t planResample(uint32_t fromW, uint32_t fromH, uint32_t toW, uint32_t toH, uint32_t format,
                      ResampleStep* steps);

// The image at log2 size (log2Width, log2Height). Same size and no `newImage`: the image itself with
// one more reference. Otherwise a new image (the image's pixel format, host-form flag dropped) fed by
// a chain of step jobs with params word 0 = `edgeWord` (bit 0: no horizontal wrap, bit 1: no
// vertical wrap), or by one copy job when only a new image of the same size is wanted. Formats
// without resampling kernels (anything but L16 and RGBA8) get a zero-filled image of the requested
// size. The caller owns one reference to the result; null when no header could be made.
ImageBuffer* resampleTo(JobScope& scope, ImageBuffer* image, uint32_t log2Width, uint32_t log2Height,
                        uint32_t edgeWord = 3, bool newImage = false);

// Format conversion job (0x608) from source into target.
void convertPixels(JobScope& scope, ImageBuffer* target, ImageBuffer* source);

// Job 0x604 + source format into `target`, or into a new host-form header of the source's size and
// format when `target` is null (the caller then owns its reference). Returns the target.
ImageBuffer* toHostForm(JobScope& scope, ImageBuffer* target, ImageBuffer* source);

}  // namespace morva
