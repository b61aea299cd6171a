// Transform node (types 4 grey, 5 colour): record decoding, the plan of its resampling jobs and the
// setup that builds them. All pixel work is done by the family-15 kernels. The folded pass-through of
// a parameter-dependent node is an identity transform built here too.
#include "nodes/filters/transform.h"

#include <cmath>
#include <cstring>

#include "engine/images.h"
#include "engine/jobs.h"
#include "engine/ready_jobs.h"
#include "nodes/filters/filter_nodes.h"

namespace morva {

// ---- plan -------------------------------------------------------------------------------------------

namespace {

float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }  // NaN gives 0
bool integral(float v) { return std::isfinite(v) && v == std::trunc(v); }
uint32_t clampLog2(uint32_t v) { return v < 4 ? 4 : v > 14 ? 14 : v; }

}  // namespace

TransformClass classifyTransform(const float m[4], const float o[2]) {
    const bool noOffset = o[0] == 0.0f && o[1] == 0.0f;
    const bool diagonal = m[1] == 0.0f && m[2] == 0.0f && std::fabs(m[0]) == 1.0f && std::fabs(m[3]) == 1.0f;
    const bool antiDiagonal = m[0] == 0.0f && m[3] == 0.0f && std::fabs(m[1]) == 1.0f && std::fabs(m[2]) == 1.0f;
    TransformClass c;
    c.lossless = noOffset && (diagonal || antiDiagonal);
    c.identity = c.lossless && m[0] == 1.0f && m[3] == 1.0f && m[1] == 0.0f && m[2] == 0.0f;
    return c;
}

bool transformFinite(const float m[4], const float o[2]) {
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(m[i])) return false;
    return std::isfinite(o[0]) && std::isfinite(o[1]);
}

uint32_t automaticPyramidLevel(const float m[4], uint32_t wi, uint32_t hi, uint32_t wo, uint32_t ho) {
    auto scaled = [](float v, uint32_t a, uint32_t b) { return v * std::ldexp(1.0f, int(a) - int(b)); };
    const float a = scaled(m[0], wi, wo), b = scaled(m[2], wi, ho);
    const float c = scaled(m[1], hi, wo), d = scaled(m[3], hi, ho);
    const float gx = a * a + b * b, gy = c * c + d * d;
    const float g = gx > gy ? gx : gy;
    if (!(g > 0.0f)) return 0;
    // Log2 of the squared step in units of 1/512, rounded; halving it (the shift by 10 with 512
    // added) rounds the log2 of the step itself. An infinite square still lands on the top level.
    float t = std::log(g) * 1.442695f * 512.0f + 0.5f;
    if (!(t < 1.0e6f)) t = 1.0e6f;
    if (t < -1.0e6f) t = -1.0e6f;
    int32_t level = (int32_t(t) + 512) >> 10;
    return level < 0 ? 0 : level > int32_t(TransformMaxLevel) ? TransformMaxLevel : uint32_t(level);
}

PyramidPlan planPyramid(uint32_t level, uint32_t wi, uint32_t hi) {
    PyramidPlan p{};
    p.level = level;
    p.scaleX = p.scaleY = 1.0f;
    if (level == 0) return p;
    // Exact halvings while both sides stay at 16 pixels or more; below that the image keeps its size
    // and each further pass packs the content into half of it.
    uint32_t e = wi - (wi < 4 ? wi : 4);
    const uint32_t eh = hi - (hi < 4 ? hi : 4);
    if (eh < e) e = eh;
    if (level < e) e = level;
    p.halvings = e;
    p.filterSteps = level - e;
    for (uint32_t k = e; k < level && k - e < 32; ++k) {
        if (k < wi) p.stepX |= 1u << (k - e);
        if (k < hi) p.stepY |= 1u << (k - e);
    }
    const uint32_t lx = level < wi ? level : wi, ly = level < hi ? level : hi;
    if (lx > e) p.scaleX = std::ldexp(1.0f, -int(lx - e));
    if (ly > e) p.scaleY = std::ldexp(1.0f, -int(ly - e));
    return p;
}

