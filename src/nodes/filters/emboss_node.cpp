// Emboss node (types 16 grey, 17 colour): record decoding, input narrowing and the setup that builds
// its one family-2 band job.
#include <cmath>
#include <cstring>

#include "engine/images.h"
#include "engine/jobs.h"
#include "nodes/filters/emboss.h"
#include "nodes/filters/filter_nodes.h"
#include "state/package_view.h"

namespace morva {

namespace {

// Record byte 4 holds four two-bit sources: amount, angle, highlight, shadow (high to low).
inline uint32_t amountTag(uint8_t b4) { return b4 >> 6; }
inline uint32_t angleTag(uint8_t b4) { return (b4 >> 4) & 3; }
inline uint32_t highlightTag(uint8_t b4) { return (b4 >> 2) & 3; }
inline uint32_t shadowTag(uint8_t b4) { return b4 & 3; }

}  // namespace

void decodeEmboss(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    NodeParams& p = *rec.params;
    EmbossNodeParams& e = p.as<EmbossNodeParams>();
    e = EmbossNodeParams{};
    const uint8_t b2 = record[2], b3 = room > 3 ? record[3] : 0, b4 = room > 4 ? record[4] : 0;
    // The optional words follow the two input words.
    c.at = record + (room < 16 ? room : 16);
    if (room < 16) c.bad = true;
    decodeHeader(c, record, HeaderBits{(b2 & 0x10) != 0, (b3 & 0x80) != 0, uint8_t((b2 >> 2) & 3)}, p.header);
    p.header.formatByte |= uint8_t(((b3 >> 1) & 7) << 4);

    EmbossFields& f = e.fields;
    f.tiling = b2 & 3;
    const float unit[2] = {1.0f, 1.0f};
    readVector(c, (b3 >> 4) & 3, 2, unit, f.intensity);
    if (b3 & 0x40) {
        c.word();
        c.word();
    }
    f.amount = readScalar(c, amountTag(b4), 5.0f);
    f.angle = readScalar(c, angleTag(b4), 0.0f);
    const bool colour = (p.header.type & 1) != 0;
    if (colour) {
        const float white[4] = {1.0f, 1.0f, 1.0f, 0.0f}, black[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        readColour(c, highlightTag(b4), white, f.highlight);
        readColour(c, shadowTag(b4), black, f.shadow);
        f.highlight[3] = 0.0f;
    } else {
        const float hi = readScalar(c, highlightTag(b4), 1.0f);
        const float lo = readScalar(c, shadowTag(b4), 0.0f);
        for (int i = 0; i < 4; ++i) {
            f.highlight[i] = hi;
            f.shadow[i] = lo;
        }
    }
    if (room >= 16) {
        e.imageNode = rd32(record + 8);
        e.heightNode = rd32(record + 12);
    }
    registerStaticInputs(record, room, rec);
}

void narrowEmboss(const NodeParams& params, uint32_t* inputs, uint32_t& count) {
    const float amount = params.as<EmbossNodeParams>().fields.amount;
    if (count > 1 && !(amount != 0.0f && amount == amount)) count = 1;
}

ImageBuffer* setupEmboss(NodeContext& nc) {
    const EmbossNodeParams& e = nc.record.params->as<EmbossNodeParams>();
    ImageBuffer* out = makeResultImage(nc);
    if (!out) return nullptr;
    const uint32_t format = imageFormat(out);
    if (format != FormatL16 && format != FormatRGBA8) return out;  // an 8-bit result comes zero-filled
    const uint32_t w = out->log2Width, h = out->log2Height;

    ImageBuffer* image = inputAs(nc, nc.input(0), format, w, h);
    if (!image) return zeroFilled(nc, out);
    // The height map is read at the output size, so the light vector scales with that size.
    const EmbossWords words = embossWords(e.fields, format, w, h);
    ImageBuffer* map = words.passThrough ? nullptr : inputAs(nc, nc.input(1), FormatL16, w, h);
    if (!map) {
        // No light or no height map: a flat relief, which leaves the image as it is.
        releaseImage(nc.scope.core, out);
        return image;
    }
    KernelJob* job = newJob(nc.scope.core, OpEmbossGrey - FormatL16 + format, out, image, map);
    if (job) {
        EmbossParams* jp = jobParams<EmbossParams>(job);
        memcpy(jp->words, words.words, sizeof words.words);
        job->jobOptions = ~uint32_t(e.fields.tiling);
        submitJob(nc.scope, job);
    }
    releaseImage(nc.scope.core, image);
    releaseImage(nc.scope.core, map);
    return job ? out : zeroFilled(nc, out);
}

const NodeTypeOps kEmbossOps = {decodeEmboss, setupEmboss, narrowEmboss};

}  // namespace morva
