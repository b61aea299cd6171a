// Gradient map node (types 0 and 1): a greyscale input looked up in a 1024-entry table built from
// the node's gradient keys. Also holds the rest of kernel family 7, grey to colour, which the
// bitmap input node uses to widen greyscale pictures.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/image.h"
#include "engine/job.h"
#include "engine/registry.h"

namespace morva {

// ---- Gradient keys and tables --------------------------------------------------------------------

// Key formats (record byte 3 bits 5..6): 0 integer, 1 integer with a curve value, 2 float,
// 3 float with a curve value. Colour keys carry R, G, B, A; grey keys a single value.
constexpr uint32_t GradientKeyFormatCount = 4;

// Bytes one key occupies in the package data.
size_t gradientKeyBytes(uint32_t keyFormat, bool colour);

constexpr uint32_t GradientTableEntries = 1024;
// The table is the data of a 256 x 4 image, read as a flat array.
constexpr uint32_t GradientTableLog2Width = 8;
constexpr uint32_t GradientTableLog2Height = 2;
// Colour: 1024 RGBA8 entries (4096 bytes). Grey: 1024 full-range 16-bit entries (2048 bytes).
constexpr size_t gradientTableBytes(bool colour) { return colour ? 4096 : 2048; }

// Builds the whole table in one pass over `count` keys of `keyFormat` laid out at `keys` (the
// caller has checked that count * gradientKeyBytes bytes are readable there). With no keys the
// table is zero. `table` receives gradientTableBytes(colour) bytes.
void buildGradientTable(const uint8_t* keys, uint32_t count, uint32_t keyFormat, bool colour,
                        void* table);

// ---- Node record -----------------------------------------------------------------------------------

// The fixed fields of a gradient map record the setup needs.
struct GradientMapFields {
    uint8_t type;           // 0: greyscale result, 1: colour result
    uint8_t sizeByte;       // log2 width << 4 | log2 height (the computed one for a dynamic size)
    uint8_t formatSelector; // record byte 2 bits 0..1; non-zero asks for an 8-bit result
    uint8_t keyFormat;      // record byte 3 bits 5..6
    uint32_t keyCount;      // 0 when the key array does not lie inside the package
    const uint8_t* keys;    // package base + key array offset; null when keyCount is 0
    uint32_t inputNode;     // record bytes 4..7
};

// Reads the fixed fields of the record at `recordOffset`. False when the 16 fixed bytes do not lie
// inside the package. A key array that runs past the package end is treated as no keys at all, so
// a damaged package gives a black table instead of a read outside its block.
bool readGradientMapRecord(const uint8_t* package, size_t packageSize, size_t recordOffset,
                           GradientMapFields* out);

// ---- Setup --------------------------------------------------------------------------------------

// What the gradient map setup builds, decided from the decoded fields alone.
//   result  = makeImage(log2Width, log2Height, resultFormat)
//   when runsKernel:
//     table = makeImage(GradientTableLog2Width, GradientTableLog2Height, tableFormat),
//             its memory allocated and filled with buildGradientTable(keys, keyCount, keyFormat,
//             tableFormat == FormatRGBA8, table->data)
//     input = resampleTo(input 0, log2Width, log2Height)
//     newJob(opcode, result, input, null, table), submitJob, release input and table
//   otherwise the result is an 8-bit image whose memory is zero-filled: family 7 has no kernel
//   that writes 8-bit pixels, and running a 16-bit one over it would write past its end.
struct GradientMapPlan {
    uint8_t log2Width;
    uint8_t log2Height;
    uint8_t resultFormat; // FormatL16, FormatRGBA8 or FormatL8
    bool runsKernel;
    uint32_t opcode;      // 0x700 (colour) or 0x701 (grey)
    uint8_t tableFormat;  // FormatRGBA8 or FormatL16
};

GradientMapPlan planGradientMap(const GradientMapFields& fields);

// Each log2 side of a node result is kept to 4..14 (16 to 16384 pixels).
inline uint8_t clampNodeLog2(uint32_t v) { return uint8_t(v < 4 ? 4 : v > 14 ? 14 : v); }

// ---- Kernels (family 7) ---------------------------------------------------------------------------

constexpr uint32_t OpGradientColour = 0x700; // L16 -> RGBA8 through a colour table (source 3)
constexpr uint32_t OpGradientGrey = 0x701;   // L16 -> L16 through a grey table (source 3)
constexpr uint32_t OpGreyToColour = 0x702;   // L16 -> RGBA8 grey colour, opaque

// Family 7 reads no parameter block: the table comes as source 3.

// One 16 x 16 tile each: `src` 256 grey values, `dst` 256 pixels in the same order. A value above
// the 15-bit range counts as 32767, so it can never index past the end of the table.
void gradientColourTileRef(const uint16_t* src, const uint32_t* table, uint32_t* dst);
void gradientColourTileSse2(const uint16_t* src, const uint32_t* table, uint32_t* dst);
void gradientGreyTileRef(const uint16_t* src, const uint16_t* table, uint16_t* dst);
void gradientGreyTileSse2(const uint16_t* src, const uint16_t* table, uint16_t* dst);
void greyToColourTileRef(const uint16_t* src, uint32_t* dst);
void greyToColourTileSse2(const uint16_t* src, uint32_t* dst);

void gradientColourKernel(KernelFrame* frame);
void gradientGreyKernel(KernelFrame* frame);
void greyToColourKernel(KernelFrame* frame);

extern const KernelEntry kFamily7[4];

}  // namespace morva
