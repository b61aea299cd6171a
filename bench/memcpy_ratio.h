// Speed against the memory limit: a kernel's time over the time memcpy takes to move the same bytes,
// measured alternately in the same binary so both see the same load on a shared machine.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace morva::bench {

// Best of `reps` runs of f, in seconds.
inline double secondsOf(const std::function<void()>& f, int reps = 5) {
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// memcpy seconds over kernel seconds for `moved` bytes (half read, half written): 1.0 runs at the
// speed of memory.
inline double ratioToMemcpy(const std::function<void()>& kernel, size_t moved) {
    size_t bytes = moved / 2;
    std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
    double bestKernel = 1e30, bestCopy = 1e30;
    for (int round = 0; round < 15; ++round) {
        bestKernel = std::min(bestKernel, secondsOf(kernel, 1));
        bestCopy = std::min(bestCopy, secondsOf([&] { memcpy(b.data(), a.data(), bytes); benchmark::ClobberMemory(); }, 1));
    }
    return bestCopy / bestKernel;
}

}  // namespace morva::bench
