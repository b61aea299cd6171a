// The request list: output requests and set-input batches in push order, what each must compute,
// and the look-ahead evaluation of parameter-dependent nodes.
#include <algorithm>
#include <cstring>

#include "graph/graph.h"
#include "nodes/node_types.h"
#include "state/context.h"

namespace morva {

namespace {

uint32_t setWords(uint32_t nodes) { return nodes / 32 + 1; }
size_t align8(size_t n) { return (n + 7) & ~size_t(7); }

void clearSet(NodeSet& s, uint32_t nodes) {
    s.first = nodes;
    s.afterLast = 0;
    memset(s.words, 0, 4 * size_t(setWords(nodes)));
}

// Fills a slot table from the look-ahead state: static inputs, narrowed by the decoded parameters.
// With the request list empty every batch has been applied, so the values requests will see are the
// committed ones. The look-ahead area holds only the values of batches that a request was prepared
// behind; a batch applied before any request followed it never reached it, and a slot table made
// from it would narrow parameter-dependent inputs by values that are gone.
void syncLookAhead(MorvaHandle* h) {
    memcpy(h->lookAheadArea, h->committedArea, variableAreaBytes(h->view.variableSlots));
}

void computeSlotTable(MorvaHandle* h, SlotEntry* table) {
    for (uint32_t n = 0; n < h->view.nodeCount; ++n) {
        const NodeState& s = h->nodeTable[n];
        if (s.variableSlot == NoVariableSlot) continue;
        SlotEntry& e = table[s.variableSlot];
        e.count = std::min(s.inputCount, 3u);
        for (uint32_t i = 0; i < e.count; ++i) e.inputs[i] = s.inputs[i];
        const NodeTypeOps* ops = nodeTypeOps(nodeType(s.record));
        if (!ops) continue;
        EvalRecord rec{};
        NodeParams params;
        decodeParams(h, h->lookAheadCodeState, n, rec, params);
        e.header = params.header;
        if (!rec.bad && ops->narrow) ops->narrow(params, e.inputs, e.count);
    }
}

void copySlotTable(MorvaHandle* h, SlotEntry* to, const SlotEntry* from) {
    if (h->variableSlotCount) memcpy(to, from, sizeof(SlotEntry) * h->variableSlotCount);
}

void appendRequest(MorvaHandle* h, OutputRequest* r) {
    r->next = nullptr;
    r->link = h->requestsTail;
    *h->requestsTail = r;
    h->requestsTail = &r->next;
}

void writeWords(uint8_t* area, const SetInputEntry& e) {
    if (e.wordCount) memcpy(area + 4 * size_t(e.valueSlot), e.words, 4 * size_t(e.wordCount));
}

// Depth-first walk from `first` with the handle's walk list as the stack (graphs may be deep
// chains): visit(x, push) for every node taken off the stack, where push(y) schedules y. The list
// has room for one push per reference and per node.
template <class Visit>
void walkNodes(MorvaHandle* h, uint32_t first, Visit visit) {
    uint32_t* stack = h->walkList;
    uint32_t top = 0;
    stack[top++] = first;
    auto push = [&](uint32_t y) {
        if (top < h->walkListSize) stack[top++] = y;
    };
    while (top > 0) visit(stack[--top], push);
}

}  // namespace

void decodeParams(MorvaHandle* h, CodeState& code, uint32_t node, EvalRecord& rec, NodeParams& params) {
    const uint8_t* record = h->nodeTable[node].record;
    size_t room = nodeRecordRoom(h->view, node);
    rec.params = &params;
    rec.node = node;
    rec.leaf = 1;
    memset(&params.header, 0, sizeof params.header);
    code.call.auxWord = 0;
    code.call.reserved = 0;
    const NodeTypeOps* ops = nodeTypeOps(nodeType(record));
    if (!ops) return;
    // A node's type-specific words start at byte 4 unless its decoder says otherwise.
    ParamCursor c{record + std::min<size_t>(room, 4), record + room, &code, false};
    ops->decode(c, record, room, rec);
    if (c.bad) rec.bad = true;
}

OutputRequest* allocateRequest(MorvaHandle* h, uint32_t outputCount, bool batch) {
    uint32_t N = h->view.nodeCount;
    size_t listBytes = align8(4 * size_t(outputCount));
    size_t setBytes = 4 * size_t(setWords(N));
    size_t total = listBytes + align8(sizeof(OutputRequest)) + 2 * align8(setBytes) +
                   align8(sizeof(SlotEntry) * h->variableSlotCount) +
                   (batch ? sizeof(SetInputEntry) * SetInputBatchEntries : 0);
    auto* block = static_cast<uint8_t*>(memAlloc(h->context->callbacks, total, 8));
    if (!block) return nullptr;
    memset(block, 0, total);
    auto* r = reinterpret_cast<OutputRequest*>(block + listBytes);
    uint8_t* at = block + listBytes + align8(sizeof(OutputRequest));
    r->handle = h;
    r->allocation = block;
    r->outputList = reinterpret_cast<uint32_t*>(block);
    r->outputListCount = outputCount;
    r->needed.words = reinterpret_cast<uint32_t*>(at);
    at += align8(setBytes);
    r->targets.words = reinterpret_cast<uint32_t*>(at);
    at += align8(setBytes);
    r->slotTable = reinterpret_cast<SlotEntry*>(at);
    at += align8(sizeof(SlotEntry) * h->variableSlotCount);
    if (batch) r->entries = reinterpret_cast<SetInputEntry*>(at);
    clearSet(r->needed, N);
    clearSet(r->targets, N);
    return r;
}

void freeRequest(MorvaHandle* h, OutputRequest* r) { memFree(h->context->callbacks, r->allocation); }

namespace {

// The entry whose `next` field is `link`.
OutputRequest* owningRequest(OutputRequest** link) {
    return reinterpret_cast<OutputRequest*>(reinterpret_cast<uint8_t*>(link) - offsetof(OutputRequest, next));
}

}  // namespace

OutputRequest* previousRequest(MorvaHandle* h, const OutputRequest* r) {
    return r->link == &h->requests ? nullptr : owningRequest(r->link);
}

OutputRequest* lastRequest(MorvaHandle* h) { return h->requests ? owningRequest(h->requestsTail) : nullptr; }

void unlinkRequest(MorvaHandle* h, OutputRequest* r) {
    *r->link = r->next;
    if (r->next) r->next->link = r->link;
    else h->requestsTail = r->link;
}

bool removeAllRequests(MorvaHandle* h) {
    bool hadBatch = false;
    while (OutputRequest* r = h->requests) {
        hadBatch |= r->isBatch();
        unlinkRequest(h, r);
        freeRequest(h, r);
    }
    return hadBatch;
}

uint32_t effectiveInputs(MorvaHandle* h, const OutputRequest* r, uint32_t node, const uint32_t** list) {
    const NodeState& s = h->nodeTable[node];
    if (s.variableSlot != NoVariableSlot && r) {
        const SlotEntry& e = r->slotTable[s.variableSlot];
        *list = e.inputs;
        return e.count;
    }
    *list = s.inputs;
    return s.inputCount;
}

void markNeeded(MorvaHandle* h, OutputRequest* r, uint32_t first) {
    // A node is pushed once per reference at most.
    walkNodes(h, first, [&](uint32_t x, auto push) {
        if (r->needed.contains(x)) return;
        const NodeState& s = h->nodeTable[x];
        bool compute = s.result == nullptr && !(s.flags & NodeHandedOut);
        for (OutputRequest* e = h->requests; e && e != r; e = e->next)
            if (e->needed.contains(x)) compute = e->isBatch();
        if (!compute) return;
        for (OutputRequest* e = r->next; e; e = e->next) {
            if (e->needed.contains(x)) {
                if (!e->isBatch()) e->needed.remove(x);  // this request computes it first
                break;
            }
        }
        r->needed.add(x);
        const uint32_t* inputs;
        uint32_t count = effectiveInputs(h, r, x, &inputs);
        for (uint32_t i = count; i-- > 0;)
            if (!r->needed.contains(inputs[i])) push(inputs[i]);
    });
}

bool prepareRequest(MorvaHandle* h, uint32_t flags, const uint32_t* hostList, uint64_t count, void* userData,
                    OutputRequest* r) {
    uint32_t outputs = h->view.outputCount;
    if (!r) {
        r = allocateRequest(h, uint32_t(count), false);
        if (!r) return false;
        uint32_t kept = 0;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t index = hostList ? hostList[i] : i;
            // A list read late may have changed since it was checked.
            if (index < outputs) r->outputList[kept++] = index;
        }
        r->outputListCount = kept;
    }
    r->kind = (flags & 0x800) ? KindHint : KindOutputs;
    r->userData = userData;

