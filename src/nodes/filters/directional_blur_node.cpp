// Directional blur node (types 22 grey, 23 colour): record decoding and the setup that turns the
// planned path (see planDirectionalBlur) into jobs.
#include <cstring>

#include "engine/images.h"
#include "engine/jobs.h"
#include "nodes/filters/blur.h"
#include "nodes/filters/blur_node.h"
#include "nodes/filters/directional_blur.h"
#include "nodes/filters/directional_blur_node.h"
#include "nodes/filters/filter_nodes.h"

namespace morva {

// Turns a packed record into blur parameters, and those parameters into a chain of image jobs.
// Decoding unpacks the flag bytes first, since they decide how the values behind the fixed 8 bytes
// are read. Setup obtains the output and input, asks planDirectionalBlur for a path, and has a
// Builder allocate intermediates and submit jobs in dependency order. Each intermediate is
// released once the last job that uses it has been submitted, and a failure anywhere ends in a
// zero-filled output.
DirectionalBlurRecordBits directionalBlurRecordBits(uint8_t b2, uint8_t b3) {
    DirectionalBlurRecordBits r;
    r.intensityTag = b2 & 3;
    r.headerValues = (b2 & 4) != 0;
    r.tiling = uint8_t((b2 >> 3) & 3);
    r.sizeComputed = (b3 & 1) != 0;
    r.keptBit = uint8_t((b3 >> 1) & 1);
    r.angleTag = (b3 >> 2) & 3;
    r.amountTag = (b3 >> 4) & 3;
    r.formatSelector = uint8_t(b3 >> 6);
    return r;
}

void decodeDirectionalBlur(ParamCursor& c, const uint8_t* record, size_t room, EvalRecord& rec) {
    NodeParams& p = *rec.params;
    DirectionalBlurNodeParams& b = p.as<DirectionalBlurNodeParams>();
    b = DirectionalBlurNodeParams{};
    const DirectionalBlurRecordBits bits = directionalBlurRecordBits(room > 2 ? record[2] : 0, room > 3 ? record[3] : 0);
    c.at = record + (room < 8 ? room : 8);
    if (room < 8) c.bad = true;
    decodeHeader(c, record, HeaderBits{bits.sizeComputed, bits.headerValues, bits.formatSelector}, p.header);
    // Replaces bit 4 of the format byte and keeps the others: 0x1A with a kept bit of 0 becomes
    // 0x0A.
    p.header.formatByte = uint8_t((p.header.formatByte & 0xEF) | (bits.keptBit << 4));
    static const float kUnit[2] = {1.0f, 1.0f};
    // The three values are read from one cursor, so their order here is the record's order. An
    // intensity tag of 3 is treated as 0; the other two tags pass through unchanged.
    readVector(c, bits.intensityTag == 3 ? 0 : bits.intensityTag, 2, kUnit, b.intensity);
    b.amount = readScalar(c, bits.amountTag, 10.0f);
    b.angle = readScalar(c, bits.angleTag, 0.0f);
    b.tiling = bits.tiling;
    if (room >= 8) memcpy(&b.inputNode, record + 4, 4);
    registerStaticInputs(record, room, rec);
}

namespace {

// Once ok is false, the allocating and submitting methods do nothing more, so setup can run a path
// to its end and test ok once.
struct Builder {
    NodeContext& nc;
    bool ok = true;

