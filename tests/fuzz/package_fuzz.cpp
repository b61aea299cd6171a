// Packages as a host loads them: the bytes in an exactly sized 16-byte aligned block, the handle made,
// every descriptor read, every image input given a small picture, every output rendered and read back.
//
// Package code is trusted by design (the engine runs it natively), so a mutant's code section must
// never run: before loading, every byte of the section the trailer names is overwritten with 0xC3
// (`ret`), so a routine at any offset returns at once and leaves its result lanes as they were. An
// input whose node size byte falls inside that section is skipped (clamping it would put other bytes
// there). Node sizes are clamped to at most 128 pixels a side, and the handle gets an image memory
// budget, so one run stays small.
#include <cstddef>
#include <cstdint>

#include "format/package_layout.h"
#include "fuzz/fuzz_host.h"

using namespace morva;
using namespace morva::fuzz;

namespace {

constexpr uint32_t kMaxLog2Side = 7;

uint8_t clampSizeByte(uint8_t b) {
    uint32_t w = b >> 4, h = b & 15;
    if (w > kMaxLog2Side) w = kMaxLog2Side;
    if (h > kMaxLog2Side) h = kMaxLog2Side;
    return uint8_t((w << 4) | h);
}

// Makes the copy safe to load; false when it cannot be (a size byte inside the code section).
bool neuter(uint8_t* p, size_t size) {
    if (size < 4) return true;
    const uint64_t outputs = rd16(p + 2);
    const uint64_t nodeCountAt = 4 + OutputEntryBytes * outputs;
    if (nodeCountAt + 4 > size) return true;
    const uint64_t nodes = rd32(p + nodeCountAt);
    const uint64_t offsetsAt = nodeCountAt + 4;
    const uint64_t trailerAt = offsetsAt + 4 * nodes;
    auto sizeByteAt = [&](uint64_t n) { return uint64_t(rd32(p + offsetsAt + 4 * n)) + 1; };
    const uint64_t listed = offsetsAt < size ? (size - offsetsAt) / 4 : 0;
    const uint64_t readable = nodes < listed ? nodes : listed;
    // Sizes first: a clamped byte may lie in the trailer, so the code section is read afterwards.
    for (uint64_t n = 0; n < readable; ++n)
        if (sizeByteAt(n) < size) p[sizeByteAt(n)] = clampSizeByte(p[sizeByteAt(n)]);
    if (trailerAt + TrailerBytes > size) return true;
    uint64_t codeAt = rd32(p + trailerAt + TrCodeOffset);
    uint64_t codeEnd = codeAt + rd32(p + trailerAt + TrCodeSize);
    if (codeEnd > size) codeEnd = size;
    if (codeAt >= codeEnd) return true;
    for (uint64_t n = 0; n < readable; ++n)
        if (sizeByteAt(n) >= codeAt && sizeByteAt(n) < codeEnd) return false;
    memset(p + codeAt, 0xC3, size_t(codeEnd - codeAt));
    // The fill may have covered the trailer itself: the section it names now must lie in the fill.
    const uint64_t nowAt = rd32(p + trailerAt + TrCodeOffset);
    const uint64_t nowEnd = nowAt + rd32(p + trailerAt + TrCodeSize);
    return nowAt == nowEnd || (nowAt >= codeAt && nowEnd <= codeEnd);
}

// The picture every image input of a package is given (20 x 12 RGBA8), so bound bitmap nodes have
// something to read.
const MorvaImageInput* picture() {
    static uint8_t pixels[20 * 12 * 4];
    static MorvaImageInput image = [] {
        for (size_t i = 0; i < sizeof pixels; ++i) pixels[i] = uint8_t(i * 37);
        MorvaImageInput r{};
        r.data = pixels;
        r.dataSize = sizeof pixels;
        r.width = 20;
        r.height = 12;
        r.mipmapCount = 1;
        return r;
    }();
    return &image;
}

void setImageInputs(MorvaHandle* h) {
    MorvaPackageDesc pd{};
    morvaHandleGetDesc(h, &pd);
    for (uint32_t i = 0; i < pd.inputCount; ++i) {
        MorvaInputDesc d;
        if (morvaHandleGetInputDesc(h, i, &d) == MorvaSuccess && d.inputType == 5)
            morvaHandlePushSetInput(h, 0, i, 5, picture(), nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MorvaContext* ctx = context();
    Block pkg(data, size);
    if (!neuter(pkg.data, pkg.size)) return -1;
    MorvaHandle* h = nullptr;
    MorvaErrorCode rc = morvaHandleInit(&h, ctx, pkg.data, pkg.size, fuzzHard());
    if (rc != MorvaSuccess) {
        if (h) abort();  // a refused package leaves no handle behind
        return 0;
    }
    readDescriptors(h);
    setImageInputs(h);
    renderAll(h);
    if (morvaHandleRelease(h) != MorvaSuccess) abort();
    return 0;
}
