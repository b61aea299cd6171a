// What the exported command and render-control functions do once their arguments are checked.
#pragma once
#include <cstddef>
#include <cstdint>

#include "state/handle_record.h"

namespace morva {

// Handle flags, guarded by commandLock.
enum HandleFlag : uint32_t {
    FlagStarted = 0x1, FlagAsync = 0x2, FlagPaused = 0x4, FlagStayAlive = 0x8, FlagIdle = 0x10,
    FlagTrimming = 0x20,
};

ErrorCode queueOutputs(MorvaHandle* h, uint32_t flags, const uint32_t* list, uint32_t count, void* userData);
ErrorCode queueSetInput(MorvaHandle* h, uint32_t flags, uint32_t index, uint32_t type, const void* value,
                        void* userData);
ErrorCode queueFlush(MorvaHandle* h);
ErrorCode queueSyncLabel(MorvaHandle* h, uint64_t label);
ErrorCode startRender(MorvaHandle* h, uint32_t flags);
ErrorCode stopRender(MorvaHandle* h, uint32_t mode);
ErrorCode switchHard(MorvaHandle* h, uint32_t mode, const HardResources* now, const HardResources* later,
                     uint32_t delayMicroseconds);
uint32_t handleState(MorvaHandle* h);
// User data of the output request at the head of the request list (null for a batch or none).
void* headUserData(MorvaHandle* h);
// Key of a font file: MurmurHash3 (x86, 32-bit, seed 0) of its bytes.
uint32_t fontKey(const void* file, size_t length);
struct Command;
// Executes a switch-hard command (render loop, commandLock held).
void executeSwitch(MorvaHandle* h, const Command& c);

}  // namespace morva
