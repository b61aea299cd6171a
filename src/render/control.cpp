// Render control as far as the handle's own state goes. The command queue and the render loop that
// executes commands build on these entry points.
#include "render/control.h"

#include "package/package.h"

namespace morva {

ErrorCode queueOutputs(MorvaHandle* h, uint32_t flags, const uint32_t* list, uint32_t count, void*) {
    if (list && (flags & 0x1002) == 0x2) {
        for (uint32_t i = 0; i < count; ++i)
            if (findOutput(h->view, list[i]) < 0) return OutputIdNotFound;
    }
    MutexGuard g(h->commandLock);
    return Success;
}

ErrorCode queueSetInput(MorvaHandle* h, uint32_t, uint32_t, uint32_t, const void*, void*) {
    MutexGuard g(h->commandLock);
    return Success;
}

ErrorCode queueFlush(MorvaHandle* h) {
    MutexGuard g(h->commandLock);
    return Success;
}

ErrorCode queueSyncLabel(MorvaHandle* h, uint64_t) {
    MutexGuard g(h->commandLock);
    return Success;
}

ErrorCode startRender(MorvaHandle* h, uint32_t flags) {
    MutexGuard g(h->commandLock);
    if (h->flags & FlagStarted) {
        if ((flags & MorvaStartStayAlive) && (h->flags & FlagAsync)) h->flags |= FlagStayAlive;
        return HandleBusy;
    }
    // With nothing requested the loop ends at once and leaves the flags clear.
    h->flags = 0;
    return Success;
}

ErrorCode stopRender(MorvaHandle* h, uint32_t) {
    MutexGuard g(h->commandLock);
    return Success;
}

ErrorCode switchHard(MorvaHandle* h, uint32_t, const HardResources*, const HardResources*, uint32_t) {
    MutexGuard g(h->commandLock);
    return Success;
}

uint32_t handleState(MorvaHandle* h) {
    MutexGuard g(h->commandLock);
    uint32_t f = h->flags, s = 0;
    if (f & FlagStarted) s |= 1;
    if (f & FlagAsync) s |= 2;
    if (f & FlagStayAlive) s |= 4;
    if (f & FlagPaused) s |= 16;
    return s;
}

ErrorCode transferCache(MorvaHandle*, MorvaHandle*, const MorvaCacheTransferRecord* rec) {
    if (rec->tag != 0x434D4150u || (rec->recordVersion >> 16) != 1) return CacheRecordInvalid;
    if (rec->present == 0) return CacheRecordEmpty;
    return Success;
}

}  // namespace morva
