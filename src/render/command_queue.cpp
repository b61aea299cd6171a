#include "render/command_queue.h"

#include <cstring>

#include "graph/graph.h"
#include "render/control.h"
#include "state/context.h"

namespace morva {

void initCommandQueue(CommandQueue& q) {
    q.head = nullptr;
    q.tail = &q.head;
    q.ringHead = 0;
    q.ringCount = 0;
}

namespace {

bool inRing(const CommandQueue& q, const Command* c) { return c >= q.ring && c < q.ring + CommandRingSize; }

}  // namespace

Command* appendCommand(MorvaHandle* h, CommandQueue& q) {
    Command* c;
    if (q.ringCount < CommandRingSize) {
        c = &q.ring[(q.ringHead + q.ringCount) % CommandRingSize];
        q.ringCount++;
    } else {
        c = static_cast<Command*>(memAlloc(h->context->callbacks, CommandRecordBytes, 8));
        if (!c) return nullptr;
    }
    memset(c, 0, sizeof(Command));
    c->next = nullptr;
    c->link = q.tail;
    *q.tail = c;
    q.tail = &c->next;
    return c;
}

void removeCommand(MorvaHandle* h, CommandQueue& q, Command* c) {
    *c->link = c->next;
    if (c->next) c->next->link = c->link;
    else q.tail = c->link;
    if (c == &q.ring[q.ringHead]) {
        q.ringHead = (q.ringHead + 1) % CommandRingSize;
        q.ringCount--;
    } else if (!inRing(q, c)) {
        memFree(h->context->callbacks, c);
    }
}

void executeCommands(MorvaHandle* h) {
    CommandQueue& q = *h->commandQueue;
    while (Command* c = q.head) {
        switch (c->type) {
        case CmdPushOutputs:
            if (!prepareRequest(h, c->outputs.flags, c->outputs.hostList, c->outputs.count, c->outputs.userData,
                                c->outputs.prepared) &&
                c->outputs.prepared)
                freeRequest(h, c->outputs.prepared);
            break;
        case CmdSetInput:
            addSetInput(h, c->setInput.flags, c->setInput.index, c->setInput.words, uint32_t(c->setInput.wordCount),
                        c->setInput.userData);
            break;
        case CmdFlush:
            if (removeAllRequests(h)) memcpy(h->lookAheadArea, h->committedArea, variableAreaBytes(h->view.variableSlots));
            break;
        case CmdStop:
            h->flags = 0;
            if (c->stop.mode == 0 && h->handshakeCode == HandshakeStop) {
                h->handshakeCode = HandshakeNone;
                h->handshake.release();
            }
            break;
        case CmdSwitchHard: executeSwitch(h, *c); break;
        case CmdSyncLabel: __atomic_store_n(&h->syncLabel, c->sync.label, __ATOMIC_RELEASE); break;
        default: break;
        }
        removeCommand(h, q, c);
    }
}

void clearCommands(MorvaHandle* h) {
    CommandQueue& q = *h->commandQueue;
    while (Command* c = q.head) {
        if (c->type == CmdPushOutputs && c->outputs.prepared) freeRequest(h, c->outputs.prepared);
        removeCommand(h, q, c);
    }
}

}  // namespace morva