FinalMapping planFinalMapping(const float m[4], const float o[2], uint32_t wv, uint32_t hv, float scaleX,
                              float scaleY, uint32_t wo, uint32_t ho, uint32_t noWrap, bool bilinear) {
    FinalMapping f{};
    const float gx = std::ldexp(1.0f, int(wv)) * scaleX, gy = std::ldexp(1.0f, int(hv)) * scaleY;
    const float outW = std::ldexp(1.0f, int(wo)), outH = std::ldexp(1.0f, int(ho));
    f.ax = m[0] * gx / outW;
    f.bx = m[2] * gx / outH;
    f.ay = m[1] * gy / outW;
    f.by = m[3] * gy / outH;
    f.tx = (0.5f - (m[0] + m[2]) / 2.0f + o[0]) * gx;
    f.ty = (0.5f - (m[1] + m[3]) / 2.0f + o[1]) * gy;
    // Bilinear taps with zero fractions everywhere read exactly what nearest sampling reads.
    bool exact = integral(f.ax) && integral(f.ay) && integral(f.bx) && integral(f.by) &&
                 integral((f.bx + f.ax + 1.0f) / 2.0f + f.tx) && integral((f.by + f.ay + 1.0f) / 2.0f + f.ty);
    f.options = (noWrap & 3) | (bilinear && !exact ? TransformBilinearOption : 0u);
    if (f.options == 0 && f.ax == 1.0f && f.ay == 0.0f && f.bx == 0.0f && f.by == 1.0f) {
        const float px = std::floor(f.tx + 0.5f), py = std::floor(f.ty + 0.5f);
        // Shifts beyond the int range are left to the resampler, which saturates them.
        if (std::fabs(px) < 1.0e9f && std::fabs(py) < 1.0e9f) {
            f.dx = int32_t(px);
            f.dy = int32_t(py);
            f.translate = (f.dx & 15) == 0 && (f.dy & 15) == 0;
        }
    }
    return f;
}

uint32_t transformBackgroundWord(const float bg[4], uint32_t format) {
    if (format == FormatRGBA8) {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w |= uint32_t(clamp01(bg[i]) * 255.0f) << (8 * i);
        return w;
    }
    const uint32_t v = uint32_t(clamp01(bg[0]) * 32767.0f);
    return v | v << 16;
}

bool transformUsesResize(const TransformParams& t, TransformClass c, uint32_t wi, uint32_t hi, uint32_t wo,
                         uint32_t ho) {
    const bool general = !c.lossless || t.explicitLevel || !t.bilinear || (wo == wi && ho == hi) ||
                         (t.matrix[0] == 0.0f && wo == hi && ho == wi);
    return !general;
}

// ---- decoding -----------------------------------------------------------------------------------

void makePassThrough(NodeParams& params, const NodeParamsHeader& saved, uint32_t type, uint32_t inputNode) {
    params.header = saved;
    params.header.type = uint8_t((type & 1) ? 5 : 4);
    TransformParams& t = params.as<TransformParams>();
    t = TransformParams{};
    t.inputNode = inputNode;
    t.tiling = 3;
    t.bilinear = 1;
    t.explicitLevel = 1;
    t.level = 0;
    t.matrix[0] = 1.0f;
    t.matrix[3] = 1.0f;
    t.passThrough = true;
}

namespace {

constexpr size_t FixedBytes = 12;  // bytes 0..7 of bits and the input node index

float bitsFloat(uint32_t b) {
    float f;
    memcpy(&f, &b, 4);
    return f;
}

// Lane 0 of the level routine plus 1/2, clamped to 0..255 and truncated. The word is read but not
// consumed: the next parameter starts at the same word. A routine that cannot be run gives level 0.
uint8_t computedLevel(ParamCursor& c) {
    if (c.end - c.at < 4) return 0;
    uint32_t offset;
    memcpy(&offset, c.at, 4);
    if (!callPackageCode(*c.code, offset)) return 0;
    float v = resultLane(*c.code, 0) + 0.5f;
    v = v > 0.0f ? v : 0.0f;  // NaN gives 0
    if (v > 255.0f) v = 255.0f;
    return uint8_t(v);
}

// 2^k for a signed power, with the sign given by `negative`.
float signedPower(int32_t k, bool negative) {
    const float v = std::ldexp(1.0f, k);
    return negative ? -v : v;
}

}  // namespace

