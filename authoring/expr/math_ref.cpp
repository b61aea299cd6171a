#include "expr/math_ref.h"

#include "format/constant_pool.h"

namespace morva::authoring::ref {

namespace {
float pool(uint32_t offset) { return fromBits(constantPoolRow(offset)[0]); }
}

// sin(2 pi u) by its Taylor series to u^7 on u in [-1/4, 1/4], after reducing x to turns.
float sinF(float x) {
    float u = x * pool(PoolInvTwoPi);
    u = u - floorF(u + 0.5f);
    const uint32_t sign = bitsOf(u) & 0x80000000u;
    float a = absF(u);
    a = 0.25f - absF(a - 0.25f);  // fold [1/4, 1/2] back onto [0, 1/4]
    const float p = a * a;
    float s = p * pool(PoolSin7);
    s = pool(PoolSin5) - s;
    s = s * p;
    s = pool(PoolSin3) - s;
    s = s * p;
    s = pool(PoolTwoPi) - s;
    s = s * a;
    return fromBits(bitsOf(s) ^ sign);
}

float cosF(float x) { return sinF(x + pool(PoolHalfPi)); }

// 2^x = 2^floor(x) * p(fract(x)), p the cubic of the pool, the power of two added into the exponent.
float exp2F(float x) {
    x = minF(maxF(x, kExpLow), kExpHigh);
    const float fl = floorF(x);
    const float f = x - fl;
    float p = f * pool(PoolExp2C3);
    p = p + pool(PoolExp2C2);
    p = p * f;
    p = p + pool(PoolLn2);
    p = p * f;
    p = p + 1.0f;
    const uint32_t e = uint32_t(truncToInt(fl)) << 23;
    return fromBits(bitsOf(p) + e);
}

// log2 x = exponent - 128 + q(m), m the mantissa in [1, 2) and q(m) = log2 m + 1 the quartic of the pool.
float log2F(float x) {
    const uint32_t b = bitsOf(x);
    const float m = fromBits((b & constantPoolRow(PoolSignMantissa)[0]) | constantPoolRow(PoolOne)[0]);
    const float e = float(int32_t(b >> 23));
    float p = m * pool(PoolLog2C4);
    p = p + pool(PoolLog2C3);
    p = p * m;
    p = p + pool(PoolLog2C2);
    p = p * m;
    p = p + pool(PoolLog2C1);
    p = p * m;
    p = p + pool(PoolLog2C0);
    return (e - kLogBias) + p;
}

}  // namespace morva::authoring::ref
