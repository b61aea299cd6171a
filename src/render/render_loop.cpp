#include "render/render_loop.h"

#include <cstring>

#include "engine/fpmode.h"
#include "engine/jobs.h"
#include "graph/graph.h"
#include "render/command_queue.h"
#include "render/control.h"
#include "state/context.h"

namespace morva {

namespace {

void applyBudgets(MorvaHandle* h, const HardResources& hard, bool report) {
    imageMemorySetBudgets(h->imageMemory, hard.imageMemoryBudget, hard.secondaryBudget);
    ImageMemory& mem = h->imageMemory;
    if (mem.imageMemoryBudget < mem.imageMemoryInUse) enforceBudget(h, 0, mem.imageMemoryBudget, report);
    if (mem.secondaryBudget < mem.secondaryInUse) enforceBudget(h, 1, mem.secondaryBudget, report);
}

float elapsedSinceSwitch(MorvaHandle* h) {
    return float(counterNow() - h->switchStamp) / float(counterFrequency());
}

uint64_t remainingDelay(MorvaHandle* h) {
    float left = h->switchDelay - elapsedSinceSwitch(h);
    return left > 0 ? uint64_t(left * 1e6f) + 1 : 0;
}

bool isHintHead(MorvaHandle* h) { return h->requests && !h->requests->isBatch() && h->requests->isHint(); }

// Pushes release `wake` while the loop is marked idle or paused, and several may do so before the
// woken loop takes commandLock again; the count left over would end the next idle wait at once with
// nothing to do, and with it a loop that was asked to stay alive. Every release is made under
// commandLock during a wait, so whatever count is left when the loop (holding the lock) starts a new
// wait belongs to a wait that is over.
void dropStaleWakes(MorvaHandle* h) {
    while (h->wake.tryWait()) {
    }
}

void callJobDone(MorvaHandle* h, void* userData) {
    if (auto fn = reinterpret_cast<MorvaJobDoneFn>(h->context->callbacks.slot[SlotJobDone])) fn(h, userData);
}

}  // namespace

void executeSwitch(MorvaHandle* h, const Command& c) {
    h->currentHard = c.switchHard.now;
    // Budgets taken from a switch never report: the host asked for them.
    applyBudgets(h, h->currentHard, false);
    h->checkPause = 1;
    h->flags &= ~FlagPaused;
    if (c.switchHard.delayMicroseconds) {
        h->switchDelay = float(c.switchHard.delayMicroseconds) * 0.000001f;
        h->switchStamp = c.switchHard.stamp;
        h->pendingHard = c.switchHard.later;
        // A caller still blocked on an earlier delayed switch that this one replaces is released when
        // this one falls due: the one it waited for never will.
        h->waitForDelayed = c.switchHard.mode == 0 || h->handshakeCode == HandshakeDelayedSwitch;
    } else if (c.switchHard.mode == 0 && h->handshakeCode == HandshakeSwitch) {
        h->handshakeCode = HandshakeNone;
        h->handshake.release();
    }
}

ErrorCode runRenderLoop(MorvaHandle* h) {
    uint32_t savedMxcsr = enterKernelFpMode();
    // Blocking calls made from callbacks on this thread must not wait for it (control.cpp).
    __atomic_store_n(&h->renderLoopThread, currentThreadId(), __ATOMIC_RELEASE);
    h->checkPause = 1;
    h->lookAheadRefreshed = 0;
    for (;;) {
        h->commandLock.lock();
        if (!isHintHead(h)) executeCommands(h);
        if (!h->requests) {
            if (h->flags & FlagStayAlive) {
                dropStaleWakes(h);
                h->flags |= FlagIdle;
                // With a delayed switch pending the idle wait ends when it falls due, so a caller
                // blocked on that switch is released even if nothing else wakes the loop.
                bool woken = true;
                if (h->switchDelay != 0) woken = signalAndWaitFor(h->commandLock, h->wake, remainingDelay(h));
                else signalAndWait(h->commandLock, h->wake);
                h->commandLock.lock();
                h->flags &= ~FlagIdle;
                executeCommands(h);
                if (!h->requests && woken) h->flags = 0;
            } else {
                h->flags = 0;
            }
        }
        if (h->switchDelay != 0) {
            if (h->flags == 0 || elapsedSinceSwitch(h) >= h->switchDelay) {
                h->currentHard = h->pendingHard;
                applyBudgets(h, h->currentHard, true);
                h->checkPause = 1;
                h->flags &= ~FlagPaused;
                h->switchDelay = 0;
                if (h->waitForDelayed && h->handshakeCode == HandshakeDelayedSwitch) {
                    h->handshakeCode = HandshakeNone;
                    h->handshake.release();
                }
            }
        }
        if ((h->flags & FlagStarted) && h->checkPause) {
            if (h->currentHard.workerExcluded[0] == 1) {
                h->flags |= FlagPaused;
                if (h->flags & FlagAsync) {
                    dropStaleWakes(h);
                    signalAndWait(h->commandLock, h->wake);
                    h->commandLock.lock();
                    h->flags &= ~FlagPaused;
                } else {
                    h->flags &= ~FlagStarted;
                }
            } else {
                h->checkPause = 0;
            }
        }
        uint32_t flags = h->flags;
        OutputRequest* r = h->requests;
        h->commandLock.unlock();
        if (!(flags & FlagStarted)) break;
        if (!r || (flags & FlagPaused)) continue;

        bool finished = true;
        if (r->isBatch()) {
            if (!r->isHint()) {
                applySetInputBatch(h, r);
            } else if (!h->lookAheadRefreshed) {
                memcpy(h->lookAheadArea, h->committedArea, variableAreaBytes(h->view.variableSlots));
                h->lookAheadRefreshed = 1;
            }
            for (uint32_t i = 0; i < r->entryCount; ++i) callJobDone(h, r->entries[i].userData);
        } else if (!r->isHint()) {
            if (auto fn = reinterpret_cast<MorvaProgressFn>(h->context->callbacks.slot[SlotProgress])) {
                uint32_t done, total;
                progressNumbers(h, r, done, total);
                fn(h, done, total);
            }
            finished = graphStep(h, r);
            // Every job of the step is done before the loop looks at its flags again: once the host
            // sees the loop stopped, nothing of this handle is still running on the workers.
            JobScope scope = jobScope(h);
            finishJobs(scope);
        }
        if (finished) {
            if (!r->isBatch()) callJobDone(h, r->userData);
            // A flush may have removed the entry while the step ran without the lock.
            MutexGuard g(h->commandLock);
            if (h->requests == r) {
                unlinkRequest(h, r);
                freeRequest(h, r);
            }
        }
    }
    __atomic_store_n(&h->renderLoopThread, uint64_t(0), __ATOMIC_RELEASE);
    restoreFpMode(savedMxcsr);
    return Success;
}

void* renderThreadMain(void* handle) {
    runRenderLoop(static_cast<MorvaHandle*>(handle));
    return nullptr;
}

}  // namespace morva
