// Moving cached results, input values and fonts from an old handle to a new one, as a host does when
// it replaces a package by a new version of it. Indices in the record are checked: an entry naming
// a node or slot the handles do not have is skipped.
#include <cstring>

#include "graph/graph.h"
#include "engine/image_memory.h"
#include "engine/jobs.h"
#include "state/context.h"
#include "state/font_registry.h"

namespace morva {

namespace {

struct Reader {
    const uint8_t* at;
    const uint8_t* end;
    bool word(uint32_t& v) {
        if (end - at < 4) return false;
        memcpy(&v, at, 4);
        at += 4;
        return true;
    }
};

uint32_t areaSlots(const MorvaHandle* h) { return uint32_t(variableAreaBytes(h->view.variableSlots) / 4); }
uint32_t* slots(uint8_t* area) { return reinterpret_cast<uint32_t*>(area); }

// The type of the input of `h` whose value slot is `slot`, or -1 when none has it (or its type has
// no value words).
int inputTypeAt(const MorvaHandle* h, uint32_t slot) {
    for (uint32_t i = 0; i < h->view.inputCount; ++i) {
        const uint8_t* d = h->inputDescriptors[i];
        if (inputValueSlot(d) == slot && inputType(d) <= 10) return int(inputType(d));
    }
    return -1;
}

// Whether `slot` holds part of an image or text input's value of `h`: a pointer to the host's bitmap
// record or code points, which only a set-input may place there.
bool imageValueSlot(const MorvaHandle* h, uint32_t slot) {
    for (uint32_t i = 0; i < h->view.inputCount; ++i) {
        const uint8_t* d = h->inputDescriptors[i];
        if ((inputType(d) == 5 || inputType(d) == 6) && slot - inputValueSlot(d) < 2u) return true;
    }
    return false;
}

}  // namespace

ErrorCode transferCache(MorvaHandle* dst, MorvaHandle* src, const MorvaCacheTransferRecord* rec) {
    if (rec->tag != 0x434D4150u || (rec->recordVersion >> 16) != 1) return CacheRecordInvalid;
    if (rec->present == 0) return CacheRecordEmpty;

    JobScope srcScope = jobScope(src);
    finishJobs(srcScope);
    dropAll(dst);

    uint32_t dstNodes = dst->view.nodeCount, srcNodes = src->view.nodeCount;
    uint64_t tables = 8ull * rec->nodePairCount + 8ull * rec->valuePairCount + 4ull * rec->invalidateCount +
                      uint64_t(rec->conditionalBytes) + uint64_t(rec->valueBytes);
    const uint8_t* at = reinterpret_cast<const uint8_t*>(rec) + sizeof(MorvaCacheTransferRecord);
    Reader rd{at, at + tables};

    for (uint32_t i = 0; i < rec->nodePairCount; ++i) {
        uint32_t d = 0, s = 0;
        rd.word(d);
        rd.word(s);
        if (d >= dstNodes || s >= srcNodes) continue;
        dropResult(dst, d);
        NodeState& to = dst->nodeTable[d];
        NodeState& from = src->nodeTable[s];
        to.result = from.result;
        // Pixels of a moved result go back to the destination's free lists when released there.
        if (to.result) adoptImageData(dst->imageMemory, to.result);
        to.flags = (to.flags & ~NodeHandedOut) | (from.flags & NodeHandedOut);
        to.recomputeCost = from.recomputeCost;
        from.result = nullptr;
        from.flags &= ~NodeHandedOut;
    }
    for (uint32_t i = 0; i < rec->valuePairCount; ++i) {
        uint32_t d = 0, s = 0;
        rd.word(d);
        rd.word(s);
        // Both ends must be inputs of one type: a float copied into an image input's slot would be
        // read as a pointer to its bitmap.
        const int type = inputTypeAt(dst, d);
        if (type < 0 || inputTypeAt(src, s) != type) continue;
        uint32_t words = inputValueWords(uint32_t(type));
        if (!words || uint64_t(d) + words > areaSlots(dst) || uint64_t(s) + words > areaSlots(src)) continue;
        memcpy(slots(dst->committedArea) + d, slots(src->committedArea) + s, 4 * size_t(words));
    }
    for (uint32_t i = 0; i < rec->invalidateCount; ++i) {
        uint32_t n = 0;
        rd.word(n);
        if (n < dstNodes) dropWithReaders(dst, n);
    }
    Reader cond{rd.at, rd.at + rec->conditionalBytes};
    uint32_t header;
    while (cond.word(header)) {
        uint32_t first = header & 0xFFFF, k = (header >> 16) & 0xF, m = header >> 20;
        bool equal = true;
        for (uint32_t j = 0; j < k; ++j) {
            uint32_t expected = 0;
            cond.word(expected);
            equal &= first + j < areaSlots(src) && slots(src->committedArea)[first + j] == expected;
        }
        if (m == 0xFFF) {
            if (!equal) dropAll(dst);
            continue;
        }
        for (uint32_t j = 0; j < m; ++j) {
            uint32_t n = 0;
            if (!cond.word(n)) break;
            if (!equal && n < dstNodes) dropWithReaders(dst, n);
        }
    }
    Reader values{rd.at + rec->conditionalBytes, rd.at + rec->conditionalBytes + rec->valueBytes};
    while (values.word(header)) {
        uint32_t first = header & 0xFFFF, k = (header >> 16) & 0xF;
        for (uint32_t j = 0; j < k; ++j) {
            uint32_t v = 0;
            if (!values.word(v)) break;
            // Raw words never become a bitmap pointer.
            if (first + j < areaSlots(dst) && !imageValueSlot(dst, first + j)) slots(dst->committedArea)[first + j] = v;
        }
    }

    // The source is left empty; the results moved keep their memory, which is now counted here.
    dropAll(src);
    freeCachedBlocks(src->imageMemory);
    transferImageMemory(dst->imageMemory, src->imageMemory);
    memcpy(dst->lookAheadArea, dst->committedArea, variableAreaBytes(dst->view.variableSlots));
    transferFonts(dst, src);
    return Success;
}

}  // namespace morva
