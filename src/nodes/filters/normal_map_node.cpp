// Normal map node (type 37): record decoding and the setup that brings the height to the node size
// and runs the one family-13 band job.
#include <cstring>

#include "engine/images.h"
#include "engine/jobs.h"
#include "engine/ready_jobs.h"
#include "nodes/filters/curves_tone_tables.h"
#include "nodes/filters/filter_nodes.h"

namespace morva {

namespace {

struct NormalMapNodeParams {
    float scale[2];
    float intensity;
    bool flipY;
    bool alphaIsHeight;
    uint8_t tiling;  // bit 0 horizontal, bit 1 vertical: the image wraps around
};

const float kDefaultScale[2] = {1.0f, 1.0f};

// A routine's result counts as "on" unless its bits are zero (either sign): an integer 1 would be a
// denormal float, which flush-to-zero could otherwise read as 0.
bool computedOn(ParamCursor& c) { return (readScalarBits(c, TagCode, 0) & 0x7FFFFFFF) != 0; }

}  // namespace

void decodeNormalMap(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    NodeParams& p = *rec.params;
    NormalMapNodeParams& n = p.as<NormalMapNodeParams>();
    n = NormalMapNodeParams{};
    const uint8_t b2 = record[2], b3 = room > 3 ? record[3] : 0, b4 = room > 4 ? record[4] : 0;
    c.at = record + (room < 12 ? room : 12);
    if (room < 12) c.bad = true;
    decodeHeader(c, record, HeaderBits{(b2 & 0x10) != 0, (b3 & 0x40) != 0, uint8_t((b2 >> 2) & 3)}, p.header);
    if (room < 12) {
        rec.bad = true;
        return;
    }
    n.tiling = b2 & 3;
    readVector(c, (b3 >> 4) & 3, 2, kDefaultScale, n.scale);
    n.intensity = readScalar(c, (b3 >> 2) & 3, 1.0f);
    const uint32_t flip = b3 & 3;
    n.flipY = flip == 2 || (flip == 3 && computedOn(c));
    // Alpha mode 3 has no meaning of its own: opaque, like mode 0.
    const uint32_t alpha = b4 & 3;
    n.alphaIsHeight = alpha == 1 || (alpha == 2 && computedOn(c));
    registerStaticInputs(record, room, rec);
}

ImageBuffer* setupNormalMap(NodeContext& nc) {
    const NodeParams& p = *nc.record.params;
    const NormalMapNodeParams& n = p.as<NormalMapNodeParams>();
    ImageBuffer* out = makeResultImage(nc);
    if (!out || imageFormat(out) != FormatRGBA8) return out;  // an 8-bit result comes zero-filled
    const uint32_t w = out->log2Width, h = out->log2Height;
    const uint32_t noWrap = ~uint32_t(n.tiling) & 3;

    // A grey height keeps the node's wrap when it is resized; a colour one is turned grey first.
    ImageBuffer* given = nc.input(0);
    ImageBuffer* height = given && imageFormat(given) == FormatL16 ? resampleTo(nc.scope, given, w, h, noWrap)
                                                                   : inputAs(nc, given, FormatL16, w, h);
    if (!height) return zeroFilled(nc, out);
    KernelJob* job = newJob(nc.scope.core, OpNormalMap, out, height);
    if (job) {
        *jobParams<NormalMapParams>(job) =
            normalMapParams(n.intensity, n.scale[0], n.scale[1], 1u << w, 1u << h, n.flipY, n.alphaIsHeight);
        job->jobOptions = noWrap;
        submitJob(nc.scope, job);
    }
    releaseImage(nc.scope.core, height);
    return job ? out : zeroFilled(nc, out);
}

const NodeTypeOps kNormalMapOps = {decodeNormalMap, setupNormalMap, nullptr};

}  // namespace morva
