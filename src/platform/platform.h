// The small operating-system layer the engine runs on: threads, mutexes, counting semaphores with a
// maximum, release-and-wait, executable pages, a high-resolution counter, processor features and the
// number of physical cores. Everything above this file is platform-neutral.
#pragma once
#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace morva {

// A mutex; the engine's critical sections are mutexes too.
struct Mutex {
    pthread_mutex_t m;
    bool create();
    void destroy();
    void lock() { pthread_mutex_lock(&m); }
    void unlock() { pthread_mutex_unlock(&m); }
};

struct MutexGuard {
    Mutex& m;
    explicit MutexGuard(Mutex& mu) : m(mu) { m.lock(); }
    ~MutexGuard() { m.unlock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;
};

// Counting semaphore with an initial and a maximum count. A release that would raise the count past
// the maximum fails and leaves the count unchanged.
struct Semaphore {
    pthread_mutex_t m;
    pthread_cond_t cv;
    int32_t count;
    int32_t maximum;
    bool create(int32_t initial, int32_t maximumCount);
    void destroy();
    bool release(int32_t n = 1);
    void wait();
    // Takes the semaphore if its count is above zero, without waiting; true when taken.
    bool tryWait();
    // Waits at most `microseconds`; true when the semaphore was taken.
    bool waitFor(uint64_t microseconds);
};

// Unlocks `held` and starts waiting on `sem` in one step: a release of `sem` made by another thread
// after `held` is unlocked is never lost.
void signalAndWait(Mutex& held, Semaphore& sem);
// As signalAndWait, waiting at most `microseconds`; true when the semaphore was taken.
bool signalAndWaitFor(Mutex& held, Semaphore& sem, uint64_t microseconds);

// An operating-system thread running fn(arg).
struct Thread {
    pthread_t t;
    bool started;
    bool start(void* (*fn)(void*), void* arg);
    void join();
};

// Executable memory: a private mapping filled with code, then made read-and-execute.
struct ExecPages {
    void* base;
    size_t size;
};
bool execPagesCreate(ExecPages& pages, const void* code, size_t size);
void execPagesRelease(ExecPages& pages);

// Monotonic high-resolution counter and its ticks per second.
// Large pixel blocks: asks the system to back the whole 2 MiB pages inside [p, p + size) with huge
// pages, so first touching the block faults once per 2 MiB rather than once per 4 KiB. Only a hint;
// nothing changes where the system does not take it.
constexpr size_t HugePageBytes = size_t(2) << 20;
void adviseHugePages(void* p, size_t size);

uint64_t counterNow();
uint64_t counterFrequency();

// Processor feature word, computed once per process: bit 0 MMX, 2 SSE, 3 SSE2, 4 SSE3, 5 SSSE3,
// 6 SSE4.1, 7 AVX (only with operating-system support for its state), 9 always set, 10 F16C.
enum : uint32_t {
    CpuMmx = 1u << 0, CpuSse = 1u << 2, CpuSse2 = 1u << 3, CpuSse3 = 1u << 4, CpuSsse3 = 1u << 5,
    CpuSse41 = 1u << 6, CpuAvx = 1u << 7, CpuAlways = 1u << 9, CpuF16c = 1u << 10,
};
uint32_t cpuFeatures();
// Whether the processor and the operating system support AVX2, which kernels with an AVX2 form
// check before choosing it (the feature word above has no bit for it).
bool processorHasAvx2();
// Builds the feature word from CPUID leaf 1's ECX and EDX and the XCR0 register (0 when unreadable).
uint32_t cpuFeatureWord(uint32_t ecx, uint32_t edx, uint64_t xcr0);

// Number of physical cores usable by this process (at least 1). Reads the processor topology of the
// operating system; falls back to the number of processors in the affinity mask.
uint32_t physicalCoreCount();
// A number for the calling thread, never 0, different for every thread alive at once.
uint64_t currentThreadId();

// Floating-point control (MXCSR) of the calling thread.
uint32_t readMxcsr();
void writeMxcsr(uint32_t value);

}  // namespace morva
