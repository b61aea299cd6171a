// The handle record: a loaded package's state, shared by every layer that works on a handle. The
// handle is one block holding this record and all its tables, plus the executable copy of the
// package code (package/handle.cpp lays it out).
#pragma once
#include <cstdint>

#include "engine/engine.h"
#include "state/context.h"
#include "morva/morva.h"
#include "state/node_table.h"
#include "state/package_view.h"
#include "params/code_call.h"
#include "platform/platform.h"

namespace morva {

using HardResources = MorvaHardResources;
using OutputResult = MorvaOutputResult;

struct OutputRequest;
struct CommandQueue;

enum OutputState : uint8_t { OutputNone = 0, OutputReady = 1, OutputTaken = 2 };

struct OutputSlot {
    OutputResult result;
    uint8_t state;
};

// Stop and hard-switch hand-shake codes.
enum HandshakeCode : uint32_t { HandshakeNone = 0, HandshakeSwitch = 1, HandshakeDelayedSwitch = 2, HandshakeStop = 3 };


}  // namespace morva

struct MorvaHandle {
    void* userData;
    MorvaContext* context;
    void* block;
    morva::ImageMemory imageMemory;
    // What package code runs with: the parsed view, the executable copy, the constant data and the
    // committed and look-ahead variable areas with the code states that use them.
    morva::PackageView view;
    morva::ExecPages code;
    const uint8_t* constants;
    uint8_t* committedArea;
    uint8_t* lookAheadArea;
    morva::CodeState codeState;
    morva::CodeState lookAheadCodeState;
    morva::CodeState* workerCodeStates;
    uint32_t workerCodeStateCount;
    const uint8_t** inputDescriptors;
    morva::NodeState* nodeTable;
    uint32_t* referenceLists;
    uint32_t* walkList;          // scratch stack of graph walks: one entry per reference and per node
    uint32_t walkListSize;
    uint32_t variableSlotCount;
    morva::OutputSlot* outputStates;
    morva::Mutex outputLock;
    void** inputUserData;
    morva::OutputRequest* requests;
    morva::OutputRequest** requestsTail;
    uint32_t flags;
    void* fontCache;
    morva::CommandQueue* commandQueue;
    morva::Mutex commandLock;
    morva::Thread renderThread;
    bool hasRenderThread;
    uint64_t renderLoopThread;   // the thread running the render loop (currentThreadId), 0 when none
    morva::Semaphore handshake;
    uint32_t handshakeCode;
    morva::Semaphore wake;
    uint64_t syncLabel;
    morva::HardResources initialHard, pendingHard, currentHard;
    float switchDelay;
    uint64_t switchStamp;
    uint8_t checkPause;
    uint8_t waitForDelayed;
    uint8_t lookAheadRefreshed;  // a hint batch refreshed the look-ahead area in this run of the loop
    void** trimScratch;
    // pattern scheduler: begin
    void* patternScheduler;      // nodes/generators/pattern_sched.h; made by the first scatter node
    // pattern scheduler: end
    void* memoryManager;
    MorvaHandle* contextNext;
    MorvaHandle** contextPrev;
};

