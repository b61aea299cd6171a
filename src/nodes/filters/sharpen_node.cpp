// Sharpen node (types 26 grey, 27 colour): record decoding and the setup that builds its one
// family-19 tile job, or hands back its input when the intensity is 0.
#include <cstring>

#include "engine/images.h"
#include "engine/jobs.h"
#include "nodes/filters/filter_nodes.h"
#include "nodes/filters/sharpen.h"
#include "state/package_view.h"

namespace morva {

void decodeSharpen(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    NodeParams& p = *rec.params;
    SharpenNodeParams& s = p.as<SharpenNodeParams>();
    s = SharpenNodeParams{};
    const uint8_t b2 = record[2], b3 = room > 3 ? record[3] : 0;
    // The optional words follow the input word.
    c.at = record + (room < 8 ? room : 8);
    if (room < 8) c.bad = true;
    decodeHeader(c, record, HeaderBits{(b2 & 0x10) != 0, (b3 & 0x80) != 0, uint8_t((b2 >> 2) & 3)}, p.header);
    p.header.formatByte |= uint8_t(((b3 >> 3) & 3) << 4);
    SharpenFields& f = s.fields;
    f.tiling = b2 & 3;
    const float unit[2] = {1.0f, 1.0f};
    readVector(c, (b3 >> 5) & 3, 2, unit, f.weights);
    f.intensity = readScalar(c, (b3 >> 1) & 3, 1.0f);
    if (room >= 8) s.inputNode = rd32(record + 4);
    registerStaticInputs(record, room, rec);
}

ImageBuffer* setupSharpen(NodeContext& nc) {
    const NodeParams& np = *nc.record.params;
    const SharpenFields& f = np.as<SharpenNodeParams>().fields;
    const uint32_t type = np.header.type;
    const uint32_t format = (type & 1) ? FormatRGBA8 : FormatL16;
    const uint8_t w = clampNodeLog2(np.header.sizeByte >> 4), h = clampNodeLog2(np.header.sizeByte & 15);
    ImageBuffer* input = inputAs(nc, nc.input(0), format, w, h);
    // Intensity 0 (and NaN, which would sharpen nothing) gives the input itself: no job, no image.
    if (input && sharpenIsIdentity(f)) return input;

    ImageBuffer* out = makeResultImage(nc);
    if (!out || (imageFormat(out) != FormatL16 && imageFormat(out) != FormatRGBA8) || !input) {
        releaseImage(nc.scope.core, input);
        if (!out) return nullptr;
        return imageFormat(out) == FormatL8 ? out : zeroFilled(nc, out);
    }
    KernelJob* job = newJob(nc.scope.core, OpSharpenGrey - FormatL16 + format, out, input);
    if (job) {
        SharpenParams* jp = jobParams<SharpenParams>(job);
        sharpenWords(f, format, jp->words);
        job->jobOptions = ~uint32_t(f.tiling);
        submitJob(nc.scope, job);
    }
    releaseImage(nc.scope.core, input);
    return job ? out : zeroFilled(nc, out);
}

const NodeTypeOps kSharpenOps = {decodeSharpen, setupSharpen, nullptr};

}  // namespace morva
