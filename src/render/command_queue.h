// Commands pushed by the exported functions and executed in order by the render loop: a doubly
// linked list whose first 32 records live in a ring inside the queue, further ones allocated.
#pragma once
#include <cstdint>

#include "core/errors.h"
#include "morva/morva.h"

struct MorvaHandle;

namespace morva {

struct OutputRequest;

enum CommandType : uint32_t {
    CmdPushOutputs = 0, CmdSetInput = 1, CmdFlush = 2, CmdStop = 3, CmdSwitchHard = 4, CmdSyncLabel = 5,
};

struct Command {
    uint32_t type;
    Command* next;
    Command** link;
    union {
        struct {
            uint32_t flags;
            const uint32_t* hostList;
            uint64_t count;
            void* userData;
            OutputRequest* prepared;
        } outputs;
        struct {
            uint32_t flags;
            uint32_t index;
            uint32_t words[4];
            uint64_t wordCount;
            void* userData;
        } setInput;
        struct {
            uint32_t mode;
        } stop;
        struct {
            uint32_t mode;
            MorvaHardResources now;
            MorvaHardResources later;
            uint32_t delayMicroseconds;
            uint64_t stamp;
        } switchHard;
        struct {
            uint64_t label;
        } sync;
    };
};
static_assert(sizeof(Command) <= 272, "a command fits the allocated record size");

constexpr uint32_t CommandRingSize = 32;
constexpr size_t CommandRecordBytes = 272;

struct CommandQueue {
    Command* head;
    Command** tail;
    Command ring[CommandRingSize];
    uint32_t ringHead;   // position of the ring's current head record
    uint32_t ringCount;  // ring records in use
};

void initCommandQueue(CommandQueue& q);
// Caller holds commandLock. Null when an overflow record cannot be allocated.
Command* appendCommand(MorvaHandle* h, CommandQueue& q);
void removeCommand(MorvaHandle* h, CommandQueue& q, Command* c);
// Caller holds commandLock (render loop).
void executeCommands(MorvaHandle* h);
// Gives back every queued command (release).
void clearCommands(MorvaHandle* h);

}  // namespace morva
