// Host bitmaps: an image input record with fuzzed fields (format, channel order, sizes up to 300,
// mip count) and fuzzed pixels in an exactly sized heap block, bound to an image input that one
// bitmap node of a small package reads, rendered through the exports. Every host format is reached,
// the block-compressed ones included; JPEG streams have a target of their own.
//
// With a data length the block holds exactly the fuzzer's pixel bytes and the record says so: the
// engine must refuse sizes that do not fit. Without one, the host vouches for what the sizes describe,
// so the block holds exactly that (the fuzzer's bytes, zero-padded). A third way hands over pixels
// only, through the acquire callback, for the node to read at its own size.
//
// Input bytes: [mode] [node size byte] [pixel format] [channel order] [width: 2] [height: 2]
// [mip count] [output format] [pixels...]; mode bit 0 colour node, bits 1-2 depth, bit 3 pixels
// through the acquire callback, bit 4 a data length given.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "support/package_builder.h"

using namespace morva;
using namespace morva::fuzz;
using morva::test::PackageBuilder;

namespace {

constexpr uint32_t kMaxSide = 300;
constexpr uint16_t kImageSlot = 16;

// Bytes per pixel (per 4 x 4 block for the block-compressed codes) of the host codes, as the public
// header documents them; 0 for codes that give no picture.
struct HostCode { uint32_t unit; bool blocks; };
HostCode hostCode(uint8_t code) {
    switch (code & ~0xA0u) {
    case 0: case 4: return {4, false};
    case 8: return {3, false};
    case 16: case 20: case 80: case 84: return {8, false};
    case 24: case 88: return {6, false};
    case 64: case 68: return {16, false};
    case 72: return {12, false};
    case 12: return {1, false};
    case 28: case 92: return {2, false};
    case 76: return {4, false};
    case 1: case 25: return {8, true};
    case 5: case 9: case 13: case 17: case 21: return {16, true};
    default: return {0, false};
    }
}

uint64_t describedBytes(uint8_t code, uint32_t w, uint32_t h) {
    HostCode c = hostCode(code);
    return c.blocks ? uint64_t((w + 3) / 4) * ((h + 3) / 4) * c.unit : uint64_t(w) * h * c.unit;
}

// What the acquire callback hands over for the input being rendered.
const uint8_t* gPixels = nullptr;
void acquire(MorvaHandle*, void*, uint32_t, void** record, void** pixels) {
    if (gPixels) {
        *record = nullptr;
        *pixels = const_cast<uint8_t*>(gPixels);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool installed = [] {
        morvaContextSetCallback(context(), MorvaCallbackImageInputAcquire, reinterpret_cast<void*>(&acquire));
        return true;
    }();
    (void)installed;
    if (size < 11) return -1;
    Bytes in{data, size};
    const uint8_t mode = in.u8();
    uint8_t sizeByte = in.u8();
    MorvaImageInput image{};
    image.pixelFormat = in.u8();
    image.channelOrder = in.u8();
    image.width = in.u16() % (kMaxSide + 1);
    image.height = in.u16() % (kMaxSide + 1);
    image.mipmapCount = in.u8();
    const uint8_t outputCode = in.u8();

    const bool colour = mode & 1;
    const uint8_t depth = (mode >> 1) & 3;
    const bool pixelsOnly = (mode & 8) != 0;
    // A JPEG stream has no size of its own in the record: it always comes with its length here.
    const bool withLength = (mode & 16) || (image.pixelFormat & ~0xA0u) == 2;
    uint32_t lw = sizeByte >> 4, lh = sizeByte & 15;
    if (lw > 8) lw = 8;
    if (lh > 8) lh = 8;
    sizeByte = uint8_t((lw << 4) | lh);

    size_t blockBytes = in.left;
    if (pixelsOnly) {
        // The node reads a picture of its own size in its default format.
        const uint32_t unit = colour ? (depth ? 8 : 4) : (depth ? 2 : 1);
        blockBytes = size_t(unit) << (lw + lh);
    } else if (!withLength) {
        blockBytes = size_t(describedBytes(image.pixelFormat, image.width, image.height));
        if (blockBytes == 0) blockBytes = in.left;
    }
    Block pixels(in.at, in.left, blockBytes);
    image.data = pixels.data;
    image.dataSize = withLength && !pixelsOnly ? uint32_t(blockBytes) : 0;
    gPixels = pixelsOnly ? pixels.data : nullptr;

    PackageBuilder p;
    std::vector<uint8_t> node = PackageBuilder::node(colour ? 33 : 32, sizeByte, 0x08, {uint8_t(depth << 6)});
    PackageBuilder::put32(node, 4, kImageSlot);
    p.nodes.push_back(node);
    p.outputs = {{0, uint16_t(outputCode << 4), 0, 0}};
    p.inputs = {{5, kImageSlot, 1, {0}}};
    p.inputReferenceCount = 0;
    Block pkg(p.bytes());

    MorvaHandle* h = nullptr;
    if (morvaHandleInit(&h, context(), pkg.data, pkg.size, fuzzHard()) != MorvaSuccess) abort();
    if (morvaHandlePushSetInput(h, 0, 0, 5, pixelsOnly ? nullptr : &image, nullptr) != MorvaSuccess) abort();
    renderAll(h);
    if (morvaHandleRelease(h) != MorvaSuccess) abort();
    gPixels = nullptr;
    return 0;
}
