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

uint32_t inputValueWords(uint32_t type) {
    switch (type) {
    case 0: case 4: return 1;
    case 2: case 9: return 3;
    case 3: case 10: return 4;
    case 1: case 5: case 6: case 7: case 8: return 2;
    default: return 0;
    }
}

int64_t findOutput(const PackageView& view, uint32_t id) {
    uint32_t lo = 0, hi = view.outputCount;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        uint32_t at = outputId(view, mid);
        if (at == id) return mid;
        if (at < id) lo = mid + 1;
        else hi = mid;
    }
    return -1;
}

bool nodeInputsVary(const uint8_t* rec) {
    // Only called for validated records; the types below all hold input references past byte 4.
    switch (nodeType(rec)) {
    case 2: case 3: return (rec[3] & 0xD0) == 0x80;
    case 14: case 15: return (rec[3] & 3) == 2;
    case 16: case 17: return (rec[4] & 0xC0) == 0x80;
    case 18: case 19: return (rec[3] & 0x18) == 0x10;
    case 24: case 25: return (rec[3] & 4) != 0;
    default: return false;
    }
}

bool nodeInputRefs(const uint8_t* rec, size_t room, NodeInputs& out) {
    out = NodeInputs{};
    // Every record has its type, size and format bytes; bytes 3 and 4 are read by some types only.
    if (room < 3) return false;
    uint32_t b2 = rec[2], b3 = room > 3 ? rec[3] : 0, b4 = room > 4 ? rec[4] : 0;
    auto fixed = [&](std::initializer_list<uint32_t> offs) {
        for (uint32_t o : offs) out.offsets[out.count++] = o;
    };
    uint32_t headerNeeded = 3;
    switch (nodeType(rec)) {
    case 2: case 3: case 10: case 11: case 34: case 35: case 42: case 43: headerNeeded = 4; break;
    case 8: case 9: case 16: case 17: headerNeeded = 5; break;
    default: break;
    }
    switch (nodeType(rec)) {
    case 0: case 1: case 6: case 20: case 21: case 22: case 23: case 26: case 27: case 29: case 30:
    case 31: case 44: case 45: fixed({4}); break;
    case 2: case 3:
        fixed({8, 12});
        if (b3 & 0x10) fixed({16 + 4 * ((b2 >> 4) & 1) + 8 * (b2 & 1)});
        break;
    case 4: case 5: case 37: fixed({8}); break;
    case 7: case 16: case 17: fixed({8, 12}); break;
    case 8: case 9: {
        uint32_t base = ((b4 & 4) ? 16 : 12) + ((b4 & 0x80) ? 8 : 0);
        if (room < 8) return false;
        uint64_t k = rd16(rec + 6), m = 0;
        if (b4 & 2) {
            if (room < uint64_t(base) + 4) return false;
            m = rd32(rec + base);
            base += 4;
        }
        uint64_t total = m + k + ((b3 & 0x30) == 0x30 ? 1 : 0);
        if (uint64_t(base) + 4 * total > room) return false;
        out.contiguous = true;
        out.firstOffset = base;
        out.count = uint32_t(total);
        headerNeeded = base;
        break;
    }
    case 10: case 11:
        if ((b3 & 0x60) == 0x60) fixed({8 + 4 * ((b3 >> 3) & 1) + 8 * ((b3 >> 7) & 1)});
        break;
    case 14: case 15: case 18: case 19: case 24: case 25: case 38: case 39: fixed({4, 8}); break;
    case 34: case 35:
        if ((b3 & 0xC0) == 0xC0) fixed({16 + 4 * (b2 & 1) + 8 * ((b2 >> 1) & 1)});
        break;
    case 40: case 41:
        if (b2 & 1) {
            uint32_t at = (b2 & 0x10) ? 12 : 8;
            if (room < uint64_t(at) + 2) return false;
            uint64_t n = rd16(rec + at);
            uint32_t first = at + 4;
            if (uint64_t(first) + 4 * n > room) return false;
            out.contiguous = true;
            out.firstOffset = first;
            out.count = uint32_t(n);
            headerNeeded = at + 2;  // a zero count needs nothing past the count field
        }
        break;
    case 42: case 43:
        fixed({4});
        if (b3 & 4) fixed({8});
        break;
    default: break;  // no inputs
    }
    uint32_t needed = headerNeeded;
    if (out.contiguous) {
        if (out.count) needed = out.firstOffset + 4 * out.count;
    } else {
        for (uint32_t i = 0; i < out.count; ++i)
            if (out.offsets[i] + 4 > needed) needed = out.offsets[i] + 4;
    }
    if (needed > room) return false;
    out.bytesNeeded = needed;
    return true;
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
