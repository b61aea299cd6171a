#include "state/node_table.h"

namespace morva {

uint32_t buildDependencyTables(const PackageView& view, NodeState* nodes, uint32_t* lists) {
    uint32_t N = view.nodeCount;
    uint32_t* next = lists;
    uint32_t slots = 0;
    // Input lists, and how many readers each node has.
    for (uint32_t n = 0; n < N; ++n) {
        NodeState& s = nodes[n];
        s.record = nodeRecord(view, n);
        NodeInputs in;
        nodeInputRefs(s.record, nodeRecordRoom(view, n), in);  // validated at load
        s.inputs = next;
        s.inputCount = in.count;
        for (uint32_t i = 0; i < in.count; ++i) {
            uint32_t src = rd32(s.record + nodeInputOffset(in, i));
            next[i] = src;
            nodes[src].dependentCount++;
        }
        next += in.count;
        s.variableSlot = nodeType(s.record) < NodeTypeCount && nodeInputsVary(s.record) ? slots++ : NoVariableSlot;
    }
    // Dependent lists: each node's block is sized by its reader count; readers are visited from
    // the last node down so every list comes out in decreasing node order.
    uint32_t* dep = lists + view.inputReferenceCount;
    for (uint32_t n = 0; n < N; ++n) {
        nodes[n].dependents = dep;
        dep += nodes[n].dependentCount;
        nodes[n].dependentCount = 0;
    }
    for (uint32_t n = N; n-- > 0;) {
        const NodeState& s = nodes[n];
        for (uint32_t i = 0; i < s.inputCount; ++i) {
            NodeState& src = nodes[s.inputs[i]];
            src.dependents[src.dependentCount++] = n;
        }
    }
    return slots;
}

}  // namespace morva
