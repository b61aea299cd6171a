// The exported functions: each checks its arguments in a fixed order, returns the code of the first
// failed check, and otherwise answers at once or hands over to the part of the engine that acts.
#include <cstring>

#include "interface/version.h"
#include "package/handle.h"
#include "render/control.h"
#include "state/context.h"

using namespace morva;

#define MORVA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

uint32_t outputCount(const MorvaHandle* h) { return h->view.outputCount; }
uint32_t inputCount(const MorvaHandle* h) { return h->view.inputCount; }

bool isStarted(MorvaHandle* h) {
    MutexGuard g(h->commandLock);
    return (h->flags & FlagStarted) != 0;
}

// The pool's record `ctx` points into when that context is claimed; else null (a record the host made
// itself, or a context already released).
MorvaContext* liveContext(MorvaContext* ctx) {
    MorvaContext* slot = contextFromPointer(ctx);
    return slot && slot->self == slot ? slot : nullptr;
}

}  // namespace

MORVA_EXPORT MorvaErrorCode morvaContextInitImpl(MorvaContext** out, void*, uint32_t apiVersion, int32_t reserved) {
    if (!out) return InvalidArgument;
    if ((apiVersion & 0xFFFF0000u) != 0x10000u) return ApiVersionUnsupported;
    if (reserved != -1 && reserved != 0) return InvalidReserved;
    return contextInit(out, apiVersion);
}

MORVA_EXPORT MorvaErrorCode morvaContextInit(MorvaContext** out) {
    return morvaContextInitImpl(out, nullptr, 0x10000, -1);
}

MORVA_EXPORT MorvaErrorCode morvaContextRelease(MorvaContext* ctx) {
    MorvaContext* slot = liveContext(ctx);
    if (!ctx || !slot) return InvalidContext;
    // Its workers must outlive every render: a started handle would go on using them once freed.
    for (MorvaHandle* h = slot->handles; h; h = h->contextNext)
        if (isStarted(h)) return HandleBusy;
    contextRelease(slot);
    return Success;
}

MORVA_EXPORT MorvaErrorCode morvaContextSetCallback(MorvaContext* ctx, int32_t index, void* fn) {
    if (!ctx) return InvalidContext;
    if (index < 0 || index >= CallbackSlotCount) return InvalidArgument;
    ctx->callbacks.slot[index] = fn;
    return Success;
}

MORVA_EXPORT MorvaErrorCode morvaContextMemoryFree(MorvaContext* ctx, void* p) {
    if (!ctx) return InvalidContext;
    memFree(ctx->callbacks, p);
    return Success;
}

MORVA_EXPORT MorvaErrorCode morvaContextTextureRelease(MorvaContext* ctx, MorvaOutputResult* r) {
    if (!ctx) return InvalidContext;
    if (!r || !r->buffer) return InvalidArgument;
    memFree(ctx->callbacks, r->buffer);
    return Success;
}

MORVA_EXPORT MorvaErrorCode morvaContextRestoreStates(MorvaContext* ctx) {
    if (!ctx) return InvalidContext;
    return ctx->lost ? ContextLost : Success;
}

MORVA_EXPORT void* morvaContextGetOpaqueGraphicsDevice(MorvaContext*) { return nullptr; }

MORVA_EXPORT void morvaGetCurrentVersion(MorvaVersion* v) { fillVersion(v, 0x10000); }

MORVA_EXPORT void morvaGetCurrentVersionImpl(MorvaVersion* v, uint32_t apiVersion) { fillVersion(v, apiVersion); }

MORVA_EXPORT MorvaErrorCode morvaHandleInit(MorvaHandle** out, MorvaContext* ctx, const void* package, size_t size,
                                            const MorvaHardResources* hard) {
    if (!out) return InvalidHandle;
    MorvaContext* slot = liveContext(ctx);
    if (!ctx || !slot) return InvalidContext;
    if (!package) return InvalidArgument;
    if (reinterpret_cast<uintptr_t>(package) & 15) return PackageMisaligned;
    return createHandle(slot, out, package, size, hard);
}

MORVA_EXPORT MorvaErrorCode morvaHandleRelease(MorvaHandle* h) {
    if (!h) return InvalidHandle;
    if (isStarted(h)) return HandleBusy;
    releaseHandle(h);
    return Success;
}

MORVA_EXPORT MorvaErrorCode morvaHandleGetDesc(MorvaHandle* h, MorvaPackageDesc* d) {
    if (!h) return InvalidHandle;
    if (!d) return InvalidArgument;
    describePackage(h, d);
    return Success;
}

MORVA_EXPORT MorvaErrorCode morvaHandleGetOutputDesc(MorvaHandle* h, uint32_t index, MorvaOutputDesc* d) {
    if (!h) return InvalidHandle;
    if (index >= outputCount(h)) return IndexOutOfRange;
    if (!d) return InvalidArgument;
    describeOutput(h, index, d);
    return Success;
}

MORVA_EXPORT MorvaErrorCode morvaHandleGetInputDesc(MorvaHandle* h, uint32_t index, MorvaInputDesc* d) {
    if (!h) return InvalidHandle;
    if (index >= inputCount(h)) return IndexOutOfRange;
    if (!d) return InvalidArgument;
    describeInput(h, index, d);
    return Success;
}

