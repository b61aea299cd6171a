// The package format: the parsed view of a package block, its acceptance checks and the node fields
// the engine reads itself (size, format, input references).
#pragma once
#include <cstddef>
#include <cstdint>

#include "interface/errors.h"

namespace morva {

inline uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t rd32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

constexpr uint32_t OutputEntryBytes = 12;
constexpr uint32_t TrailerBytes = 36;
constexpr uint32_t MaxLog2VariableSlots = 20;
constexpr uint32_t InputDependsOnAll = 0xFFF;

// Byte offsets inside the trailer.
enum TrailerField : uint32_t {
    TrPlatform = 0, TrCpuLevel = 1, TrTarget = 2, TrInitialValuesSize = 4, TrInitialValuesOffset = 8,
    TrCodeSize = 12, TrCodeOffset = 16, TrConstantsSize = 20, TrConstantsOffset = 24,
    TrInputReferenceCount = 28, TrLog2VariableSlots = 32, TrInputCount = 34,
};

struct PackageView {
    const uint8_t* start;
    const uint8_t* end;
    const uint8_t* outputs;      // output entries, 12 bytes each
    const uint8_t* nodeOffsets;  // one 32-bit offset per node
    const uint8_t* trailer;
    const uint8_t* firstInput;
    uint32_t formatVersion;
    uint32_t formatNumber;
    uint32_t inputCount;
    uint32_t outputCount;
    uint32_t nodeCount;
    uint32_t inputReferenceCount;
    uint32_t variableSlots;      // V
};

// Header checks (marker 2, format number 4) and the view. When the package is too short for the
// tables its header announces, the view's trailer is null.
ErrorCode parsePackage(const void* package, size_t size, PackageView& view);
// Version 3, then tables that fit (PackageMalformed), platform 32, target 33 and the processor
// features the code needs (33).
ErrorCode checkPackageTarget(const PackageView& view, uint32_t cpuFeatureWord);
// Everything else a handle relies on: input descriptors, data sections, node records and their input
// references (in range and earlier in node order). PackageMalformed when anything does not fit.
// The reference count kept in the view becomes the number of references the records hold (at most
// what the trailer declares), so the handle's lists are sized by what is really there.
ErrorCode validatePackage(PackageView& view);

inline uint32_t trailer32(const PackageView& v, uint32_t field) { return rd32(v.trailer + field); }
inline const uint8_t* outputEntry(const PackageView& v, uint32_t i) { return v.outputs + size_t(i) * 12; }
inline uint32_t outputId(const PackageView& v, uint32_t i) { return rd32(outputEntry(v, i)); }
inline uint32_t outputNode(const PackageView& v, uint32_t i) { return rd32(outputEntry(v, i) + 8); }
inline uint32_t nodeOffset(const PackageView& v, uint32_t n) { return rd32(v.nodeOffsets + size_t(n) * 4); }
inline const uint8_t* nodeRecord(const PackageView& v, uint32_t n) { return v.start + nodeOffset(v, n); }
// Bytes from a node record to the end of the package.
inline size_t nodeRecordRoom(const PackageView& v, uint32_t n) { return size_t(v.end - nodeRecord(v, n)); }

// Output index for an identifier (binary search over the sorted table), or -1.
int64_t findOutput(const PackageView& view, uint32_t id);

// Input descriptor fields.
inline uint32_t inputType(const uint8_t* desc) { return rd16(desc) >> 12; }
inline uint32_t inputDependentCount(const uint8_t* desc) {
    uint32_t n = rd16(desc) & 0xFFF;
    return n == InputDependsOnAll ? 0 : n;
}
inline bool inputDependsOnAll(const uint8_t* desc) { return (rd16(desc) & 0xFFF) == InputDependsOnAll; }
inline uint32_t inputValueSlot(const uint8_t* desc) { return rd16(desc + 2); }
inline uint32_t inputId(const uint8_t* desc) { return rd32(desc + 4); }
inline uint32_t inputDependent(const uint8_t* desc, uint32_t i) { return rd32(desc + 8 + 4 * size_t(i)); }
inline size_t inputDescriptorBytes(const uint8_t* desc) { return 8 + 4 * size_t(inputDependentCount(desc)); }

// 32-bit value words an input of this type occupies (types above 10 have none).
uint32_t inputValueWords(uint32_t type);

// Node record fields read by the engine.
inline uint32_t nodeType(const uint8_t* rec) { return rec[0] & 0x7F; }
inline uint32_t nodeLog2Width(const uint8_t* rec) { return rec[1] >> 4; }
inline uint32_t nodeLog2Height(const uint8_t* rec) { return rec[1] & 15; }
inline bool nodeInlined(const uint8_t* rec) { return (rec[2] & 0x40) != 0; }
constexpr uint32_t NodeTypeCount = 46;  // types 46..127 have no inputs and no setup

// The input references of a node record (node indices, in input order) and the record bytes they
// need. Returns false when the references run past `room` bytes or more than `maxRefs` are listed.
struct NodeInputs {
    uint32_t count;
    uint32_t firstOffset;   // record offset of the first reference of a contiguous run
    uint32_t offsets[3];    // for the fixed forms (at most three references): each one's record offset
    bool contiguous;        // true: references are count words from firstOffset
    uint32_t bytesNeeded;   // the record must hold at least this many bytes
};
bool nodeInputRefs(const uint8_t* rec, size_t room, NodeInputs& out);
inline uint32_t nodeInputOffset(const NodeInputs& in, uint32_t i) {
    return in.contiguous ? in.firstOffset + 4 * i : in.offsets[i];
}
// Whether the node's input set depends on its parameters (it then gets a per-request slot).
bool nodeInputsVary(const uint8_t* rec);

}  // namespace morva
