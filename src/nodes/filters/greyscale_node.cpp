// Greyscale conversion node (type 6): record decoding and the setup that builds its one family-8 job.
#include <cstring>

#include "engine/images.h"
#include "engine/jobs.h"
#include "nodes/filters/filter_nodes.h"
#include "state/package_view.h"

namespace morva {

void decodeGreyscale(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    NodeParams& p = *rec.params;
    GreyscaleNodeParams& g = p.as<GreyscaleNodeParams>();
    g = GreyscaleNodeParams{};
    const uint8_t b2 = record[2], b3 = room > 3 ? record[3] : 0;
    // The optional words start after the input word.
    c.at = record + (room < 8 ? room : 8);
    if (room < 8) c.bad = true;
    decodeHeader(c, record, HeaderBits{(b2 & 0x10) != 0, (b2 & 2) != 0, uint8_t((b2 >> 2) & 3)}, p.header);
    GreyscaleFields& f = g.fields;
    f.sizeByte = p.header.sizeByte;
    f.formatSelector = p.header.formatByte & 3;
    f.flatten = greyscaleFlattens(b2);
    readVector(c, greyscaleWeightsTag(b3), 4, kGreyscaleDefaultWeights, f.weights);
    f.background = readScalar(c, greyscaleBackgroundTag(b3), kGreyscaleDefaultBackground);
    g.keptWord = room >= 8 ? rd32(record + 4) : 0;
    registerStaticInputs(record, room, rec);
}

ImageBuffer* setupGreyscale(NodeContext& nc) {
    const NodeParams& p = *nc.record.params;
    GreyscaleFields fields = p.as<GreyscaleNodeParams>().fields;
    fields.sizeByte = p.header.sizeByte;
    fields.formatSelector = p.header.formatByte & 3;
    const GreyscalePlan plan = planGreyscale(fields);
    ImageBuffer* out = makeResultImage(nc);
    if (!out || !plan.runsKernel) return out;  // an 8-bit result comes zero-filled

    ImageBuffer* input = inputAs(nc, nc.input(0), FormatRGBA8, plan.log2Width, plan.log2Height);
    if (!input) return zeroFilled(nc, out);
    KernelJob* job = newJob(nc.scope.core, plan.opcode, out, input);
    if (job) {
        GreyscaleParams* gp = jobParams<GreyscaleParams>(job);
        memcpy(gp->weights, plan.params, 4 * sizeof(uint16_t));
        gp->background = plan.params[4];
        submitJob(nc.scope, job);
    }
    releaseImage(nc.scope.core, input);
    return job ? out : zeroFilled(nc, out);
}

const NodeTypeOps kGreyscaleOps = {decodeGreyscale, setupGreyscale, nullptr};

}  // namespace morva