    // Slot table as the request will see the inputs: values of batches still pending count.
    OutputRequest* last = lastRequest(h);
    if (last && last->isBatch()) {
        OutputRequest* firstTrailing = last;
        while (OutputRequest* prev = previousRequest(h, firstTrailing)) {
            if (!prev->isBatch()) break;
            firstTrailing = prev;
        }
        for (OutputRequest* b = firstTrailing; b; b = b->next)
            for (uint32_t i = 0; i < b->entryCount; ++i) writeWords(h->lookAheadArea, b->entries[i]);
        computeSlotTable(h, r->slotTable);
    } else if (last) {
        copySlotTable(h, r->slotTable, last->slotTable);
    } else {
        syncLookAhead(h);
        computeSlotTable(h, r->slotTable);
    }
    appendRequest(h, r);

    std::stable_sort(r->outputList, r->outputList + r->outputListCount,
                     [&](uint32_t a, uint32_t b) { return outputNode(h->view, a) < outputNode(h->view, b); });
    for (uint32_t i = 0; i < r->outputListCount; ++i) {
        uint32_t node = outputNode(h->view, r->outputList[i]);
        markNeeded(h, r, node);
        r->targets.add(node);
    }
    r->position = 0;
    r->scan = 0;
    r->progressFirst = r->outputListCount ? outputNode(h->view, r->outputList[0]) : 0;
    if (r->needed.first < r->progressFirst) r->progressFirst = r->needed.first;
    return true;
}

