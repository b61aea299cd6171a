// The blend node's setup logic: record fields, opcode, parameter block and the job plan.
#include <cstring>

#include "nodes/filters/blend.h"

namespace morva {

uint32_t blendOpcode(uint32_t mode, uint32_t outputFormat, uint32_t alphaMode) {
    uint32_t variant = 4 * mode + outputFormat;
    if (outputFormat == FormatRGBA8 && mode == BlendCopy && alphaMode == AlphaPremultiplied)
        variant = kBlendPremultipliedCopyVariant;
    else if (outputFormat != FormatRGBA8 && mode == BlendCopyRgba)
        variant = outputFormat; // greyscale images have no separate alpha: CopyRgba is Copy
    return (kBlendFamily << 8) | variant;
}

uint32_t blendOpacityWord(float opacity) {
    // Written so that NaN fails both tests and lands on 0: a NaN converted to an integer is undefined.
    float c = opacity > 0.0f ? (opacity < 1.0f ? opacity : 1.0f) : 0.0f;
    uint32_t d = uint32_t(c * 65535.0f + 0.5f);
    return d | (d << 16);
}

namespace {

struct WordCursor {
    const uint8_t* record;
    size_t bytes;
    size_t next; // index of the next word
    bool ok = true;
    uint32_t take() {
        if (!ok || (next + 1) * 4 > bytes) {
            ok = false;
            return 0;
        }
        uint32_t w;
        memcpy(&w, record + next * 4, 4);
        ++next;
        return w;
    }
};

}  // namespace

bool decodeBlendRecord(const uint8_t* record, size_t recordBytes, BlendRecord* out) {
    memset(out, 0, sizeof(*out));
    if (!record || recordBytes < 16)
        return false;
    uint8_t b2 = record[2], b3 = record[3], b4 = record[4];
    out->headerValuesPresent = (b2 & 0x01) != 0;
    out->walkFlag = (b2 & 0x02) != 0;
    out->formatSelector = (b2 >> 2) & 3;
    out->sizeComputed = (b2 & 0x10) != 0;
    out->regionSource = b3 & 3;
    out->alphaMode = (b3 >> 2) & 3;
    out->hasMask = (b3 & 0x10) != 0;
    out->alphaChannel = (b3 & 0x20) != 0;
    out->opacityTag = (b3 >> 6) & 3;
    out->blendMode = (b4 >> 4) & 0xF;

    WordCursor cur{record, recordBytes, 2};
    out->backgroundNode = cur.take();
    out->foregroundNode = cur.take();
    if (out->sizeComputed)
        out->sizeRoutine = cur.take();
    if (out->headerValuesPresent) {
        for (int i = 0; i < 2; ++i) {
            uint32_t w = cur.take();
            out->headerValues[2 * i] = w & 0xFFFF;
            out->headerValues[2 * i + 1] = w >> 16;
        }
    }
    if (out->hasMask)
        out->maskNode = cur.take();
    if (out->opacityTag == 1 || out->opacityTag == 2)
        out->opacityWord = cur.take();
    if (out->regionSource == 1) {
        for (int i = 0; i < 2; ++i) {
            uint32_t w = cur.take();
            out->regionRect[2 * i] = uint16_t(w & 0xFFFF);
            out->regionRect[2 * i + 1] = uint16_t(w >> 16);
        }
    } else if (out->regionSource != 0) {
        out->regionWord = cur.take();
    }
    return cur.ok;
}

namespace {

// Whether the kernel can read an input of format `have` where it expects `want`, and how.
// L16 reaches a colour blend through the format converter (grey, opaque); anything else that does not
// match cannot be read tile for tile (a smaller pixel would make the kernel read past the image).
bool usableAs(uint32_t have, uint32_t want, uint32_t* convertTo) {
    *convertTo = kNoConversion;
    if (have == want)
        return true;
    if (have == FormatL16 && want == FormatRGBA8) {
        *convertTo = FormatRGBA8;
        return true;
    }
    return false;
}

}  // namespace

BlendJobPlan planBlendJob(const BlendNodeFields& fields, const BlendSetupInputs& in) {
    BlendJobPlan plan;
    memset(&plan, 0, sizeof(plan));
    for (int i = 0; i < 3; ++i) {
        plan.sourceSlot[i] = kNoSource;
        plan.convertTo[i] = kNoConversion;
    }
    const uint32_t f = in.outputFormat;
    if (f != FormatL16 && f != FormatRGBA8) {
        // No kernel of the family serves this format: the result stays the zero-filled image.
        plan.kind = BlendPlanKind::Empty;
        return plan;
    }

    uint32_t convBg, convFg;
    bool bg = in.present[0] && usableAs(in.format[0], f, &convBg);
    bool fg = in.present[1] && usableAs(in.format[1], f, &convFg);
    if (!bg && !fg) {
        plan.kind = BlendPlanKind::Empty;
        return plan;
    }
    if (!fg || !bg || fields.blendMode >= BlendModeCount) {
        // One operand only, or an operation that does not exist (its variant would lie past the
        // kernel table): the result is the background, else the foreground, unchanged.
        plan.kind = BlendPlanKind::PassThrough;
        plan.passThroughSlot = bg ? 0 : 1;
        plan.convertTo[plan.passThroughSlot] = bg ? convBg : convFg;
        return plan;
    }
    bool mask = in.present[2] && in.format[2] == FormatL16;

    plan.kind = BlendPlanKind::Blend;
    plan.opcode = blendOpcode(fields.blendMode, f, fields.alphaMode);
    plan.sourceSlot[0] = 0;
    plan.sourceSlot[1] = 1;
    plan.sourceSlot[2] = mask ? 2 : kNoSource;
    plan.convertTo[0] = convBg;
    plan.convertTo[1] = convFg;

    BlendParams& p = plan.params;
    p.opacityWord = blendOpacityWord(fields.opacity);
    uint32_t flags = mask ? BlendMaskPresent : 0u;
    if (f == FormatRGBA8 && fields.blendMode != BlendCopyRgba) {
        if (!fields.alphaChannel)
            flags |= BlendKeepBackgroundAlpha;
        if (fields.alphaMode == AlphaStraight)
            flags |= BlendAlphaStraight;
        else if (fields.alphaMode == AlphaComposite)
            flags |= BlendAlphaComposite;
    }
    const int32_t w = int32_t(1) << in.log2Width, h = int32_t(1) << in.log2Height;
    if (fields.regionKind == 1) {
        const uint32_t sx = 15 - in.log2Width, sy = 15 - in.log2Height;
        p.region[0] = int32_t(fields.regionRect[0]) >> sx;
        p.region[1] = int32_t(fields.regionRect[1]) >> sy;
        p.region[2] = int32_t(fields.regionRect[2]) >> sx;
        p.region[3] = int32_t(fields.regionRect[3]) >> sy;
        flags |= BlendRegionActive;
    } else {
        p.region[0] = 0;
        p.region[1] = 0;
        p.region[2] = w;
        p.region[3] = h;
    }
    p.nodeFlags = flags;
    return plan;
}

}  // namespace morva