void decodeTransform(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    NodeParams& p = *rec.params;
    TransformParams& t = p.as<TransformParams>();
    t = TransformParams{};
    t.matrix[0] = t.matrix[3] = 1.0f;
    // A record cut short reads as zeros past its end and yields a zero image.
    uint8_t fixed[FixedBytes] = {};
    memcpy(fixed, record, room < FixedBytes ? room : FixedBytes);
    const uint8_t b2 = fixed[2], b3 = fixed[3], b4 = fixed[4], b5 = fixed[5];
    c.at = record + (room < FixedBytes ? room : FixedBytes);
    if (room < FixedBytes) c.bad = true;
    decodeHeader(c, fixed, HeaderBits{(b3 & 1) != 0, (b2 & 1) != 0, uint8_t((b2 >> 3) & 3)}, p.header);
    p.header.formatByte = uint8_t(p.header.formatByte | ((b5 >> 6) & 3) << 4);

    t.tiling = uint8_t((b2 >> 1) & 3);
    t.bilinear = (b3 >> 1) & 1;
    const uint32_t level = b4 & 31;
    t.explicitLevel = level != TransformLevelAutomatic;
    t.level = level == TransformLevelComputed ? computedLevel(c) : level == TransformLevelAutomatic ? 0 : uint8_t(level);
    memcpy(&t.inputNode, fixed + 8, 4);

    // Matrix: identity, four floats, a routine's four lanes, a diagonal of two floats, or the
    // power-of-two diagonal from bytes 6 and 7.
    const uint32_t ms = (b3 >> 2) & 7;
    if (ms & 4) {
        t.matrix[0] = signedPower(int8_t(fixed[6]), ms & 1);
        t.matrix[3] = signedPower(int8_t(fixed[7]), ms & 2);
    } else if ((ms & 3) == 1 || (ms & 3) == 2) {
        readVector(c, ms & 3, 4, t.matrix, t.matrix);
    } else if ((ms & 3) == 3) {
        t.matrix[0] = bitsFloat(c.word());
        t.matrix[3] = bitsFloat(c.word());
    }

    // Offset: two floats, a routine's lanes 0 and 1, or (+-2^k1, +-2^k2) from one word.
    const uint32_t os = (b4 >> 5) & 7;
    if (os & 4) {
        const uint32_t w = c.word();
        t.offset[0] = signedPower(int16_t(w & 0xFFFF), os & 1);
        t.offset[1] = signedPower(int16_t(w >> 16), os & 2);
    } else if ((os & 3) == 1 || (os & 3) == 2) {
        readVector(c, os & 3, 2, t.offset, t.offset);
    }

    // Background: opaque white or black, or from the stream (grey nodes one value for all four).
    const uint32_t bs = (b3 >> 5) & 7;
    static const float kZero[4] = {};
    if (bs & 4) {
        // Sources 2 and 3 of this form name no colour; they keep the transparent default.
        if ((bs & 3) == 0) t.background[0] = t.background[1] = t.background[2] = t.background[3] = 1.0f;
        if ((bs & 3) == 1) t.background[3] = 1.0f;
    } else if ((p.header.type & 1) == 0) {
        const float v = (bs & 3) == 1 || (bs & 3) == 2 ? readScalar(c, bs & 3, 0.0f) : 0.0f;
        t.background[0] = t.background[1] = t.background[2] = t.background[3] = v;
    } else {
        readColour(c, bs & 3, kZero, t.background);
    }
    registerStaticInputs(record, room, rec);
}

// ---- setup --------------------------------------------------------------------------------------

