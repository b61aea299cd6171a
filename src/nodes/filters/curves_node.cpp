// Curves node (types 44 grey, 45 colour): record decoding, and the setup that evaluates the curves
// into the lookup table on the render thread and runs the one family-28 job.
#include <cstring>

#include "engine/images.h"
#include "engine/jobs.h"
#include "format/package_layout.h"
#include "nodes/filters/curves_tone_tables.h"
#include "nodes/filters/filter_nodes.h"

namespace morva {

namespace {

struct CurvesNodeParams {
    CurveRef curves[5];  // grey: [0] only; colour: master, R, G, B, A. Points stay in the package.
    uint32_t keptWord;   // record bytes 4..7 (the input index)
    uint8_t keptBits;    // record byte 2 bits 2..3
    bool keptFlag;       // record byte 3 bit 6
};

}  // namespace

void decodeCurves(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    NodeParams& p = *rec.params;
    CurvesNodeParams& cp = p.as<CurvesNodeParams>();
    cp = CurvesNodeParams{};
    const uint8_t b2 = record[2], b3 = room > 3 ? record[3] : 0;
    c.at = record + (room < 16 ? room : 16);
    if (room < 16) c.bad = true;
    decodeHeader(c, record, HeaderBits{(b2 & 0x10) != 0, (b3 & 0x80) != 0, uint8_t(b2 & 3)}, p.header);
    if (room < 16) {
        rec.bad = true;
        return;
    }
    cp.keptWord = rd32(record + 4);
    cp.keptBits = uint8_t((b2 >> 2) & 3);
    cp.keptFlag = (b3 & 0x40) != 0;
    // Curve data that does not lie inside the package leaves the curves without points (identity).
    const uint8_t* base = c.code->package.base;
    const size_t packageSize = size_t(record - base) + room;
    const uint32_t offset = rd32(record + 12);
    const uint32_t count = (record[0] & 0x7F) == 44 ? 1 : 5;
    if (offset < packageSize) {
        const uint8_t* at = base + offset;
        size_t left = packageSize - offset;
        for (uint32_t i = 0; i < count; ++i) {
            const size_t used = readCurve(at, left, &cp.curves[i]);
            if (used == 0) break;  // this curve and the ones after it stay empty
            at += used;
            left -= used;
        }
    }
    registerStaticInputs(record, room, rec);
}

ImageBuffer* setupCurves(NodeContext& nc) {
    const NodeParams& p = *nc.record.params;
    const CurvesNodeParams& cp = p.as<CurvesNodeParams>();
    ImageBuffer* out = makeResultImage(nc);
    if (!out || imageFormat(out) == FormatL8) return out;  // an 8-bit result comes zero-filled
    const bool grey = imageFormat(out) == FormatL16;
    const uint32_t format = grey ? FormatL16 : FormatRGBA8;

    ImageBuffer* input = inputAs(nc, nc.input(0), format, out->log2Width, out->log2Height);
    if (!input) return zeroFilled(nc, out);
    // The table is a flat 1024 x 1 grey or 256 x 1 colour image; large grey images get the grey
    // table interpolated for every value (256 x 128), one lookup per pixel.
    const bool full = grey && out->log2Width + out->log2Height >= CurveGreyFullMinLog2Pixels;
    ImageBuffer* table = makeImage(nc.scope.core, full ? 8 : grey ? 10 : 8, full ? 7 : 0, format);
    KernelJob* job = nullptr;
    if (table && ensureImageData(nc.scope.memory, table)) {
        uint16_t entries[CurveGreyEntries];
        if (full) {
            buildGreyCurveTable(cp.curves[0], entries);
            expandGreyCurveTable(entries, reinterpret_cast<uint16_t*>(table->data));
        } else if (grey) {
            buildGreyCurveTable(cp.curves[0], reinterpret_cast<uint16_t*>(table->data));
        } else {
            buildColourCurveTable(cp.curves, table->data);
        }
        job = newJob(nc.scope.core, grey ? OpCurvesGrey : OpCurvesColour, out, input, nullptr, table);
        submitJob(nc.scope, job);
    }
    releaseImage(nc.scope.core, table);
    releaseImage(nc.scope.core, input);
    return job ? out : zeroFilled(nc, out);
}

const NodeTypeOps kCurvesOps = {decodeCurves, setupCurves, nullptr};

}  // namespace morva
