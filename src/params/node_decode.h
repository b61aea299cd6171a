// Turning node records into decoded parameters: the readers of the common parameter encoding, the
// computed output size, and the record every node is evaluated through.
#pragma once
#include <cstdint>

#include "params/code_call.h"

namespace morva {

struct ImageBuffer;

// Header shared by every node's decoded parameters.
struct NodeParamsHeader {
    uint8_t type;
    uint8_t sizeByte;       // log2 width (high nibble), log2 height (low nibble)
    uint8_t formatByte;     // bits 0..1 output format selector, bits 4..7 node-specific
    uint8_t flagsByte;      // bits 0..2 from record byte 2 bits 5..7; bit 4 headerValues present
    uint32_t headerValues[4];
};
static_assert(sizeof(NodeParamsHeader) == 20, "the slot table keeps exactly the header");

constexpr uint32_t NodeParamsBodyBytes = 768;

// Decoded parameters: the header, then the node type's own fields.
struct NodeParams {
    NodeParamsHeader header;
    alignas(16) uint8_t body[NodeParamsBodyBytes];
    template <class T>
    T& as() {
        static_assert(sizeof(T) <= NodeParamsBodyBytes, "node parameters too large");
        return *reinterpret_cast<T*>(body);
    }
    template <class T>
    const T& as() const {
        return *reinterpret_cast<const T*>(body);
    }
};

// Walks a node record's stream of little-endian words. Reading past the record, or a code offset the
// package does not hold, marks the cursor bad: the node then yields a zero image of its size.
struct ParamCursor {
    const uint8_t* at;
    const uint8_t* end;
    CodeState* code;  // the state routines of this decode run through
    bool bad;

    uint32_t word() {
        if (end - at < 4) {
            bad = true;
            at = end;
            return 0;
        }
        uint32_t v;
        __builtin_memcpy(&v, at, 4);
        at += 4;
        return v;
    }
    // Calls the routine at `offset`; false (and bad) when it cannot be run.
    bool call(uint32_t offset) {
        if (!callPackageCode(*code, offset)) {
            bad = true;
            return false;
        }
        return true;
    }
};

enum ParamTag : uint32_t { TagDefault = 0, TagLiteral = 1, TagCode = 2, TagPacked = 3 };

// Scalar: tag 1 literal word, tag 2 routine lane 0, otherwise the default. Bits are copied as they are.
uint32_t readScalarBits(ParamCursor& c, uint32_t tag, uint32_t defaultBits);
float readScalar(ParamCursor& c, uint32_t tag, float defaultValue);
// k-lane vector (k = 2 or 4): tag 1 k words, tag 2 one routine, otherwise the defaults.
void readVector(ParamCursor& c, uint32_t tag, uint32_t k, const float* defaults, float* out);
// Colour with the packed form allowed: tag 3 reads one word of bytes R, G, B, A scaled by 1/255.
void readColour(ParamCursor& c, uint32_t tag, const float* defaults, float* out);
void unpackColour(uint32_t word, float* out);
// Mode 1: n words; mode 2: one routine, lanes 0..n-1; other modes: defaults, nothing consumed.
void readVectorParam(ParamCursor& c, uint32_t mode, uint32_t n, const uint32_t* defaults, uint32_t* out);
// A byte offset into the package (0 = absent where allowed); null, and bad, when outside it.
const uint8_t* readDataRef(ParamCursor& c, const CodePackageView& pkg, size_t packageSize, bool allowAbsent);
// An 8-byte value at a variable slot of the decoding state; 0, and bad, when the slot is outside.
uint64_t readSlotRef(ParamCursor& c, uint32_t areaSlots);

// The computed size: result lanes 0 and 1 rounded half up to log2 values 0..15 (NaN gives 0).
uint8_t evalOutputSize(ParamCursor& c, uint32_t offset);
// Log2 of a size lane as evalOutputSize rounds it.
uint32_t roundLog2Lane(float lane);

// Common start of a decoder: the header from record bytes 0..2, the optional size routine, the
// optional header values, then the size published into the decoding area.
struct HeaderBits {
    bool sizeComputed;
    bool headerValues;
    uint8_t formatSelector;  // 0..3
};
void decodeHeader(ParamCursor& c, const uint8_t* record, HeaderBits bits, NodeParamsHeader& out);

}  // namespace morva
