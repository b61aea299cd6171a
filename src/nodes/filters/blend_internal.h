// Pieces shared by the blend kernels and their scalar references.
#pragma once
#include <xmmintrin.h>

#include <cstdint>

#include "nodes/filters/blend.h"

namespace morva::blend {

// Kernel kinds by variant: which arithmetic and which classification steps a variant takes.
enum class Kind : uint8_t { None, Grey, Colour, CopyRgba, Premultiplied };

constexpr Kind kindOfVariant(uint32_t v) {
    if (v == kBlendPremultipliedCopyVariant)
        return Kind::Premultiplied;
    if (v == 4 * BlendCopyRgba + FormatRGBA8)
        return Kind::CopyRgba;
    if (v >= 4 * BlendModeCount || v / 4 == BlendCopyRgba)
        return Kind::None;
    if ((v & 3) == FormatL16)
        return Kind::Grey;
    if ((v & 3) == FormatRGBA8)
        return Kind::Colour;
    return Kind::None;
}
constexpr uint32_t modeOfVariant(uint32_t v) {
    return v == kBlendPremultipliedCopyVariant ? uint32_t(BlendCopy) : v / 4;
}

// The prepare call (shared: it only derives the starting class and the Q15 weight).
inline void prepare(BlendParams* p, bool grey) {
    uint32_t a = (p->opacityWord >> 1) & 0x7FFF;
    for (auto& w : p->preparedWeight)
        w = uint16_t(a);
    for (int i = 0; i < 4; ++i)
        p->preparedRegion[i] = p->region[i];
    uint32_t node = grey ? (p->nodeFlags & 3) : p->nodeFlags;
    p->preparedFlags = a == 0 ? TileCopyBackground : ((a != 0x7FFF ? TileUniformWeight : 0u) | node);
}

// Single-lane forms of the processor's reciprocal estimates, the same instructions the vector code uses.
inline float rcpEstimate(float x) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x))); }
inline float rsqrtEstimate(float x) { return _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(x))); }

// 32769 / 2^30: one over 32767 in single precision.
constexpr float kInv32767 = 32769.0f / 1073741824.0f;
constexpr float kInv255 = 1.0f / 255.0f;

// S[i] = round(65535 * sqrt(i / 255)): the n with (2n-1)^2 <= 4*65535^2*i/255 < (2n+1)^2, which is
// an integer because 65535 = 255 * 257.
struct SqrtTable {
    uint16_t v[256];
    constexpr SqrtTable() : v() {
        for (uint64_t i = 0; i < 256; ++i) {
            uint64_t x4 = 4ull * 255 * 257 * 257 * i;
            uint64_t lo = 0, hi = 65536; // smallest n with (2n+1)^2 > x4
            while (lo < hi) {
                uint64_t mid = (lo + hi) / 2;
                if ((2 * mid + 1) * (2 * mid + 1) > x4)
                    hi = mid;
                else
                    lo = mid + 1;
            }
            v[i] = uint16_t(lo);
        }
    }
};
inline constexpr SqrtTable kSqrtTable{};

// The scalar statement of every blend variant (the variant is read from the job's opcode).
void referenceKernel(KernelFrame* frame);

}  // namespace morva::blend
