// Hue, saturation and lightness node (type 29): record decoding and the setup of its one family-9
// job, or no job at all when the three adjustments come out as zero.
#include <cstring>

#include "engine/images.h"
#include "engine/jobs.h"
#include "nodes/filters/filter_nodes.h"
#include "nodes/filters/hsl.h"
#include "state/package_view.h"

namespace morva {

void decodeHsl(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    NodeParams& p = *rec.params;
    HslNodeParams& h = p.as<HslNodeParams>();
    h = HslNodeParams{};
    const uint8_t b2 = record[2], b3 = room > 3 ? record[3] : 0;
    // The optional words follow the input word.
    c.at = record + (room < 8 ? room : 8);
    if (room < 8) c.bad = true;
    decodeHeader(c, record, HeaderBits{(b2 & 0x10) != 0, (b3 & 0x80) != 0, uint8_t(b2 & 3)}, p.header);
    h.hue = readScalar(c, hslHueTag(b3), 0.5f);
    h.saturation = readScalar(c, hslSaturationTag(b3), 0.5f);
    h.lightness = readScalar(c, hslLightnessTag(b3), 0.5f);
    h.keptFormatBits = uint8_t((b2 >> 2) & 3);
    h.inputNode = room >= 8 ? rd32(record + 4) : 0;
    registerStaticInputs(record, room, rec);
}

ImageBuffer* setupHsl(NodeContext& nc) {
    const NodeParams& p = *nc.record.params;
    const HslNodeParams& h = p.as<HslNodeParams>();
    const uint32_t lw = clampNodeLog2(p.header.sizeByte >> 4), lh = clampNodeLog2(p.header.sizeByte & 15);
    // An 8-bit result comes zero-filled: family 9 writes colour pixels only.
    if ((p.header.formatByte & 3) != 0) return makeResultImage(nc);

    const uint32_t word = hslParamWord(h.hue, h.saturation, h.lightness);
    ImageBuffer* input = inputAs(nc, nc.input(0), FormatRGBA8, lw, lh);
    if (word == 0) {
        // Nothing changes: the node's result is its (resized) input.
        if (input) return input;
        return zeroNodeImage(nc);
    }
    ImageBuffer* out = makeResultImage(nc);
    if (!out) {
        releaseImage(nc.scope.core, input);
        return nullptr;
    }
    if (!input) return zeroFilled(nc, out);
    KernelJob* job = newJob(nc.scope.core, OpHsl, out, input);
    if (job) {
        jobParams<HslParams>(job)->word = word;
        submitJob(nc.scope, job);
    }
    releaseImage(nc.scope.core, input);
    return job ? out : zeroFilled(nc, out);
}

const NodeTypeOps kHslOps = {decodeHsl, setupHsl, nullptr};

}  // namespace morva
