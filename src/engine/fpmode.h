// Floating-point mode of every thread that runs kernels: flush-to-zero with all exceptions masked,
// plus denormals-are-zero where the processor has SSE3.
#pragma once
#include <cstdint>

namespace morva {

// MXCSR bits ORed in: 0x9F80, plus 0x40 with SSE3. Computed once per process.
uint32_t kernelFpBits();

// Sets the kernel mode on the calling thread and returns the MXCSR value it replaced.
uint32_t enterKernelFpMode();
void restoreFpMode(uint32_t saved);

// Kernel mode for the life of the scope; the caller's value comes back at its end.
struct KernelFpScope {
    uint32_t saved;
    KernelFpScope() : saved(enterKernelFpMode()) {}
    ~KernelFpScope() { restoreFpMode(saved); }
    KernelFpScope(const KernelFpScope&) = delete;
    KernelFpScope& operator=(const KernelFpScope&) = delete;
};

}  // namespace morva
