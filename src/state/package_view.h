// The parsed view of a package block and the fields the engine reads from it itself: trailer words,
// output entries, input descriptors and node records (size, format, input references).
#pragma once
#include <cstddef>
#include <cstdint>

#include "format/package_layout.h"

namespace morva {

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
