// Text node (types 34 grey, 35 colour): the record decoder and the setup that finds the font, lays
// out and draws the text into its canvas and submits the one family-29 job (or, without a canvas,
// gives the background alone).
#include <cmath>
#include <cstring>

#include "codecs/font_check.h"
#include "core/float_bits.h"
#include "engine/images.h"
#include "engine/jobs.h"
#include "engine/ready_jobs.h"
#include "nodes/filters/filter_nodes.h"
#include "nodes/generators/text.h"
#include "state/context.h"
#include "state/handle_record.h"
#include "state/package_view.h"

namespace morva {

namespace {

struct TextNodeParams {
    uint32_t wrap;
    float background[4];
    uint32_t backgroundNode;
    float textColour[4];
    const uint8_t* text;     // code points, 4 bytes each, in host order (read with memcpy)
    uint32_t count;
    const uint8_t* fontData; // the embedded font file; null when the font comes from the slots
    uint32_t fontLength;
    uint32_t fontKey;
    uint32_t face;
    // Font from the slots with a default in the package (record byte 5 bit 0): used while the
    // input holds no font of its own (key 0, or the default's own key).
    const uint8_t* defaultData;
    uint32_t defaultLength;
    uint32_t defaultKey;
    uint32_t flags;          // bit 0: a font is named; bit 1: background image; bits 2..3: alignment
    uint32_t textSlot;       // FlagTextFromSlot: the value slot of the text input the host sets
    float size;
    float matrix[4];
    float position[2];
};

constexpr uint32_t FlagHasFont = 1, FlagBackgroundImage = 2, FlagTextFromSlot = 16;

float clampUnit(float v) { return v > 0.0f ? (v > 1.0f ? 1.0f : v) : 0.0f; }  // NaN fails v > 0
uint32_t greyValue(float v) { return uint32_t(clampUnit(v) * 32767.0f + 0.5f); }
uint32_t packColour(const float* v) {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= uint32_t(clampUnit(v[i]) * 255.0f + 0.5f) << (8 * i);
    return w;
}

// A zero-terminated array of code points at a host pointer, counted up to the limit.
uint32_t countTerminated(const uint8_t* p) {
    uint32_t n = 0;
    for (; n < MaxTextCodePoints; ++n) {
        uint32_t cp;
        memcpy(&cp, p + 4 * size_t(n), 4);
        if (cp == 0) break;
    }
    return n;
}

// The code points a text input of the handle holds, when `slot` is the value slot of one (type 6)
// and the host has set it; null otherwise (the default text, if any, stands).
const uint8_t* textInputValue(const MorvaHandle* h, uint32_t slot) {
    for (uint32_t i = 0; i < h->view.inputCount; ++i) {
        const uint8_t* desc = h->inputDescriptors[i];
        if (inputType(desc) != 6 || inputValueSlot(desc) != slot) continue;
        uint64_t ptr = 0;
        memcpy(&ptr, h->committedArea + 4 * size_t(slot), 8);
        return reinterpret_cast<const uint8_t*>(uintptr_t(ptr));
    }
    return nullptr;
}

// An embedded font at package-data offset `at`: the key, the file's length (0 or too long: the rest
// of the package), then the file. False when the offset leaves no room for the two words.
bool readEmbeddedFont(const uint8_t* base, size_t packageSize, uint32_t at, const uint8_t*& data, uint32_t& length,
                      uint32_t& key) {
    if (at >= packageSize || packageSize - at < 8) return false;
    const size_t left = packageSize - at - 8;
    const uint32_t given = rd32(base + at + 4);
    key = rd32(base + at);
    data = base + at + 8;
    length = uint32_t(given == 0 || given > left ? (left < FontMaxFileBytes ? left : 0) : given);
    return true;
}

// Text in the package: a count, then that many code points. False when it does not fit.
bool readPackageText(const uint8_t* base, size_t packageSize, uint32_t at, TextNodeParams& t) {
    if (at >= packageSize || packageSize - at < 4) return false;
    const uint64_t n = rd32(base + at), fits = (packageSize - at - 4) / 4;
    if (n > fits) return false;
    t.count = uint32_t(n < MaxTextCodePoints ? n : MaxTextCodePoints);
    t.text = base + at + 4;
    return true;
}

}  // namespace

void decodeText(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    NodeParams& p = *rec.params;
    TextNodeParams& t = p.as<TextNodeParams>();
    t = TextNodeParams{};
    if (room < 16) {
        decodeHeader(c, record, HeaderBits{false, false, 0}, p.header);
        rec.bad = true;
        return;
    }
    const uint8_t b2 = record[2], b3 = record[3], b4 = record[4];
    const bool colour = (record[0] & 0x7F) == 35;
    c.at = record + 16;
    decodeHeader(c, record, HeaderBits{(b2 & 1) != 0, (b2 & 2) != 0, uint8_t((b2 >> 3) & 3)}, p.header);

    const uint8_t* base = c.code->package.base;
    const size_t packageSize = size_t(record + room - base);
    const uint64_t areaSlots = uint64_t(c.code->package.variableSlots) + 64;
    const uint8_t* area = static_cast<const uint8_t*>(c.code->call.variables);
    const uint32_t textRef = rd32(record + 8), fontRef = rd32(record + 12);

    if (b4 & 8) {
        // The host's pointer is read at setup, and only from the slot of a text input: a record may
        // name any slot, and a float's or a font key's words read as a pointer would send the engine
        // into arbitrary memory.
        if (uint64_t(textRef) + 2 <= areaSlots) {
            t.textSlot = textRef;
            t.flags |= FlagTextFromSlot;
        } else {
            c.bad = true;
        }
    } else if (textRef != 0) {
        if (!readPackageText(base, packageSize, textRef, t)) c.bad = true;
    }

    if (b4 & 4) {
        if (uint64_t(fontRef) + 2 <= areaSlots) {
            t.fontKey = rd32(area + 4 * size_t(fontRef));
            t.face = rd32(area + 4 * size_t(fontRef) + 4);
            t.flags |= FlagHasFont;
        } else {
            c.bad = true;
        }
    } else if (fontRef != 0) {
        if (readEmbeddedFont(base, packageSize, fontRef, t.fontData, t.fontLength, t.fontKey)) {
            t.face = uint32_t(record[6]) | uint32_t(record[7]) << 8;
            t.flags |= FlagHasFont;
        } else {
            c.bad = true;
        }
    }

    const uint32_t bgMode = b3 >> 6;
    if (bgMode == 3) {
        t.backgroundNode = c.word();
        t.flags |= FlagBackgroundImage;
        rec.inputs[0].state = InputUnresolved;
        rec.inputs[0].node = t.backgroundNode;
    } else {
        const uint32_t defaults[4] = {bitsOf(0.0f), bitsOf(0.0f), bitsOf(0.0f), bitsOf(1.0f)};
        uint32_t v[4];
        readVectorParam(c, bgMode, colour ? 4 : 1, defaults, v);
        for (int i = 0; i < 4; ++i) t.background[i] = floatOf(colour ? v[i] : (i < 3 ? v[0] : bitsOf(1.0f)));
    }

    const uint32_t textTag = (b3 >> 4) & 3;
    if (colour) {
        static constexpr float white[4] = {1, 1, 1, 1};
        readColour(c, textTag, white, t.textColour);
    } else {
        float v = readScalar(c, textTag == TagLiteral || textTag == TagCode ? textTag : TagDefault, 1.0f);
        t.textColour[0] = t.textColour[1] = t.textColour[2] = v;
        t.textColour[3] = 1.0f;
    }
    static constexpr float identity[4] = {1, 0, 0, 1}, origin[2] = {0, 0};
    readVector(c, (b3 >> 2) & 3, 4, identity, t.matrix);
    readVector(c, b3 & 3, 2, origin, t.position);
    t.size = readScalar(c, b4 >> 6, 0.25f);
    uint32_t alignment = (b4 >> 4) & 3;
    if (alignment == 3) {
        alignment = 0;
        if (c.call(c.word())) {
            float v = resultLane(*c.code, 0) + 0.5f;
            v = v > 0.0f ? (v < 2.0f ? v : 2.0f) : 0.0f;  // NaN gives 0
            alignment = uint32_t(v) & 3;
        }
    }
    t.flags |= alignment << 2;
    t.wrap = b4 & 3;
    if ((b4 & 4) && (record[5] & 1)) {
        uint32_t at = c.word();
        if (!readEmbeddedFont(base, packageSize, at, t.defaultData, t.defaultLength, t.defaultKey)) c.bad = true;
    }
    // Text from a slot with a default in the package (byte 5 bit 1): used while the slot holds none.
    if ((b4 & 8) && (record[5] & 2)) {
        uint32_t at = c.word();
        TextNodeParams fallback{};
        if (!readPackageText(base, packageSize, at, fallback)) c.bad = true;
        else if (!t.text) t.text = fallback.text, t.count = fallback.count;
    }
}

namespace {

// The node's font, registered on first use when it is embedded; under commandLock.
const FontEntry* lookupFont(NodeContext& nc, const TextNodeParams& t) {
    if (!(t.flags & FlagHasFont)) return nullptr;
    MorvaHandle* h = nc.handle;
    MutexGuard g(h->commandLock);
    const HostCallbacks& cb = h->context->callbacks;
    FontRegistry* reg = fontRegistry(h, t.fontData != nullptr || t.defaultData != nullptr);
    const FontEntry* font = registerFont(reg, t.fontData, t.fontLength, false, t.fontKey, t.face, cb);
    if (!font && t.defaultData && (t.fontKey == 0 || t.fontKey == t.defaultKey))
        font = registerFont(reg, t.defaultData, t.defaultLength, false, t.defaultKey, t.face, cb);
    return font;
}

ImageBuffer* uniformResult(NodeContext& nc, ImageBuffer* out, uint32_t value, bool grey) {
    if (!ensureImageData(nc.scope.memory, out)) {
        releaseImage(nc.scope.core, out);
        return nullptr;
    }
    fillImageOnWorkers(nc.scope, out, grey ? (value | value << 16) : value);
    return out;
}

// Lays out and draws the text; the canvas image (one reference) or null when there is none.
ImageBuffer* makeCanvas(NodeContext& nc, const FontEntry& font, const TextNodeParams& t, uint32_t log2W,
                        uint32_t log2H, TextLayout& layout) {
    const HostCallbacks& cb = nc.handle->context->callbacks;
    const size_t n = t.count;
    auto* scratch = static_cast<uint8_t*>(memAlloc(cb, n * (4 + sizeof(TextGlyph)), 16));
    if (!scratch) return nullptr;
    auto* glyphs = reinterpret_cast<TextGlyph*>(scratch);
    auto* codes = reinterpret_cast<uint32_t*>(scratch + n * sizeof(TextGlyph));
    memcpy(codes, t.text, 4 * n);
    prepareGlyphs(font, codes, t.count, glyphs);
    TextLayoutParams lp{};
    memcpy(lp.matrix, t.matrix, sizeof lp.matrix);
    memcpy(lp.position, t.position, sizeof lp.position);
    lp.size = t.size;
    lp.alignment = (t.flags >> 2) & 3;
    lp.wrap = t.wrap;
    lp.log2Width = log2W;
    lp.log2Height = log2H;
    ImageBuffer* canvas = nullptr;
    if (layoutText(font, glyphs, t.count, lp, layout)) {
        canvas = makeImage(nc.scope.core, layout.log2CanvasWidth, layout.log2CanvasHeight, FormatL8 | HostFormFlag);
        if (canvas && !ensureImageData(nc.scope.memory, canvas)) {
            releaseImage(nc.scope.core, canvas);
            canvas = nullptr;
        }
        if (canvas) {
            const uint32_t stride = 1u << canvas->log2Width;
            memset(canvas->data, 0, size_t(stride) * size_t(layout.span[3] - layout.span[1]));
            drawText(font, glyphs, t.count, lp, layout, canvas->data, stride);
        }
    }
    memFree(cb, scratch);
    return canvas;
}

// The background alone as the node's result: a copy of the input (mode 3) when it is the input's own
// image, so the node's result is never the same image as another node's.
ImageBuffer* backgroundCopy(NodeContext& nc, ImageBuffer* background, uint32_t w, uint32_t h) {
    if (background != nc.input(0)) return background;
    ImageBuffer* copy = resampleTo(nc.scope, background, w, h, 3, true);
    releaseImage(nc.scope.core, background);
    return copy;
}

}  // namespace

ImageBuffer* setupText(NodeContext& nc) {
    const NodeParams& p = *nc.record.params;
    TextNodeParams t = p.as<TextNodeParams>();
    if (t.flags & FlagTextFromSlot) {
        if (const uint8_t* hostText = textInputValue(nc.handle, t.textSlot)) {
            t.text = hostText;
            t.count = countTerminated(hostText);
        }
    }
    ImageBuffer* out = makeResultImage(nc);
    if (!out) return nullptr;
    const uint32_t format = imageFormat(out);
    // An 8-bit result is made zero-filled; the text kernels have no 8-bit form.
    if (format != FormatL16 && format != FormatRGBA8) return out;
    const bool grey = format == FormatL16;
    const uint32_t w = out->log2Width, h = out->log2Height;

    ImageBuffer* background = nullptr;
    if (t.flags & FlagBackgroundImage) background = inputAs(nc, nc.input(0), format, w, h);
    const uint32_t bgValue = background ? 0 : grey ? greyValue(t.background[0]) : packColour(t.background);
    const uint32_t textValue = grey ? greyValue(t.textColour[0]) : packColour(t.textColour);

    ImageBuffer* canvas = nullptr;
    TextLayout layout{};
    if (t.count > 0 && t.text)
        if (const FontEntry* font = lookupFont(nc, t)) canvas = makeCanvas(nc, *font, t, w, h, layout);

    if (!canvas) {
        if (background) {
            releaseImage(nc.scope.core, out);
            return backgroundCopy(nc, background, w, h);
        }
        return uniformResult(nc, out, bgValue, grey);
    }

    const uint32_t variant = (background ? 2 : 0) + (grey ? 1 : 0);
    ImageBuffer* table = nullptr;
    if (variant == TextColourUniform) {
        table = makeImage(nc.scope.core, 4, 4, FormatRGBA8);
        if (table && !ensureImageData(nc.scope.memory, table)) {
            releaseImage(nc.scope.core, table);
            table = nullptr;
        }
    }
    KernelJob* job = (variant != TextColourUniform || table)
                         ? newJob(nc.scope.core, textOpcode(variant), out, background, canvas, table)
                         : nullptr;
    if (job) {
        TextJobParams* jp = jobParams<TextJobParams>(job);
        jp->rect[0] = layout.span[0] / 16;
        jp->rect[1] = layout.span[1] / 16;
        jp->rect[2] = layout.span[2] / 16;
        jp->rect[3] = layout.span[3] / 16;
        jp->background = bgValue;
        jp->text = textValue;
        submitJob(nc.scope, job);
    }
    releaseImage(nc.scope.core, canvas);
    releaseImage(nc.scope.core, table);
    if (!job) {
        if (background) {
            releaseImage(nc.scope.core, out);
            return backgroundCopy(nc, background, w, h);
        }
        return uniformResult(nc, out, bgValue, grey);
    }
    releaseImage(nc.scope.core, background);
    return out;
}

const NodeTypeOps kTextNodeOps = {decodeText, setupText, nullptr};

}  // namespace morva