namespace {

constexpr uint32_t AffineOpcode = 0xF00;      // + format - 1
constexpr uint32_t TranslateOpcode = 0xF16;   // + format

// Parameter words of the family-15 jobs: the affine resampler's background is word 0, the
// translation's shift words 0 and 1.
void setParamWord(KernelJob* job, uint32_t index, uint32_t value) {
    memcpy(job->params + 4 * index, &value, 4);
}

// `work` brought into the node's own result format: itself when it already has it, else converted
// into a new image (an 8-bit result of the node's format selector).
ImageBuffer* inResultFormat(NodeContext& nc, ImageBuffer* work, uint32_t want) {
    if (!work || imageFormat(work) == want) return work;
    ImageBuffer* out = makeImage(nc.scope.core, work->log2Width, work->log2Height, want);
    if (out) convertPixels(nc.scope, out, work);
    else nc.scope.core.allocationFailed = true;
    releaseImage(nc.scope.core, work);
    return out;
}

// Jobs that bring `source` to the size of `target` by x2 / 1/2 steps, the last one writing `target`.
// Intermediates are released as soon as their reader is submitted. False when a job could not be made.
bool resizeInto(NodeContext& nc, ImageBuffer* source, ImageBuffer* target, uint32_t edgeWord) {
    EngineCore& core = nc.scope.core;
    const uint32_t format = imageFormat(target);
    ResampleStep steps[MaxResampleSteps];
    const uint32_t n =
        planResample(source->log2Width, source->log2Height, target->log2Width, target->log2Height, format, steps);
    ImageBuffer* current = source;
    bool ok = n > 0;
    for (uint32_t i = 0; i < n && ok; ++i) {
        ImageBuffer* next = i + 1 == n ? target : makeImage(core, steps[i].log2Width, steps[i].log2Height, format);
        KernelJob* job = next ? newJob(core, steps[i].opcode, next, current) : nullptr;
        if (job) {
            setParamWord(job, 0, edgeWord);
            submitJob(nc.scope, job);
        } else {
            ok = false;
            if (next != target) releaseImage(core, next);
        }
        if (current != source) releaseImage(core, current);
        current = ok ? next : nullptr;
    }
    if (!ok) core.allocationFailed = true;
    return ok;
}

// One affine resample from `source` into `target` with the eight coefficients in a scratch tile.
bool affineJob(NodeContext& nc, ImageBuffer* source, ImageBuffer* target, const float coeff[8], uint32_t options,
               uint32_t background) {
    EngineCore& core = nc.scope.core;
    ImageBuffer* table = makeScratchTile(nc.scope);
    KernelJob* job = table ? newJob(core, AffineOpcode + imageFormat(target) - 1, target, source, nullptr, table) : nullptr;
    if (job) {
        memcpy(table->data, coeff, 8 * sizeof(float));
        setParamWord(job, 0, background);
        job->jobOptions = options;
        submitJob(nc.scope, job);
    } else {
        core.allocationFailed = true;
    }
    releaseImage(core, table);
    return job != nullptr;
}

// The final mapping of `v` (scaled by the pyramid) into `out`: a translation or an affine resample.
bool finalJob(NodeContext& nc, const TransformParams& t, ImageBuffer* v, ImageBuffer* out, float scaleX, float scaleY,
              uint32_t noWrap, uint32_t background) {
    const FinalMapping f = planFinalMapping(t.matrix, t.offset, v->log2Width, v->log2Height, scaleX, scaleY,
                                            out->log2Width, out->log2Height, noWrap, t.bilinear != 0);
    if (f.translate) {
        KernelJob* job = newJob(nc.scope.core, TranslateOpcode + imageFormat(out), out, v);
        if (!job) {
            nc.scope.core.allocationFailed = true;
            return false;
        }
        setParamWord(job, 0, uint32_t(f.dx));
        setParamWord(job, 1, uint32_t(f.dy));
        submitJob(nc.scope, job);
        return true;
    }
    const float coeff[8] = {f.ax, f.bx, 0.0f, f.tx, f.ay, f.by, 0.0f, f.ty};
    return affineJob(nc, v, out, coeff, f.options, background);
}

// The folded pass-through: the input itself at its own size, else brought to the node's size by
// x2 / 1/2 steps, in the node's result format.
ImageBuffer* passThrough(NodeContext& nc, ImageBuffer* in, uint32_t wo, uint32_t ho, uint32_t want) {
    return inResultFormat(nc, resampleTo(nc.scope, in, wo, ho, 0), want);
}

}  // namespace

