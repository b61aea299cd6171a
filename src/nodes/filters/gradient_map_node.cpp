// Gradient map node (types 0 grey, 1 colour): record decoding and the setup that builds the lookup
// table image and the one family-7 job reading it.
#include <cstring>

#include "engine/images.h"
#include "engine/jobs.h"
#include "nodes/filters/filter_nodes.h"

namespace morva {

void decodeGradientMap(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    NodeParams& p = *rec.params;
    GradientMapNodeParams& g = p.as<GradientMapNodeParams>();
    g = GradientMapNodeParams{};
    const uint8_t b2 = record[2], b3 = room > 3 ? record[3] : 0;
    // The optional words start after the 16 fixed bytes.
    c.at = record + (room < 16 ? room : 16);
    if (room < 16) c.bad = true;
    decodeHeader(c, record, HeaderBits{(b2 & 0x10) != 0, (b3 & 0x80) != 0, uint8_t(b2 & 3)}, p.header);
    const uint8_t* base = c.code->package.base;
    const size_t packageSize = size_t(record - base) + room;
    if (!readGradientMapRecord(base, packageSize, size_t(record - base), &g.fields)) {
        rec.bad = true;
        return;
    }
    g.keptFormatBits = uint8_t((b2 >> 2) & 3);
    g.keptFlag = (b3 & 0x10) != 0;
    g.keptWord = uint32_t(record[10]) | uint32_t(record[11]) << 8;
    registerStaticInputs(record, room, rec);
}

ImageBuffer* setupGradientMap(NodeContext& nc) {
    const NodeParams& p = *nc.record.params;
    GradientMapFields fields = p.as<GradientMapNodeParams>().fields;
    fields.sizeByte = p.header.sizeByte;
    fields.formatSelector = p.header.formatByte & 3;
    const GradientMapPlan plan = planGradientMap(fields);
    ImageBuffer* out = makeResultImage(nc);
    if (!out || !plan.runsKernel) return out;  // an 8-bit result comes zero-filled

    ImageBuffer* input = inputAs(nc, nc.input(0), FormatL16, plan.log2Width, plan.log2Height);
    if (!input) return zeroFilled(nc, out);
    ImageBuffer* table = makeImage(nc.scope.core, GradientTableLog2Width, GradientTableLog2Height, plan.tableFormat);
    KernelJob* job = nullptr;
    if (table && ensureImageData(nc.scope.memory, table)) {
        buildGradientTable(fields.keys, fields.keyCount, fields.keyFormat, plan.tableFormat == FormatRGBA8,
                           table->data);
        job = newJob(nc.scope.core, plan.opcode, out, input, nullptr, table);
        submitJob(nc.scope, job);
    }
    releaseImage(nc.scope.core, table);
    releaseImage(nc.scope.core, input);
    return job ? out : zeroFilled(nc, out);
}

const NodeTypeOps kGradientMapOps = {decodeGradientMap, setupGradientMap, nullptr};

}  // namespace morva
