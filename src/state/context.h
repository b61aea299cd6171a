// The engine instance: eight contexts in static storage, claimed without locks.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/engine.h"
#include "core/errors.h"
#include "core/memory.h"

struct MorvaHandle;

struct MorvaContext {
    MorvaContext* self;
    morva::EngineCore core;           // workers, job pool, pending batch, in-flight list, header pools
    morva::HostCallbacks callbacks;
    MorvaHandle* handles;             // handles made in this context
    uint32_t lost;
    uint64_t workerCount;             // 1..32
    uint32_t apiVersion;
};

namespace morva {

constexpr uint32_t ContextSlots = 8;

// The slot a pointer names, or null when it is not one of the pool's records (integer quotient of
// its distance from the first record).
MorvaContext* contextFromPointer(const void* p);

ErrorCode contextInit(MorvaContext** out, uint32_t apiVersion);
void contextRelease(MorvaContext* ctx);

// Worker count for a core count: at least 1, at most 32.
inline uint32_t workerCountFor(uint32_t cores) { return cores < 1 ? 1 : cores > MaxWorkers ? MaxWorkers : cores; }

// The pool and its claim words, for tests that inspect slots.
MorvaContext* contextPool();

}  // namespace morva
