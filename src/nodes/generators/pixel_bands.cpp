// The band loop of the per-pixel node: one routine call per pixel, results converted a strip row
// (4 pixels) at a time in computing order, so they land directly in the tiled layout (a band of 16
// rows is a row of tiles, each tile four strips of 4 x 16 pixels).
#include <emmintrin.h>

#include <cstring>

#include "core/float_bits.h"
#include "nodes/generators/pixel.h"

namespace morva {

namespace {

constexpr uint32_t StripPixels = 64;

// Truncating float-to-int32 conversion as cvttps2dq does it: NaN and values outside the int32 range
// give the most negative int32.
int32_t truncToInt32(float v) {
    if (!(v > -2147483648.0f && v < 2147483648.0f)) return INT32_MIN;
    return int32_t(v);
}
int32_t saturate16(int32_t v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; }
uint8_t saturateU8(int32_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

uint32_t loadBits(const float* slot) {
    uint32_t u;
    memcpy(&u, slot, 4);
    return u;
}
void storeBits(float* slot, uint32_t u) { memcpy(slot, &u, 4); }

// One row of a strip (4 pixels) between its calls and its store. Colour results are converted as
// each call returns them, so the conversion overlaps the next calls and the row leaves as one
// 16-byte store; grey results are gathered and converted four at a time (8 bytes a row).
struct ColourRow {
    __m128i q[4];
    void take(uint32_t i, const float* result) {
        const __m128 v = _mm_load_ps(result);
        q[i] = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(v, _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f)));
    }
    // Two signed-saturating packs give the bytes: the 16-bit saturation, then the unsigned 8-bit.
    void store(uint8_t* strip, uint32_t row) const {
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(strip + 16 * row), bytes);
    }
};
struct GreyRow {
    __m128 v[4];  // lane 0 of each result, kept in registers
    void take(uint32_t i, const float* result) { v[i] = _mm_load_ss(result); }
    void store(uint8_t* strip, uint32_t row) const {
        const __m128 lanes = _mm_movelh_ps(_mm_unpacklo_ps(v[0], v[1]), _mm_unpacklo_ps(v[2], v[3]));
        const __m128 t = _mm_add_ps(_mm_mul_ps(lanes, _mm_set1_ps(32767.0f)), _mm_set1_ps(0.5f));
        const __m128i a = _mm_cvttps_epi32(t);
        // Saturate to int16, then clear the negatives (NaN arrives as the most negative int32).
        const __m128i g = _mm_max_epi16(_mm_packs_epi32(a, a), _mm_setzero_si128());
        _mm_storel_epi64(reinterpret_cast<__m128i*>(strip + 8 * row), g);
    }
};

// What the strips of a job share, and the start of the strip being computed.
struct Strip {
    PackageRoutine routine;
    CallBlock* call;
    float* slotX;  // slot 9 follows it
    float dx, dy;
    float startX;
    uint8_t* out;  // the strip's bytes
};

// The rest of a strip exactly as the stepping rule states it, once the routine has changed slot 8 or
// slot 9: from the slot-8 step after pixel `i` of row `row` (i < 4), or from the slot-9 step after
// that row (i == 4). `r` holds the row's results so far.
template <class Row>
__attribute__((ms_abi, noinline, cold)) void finishStrip(const Strip& st, uint32_t row, uint32_t i, Row& r) {
    float* const slotX = st.slotX;
    float* const slotY = st.slotX + 1;
    const float* result = reinterpret_cast<const float*>(st.call->result);
    for (;;) {
        for (; i < 4; ++i) {
            *slotX = *slotX + st.dx;
            if (i == 3) break;
            st.routine(&kConstantPool, st.call);
            r.take(i + 1, result);
        }
        r.store(st.out, row);
        *slotY = *slotY + st.dy;
        if (++row == 16) return;
        *slotX = st.startX;
        st.routine(&kConstantPool, st.call);
        r.take(0, result);
        i = 0;
    }
}

