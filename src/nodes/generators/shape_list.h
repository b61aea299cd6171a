// Shape list node (types 10 grey, 11 colour): solid, non-antialiased triangle strips from a small
// command list in the package, painted over a uniform or copied background. The background is made
// on the render thread; a tile kernel of family 24 builds a coverage mask per strip and tile and
// paints the covered pixels.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/image.h"
#include "engine/job.h"
#include "engine/registry.h"
#include "nodes/node_types.h"

namespace morva {

constexpr uint32_t kShapeListFamily = 24;
constexpr uint32_t OpShapeListGrey = 0x1801;
constexpr uint32_t OpShapeListColour = 0x1802;

// Commands of a shape list (the low byte of a command's first word).
enum ShapeCommand : uint32_t {
    ShapeEnd = 0,
    ShapeStrip = 1,    // word 1 = point count n, then n points of two floats (0..1 across the image)
    ShapeColour = 3,   // one word: bytes 1..3 are R, G, B (grey: byte 1)
    ShapeSkipFour = 5, // four words, ignored
    // any other code: ignored, 2 + 2 * (word 1) words long
};

// A point of a short list as the prepare call converts it once for all tiles: its 16.16 form and
// the bounding box (0..1 coordinates) of the triangle it closes, empty when that triangle has a NaN
// point or the point is one of the first two of its strip.
struct ShapeCachedPoint {
    int64_t X, Y;
    float minX, maxX, minY, maxY;
};
constexpr uint32_t ShapeCachePoints = 24;

// Parameter block of a family-24 job. The setup fills `list` and `bytes` (how much of the list lies
// inside the package; nothing past it is ever read); the prepare call the rest.
struct ShapeListParams {
    const uint8_t* list;
    uint64_t bytes;
    uint32_t ready;   // the target fits the variant and there is a list
    uint32_t cached;  // 1: every point of the list's strips is in `points`, in list order
    ShapeCachedPoint points[ShapeCachePoints];
};
static_assert(offsetof(ShapeListParams, list) == 0);
static_assert(sizeof(ShapeListParams) <= KernelParamBytes);

extern const KernelEntry kFamily24[4];
// The same variants as plain per-pixel scalar references.
extern const KernelEntry kFamily24Reference[4];

void shapeListPrepare(KernelFrame* f);

// ---- pieces both forms share (the geometry is in shape_list_walk.h) ------------------------------

// The paint value of a colour command for a grey (15-bit, (g << 7) | (g >> 1)) or colour
// (R, G, B from bytes 1..3, alpha 255) target.
uint32_t shapePaint(uint32_t command, bool colour);

// ---- node ---------------------------------------------------------------------------------------

struct ShapeListNodeParams {
    bool backgroundIsImage;   // record byte 3 bits 5 and 6 both set
    uint32_t backgroundNode;
    float background[4];      // R, G, B, A (grey: the value in every lane)
    const uint8_t* list;      // null when the record names a variable slot (byte 3 bit 4)
    uint64_t listBytes;       // bytes from the list to the end of the package
    uint32_t slot;            // the slot number, when byte 3 bit 4 is set
    bool fromSlot;
};

// Background fill words: grey g = trunc(clamp(v) * 32767 + 0.5) as g | g << 16; colour packs
// trunc(clamp(c) * 255 + 0.5) of R, G, B, A. clamp takes NaN and negatives to 0, values above 1 to 1.
uint32_t shapeBackgroundWord(const float colour[4], bool isColour);

extern const NodeTypeOps kShapeListOps;

}  // namespace morva
