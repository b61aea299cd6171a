// The result cache: dropping results, handing them out to the host and back, trimming under a
// budget by the cost rule, and budget enforcement.
#include <algorithm>
#include <cstring>

#include "graph/graph.h"
#include "engine/images.h"
#include "engine/jobs.h"
#include "engine/pool.h"
#include "state/context.h"
#include "nodes/generators/pattern.h"

namespace morva {

uint32_t sizeLevelOf(const uint8_t* record) {
    return (record[0] & 1) * 2 + (record[2] & 0xF) + (record[1] >> 4) + (record[1] & 0xF);
}

uint64_t nodeCost(const uint8_t* record) {
    uint32_t level = sizeLevelOf(record);
    uint32_t g = level - std::min(level, 10u);
    uint32_t type = nodeType(record);
    if (type == 8 || type == 9 || (type >= 40 && type <= 43)) g += 4;
    else if (type == 14 || type == 15 || type == 24 || type == 25) g += 2;
    else if (type >= 18 && type <= 23) g += 3;
    return uint64_t(1) << std::min(g, 62u);
}

namespace {

MorvaCacheSwapFn cacheSwapFn(MorvaHandle* h) {
    return reinterpret_cast<MorvaCacheSwapFn>(h->context->callbacks.slot[SlotCacheSwap]);
}

}  // namespace

void dropResult(MorvaHandle* h, uint32_t node) {
    NodeState& s = h->nodeTable[node];
    if (s.flags & NodeHandedOut) {
        if (auto fn = cacheSwapFn(h)) fn(h, 4, node, nullptr, 0);
        s.flags &= ~NodeHandedOut;
        poolGive(h->context->core.imagePool, s.result);
        s.result = nullptr;
        return;
    }
    if (s.result) releaseImage(h->context->core, s.result);
    s.result = nullptr;
}

void dropAll(MorvaHandle* h) {
    for (uint32_t n = 0; n < h->view.nodeCount; ++n) dropResult(h, n);
}

void dropWithReaders(MorvaHandle* h, uint32_t node) {
    // Readers always come later in node order, so one pass upwards drops every reader reached.
    uint32_t N = h->view.nodeCount;
    auto** marks = reinterpret_cast<uint8_t**>(h->trimScratch);
    memset(marks, 0, sizeof(void*) * N);
    marks[node] = reinterpret_cast<uint8_t*>(1);
    for (uint32_t n = node; n < N; ++n) {
        if (!marks[n]) continue;
        dropResult(h, n);
        const NodeState& s = h->nodeTable[n];
        for (uint32_t i = 0; i < s.dependentCount; ++i) marks[s.dependents[i]] = reinterpret_cast<uint8_t*>(1);
    }
    memset(marks, 0, sizeof(void*) * N);
}

bool bringBack(MorvaHandle* h, uint32_t node) {
    NodeState& s = h->nodeTable[node];
    if (!(s.flags & NodeHandedOut)) return true;
    ImageBuffer* saved = s.result;
    ImageBuffer* img = makeImage(h->context->core, saved->log2Width, saved->log2Height, saved->formatByte);
    if (!img) return false;
    if (!ensureImageData(h->imageMemory, img)) {
        releaseImage(h->context->core, img);
        return false;
    }
    if (auto fn = cacheSwapFn(h)) fn(h, 6, node, img->data, uint32_t(imageBytes(img)));
    poolGive(h->context->core.imagePool, saved);
    s.result = img;
    s.flags &= ~NodeHandedOut;
    return true;
}

namespace {

struct Candidate {
    uint32_t node;
    uint32_t reader;  // ordinal of the first request that reads it, or 0x7FFF
    int64_t key;
    uint64_t bytes;
};

uint64_t inUse(MorvaHandle* h) { return h->imageMemory.imageMemoryInUse; }

void freeBlocks(MorvaHandle* h) {
    retireFinished(h->context->core);
    freeCachedBlocks(h->imageMemory);
}

// Drops candidates from the end of the eviction order (smallest key first) until usage is at most
// the goal, or all of them when even that cannot reach it.
void dropByKey(MorvaHandle* h, Candidate* c, uint32_t n, uint64_t total, uint64_t goal, OutputRequest* remark) {
    bool all = total < (inUse(h) > goal ? inUse(h) - goal : 0);
    std::sort(c, c + n, [](const Candidate& a, const Candidate& b) { return a.key > b.key; });
    for (uint32_t k = n; k-- > 0;) {
        if (!all && inUse(h) <= goal) break;
        dropResult(h, c[k].node);
        c[k].bytes = 0;
        if (remark) markNeeded(h, remark, c[k].node);
        freeBlocks(h);
    }
}

void handOut(MorvaHandle* h, uint32_t node) {
    NodeState& s = h->nodeTable[node];
    ImageBuffer* img = s.result;
    if (!img || img->refCount > 1 || !img->data) return;
    auto* saved = static_cast<ImageBuffer*>(poolTake(h->context->core.imagePool));
    if (!saved) return;
    cacheSwapFn(h)(h, 1, node, img->data, uint32_t(imageBytes(img)));
    *saved = *img;
    saved->data = nullptr;
    saved->ownsData = 0;
    saved->refCount = 1;
    releaseImage(h->context->core, img);
    s.result = saved;
    s.flags |= NodeHandedOut;
}

}  // namespace

void trimCache(MorvaHandle* h, uint32_t budgetIndex, uint64_t goal) {
    // Number the output requests; the first one is the current request.
    uint32_t ordinal = 0;
    OutputRequest* current = nullptr;
    for (OutputRequest* r = h->requests; r; r = r->next) {
        if (r->isBatch()) continue;
        r->trimState = (r->trimState & 1) | (ordinal++ << 1);
        r->totalCost = 0;
        if (!current) current = r;
    }
    if (budgetIndex != 0) return;  // nothing is counted against the second budget
    uint32_t N = h->view.nodeCount;
    auto* cands = reinterpret_cast<Candidate*>(memAlloc(h->context->callbacks, sizeof(Candidate) * (N + 1), 8));
    if (!cands) return;
    uint32_t n = 0;
    uint64_t unneeded = 0;
    for (uint32_t i = 0; i < N; ++i) {
        NodeState& s = h->nodeTable[i];
        if (!s.result || (s.flags & (NodeHandedOut | NodePinned))) continue;
        OutputRequest* reader = current ? findReader(h, current, i) : nullptr;
        uint32_t level = s.sizeLevel;
        uint64_t bytes = uint64_t(1) << std::min(level, 62u);
        int64_t key = int64_t(s.recomputeCost) - int64_t(uint64_t(1) << (level > 7 ? level - 7 : 0));
        uint32_t readerOrdinal = reader ? (reader->trimState >> 1) : 0x7FFF;
        s.trimMark = uint16_t((s.trimMark & 0x8000) | readerOrdinal);
        if (reader) reader->totalCost += bytes;
        else unneeded += bytes;
        cands[n++] = Candidate{i, readerOrdinal, key, bytes};
    }
    // Results no request reads go first.
    {
        uint32_t m = 0;
        for (uint32_t k = 0; k < n; ++k)
            if (cands[k].reader == 0x7FFF) std::swap(cands[m++], cands[k]);
        dropByKey(h, cands, m, unneeded, goal, nullptr);
    }
    // Then results read by later requests, from the last request towards the current one; each is
    // marked needed again there so it is recomputed.
    if (inUse(h) > goal && ordinal > 0) {
        for (OutputRequest* r = lastRequest(h); r && inUse(h) > goal; r = previousRequest(h, r)) {
            if (r->isBatch()) continue;
            if (r == current && !r->isHint()) break;
            uint32_t o = r->trimState >> 1, m = 0;
            for (uint32_t k = 0; k < n; ++k) {
                NodeState& s = h->nodeTable[cands[k].node];
                if (cands[k].reader == o && s.result && !(s.flags & NodeHandedOut)) std::swap(cands[m++], cands[k]);
            }
            dropByKey(h, cands, m, r->totalCost, goal, r);
            if (r == current) break;
        }
    }
    // Then results the current request reads again later: keep those its current output needs on the
    // way (through nodes without a result) and drop the others, which it recomputes after delivering
    // the output, scanning meanwhile only the nodes marked for it.
    if (inUse(h) > goal && current && !current->isHint() && current->position < current->outputListCount) {
        uint32_t outNode = outputNode(h->view, current->outputList[current->position]);
        auto hasResult = [&](uint32_t i) { return h->nodeTable[i].result != nullptr; };
        if (!(current->trimState & 1)) {
            for (uint32_t i = 0; i <= outNode; ++i) h->nodeTable[i].trimMark &= 0x7FFF;
            h->nodeTable[outNode].trimMark |= 0x8000;
            // Inputs come before their readers, so one pass downwards reaches every node on the way.
            for (uint32_t i = outNode + 1; i-- > 0;) {
                NodeState& s = h->nodeTable[i];
                if (!(s.trimMark & 0x8000) || hasResult(i)) continue;
                const uint32_t* inputs;
                uint32_t count = effectiveInputs(h, current, i, &inputs);
                for (uint32_t k = 0; k < count; ++k) h->nodeTable[inputs[k]].trimMark |= 0x8000;
            }
            current->trimState |= 1;
        } else {
            for (uint32_t k = 0; k < n; ++k) {
                NodeState& s = h->nodeTable[cands[k].node];
                if (!(s.trimMark & 0x8000)) continue;
                bool read = false;
                for (uint32_t d = 0; d < s.dependentCount && !read; ++d) {
                    uint32_t r = s.dependents[d];
                    const NodeState& rs = h->nodeTable[r];
                    read = (rs.trimMark & 0x8000) && !hasResult(r) && r <= outNode && r >= current->scan;
                }
                if (!read) s.trimMark &= 0x7FFF;
            }
        }
        uint32_t m = 0;
        uint64_t cost = 0;
        for (uint32_t k = 0; k < n; ++k) {
            NodeState& s = h->nodeTable[cands[k].node];
            if (cands[k].reader == 0 && s.result && !(s.flags & (NodeHandedOut | NodePinned)) && !(s.trimMark & 0x8000)) {
                cost += cands[k].bytes;
                std::swap(cands[m++], cands[k]);
            }
        }
        dropByKey(h, cands, m, cost, goal, current);
    }
    // Finally hand results out to the host, largest first.
    if (inUse(h) > goal && cacheSwapFn(h)) {
        std::sort(cands, cands + n, [&](const Candidate& a, const Candidate& b) {
            return h->nodeTable[a.node].sizeLevel > h->nodeTable[b.node].sizeLevel;
        });
        for (uint32_t k = 0; k < n && inUse(h) > goal; ++k) {
            NodeState& s = h->nodeTable[cands[k].node];
            if (!s.result || (s.flags & (NodeHandedOut | NodePinned))) continue;
            handOut(h, cands[k].node);
            freeBlocks(h);
        }
    }
    memFree(h->context->callbacks, cands);
}

void enforceBudget(MorvaHandle* h, uint32_t index, uint64_t limit, bool report) {
    ImageMemory& mem = h->imageMemory;
    if (index == 0) freeBlocks(h);
    uint64_t used = index == 0 ? mem.imageMemoryInUse : mem.secondaryInUse;
    if (used <= limit) return;
    if (!mem.trimRunning) {
        mem.trimRunning = true;
        if (h->requests || limit > 4095) {
            trimCache(h, index, limit);
        } else {
            dropAll(h);
            releasePatternScratch(h);
            if (index == 0) freeBlocks(h);
        }
        mem.trimRunning = false;
    }
    used = index == 0 ? mem.imageMemoryInUse : mem.secondaryInUse;
    if (used > limit && report) {
        if (auto fn = reinterpret_cast<MorvaBudgetExceededFn>(h->context->callbacks.slot[SlotBudgetExceeded]))
            fn(h, index == 0 ? 0 : 16);
    }
}

namespace {

bool hookHasPending(void* owner) { return static_cast<MorvaHandle*>(owner)->requests != nullptr; }
void hookTrim(void* owner, uint64_t goal) { trimCache(static_cast<MorvaHandle*>(owner), 0, goal); }
void hookDropAll(void* owner) {
    dropAll(static_cast<MorvaHandle*>(owner));
    releasePatternScratch(static_cast<MorvaHandle*>(owner));
}
void hookExceeded(void* owner, uint32_t which) {
    auto* h = static_cast<MorvaHandle*>(owner);
    if (auto fn = reinterpret_cast<MorvaBudgetExceededFn>(h->context->callbacks.slot[SlotBudgetExceeded]))
        fn(h, which);
}

}  // namespace

void installMemoryHooks(MorvaHandle* h) {
    h->imageMemory.hooks = ImageMemoryHooks{h, hookHasPending, hookTrim, hookDropAll, hookExceeded};
}

}  // namespace morva
