// Channel shuffle node (type 7): record decoding and the setup that brings both inputs to the
// working size, runs the one family-14 job and scales the result to the node size when needed.
#include <cstring>

#include "engine/images.h"
#include "engine/jobs.h"
#include "engine/ready_jobs.h"
#include "format/package_layout.h"
#include "nodes/filters/curves_tone_tables.h"
#include "nodes/filters/filter_nodes.h"

namespace morva {

namespace {

struct ChannelShuffleNodeParams {
    uint8_t selectors[4];  // record bytes 4..7: output R, G, B, A
};

// Only the two working formats can be read tile for tile; anything else counts as no input.
ImageBuffer* readable(ImageBuffer* img) {
    return img && (imageFormat(img) == FormatL16 || imageFormat(img) == FormatRGBA8) ? img : nullptr;
}

}  // namespace

void decodeChannelShuffle(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    NodeParams& p = *rec.params;
    ChannelShuffleNodeParams& s = p.as<ChannelShuffleNodeParams>();
    s = ChannelShuffleNodeParams{};
    const uint8_t b2 = record[2];
    // The optional words follow the two input words.
    c.at = record + (room < 16 ? room : 16);
    if (room < 16) c.bad = true;
    decodeHeader(c, record, HeaderBits{(b2 & 0x10) != 0, (b2 & 2) != 0, uint8_t((b2 >> 2) & 3)}, p.header);
    if (room < 16) {
        rec.bad = true;
        return;
    }
    memcpy(s.selectors, record + 4, 4);
    registerStaticInputs(record, room, rec);
}

ImageBuffer* setupChannelShuffle(NodeContext& nc) {
    const NodeParams& p = *nc.record.params;
    const ChannelShuffleNodeParams& s = p.as<ChannelShuffleNodeParams>();
    ImageBuffer* out = makeResultImage(nc);
    if (!out || imageFormat(out) != FormatRGBA8) return out;  // an 8-bit result comes zero-filled
    const uint32_t nw = out->log2Width, nh = out->log2Height;

    ImageBuffer* in[2] = {readable(nc.input(0)), readable(nc.input(1))};
    const uint32_t w = shuffleWorkingLog2(in[0] ? in[0]->log2Width : -1, in[1] ? in[1]->log2Width : -1, nw);
    const uint32_t h = shuffleWorkingLog2(in[0] ? in[0]->log2Height : -1, in[1] ? in[1]->log2Height : -1, nh);
    ImageBuffer* src[2] = {};
    for (int i = 0; i < 2; ++i)
        if (in[i]) src[i] = resampleTo(nc.scope, in[i], w, h);

    const bool atNodeSize = w == nw && h == nh;
    ImageBuffer* target = atNodeSize ? out : makeImage(nc.scope.core, w, h, FormatRGBA8);
    KernelJob* job = target ? newJob(nc.scope.core, OpChannelShuffle, target, src[0], src[1]) : nullptr;
    if (job) {
        memcpy(jobParams<ChannelShuffleParams>(job)->selectors, s.selectors, 4);
        submitJob(nc.scope, job);
    }
    for (ImageBuffer* i : src) releaseImage(nc.scope.core, i);
    if (!job) {
        if (!atNodeSize) releaseImage(nc.scope.core, target);
        return zeroFilled(nc, out);
    }
    if (atNodeSize) return out;
    // Worked at the smaller size: scaled up to the node's.
    ImageBuffer* scaled = resampleTo(nc.scope, target, nw, nh);
    releaseImage(nc.scope.core, target);
    if (!scaled) return zeroFilled(nc, out);
    releaseImage(nc.scope.core, out);
    return scaled;
}

const NodeTypeOps kChannelShuffleOps = {decodeChannelShuffle, setupChannelShuffle, nullptr};

}  // namespace morva
