// Directional warp node (types 24 grey, 25 colour): record decoding, input narrowing and the setup
// that builds its one family-17 tile job.
#include <cstring>

#include "engine/images.h"
#include "engine/jobs.h"
#include "nodes/filters/directional_warp.h"
#include "nodes/filters/filter_nodes.h"
#include "state/package_view.h"

namespace morva {

void decodeDirectionalWarp(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    NodeParams& p = *rec.params;
    DirectionalWarpNodeParams& d = p.as<DirectionalWarpNodeParams>();
    d = DirectionalWarpNodeParams{};
    const uint8_t b2 = record[2], b3 = room > 3 ? record[3] : 0;
    // The optional words follow the two input words.
    c.at = record + (room < 12 ? room : 12);
    if (room < 12) c.bad = true;
    decodeHeader(c, record, HeaderBits{(b2 & 0x10) != 0, (b3 & 0x80) != 0, uint8_t((b2 >> 2) & 3)}, p.header);
    p.header.formatByte |= uint8_t(((b3 >> 3) & 1) << 4);
    DirectionalWarpFields& f = d.fields;
    f.tiling = b2 & 3;
    const float unit[2] = {1.0f, 1.0f};
    readVector(c, (b3 >> 4) & 3, 2, unit, f.intensity);
    if (b3 & 0x40) {
        c.word();
        c.word();
    }
    // The amount word is always there: a literal, or a routine when bit 2 is set.
    f.amount = readScalar(c, (b3 & 4) ? TagCode : TagLiteral, 0.0f);
    f.angle = readScalar(c, b3 & 3, 0.0f);
    if (room >= 12) {
        d.imageNode = rd32(record + 4);
        d.intensityNode = rd32(record + 8);
    }
    registerStaticInputs(record, room, rec);
}

void narrowDirectionalWarp(const NodeParams& params, uint32_t* inputs, uint32_t& count) {
    if (count > 1 && directionalWarpIsIdentity(params.as<DirectionalWarpNodeParams>().fields)) count = 1;
}

ImageBuffer* setupDirectionalWarp(NodeContext& nc) {
    const DirectionalWarpNodeParams& d = nc.record.params->as<DirectionalWarpNodeParams>();
    ImageBuffer* out = makeResultImage(nc);
    if (!out) return nullptr;
    const uint32_t format = imageFormat(out);
    if (format != FormatL16 && format != FormatRGBA8) return out;  // an 8-bit result comes zero-filled
    const uint32_t w = out->log2Width, h = out->log2Height;

    ImageBuffer* image = inputAs(nc, nc.input(0), format, w, h);
    if (!image) return zeroFilled(nc, out);
    ImageBuffer* map =
        directionalWarpIsIdentity(d.fields) ? nullptr : inputAs(nc, nc.input(1), FormatL16, w, h);
    if (!map) {
        // Nothing moves: no amount, or no intensity map (all zeros).
        releaseImage(nc.scope.core, out);
        return image;
    }
    KernelJob* job = newJob(nc.scope.core, OpDirectionalWarpGrey - FormatL16 + format, out, image, map);
    if (job) {
        DirectionalWarpParams* jp = jobParams<DirectionalWarpParams>(job);
        float v[2];
        directionalWarpVector(d.fields, image->log2Width, image->log2Height, v);
        jp->vx = v[0];
        jp->vy = v[1];
        job->jobOptions = ~uint32_t(d.fields.tiling);
        submitJob(nc.scope, job);
    }
    releaseImage(nc.scope.core, image);
    releaseImage(nc.scope.core, map);
    return job ? out : zeroFilled(nc, out);
}

const NodeTypeOps kDirectionalWarpOps = {decodeDirectionalWarp, setupDirectionalWarp, narrowDirectionalWarp};

}  // namespace morva
