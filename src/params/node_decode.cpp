#include "params/node_decode.h"

#include <cmath>
#include <cstring>

namespace morva {

namespace {

float bitsToFloat(uint32_t b) {
    float f;
    memcpy(&f, &b, 4);
    return f;
}
uint32_t floatToBits(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

}  // namespace

uint32_t readScalarBits(ParamCursor& c, uint32_t tag, uint32_t defaultBits) {
    if (tag == TagLiteral) return c.word();
    if (tag == TagCode) return c.call(c.word()) ? resultWord(*c.code, 0) : 0;
    return defaultBits;
}

float readScalar(ParamCursor& c, uint32_t tag, float defaultValue) {
    return bitsToFloat(readScalarBits(c, tag, floatToBits(defaultValue)));
}

void readVector(ParamCursor& c, uint32_t tag, uint32_t k, const float* defaults, float* out) {
    if (tag == TagLiteral) {
        for (uint32_t i = 0; i < k; ++i) out[i] = bitsToFloat(c.word());
    } else if (tag == TagCode) {
        bool ok = c.call(c.word());
        for (uint32_t i = 0; i < k; ++i) out[i] = ok ? resultLane(*c.code, int(i)) : 0.0f;
    } else {
        for (uint32_t i = 0; i < k; ++i) out[i] = defaults[i];
    }
}

void unpackColour(uint32_t word, float* out) {
    const float inv255 = bitsToFloat(0x3B808081);
    for (int i = 0; i < 4; ++i) out[i] = float((word >> (8 * i)) & 0xFF) * inv255;
}

void readColour(ParamCursor& c, uint32_t tag, const float* defaults, float* out) {
    if (tag == TagPacked) unpackColour(c.word(), out);
    else readVector(c, tag, 4, defaults, out);
}

void readVectorParam(ParamCursor& c, uint32_t mode, uint32_t n, const uint32_t* defaults, uint32_t* out) {
    if (mode == 1) {
        for (uint32_t i = 0; i < n; ++i) out[i] = c.word();
    } else if (mode == 2) {
        bool ok = c.call(c.word());
        for (uint32_t i = 0; i < n; ++i) out[i] = ok ? resultWord(*c.code, int(i)) : 0;
    } else {
        for (uint32_t i = 0; i < n; ++i) out[i] = defaults[i];
    }
}

const uint8_t* readDataRef(ParamCursor& c, const CodePackageView& pkg, size_t packageSize, bool allowAbsent) {
    uint32_t offset = c.word();
    if (offset == 0 && allowAbsent) return nullptr;
    if (offset >= packageSize) {
        c.bad = true;
        return nullptr;
    }
    return pkg.base + offset;
}

uint64_t readSlotRef(ParamCursor& c, uint32_t areaSlots) {
    uint32_t slot = c.word();
    if (uint64_t(slot) + 2 > areaSlots) {
        c.bad = true;
        return 0;
    }
    uint64_t v;
    memcpy(&v, static_cast<uint8_t*>(c.code->call.variables) + 4 * size_t(slot), 8);
    return v;
}

uint32_t roundLog2Lane(float lane) {
    float v = lane + 0.5f;
    v = v > 0.5f ? v : 0.5f;  // NaN fails the comparison and becomes 0.5
    if (v > 15.5f) v = 15.5f;
    return uint32_t(v);
}

uint8_t evalOutputSize(ParamCursor& c, uint32_t offset) {
    if (!c.call(offset)) return 0;
    return uint8_t((roundLog2Lane(resultLane(*c.code, 0)) << 4) | roundLog2Lane(resultLane(*c.code, 1)));
}

void decodeHeader(ParamCursor& c, const uint8_t* record, HeaderBits bits, NodeParamsHeader& out) {
    out = NodeParamsHeader{};
    out.type = record[0] & 0x7F;
    out.sizeByte = record[1];
    out.formatByte = bits.formatSelector & 3;
    out.flagsByte = uint8_t(record[2] >> 5);
    if (bits.sizeComputed) out.sizeByte = evalOutputSize(c, c.word());
    if (bits.headerValues) {
        out.flagsByte |= 0x10;
        for (int i = 0; i < 2; ++i) {
            uint32_t w = c.word();
            out.headerValues[2 * i] = w & 0xFFFF;
            out.headerValues[2 * i + 1] = w >> 16;
        }
    }
    publishNodeSize(c.code->call.variables, out.sizeByte);
}

}  // namespace morva
