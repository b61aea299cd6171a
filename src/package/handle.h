// Handle construction, release, cache transfer and the descriptor answers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/errors.h"
#include "state/handle_record.h"

namespace morva {

// Builds a handle from a package; the argument checks of morvaHandleInit are done by the caller.
ErrorCode createHandle(MorvaContext* ctx, MorvaHandle** out, const void* package, size_t size,
                       const HardResources* hard);
// Takes a handle that is not started apart and frees it.
void releaseHandle(MorvaHandle* h);
// Moves cached results, values and fonts from src to dst as the record says (neither is started).
ErrorCode transferCache(MorvaHandle* dst, MorvaHandle* src, const MorvaCacheTransferRecord* rec);

// Descriptor answers.
void describePackage(const MorvaHandle* h, MorvaPackageDesc* d);
void describeOutput(const MorvaHandle* h, uint32_t index, MorvaOutputDesc* d);
void describeInput(const MorvaHandle* h, uint32_t index, MorvaInputDesc* d);
ErrorCode describeInputImage(const MorvaHandle* h, uint32_t index, MorvaInputImageDesc* d);

}  // namespace morva
