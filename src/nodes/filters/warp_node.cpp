// Gradient warp node (types 18 grey, 19 colour): record decoding, input narrowing and the setup of
// its one family-20 band job (or the tile copy when nothing moves).
#include <cstring>

#include "engine/images.h"
#include "engine/jobs.h"
#include "nodes/filters/filter_nodes.h"
#include "nodes/filters/warp_node.h"

namespace morva {

namespace {

constexpr size_t kFixedBytes = 12;  // header bytes and the two input words

void decodeGradientWarp(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    NodeParams& p = *rec.params;
    GradientWarpNodeParams& g = p.as<GradientWarpNodeParams>();
    g = GradientWarpNodeParams{};
    GradientWarpRecord& r = g.record;
    const bool whole = readGradientWarpRecord(record, room, &r);
    c.at = record + (room < kFixedBytes ? room : kFixedBytes);
    if (!whole) c.bad = true;
    // Size routine and header values first, so later routines can read the node's size.
    decodeHeader(c, record, HeaderBits{r.sizeComputed, r.headerValues, uint8_t(r.formatSelector)}, p.header);
    if (r.formatFlag) p.header.formatByte |= 0x10;
    if (!whole) {
        rec.bad = true;
        return;
    }
    static const float kUnitScale[2] = {1.0f, 1.0f};
    readVector(c, r.scaleSource, 2, kUnitScale, g.scale);  // source 3, like 0, is the default
    g.intensity = readScalar(c, r.intensitySource, 1.0f);
    g.angle = readScalar(c, r.angleSource, 0.0f);
    registerStaticInputs(record, room, rec);
}

void narrowGradientWarp(const NodeParams& params, uint32_t* inputs, uint32_t& count) {
    if (count >= 1 && gradientWarpMovesNothing(params)) count = 1;  // the image alone
}

ImageBuffer* setupGradientWarp(NodeContext& nc) {
    const NodeParams& p = *nc.record.params;
    const GradientWarpNodeParams& g = p.as<GradientWarpNodeParams>();
    ImageBuffer* out = makeResultImage(nc);
    if (!out) return nullptr;
    const uint32_t fmt = imageFormat(out);
    if (fmt != FormatL16 && fmt != FormatRGBA8) return out;  // an 8-bit result comes zero-filled
    const uint32_t w = out->log2Width, h = out->log2Height;

    // Both inputs at the output size: the image in the node's format, the map as 15-bit grey.
    ImageBuffer* image = inputAs(nc, nc.input(0), fmt, w, h);
    if (!image) return zeroFilled(nc, out);
    float words[4];
    gradientWarpWords(g.intensity, g.scale[0], g.scale[1], g.angle, w, h, w, h, words);
    // A missing height map moves nothing either: the node copies its image.
    ImageBuffer* map = gradientWarpIsCopy(words) ? nullptr : inputAs(nc, nc.input(1), FormatL16, w, h);

    KernelJob* job;
    if (!map) {
        job = newJob(nc.scope.core, fmt == FormatL16 ? OpTileCopyGrey : OpTileCopyColour, out, image);
    } else {
        job = newJob(nc.scope.core, fmt == FormatL16 ? OpGradientWarpGrey : OpGradientWarpColour, out, image, map);
        if (job) {
            GradientWarpParams* wp = jobParams<GradientWarpParams>(job);
            wp->scaleX = words[0];
            wp->scaleY = words[1];
            wp->cosA = words[2];
            wp->sinA = words[3];
            job->jobOptions = ~g.record.tiling & 3;
        }
    }
    submitJob(nc.scope, job);
    releaseImage(nc.scope.core, image);
    releaseImage(nc.scope.core, map);
    return job ? out : zeroFilled(nc, out);
}

}  // namespace

bool displacementIsNone(float intensity, const float scale[2]) {
    const float ax = intensity * scale[0], ay = intensity * scale[1];
    return !(ax != 0.0f && ax == ax) && !(ay != 0.0f && ay == ay);
}

bool gradientWarpMovesNothing(const NodeParams& params) {
    const GradientWarpNodeParams& g = params.as<GradientWarpNodeParams>();
    return displacementIsNone(g.intensity, g.scale);
}

const NodeTypeOps kGradientWarpOps = {decodeGradientWarp, setupGradientWarp, narrowGradientWarp};

}  // namespace morva
