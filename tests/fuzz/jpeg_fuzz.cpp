// JPEG streams, embedded in a package and from a host, with and without a length, each decoded by a
// bitmap node and rendered through the exports.
//
//   embedded  a bitmap node record with encoding 4 whose data (in the package's data section) is the
//             stream's length and the stream, or two lengths and a colour stream with an alpha one
//   host      an image input record of pixel format 2: with its data length (the stream in a block of
//             exactly its size), or without one. A stream without a length is read up to what its
//             frame needs, its header looked for within its first 64 KiB; that window is real memory
//             here (the stream at the start of a zero-padded block of at least 64 KiB), and so is
//             what any frame of at most 256 x 256 pixels can need (2 MiB more). Streams naming a
//             larger frame anywhere are not given without a length: no host could vouch for them.
//
// Input bytes: [mode] [node size byte] [split: 2] [stream...]; mode bits 0-1: 0 embedded, 1 embedded
// with an alpha stream (the split gives the colour stream's length), 2 host with a length, 3 host
// without one; bit 2 a colour node.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/package_layout.h"
#include "fuzz/fuzz_host.h"
#include "support/package_builder.h"

using namespace morva;
using namespace morva::fuzz;
using morva::test::PackageBuilder;

namespace {

constexpr uint16_t kImageSlot = 16;
constexpr size_t kHeaderWindow = 65536;
constexpr uint32_t kMaxUnboundedSide = 256;
constexpr size_t kFrameRoom = 2u << 20;

// Every frame header candidate (0xFF 0xC0..0xC3 followed by a length, precision, height and width)
// anywhere in the stream is small enough that its data fits the padding.
bool framesAreSmall(const uint8_t* s, size_t n) {
    for (size_t i = 0; i + 9 <= n; ++i) {
        if (s[i] != 0xFF || s[i + 1] < 0xC0 || s[i + 1] > 0xC3) continue;
        const uint32_t h = uint32_t(s[i + 5] << 8 | s[i + 6]), w = uint32_t(s[i + 7] << 8 | s[i + 8]);
        if (h > kMaxUnboundedSide || w > kMaxUnboundedSide) return false;
    }
    return true;
}

std::vector<uint8_t> word(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

void render(const std::vector<uint8_t>& packageBytes, const MorvaImageInput* image) {
    Block pkg(packageBytes);
    MorvaHandle* h = nullptr;
    if (morvaHandleInit(&h, context(), pkg.data, pkg.size, fuzzHard()) != MorvaSuccess) abort();
    if (image && morvaHandlePushSetInput(h, 0, 0, 5, image, nullptr) != MorvaSuccess) abort();
    renderAll(h);
    if (morvaHandleRelease(h) != MorvaSuccess) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return -1;
    Bytes in{data, size};
    const uint8_t mode = in.u8();
    uint8_t sizeByte = in.u8();
    uint32_t split = in.u16();
    const uint8_t* stream = in.at;
    const size_t length = in.left;
    const uint8_t type = (mode & 4) ? 33 : 32;
    uint32_t lw = sizeByte >> 4, lh = sizeByte & 15;
    sizeByte = uint8_t(((lw > 8 ? 8 : lw) << 4) | (lh > 8 ? 8 : lh));

    PackageBuilder p;
    p.outputs = {{0, uint16_t((type == 33 ? 0 : 12) << 4), 0, 0}};
    p.inputReferenceCount = 0;
    switch (mode & 3) {
    case 0:
    case 1: {
        const bool two = (mode & 3) == 1;
        if (split > length) split = uint32_t(length);
        std::vector<uint8_t> blob = word(two ? split : uint32_t(length));
        if (two) {
            std::vector<uint8_t> l2 = word(uint32_t(length - split));
            blob.insert(blob.end(), l2.begin(), l2.end());
        }
        blob.insert(blob.end(), stream, stream + length);
        p.constants = blob;
        std::vector<uint8_t> node = PackageBuilder::node(type, sizeByte, two ? 2 : 1, {4});
        PackageBuilder::put32(node, 4, 0);
        p.nodes.push_back(node);
        // The blob's offset is the data section's, known once the layout is.
        std::vector<uint8_t> first = p.bytes();
        const size_t trailer = 4 + 12 * p.outputs.size() + 4 + 4 * p.nodes.size();
        PackageBuilder::put32(p.nodes[0], 4, morva::rd32(first.data() + trailer + 24));
        render(p.bytes(), nullptr);
        return 0;
    }
    default: {
        const bool withLength = (mode & 3) == 2;
        // A zero length would say "not given".
        if (withLength ? length == 0 : !framesAreSmall(stream, length)) return -1;
        std::vector<uint8_t> node = PackageBuilder::node(type, sizeByte, 0x08, {0});
        PackageBuilder::put32(node, 4, kImageSlot);
        p.nodes.push_back(node);
        p.inputs = {{5, kImageSlot, 1, {0}}};
        const size_t blockBytes =
            withLength ? length : (length + kFrameRoom > kHeaderWindow ? length + kFrameRoom : kHeaderWindow);
        Block bytes(stream, length, blockBytes);
        MorvaImageInput image{};
        image.data = bytes.data;
        image.dataSize = withLength ? uint32_t(length) : 0;
        image.pixelFormat = 2;
        image.mipmapCount = 1;
        render(p.bytes(), &image);
        return 0;
    }
    }
}
