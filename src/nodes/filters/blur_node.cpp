// Blur node (types 20 grey, 21 colour): record decoding and the setup that blurs the columns,
// transposes, blurs the columns of the transposed image (the input's rows) and transposes back.
#include <cstring>

#include "engine/images.h"
#include "engine/jobs.h"
#include "nodes/filters/blur.h"
#include "nodes/filters/blur_node.h"
#include "nodes/filters/filter_nodes.h"

namespace morva {

BlurRecordBits blurRecordBits(uint8_t b2, uint8_t b3) {
    BlurRecordBits r;
    r.intensityTag = b2 & 3;
    r.headerValues = (b2 & 4) != 0;
    r.tiling = uint8_t((b2 >> 3) & 3);
    r.formatSelector = uint8_t(b3 & 3);
    r.sizeComputed = (b3 & 4) != 0;
    r.amountTag = (b3 >> 3) & 3;
    r.keptBits = uint8_t(b3 >> 5);
    return r;
}

void decodeBlur(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    NodeParams& p = *rec.params;
    BlurNodeParams& b = p.as<BlurNodeParams>();
    b = BlurNodeParams{};
    const BlurRecordBits bits = blurRecordBits(room > 2 ? record[2] : 0, room > 3 ? record[3] : 0);
    // The optional words start after the input word.
    c.at = record + (room < 8 ? room : 8);
    if (room < 8) c.bad = true;
    decodeHeader(c, record, HeaderBits{bits.sizeComputed, bits.headerValues, bits.formatSelector}, p.header);
    p.header.formatByte = uint8_t((p.header.formatByte & 0x8F) | (bits.keptBits << 4));
    static const float kUnit[2] = {1.0f, 1.0f};
    // Tag 3 is no source of its own: the defaults, as for tag 0.
    readVector(c, bits.intensityTag == 3 ? 0 : bits.intensityTag, 2, kUnit, b.intensity);
    b.amount = readScalar(c, bits.amountTag, 10.0f);
    b.tiling = bits.tiling;
    b.inputNode = room >= 8 ? uint32_t(record[4]) | uint32_t(record[5]) << 8 | uint32_t(record[6]) << 16 |
                                  uint32_t(record[7]) << 24
                            : 0;
    registerStaticInputs(record, room, rec);
}

bool submitColumnBlur(NodeContext& nc, ImageBuffer* source, ImageBuffer* target, uint32_t radius, bool noWrap) {
    const ColumnBlurJob plan = columnBlurJob(radius, imageFormat(target));
    KernelJob* job = newJob(nc.scope.core, plan.opcode, target, source);
    if (!job) {
        nc.scope.core.allocationFailed = true;
        return false;
    }
    memcpy(job->params, &plan.params, sizeof plan.params);
    job->jobOptions = noWrap ? ColumnNoWrap : 0;
    submitJob(nc.scope, job);
    return true;
}

bool submitTranspose(NodeContext& nc, ImageBuffer* source, ImageBuffer* target) {
    // Transpose 0x0F0F (L16) / 0x0F10 (RGBA8) of the resampling toolbox: nearest, wrapping, exact.
    const uint32_t opcode = imageFormat(target) == FormatRGBA8 ? 0xF10 : 0xF0F;
    KernelJob* job = newJob(nc.scope.core, opcode, target, source);
    if (!job) {
        nc.scope.core.allocationFailed = true;
        return false;
    }
    submitJob(nc.scope, job);
    return true;
}

ImageBuffer* setupBlur(NodeContext& nc) {
    const NodeParams& p = *nc.record.params;
    const BlurNodeParams& b = p.as<BlurNodeParams>();
    ImageBuffer* out = makeResultImage(nc);
    if (!out || imageFormat(out) == FormatL8) return out;  // an 8-bit result comes zero-filled
    const uint32_t w = out->log2Width, h = out->log2Height, f = imageFormat(out);

    ImageBuffer* input = inputAs(nc, nc.input(0), f, w, h);
    if (!input) return zeroFilled(nc, out);
    const uint32_t ry = blurRadius(h, b.intensity[1], b.amount);
    const uint32_t rx = blurRadius(w, b.intensity[0], b.amount);
    if (rx == 0 && ry == 0) {
        // Both passes would be the three-tap kernel with a zero neighbour weight: an exact copy.
        releaseImage(nc.scope.core, out);
        return input;
    }
    const bool tileX = (b.tiling & 1) != 0, tileY = (b.tiling & 2) != 0;
    ImageBuffer* cur = input;  // one reference held
    bool ok = true;
    if (ry > 0) {
        // An axis without blur needs no transposes: the column pass can write the result.
        ImageBuffer* t1 = rx == 0 ? out : makeImage(nc.scope.core, w, h, f);
        ok = t1 && submitColumnBlur(nc, cur, t1, ry, !tileY);
        releaseImage(nc.scope.core, cur);
        if (rx == 0) return ok ? out : zeroFilled(nc, out);
        cur = t1;
    }
    if (ok) {
        ImageBuffer* t2 = makeImage(nc.scope.core, h, w, f);
        ok = t2 && submitTranspose(nc, cur, t2);
        releaseImage(nc.scope.core, cur);
        cur = nullptr;
        ImageBuffer* t3 = ok ? makeImage(nc.scope.core, h, w, f) : nullptr;
        ok = ok && t3 && submitColumnBlur(nc, t2, t3, rx, !tileX);
        releaseImage(nc.scope.core, t2);
        ok = ok && submitTranspose(nc, t3, out);
        releaseImage(nc.scope.core, t3);
    }
    releaseImage(nc.scope.core, cur);
    return ok ? out : zeroFilled(nc, out);
}

const NodeTypeOps kBlurOps = {decodeBlur, setupBlur, nullptr};

}  // namespace morva
