// The 32 bits of a float and back, for parameter words, kernel constants and references that state
// their arithmetic on the bit patterns.
#pragma once
#include <cstdint>
#include <cstring>

namespace morva {

inline uint32_t bitsOf(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

inline float floatOf(uint32_t b) {
    float f;
    memcpy(&f, &b, 4);
    return f;
}

}  // namespace morva
