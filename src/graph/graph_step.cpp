// One graph step: find the next node of the request at the head of the list, compute it (with its
// inlined inputs) and deliver the outputs that read it.
#include <cstring>

#include "engine/images.h"
#include "engine/jobs.h"
#include "graph/graph.h"
#include "nodes/node_types.h"
#include "state/context.h"

namespace morva {

JobScope jobScope(MorvaHandle* h) {
    return JobScope{h->context->core, h->imageMemory, h->currentHard.workerExcluded};
}

namespace {

ImageBuffer* cachedNodeResult(MorvaHandle* h, uint32_t node) {
    if (node >= h->view.nodeCount) return nullptr;
    if ((h->nodeTable[node].flags & NodeHandedOut) && !bringBack(h, node)) return nullptr;
    return h->nodeTable[node].result;
}

// Inlined inputs are evaluated inside their reader; their records live in this arena for the
// duration of the node's evaluation. A deeper or wider inlined tree than it holds yields no image
// for the inputs that do not fit.
constexpr uint32_t MaxEvalRecords = 24;

struct EvalArena {
    EvalRecord records[MaxEvalRecords];
    NodeParams params[MaxEvalRecords];
    uint32_t used = 0;
};

EvalRecord* decodeNode(MorvaHandle* h, OutputRequest* r, EvalArena& arena, uint32_t node, EvalRecord* parent) {
    if (arena.used == MaxEvalRecords) return nullptr;
    // Types without a decoder (28, 36, 46 and up) are neither decoded nor run: no result.
    if (!nodeTypeOps(nodeType(h->nodeTable[node].record))) return nullptr;
    uint32_t k = arena.used++;
    EvalRecord& rec = arena.records[k];
    NodeParams& params = arena.params[k];
    rec = EvalRecord{};
    rec.parent = parent;
    const NodeState& s = h->nodeTable[node];
    // A parameter-dependent node left with one effective input folds into a pass-through of it.
    if (r && s.variableSlot != NoVariableSlot && r->slotTable[s.variableSlot].count == 1) {
        const SlotEntry& e = r->slotTable[s.variableSlot];
        rec.params = &params;
        rec.node = node;
        rec.leaf = 1;
        makePassThrough(params, e.header, nodeType(s.record), e.inputs[0]);
        rec.inputs[0].state = InputUnresolved;
        rec.inputs[0].node = e.inputs[0];
    } else {
        decodeParams(h, h->codeState, node, rec, params);
        if (s.variableSlot != NoVariableSlot && r) {
            // The node runs with the inputs its slot entry keeps.
            const SlotEntry& e = r->slotTable[s.variableSlot];
            for (uint32_t i = 0; i < 3; ++i) {
                bool kept = false;
                for (uint32_t j = 0; j < e.count; ++j) kept |= rec.inputs[i].node == e.inputs[j];
                if (rec.inputs[i].state == InputUnresolved && !kept) rec.inputs[i].state = InputEmpty;
            }
        }
    }
    // Resolve inputs: inlined ones are decoded here, the others are taken from the cache.
    for (EvalInput& in : rec.inputs) {
        if (in.state != InputUnresolved) continue;
        if (in.node >= h->view.nodeCount) {
            in.state = InputEmpty;
            continue;
        }
        NodeState& src = h->nodeTable[in.node];
        if (nodeInlined(src.record)) {
            in.state = InputInlined;
            in.inlined = decodeNode(h, r, arena, in.node, &rec);
        } else {
            in.state = InputCached;
            src.flags |= NodePinned;
            if (src.flags & NodeHandedOut) rec.walkFlags |= 2;
        }
    }
    for (uint32_t i = 0; i < rec.extraInputCount; ++i) {
        uint32_t n;
        memcpy(&n, rec.extraInputs + i, 4);
        if (n < h->view.nodeCount) h->nodeTable[n].flags |= NodePinned;
    }
    return &rec;
}

// Builds the jobs of a decoded record (inlined inputs first) and returns its result image.
ImageBuffer* buildNode(MorvaHandle* h, OutputRequest* r, JobScope& scope, EvalRecord& rec) {
    for (EvalInput& in : rec.inputs) {
        if (in.state == InputInlined && in.inlined) {
            in.inlined->result = buildNode(h, r, scope, *in.inlined);
        } else if (in.state == InputCached) {
            NodeState& src = h->nodeTable[in.node];
            if (src.flags & NodeHandedOut) bringBack(h, in.node);
            in.image = src.result;
        }
    }
    const NodeTypeOps* ops = nodeTypeOps(rec.params->header.type);
    if (!ops) return nullptr;
    NodeContext nc{h, scope, r, rec, cachedNodeResult};
    return rec.bad ? zeroNodeImage(nc) : ops->setup(nc);
}

void callNodeStep(MorvaHandle* h, OutputRequest* r, JobScope& scope, uint32_t phase, uint32_t node) {
    auto fn = reinterpret_cast<MorvaNodeStepFn>(h->context->callbacks.slot[SlotNodeStep]);
    if (!fn) return;
    finishJobs(scope);
    fn(h, r ? r->userData : nullptr, phase, node);
}

// Releases what a computed record held and sums the cost of what it consumed.
uint64_t releaseInputs(MorvaHandle* h, OutputRequest* r, JobScope& scope, EvalRecord& rec) {
    uint64_t cost = 0;
    for (EvalInput& in : rec.inputs) {
        if (in.state == InputInlined && in.inlined) {
            cost += releaseInputs(h, r, scope, *in.inlined) + nodeCost(h->nodeTable[in.inlined->node].record);
            releaseImage(scope.core, in.inlined->result);
            in.inlined->result = nullptr;
        } else if (in.state == InputCached) {
            NodeState& src = h->nodeTable[in.node];
            if (!(src.flags & NodePinned)) continue;
            src.flags &= ~NodePinned;
            cost += src.recomputeCost;
            if (!findReader(h, r, in.node)) dropResult(h, in.node);
        }
    }
    for (uint32_t i = 0; i < rec.extraInputCount; ++i) {
        uint32_t n;
        memcpy(&n, rec.extraInputs + i, 4);
        if (n >= h->view.nodeCount || !(h->nodeTable[n].flags & NodePinned)) continue;
        h->nodeTable[n].flags &= ~NodePinned;
        cost += h->nodeTable[n].recomputeCost;
        if (!findReader(h, r, n)) dropResult(h, n);
    }
    return cost;
}

void computeNode(MorvaHandle* h, OutputRequest* r, uint32_t node) {
    JobScope scope = jobScope(h);
    EvalArena* arena = static_cast<EvalArena*>(__builtin_alloca(sizeof(EvalArena)));
    arena->used = 0;
    EvalRecord* rec = decodeNode(h, r, *arena, node, nullptr);
    NodeState& s = h->nodeTable[node];
    if (!rec) {
        r->needed.remove(node);
        return;
    }
    callNodeStep(h, r, scope, 0, node);
    ImageBuffer* result = buildNode(h, r, scope, *rec);
    if (s.result) dropResult(h, node);
    s.result = result;
    dispatchPending(scope);
    r->needed.remove(node);
    callNodeStep(h, r, scope, 1, node);
    s.recomputeCost = releaseInputs(h, r, scope, *rec) + nodeCost(s.record);
}

void storeOutput(MorvaHandle* h, OutputRequest* r, uint32_t outputIndex, const OutputResult& result) {
    {
        MutexGuard g(h->outputLock);
        OutputSlot& slot = h->outputStates[outputIndex];
        // A result the host never took is replaced; its buffer goes back first.
        if (slot.state == OutputReady && slot.result.buffer) memFree(h->context->callbacks, slot.result.buffer);
        slot.result = result;
        __atomic_store_n(&slot.state, uint8_t(OutputReady), __ATOMIC_RELEASE);
    }
    if (auto fn = reinterpret_cast<MorvaOutputReadyFn>(h->context->callbacks.slot[SlotOutputReady]))
        fn(h, outputIndex, r->userData);
}

}  // namespace

bool graphStep(MorvaHandle* h, OutputRequest* r) {
    if (r->position >= r->outputListCount) return true;
    uint32_t N = h->view.nodeCount;
    uint32_t deliverNode = outputNode(h->view, r->outputList[r->position]);
    uint32_t i = r->scan;
    for (; i < N; ++i) {
        if (i == deliverNode) break;
        const NodeState& s = h->nodeTable[i];
        bool restricted = (r->trimState & 1) && !(s.trimMark & 0x8000);
        if (r->needed.contains(i) && !nodeInlined(s.record) &&
            !restricted)
            break;
    }
    if (i >= N) i = deliverNode;  // nothing left before the output's node
    NodeState& s = h->nodeTable[i];
    s.flags |= NodePinned;
    bool inNeeded = r->needed.contains(i);
    if (inNeeded || (i == deliverNode && !s.result && !(s.flags & NodeHandedOut))) computeNode(h, r, i);
    uint32_t nextScan = i + 1;
    if (i == deliverNode) {
        if (s.flags & NodeHandedOut) bringBack(h, i);
        while (r->position < r->outputListCount && outputNode(h->view, r->outputList[r->position]) == i) {
            uint32_t outputIndex = r->outputList[r->position];
            bool lastOfNode = r->position + 1 >= r->outputListCount ||
                              outputNode(h->view, r->outputList[r->position + 1]) != i;
            bool stillRead = true;
            if (lastOfNode) {
                r->targets.remove(i);
                stillRead = findReader(h, r, i) != nullptr;
            }
            OutputResult result{};
            if (s.result && convertOutput(h, r, s.result, outputIndex, result)) storeOutput(h, r, outputIndex, result);
            if (lastOfNode && !stillRead) {
                s.flags &= ~NodePinned;
                dropResult(h, i);
            }
            r->position++;
        }
        if (r->trimState & 1) {
            r->trimState &= ~1u;
            nextScan = r->needed.first < N ? r->needed.first : nextScan;
        }
    }
    s.flags &= ~NodePinned;
    r->scan = nextScan;
    return r->position >= r->outputListCount;
}

void progressNumbers(MorvaHandle* h, const OutputRequest* r, uint32_t& done, uint32_t& total) {
    uint32_t last = r->outputListCount ? outputNode(h->view, r->outputList[r->outputListCount - 1]) : 0;
    uint32_t first = r->progressFirst <= last ? r->progressFirst : last;
    done = r->scan > first ? (r->scan > last + 1 ? last + 1 : r->scan) - first : 0;
    total = last + 1 - first;
}

}  // namespace morva
