// Bitmap input: what each host bitmap format code becomes, the per-pixel conversions made while a
// bitmap is copied in, and the frame facts read from a JPEG stream before it is decoded.
#include <cstring>

#include "codecs/convert.h"
#include "engine/image.h"
#include "nodes/generators/bitmap.h"

namespace morva {

BitmapFormatInfo bitmapFormatInfo(uint8_t code, uint8_t channelOrder) {
    using C = BitmapCopy;
    switch (code & 0x5F) {
    case 0: {
        bool identity = channelOrder == 0 || channelOrder == IdentityChannelOrder;
        return {identity ? C::AsIs : C::Reorder, FormatRGBA8, 4, false};
    }
    case 1: return {C::AsIs, FormatBC1, 8, false};
    case 2: return {C::Jpeg, 0, 0, false};
    case 4: return {C::Reorder, FormatRGBA8, 4, true};
    case 5:
    case 9: return {C::AsIs, FormatBC2, 16, false};
    case 8: return {C::Reorder, FormatRGBA8, 3, true};
    case 12: return {C::Grey8, FormatL16, 1, false};
    case 13:
    case 17: return {C::AsIs, FormatBC3, 16, false};
    case 16: return {C::High16, FormatRGBA8, 8, false};
    case 20: return {C::High16, FormatRGBA8, 8, true};
    case 21: return {C::AsIs, FormatBC5, 16, false};
    case 24: return {C::High16, FormatRGBA8, 6, true};
    case 25: return {C::AsIs, FormatBC4, 8, false};
    case 28: return {C::AsIs, FormatL16, 2, false};
    case 64: return {C::Float8, FormatRGBA8, 16, false};
    case 68: return {C::Float8, FormatRGBA8, 16, true};
    case 72: return {C::Float8, FormatRGBA8, 12, true};
    case 76: return {C::Float16, FormatL16, 4, false};
    case 80: return {C::Half8, FormatRGBA8, 8, false};
    case 84: return {C::Half8, FormatRGBA8, 8, true};
    case 88: return {C::Half8, FormatRGBA8, 6, true};
    case 92: return {C::Half16, FormatL16, 2, false};
    default: return {C::None, 0, 0, false};
    }
}

uint8_t unitToByte(float x) {
    if (!(x > 0.0f)) return 0;  // NaN fails the comparison too
    if (x >= 1.0f) return 255;
    return uint8_t(x * 255.0f + 0.5f);
}

uint16_t unitToWord(float x) {
    if (!(x > 0.0f)) return 0;
    if (x >= 1.0f) return 65535;
    return uint16_t(x * 65535.0f + 0.5f);
}

namespace {

float loadFloat(const uint8_t* p) {
    float f;
    memcpy(&f, p, 4);
    return f;
}
uint16_t load16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
void store16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

}  // namespace

void convertBitmapRow(const BitmapFormatInfo& info, uint8_t channelOrder, const uint8_t* src, uint32_t count,
                      uint8_t* dst) {
    const uint32_t n = info.srcBytes;
    switch (info.copy) {
    case BitmapCopy::AsIs:
        // Uncompressed formats only: the caller copies block rows of compressed ones itself.
        memcpy(dst, src, size_t(count) * n);
        return;
    case BitmapCopy::Reorder: {
        uint8_t order = channelOrder ? channelOrder : IdentityChannelOrder;
        uint32_t pick[4] = {order & 3u, (order >> 2) & 3u, (order >> 4) & 3u, (order >> 6) & 3u};
        for (uint32_t i = 0; i < count; ++i, src += n, dst += 4) {
            // A three-byte pixel has no byte 3: a channel that names it reads 0 rather than the next
            // pixel (or, for the last one, whatever follows the bitmap).
            for (uint32_t c = 0; c < 3; ++c) dst[c] = pick[c] < n ? src[pick[c]] : 0;
            dst[3] = info.opaque ? 255 : src[pick[3]];
        }
        return;
    }
    case BitmapCopy::High16:
        for (uint32_t i = 0; i < count; ++i, src += n, dst += 4) {
            for (uint32_t c = 0; c < 3; ++c) dst[c] = src[2 * c + 1];
            dst[3] = info.opaque ? 255 : src[7];
        }
        return;
    case BitmapCopy::Float8:
        for (uint32_t i = 0; i < count; ++i, src += n, dst += 4) {
            for (uint32_t c = 0; c < 3; ++c) dst[c] = unitToByte(loadFloat(src + 4 * c));
            dst[3] = info.opaque ? 255 : unitToByte(loadFloat(src + 12));
        }
        return;
    case BitmapCopy::Half8:
        for (uint32_t i = 0; i < count; ++i, src += n, dst += 4) {
            for (uint32_t c = 0; c < 3; ++c) dst[c] = unitToByte(halfToFloat(load16(src + 2 * c)));
            dst[3] = info.opaque ? 255 : unitToByte(halfToFloat(load16(src + 6)));
        }
        return;
    case BitmapCopy::Grey8:
        for (uint32_t i = 0; i < count; ++i) store16(dst + 2 * i, uint16_t(src[i] * 257));
        return;
    case BitmapCopy::Float16:
        for (uint32_t i = 0; i < count; ++i) store16(dst + 2 * i, unitToWord(loadFloat(src + 4 * i)));
        return;
    case BitmapCopy::Half16:
        for (uint32_t i = 0; i < count; ++i) store16(dst + 2 * i, unitToWord(halfToFloat(load16(src + 2 * i))));
        return;
    case BitmapCopy::None:
    case BitmapCopy::Jpeg:
        return;
    }
}

bool readJpegFrame(const uint8_t* d, size_t limit, JpegFrameInfo& out) {
    out = JpegFrameInfo{};
    if (!d || limit < 2 || d[0] != 0xFF || d[1] != 0xD8) return false;
    // Segment by segment, as the decoder reads them: a byte that merely looks like a frame marker
    // inside another segment (an embedded thumbnail, say) is never taken for the frame.
    size_t pos = 2;
    for (;;) {
        if (limit - pos < 4 || d[pos] != 0xFF) return false;
        uint32_t marker = d[pos + 1];
        size_t segLen = size_t(d[pos + 2]) << 8 | d[pos + 3];
        if (segLen < 2 || limit - pos - 2 < segLen) return false;
        if (marker == 0xC0) {
            const uint8_t* s = d + pos + 4;
            if (segLen < 8 || s[0] != 8) return false;
            out.height = uint32_t(s[1]) << 8 | s[2];
            out.width = uint32_t(s[3]) << 8 | s[4];
            out.components = s[5];
            return true;
        }
        bool skipped = marker == 0xC4 || marker == 0xDB || marker == 0xDD || (marker >= 0xE0 && marker <= 0xEF) ||
                       marker == 0xFE;
        if (!skipped) return false;  // the scan, or a marker the decoder refuses, before any frame
        pos += 2 + segLen;
    }
}

}  // namespace morva
