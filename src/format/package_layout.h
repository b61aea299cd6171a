// The package layout as a writer must know it: little-endian words, the output entry and trailer
// sizes and the byte offsets of the trailer's fields.
#pragma once
#include <cstdint>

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

}  // namespace morva
