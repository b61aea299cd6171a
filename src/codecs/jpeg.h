// Baseline JPEG decoding straight into tiled engine images: kernel family 23, opcode 0x1700.
//
// The bitmap input node fills a JpegParams block and attaches three scratch images as sources 1..3
// (Huffman lookup tables, quantisation tables, segment offsets). The prepare call parses the headers
// and finds the restart segments; band calls over disjoint tile rows decode disjoint runs of
// restart segments, so a stream with one restart interval per MCU row decodes in parallel.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/registry.h"

namespace morva {

constexpr uint32_t JpegOpcode = 0x1700;

// Length to pass when the stream's size is not known (host bitmaps): headers must then lie within
// the first 64 KiB and entropy data is read only as far as the frame's blocks need it.
constexpr uint64_t JpegUnknownLength = ~uint64_t(0);

// Scratch memory the caller provides (the images may be larger).
constexpr size_t JpegHuffmanBytes = size_t(4) * 65536 * 2; // four 16-bit lookup tables (L16 256 x 1024)
constexpr size_t JpegQuantBytes = size_t(4) * 64 * 4;      // four tables of 64 x 32-bit (L16 256 x 32)
constexpr uint32_t JpegMaxSegments = 8192;
constexpr size_t JpegSegmentBytes = size_t(JpegMaxSegments) * 4; // 32-bit offsets (L16 256 x 64)

// What the prepare call learns from the headers; all zero when the stream is rejected, so the band
// calls then decode nothing and the target keeps what the caller put there.
struct JpegState {
    uint64_t entropyStart;    // offset of the first entropy-coded byte
    uint64_t entropyEnd;      // the bit reader never reads at or past this offset
    uint32_t width, height;
    uint32_t components;      // 1 or 3
    uint32_t subsampled;      // 1: 2 x 2 chroma (16 x 16 MCU of four luma blocks, Cb, Cr)
    uint32_t mcusPerRow, mcuRows;
    uint32_t restartInterval; // MCUs per restart interval, 0 for none
    uint32_t segmentCount;    // entries of the segment table
    uint32_t xMask, yMask;    // target width - 1, height - 1: positions wrap inside the target
    uint8_t dcSlot[3], acSlot[3], quantId[3];
    uint8_t lengthKnown;      // 0: the caller gave JpegUnknownLength
};

// The family's parameter block (inside KernelJob::params).
struct JpegParams {
    const uint8_t* data; // first byte of the stream (the SOI marker)
    uint64_t length;     // stream bytes, or JpegUnknownLength
    uint32_t alphaMode;  // 0: colour or grey into the target; non-zero: grey into the alpha bytes
    uint32_t reserved;
    JpegState state;     // written by the prepare call, read by the band calls
};
static_assert(offsetof(JpegParams, data) == 0);
static_assert(offsetof(JpegParams, length) == 8);
static_assert(offsetof(JpegParams, alphaMode) == 16);
static_assert(offsetof(JpegParams, state) == 24);
static_assert(sizeof(JpegParams) <= KernelParamBytes);

// Prepare call: headers and segments. Band call: decode the segments of tile rows y0..y1 - 1.
void jpegKernel(KernelFrame* frame);

extern const KernelEntry kFamily23[1];

}  // namespace morva
