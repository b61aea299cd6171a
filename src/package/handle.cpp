#include "package/handle.h"

#include <cstring>

#include "graph/graph.h"
#include "package/package.h"
#include "engine/jobs.h"
#include "render/command_queue.h"
#include "nodes/generators/pattern.h"
#include "state/font_registry.h"

namespace morva {

namespace {

size_t round16(size_t n) { return (n + 15) & ~size_t(15); }

// Offsets of the parts of a handle block, in the order they are laid out.
struct BlockLayout {
    size_t inputDescriptors, committedArea, nodeTable, referenceLists, trimScratch, outputSlots,
        lookAheadArea, inputUserData, constantsCopy, commandQueue, walkList, total;
};

// A walk pushes a node at most once per reference to it, plus the node it starts from.
size_t walkListEntries(const PackageView& v) { return size_t(v.inputReferenceCount) + v.nodeCount + 1; }

BlockLayout layoutFor(const PackageView& v, bool copyConstants) {
    BlockLayout l{};
    size_t at = round16(sizeof(MorvaHandle));
    auto part = [&](size_t& field, size_t bytes) {
        field = at;
        at += round16(bytes);
    };
    part(l.inputDescriptors, sizeof(void*) * size_t(v.inputCount));
    part(l.committedArea, variableAreaBytes(v.variableSlots));
    part(l.nodeTable, sizeof(NodeState) * size_t(v.nodeCount));
    part(l.referenceLists, 2 * sizeof(uint32_t) * size_t(v.inputReferenceCount));
    part(l.trimScratch, sizeof(void*) * size_t(v.nodeCount));
    part(l.outputSlots, sizeof(OutputSlot) * size_t(v.outputCount));
    part(l.lookAheadArea, variableAreaBytes(v.variableSlots));
    part(l.inputUserData, sizeof(void*) * size_t(v.inputCount));
    part(l.constantsCopy, copyConstants ? trailer32(v, TrConstantsSize) : 0);
    part(l.commandQueue, sizeof(CommandQueue));
    part(l.walkList, walkListEntries(v) * sizeof(uint32_t));
    l.total = at;
    return l;
}

void initCommittedArea(uint8_t* area, const PackageView& v) {
    memset(area, 0, variableAreaBytes(v.variableSlots));
    uint32_t bytes = trailer32(v, TrInitialValuesSize);
    initVariableArea(area, v.start + trailer32(v, TrInitialValuesOffset), bytes);
}

}  // namespace

ErrorCode createHandle(MorvaContext* ctx, MorvaHandle** out, const void* package, size_t size,
                       const HardResources* hard) {
    PackageView view;
    ErrorCode rc = parsePackage(package, size, view);
    if (rc == Success) rc = checkPackageTarget(view, cpuFeatures());
    if (rc == Success) rc = validatePackage(view);
    if (rc != Success) return rc;

    const uint8_t* constants = view.start + trailer32(view, TrConstantsOffset);
    bool copyConstants = trailer32(view, TrConstantsSize) != 0 && (reinterpret_cast<uintptr_t>(constants) & 15) != 0;
    BlockLayout layout = layoutFor(view, copyConstants);
    auto* block = static_cast<uint8_t*>(memAlloc(ctx->callbacks, layout.total, 64));
    if (!block) return OutOfMemory;
    memset(block, 0, layout.total);

    auto* h = reinterpret_cast<MorvaHandle*>(block);
    h->context = ctx;
    h->block = block;
    h->view = view;
    h->inputDescriptors = reinterpret_cast<const uint8_t**>(block + layout.inputDescriptors);
    h->committedArea = block + layout.committedArea;
    h->nodeTable = reinterpret_cast<NodeState*>(block + layout.nodeTable);
    h->referenceLists = reinterpret_cast<uint32_t*>(block + layout.referenceLists);
    h->trimScratch = reinterpret_cast<void**>(block + layout.trimScratch);
    h->outputStates = reinterpret_cast<OutputSlot*>(block + layout.outputSlots);
    h->lookAheadArea = block + layout.lookAheadArea;
    h->inputUserData = reinterpret_cast<void**>(block + layout.inputUserData);
    h->commandQueue = reinterpret_cast<CommandQueue*>(block + layout.commandQueue);
    h->walkList = reinterpret_cast<uint32_t*>(block + layout.walkList);
    h->walkListSize = uint32_t(walkListEntries(view));
    initCommandQueue(*h->commandQueue);

    const uint8_t* d = view.firstInput;
    for (uint32_t i = 0; i < view.inputCount; ++i) {
        h->inputDescriptors[i] = d;
        d += inputDescriptorBytes(d);
    }
    initCommittedArea(h->committedArea, view);
    // An image or text input's value is a pointer into the host's memory, which a package cannot
    // know: such inputs start with none, whatever the initial values say.
    const uint64_t areaSlots = variableAreaBytes(view.variableSlots) / 4;
    for (uint32_t i = 0; i < view.inputCount; ++i) {
        const uint8_t* desc = h->inputDescriptors[i];
        if ((inputType(desc) == 5 || inputType(desc) == 6) && uint64_t(inputValueSlot(desc)) + 2 <= areaSlots)
            memset(h->committedArea + 4 * size_t(inputValueSlot(desc)), 0, 8);
    }
    h->variableSlotCount = buildDependencyTables(view, h->nodeTable, h->referenceLists);

    if (copyConstants) {
        memcpy(block + layout.constantsCopy, constants, trailer32(view, TrConstantsSize));
        h->constants = block + layout.constantsCopy;
    } else {
        h->constants = constants;
    }

    // Synchronisation objects and executable pages; on failure undo what was made.
    bool okOutput = h->outputLock.create();
    bool okCommand = okOutput && h->commandLock.create();
    bool okHandshake = okCommand && h->handshake.create(0, 1);
    bool okWake = okHandshake && h->wake.create(0, 1);
    bool okMemory = okWake && imageMemoryInit(h->imageMemory, &ctx->callbacks, &ctx->core);
    uint32_t codeSize = trailer32(view, TrCodeSize);
    bool okCode = okMemory && execPagesCreate(h->code, view.start + trailer32(view, TrCodeOffset), codeSize);
    if (!okCode) {
        if (okMemory) imageMemoryRelease(h->imageMemory);
        if (okWake) h->wake.destroy();
        if (okHandshake) h->handshake.destroy();
        if (okCommand) h->commandLock.destroy();
        if (okOutput) h->outputLock.destroy();
        memFree(ctx->callbacks, block);
        return OutOfMemory;
    }

    if (hard) h->initialHard = *hard;
    h->currentHard = h->initialHard;
    h->switchDelay = 0;
    h->checkPause = 1;
    h->syncLabel = 0;
    imageMemorySetBudgets(h->imageMemory, h->currentHard.imageMemoryBudget, h->currentHard.secondaryBudget);
    memcpy(h->lookAheadArea, h->committedArea, variableAreaBytes(view.variableSlots));
    CodePackageView codeView{view.start, reinterpret_cast<const uint32_t*>(view.nodeOffsets), view.nodeCount,
                             view.variableSlots};
    initCodeState(h->codeState, codeView, static_cast<const uint8_t*>(h->code.base), codeSize, h->constants,
                  h->committedArea);
    initCodeState(h->lookAheadCodeState, codeView, static_cast<const uint8_t*>(h->code.base), codeSize,
                  h->constants, h->lookAheadArea);
    h->requestsTail = &h->requests;
    for (uint32_t n = 0; n < view.nodeCount; ++n) {
        h->nodeTable[n].sizeLevel = uint16_t(sizeLevelOf(h->nodeTable[n].record));
        h->nodeTable[n].trimMark = 0x7FFF;
    }
    installMemoryHooks(h);

    // Link at the head of the context's handle list.
    h->contextNext = ctx->handles;
    h->contextPrev = &ctx->handles;
    if (ctx->handles) ctx->handles->contextPrev = &h->contextNext;
    ctx->handles = h;
    *out = h;
    return Success;
}

void releaseHandle(MorvaHandle* h) {
    EngineCore& core = h->context->core;
    const HostCallbacks& cb = h->context->callbacks;
    discardPendingBatch(core);
    JobScope scope = jobScope(h);
    finishJobs(scope);
    if (h->workerCodeStates) memFree(cb, h->workerCodeStates);
    releasePatternScratch(h);
    dropAll(h);
    removeAllRequests(h);
    // Results delivered but never taken can no longer reach the host: their buffers go back.
    for (uint32_t i = 0; i < h->view.outputCount; ++i)
        if (h->outputStates[i].state == OutputReady) memFree(cb, h->outputStates[i].result.buffer);
    h->outputLock.destroy();
    releaseFontRegistry(h);
    clearCommands(h);
    h->commandLock.destroy();
    if (h->hasRenderThread) h->renderThread.join();
    h->handshake.destroy();
    h->wake.destroy();
    imageMemoryRelease(h->imageMemory);
    execPagesRelease(h->code);
    *h->contextPrev = h->contextNext;
    if (h->contextNext) h->contextNext->contextPrev = h->contextPrev;
    memFree(h->context->callbacks, h->block);
}

void describePackage(const MorvaHandle* h, MorvaPackageDesc* d) {
    d->outputCount = h->view.outputCount;
    d->inputCount = h->view.inputCount;
    d->formatNumber = uint16_t(h->view.formatNumber);
    d->formatVersion = uint8_t(h->view.formatVersion);
}

void describeOutput(const MorvaHandle* h, uint32_t index, MorvaOutputDesc* d) {
    const uint8_t* e = outputEntry(h->view, index);
    uint32_t formatWord = rd16(e + 4);
    d->outputId = rd32(e);
    if (e[6] & 0x80) {
        d->width = d->height = 0;
    } else {
        const uint8_t* rec = nodeRecord(h->view, outputNode(h->view, index));
        d->width = 1u << nodeLog2Width(rec);
        d->height = 1u << nodeLog2Height(rec);
    }
    d->outputFormat = uint8_t(formatWord >> 4);
    d->mipmapCount = uint8_t(formatWord & 15);
    d->outputState = __atomic_load_n(&h->outputStates[index].state, __ATOMIC_RELAXED);
}

void describeInput(const MorvaHandle* h, uint32_t index, MorvaInputDesc* d) {
    const uint8_t* desc = h->inputDescriptors[index];
    d->inputId = inputId(desc);
    d->inputType = inputType(desc);
    d->currentValue = h->committedArea + 4 * size_t(inputValueSlot(desc));
}

ErrorCode describeInputImage(const MorvaHandle* h, uint32_t index, MorvaInputImageDesc* d) {
    const uint8_t* desc = h->inputDescriptors[index];
    if (inputType(desc) != 5) return NotImageInput;
    if (inputDependentCount(desc) == 0) return ImageInputUnbound;
    memset(d, 0, sizeof *d);
    uint32_t node = inputDependent(desc, 0);
    const uint8_t* rec = nodeRecord(h->view, node);
    if ((rec[2] & 4) == 0) {
        d->width = 1u << nodeLog2Width(rec);
        d->height = 1u << nodeLog2Height(rec);
    }
    static constexpr uint8_t depthBits[4] = {0, 0x10, 0x50, 0x40};
    uint32_t depth = nodeRecordRoom(h->view, node) > 3 ? rec[3] >> 6 : 0;
    d->pixelFormat = uint8_t(((rec[0] & 1) ? 0 : 12) | depthBits[depth]);
    d->mipmapCount = 1;
    return Success;
}

}  // namespace morva
