// Slope warp node (types 14 grey, 15 colour): record decoding, input narrowing and the setup of its
// one family-16 band job (or a copy of input 1 when nothing moves).
#include <cstring>

#include "engine/images.h"
#include "engine/jobs.h"
#include "engine/ready_jobs.h"
#include "nodes/filters/filter_nodes.h"
#include "nodes/filters/warp_node.h"

namespace morva {

namespace {

constexpr size_t kFixedBytes = 12;  // header bytes and the two input references

void decodeSlopeWarp(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    NodeParams& p = *rec.params;
    SlopeWarpNodeParams& s = p.as<SlopeWarpNodeParams>();
    s = SlopeWarpNodeParams{};
    SlopeWarpRecord& r = s.record;
    const bool whole = readSlopeWarpRecord(record, room, &r);
    c.at = record + (room < kFixedBytes ? room : kFixedBytes);
    if (!whole) c.bad = true;
    decodeHeader(c, record, HeaderBits{r.sizeComputed, r.headerValues, uint8_t(r.formatSelector)}, p.header);
    p.header.formatByte |= uint8_t(r.keptBits << 4);
    if (!whole) {
        rec.bad = true;
        return;
    }
    static const float kUnitScale[2] = {1.0f, 1.0f};
    readVector(c, r.scaleTag, 2, kUnitScale, s.scale);
    if (r.skipTwoWords) {
        c.word();
        c.word();
    }
    s.intensity = readScalar(c, r.intensityTag, 1.0f);
    registerStaticInputs(record, room, rec);
}

void narrowSlopeWarp(const NodeParams& params, uint32_t* inputs, uint32_t& count) {
    if (count >= 1 && slopeWarpMovesNothing(params)) count = 1;  // input 1 alone
}

ImageBuffer* setupSlopeWarp(NodeContext& nc) {
    const NodeParams& p = *nc.record.params;
    const SlopeWarpNodeParams& s = p.as<SlopeWarpNodeParams>();
    ImageBuffer* out = makeResultImage(nc);
    if (!out) return nullptr;
    const uint32_t fmt = imageFormat(out);
    if (fmt != FormatL16 && fmt != FormatRGBA8) return out;  // an 8-bit result comes zero-filled
    const uint32_t w = out->log2Width, h = out->log2Height;

    // The inputs keep their own sizes; only their formats are brought to what the kernel reads
    // (input 1 in the node's format, input 2 as 15-bit grey, never read as another pixel size).
    ImageBuffer* given1 = nc.input(0);
    ImageBuffer* image = given1 ? inputAs(nc, given1, fmt, given1->log2Width, given1->log2Height) : nullptr;
    if (!image) return zeroFilled(nc, out);
    ImageBuffer* given2 = nc.input(1);
    ImageBuffer* map = given2 ? inputAs(nc, given2, FormatL16, given2->log2Width, given2->log2Height) : nullptr;

    float factors[2] = {0.0f, 0.0f};
    if (map)
        slopeWarpFactors(imageWidth(image), imageHeight(image), imageWidth(map), imageHeight(map), s.intensity,
                         s.scale[0], s.scale[1], factors);
    KernelJob* job = nullptr;
    if (factors[0] != 0.0f || factors[1] != 0.0f) {
        job = newJob(nc.scope.core, fmt == FormatL16 ? OpSlopeWarpGrey : OpSlopeWarpColour, out, image, map);
        if (job) {
            SlopeWarpParams* sp = jobParams<SlopeWarpParams>(job);
            sp->ax = factors[0];
            sp->ay = factors[1];
            job->jobOptions = ~s.record.tiling & 3;
        }
    } else if (image->log2Width == w && image->log2Height == h) {
        job = newJob(nc.scope.core, fmt == FormatL16 ? OpTileCopyGrey : OpTileCopyColour, out, image);
    } else {
        // Nothing moves, but input 1 has another size: the tile copy cannot read it, so it is
        // brought to the node's size instead, wrapping at the edges like the pass-through a folded
        // node becomes, so both ways to no displacement give the same pixels.
        releaseImage(nc.scope.core, out);
        out = resampleTo(nc.scope, image, w, h, 0);
        releaseImage(nc.scope.core, image);
        releaseImage(nc.scope.core, map);
        return out;
    }
    submitJob(nc.scope, job);
    releaseImage(nc.scope.core, image);
    releaseImage(nc.scope.core, map);
    return job ? out : zeroFilled(nc, out);
}

}  // namespace

bool slopeWarpMovesNothing(const NodeParams& params) {
    const SlopeWarpNodeParams& s = params.as<SlopeWarpNodeParams>();
    return displacementIsNone(s.intensity, s.scale);
}

const NodeTypeOps kSlopeWarpOps = {decodeSlopeWarp, setupSlopeWarp, narrowSlopeWarp};

}  // namespace morva
