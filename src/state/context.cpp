/*
 * Hands out engine contexts from a static pool. Initialising claims a slot by atomic exchange,
 * fills the record and sets up its engine core; releasing tears the core down and then gives up
 * the claim. A failure after the claim gives the slot back too.
 */
#include "state/context.h"

#include <cstring>

#include "platform/platform.h"

namespace morva {

namespace {

MorvaContext gContexts[ContextSlots];
std::atomic<uint32_t> gClaims[ContextSlots];

}  // namespace

MorvaContext* contextPool() { return gContexts; }

MorvaContext* contextFromPointer(const void* p) {
    auto at = reinterpret_cast<uintptr_t>(p), first = reinterpret_cast<uintptr_t>(&gContexts[0]);
    // Checked first, since the unsigned subtraction below would wrap for a lower address.
    if (at < first) return nullptr;
    uintptr_t index = (at - first) / sizeof(MorvaContext);
    if (index >= ContextSlots) return nullptr;
    return &gContexts[index];
}

ErrorCode contextInit(MorvaContext** out, uint32_t apiVersion) {
    uint32_t slot = ContextSlots;
    for (uint32_t i = 0; i < ContextSlots; ++i) {
        if (gClaims[i].exchange(1, std::memory_order_acq_rel) == 0) {
            slot = i;
            break;
        }
    }
    if (slot == ContextSlots) return NoFreeContext;

    MorvaContext* ctx = &gContexts[slot];
    ctx->self = ctx;
    ctx->lost = 0;
    ctx->handles = nullptr;
    memset(&ctx->callbacks, 0, sizeof ctx->callbacks);
    ctx->workerCount = workerCountFor(physicalCoreCount());
    ctx->apiVersion = apiVersion;
    if ((cpuFeatures() & CpuSse2) == 0) {
        ctx->lost = 1;
        gClaims[slot].store(0, std::memory_order_release);
        return ProcessorUnsupported;
    }
    if (!engineInit(ctx->core, &ctx->callbacks, uint32_t(ctx->workerCount))) {
        gClaims[slot].store(0, std::memory_order_release);
        return OutOfMemory;
    }
    *out = ctx;
    return Success;
}

void contextRelease(MorvaContext* ctx) {
    engineRelease(ctx->core);
    ctx->self = nullptr;
    // Must stay the last step: another thread may claim the slot and start filling it as soon as
    // it sees this store.
    gClaims[ctx - gContexts].store(0, std::memory_order_release);
}

}  // namespace morva
