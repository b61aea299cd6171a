// Kernel jobs from creation to retirement. A node setup takes a job with newJob, fills its parameters
// and submits it; tile jobs that feed each other collect into a chain of up to 16 jobs, which is
// dispatched as one batch and run tile by tile; a band job is a batch of its own. All of this runs
// on the thread that runs the render loop.
#pragma once
#include <cstdint>

#include "engine/engine.h"

namespace morva {

// A job record for `opcode` holding one reference to each present image (null sources become
// emptyImage). Parameters and jobOptions start zeroed. Opcodes without a registered kernel get the
// no-op kernel. Null when the job pool cannot grow.
KernelJob* newJob(EngineCore& core, uint32_t opcode, ImageBuffer* target, ImageBuffer* source1 = nullptr,
                  ImageBuffer* source2 = nullptr, ImageBuffer* source3 = nullptr);

// Retires finished jobs, makes the prepare call and hands the job to the pending batch: a tile job
// joins the chain when it reads the chain's last target as its first source (else the chain is
// dispatched first), a full chain is dispatched; a band job is dispatched alone. Null is ignored.
void submitJob(JobScope& scope, KernelJob* job);

// Dispatches the pending batch (nothing when it is empty). The batch runs while this thread goes
// on; worker 0's share runs in the next helpAndWait.
void dispatchPending(JobScope& scope);

// Dispatches the pending batch, waits until every worker is idle and retires finished jobs.
void finishJobs(JobScope& scope);

// Retires in-flight jobs from the oldest while their work is done: releases their images and
// returns their records, along each chain.
void retireFinished(EngineCore& core);

// Drops the pending batch without running it.
void discardPendingBatch(EngineCore& core);

// Releases the job's images and returns its record (only for a job that is not in flight).
void freeJob(EngineCore& core, KernelJob* job);

// Runs the job on the calling thread: for a tile kernel the prepare call and one tile call per tile
// of the target (rows outer); for a band kernel one inline call over the whole target. The job is
// not freed and nothing is allocated: the target must have its pixels.
void runJobInline(KernelJob* job);

// Number of workers a dispatch uses: the bytes among the first `count` of `workerExcluded` that are
// not 1 (all when null), at least 1.
uint32_t workersInUse(const uint8_t* workerExcluded, uint32_t count);

// How a dispatch cuts a target into work items.
struct SplitPlan {
    uint32_t columnParts;
    uint32_t rowParts;
    uint32_t tileColumns;
    uint32_t tileRows;
};
// A power of two n of workers cuts the target's longer axis (tile jobs) or the axis its flag names
// (band jobs) into 2^min(log2 n, tile lines) equal parts; any other n into min(n, tile lines) runs of
// whole tile lines whose lengths differ by at most one.
SplitPlan planSplit(uint32_t workers, uint8_t dispatchFlags, uint32_t log2Width, uint32_t log2Height);
// First tile line of part i of `lines` cut into `parts` (i = parts gives `lines`).
inline uint32_t splitBound(uint32_t lines, uint32_t parts, uint32_t i) {
    return uint32_t(uint64_t(lines) * i / parts);
}

}  // namespace morva