    ImageBuffer* image(uint32_t log2W, uint32_t log2H, uint32_t format) {
        if (!ok) return nullptr;
        ImageBuffer* img = makeImage(nc.scope.core, log2W, log2H, format);
        if (!img) fail();
        return img;
    }
    void fail() {
        ok = false;
        nc.scope.core.allocationFailed = true;
    }
    KernelJob* job(uint32_t opcode, ImageBuffer* target, ImageBuffer* source, ImageBuffer* s3 = nullptr) {
        // A missing operand clears ok without setting allocationFailed; that flag is left to
        // fail().
        if (!ok || !target || !source) {
            ok = false;
            return nullptr;
        }
        KernelJob* j = newJob(nc.scope.core, opcode, target, source, nullptr, s3);
        if (!j) fail();
        return j;
    }
    void release(ImageBuffer*& img) {
        releaseImage(nc.scope.core, img);
        img = nullptr;
    }
    // `source` transposed into a new image; the source reference is given up.
    ImageBuffer* transposed(ImageBuffer* source) {
        // The source must not be null, as its size is read even after an earlier failure.
        ImageBuffer* t = image(source->log2Height, source->log2Width, imageFormat(source));
        if (ok && !submitTranspose(nc, source, t)) fail();
        release(source);
        return t;
    }
    void sheared(uint32_t opcode, ImageBuffer* source, ImageBuffer* target, const ShearedBlurParams& p, uint32_t options) {
        if (KernelJob* j = job(opcode, target, source)) {
            memcpy(j->params, &p, sizeof p);
            j->jobOptions = options;
            submitJob(nc.scope, j);
        }
    }
    void rowShear(uint32_t opcode, ImageBuffer* source, ImageBuffer* target, int32_t slope, bool transpose) {
        if (KernelJob* j = job(opcode, target, source)) {
            const RowShearParams p{slope, transpose ? 1u : 0u};
            memcpy(j->params, &p, sizeof p);
            submitJob(nc.scope, j);
        }
    }
    void column(ImageBuffer* source, ImageBuffer* target, uint32_t radius, bool noWrap) {
        if (ok && (!source || !target || !submitColumnBlur(nc, source, target, radius, noWrap))) fail();
    }
    void affine(ImageBuffer* source, ImageBuffer* target, const float coeff[8], uint32_t options) {
        if (!ok) return;
        ImageBuffer* table = makeScratchTile(nc.scope);
        if (!table) {
            fail();
            return;
        }
        if (KernelJob* j = job(0xF00 + imageFormat(target) - 1, target, source, table)) {
            // The coefficients travel in the scratch tile, not in the parameter block, and must be
            // in place before submitJob, after which the job may run.
            memcpy(table->data, coeff, 8 * sizeof(float));
            memset(j->params, 0, 4);  // background: never read, both axes wrap
            j->jobOptions = options;
            submitJob(nc.scope, j);
        }
        releaseImage(nc.scope.core, table);
    }
};

}  // namespace

ImageBuffer* setupDirectionalBlur(NodeContext& nc) {
    const NodeParams& p = *nc.record.params;
    const DirectionalBlurNodeParams& b = p.as<DirectionalBlurNodeParams>();
    ImageBuffer* out = makeResultImage(nc);
    if (!out || imageFormat(out) == FormatL8) return out;  // an 8-bit result comes zero-filled
    const uint32_t w = out->log2Width, h = out->log2Height, f = imageFormat(out);
    ImageBuffer* input = inputAs(nc, nc.input(0), f, w, h);
    if (!input) return zeroFilled(nc, out);

    const DirectionalPlan plan = planDirectionalBlur(w, h, f, b.tiling, b.intensity, b.amount, b.angle);
    if (plan.path == DirectionalPath::PassThrough) {
        // The input itself becomes the result, so its reference goes to the caller and the unused
        // output is given up.
        releaseImage(nc.scope.core, out);
        return input;
    }
    const uint32_t options = (plan.wrapAcross ? 0 : ShearNoWrapAcross) | (plan.wrapAlong ? 0 : ShearNoWrapAlong);
    const uint32_t grey = f == FormatL16;
    Builder bd{nc};

    if (plan.path == DirectionalPath::IntegerShear) {
        // Square L16 at 45 degrees: whole-pixel shears around a plain column blur, no transposes.
        ImageBuffer* pre = bd.image(w, h, f);
        // With a positive slope, pre(5, 3) takes input(8, 3), which turns the diagonal into a
        // column. The second shear uses the opposite direction, so out(8, 3) takes blurred(5, 3).
        bd.rowShear(OpRowShearInteger, input, pre, plan.slope > 0 ? 1 : 0, false);
        bd.release(input);
        ImageBuffer* blurred = bd.image(w, h, f);
        bd.column(pre, blurred, plan.radius, !plan.wrapAlong);
        bd.release(pre);
        bd.rowShear(OpRowShearInteger, blurred, out, plan.slope < 0 ? 1 : 0, false);
        bd.release(blurred);
        return bd.ok ? out : zeroFilled(nc, out);
    }

    // When transposing, the reference held by input is consumed but the variable is not cleared;
    // from here on use work.
    ImageBuffer* work = plan.horizontal ? bd.transposed(input) : input;
    const uint32_t wa = plan.log2Across, wd = plan.log2Along;
    switch (plan.path) {
    case DirectionalPath::AxisAligned:
    case DirectionalPath::ThreeTap: {
        // Without a transpose the target is out itself, which is why it is released below only in
        // the horizontal case.
        ImageBuffer* target = plan.horizontal ? bd.image(wa, wd, f) : out;
        if (plan.path == DirectionalPath::AxisAligned)
            bd.column(work, target, plan.radius, !plan.wrapAlong);
        else
            bd.sheared(grey ? OpShearedThreeTapL16 : OpShearedThreeTapRgba, work, target,
                       shearedBlurParams(plan.radius, f, plan.slope16), options);
        bd.release(work);
        if (plan.horizontal) {
            if (bd.ok && !submitTranspose(nc, target, out)) bd.fail();
            bd.release(target);
        }
        break;
    }
    case DirectionalPath::RowShear: {
        ImageBuffer* s = bd.image(wa, wd, f);
        bd.sheared(grey ? OpShearedBoxL16 : OpShearedBoxRgba, work, s, shearedBlurParams(plan.radius, f, plan.slope16),
                   options);
        bd.release(work);
        // Undoes the shear and, if needed, the transpose in one job. With w = 0.25, column 10 of
        // sheared row 8 is centred on source column 12, and out column 12 reads 12 - 8 * 0.25 =
        // 10.
        bd.rowShear(grey ? OpRowShearL16 : OpRowShearRgba, s, out, plan.backSlope16, plan.horizontal);
        bd.release(s);
        break;
    }
    default: {  // Affine: the sheared image is twice as wide so that every slanted column fits.
        ImageBuffer* s = bd.image(wa + 1, wd, f);
        bd.sheared(grey ? OpShearedBoxL16 : OpShearedBoxRgba, work, s, shearedBlurParams(plan.radius, f, plan.slope16),
                   options);
        bd.release(work);
        const float wv = plan.slope;
        // The width term matches the origin of the box job for positive slopes; w / 2 cancels the
        // half row that pixel centres add. For w = 0.25 and a 256-wide image tx is 256.125, so
        // pixel (12, 8) maps to 12.5 - 0.25 * 8.5 + 256.125 = 266.5, the centre of column 266 = 12
        // - 2 + 256.
        const float tx = wv / 2.0f + (int32_t(wv * 65536.0f) > 0 ? float(1u << wa) : 0.0f);
        float coeff[8];
        if (!plan.horizontal) {
            const float c[8] = {1.0f, -wv, 0.0f, tx, 0.0f, 1.0f, 0.0f, 0.0f};
            memcpy(coeff, c, sizeof c);
        } else {
            // Exchanging the x and y factors also transposes the result back, so no separate
            // transpose job follows.
            const float c[8] = {-wv, 1.0f, 0.0f, tx, 1.0f, 0.0f, 0.0f, 0.0f};
            memcpy(coeff, c, sizeof c);
        }
        bd.affine(s, out, coeff, plan.exactDiagonal ? 0u : 4u);
        bd.release(s);
        break;
    }
    }
    return bd.ok ? out : zeroFilled(nc, out);
}

const NodeTypeOps kDirectionalBlurOps = {decodeDirectionalBlur, setupDirectionalBlur, nullptr};

}  // namespace morva
