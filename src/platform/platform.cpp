#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <cpuid.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xmmintrin.h>

namespace morva {

bool Mutex::create() { return pthread_mutex_init(&m, nullptr) == 0; }
void Mutex::destroy() { pthread_mutex_destroy(&m); }

bool Semaphore::create(int32_t initial, int32_t maximumCount) {
    count = initial;
    maximum = maximumCount;
    if (pthread_mutex_init(&m, nullptr) != 0) return false;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(&cv, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0) {
        pthread_mutex_destroy(&m);
        return false;
    }
    return true;
}

void Semaphore::destroy() {
    pthread_cond_destroy(&cv);
    pthread_mutex_destroy(&m);
}

bool Semaphore::release(int32_t n) {
    pthread_mutex_lock(&m);
    bool ok = n > 0 && count <= maximum - n;
    if (ok) {
        count += n;
        if (n == 1) pthread_cond_signal(&cv);
        else pthread_cond_broadcast(&cv);
    }
    pthread_mutex_unlock(&m);
    return ok;
}

void Semaphore::wait() {
    pthread_mutex_lock(&m);
    while (count == 0) pthread_cond_wait(&cv, &m);
    --count;
    pthread_mutex_unlock(&m);
}

bool Semaphore::tryWait() {
    pthread_mutex_lock(&m);
    bool taken = count > 0;
    if (taken) --count;
    pthread_mutex_unlock(&m);
    return taken;
}

static timespec deadlineAfter(uint64_t microseconds) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    uint64_t ns = uint64_t(deadline.tv_nsec) + (microseconds % 1000000) * 1000;
    deadline.tv_sec += time_t(microseconds / 1000000 + ns / 1000000000);
    deadline.tv_nsec = long(ns % 1000000000);
    return deadline;
}

// Caller holds sem.m.
static bool takeBefore(Semaphore& sem, const timespec& deadline) {
    int rc = 0;
    while (sem.count == 0 && rc != ETIMEDOUT) rc = pthread_cond_timedwait(&sem.cv, &sem.m, &deadline);
    bool taken = sem.count > 0;
    if (taken) --sem.count;
    return taken;
}

bool Semaphore::waitFor(uint64_t microseconds) {
    timespec deadline = deadlineAfter(microseconds);
    pthread_mutex_lock(&m);
    bool taken = takeBefore(*this, deadline);
    pthread_mutex_unlock(&m);
    return taken;
}

void signalAndWait(Mutex& held, Semaphore& sem) {
    // Taking the semaphore's own lock before letting go of `held` closes the window in which a
    // release could slip between the two steps.
    pthread_mutex_lock(&sem.m);
    held.unlock();
    while (sem.count == 0) pthread_cond_wait(&sem.cv, &sem.m);
    --sem.count;
    pthread_mutex_unlock(&sem.m);
}

bool signalAndWaitFor(Mutex& held, Semaphore& sem, uint64_t microseconds) {
    timespec deadline = deadlineAfter(microseconds);
    pthread_mutex_lock(&sem.m);
    held.unlock();
    bool taken = takeBefore(sem, deadline);
    pthread_mutex_unlock(&sem.m);
    return taken;
}

bool Thread::start(void* (*fn)(void*), void* arg) {
    started = pthread_create(&t, nullptr, fn, arg) == 0;
    return started;
}

uint64_t currentThreadId() { return uint64_t(pthread_self()); }

void Thread::join() {
    if (started) pthread_join(t, nullptr);
    started = false;
}

bool execPagesCreate(ExecPages& pages, const void* code, size_t size) {
    pages.base = nullptr;
    pages.size = 0;
    if (size == 0) return true;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    memcpy(p, code, size);
    if (mprotect(p, size, PROT_READ | PROT_EXEC) != 0) {
        munmap(p, size);
        return false;
    }
    // x86 keeps instruction fetch coherent with stores; the builtin documents the intent.
    __builtin___clear_cache(static_cast<char*>(p), static_cast<char*>(p) + size);
    pages.base = p;
    pages.size = size;
    return true;
}

void execPagesRelease(ExecPages& pages) {
    if (pages.base) munmap(pages.base, pages.size);
    pages.base = nullptr;
    pages.size = 0;
}

uint64_t counterNow() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint64_t counterFrequency() { return 1000000000ull; }

uint32_t cpuFeatureWord(uint32_t ecx, uint32_t edx, uint64_t xcr0) {
    uint32_t w = CpuAlways;
    if (edx & (1u << 23)) w |= CpuMmx;
    if (edx & (1u << 25)) w |= CpuSse;
    if (edx & (1u << 26)) w |= CpuSse2;
    if (ecx & (1u << 0)) w |= CpuSse3;
    if (ecx & (1u << 9)) w |= CpuSsse3;
    if (ecx & (1u << 19)) w |= CpuSse41;
    if ((ecx & (1u << 28)) && (ecx & (1u << 27)) && (xcr0 & 6u)) w |= CpuAvx;
    if (ecx & (1u << 29)) w |= CpuF16c;
    return w;
}

uint32_t cpuFeatures() {
    static std::atomic<uint32_t> cached{0};
    uint32_t w = cached.load(std::memory_order_acquire);
    if (w) return w;
    unsigned a = 0, b = 0, c = 0, d = 0;
    __get_cpuid(1, &a, &b, &c, &d);
    uint64_t xcr0 = 0;
    if (c & (1u << 27)) {
        uint32_t lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        xcr0 = (uint64_t(hi) << 32) | lo;
    }
    w = cpuFeatureWord(c, d, xcr0);
    cached.store(w, std::memory_order_release);
    return w;
}

static bool readSysfsNumber(const char* path, long& out) {
    FILE* f = fopen(path, "r");
    if (!f) return false;
    bool ok = fscanf(f, "%ld", &out) == 1;
    fclose(f);
    return ok;
}

uint32_t physicalCoreCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    uint32_t logical = uint32_t(CPU_COUNT(&set));
    // Count distinct (package, core) pairs among the processors this process may run on.
    static constexpr int MaxPairs = 1024;
    long pairs[MaxPairs][2];
    int npairs = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && npairs < MaxPairs; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        char path[128];
        long pkg = 0, core = 0;
        snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/topology/physical_package_id", cpu);
        if (!readSysfsNumber(path, pkg)) return logical ? logical : 1;
        snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/topology/core_id", cpu);
        if (!readSysfsNumber(path, core)) return logical ? logical : 1;
        bool seen = false;
        for (int i = 0; i < npairs && !seen; ++i) seen = pairs[i][0] == pkg && pairs[i][1] == core;
        if (!seen) {
            pairs[npairs][0] = pkg;
            pairs[npairs][1] = core;
            ++npairs;
        }
    }
    if (npairs > 0) return uint32_t(npairs);
    return logical ? logical : 1;
}

uint32_t readMxcsr() { return _mm_getcsr(); }
void writeMxcsr(uint32_t value) { _mm_setcsr(value); }

bool processorHasAvx2() { return __builtin_cpu_supports("avx2"); }

void adviseHugePages(void* p, size_t size) {
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + HugePageBytes - 1) & ~(HugePageBytes - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(HugePageBytes - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace morva
