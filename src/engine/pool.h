// Fixed-size record pools: a list of blocks, each a header followed by `perBlock` records, every record
// preceded by a small link (next free record, in-use word). Records are recycled, not freed; a block
// goes back to the host once none of its records is in use, unless it is the pool's only block.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/memory.h"

namespace morva {

struct PoolLink {
    PoolLink* nextFree;
    uint32_t inUse;
    uint32_t pad;
};
static_assert(sizeof(PoolLink) == 16, "records stay 16-byte aligned behind their link");

struct PoolBlock {
    PoolBlock* next;
    uint8_t* first;     // link of the first record
    PoolLink* freeHead;
    uint32_t stride;    // link plus record, a multiple of 16
    uint32_t count;
    uint32_t inUse;
};

struct RecordPool {
    PoolBlock* head;
    uint32_t recordSize;
    uint32_t perBlock;
    const HostCallbacks* callbacks;
};

void poolInit(RecordPool& pool, uint32_t recordSize, uint32_t perBlock, const HostCallbacks* callbacks);
// A record of the pool (uninitialised), or null when a new block cannot be allocated.
void* poolTake(RecordPool& pool);
// Returns a record to its block. A pointer that is not a record of this pool in use is left alone.
void poolGive(RecordPool& pool, void* record);
// Frees every block, whatever is still in use.
void poolRelease(RecordPool& pool);

// Number of blocks and of records in use (for accounting and tests).
uint32_t poolBlockCount(const RecordPool& pool);
uint32_t poolRecordsInUse(const RecordPool& pool);

}  // namespace morva