// The pixel loop for one result width. The routine may rewrite slots 8 and 9; each step adds to what
// it left there, as package code compiled for this engine expects. The strip start is kept here.
//
// While the routine leaves the slots alone (the usual case), a step's sum is the next entry of the
// strip's positions, formed once per strip with the same additions; the loop checks that the slot
// still holds what it wrote and stores that entry. No position then waits for the previous call's
// slot to be read back and added to, and the steps stay off the floating-point side, which the
// routines need. The first change the loop sees hands the strip to finishStrip, which reads back
// and adds literally.
//
// Compiled in the routines' convention so the home space of the calls is set up once for the job
// rather than around every call, and the preserved registers hold the loop's values across them.
template <class Row, uint32_t StripBytes>
__attribute__((ms_abi, noinline)) void runBands(const PixelJob& job) {
    const PixelJobParams& p = *job.params;
    CallBlock& call = job.code->call;
    const float* const result = reinterpret_cast<const float*>(call.result);
    float* const slotX = static_cast<float*>(call.variables) + SlotPixelX;
    float* const slotY = static_cast<float*>(call.variables) + SlotPixelY;
    const PackageRoutine routine = p.routine;
    const float dx = p.dx, dy = p.dy, stripStep = 4.0f * dx;
    const uint32_t columnBlocks = p.columnBlocks;
    Strip st{routine, &call, slotX, dx, dy, 0.0f, nullptr};
    uint32_t ys[17];
    uint8_t* out = job.out;
    for (uint32_t b = job.firstBand; b < job.endBand; ++b) {
        float y = (float(16 * b) + 0.5f) * dy;
        for (uint32_t row = 0; row <= 16; ++row, y = y + dy) ys[row] = bitsOf(y);
        for (uint32_t c = 0; c < columnBlocks; ++c) {
            float stripX = (float(16 * c) + 0.5f) * dx;
            for (uint32_t s = 0; s < 4; ++s, out += StripBytes, stripX += stripStep) {
                uint32_t xs[5];
                float x = stripX;
                for (uint32_t i = 0; i < 5; ++i, x = x + dx) xs[i] = bitsOf(x);
                storeBits(slotY, ys[0]);
                for (uint32_t row = 0; row < 16; ++row) {
                    Row r;
                    storeBits(slotX, xs[0]);
#pragma GCC unroll 4
                    for (uint32_t i = 0; i < 4; ++i) {
                        routine(&kConstantPool, &call);
                        r.take(i, result);
                        if (loadBits(slotX) != xs[i]) [[unlikely]] {
                            st.startX = stripX;
                            st.out = out;
                            Row rest = r;  // r itself stays in registers
                            finishStrip(st, row, i, rest);
                            goto next;
                        }
                        storeBits(slotX, xs[i + 1]);
                    }
                    if (loadBits(slotY) != ys[row]) [[unlikely]] {
                        st.startX = stripX;
                        st.out = out;
                        Row rest = r;
                        finishStrip(st, row, 4, rest);
                        goto next;
                    }
                    storeBits(slotY, ys[row + 1]);
                    r.store(out, row);
                }
            next:;
            }
        }
    }
}

}  // namespace

void convertStripRgba8Ref(const float* results, uint8_t* out) {
    for (uint32_t i = 0; i < 4 * StripPixels; ++i) {
        float t = results[i] * 255.0f;
        t = t + 0.5f;
        out[i] = saturateU8(saturate16(truncToInt32(t)));
    }
}

void convertStripL16Ref(const float* results, uint8_t* out) {
    for (uint32_t i = 0; i < StripPixels; ++i) {
        float t = results[i] * 32767.0f;
        t = t + 0.5f;
        int32_t v = saturate16(truncToInt32(t));
        uint16_t g = uint16_t(v < 0 ? 0 : v);
        memcpy(out + 2 * i, &g, 2);
    }
}

void convertStripRgba8(const float* results, uint8_t* out) {
    for (uint32_t row = 0; row < 16; ++row) {
        ColourRow r;
        for (uint32_t i = 0; i < 4; ++i) r.take(i, results + 16 * row + 4 * i);
        r.store(out, row);
    }
}

void convertStripL16(const float* results, uint8_t* out) {
    for (uint32_t row = 0; row < 16; ++row) {
        GreyRow r;
        for (uint32_t i = 0; i < 4; ++i) r.take(i, results + 4 * row + i);
        r.store(out, row);
    }
}

void runPixelJob(const PixelJob& job) {
    if (job.params->colour) runBands<ColourRow, 256>(job);
    else runBands<GreyRow, 128>(job);
}

void runPixelShare(const PixelJob& job) {
    PixelShares& sh = *job.shares;
    PixelJob band = job;
    for (uint32_t k = 0; k < sh.count; ++k) {
        const uint32_t owner = (job.index + k) % sh.count;
        const uint32_t end = sh.jobs[owner].endBand;
        for (;;) {
            const uint32_t b = __atomic_fetch_add(&sh.cursor[owner].next, 1u, __ATOMIC_RELAXED);
            if (b >= end) break;
            band.firstBand = b;
            band.endBand = b + 1;
            band.out = sh.data + b * sh.bandBytes;
            runPixelJob(band);
        }
    }
}

}  // namespace morva
