// Distance node (types 42 grey, 43 colour): record decoding and the setup of its chain of family-27
// jobs over two seed work images.
#include <cstring>

#include "engine/images.h"
#include "engine/jobs.h"
#include "nodes/filters/distance.h"
#include "nodes/filters/filter_nodes.h"
#include "state/package_view.h"

namespace morva {

namespace {
const float kDefaultScale[2] = {1.0f, 1.0f};
constexpr float kDefaultMaxDistance = 10.0f;
}  // namespace

// The header, scale and maxDistance reads share the cursor `c`, so they must stay in the order
// their words have in the record. Input words are read by fixed offset instead.
void decodeDistance(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    NodeParams& p = *rec.params;
    DistanceNodeParams& d = p.as<DistanceNodeParams>();
    // Clearing first leaves both node words 0 when the record is too short to hold them.
    d = DistanceNodeParams{};
    const uint8_t b2 = record[2], b3 = room > 3 ? record[3] : 0;
    d.hasColour = distanceHasColour(b3);
    // The optional words follow the input words: one, or two with the colour source.
    const size_t fixed = d.hasColour ? 12 : 8;
    // The start is capped at `room`, so a short record puts the cursor at its end, not past it.
    c.at = record + (room < fixed ? room : fixed);
    if (room < fixed) c.bad = true;
    decodeHeader(c, record, HeaderBits{(b2 & 0x10) != 0, (b3 & 0x80) != 0, uint8_t((b2 >> 2) & 3)}, p.header);
    d.tiling = b2 & 3;
    d.fadeAlpha = b3 & 8;
    readVector(c, distanceScaleTag(b3), 2, kDefaultScale, d.scale);
    d.maxDistance = readScalar(c, distanceMaxTag(b3), kDefaultMaxDistance);
    if (room >= fixed) {
        d.maskNode = rd32(record + 4);
        d.colourNode = d.hasColour ? rd32(record + 8) : 0;
    }
    registerStaticInputs(record, room, rec);
}

ImageBuffer* setupDistance(NodeContext& nc) {
    const NodeParams& p = *nc.record.params;
    const DistanceNodeParams& d = p.as<DistanceNodeParams>();
    EngineCore& core = nc.scope.core;
    ImageBuffer* out = makeResultImage(nc);
    // An 8-bit result comes zero-filled: family 27 writes grey and colour working pixels only.
    if (!out || imageFormat(out) == FormatL8) return out;
    const uint32_t lw = out->log2Width, lh = out->log2Height, format = imageFormat(out);

    DistanceParams common{};
    // `tiling` marks axes that wrap and `clampBits` axes that do not, hence the inversion: tiling
    // 1 (horizontal only) gives 2, no vertical wrap.
    common.clampBits = uint32_t(d.tiling ^ 3);
    // A 512-pixel axis at scale 1 gives 256 / 512 = 0.5 distance units per pixel.
    common.fx = distanceFactor(1u << lw, d.scale[0]);
    common.fy = distanceFactor(1u << lh, d.scale[1]);
    common.maxDistance = distanceLimit(d.maxDistance);
    common.fadeAlpha = d.fadeAlpha;
    // Parameters must be complete before the job is submitted; false means no job was created, and
    // the chain stops there.
    auto job = [&](uint32_t opcode, ImageBuffer* target, ImageBuffer* s1, ImageBuffer* s2, uint32_t pass) {
        KernelJob* j = newJob(core, opcode, target, s1, s2);
        if (!j) return false;
        DistanceParams* jp = jobParams<DistanceParams>(j);
        *jp = common;
        jp->pass = pass;
        submitJob(nc.scope, j);
        return true;
    };

    ImageBuffer* mask = inputAs(nc, nc.input(0), FormatL16, lw, lh);
    // RGBA8 serves only as storage: its four bytes per pixel hold the two 16-bit seed coordinates.
    ImageBuffer* work[2] = {makeImage(core, lw, lh, FormatRGBA8), makeImage(core, lw, lh, FormatRGBA8)};
    ImageBuffer* colour = nullptr;
    ImageBuffer* falloff = nullptr;
    bool done = false;
    if (mask && work[0] && work[1] && job(OpDistanceInitial, work[0], mask, nullptr, 1)) {
        // The initial job is the mask's only reader. Nulling the pointer keeps the shared cleanup
        // below from releasing it twice.
        releaseImage(core, mask);
        mask = nullptr;
        const uint32_t n = lw > lh ? lw : lh;
        uint32_t cur = 0;
        bool ok = true;
        // Runs passes 2 to n - 1, swapping the two images so no pass reads its own target. For 256
        // x 256, n = 8 gives six passes and the result is back in `work[0]`; n below 3 gives none.
        for (uint32_t k = 2; ok && k + 1 <= n; ++k) {
            ok = job(OpDistancePropagate, work[cur ^ 1], work[cur], nullptr, k);
            cur ^= 1;
        }
        // If the second input cannot be obtained, the node falls through to the plain falloff.
        if (ok && d.hasColour && nc.input(1) && (colour = inputAs(nc, nc.input(1), format, lw, lh)) != nullptr) {
            done = job(OpDistanceColourBase + format, out, work[cur], colour, 0);
        } else if (ok && format == FormatL16) {
            done = job(OpDistanceFalloff, out, work[cur], nullptr, 0);
        } else if (ok && (falloff = makeImage(core, lw, lh, FormatL16)) != nullptr &&
                   job(OpDistanceFalloff, falloff, work[cur], nullptr, 0)) {
            // The colour form of the falloff is opaque grey.
            KernelJob* widen = newJob(core, OpGreyToColour, out, falloff);
            if (widen) submitJob(nc.scope, widen);
            done = widen != nullptr;
        }
    }
    releaseImage(core, mask);
    releaseImage(core, colour);
    releaseImage(core, falloff);
    releaseImage(core, work[0]);
    releaseImage(core, work[1]);
    // Only the last job of a chain targets `out`, so after an early stop nothing submitted writes
    // to it and it can be zero-filled.
    return done ? out : zeroFilled(nc, out);
}

const NodeTypeOps kDistanceOps = {decodeDistance, setupDistance, nullptr};

}  // namespace morva
