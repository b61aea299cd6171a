#include "package/package.h"

#include <initializer_list>

#include "platform/platform.h"

namespace morva {

namespace {

bool fits(size_t size, uint64_t offset, uint64_t bytes) { return offset <= size && bytes <= size - offset; }

}  // namespace

ErrorCode parsePackage(const void* package, size_t size, PackageView& view) {
    const uint8_t* p = static_cast<const uint8_t*>(package);
    if (size < 2) return PackageBadMarker;
    uint32_t w = rd16(p);
    if ((w & 0x80) == 0 || (w & 0x8000) != 0) return PackageBadMarker;
    uint32_t formatNumber = (w & 0x7F) | ((w >> 1) & 0x180);
    if (formatNumber != 9) return PackageBadFormat;

    view = PackageView{};
    view.start = p;
    view.end = p + size;
    view.formatNumber = formatNumber;
    view.formatVersion = w >> 10;
    if (size < 4) return Success;
    view.outputCount = rd16(p + 2);
    view.outputs = p + 4;
    // Tables that do not fit leave the trailer null; checkPackageTarget reports that after the
    // version check, so the codes keep their order.
    uint64_t nodeCountAt = 4 + uint64_t(OutputEntryBytes) * view.outputCount;
    if (!fits(size, nodeCountAt, 4)) return Success;
    view.nodeCount = rd32(p + nodeCountAt);
    view.nodeOffsets = p + nodeCountAt + 4;
    uint64_t trailerAt = nodeCountAt + 4 + 4ull * view.nodeCount;
    if (!fits(size, trailerAt, TrailerBytes)) return Success;
    view.trailer = p + trailerAt;
    view.firstInput = view.trailer + TrailerBytes;
    view.inputCount = rd16(view.trailer + TrInputCount);
    view.inputReferenceCount = rd32(view.trailer + TrInputReferenceCount);
    uint32_t log2Slots = view.trailer[TrLog2VariableSlots];
    view.variableSlots = log2Slots <= MaxLog2VariableSlots ? 1u << log2Slots : 0;
    return Success;
}

ErrorCode checkPackageTarget(const PackageView& view, uint32_t features) {
    if (view.formatVersion != 19) return PackageBadVersion;
    if (!view.trailer) return PackageMalformed;
    if (view.trailer[TrPlatform] != 1) return PackagePlatformMismatch;
    if (rd16(view.trailer + TrTarget) != 3) return PackageTargetMismatch;
    uint32_t needed = view.trailer[TrCpuLevel] == 1 ? CpuSse41 : CpuSse2;
    if ((features & needed) == 0) return PackageTargetMismatch;
    return Success;
}

ErrorCode validatePackage(PackageView& v) {
    size_t size = size_t(v.end - v.start);
    if (v.variableSlots == 0) return PackageMalformed;
    uint64_t areaBytes = 4ull * v.variableSlots + 256;

    // Data sections lie inside the package; the initial values fit the variable area.
    struct Section { uint32_t sizeField, offsetField; };
    for (Section s : {Section{TrInitialValuesSize, TrInitialValuesOffset}, Section{TrCodeSize, TrCodeOffset},
                      Section{TrConstantsSize, TrConstantsOffset}}) {
        uint32_t bytes = trailer32(v, s.sizeField), at = trailer32(v, s.offsetField);
        if (bytes && !fits(size, at, bytes)) return PackageMalformed;
    }
    if (trailer32(v, TrInitialValuesSize) > areaBytes - 64) return PackageMalformed;

    // Outputs name existing nodes.
    for (uint32_t i = 0; i < v.outputCount; ++i)
        if (outputNode(v, i) >= v.nodeCount) return PackageMalformed;

    // Input descriptors: inside the package, value words inside the variable area, dependents in range.
    const uint8_t* d = v.firstInput;
    for (uint32_t i = 0; i < v.inputCount; ++i) {
        if (!fits(size, uint64_t(d - v.start), 8)) return PackageMalformed;
        size_t bytes = inputDescriptorBytes(d);
        if (!fits(size, uint64_t(d - v.start), bytes)) return PackageMalformed;
        uint64_t lastWord = uint64_t(inputValueSlot(d)) + inputValueWords(inputType(d));
        if (lastWord * 4 > areaBytes) return PackageMalformed;
        for (uint32_t k = 0; k < inputDependentCount(d); ++k)
            if (inputDependent(d, k) >= v.nodeCount) return PackageMalformed;
        d += bytes;
    }

    // Node records: inside the package, references in range and to earlier nodes, and no more
    // references than the trailer sizes the lists for.
    uint64_t references = 0;
    for (uint32_t n = 0; n < v.nodeCount; ++n) {
        uint32_t at = nodeOffset(v, n);
        if (!fits(size, at, 3)) return PackageMalformed;
        NodeInputs in;
        if (!nodeInputRefs(v.start + at, size - at, in)) return PackageMalformed;
        for (uint32_t i = 0; i < in.count; ++i) {
            uint32_t src = rd32(v.start + at + nodeInputOffset(in, i));
            if (src >= n) return PackageMalformed;
        }
        references += in.count;
    }
    if (references > v.inputReferenceCount) return PackageMalformed;
    v.inputReferenceCount = uint32_t(references);
    return Success;
}

}  // namespace morva
