// Blend node (types 2 grey, 3 colour): record decoding, input narrowing and the setup that builds its
// one family-11 job. The job plan (opcode, parameter block, conversions) comes from planBlendJob.
#include <cstring>

#include "engine/images.h"
#include "engine/jobs.h"
#include "engine/ready_jobs.h"
#include "nodes/filters/filter_nodes.h"

namespace morva {

// ---- Shared by the filter setups --------------------------------------------------------------------

ImageBuffer* inputAs(NodeContext& nc, ImageBuffer* image, uint32_t format, uint32_t log2Width,
                     uint32_t log2Height) {
    if (!image) return nullptr;
    const uint32_t have = imageFormat(image);
    if (have == format) return resampleTo(nc.scope, image, log2Width, log2Height);
    // Only the two working formats turn into each other; anything else the kernels could not read
    // tile for tile.
    const bool toColour = have == FormatL16 && format == FormatRGBA8;
    const bool toGrey = have == FormatRGBA8 && format == FormatL16;
    if (!toColour && !toGrey) return nullptr;
    // Converted at its own size, then resampled with 15-bit or 8-bit precision kept.
    ImageBuffer* converted = makeImage(nc.scope.core, image->log2Width, image->log2Height, format);
    if (!converted) return nullptr;
    if (toColour) {
        convertPixels(nc.scope, converted, image);  // grey v becomes (v >> 7, v >> 7, v >> 7, 255)
    } else if (KernelJob* job = newJob(nc.scope.core, OpGreyWeighted, converted, image)) {
        // The plain format converter writes full-range 16-bit values; a working image wants 15-bit
        // ones, which the greyscale kernel gives with its even mix of R, G and B.
        GreyscaleParams* gp = jobParams<GreyscaleParams>(job);
        for (int i = 0; i < 4; ++i) gp->weights[i] = unitToQ15(kGreyscaleDefaultWeights[i]);
        submitJob(nc.scope, job);
    } else {
        releaseImage(nc.scope.core, converted);
        return nullptr;
    }
    ImageBuffer* sized = resampleTo(nc.scope, converted, log2Width, log2Height);
    releaseImage(nc.scope.core, converted);
    return sized;
}

ImageBuffer* zeroFilled(NodeContext& nc, ImageBuffer* image) {
    if (!image) return nullptr;
    if (!ensureImageData(nc.scope.memory, image)) {
        releaseImage(nc.scope.core, image);
        return nullptr;
    }
    memset(image->data, 0, imageBytes(image));
    return image;
}

// ---- Decoding -------------------------------------------------------------------------------------

void decodeBlend(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    NodeParams& p = *rec.params;
    BlendNodeParams& b = p.as<BlendNodeParams>();
    b = BlendNodeParams{};
    BlendRecord r;
    bool whole = decodeBlendRecord(record, room, &r);
    // The optional words follow the two input words; the header reader runs the size routine and
    // publishes the size before the opacity routine can read it.
    c.at = record + (room < 16 ? room : 16);
    if (room < 16) c.bad = true;
    decodeHeader(c, record, HeaderBits{r.sizeComputed, r.headerValuesPresent, uint8_t(r.formatSelector)},
                 p.header);
    if (r.walkFlag) p.header.flagsByte |= BlendWalkFlagBit;
    if (!whole) {
        rec.bad = true;
        return;
    }

    b.backgroundNode = r.backgroundNode;
    b.foregroundNode = r.foregroundNode;
    b.hasMask = r.hasMask;
    b.maskNode = r.maskNode;
    b.regionSource = r.regionSource;
    b.regionWord = r.regionWord;

    BlendNodeFields& f = b.fields;
    f.blendMode = r.blendMode;
    f.alphaMode = r.alphaMode;
    f.alphaChannel = r.alphaChannel;
    f.regionKind = r.regionSource;
    memcpy(f.regionRect, r.regionRect, sizeof f.regionRect);
    // The opacity word, read through the common reader: a literal float, or a routine's lane 0;
    // the other tags mean full opacity.
    uint8_t opacityBytes[4];
    memcpy(opacityBytes, &r.opacityWord, 4);
    ParamCursor oc{opacityBytes, opacityBytes + 4, c.code, false};
    f.opacity = readScalar(oc, r.opacityTag, 1.0f);
    if (oc.bad) c.bad = true;

    rec.inputs[0].state = InputUnresolved;
    rec.inputs[0].node = r.backgroundNode;
    rec.inputs[1].state = InputUnresolved;
    rec.inputs[1].node = r.foregroundNode;
    if (r.hasMask) {
        rec.inputs[2].state = InputUnresolved;
        rec.inputs[2].node = r.maskNode;
    }
}

// ---- Narrowing ----------------------------------------------------------------------------------

int32_t blendSingleInput(const NodeParams& params) {
    const BlendNodeParams& b = params.as<BlendNodeParams>();
    const BlendNodeFields& f = b.fields;
    // A zero opacity makes every tile a copy of the background; NaN counts as zero, as in the kernels.
    if (!(f.opacity > 0.0f)) return 0;
    if (!(f.opacity >= 1.0f) || (params.header.flagsByte & 0x0C) != 0) return -1;
    // At full weight only these copy the foreground bit for bit: a mask or a region lets background
    // through, and a colour Copy still composites a translucent foreground (or keeps the background's
    // alpha), which only its pixels can tell.
    if (b.hasMask || f.regionKind == 1) return -1;
    bool grey = (params.header.type & 1) == 0;
    if (f.blendMode == BlendCopyRgba || (f.blendMode == BlendCopy && grey)) return 1;
    return -1;
}

void narrowBlend(const NodeParams& params, uint32_t* inputs, uint32_t& count) {
    if (count < 2) return;
    int32_t keep = blendSingleInput(params);
    if (keep < 0) return;
    inputs[0] = inputs[keep];
    count = 1;
}

// ---- Setup ----------------------------------------------------------------------------------------

ImageBuffer* setupBlend(NodeContext& nc) {
    const NodeParams& p = *nc.record.params;
    const BlendNodeParams& b = p.as<BlendNodeParams>();
    ImageBuffer* out = makeResultImage(nc);
    if (!out) return nullptr;
    const uint32_t w = out->log2Width, h = out->log2Height;

    BlendSetupInputs in{};
    in.log2Width = w;
    in.log2Height = h;
    in.outputFormat = imageFormat(out);
    ImageBuffer* given[3] = {nc.input(0), nc.input(1), b.hasMask ? nc.input(2) : nullptr};
    for (int i = 0; i < 3; ++i) {
        // Resampling keeps the pixel format, so the plan can be made before anything is resampled.
        in.present[i] = given[i] != nullptr;
        in.format[i] = given[i] ? imageFormat(given[i]) : 0;
    }
    const BlendJobPlan plan = planBlendJob(b.fields, in);

    if (plan.kind == BlendPlanKind::Empty) return imageFormat(out) == FormatL8 ? out : zeroFilled(nc, out);

    auto operand = [&](uint32_t slot) -> ImageBuffer* {
        uint32_t want = plan.convertTo[slot] != kNoConversion ? plan.convertTo[slot] : imageFormat(given[slot]);
        return inputAs(nc, given[slot], want, w, h);
    };

    if (plan.kind == BlendPlanKind::PassThrough) {
        releaseImage(nc.scope.core, out);
        return operand(plan.passThroughSlot);
    }

    ImageBuffer* src[3] = {};
    bool ok = true;
    for (int i = 0; i < 3; ++i) {
        if (plan.sourceSlot[i] == kNoSource) continue;
        src[i] = operand(uint32_t(plan.sourceSlot[i]));
        ok = ok && src[i];
    }
    KernelJob* job = ok ? newJob(nc.scope.core, plan.opcode, out, src[0], src[1], src[2]) : nullptr;
    if (job) {
        memcpy(job->params, &plan.params, sizeof plan.params);
        submitJob(nc.scope, job);
    }
    for (ImageBuffer* s : src) releaseImage(nc.scope.core, s);
    return job ? out : zeroFilled(nc, out);
}

const NodeTypeOps kBlendOps = {decodeBlend, setupBlend, narrowBlend};

}  // namespace morva
