// The push functions and render control once the exported functions have checked their arguments:
// commands appended under commandLock, the start of the render loop, and the blocking hand-shakes of
// stop and hard switch.
#include "render/control.h"

#include <cstring>

#include "graph/graph.h"
#include "nodes/generators/text.h"
#include "state/font_registry.h"
#include "state/context.h"
#include "state/package_view.h"
#include "render/command_queue.h"
#include "render/render_loop.h"

namespace morva {

namespace {

// MurmurHash3 (x86, 32-bit) of a font file: the key under which set-inputs of type 7 store a font.
uint32_t murmur3(const uint8_t* data, size_t len, uint32_t seed) {
    const uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
    uint32_t h = seed;
    size_t blocks = len / 4;
    for (size_t i = 0; i < blocks; ++i) {
        uint32_t k;
        memcpy(&k, data + 4 * i, 4);
        k *= c1;
        k = (k << 15) | (k >> 17);
        k *= c2;
        h ^= k;
        h = (h << 13) | (h >> 19);
        h = h * 5 + 0xe6546b64;
    }
    const uint8_t* tail = data + 4 * blocks;
    uint32_t k = 0;
    switch (len & 3) {
    case 3: k ^= uint32_t(tail[2]) << 16; [[fallthrough]];
    case 2: k ^= uint32_t(tail[1]) << 8; [[fallthrough]];
    case 1:
        k ^= tail[0];
        k *= c1;
        k = (k << 15) | (k >> 17);
        k *= c2;
        h ^= k;
    }
    h ^= uint32_t(len);
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

struct FontRecord {
    const uint8_t* file;
    uint32_t length;
    uint32_t face;
};

// Blocks on the hand-shake semaphore, releasing commandLock in the same step. Caller holds the lock.
ErrorCode waitForHandshake(MorvaHandle* h, uint32_t code) {
    if (h->handshakeCode != HandshakeNone) {
        h->commandLock.unlock();
        return SyncPending;
    }
    h->handshakeCode = code;
    signalAndWait(h->commandLock, h->handshake);
    return Success;
}

void wakeIfWaiting(MorvaHandle* h) {
    if (h->flags & (FlagIdle | FlagPaused)) h->wake.release();
}

// A blocking call made from a callback on the render thread itself cannot wait for that thread: the
// command is queued and executed when the callback returns, without the hand-shake.
bool mayWaitForRenderThread(MorvaHandle* h) {
    return __atomic_load_n(&h->renderLoopThread, __ATOMIC_ACQUIRE) != currentThreadId();
}

}  // namespace

uint32_t fontKey(const void* file, size_t length) { return murmur3(static_cast<const uint8_t*>(file), length, 0); }

ErrorCode queueOutputs(MorvaHandle* h, uint32_t flags, const uint32_t* list, uint32_t count, void* userData) {
    OutputRequest* prepared = nullptr;
    bool convertNow = list && (flags & 0x1002) != 0x1000;
    if (convertNow) {
        prepared = allocateRequest(h, count, false);
        if (!prepared) return OutOfMemory;
        for (uint32_t i = 0; i < count; ++i) {
            if (flags & 0x2) {
                int64_t index = findOutput(h->view, list[i]);
                if (index < 0) {
                    freeRequest(h, prepared);
                    return OutputIdNotFound;
                }
                prepared->outputList[i] = uint32_t(index);
            } else {
                prepared->outputList[i] = list[i];
            }
        }
    }
    MutexGuard g(h->commandLock);
    Command* c = appendCommand(h, *h->commandQueue);
    if (!c) {
        if (prepared) freeRequest(h, prepared);
        return OutOfMemory;
    }
    c->type = CmdPushOutputs;
    c->outputs.flags = flags;
    c->outputs.hostList = convertNow ? nullptr : list;
    c->outputs.count = list ? count : h->view.outputCount;
    c->outputs.userData = userData;
    c->outputs.prepared = prepared;
    if (h->flags & FlagIdle) h->wake.release();
    return Success;
}

ErrorCode queueSetInput(MorvaHandle* h, uint32_t flags, uint32_t index, uint32_t type, const void* value,
                        void* userData) {
    uint32_t words[4] = {};
    uint32_t count = 0;
    bool fontFailed = false;
    if (value) {
        switch (type) {
        case 5: case 6: {
            uint64_t p = reinterpret_cast<uintptr_t>(value);
            memcpy(words, &p, 8);
            count = 2;
            break;
        }
        case 7: {
            FontRecord font;
            memcpy(&font, value, sizeof font);
            fontFailed = !font.file || font.length == 0;
            words[0] = fontFailed ? 0 : fontKey(font.file, font.length);
            words[1] = font.face;
            count = 2;
            if (!fontFailed) {
                // Registered at once, with a private copy: the host may free its file after the call.
                MutexGuard g(h->commandLock);
                FontRegistry* reg = fontRegistry(h, true);
                fontFailed = !registerFont(reg, font.file, font.length, true, words[0], font.face,
                                           h->context->callbacks);
            }
            break;
        }
        default:
            count = inputValueWords(type);
            memcpy(words, value, 4 * size_t(count));
            break;
        }
    } else if (type == 5) {
        count = 2;  // a null image unbinds the input
    }
    MutexGuard g(h->commandLock);
    Command* c = appendCommand(h, *h->commandQueue);
    if (!c) return OutOfMemory;
    c->type = CmdSetInput;
    c->setInput.flags = flags;
    c->setInput.index = index;
    memcpy(c->setInput.words, words, sizeof words);
    c->setInput.wordCount = count;
    c->setInput.userData = userData;
    return fontFailed ? InputValueRejected : Success;
}

namespace {

ErrorCode queueSimple(MorvaHandle* h, CommandType type, uint64_t label) {
    MutexGuard g(h->commandLock);
    Command* c = appendCommand(h, *h->commandQueue);
    if (!c) return OutOfMemory;
    c->type = type;
    if (type == CmdSyncLabel) c->sync.label = label;
    return Success;
}

}  // namespace

ErrorCode queueFlush(MorvaHandle* h) { return queueSimple(h, CmdFlush, 0); }
ErrorCode queueSyncLabel(MorvaHandle* h, uint64_t label) { return queueSimple(h, CmdSyncLabel, label); }

ErrorCode startRender(MorvaHandle* h, uint32_t flags) {
    h->commandLock.lock();
    bool wasStarted = (h->flags & FlagStarted) != 0;
    if (!wasStarted) h->flags = (flags & MorvaStartAsync) ? (FlagStarted | FlagAsync) : FlagStarted;
    if ((flags & MorvaStartStayAlive) && (h->flags & FlagAsync)) h->flags |= FlagStayAlive;
    bool async = (h->flags & FlagAsync) != 0;
    if (wasStarted || !async) {
        h->commandLock.unlock();
        if (wasStarted) return HandleBusy;
        return runRenderLoop(h);
    }
    // The render thread is replaced under commandLock, so two hosts starting the handle at once cannot
    // both touch it. Joining here cannot deadlock: a loop whose flags show it stopped takes the lock no
    // more (it cleared them under the lock and only unlocks and returns after that), and the new loop
    // waits for the lock before it begins.
    if (h->hasRenderThread) {
        h->renderThread.join();
        h->hasRenderThread = false;
    }
    if (!h->renderThread.start(renderThreadMain, h)) {
        h->flags = 0;
        h->commandLock.unlock();
        return OutOfMemory;
    }
    h->hasRenderThread = true;
    h->commandLock.unlock();
    return Success;
}

ErrorCode stopRender(MorvaHandle* h, uint32_t mode) {
    h->commandLock.lock();
    if (h->flags & FlagStarted) {
        if (Command* c = appendCommand(h, *h->commandQueue)) {
            c->type = CmdStop;
            c->stop.mode = mode;
        }
    }
    if ((h->flags & FlagAsync) && (h->flags & FlagStarted)) {
        wakeIfWaiting(h);
        if (mode == 0 && mayWaitForRenderThread(h)) return waitForHandshake(h, HandshakeStop);
    }
    h->commandLock.unlock();
    return Success;
}

ErrorCode switchHard(MorvaHandle* h, uint32_t mode, const HardResources* now, const HardResources* later,
                     uint32_t delayMicroseconds) {
    h->commandLock.lock();
    Command* c = appendCommand(h, *h->commandQueue);
    if (!c) {
        h->commandLock.unlock();
        return OutOfMemory;
    }
    c->type = CmdSwitchHard;
    c->switchHard.mode = mode;
    c->switchHard.now = now ? *now : h->initialHard;
    c->switchHard.delayMicroseconds = delayMicroseconds;
    if (delayMicroseconds) {
        c->switchHard.later = later ? *later : h->initialHard;
        c->switchHard.stamp = counterNow();
    }
    if ((h->flags & FlagAsync) && (h->flags & FlagStarted)) {
        wakeIfWaiting(h);
        if (mode == 0 && mayWaitForRenderThread(h))
            return waitForHandshake(h, delayMicroseconds ? HandshakeDelayedSwitch : HandshakeSwitch);
    }
    h->commandLock.unlock();
    return Success;
}

uint32_t handleState(MorvaHandle* h) {
    MutexGuard g(h->commandLock);
    uint32_t f = h->flags, s = 0;
    if (f & FlagStarted) s |= 1;
    if (f & FlagAsync) s |= 2;
    if (f & FlagStayAlive) s |= 4;
    if (!h->requests) s |= 8;
    if (f & FlagPaused) s |= 16;
    if (h->commandQueue->head) s |= 32;
    return s;
}

void* headUserData(MorvaHandle* h) {
    MutexGuard g(h->commandLock);
    return h->requests && !h->requests->isBatch() ? h->requests->userData : nullptr;
}

}  // namespace morva
