#include "engine/fpmode.h"

#include <atomic>

#include "platform/platform.h"

namespace morva {

uint32_t kernelFpBits() {
    // 0 marks "not yet computed"; the value itself is never 0.
    static std::atomic<uint32_t> bits{0};
    uint32_t b = bits.load(std::memory_order_relaxed);
    if (!b) {
        b = 0x9F80u | ((cpuFeatures() & CpuSse3) ? 0x40u : 0u);
        bits.store(b, std::memory_order_relaxed);
    }
    return b;
}

uint32_t enterKernelFpMode() {
    uint32_t saved = readMxcsr();
    writeMxcsr(saved | kernelFpBits());
    return saved;
}

void restoreFpMode(uint32_t saved) { writeMxcsr(saved); }

}  // namespace morva
