// Making, holding and releasing images. Headers come from the context's scratch header pool; pixels
// come from the handle's image memory when a job first needs them.
#pragma once
#include <cstdint>

#include "engine/engine.h"
#include "engine/image.h"

namespace morva {

// A header of the given shape (formatByte: PixelFormat plus flags), no pixels yet, one reference.
// Null when the header pool cannot grow.
ImageBuffer* makeImage(EngineCore& core, uint32_t log2Width, uint32_t log2Height, uint32_t formatByte);

// The result image of a node from its record's first three bytes (type, size, format byte): each side
// clamped to 16..16384 pixels, L16 for even types and RGBA8 for odd ones, or L8 when the node type's
// decoded format selector is non-zero (`eightBit`). An L8 result is allocated and zero-filled at once,
// because kernel families without an L8 variant leave it untouched.
ImageBuffer* makeNodeImage(JobScope& scope, const uint8_t* record, bool eightBit);

// Gives the image pixel memory when it has none. False when the memory cannot be had.
bool ensureImageData(ImageMemory& mem, ImageBuffer* image);

// One more holder. Null and emptyImage are ignored.
void retainImage(ImageBuffer* image);
// One holder less; the last one returns owned pixels to their free list and the header to the
// scratch header pool. Null, emptyImage and a header already at 0 are ignored.
void releaseImage(EngineCore& core, ImageBuffer* image);

// Writes `value` to every pixel on the calling thread: the 32-bit value for RGBA8, its low 16 bits
// for L16. Images without pixels and other formats are left alone.
void fillImage(ImageBuffer* image, uint32_t value);
// The same fill shared among the workers in use (render thread only), for images of 1 MiB or more;
// smaller ones are filled on the calling thread. Returns when every pixel is written. Filling a new
// result is mostly the system's work of providing its fresh pages, which one thread does slowly.
void fillImageOnWorkers(JobScope& scope, ImageBuffer* image, uint32_t value);

// An 8 x 8 RGBA8 image (256 bytes) with its memory allocated at once; null on failure.
ImageBuffer* makeScratchTile(JobScope& scope);

}  // namespace morva
