// Graph evaluation on a handle: the request list, graph steps, the result cache and output delivery.
// Everything here runs on the thread of the render loop, outside commandLock.
#pragma once
#include <cstdint>

#include "nodes/node_context.h"
#include "state/handle_record.h"

namespace morva {

// Node state bits (NodeState::flags).
enum NodeFlag : uint32_t { NodePinned = 0x2000, NodeHandedOut = 0x4000 };

// The scope jobs of this handle are built in.
JobScope jobScope(MorvaHandle* h);

// ---- requests (graph_requests.cpp) ----
// A request record for `outputCount` outputs (or a set-input batch when `batch`), zeroed; null when
// it cannot be allocated.
OutputRequest* allocateRequest(MorvaHandle* h, uint32_t outputCount, bool batch);
void freeRequest(MorvaHandle* h, OutputRequest* r);
// Executes a push-outputs command: fills (or allocates) the request, computes its slot table,
// appends it and marks what it must compute. False when no record could be allocated.
bool prepareRequest(MorvaHandle* h, uint32_t flags, const uint32_t* hostList, uint64_t count, void* userData,
                    OutputRequest* prepared);
// Executes a set-input command. False when a new batch could not be allocated.
bool addSetInput(MorvaHandle* h, uint32_t flags, uint32_t input, const uint32_t* words, uint32_t wordCount,
                 void* userData);
void applySetInputBatch(MorvaHandle* h, OutputRequest* batch);
// Removes every entry of the request list without callbacks (flush); true when a batch was removed.
bool removeAllRequests(MorvaHandle* h);
void unlinkRequest(MorvaHandle* h, OutputRequest* r);
// The entry before `r` in the request list, or null for the head.
OutputRequest* previousRequest(MorvaHandle* h, const OutputRequest* r);
// The last entry of the request list, or null when it is empty.
OutputRequest* lastRequest(MorvaHandle* h);
void markNeeded(MorvaHandle* h, OutputRequest* r, uint32_t node);
// The first request from `from` on that still reads the node's result, or null.
OutputRequest* findReader(MorvaHandle* h, OutputRequest* from, uint32_t node);
// Effective inputs of a node for a request (its slot-table entry, or the static list).
uint32_t effectiveInputs(MorvaHandle* h, const OutputRequest* r, uint32_t node, const uint32_t** list);
// Decodes a node's parameters through a code state (the decoding or the look-ahead one).
void decodeParams(MorvaHandle* h, CodeState& code, uint32_t node, EvalRecord& rec, NodeParams& params);

// ---- graph steps (graph_step.cpp) ----
// One step of an output request; true when every output of it has been delivered.
bool graphStep(MorvaHandle* h, OutputRequest* r);
// Numbers for the progress callback: position - first and last - first of the request's scan.
void progressNumbers(MorvaHandle* h, const OutputRequest* r, uint32_t& done, uint32_t& total);

// ---- result cache (graph_cache.cpp) ----
void dropResult(MorvaHandle* h, uint32_t node);
void dropAll(MorvaHandle* h);
void dropWithReaders(MorvaHandle* h, uint32_t node);
bool bringBack(MorvaHandle* h, uint32_t node);
void trimCache(MorvaHandle* h, uint32_t budgetIndex, uint64_t goal);
// Budget enforcement for budget `index` with limit `limit`; `report` calls budgetExceeded.
void enforceBudget(MorvaHandle* h, uint32_t index, uint64_t limit, bool report);
// Connects the handle's image memory budget path to its result cache.
void installMemoryHooks(MorvaHandle* h);
uint32_t sizeLevelOf(const uint8_t* record);
uint64_t nodeCost(const uint8_t* record);

// ---- output delivery (graph_output.cpp) ----
// Converts a result for the host into `out`; false when no buffer could be had (output not ready).
bool convertOutput(MorvaHandle* h, OutputRequest* r, ImageBuffer* image, uint32_t outputIndex, OutputResult& out);

}  // namespace morva