MORVA_EXPORT MorvaErrorCode morvaHandleGetInputImageDesc(MorvaHandle* h, uint32_t index, MorvaInputImageDesc* d) {
    if (!h) return InvalidHandle;
    if (index >= inputCount(h)) return IndexOutOfRange;
    if (!d) return InvalidArgument;
    return describeInputImage(h, index, d);
}

MORVA_EXPORT MorvaContext* morvaHandleGetParentContext(MorvaHandle* h) { return h ? h->context : nullptr; }

MORVA_EXPORT MorvaErrorCode morvaHandleSetUserData(MorvaHandle* h, void* data) {
    if (!h) return InvalidHandle;
    h->userData = data;
    return Success;
}

MORVA_EXPORT MorvaErrorCode morvaHandleGetUserData(MorvaHandle* h, void** out) {
    if (!h) return InvalidHandle;
    if (!out) return InvalidArgument;
    *out = h->userData;
    return Success;
}

MORVA_EXPORT MorvaErrorCode morvaHandleTransferCache(MorvaHandle* dst, MorvaHandle* src,
                                                     const MorvaCacheTransferRecord* rec) {
    if (!dst || !src || dst == src) return InvalidHandle;
    if (!rec) return InvalidArgument;
    if (isStarted(dst) || isStarted(src)) return HandleBusy;
    return transferCache(dst, src, rec);
}

MORVA_EXPORT MorvaErrorCode morvaHandlePushOutputs(MorvaHandle* h, uint32_t flags, const uint32_t* list,
                                                   uint32_t count, void* userData) {
    if (!h) return InvalidHandle;
    if (list && !(flags & MorvaOutputsById)) {
        // Indices are range-checked now, even when the list itself is read later.
        for (uint32_t i = 0; i < count; ++i)
            if (list[i] >= outputCount(h)) return IndexOutOfRange;
    }
    if (list && (flags & 0x1002) != 0x1000 && count == 0) return NoOutputs;
    return queueOutputs(h, flags, list, count, userData);
}

MORVA_EXPORT MorvaErrorCode morvaHandlePushSetInput(MorvaHandle* h, uint32_t flags, uint32_t index, uint32_t type,
                                                    const void* value, void* userData) {
    if (!h) return InvalidHandle;
    if (index >= inputCount(h)) return IndexOutOfRange;
    if (!value && !(flags & MorvaSetInputNoValue) && type != 5) return InvalidArgument;
    uint32_t declared = inputType(h->inputDescriptors[index]);
    if (type != declared && (value || type == 5)) return InputTypeMismatch;
    if (declared > 10 && value) return InputValueRejected;
    return queueSetInput(h, flags, index, type, value, userData);
}

MORVA_EXPORT MorvaErrorCode morvaHandleFlush(MorvaHandle* h) {
    if (!h) return InvalidHandle;
    return queueFlush(h);
}

MORVA_EXPORT MorvaErrorCode morvaHandleSyncSetLabel(MorvaHandle* h, uint64_t label) {
    if (!h) return InvalidHandle;
    return queueSyncLabel(h, label);
}

MORVA_EXPORT MorvaErrorCode morvaHandleSyncGetLabel(MorvaHandle* h, uint64_t* out) {
    if (!h) return InvalidHandle;
    if (!out) return InvalidArgument;
    *out = __atomic_load_n(&h->syncLabel, __ATOMIC_ACQUIRE);
    return Success;
}

MORVA_EXPORT MorvaErrorCode morvaHandleStart(MorvaHandle* h, uint32_t flags) {
    if (!h) return InvalidHandle;
    if (h->context->lost) return ContextLost;
    return startRender(h, flags);
}

MORVA_EXPORT MorvaErrorCode morvaHandleStop(MorvaHandle* h, uint32_t mode) {
    if (!h) return InvalidHandle;
    return stopRender(h, mode);
}

MORVA_EXPORT MorvaErrorCode morvaHandleSwitchHard(MorvaHandle* h, uint32_t mode, const MorvaHardResources* now,
                                                  const MorvaHardResources* later, uint32_t delayMicroseconds) {
    if (!h) return InvalidHandle;
    if (h->context->lost) return ContextLost;
    return switchHard(h, mode, now, later, delayMicroseconds);
}

MORVA_EXPORT MorvaErrorCode morvaHandleGetState(MorvaHandle* h, void** userData, uint32_t* state) {
    if (!h) return InvalidHandle;
    if (userData) *userData = headUserData(h);
    if (state) *state = handleState(h);
    return Success;
}

MORVA_EXPORT MorvaErrorCode morvaHandleGetOutputs(MorvaHandle* h, uint32_t flags, uint32_t first, uint32_t count,
                                                  MorvaOutputResult* out) {
    if (!h) return InvalidHandle;
    if (flags & MorvaGetOutputById) {
        int64_t index = findOutput(h->view, first);
        if (index < 0) return OutputIdNotFound;
        first = uint32_t(index);
        count = 1;
    } else {
        if (uint64_t(first) + count > outputCount(h)) return IndexOutOfRange;
        if (count == 0) return InvalidArgument;
    }
    if (!out) return InvalidArgument;
    MutexGuard g(h->outputLock);
    for (uint32_t i = 0; i < count; ++i) {
        OutputSlot& slot = h->outputStates[first + i];
        if (slot.state != OutputReady) return OutputNotReady;
        out[i] = slot.result;
        __atomic_store_n(&slot.state, uint8_t(OutputTaken), __ATOMIC_RELAXED);
    }
    return Success;
}
