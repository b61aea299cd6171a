// The per-worker code states of a handle: one block of W CodeStates followed by W variable areas,
// so package code can run on every worker at once without two threads sharing a call block or a
// variable slot.
#include <cstring>

#include "core/memory.h"
#include "engine/jobs.h"
#include "nodes/generators/pixel.h"
#include "state/context.h"
#include "state/handle_record.h"

namespace morva {

namespace {

size_t round64(size_t n) { return (n + 63) & ~size_t(63); }

}  // namespace

CodeState* getWorkerCodeStates(MorvaHandle* h) {
    if (h->workerCodeStates) return h->workerCodeStates;
    uint64_t count = h->context->workerCount;
    const uint32_t workers = count < 1 ? 1 : count > MaxWorkers ? MaxWorkers : uint32_t(count);
    // Areas start on their own cache line and are a whole number of lines long, so two workers
    // never write the same line.
    const size_t areaBytes = round64(variableAreaBytes(h->view.variableSlots));
    const size_t statesBytes = round64(sizeof(CodeState) * workers);
    auto* block = static_cast<uint8_t*>(memAlloc(h->context->callbacks, statesBytes + areaBytes * workers, 64));
    if (!block) return nullptr;
    auto* states = reinterpret_cast<CodeState*>(block);
    const CodeState& decoding = h->codeState;
    for (uint32_t i = 0; i < workers; ++i)
        initCodeState(states[i], decoding.package, decoding.codeBase, decoding.codeSize, decoding.call.constants,
                      block + statesBytes + areaBytes * i);
    h->workerCodeStates = states;
    h->workerCodeStateCount = workers;
    return states;
}

uint32_t usableWorkers(MorvaHandle* h) {
    const WorkerPool& pool = h->context->core.workers;
    const uint32_t count = h->context->workerCount < pool.count ? uint32_t(h->context->workerCount) : pool.count;
    return workersInUse(h->currentHard.workerExcluded, count);
}

void setViewsPointer(CodeState& code, const InputImageView* views) {
    memcpy(static_cast<uint8_t*>(code.call.variables) + 4 * SlotImageViews, &views, sizeof views);
}

}  // namespace morva
