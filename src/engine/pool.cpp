#include "engine/pool.h"

namespace morva {

namespace {

constexpr size_t BlockHeaderBytes = (sizeof(PoolBlock) + 15) & ~size_t(15);

PoolLink* linkAt(const PoolBlock* b, uint32_t i) {
    return reinterpret_cast<PoolLink*>(b->first + size_t(i) * b->stride);
}

void* recordOf(PoolLink* link) { return reinterpret_cast<uint8_t*>(link) + sizeof(PoolLink); }

void* takeFrom(PoolBlock* b) {
    PoolLink* link = b->freeHead;
    b->freeHead = link->nextFree;
    link->nextFree = nullptr;
    link->inUse = 1;
    ++b->inUse;
    return recordOf(link);
}

}  // namespace

void poolInit(RecordPool& pool, uint32_t recordSize, uint32_t perBlock, const HostCallbacks* callbacks) {
    pool.head = nullptr;
    pool.recordSize = recordSize;
    pool.perBlock = perBlock;
    pool.callbacks = callbacks;
}

void* poolTake(RecordPool& pool) {
    for (PoolBlock* b = pool.head; b; b = b->next)
        if (b->freeHead) return takeFrom(b);

    uint32_t stride = uint32_t(sizeof(PoolLink) + ((size_t(pool.recordSize) + 15) & ~size_t(15)));
    size_t bytes = BlockHeaderBytes + size_t(stride) * pool.perBlock;
    auto* b = static_cast<PoolBlock*>(memAlloc(*pool.callbacks, bytes, 16));
    if (!b) return nullptr;
    b->first = reinterpret_cast<uint8_t*>(b) + BlockHeaderBytes;
    b->stride = stride;
    b->count = pool.perBlock;
    b->inUse = 0;
    // Chain the records in address order so the first take hands out the first record.
    for (uint32_t i = 0; i < b->count; ++i) {
        PoolLink* link = linkAt(b, i);
        link->nextFree = i + 1 < b->count ? linkAt(b, i + 1) : nullptr;
        link->inUse = 0;
    }
    b->freeHead = b->count ? linkAt(b, 0) : nullptr;
    b->next = pool.head;
    pool.head = b;
    return b->freeHead ? takeFrom(b) : nullptr;
}

void poolGive(RecordPool& pool, void* record) {
    auto* p = static_cast<uint8_t*>(record);
    PoolBlock* prev = nullptr;
    for (PoolBlock* b = pool.head; b; prev = b, b = b->next) {
        uint8_t* end = b->first + size_t(b->stride) * b->count;
        if (p < b->first || p >= end) continue;
        size_t offset = size_t(p - b->first);
        // Only the exact start of a record in use may go back; anything else would corrupt the list.
        if (offset % b->stride != sizeof(PoolLink)) return;
        PoolLink* link = reinterpret_cast<PoolLink*>(p - sizeof(PoolLink));
        if (!link->inUse) return;
        link->inUse = 0;
        link->nextFree = b->freeHead;
        b->freeHead = link;
        --b->inUse;
        if (b->inUse == 0 && (b->next || prev)) {
            if (prev) prev->next = b->next;
            else pool.head = b->next;
            memFree(*pool.callbacks, b);
        }
        return;
    }
}

void poolRelease(RecordPool& pool) {
    PoolBlock* b = pool.head;
    while (b) {
        PoolBlock* next = b->next;
        memFree(*pool.callbacks, b);
        b = next;
    }
    pool.head = nullptr;
}

uint32_t poolBlockCount(const RecordPool& pool) {
    uint32_t n = 0;
    for (const PoolBlock* b = pool.head; b; b = b->next) ++n;
    return n;
}

uint32_t poolRecordsInUse(const RecordPool& pool) {
    uint32_t n = 0;
    for (const PoolBlock* b = pool.head; b; b = b->next) n += b->inUse;
    return n;
}

}  // namespace morva
