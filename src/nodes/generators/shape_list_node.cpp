// Shape list node (types 10 grey, 11 colour): record decoding, the background made on the render
// thread (a uniform fill, or a copy of the input image) and the one family-24 job that paints the
// strips over it.
#include <cmath>
#include <cstring>

#include "engine/images.h"
#include "engine/jobs.h"
#include "engine/resample.h"
#include "nodes/filters/filter_nodes.h"
#include "nodes/generators/shape_list.h"

namespace morva {

namespace {

float unitClamp(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }  // NaN fails v > 0

void decodeShapeList(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    NodeParams& p = *rec.params;
    ShapeListNodeParams& s = p.as<ShapeListNodeParams>();
    s = ShapeListNodeParams{};
    const uint8_t b2 = room > 2 ? record[2] : 0, b3 = room > 3 ? record[3] : 0;
    c.at = record + (room < 8 ? room : 8);
    if (room < 8) c.bad = true;
    decodeHeader(c, record, HeaderBits{(b3 & 0x08) != 0, (b3 & 0x80) != 0, uint8_t((b2 >> 3) & 3)}, p.header);
    p.header.formatByte |= uint8_t(((b2 >> 1) & 3) << 4);
    if (room < 8) {
        rec.bad = true;
        return;
    }
    uint32_t word1;
    memcpy(&word1, record + 4, 4);
    if (b3 & 0x10) {
        // A slot number: the engine holds no shape list there, so only the background is drawn.
        s.fromSlot = true;
        s.slot = word1;
    } else {
        const uint8_t* base = c.code->package.base;
        const uint64_t packageSize = uint64_t(record - base) + room;
        // An offset outside the package leaves no list to read (the background alone).
        if (word1 < packageSize) {
            s.list = base + word1;
            s.listBytes = packageSize - word1;
        }
    }
    if ((b3 & 0x60) == 0x60) {
        s.backgroundIsImage = true;
        s.backgroundNode = c.word();
    } else {
        static const uint32_t kZero[4] = {0, 0, 0, 0};
        uint32_t lanes[4] = {0, 0, 0, 0};
        const bool colour = (p.header.type & 1) != 0;
        readVectorParam(c, (b3 >> 5) & 3, colour ? 4 : 1, kZero, lanes);
        if (!colour) lanes[1] = lanes[2] = lanes[3] = lanes[0];
        memcpy(s.background, lanes, sizeof lanes);
    }
    registerStaticInputs(record, room, rec);
}

ImageBuffer* setupShapeList(NodeContext& nc) {
    const NodeParams& p = *nc.record.params;
    const ShapeListNodeParams& s = p.as<ShapeListNodeParams>();
    ImageBuffer* out = makeResultImage(nc);
    if (!out) return nullptr;
    const uint32_t fmt = imageFormat(out);
    if (fmt != FormatL16 && fmt != FormatRGBA8) return out;  // an 8-bit result comes zero-filled
    const bool colour = fmt == FormatRGBA8;

    ImageBuffer* given = s.backgroundIsImage ? nc.input(0) : nullptr;
    ImageBuffer* background = given ? inputAs(nc, given, fmt, out->log2Width, out->log2Height) : nullptr;
    if (background) {
        // Copied, never painted in place: the input may be another node's cached result. The copy
        // is a batch of its own, dispatched before the painting job (which does not chain), so it
        // has finished when the tiles are painted.
        KernelJob* copy = newJob(nc.scope.core, colour ? OpTileCopyColour : OpTileCopyGrey, out, background);
        releaseImage(nc.scope.core, background);
        if (!copy) return zeroFilled(nc, out);
        submitJob(nc.scope, copy);
    } else {
        if (!ensureImageData(nc.scope.memory, out)) {
            releaseImage(nc.scope.core, out);
            return nullptr;
        }
        // No image (or one the kernels cannot read) gives the zero background.
        static const float kNone[4] = {0, 0, 0, 0};
        const uint32_t word = shapeBackgroundWord(s.backgroundIsImage ? kNone : s.background, colour);
        fillImageOnWorkers(nc.scope, out, word);
    }

    // Without a list (a slot reference, or an offset outside the package) the kernel is not run.
    if (!s.list) return out;
    KernelJob* job = newJob(nc.scope.core, colour ? OpShapeListColour : OpShapeListGrey, out);
    if (job) {
        ShapeListParams* sp = jobParams<ShapeListParams>(job);
        sp->list = s.list;
        sp->bytes = s.listBytes;
        submitJob(nc.scope, job);
    }
    return out;
}

}  // namespace

uint32_t shapeBackgroundWord(const float colour[4], bool isColour) {
    if (!isColour) {
        const uint32_t g = uint32_t(unitClamp(colour[0]) * 32767.0f + 0.5f);
        return g | g << 16;
    }
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) word |= uint32_t(unitClamp(colour[i]) * 255.0f + 0.5f) << (8 * i);
    return word;
}

const NodeTypeOps kShapeListOps = {decodeShapeList, setupShapeList, nullptr};

}  // namespace morva
