// Image gradient lookup node (types 38 grey, 39 colour): record decoding and the setup of its one
// family-26 job.
#include <cstring>

#include "engine/images.h"
#include "engine/jobs.h"
#include "nodes/filters/filter_nodes.h"
#include "nodes/filters/gradient_lookup.h"
#include "state/package_view.h"

namespace morva {

void decodeGradientLookup(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    NodeParams& p = *rec.params;
    GradientLookupNodeParams& g = p.as<GradientLookupNodeParams>();
    g = GradientLookupNodeParams{};
    const uint8_t b2 = record[2], b3 = room > 3 ? record[3] : 0;
    // The optional words follow the two input words.
    c.at = record + (room < 12 ? room : 12);
    if (room < 12) c.bad = true;
    decodeHeader(c, record, HeaderBits{(b2 & 0x10) != 0, (b3 & 0x80) != 0, uint8_t(b2 & 3)}, p.header);
    g.direction = gradientLookupDirection(b3);
    g.position = readScalar(c, gradientLookupPositionTag(b3), 0.0f);
    g.keptFlag = (b3 & 0x40) != 0;
    g.keptFormatBits = uint8_t((b2 >> 2) & 3);
    if (room >= 12) {
        g.coordinateNode = rd32(record + 4);
        g.gradientNode = rd32(record + 8);
    }
    registerStaticInputs(record, room, rec);
}

ImageBuffer* setupGradientLookup(NodeContext& nc) {
    const NodeParams& p = *nc.record.params;
    const GradientLookupNodeParams& g = p.as<GradientLookupNodeParams>();
    const uint32_t lw = clampNodeLog2(p.header.sizeByte >> 4), lh = clampNodeLog2(p.header.sizeByte & 15);
    ImageBuffer* out = makeResultImage(nc);
    // An 8-bit result comes zero-filled: family 26 writes grey and colour working pixels only.
    if (!out || imageFormat(out) == FormatL8) return out;
    const uint32_t format = imageFormat(out);

    ImageBuffer* coords = inputAs(nc, nc.input(0), FormatL16, lw, lh);
    // The gradient is read at its own size; one of the other working format is converted first, so
    // the kernel always reads pixels of its own kind.
    ImageBuffer* gradientIn = nc.input(1);
    ImageBuffer* gradient =
        gradientIn ? inputAs(nc, gradientIn, format, gradientIn->log2Width, gradientIn->log2Height) : nullptr;
    KernelJob* job = nullptr;
    if (coords && gradient) {
        job = newJob(nc.scope.core, format == FormatRGBA8 ? OpGradientLookupColour : OpGradientLookupGrey, out,
                     coords, gradient);
        if (job) {
            GradientLookupParams* jp = jobParams<GradientLookupParams>(job);
            jp->direction = g.direction;
            jp->position = g.position;
            submitJob(nc.scope, job);
        }
    }
    releaseImage(nc.scope.core, coords);
    releaseImage(nc.scope.core, gradient);
    return job ? out : zeroFilled(nc, out);
}

const NodeTypeOps kGradientLookupOps = {decodeGradientLookup, setupGradientLookup, nullptr};

}  // namespace morva
