// Per-pixel program node (types 40 grey, 41 colour): a package routine called once for every pixel,
// with the pixel centre in variable slots 8 and 9, its result converted and stored in tiled order.
// Also home of the per-worker code states, which every node that runs package code on the workers
// shares.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/worker_pool.h"
#include "nodes/node_types.h"
#include "params/code_call.h"

struct MorvaHandle;

namespace morva {

// The node type's decoder and setup, as the node table holds them.
extern const NodeTypeOps kPixelNodeOps;
void decodePixel(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec);
ImageBuffer* setupPixel(NodeContext& nc);

// Decoded fields after the common header.
struct PixelParams {
    uint16_t inputCount;        // 0 when the record lists no inputs
    const uint8_t* inputList;   // inputCount little-endian node indices inside the record, or null
    uint32_t pixelRoutine;      // code offset
    uint32_t setupValue;        // auxWord after the record's routines ran (0 when none set it)
};

// One CodeState per worker of the handle's context, each over its own variable area; made on first
// use on the render thread (one 64-byte aligned block, freed with the handle). The areas are not
// initialised: a user copies the decoding area into one before calling through it. Null when the
// block cannot be allocated.
CodeState* getWorkerCodeStates(MorvaHandle* h);

// Workers of the handle's context that its current hard resources do not exclude; at least 1.
uint32_t usableWorkers(MorvaHandle* h);

// Points the image-view slots of a code state's variable area at `views` (null: none), where package
// routines that sample input images find them.
void setViewsPointer(CodeState& code, const InputImageView* views);

// What every band of one node shares (read-only while the bands run).
struct PixelJobParams {
    uint32_t colour;        // 1: RGBA8 results, 0: L16
    uint32_t columnBlocks;  // width / 16
    PackageRoutine routine;
    float dx, dy;           // 1 / width, 1 / height
};

struct PixelShares;

// One contiguous share of bands [firstBand, endBand) (16 rows each) computed through one CodeState.
struct PixelJob {
    const PixelJobParams* params;
    uint32_t firstBand, endBand;
    CodeState* code;
    uint8_t* out;           // first byte of the first band
    // With shares set, the job is number `index` of a node's jobs and claims bands (see runPixelShare).
    PixelShares* shares = nullptr;
    uint32_t index = 0;
};

// The claim cursors of a node's jobs, one cache line each: the next unclaimed band of job j's share.
struct alignas(64) PixelShareCursor {
    uint32_t next;
};
struct PixelShares {
    PixelShareCursor cursor[MaxWorkers];
    const PixelJob* jobs;
    uint32_t count;
    uint8_t* data;          // first byte of band 0
    size_t bandBytes;
};

// How a node of 2^log2Height rows is shared among `usableWorkers`. For a power of two of workers: a
// power of two of jobs, not more than the workers nor the bands of 16 rows, each over the same number
// of consecutive bands. For any other count: one job per worker (not more than the bands), job j over
// bands [bands * j / jobs, bands * (j + 1) / jobs), and bandsPerJob 0 since the shares differ.
struct PixelPlan {
    uint32_t jobs;
    uint32_t bandsPerJob;
};
PixelPlan planPixelJobs(uint32_t usableWorkers, uint32_t log2Height);

// Computes the job's bands on the calling thread.
void runPixelJob(const PixelJob& job);

// Computes bands of a node's jobs on the calling thread: the job's own share front to back, one band
// a claim, then whatever the other jobs have not claimed yet. A worker that starts late or is slowed
// by the rest of the machine leaves the end of its share to the others instead of holding up the
// node. Every band is computed exactly once, through the claiming job's CodeState; a band's pixels
// depend only on its position, so the image is the same whoever computes it.
void runPixelShare(const PixelJob& job);

// Conversion of one strip of 64 results (16 rows of 4 pixels, in computing order) into the tiled
// bytes of the strip: 256 bytes of RGBA8 from 64 x 4 floats, or 128 bytes of L16 from 64 floats.
// The scalar forms are the plain statement of the arithmetic; the SSE2 forms are made of the row
// conversions the bands use.
void convertStripRgba8(const float* results, uint8_t* out);
void convertStripL16(const float* results, uint8_t* out);
void convertStripRgba8Ref(const float* results, uint8_t* out);
void convertStripL16Ref(const float* results, uint8_t* out);

}  // namespace morva
