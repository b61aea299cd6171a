// Plain threads for the engine's benchmarks to measure against: n threads (the caller being one)
// woken together, each running its share of one piece of work, with no pool in between. Between
// rounds they look for the next one for 50 microseconds before sleeping, as the engine's workers do.
#pragma once
#include <emmintrin.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "engine/fpmode.h"
#include "platform/platform.h"

namespace morva::bench {

class ThreadCrew {
public:
    // share(i) runs share i of n; the caller runs share 0.
    ThreadCrew(uint32_t n, std::function<void(uint32_t)> share) : n_(n), share_(std::move(share)) {
        for (uint32_t i = 1; i < n_; ++i) threads_.emplace_back([this, i] { loop(i); });
    }
    ~ThreadCrew() {
        quit_.store(true);
        generation_.fetch_add(1);
        generation_.notify_all();
        for (auto& t : threads_) t.join();
    }
    ThreadCrew(const ThreadCrew&) = delete;
    ThreadCrew& operator=(const ThreadCrew&) = delete;

    // Seconds from the wake-up to the last share done.
    double run() {
        uint64_t t0 = counterNow();
        done_.store(0);
        generation_.fetch_add(1);
        generation_.notify_all();
        share_(0);
        while (done_.load() != n_ - 1) _mm_pause();
        return double(counterNow() - t0) / double(counterFrequency());
    }

private:
    void loop(uint32_t i) {
        KernelFpScope fp;
        uint32_t seen = 0;
        for (;;) {
            const uint64_t start = counterNow(), limit = counterFrequency() * 50 / 1000000;
            while (generation_.load() == seen && counterNow() - start < limit) _mm_pause();
            generation_.wait(seen);
            seen = generation_.load();
            if (quit_.load()) return;
            share_(i);
            done_.fetch_add(1);
        }
    }
    uint32_t n_;
    std::function<void(uint32_t)> share_;
    std::vector<std::thread> threads_;
    std::atomic<uint32_t> generation_{0}, done_{0};
    std::atomic<bool> quit_{false};
};

}  // namespace morva::bench