namespace {

// Marks `first` and, transitively, its readers as invalidated by a batch (a parameter-dependent
// reader only when the marked node is among its effective inputs).
void invalidateFrom(MorvaHandle* h, OutputRequest* batch, uint32_t first) {
    walkNodes(h, first, [&](uint32_t x, auto push) {
        if (batch->needed.contains(x)) return;
        batch->needed.add(x);
        const NodeState& s = h->nodeTable[x];
        for (uint32_t i = 0; i < s.dependentCount; ++i) {
            uint32_t reader = s.dependents[i];
            if (batch->needed.contains(reader)) continue;
            const uint32_t* inputs;
            uint32_t count = effectiveInputs(h, batch, reader, &inputs);
            if (std::find(inputs, inputs + count, x) != inputs + count) push(reader);
        }
    });
}

}  // namespace

bool addSetInput(MorvaHandle* h, uint32_t flags, uint32_t input, const uint32_t* words, uint32_t wordCount,
                 void* userData) {
    bool hint = (flags & 0x800) != 0;
    OutputRequest* last = lastRequest(h);
    OutputRequest* batch = last;
    if (!batch || !batch->isBatch() || batch->isHint() != hint || batch->entryCount == SetInputBatchEntries) {
        batch = allocateRequest(h, 0, true);
        if (!batch) return false;
        batch->kind = KindSetInput | (hint ? uint32_t(KindHint) : 0u);
        if (last) {
            copySlotTable(h, batch->slotTable, last->slotTable);
        } else {
            syncLookAhead(h);
            computeSlotTable(h, batch->slotTable);
        }
        appendRequest(h, batch);
    }
    const uint8_t* desc = h->inputDescriptors[input];
    SetInputEntry& e = batch->entries[batch->entryCount++];
    e.input = input;
    e.valueSlot = inputValueSlot(desc);
    e.wordCount = wordCount;
    if (wordCount) memcpy(e.words, words, 4 * size_t(wordCount));
    e.userData = userData;
    if (inputDependsOnAll(desc)) {
        for (uint32_t n = 0; n < h->view.nodeCount; ++n) batch->needed.add(n);
    } else {
        for (uint32_t k = 0; k < inputDependentCount(desc); ++k) invalidateFrom(h, batch, inputDependent(desc, k));
    }
    return true;
}

void applySetInputBatch(MorvaHandle* h, OutputRequest* batch) {
    for (uint32_t i = 0; i < batch->entryCount; ++i) {
        const SetInputEntry& e = batch->entries[i];
        writeWords(h->committedArea, e);
        h->inputUserData[e.input] = e.userData;
    }
    for (uint32_t n = batch->needed.first; n < batch->needed.afterLast; ++n)
        if (batch->needed.has(n)) dropResult(h, n);
}

namespace {

// Whether `node` (a reader) or an inlined chain of readers from it reaches a node in `needed`.
bool leadsToNeeded(MorvaHandle* h, const OutputRequest* r, uint32_t node, uint32_t depth) {
    if (r->needed.contains(node)) return true;
    if (depth > 64 || !nodeInlined(h->nodeTable[node].record)) return false;
    const NodeState& s = h->nodeTable[node];
    for (uint32_t i = 0; i < s.dependentCount; ++i)
        if (leadsToNeeded(h, r, s.dependents[i], depth + 1)) return true;
    return false;
}

}  // namespace

OutputRequest* findReader(MorvaHandle* h, OutputRequest* from, uint32_t x) {
    const NodeState& s = h->nodeTable[x];
    for (OutputRequest* r = from; r; r = r->next) {
        if (r->isBatch()) {
            if (r->needed.contains(x)) return nullptr;
            continue;
        }
        if (r->targets.contains(x)) return r;
        for (uint32_t i = 0; i < s.dependentCount; ++i) {
            uint32_t reader = s.dependents[i];
            const uint32_t* inputs;
            uint32_t count = effectiveInputs(h, r, reader, &inputs);
            if (std::find(inputs, inputs + count, x) == inputs + count) continue;
            if (leadsToNeeded(h, r, reader, 0)) return r;
        }
    }
    return nullptr;
}

}  // namespace morva
