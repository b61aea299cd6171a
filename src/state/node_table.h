// One NodeState per node of a handle: its input and dependent lists and its per-request slot.
#pragma once
#include <cstdint>

#include "state/package_view.h"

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
    ImageBuffer* result;       // cached result, the saved header of a handed-out one, or null
    uint32_t flags;            // pinned (0x2000) and handed-out (0x4000) bits
    uint16_t sizeLevel;
    uint16_t trimMark;         // bits 0..14 first reader's ordinal (0x7FFF none); bit 15 kept for the current output
    uint64_t recomputeCost;
};

// Fills the input and dependent lists of every node. `lists` holds 2 x inputReferenceCount words:
// the input lists first, then the dependent lists. Returns the number of variable slots handed out.
uint32_t buildDependencyTables(const PackageView& view, NodeState* nodes, uint32_t* lists);

}  // namespace morva
