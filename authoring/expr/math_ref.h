// The arithmetic of the expression language written out on single floats, step for step as the
// emitted code performs it (same operations, same order, same constants), so the interpreter and the
// machine code agree to the bit. The polynomials use the rows of the engine's constant pool.
#pragma once
#include <cstdint>
#include <cstring>

namespace morva::authoring::ref {

inline uint32_t bitsOf(float f) { uint32_t u; std::memcpy(&u, &f, 4); return u; }
inline float fromBits(uint32_t u) { float f; std::memcpy(&f, &u, 4); return f; }

// Constants that are not rows of the pool travel in the package's constant data.
constexpr float kFloorLimit = 8388608.0f;  // 2^23: from here on every float is an integer
constexpr float kExpLow = -126.0f, kExpHigh = 127.0f, kLogBias = 128.0f, kThree = 3.0f;

// The processor's truncating conversion: NaN and out-of-range values give the most negative int.
inline int32_t truncToInt(float x) {
    if (!(x > -2147483904.0f && x < 2147483648.0f)) return INT32_MIN;
    return int32_t(x);
}
inline float minF(float a, float b) { return a < b ? a : b; }  // minps: b when either is NaN
inline float maxF(float a, float b) { return a > b ? a : b; }
inline float absF(float x) { return fromBits(bitsOf(x) & 0x7FFFFFFFu); }

inline float floorF(float x) {
    float t = float(truncToInt(x));
    const float one = x < t ? 1.0f : 0.0f;
    t = t - one;
    return absF(x) < kFloorLimit ? t : x;
}
inline float fractF(float x) { return x - floorF(x); }
// GLSL mod: a - b floor(a / b).
inline float modF(float a, float b) { return a - b * floorF(a / b); }

float sinF(float x);
float cosF(float x);
float exp2F(float x);
float log2F(float x);
inline float expF(float x) { return exp2F(x * fromBits(0x3FB8AA3Bu)); }
inline float logF(float x) { return log2F(x) * fromBits(0x3F317218u); }
inline float powF(float a, float b) { return exp2F(b * log2F(a)); }
inline float clampF(float x, float lo, float hi) { return minF(maxF(x, lo), hi); }
inline float mixF(float a, float b, float t) { return a + (b - a) * t; }
inline float stepF(float edge, float x) { return x < edge ? 0.0f : 1.0f; }
inline float smoothstepF(float e0, float e1, float x) {
    float t = clampF((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (kThree - 2.0f * t);
}

// Integer multiply keeping the low 32 bits, as the emitted pmuludq does.
inline int32_t mulI(int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); }

}  // namespace morva::authoring::ref
