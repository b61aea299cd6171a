// Bitmap input (types 32 grey, 33 colour): a picture from the package (raw pixels or one or two
// JPEG streams) or from the host (an image input) turned into a tiled image of the node's format and
// size by a short chain of jobs: block decoding or layout change, format change, fit and resize.
#pragma once
#include <cstddef>
#include <cstdint>

#include "nodes/node_types.h"

namespace morva {

// The node type's entry in the table of node types.
extern const NodeTypeOps kBitmapNodeOps;

void decodeBitmap(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec);
ImageBuffer* setupBitmap(NodeContext& nc);

// ---- Host bitmap descriptions -------------------------------------------------------------------

// The 32-byte description of a bitmap, as hosts pass it for an image input and as the node builds
// it for embedded raw pixels.
struct BitmapDesc {
    const uint8_t* data;
    uint32_t dataSize;     // bytes at data the host vouches for; 0 = not given
    uint8_t unused12;
    uint8_t channelOrder;  // 2-bit source byte of R, G, B, A; 0 means the identity order 0xE4
    uint8_t unused14[2];
    uint32_t width;
    uint32_t height;
    uint8_t pixelFormat;   // host bitmap format code; bits 5 and 7 are not part of it
    uint8_t mipmapCount;
    uint8_t unused26[6];
};
static_assert(sizeof(BitmapDesc) == 32);
static_assert(offsetof(BitmapDesc, dataSize) == 8);
static_assert(offsetof(BitmapDesc, channelOrder) == 13);
static_assert(offsetof(BitmapDesc, width) == 16);
static_assert(offsetof(BitmapDesc, height) == 20);
static_assert(offsetof(BitmapDesc, pixelFormat) == 24);
static_assert(offsetof(BitmapDesc, mipmapCount) == 25);

constexpr uint8_t IdentityChannelOrder = 0xE4;

// Bitmaps wider or taller than this are refused (a zero image): their sizes no longer fit the
// image memory's size classes, and the log2 arithmetic of larger ones would overflow.
constexpr uint32_t MaxBitmapSide = 65536;

// How the node takes in one host bitmap format code.
enum class BitmapCopy : uint8_t {
    None,       // not a code the node accepts
    AsIs,       // bytes copied unchanged (or used in place)
    Reorder,    // 8-bit channels picked by the channel order
    High16,     // high byte of each 16-bit channel
    Float8,     // f8 of each float channel
    Half8,      // f8 of each half-float channel
    Grey8,      // L8 widened to 16 bits (v * 257)
    Float16,    // f16 of a float
    Half16,     // f16 of a half float
    Jpeg,       // decoded from a baseline stream
};

struct BitmapFormatInfo {
    BitmapCopy copy;
    uint8_t format;       // PixelFormat of the copied image (RGBA8, L16 or BC1..BC5)
    uint8_t srcBytes;     // bytes per source pixel (per 4 x 4 block for BC formats)
    bool opaque;          // alpha becomes 255
};

// What the node does with a format code (bits 5 and 7 are not looked at). Code 0 is copied as it is
// only in the identity channel order.
BitmapFormatInfo bitmapFormatInfo(uint8_t code, uint8_t channelOrder);

// 0 unless x > 0 (NaN included), 255 (65535) from 1 up, else trunc(x * 255 + 0.5) (* 65535).
uint8_t unitToByte(float x);
uint16_t unitToWord(float x);

// Converts one row of `count` pixels of a non-BC, non-JPEG code into the copied image's host form
// (RGBA8 bytes or full-range 16-bit grey), honouring the channel order of codes 0, 4 and 8.
void convertBitmapRow(const BitmapFormatInfo& info, uint8_t channelOrder, const uint8_t* src, uint32_t count,
                      uint8_t* dst);

// Facts from a JPEG stream's baseline frame header, found by walking its marker segments (at most
// `limit` bytes are looked at). False when the stream has no baseline frame header there.
struct JpegFrameInfo {
    uint32_t width;
    uint32_t height;
    uint32_t components;
};
bool readJpegFrame(const uint8_t* data, size_t limit, JpegFrameInfo& out);

}  // namespace morva
