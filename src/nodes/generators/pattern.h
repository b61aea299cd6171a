// Pattern scatter node (types 8 grey, 9 colour): a tree of element records in the package places
// small patterns (built-in shapes or input images) over a background. Placed patterns become 64-byte
// drawing primitives collected per kind in pages; full pages go through the handle's band scheduler
// and are drawn by the family-12 kernels, one 16-column band at a time.
//
//   0x0C00 / 0x0C01  built-in shape, grey: add / max
//   0x0C02 / 0x0C03  built-in shape, colour: saturating add / alpha compositing
//   0x0C04 / 0x0C06  image, nearest sampling, grey / colour
//   0x0C07 / 0x0C09  image, bilinear sampling (reduced copy chosen by scale), grey / colour
//   variants 5 and 8 do nothing.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/registry.h"
#include "nodes/node_types.h"
#include "params/code_call.h"

struct MorvaHandle;

namespace morva {

extern const NodeTypeOps kPatternNodeOps;
void decodePattern(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec);
ImageBuffer* setupPattern(NodeContext& nc);

// Family 12: SSE2 kernels, and the same table built from the scalar references.
extern const KernelEntry kFamily12[10];
extern const KernelEntry kFamily12Scalar[10];

// Releases the handle's scheduler and its pages (handle release, or a budget that drops scratch
// memory). Nothing happens while a scatter node is running.
void releasePatternScratch(MorvaHandle* h);

// ---- decoded record ----

struct PatternParams {
    uint8_t wrap;            // bit 0 horizontal, bit 1 vertical
    uint8_t backgroundImage; // the background is an input image
    uint8_t clip;            // the clip window applies
    uint16_t imageCount;     // list B
    uint32_t listACount;
    float background[4];
    float roughness;
    float intensity;
    float canvas[4];         // x_min, x_max, y_min, y_max
    float window[4];
    uint32_t seed;
    uint32_t backgroundNode;
    uint32_t rootOffset;     // 0: nothing is scattered
    const uint8_t* listA;    // listACount node indices inside the record
    const uint8_t* listB;    // imageCount node indices inside the record
};

// ---- primitives ----

// One drawing primitive, exactly as pages hold it and kernels read it.
struct alignas(16) PatternPrimitive {
    float colour[4];
    int32_t x0, y0, x1, y1;      // 4-aligned start, inclusive end one less than a multiple of 4
    float ux, uy, zero, uStart;
    float vx, vy, e, vStart;
};
static_assert(sizeof(PatternPrimitive) == 64);

// Mapping of canvas units to output pixels for one node.
struct ScatterMapping {
    float xMin, yMin, dx, dy;        // canvas range origin and extent
    float perPixel[4];               // dx / W, -dx / W, dy / H, dy / H
    float window[4];                 // wrap window in output units: x0, x1, y0, y1
    float windowInv[2];              // 1 / width, 1 / height of the wrap window
    float clip[4];                   // clip window (canvas units mapped to output units) or unbounded
    uint32_t width, height;          // output pixels
    uint32_t wrap;                   // bit 0 horizontal, bit 1 vertical
};
void makeScatterMapping(ScatterMapping& m, const float canvas[4], const float window[4], bool clip,
                        uint32_t wrap, uint32_t width, uint32_t height);

// The rotation of the builder: cos and sin of 2 pi t by the constant-pool sine series.
void patternRotation(float lane10, float& cs, float& sn);
// Extents in canvas units (before the square size scales them).
void patternExtents(const float* block, float cs, float sn, float& ex, float& ey);

// Turns a pattern block (lanes 12, 13 absolute, lane 14 the square size, lane 15 1.0) into up to
// MaxPatternCopies primitives (wrap-around copies, row by row); returns how many.
constexpr uint32_t MaxPatternCopies = 16;
uint32_t buildPrimitiveList(const float* block, const ScatterMapping& m, PatternPrimitive* out);

// ---- shapes and kernels ----

// Shape value s(u, v) of built-in shape n (0..14) with parameter e, scalar reference; 0 for other n.
float shapeValueRef(uint32_t n, float u, float v, float e);
// Four lanes at once (SSE2); bit-identical to the reference.
void shapeValue4(uint32_t n, const float* u, const float* v, float e, float* out);

// A pattern image as the image kernels read it: the image and its reduced copies.
struct PatternImage {
    const ImageBuffer* levels[16];
    uint32_t levelCount;     // 1 + reduced copies
};

// Parameter block of a family-12 job: one page (or any run of primitives) and one band.
struct PatternDrawParams {
    const PatternPrimitive* first;
    const PatternPrimitive* end;
    uint32_t firstColumn;    // 16 k
    uint32_t endColumn;      // 16 k + 16
    uint32_t shape;          // built-in shape number
    uint32_t mode;           // descriptor bits 4..7
    const PatternImage* image;
};

// Kernel variant of a kind: built-in shape or image, its mode, grey or colour output.
uint32_t patternVariant(bool image, uint32_t mode, bool colour);

// Draws primitives [first, end) into one band of `target` on the calling thread through the
// registry table given (kFamily12 or kFamily12Scalar).
void drawPatternBand(const KernelEntry* table, uint32_t variant, ImageBuffer* target, const PatternDrawParams& p);

// ---- the element tree, as the pre-pass sees it ----

struct PatternTreeInfo {
    uint32_t height;         // largest number of quadrants on one path, minus one
    uint32_t shapeKinds;     // bit (shape * 2 + blend bit) per built-in kind that occurs
    uint32_t imageModes;     // bit per image mode 0..15 that occurs
    bool orderDependent;     // some pattern uses mode bit 4 (alpha compositing in colour outputs)
    bool truncated;          // the pre-pass met its nesting or visit limit
};
// Pre-pass over the tree at `rootOffset` inside the package [base, base + size).
PatternTreeInfo scanPatternTree(const uint8_t* base, size_t size, uint32_t rootOffset);

// Root intensity and level factor from roughness r and tree height h.
void levelIntensity(float roughness, uint32_t h, float& root, float& factor);

// Limits that keep malformed trees bounded in time and memory.
constexpr uint32_t PatternMaxNesting = 48;        // elements on one path (control elements included)
constexpr uint64_t PatternMaxVisits = 1ull << 24; // elements evaluated per node
constexpr uint32_t PatternMaxImages = 256;        // pattern images with bins; later ones are not drawn

// Seed recurrences.
constexpr uint32_t RepeatSeedMul = 1501704889u, RepeatSeedAdd = 14533u;
extern const uint32_t kQuadrantSeedMul[16];
extern const uint32_t kQuadrantSeedAdd[16];

}  // namespace morva
