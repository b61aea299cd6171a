// Transform node (types 4 grey, 5 colour): its input mapped through a 2 x 2 matrix and an offset about
// the image centre, wrapping or showing a background per axis, with nearest or bilinear sampling and
// a pre-filtering pyramid when the mapping minifies. The plan below is plain arithmetic on the decoded
// fields, kept apart from the setup so that the numbers can be checked without building jobs.
#pragma once
#include <cstdint>

#include "nodes/node_types.h"

namespace morva {

// Record bits of byte 3 and byte 4 the decoder gives a name.
enum : uint32_t {
    TransformLevelComputed = 30,  // byte 4 bits 0..4: lane 0 of a routine
    TransformLevelAutomatic = 31, // byte 4 bits 0..4: from the matrix and the sizes
    TransformMaxLevel = 15,       // an automatic level never exceeds this
    TransformBilinearOption = 4,  // jobOptions bit of the resampler: bilinear taps
};

// Node type ops of the transform.
extern const NodeTypeOps kTransformOps;

// ---- classification ---------------------------------------------------------------------------

// Lossless: no offset and a matrix that only flips axes or swaps them (diag or anti-diag of +-1).
// Identity: lossless with the unit matrix.
struct TransformClass {
    bool lossless;
    bool identity;
};
TransformClass classifyTransform(const float matrix[4], const float offset[2]);

// Every matrix and offset component is a finite number: the setup renders nothing else.
bool transformFinite(const float matrix[4], const float offset[2]);

// ---- the pieces of the plan ------------------------------------------------------------------------

// The rounded log2 of the larger source step per target pixel, 0..15, for an input of log2 size
// (wi, hi) mapped to an output of (wo, ho).
uint32_t automaticPyramidLevel(const float matrix[4], uint32_t wi, uint32_t hi, uint32_t wo, uint32_t ho);

// How the input is pre-filtered for pyramid level `level` (already capped by max(wi, hi)): `halvings`
// exact 1/2 steps in both axes, then `filterSteps` same-size bilinear passes that each halve the
// content along the axes of `stepX` / `stepY` flags (bit k = pass k halves that axis); the final
// mapping scales its source coordinates by (scaleX, scaleY).
struct PyramidPlan {
    uint32_t level;
    uint32_t halvings;
    uint32_t filterSteps;
    uint32_t stepX, stepY; // bit i: pass i halves this axis
    float scaleX, scaleY;
};
PyramidPlan planPyramid(uint32_t level, uint32_t wi, uint32_t hi);

// The final mapping from an image of log2 size (wv, hv), scaled by (scaleX, scaleY), to the output of
// (wo, ho): the affine coefficients, the options of the job (wrap bits `noWrap`, bilinear bit 4 when
// requested and not provably exact), and the translation that replaces it when both axes wrap, the
// sampling is nearest, the matrix is the unit one and the shift is whole tiles.
struct FinalMapping {
    float ax, bx, tx; // source x = ax (x + 1/2) + bx (y + 1/2) + tx
    float ay, by, ty; // source y = ay (x + 1/2) + by (y + 1/2) + ty
    uint32_t options;
    bool translate;
    int32_t dx, dy;
};
FinalMapping planFinalMapping(const float matrix[4], const float offset[2], uint32_t wv, uint32_t hv, float scaleX,
                              float scaleY, uint32_t wo, uint32_t ho, uint32_t noWrap, bool bilinear);

// params word 0 of the resampling jobs: RGBA8 bytes trunc(c x 255), or for L16 trunc(R x 32767) in
// both halves. Components are clamped to 0..1 first (NaN counts as 0), so a wild background cannot
// spill into the next channel.
uint32_t transformBackgroundWord(const float background[4], uint32_t format);

// True when the plan takes the resize path (a flip or quarter turn to another size, bilinear, the
// automatic level): x2 / 1/2 steps instead of a filtered resample.
bool transformUsesResize(const TransformParams& t, TransformClass c, uint32_t wi, uint32_t hi, uint32_t wo,
                         uint32_t ho);

}  // namespace morva
