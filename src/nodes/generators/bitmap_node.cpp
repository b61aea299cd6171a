// Bitmap input (types 32 grey, 33 colour): the record decoder and the setup that turns whatever
// arrives into the node's image. The chain, one step per job:
//   source      a host description (bound input), embedded raw pixels, or one or two embedded JPEG
//               streams decoded straight into a tiled image
//   copy        the host's pixels used in place, copied, or converted into a host-form image whose
//               sides are powers of two (a smaller bitmap sits zero-padded in its top-left corner)
//   decode      block-compressed pictures decoded to tiled RGBA8
//   layout      host form to the tiled layout
//   format      grey to colour, or colour to grey with equal weights
//   fit         a padded picture stretched over a whole image by the bilinear affine resampler
//   size        halving and doubling steps to the node's size
#include <cstring>

#include "codecs/jpeg.h"
#include "engine/images.h"
#include "engine/jobs.h"
#include "engine/ready_jobs.h"
#include "nodes/filters/gradient_map.h"
#include "nodes/filters/greyscale.h"
#include "nodes/generators/bitmap.h"
#include "state/context.h"
#include "state/handle_record.h"
#include "state/package_view.h"

namespace morva {

namespace {

// Record byte 2: bits 0-1 stream count, bit 2 computed size, bit 3 bound, bit 4 header values.
// Record byte 3: bits 0-5 encoding of an embedded bitmap, bits 6-7 depth. Bytes 4-7: the source.
constexpr uint8_t EncodingRaw = 0;
constexpr uint8_t EncodingJpeg = 4;

struct BitmapParams {
    uint32_t source;      // bound: the value slot of the image input; else the blob's package offset
    uint8_t streamCount;  // 1, or 2 when an embedded JPEG carries an alpha stream
    uint8_t bound;
    uint8_t encoding;
    uint8_t depth;        // 0 8-bit, 1 16-bit, 2 half float, 3 float
    const uint8_t* blob;  // embedded data, null when there is none or it lies outside the package
    size_t blobRoom;      // bytes from the blob to the end of the package
};

uint32_t ceilLog2(uint32_t v) {
    uint32_t k = 0;
    while ((uint64_t(1) << k) < v) ++k;
    return k;
}

// Who provides the picture of a bound node, and what must be said back to the host afterwards.
struct BoundSource {
    bool found;         // an image input has the node's value slot
    uint32_t index;
    void* userData;
    void* description;  // as it stands after the host's acquire call
    bool used;          // a picture was taken from the input: the host hears of its release
};

// The default description: what embedded raw pixels are, and what a bound node's host pixels are
// when the host hands over pixels without a description.
BitmapDesc defaultDesc(const NodeParams& p, const uint8_t* data) {
    const BitmapParams& b = p.as<BitmapParams>();
    BitmapDesc d{};
    d.data = data;
    d.width = 1u << (p.header.sizeByte >> 4);
    d.height = 1u << (p.header.sizeByte & 15);
    d.mipmapCount = 1;
    bool colour = (p.header.type & 1) != 0;
    d.pixelFormat = colour ? (b.depth ? 16 : 0) : (b.depth ? 28 : 12);
    return d;
}

// The state of one setup: its scope and the picture as it moves down the chain.
struct Chain {
    JobScope& scope;
    ImageBuffer* img = nullptr;
    uint32_t width = 0;   // the picture's own size inside img (W x H of its top-left corner)
    uint32_t height = 0;