ImageBuffer* setupTransform(NodeContext& nc) {
    const NodeParams& p = *nc.record.params;
    const TransformParams& t = p.as<TransformParams>();
    EngineCore& core = nc.scope.core;
    const uint32_t wo = clampLog2(p.header.sizeByte >> 4), ho = clampLog2(p.header.sizeByte & 15);
    const uint32_t work = (p.header.type & 1) ? FormatRGBA8 : FormatL16;
    const uint32_t want = (p.header.formatByte & 3) ? uint32_t(FormatL8) : work;
    ImageBuffer* given = nc.input(0);
    if (!given) return zeroNodeImage(nc);
    if (t.passThrough) return passThrough(nc, given, wo, ho, want);
    // Infinite or NaN coefficients have no image to show.
    if (!transformFinite(t.matrix, t.offset)) return zeroNodeImage(nc);
    ImageBuffer* in = inputAs(nc, given, work, given->log2Width, given->log2Height);
    if (!in) return zeroNodeImage(nc);
    const uint32_t wi = in->log2Width, hi = in->log2Height;

    const TransformClass cls = classifyTransform(t.matrix, t.offset);
    if (cls.identity && wi == wo && hi == ho && (!t.explicitLevel || t.level == 0)) return inResultFormat(nc, in, want);

    ImageBuffer* out = makeImage(core, wo, ho, work);
    if (!out) {
        core.allocationFailed = true;
        releaseImage(core, in);
        return nullptr;
    }
    const uint32_t noWrap = t.tiling ^ 3u;
    const uint32_t options = noWrap | (t.bilinear ? TransformBilinearOption : 0u);
    const uint32_t background = transformBackgroundWord(t.background, work);
    bool ok = true;

    if (transformUsesResize(t, cls, wi, hi, wo, ho)) {
        if (cls.identity) {
            ok = resizeInto(nc, in, out, options);
        } else {
            // Flip or quarter turn: resized to the output's size (its sides swapped for a turn), then
            // mapped exactly.
            const bool turn = t.matrix[0] == 0.0f;
            ImageBuffer* sized = makeImage(core, turn ? ho : wo, turn ? wo : ho, work);
            if (!sized) core.allocationFailed = true;
            ok = sized && resizeInto(nc, in, sized, options);
            if (ok) ok = finalJob(nc, t, sized, out, 1.0f, 1.0f, noWrap, background);
            releaseImage(core, sized);
        }
        releaseImage(core, in);
        return inResultFormat(nc, ok ? out : zeroFilled(nc, out), want);
    }

    uint32_t level = t.explicitLevel ? t.level : automaticPyramidLevel(t.matrix, wi, hi, wo, ho);
    const uint32_t longest = wi > hi ? wi : hi;
    if (level > longest) level = longest;
    const PyramidPlan pyr = planPyramid(level, wi, hi);
    ImageBuffer* v = in;
    if (pyr.halvings > 0) {
        v = resampleTo(nc.scope, in, wi - pyr.halvings, hi - pyr.halvings, noWrap | 4);
        releaseImage(core, in);
        ok = v != nullptr;
    }
    for (uint32_t k = 0; ok && k < pyr.filterSteps; ++k) {
        ImageBuffer* next = makeImage(core, v->log2Width, v->log2Height, work);
        const float sx = (pyr.stepX >> k) & 1 ? 2.0f : 1.0f, sy = (pyr.stepY >> k) & 1 ? 2.0f : 1.0f;
        const float coeff[8] = {sx, 0.0f, 0.0f, 0.0f, 0.0f, sy, 0.0f, 0.0f};
        ok = next && affineJob(nc, v, next, coeff, noWrap | TransformBilinearOption, background);
        if (!next) core.allocationFailed = true;
        releaseImage(core, v);
        v = next;
    }
    if (ok) ok = finalJob(nc, t, v, out, pyr.scaleX, pyr.scaleY, noWrap, background);
    releaseImage(core, v);
    return inResultFormat(nc, ok ? out : zeroFilled(nc, out), want);
}

const NodeTypeOps kTransformOps = {decodeTransform, setupTransform, nullptr};

}  // namespace morva
