// Per-pixel program node (types 40 grey, 41 colour): decoding of its record and the setup that
// describes the input images to package code and runs the bands on the workers, one CodeState each.
#include "nodes/generators/pixel.h"

#include <cstring>

#include "core/memory.h"
#include "engine/images.h"
#include "engine/jobs.h"
#include "state/context.h"
#include "state/handle_record.h"

namespace morva {

const NodeTypeOps kPixelNodeOps = {decodePixel, setupPixel, nullptr};

namespace {

// Record byte 2.
constexpr uint8_t HasInputList = 0x01;
constexpr uint8_t HasSetupRoutine = 0x02;
constexpr uint8_t SizeComputed = 0x10;

constexpr uint32_t StackViews = 4;

bool routineInCode(const CodeState& code, uint32_t offset) { return code.codeBase && offset < code.codeSize; }


// The input images of the node, each held with one reference while the bands read them.
struct HeldInputs {
    InputImageView* views = nullptr;
    ImageBuffer* images[StackViews] = {};
    ImageBuffer** imagesMore = nullptr;  // allocated beside the views for longer lists
    uint32_t held = 0;
    bool allocated = false;

    ImageBuffer*& image(uint32_t i) { return allocated ? imagesMore[i] : images[i]; }
};

// Fills one view per listed input from the result cache. False when some input has no image with
// pixels (a node without a result, or one that cannot be brought back from the host): package code
// would read through the view's data pointer.
bool holdInputs(NodeContext& nc, const PixelParams& pp, HeldInputs& in, InputImageView* stackViews) {
    MorvaHandle* h = nc.handle;
    const uint32_t k = pp.inputCount;
    if (k > StackViews) {
        size_t bytes = size_t(k) * (sizeof(InputImageView) + sizeof(ImageBuffer*));
        void* p = memAlloc(h->context->callbacks, bytes, alignof(InputImageView));
        if (!p) return false;
        in.views = static_cast<InputImageView*>(p);
        in.imagesMore = reinterpret_cast<ImageBuffer**>(in.views + k);
        in.allocated = true;
    } else {
        in.views = stackViews;
    }
    for (uint32_t i = 0; i < k; ++i) {
        uint32_t node;
        memcpy(&node, pp.inputList + 4 * size_t(i), 4);
        if (node >= h->view.nodeCount) return false;
        ImageBuffer* img = nc.cachedResult(h, node);
        if (!img || !img->data) return false;
        retainImage(img);
        in.image(i) = img;
        in.held = i + 1;
        fillImageView(in.views[i], img->data, img, img->log2Width, img->log2Height);
    }
    return true;
}

void releaseInputs(MorvaHandle* h, HeldInputs& in) {
    for (uint32_t i = 0; i < in.held; ++i) releaseImage(h->context->core, in.image(i));
    if (in.allocated) memFree(h->context->callbacks, in.views);
    in = HeldInputs{};
}

void runPixelTask(WorkItem* item, KernelFrame*) { runPixelShare(*static_cast<const PixelJob*>(item->taskArg)); }

uint32_t floorLog2(uint32_t v) {
    uint32_t r = 0;
    while (v >>= 1) ++r;
    return r;
}


}  // namespace

PixelPlan planPixelJobs(uint32_t usableWorkers, uint32_t log2Height) {
    const uint32_t bandsLog2 = log2Height > 4 ? log2Height - 4 : 0;
    const uint32_t n = usableWorkers ? usableWorkers : 1, bands = 1u << bandsLog2;
    if (n & (n - 1)) return PixelPlan{n < bands ? n : bands, 0};
    uint32_t m = floorLog2(n);
    if (m > bandsLog2) m = bandsLog2;
    return PixelPlan{1u << m, 1u << (bandsLog2 - m)};
}

void decodePixel(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    NodeParams& p = *rec.params;
    const uint8_t b2 = record[2];
    decodeHeader(c, record, HeaderBits{(b2 & SizeComputed) != 0, false, uint8_t((b2 >> 2) & 3)}, p.header);
    PixelParams& px = p.as<PixelParams>();
    px = PixelParams{};
    px.pixelRoutine = c.word();
    if (b2 & HasInputList) {
        px.inputCount = uint16_t(c.word() & 0xFFFF);
        const size_t bytes = 4 * size_t(px.inputCount);
        if (size_t(c.end - c.at) < bytes) {
            c.bad = true;
            c.at = c.end;
            px.inputCount = 0;
        } else {
            px.inputList = c.at;
            c.at += bytes;
        }
    }
    // A routine outside the code section is never called: the node becomes a zero image.
    if (!routineInCode(*c.code, px.pixelRoutine)) c.bad = true;
    if (b2 & HasSetupRoutine) {
        const uint32_t setup = c.word();
        if (!c.bad) c.call(setup);
    }
    px.setupValue = c.code->call.auxWord;
    registerStaticInputs(record, room, rec);
}

ImageBuffer* setupPixel(NodeContext& nc) {
    MorvaHandle* h = nc.handle;
    JobScope& scope = nc.scope;
    const NodeParams& np = *nc.record.params;
    const PixelParams& pp = np.as<PixelParams>();
    CodeState& decoding = h->codeState;

    // Input images must be complete before any routine samples them.
    finishJobs(scope);
    ImageBuffer* img = makeResultImage(nc);
    if (!img) return nullptr;
    const uint32_t format = imageFormat(img);
    // Results convert to L16 or RGBA8 only; an 8-bit result stays as made (zero-filled), since
    // storing 16-bit or 32-bit pixels into it would overrun it.
    if (format != FormatL16 && format != FormatRGBA8) return img;
    if (!routineInCode(decoding, pp.pixelRoutine)) {
        releaseImage(scope.core, img);
        return zeroNodeImage(nc);
    }

    PixelJobParams params;
    params.colour = format == FormatRGBA8 ? 1 : 0;
    params.columnBlocks = imageWidth(img) >> 4;
    params.routine = reinterpret_cast<PackageRoutine>(const_cast<uint8_t*>(decoding.codeBase + pp.pixelRoutine));
    params.dx = 1.0f / float(imageWidth(img));
    params.dy = 1.0f / float(imageHeight(img));

    decoding.call.auxWord = pp.setupValue;
    // Inlined nodes decoded after this one may have published their sizes since; routines of this
    // node read its own.
    publishNodeSize(decoding.call.variables, np.header.sizeByte);

    alignas(16) InputImageView stackViews[StackViews];
    HeldInputs inputs;
    if (!holdInputs(nc, pp, inputs, stackViews)) {
        releaseInputs(h, inputs);
        if (!ensureImageData(scope.memory, img)) {
            releaseImage(scope.core, img);
            scope.core.allocationFailed = true;
            return nullptr;
        }
        memset(img->data, 0, imageBytes(img));
        return img;
    }
    if (pp.inputCount) setViewsPointer(decoding, inputs.views);

    if (!ensureImageData(scope.memory, img)) {
        releaseInputs(h, inputs);
        setViewsPointer(decoding, nullptr);
        releaseImage(scope.core, img);
        scope.core.allocationFailed = true;
        return nullptr;
    }

    PixelPlan plan = planPixelJobs(usableWorkers(h), img->log2Height);
    CodeState* workerStates = plan.jobs > 1 ? getWorkerCodeStates(h) : nullptr;
    // Without per-worker states only the decoding state may run: one job over every band.
    if (!workerStates) plan = planPixelJobs(1, img->log2Height);
    const uint32_t jobs = plan.jobs, bands = img->log2Height > 4 ? 1u << (img->log2Height - 4) : 1;
    const size_t bandBytes = imageBytes(img) / bands;
    const size_t areaBytes = variableAreaBytes(h->view.variableSlots);

    PixelJob job[MaxWorkers];
    PixelShares shares;
    shares.jobs = job;
    shares.count = jobs;
    shares.data = img->data;
    shares.bandBytes = bandBytes;
    for (uint32_t j = 0; j < jobs; ++j) {
        PixelJob& pj = job[j];
        pj.params = &params;
        pj.firstBand = uint32_t(uint64_t(bands) * j / jobs);
        pj.endBand = uint32_t(uint64_t(bands) * (j + 1) / jobs);
        pj.out = img->data + pj.firstBand * bandBytes;
        pj.shares = &shares;
        pj.index = j;
        shares.cursor[j].next = pj.firstBand;
    }
    WorkerPool& pool = scope.core.workers;
    for (uint32_t j = 0; j < jobs; ++j) {
        const uint32_t q = jobs - 1 - j;
        PixelJob& pj = job[j];
        if (q == 0) {
            pj.code = &decoding;
        } else {
            CodeState& ws = workerStates[q - 1];
            ws.call.auxWord = pp.setupValue;
            memcpy(ws.call.variables, decoding.call.variables, areaBytes);
            pj.code = &ws;
        }
        // No work item to be had: this thread computes the share itself.
        if (!queueWorkerTask(pool, q, runPixelTask, &pj)) runPixelShare(pj);
    }
    helpAndWait(pool);

    releaseInputs(h, inputs);
    // The views may have lived on this stack; no later routine may find them.
    if (pp.inputCount) setViewsPointer(decoding, nullptr);
    return img;
}

}  // namespace morva
