// The kernel registry: one static table per family, indexed by variant.
#pragma once
#include <cstdint>

#include "engine/job.h"

namespace morva {

// A registry entry; only the kernel function is read.
struct KernelEntry {
    KernelFn kernel;
};

struct KernelFamilyTable {
    const KernelEntry* entries; // null: the family has no table
    uint32_t count;
};

// Kernel for an opcode, or null when the family has no table or the variant is past its end.
KernelFn lookupKernel(uint32_t opcode);

// dispatchFlags of a job with this opcode writing a target of the given shape.
uint8_t dispatchFlagsFor(uint32_t opcode, uint32_t targetLog2Width, uint32_t targetLog2Height);

}  // namespace morva

namespace morva {

// The table of a family (entries null when the family has none).
KernelFamilyTable familyTable(uint32_t family);

}  // namespace morva
