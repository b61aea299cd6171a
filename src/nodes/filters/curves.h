// Curves node (types 44 grey, 45 colour): tones remapped through user curves of cubic Bezier
// segments. The setup evaluates the curves into a lookup table on the render thread; one tile kernel
// of family 28 applies it: 0x1C00 colour (256 entries of R, G, B, A bytes), 0x1C01 grey (1024
// entries, interpolated).
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/image.h"
#include "engine/job.h"
#include "engine/registry.h"

namespace morva {

constexpr uint32_t OpCurvesColour = 0x1C00;
constexpr uint32_t OpCurvesGrey = 0x1C01;

constexpr uint32_t CurveGreyEntries = 1024;
constexpr uint32_t CurveColourEntries = 256;

// One curve point: position, then the in-handle and out-handle (six floats, 24 bytes, the layout of
// the package's curve data).
struct CurvePoint {
    float x, y, inX, inY, outX, outY;
};
constexpr size_t CurvePointBytes = 24;
static_assert(sizeof(CurvePoint) == CurvePointBytes);

// A curve's points where they lie (package bytes need not be aligned): `count` points of 24 bytes.
struct CurveRef {
    const uint8_t* points;
    uint32_t count;
};
inline CurveRef curveOf(const CurvePoint* p, uint32_t count) {
    return CurveRef{reinterpret_cast<const uint8_t*>(p), count};
}

// Reads one curve of the package's curve data from `data` (`room` bytes readable): a 32-bit count,
// then the points. Returns the bytes taken; 0, with an empty curve, when the count or its points do
// not fit, so that a damaged count never makes a read run past the package.
size_t readCurve(const uint8_t* data, size_t room, CurveRef* out);

// Evaluates a curve at n >= 2 samples (x = k / (n - 1)) into `out`. Points are meant to come in
// increasing x; points out of order, on top of each other or not numbers still give defined values
// (a straight piece of no width holds its start value; the storing clamp maps NaN to 0).
void evaluateCurve(CurveRef curve, uint32_t n, float* out);

// Table builders. Grey: 1024 15-bit entries. Colour: 256 entries of four bytes from the R, G, B and
// A curves; a master curve with points then remaps R, G and B (never alpha).
void buildGreyCurveTable(CurveRef curve, uint16_t* table);
// curves[0..4]: master, R, G, B, A.
void buildColourCurveTable(const CurveRef* curves, uint8_t* table);

// Kernels. Grey values above the 15-bit range count as 32767. Grey interpolation between entries
// a = T[v >> 5] and b = T[min((v >> 5) + 1, 1023)] with f = v & 31: (a * (32 - f) + b * f + 16) >> 5.
void curvesColourTileRef(const uint8_t* src, const uint8_t* table, uint8_t* dst);
// Byte lookups have no SSE2 form; the fast tile reads and writes whole pixels.
void curvesColourTile(const uint8_t* src, const uint8_t* table, uint8_t* dst);
void curvesGreyTileRef(const uint16_t* src, const uint16_t* table, uint16_t* dst);
void curvesGreyTileSse2(const uint16_t* src, const uint16_t* table, uint16_t* dst);

// Large grey images look their values up in the interpolated table itself: 32768 entries (an L16
// image of 256 x 128), entry v being what the 1024-entry kernel gives for v. The kernel takes a
// table of this size as such.
constexpr uint32_t CurveGreyFullEntries = 32768;
constexpr uint32_t CurveGreyFullMinLog2Pixels = 16;  // from 256 x 256 pixels up
void expandGreyCurveTable(const uint16_t* table, uint16_t* full);
void curvesGreyFullTile(const uint16_t* src, const uint16_t* full, uint16_t* dst);

void curvesColourKernel(KernelFrame* frame);
void curvesGreyKernel(KernelFrame* frame);

extern const KernelEntry kFamily28[2];

}  // namespace morva
