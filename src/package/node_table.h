// One NodeState per node of a handle: its input and dependent lists and its per-request slot.
#pragma once
#include <cstdint>

#include "package/package.h"

namespace morva {

struct ImageBuffer;

constexpr uint32_t NoVariableSlot = 0xFFFFFFFFu;

struct NodeState {
    const uint8_t* record;
    uint32_t* inputs;          // node indices, in input order
    uint32_t inputCount;
    uint32_t* dependents;      // readers, in decreasing node order
    uint32_t dependentCount;
    uint32_t variableSlot;     // per-request slot when the input set depends on parameters, else all ones
    ImageBuffer* result;       // cached result, null when none
    uint32_t flags;            // evaluation state bits of graph evaluation
    uint32_t reserved;
};

// Fills the input and dependent lists of every node. `lists` holds 2 x inputReferenceCount words:
// the input lists first, then the dependent lists. Returns the number of variable slots handed out.
uint32_t buildDependencyTables(const PackageView& view, NodeState* nodes, uint32_t* lists);

}  // namespace morva
