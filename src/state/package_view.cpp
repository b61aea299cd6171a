/*
 * Reads structure out of raw package bytes: it finds an output by identifier, sizes an input's
 * value and works out where a node record keeps its references to other nodes. nodeInputRefs does
 * the bounds checking and reports record offsets rather than node indices, so a caller reads the
 * indices itself through nodeInputOffset. buildDependencyTables calls it for each node and then
 * asks nodeInputsVary which nodes get a per-request slot; that function takes no size and relies
 * on the record having been validated.
 */
#include "state/package_view.h"

#include <initializer_list>

namespace morva {

uint32_t inputValueWords(uint32_t type) {
    switch (type) {
    case 0: case 4: return 1;
    case 2: case 9: return 3;
    case 3: case 10: return 4;
    case 1: case 5: case 6: case 7: case 8: return 2;
    default: return 0;
    }
}

// Searches the half-open range [lo, hi), which needs the identifiers in increasing unsigned order.
// With identifiers 3, 7, 9 and id 9, mid is 1, then lo becomes 2 and index 2 is returned. An empty
// table goes straight to -1.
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
        // The third reference sits behind optional fields: with bits 0 and 4 of b2 both set it is
        // at 16 + 4 + 8 = 28, so the record needs 32 bytes.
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
        // Summed in 64 bits because m is a full 32-bit field and 4 * total could wrap and pass the
        // check. With b4 = 0x86, b3 = 0, k = 2 and m = 3, base is 28, total is 5 and the record
        // must hold 48 bytes.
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

}  // namespace morva
