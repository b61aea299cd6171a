// Uniform colour (types 12 grey, 13 colour): an image filled with one value on the render thread.
#include <cmath>

#include "engine/images.h"
#include "nodes/node_types.h"

namespace morva {

namespace {

struct UniformParams {
    float colour[4];
};

float clampUnit(float v) { return v > 0.0f ? (v > 1.0f ? 1.0f : v) : 0.0f; }  // NaN fails v > 0

}  // namespace

void decodeUniform(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    uint8_t b2 = record[2], b3 = room > 3 ? record[3] : 0;
    NodeParams& p = *rec.params;
    decodeHeader(c, record, HeaderBits{(b3 & 0x80) != 0, (b2 & 4) != 0, uint8_t((b2 >> 3) & 3)}, p.header);
    // The word stream of a uniform node starts right after byte 3.
    UniformParams& u = p.as<UniformParams>();
    uint32_t tag = b2 & 3;
    if (p.header.type == 12) {
        float v = readScalar(c, tag == TagLiteral || tag == TagCode ? tag : TagDefault, 0.0f);
        for (float& ch : u.colour) ch = v;
    } else {
        static constexpr float opaqueBlack[4] = {0, 0, 0, 1};
        readColour(c, tag, opaqueBlack, u.colour);
    }
}

ImageBuffer* setupUniform(NodeContext& nc) {
    const NodeParams& p = *nc.record.params;
    const UniformParams& u = p.as<UniformParams>();
    ImageBuffer* img = makeResultImage(nc);
    if (!img) return nullptr;
    if (!ensureImageData(nc.scope.memory, img)) {
        releaseImage(nc.scope.core, img);
        return nullptr;
    }
    uint32_t format = imageFormat(img);
    if (format == FormatRGBA8) {
        uint32_t word = 0;
        for (int i = 0; i < 4; ++i) word |= uint32_t(clampUnit(u.colour[i]) * 255.0f + 0.5f) << (8 * i);
        fillImageOnWorkers(nc.scope, img, word);
    } else if (format == FormatL16) {
        uint32_t g = uint32_t(clampUnit(u.colour[0]) * 32767.0f + 0.5f);
        fillImageOnWorkers(nc.scope, img, g | (g << 16));
    }
    // Other formats stay as allocated (an 8-bit result is zero-filled when it is made).
    return img;
}

}  // namespace morva
