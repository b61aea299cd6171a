// Kernel family 5: block compression (variants 0..4) and decompression (variants 11..15).
// All ten are band kernels over the tile grid of the uncompressed image; they take no parameters and
// ignore every call but the band call.
#include "codecs/bc.h"

namespace morva {
namespace {

// Both images present with pixels, of the expected formats and of one size no smaller than a tile:
// anything else would make the band loops read or write outside the images, so it is left alone.
bool usable(const ImageBuffer* rgba, const ImageBuffer* blocks, bc::Format f) {
    if (!rgba || !blocks || !rgba->data || !blocks->data) return false;
    if (imageFormat(rgba) != FormatRGBA8 || imageFormat(blocks) != uint32_t(FormatBC1) + f) return false;
    if (rgba->log2Width != blocks->log2Width || rgba->log2Height != blocks->log2Height) return false;
    return rgba->log2Width >= 4 && rgba->log2Height >= 4 && rgba->log2Width <= 30 && rgba->log2Height <= 30;
}

// The frame's rectangle limited to the tile grid.
bool bandOf(const KernelFrame* frame, const ImageBuffer* rgba, uint32_t& x1, uint32_t& y1) {
    const uint32_t cols = 1u << (rgba->log2Width - 4), rows = 1u << (rgba->log2Height - 4);
    x1 = frame->x1 < cols ? frame->x1 : cols;
    y1 = frame->y1 < rows ? frame->y1 : rows;
    return frame->x0 < x1 && frame->y0 < y1;
}

template <bc::Format F>
void encodeKernel(KernelFrame* frame) {
    if (frame->mode != ModeBand) return;
    const KernelJob* job = frame->job;
    uint32_t x1, y1;
    if (!usable(job->source1, job->target, F) || !bandOf(frame, job->source1, x1, y1)) return;
    bc::encodeTiles(F, job->source1, job->target, frame->x0, frame->y0, x1, y1);
}

template <bc::Format F>
void decodeKernel(KernelFrame* frame) {
    if (frame->mode != ModeBand) return;
    const KernelJob* job = frame->job;
    uint32_t x1, y1;
    if (!usable(job->target, job->source1, F) || !bandOf(frame, job->target, x1, y1)) return;
    bc::decodeTiles(F, job->source1, job->target, frame->x0, frame->y0, x1, y1);
}

}  // namespace

const KernelEntry kFamily5[22] = {
    {encodeKernel<bc::BC1>}, {encodeKernel<bc::BC2>}, {encodeKernel<bc::BC3>},
    {encodeKernel<bc::BC4>}, {encodeKernel<bc::BC5>},
    {noopKernel}, {noopKernel}, {noopKernel}, {noopKernel}, {noopKernel}, {noopKernel},
    {decodeKernel<bc::BC1>}, {decodeKernel<bc::BC2>}, {decodeKernel<bc::BC3>},
    {decodeKernel<bc::BC4>}, {decodeKernel<bc::BC5>},
    {noopKernel}, {noopKernel}, {noopKernel}, {noopKernel}, {noopKernel}, {noopKernel},
};

}  // namespace morva
