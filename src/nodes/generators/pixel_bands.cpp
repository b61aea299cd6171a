// The band loop of the per-pixel node: one routine call per pixel, 4 x 16-pixel strips gathered and
// converted at once, so results land directly in the tiled layout (a band of 16 rows is a row of
// tiles, each tile four strips of 4 x 16 pixels).
#include <emmintrin.h>

#include <cstring>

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

// The pixel loop for one result width. The routine may rewrite slots 8 and 9; each step adds to what
// it left there, as package code compiled for this engine expects. The strip start is kept here.
template <bool Colour>
void runBands(const PixelJob& job) {
    const PixelJobParams& p = *job.params;
    CallBlock& call = job.code->call;
    float* slots = static_cast<float*>(call.variables);
    float* const slotX = slots + SlotPixelX;
    float* const slotY = slots + SlotPixelY;
    const PackageRoutine routine = p.routine;
    const float dx = p.dx, dy = p.dy, stripStep = 4.0f * dx;
    alignas(16) float results[StripPixels * (Colour ? 4 : 1)];
    uint8_t* out = job.out;
    for (uint32_t b = job.firstBand; b < job.endBand; ++b) {
        const float y0 = (float(16 * b) + 0.5f) * dy;
        for (uint32_t c = 0; c < p.columnBlocks; ++c) {
            float stripX = (float(16 * c) + 0.5f) * dx;
            for (uint32_t s = 0; s < 4; ++s) {
                *slotY = y0;
                float* r = results;
                for (uint32_t row = 0; row < 16; ++row) {
                    *slotX = stripX;
                    for (uint32_t i = 0; i < 4; ++i) {
                        routine(&kConstantPool, &call);
                        if constexpr (Colour) {
                            _mm_store_ps(r, _mm_load_ps(reinterpret_cast<const float*>(call.result)));
                            r += 4;
                        } else {
                            memcpy(r, call.result, 4);
                            r += 1;
                        }
                        *slotX = *slotX + dx;
                    }
                    *slotY = *slotY + dy;
                }
                if constexpr (Colour) {
                    convertStripRgba8(results, out);
                    out += 256;
                } else {
                    convertStripL16(results, out);
                    out += 128;
                }
                stripX += stripStep;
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
    const __m128 scale = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
    for (uint32_t i = 0; i < StripPixels; i += 4) {
        const float* r = results + 4 * i;
        // One pixel per register (R, G, B, A lanes); two signed-saturating packs give its bytes.
        __m128i p0 = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_load_ps(r), scale), half));
        __m128i p1 = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_load_ps(r + 4), scale), half));
        __m128i p2 = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_load_ps(r + 8), scale), half));
        __m128i p3 = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_load_ps(r + 12), scale), half));
        __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(p0, p1), _mm_packs_epi32(p2, p3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), bytes);
    }
}

void convertStripL16(const float* results, uint8_t* out) {
    const __m128 scale = _mm_set1_ps(32767.0f), half = _mm_set1_ps(0.5f);
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t i = 0; i < StripPixels; i += 8) {
        __m128i a = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_load_ps(results + i), scale), half));
        __m128i b = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_load_ps(results + i + 4), scale), half));
        // Saturate to int16, then clear the negatives (NaN arrives as the most negative int32).
        __m128i g = _mm_max_epi16(_mm_packs_epi32(a, b), zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), g);
    }
}

void runPixelJob(const PixelJob& job) {
    if (job.params->colour) runBands<true>(job);
    else runBands<false>(job);
}

}  // namespace morva