    explicit Chain(JobScope& s) : scope(s) {}
    void drop() {
        releaseImage(scope.core, img);
        img = nullptr;
    }
    // Submits `job` writing `out` from the current image, which `out` then replaces. A missing
    // header or job record ends the chain.
    bool advance(ImageBuffer* out, KernelJob* job) {
        if (!out || !job) {
            if (job) freeJob(scope.core, job);
            releaseImage(scope.core, out);
            drop();
            return false;
        }
        submitJob(scope, job);
        releaseImage(scope.core, img);
        img = out;
        return true;
    }
    void replace(ImageBuffer* next) {
        releaseImage(scope.core, img);
        img = next;
    }
};

// An image with pixel memory at once (the JPEG decoder and in-setup copies write it before any job
// runs); null on failure.
ImageBuffer* makeFilledImage(JobScope& scope, uint32_t log2W, uint32_t log2H, uint32_t formatByte, bool zero) {
    ImageBuffer* img = makeImage(scope.core, log2W, log2H, formatByte);
    if (!img) return nullptr;
    if (!ensureImageData(scope.memory, img)) {
        releaseImage(scope.core, img);
        return nullptr;
    }
    if (zero) memset(img->data, 0, imageBytes(img));
    return img;
}

// Queues the decode of one stream into `target`. Each decode gets scratch tables of its own: the
// prepare call of a second decode fills its tables while the first may still be reading its own.
void queueJpeg(JobScope& scope, ImageBuffer* target, const uint8_t* data, uint64_t length, uint32_t alphaMode) {
    ImageBuffer* huffman = makeFilledImage(scope, 8, 10, FormatL16, false);
    ImageBuffer* quant = makeFilledImage(scope, 8, 5, FormatL16, false);
    ImageBuffer* segments = makeFilledImage(scope, 8, 6, FormatL16, false);
    if (huffman && quant && segments) {
        if (KernelJob* job = newJob(scope.core, JpegOpcode, target, huffman, quant, segments)) {
            auto* p = jobParams<JpegParams>(job);
            p->data = data;
            p->length = length;
            p->alphaMode = alphaMode;
            submitJob(scope, job);
        }
    }
    releaseImage(scope.core, huffman);
    releaseImage(scope.core, quant);
    releaseImage(scope.core, segments);
}

// Source, embedded JPEG: a 32-bit length L1 (and L2 with two streams), then the streams. The image
// has the size byte's own sides; the picture fills it, so it is never fitted.
bool sourceEmbeddedJpeg(Chain& ch, const NodeParams& p) {
    const BitmapParams& b = p.as<BitmapParams>();
    size_t head = b.streamCount == 2 ? 8 : 4;
    if (!b.blob || b.blobRoom < head) return false;
    uint64_t l1 = rd32(b.blob), l2 = b.streamCount == 2 ? rd32(b.blob + 4) : 0;
    if (head + l1 + l2 > b.blobRoom) return false;
    const uint8_t* first = b.blob + head;
    JpegFrameInfo frame;
    bool colour = readJpegFrame(first, size_t(l1), frame) && frame.components == 3;
    // Sides below a tile would leave the decoder nothing it can write.
    uint32_t log2W = p.header.sizeByte >> 4, log2H = p.header.sizeByte & 15;
    if (log2W < 4) log2W = 4;
    if (log2H < 4) log2H = 4;
    ch.img = makeFilledImage(ch.scope, log2W, log2H, colour ? FormatRGBA8 : FormatL16, true);
    if (!ch.img) return false;
    ch.width = 1u << log2W;
    ch.height = 1u << log2H;
    queueJpeg(ch.scope, ch.img, first, l1, 0);
    // The alpha stream needs colour bytes to go into; a grey picture keeps its single stream.
    if (b.streamCount == 2 && l2 != 0 && colour) queueJpeg(ch.scope, ch.img, first + l1, l2, 1);
    return true;
}

// Source and copy from a description (bound input or embedded raw pixels). Only the bytes the
// description's own sizes cover are read.
bool sourceDescription(Chain& ch, const BitmapDesc& d) {
    BitmapFormatInfo info = bitmapFormatInfo(d.pixelFormat, d.channelOrder);
    if (info.copy == BitmapCopy::None || !d.data) return false;
    if (info.copy == BitmapCopy::Jpeg) {
        // A stream's size and kind come from its frame header, which must lie within the window the
        // decoder itself looks through, or within the stream's length when the host gives one; a given
        // length also bounds every read of the decoder.
        const size_t window = d.dataSize && d.dataSize < 65536 ? d.dataSize : 65536;
        JpegFrameInfo frame;
        if (!readJpegFrame(d.data, window, frame) || (frame.components != 1 && frame.components != 3)) return false;
        if (frame.width == 0 || frame.height == 0) return false;
        ch.width = frame.width;
        ch.height = frame.height;
        uint32_t log2W = ceilLog2(frame.width), log2H = ceilLog2(frame.height);
        ch.img = makeFilledImage(ch.scope, log2W < 4 ? 4 : log2W, log2H < 4 ? 4 : log2H,
                                 frame.components == 3 ? FormatRGBA8 : FormatL16, true);
        if (!ch.img) return false;
        queueJpeg(ch.scope, ch.img, d.data, d.dataSize ? d.dataSize : JpegUnknownLength, 0);
        return true;
    }
    const uint32_t W = d.width, H = d.height;
    if (W == 0 || H == 0 || W > MaxBitmapSide || H > MaxBitmapSide) return false;
    // With a length given, the pixels its sizes describe must lie within it.
    const bool blockCode = info.format >= FormatBC1;
    const uint64_t needed = blockCode ? uint64_t((W + 3) / 4) * ((H + 3) / 4) * info.srcBytes : uint64_t(W) * H * info.srcBytes;
    if (d.dataSize && needed > d.dataSize) return false;
    uint32_t log2W = ceilLog2(W), log2H = ceilLog2(H);
    if (log2W < 4) log2W = 4;
    if (log2H < 4) log2H = 4;
    const bool fills = W == (1u << log2W) && H == (1u << log2H);
    const bool blocks = info.format >= FormatBC1;
    ch.width = W;
    ch.height = H;
    if (info.copy == BitmapCopy::AsIs && fills && (reinterpret_cast<uintptr_t>(d.data) & 63) == 0) {
        // Used where it lies: the image does not own these pixels, and the host keeps them until its
        // release call, which comes only after every job has finished.
        ch.img = makeImage(ch.scope.core, log2W, log2H, info.format | HostFormFlag);
        if (!ch.img) return false;
        ch.img->data = const_cast<uint8_t*>(d.data);
        ch.img->ownsData = 0;
        return true;
    }
    ch.img = makeFilledImage(ch.scope, log2W, log2H, info.format | HostFormFlag, !fills);
    if (!ch.img) return false;
    uint8_t* out = ch.img->data;
    if (info.copy == BitmapCopy::AsIs && fills) {
        memcpy(out, d.data, imageBytes(ch.img));
    } else if (blocks) {
        // Block rows of four pixel rows; a partial block at the right or bottom edge is still whole
        // in the source.
        size_t rowBytes = size_t((W + 3) / 4) * info.srcBytes;
        size_t pitch = size_t(1u << (log2W - 2)) * info.srcBytes;
        for (uint32_t r = 0; r < (H + 3) / 4; ++r) memcpy(out + r * pitch, d.data + r * rowBytes, rowBytes);
    } else {
        size_t rowBytes = size_t(W) * info.srcBytes;
        size_t pitch = size_t(1u << log2W) << (kLog2Bpp[info.format] - 3);
        for (uint32_t y = 0; y < H; ++y)
            convertBitmapRow(info, d.channelOrder, d.data + y * rowBytes, W, out + y * pitch);
    }
    return true;
}

// Decode, layout, format, fit and size: from the image the source made to one of the node's format
// and size.
ImageBuffer* finishChain(Chain& ch, const NodeParams& p) {
    JobScope& scope = ch.scope;
    const bool colour = (p.header.type & 1) != 0;
    const uint32_t nodeFormat = colour ? FormatRGBA8 : FormatL16;
    const uint32_t nodeW = clampNodeLog2(p.header.sizeByte >> 4), nodeH = clampNodeLog2(p.header.sizeByte & 15);
    uint32_t u = ch.img->log2Width, v = ch.img->log2Height;
    uint32_t format = imageFormat(ch.img);

    if (format >= FormatBC1 && format <= FormatBC5) {
        ImageBuffer* out = makeImage(scope.core, u, v, FormatRGBA8);
        KernelJob* job = out ? newJob(scope.core, 0x50B + (format - FormatBC1), out, ch.img) : nullptr;
        if (!ch.advance(out, job)) return nullptr;
    } else if (isHostForm(ch.img)) {
        ImageBuffer* out = makeImage(scope.core, u, v, format);
        KernelJob* job = out ? newJob(scope.core, format == FormatL16 ? 0x601 : 0x602, out, ch.img) : nullptr;
        if (!ch.advance(out, job)) return nullptr;
    }

    if (imageFormat(ch.img) != nodeFormat) {
        ImageBuffer* out = makeImage(scope.core, u, v, nodeFormat);
        KernelJob* job = out ? newJob(scope.core, colour ? OpGreyToColour : OpGreyWeighted, out, ch.img) : nullptr;
        if (job && !colour) {
            auto* g = jobParams<GreyscaleParams>(job);
            g->weights[0] = 10923;
            g->weights[1] = 10923;
            g->weights[2] = 10922;
            g->weights[3] = 0;
            g->background = 0;
        }
        if (!ch.advance(out, job)) return nullptr;
    }

    if (ch.width != (1u << u) || ch.height != (1u << v)) {
        float ax = float(ch.width), by = float(ch.height);
        if (u > 14 || v > 14) {
            uint32_t u14 = u < 14 ? u : 14, v14 = v < 14 ? v : 14;
            ch.replace(resampleTo(scope, ch.img, u14, v14));
            if (!ch.img) return nullptr;
            ax /= float(1u << (u - u14));
            by /= float(1u << (v - v14));
            u = u14;
            v = v14;
        }
        uint32_t w = nodeW < u ? u - 1 : u, h = nodeH < v ? v - 1 : v;
        ax /= float(1u << w);
        by /= float(1u << h);
        ImageBuffer* matrix = makeScratchTile(scope);
        ImageBuffer* out = matrix ? makeImage(scope.core, w, h, nodeFormat) : nullptr;
        KernelJob* job = out ? newJob(scope.core, colour ? 0xF01 : 0xF00, out, ch.img, nullptr, matrix) : nullptr;
        if (job) {
            float m[64] = {};
            m[0] = ax;
            m[5] = by;
            memcpy(matrix->data, m, sizeof m);
            job->jobOptions = 7;  // no wrap on either axis, bilinear; background word 0
        }
        releaseImage(scope.core, matrix);
        if (!ch.advance(out, job)) return nullptr;
    }

    if (ch.img->log2Width != nodeW || ch.img->log2Height != nodeH) {
        ch.replace(resampleTo(scope, ch.img, nodeW, nodeH));
        if (!ch.img) return nullptr;
    }
    ImageBuffer* result = ch.img;
    ch.img = nullptr;
    return result;
}

// The image input whose value slot is the node's source. Only an image input's value is a
// description pointer; a slot shared with another kind of input gives the node nothing.
BoundSource findBoundInput(MorvaHandle* h, uint32_t slot) {
    BoundSource s{};
    uint64_t areaSlots = uint64_t(h->view.variableSlots) + 64;
    if (uint64_t(slot) + 2 > areaSlots) return s;
    for (uint32_t i = 0; i < h->view.inputCount; ++i) {
        const uint8_t* desc = h->inputDescriptors[i];
        if (inputValueSlot(desc) != slot) continue;
        if (inputType(desc) != 5) return s;
        s.found = true;
        s.index = i;
        s.userData = h->inputUserData[i];
        memcpy(&s.description, h->committedArea + 4 * size_t(slot), sizeof(void*));
        return s;
    }
    return s;
}

}  // namespace

void decodeBitmap(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    NodeParams& p = *rec.params;
    BitmapParams& b = p.as<BitmapParams>();
    b = BitmapParams{};
    if (room < 8) {
        // Too short for its source field: the size alone is known.
        c.at = c.end;
        decodeHeader(c, record, HeaderBits{false, false, 0}, p.header);
        rec.bad = true;
        return;
    }
    const uint8_t b2 = record[2], b3 = record[3];
    // The word stream (computed size, header values) follows the source field.
    c.at = record + 8;
    decodeHeader(c, record, HeaderBits{(b2 & 4) != 0, (b2 & 0x10) != 0, 0}, p.header);
    b.source = rd32(record + 4);
    b.streamCount = (b2 & 3) == 2 ? 2 : 1;
    b.bound = (b2 >> 3) & 1;
    b.encoding = b3 & 0x3F;
    b.depth = b3 >> 6;
    if (!b.bound && b.source) {
        const uint8_t* base = c.code->package.base;
        size_t packageSize = size_t(record + room - base);
        if (b.source < packageSize) {
            b.blob = base + b.source;
            b.blobRoom = packageSize - b.source;
        }
    }
}

ImageBuffer* setupBitmap(NodeContext& nc) {
    const NodeParams& p = *nc.record.params;
    const BitmapParams& b = p.as<BitmapParams>();
    MorvaHandle* h = nc.handle;
    Chain ch(nc.scope);
    BoundSource bound{};
    bool made = false;

    if (b.bound) {
        bound = findBoundInput(h, b.source);
        if (bound.found) {
            auto acquire =
                reinterpret_cast<MorvaImageInputAcquireFn>(h->context->callbacks.slot[SlotImageInputAcquire]);
            void* pixels = nullptr;
            if (acquire) acquire(h, bound.userData, bound.index, &bound.description, &pixels);
            BitmapDesc d;
            if (bound.description) {
                memcpy(&d, bound.description, sizeof d);
                bound.used = true;
            } else if (pixels) {
                d = defaultDesc(p, static_cast<const uint8_t*>(pixels));
                bound.used = true;
            }
            if (bound.used) made = sourceDescription(ch, d);
        }
    } else if (b.encoding == EncodingJpeg) {
        made = sourceEmbeddedJpeg(ch, p);
    } else if (b.encoding == EncodingRaw && b.blob) {
        BitmapDesc d = defaultDesc(p, b.blob);
        BitmapFormatInfo info = bitmapFormatInfo(d.pixelFormat, 0);
        // The blob must hold the whole picture before anything reads it.
        if (uint64_t(d.width) * d.height * info.srcBytes <= b.blobRoom) made = sourceDescription(ch, d);
    }

    ImageBuffer* result = made ? finishChain(ch, p) : nullptr;
    ch.drop();
    if (!result) result = zeroNodeImage(nc);

    if (bound.used) {
        // The host may free the picture in its release call: nothing may read it after that.
        finishJobs(nc.scope);
        auto release = reinterpret_cast<MorvaImageInputReleaseFn>(h->context->callbacks.slot[SlotImageInputRelease]);
        if (release) release(h, bound.userData, bound.index, bound.description);
    }
    return result;
}

const NodeTypeOps kBitmapNodeOps = {decodeBitmap, setupBitmap, nullptr};

}  // namespace morva
