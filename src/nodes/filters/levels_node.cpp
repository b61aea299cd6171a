// Levels node (types 30 grey, 31 colour): record decoding, the choice of kernel, and the setup that
// writes the parameter image (and, for the table kernels, makes the table image their prepare call
// fills) and runs the one family-10 job.
#include <cstring>

#include "engine/images.h"
#include "engine/jobs.h"
#include "format/package_layout.h"
#include "nodes/filters/curves_tone_tables.h"
#include "nodes/filters/filter_nodes.h"

namespace morva {

namespace {

struct LevelsNodeParams {
    LevelsValues values;  // as decoded; the setup clamps them
    uint32_t keptWord;    // record bytes 4..7 (the input index)
};

// One of the five values: four lanes for a colour node, one copied into all four for a grey one.
void readLevelsValue(ParamCursor& c, uint32_t tag, bool colour, float fallback, float* out) {
    if (colour) {
        const float d[4] = {fallback, fallback, fallback, fallback};
        readVector(c, tag, 4, d, out);
        return;
    }
    const float v = readScalar(c, tag, fallback);
    for (int k = 0; k < 4; ++k) out[k] = v;
}

// Grey results of at least this many pixels get the 32768-value table of the general kernel.
constexpr uint32_t GeneralTableMinLog2Pixels = 16;

}  // namespace

void decodeLevels(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    NodeParams& p = *rec.params;
    LevelsNodeParams& l = p.as<LevelsNodeParams>();
    l = LevelsNodeParams{};
    const uint8_t b2 = record[2], b3 = room > 3 ? record[3] : 0;
    c.at = record + (room < 8 ? room : 8);
    if (room < 8) c.bad = true;
    decodeHeader(c, record, HeaderBits{(b2 & 0x10) != 0, (b2 & 2) != 0, uint8_t((b2 >> 2) & 3)}, p.header);
    if (room < 8) {
        rec.bad = true;
        return;
    }
    const bool colour = (record[0] & 1) != 0;
    LevelsValues& v = l.values;
    // Input low and high are always given: literal unless their bit says computed.
    readLevelsValue(c, (b2 & 1) ? TagCode : TagLiteral, colour, 0.0f, v.inLow);
    readLevelsValue(c, (b3 & 0x80) ? TagCode : TagLiteral, colour, 1.0f, v.inHigh);
    readLevelsValue(c, (b3 >> 5) & 3, colour, 0.5f, v.mid);
    readLevelsValue(c, (b3 >> 3) & 3, colour, 0.0f, v.outLow);
    readLevelsValue(c, (b3 >> 1) & 3, colour, 1.0f, v.outHigh);
    v.clamp = b3 & 1;
    l.keptWord = rd32(record + 4);
    registerStaticInputs(record, room, rec);
}

ImageBuffer* setupLevels(NodeContext& nc) {
    const NodeParams& p = *nc.record.params;
    LevelsValues v = p.as<LevelsNodeParams>().values;
    ImageBuffer* out = makeResultImage(nc);
    if (!out || imageFormat(out) == FormatL8) return out;  // an 8-bit result comes zero-filled
    const bool grey = imageFormat(out) == FormatL16;
    const uint32_t format = grey ? FormatL16 : FormatRGBA8;
    float* lanes[5] = {v.inLow, v.inHigh, v.mid, v.outLow, v.outHigh};
    for (float* lane : lanes)
        for (int k = 0; k < 4; ++k) lane[k] = levelsUnit(lane[k]);
    const uint32_t opcode = levelsOpcode(grey, v);

    ImageBuffer* input = inputAs(nc, nc.input(0), format, out->log2Width, out->log2Height);
    if (!input) return zeroFilled(nc, out);
    ImageBuffer* values = makeScratchTile(nc.scope);
    ImageBuffer* table = nullptr;
    bool ok = values != nullptr;
    if (ok) {
        memset(values->data, 0, LevelsParamImageBytes);
        memcpy(values->data, &v, sizeof v);
    }
    const bool wantsTable = opcode == OpLevelsGreyGeneral
                                ? levelsExponent(v.mid[0]) != 1.0f &&
                                      out->log2Width + out->log2Height >= GeneralTableMinLog2Pixels
                                : levelsUsesTable(opcode);
    if (ok && wantsTable) {
        uint32_t tw, th, tf;
        levelsTableShape(opcode, &tw, &th, &tf);
        table = makeImage(nc.scope.core, tw, th, tf);
        ok = table && ensureImageData(nc.scope.memory, table);
    }
    KernelJob* job = ok ? newJob(nc.scope.core, opcode, out, input, table, values) : nullptr;
    if (job) submitJob(nc.scope, job);
    releaseImage(nc.scope.core, table);
    releaseImage(nc.scope.core, values);
    releaseImage(nc.scope.core, input);
    return job ? out : zeroFilled(nc, out);
}

const NodeTypeOps kLevelsOps = {decodeLevels, setupLevels, nullptr};

}  // namespace morva
