#include <gtest/gtest.h>

#include <atomic>

#include "platform/platform.h"

using namespace morva;

TEST(Semaphore, ReleaseBeyondMaximumFails) {
    Semaphore s;
    ASSERT_TRUE(s.create(0, 1));
    EXPECT_TRUE(s.release());
    EXPECT_FALSE(s.release());
    s.wait();
    EXPECT_TRUE(s.release());
    EXPECT_TRUE(s.waitFor(0));
    EXPECT_FALSE(s.waitFor(1000));
    s.destroy();
}

TEST(Semaphore, SignalAndWaitLosesNoRelease) {
    // The waiter holds `lock` while deciding to wait; the releaser needs `lock` before it releases,
    // so it can only release after signalAndWait has let go of the lock.
    struct Shared {
        Mutex lock;
        Semaphore sem;
        std::atomic<int> rounds{0};
    } sh;
    ASSERT_TRUE(sh.lock.create());
    ASSERT_TRUE(sh.sem.create(0, 1));
    Thread t{};
    auto releaser = [](void* p) -> void* {
        auto* s = static_cast<Shared*>(p);
        for (int i = 0; i < 200; ++i) {
            while (s->rounds.load() == i) {}
            s->lock.lock();
            s->sem.release();
            s->lock.unlock();
        }
        return nullptr;
    };
    ASSERT_TRUE(t.start(releaser, &sh));
    for (int i = 0; i < 200; ++i) {
        sh.lock.lock();
        sh.rounds.store(i + 1);
        signalAndWait(sh.lock, sh.sem);
    }
    t.join();
    sh.sem.destroy();
    sh.lock.destroy();
}

TEST(ExecPages, RunsCopiedCode) {
    const uint8_t code[] = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};  // mov eax, 42; ret
    ExecPages pages;
    ASSERT_TRUE(execPagesCreate(pages, code, sizeof code));
    auto fn = reinterpret_cast<int (*)()>(pages.base);
    EXPECT_EQ(fn(), 42);
    execPagesRelease(pages);
    EXPECT_EQ(pages.base, nullptr);
    ExecPages none;
    EXPECT_TRUE(execPagesCreate(none, code, 0));
    EXPECT_EQ(none.base, nullptr);
}

TEST(Processor, FeatureWordBits) {
    struct Case { uint32_t ecx, edx; uint64_t xcr0; uint32_t want; };
    const Case cases[] = {
        {0, 0, 0, CpuAlways},
        {0, 1u << 26, 0, CpuAlways | CpuSse2},
        {1u << 0 | 1u << 19, 1u << 23 | 1u << 25, 0, CpuAlways | CpuSse3 | CpuSse41 | CpuMmx | CpuSse},
        {1u << 28 | 1u << 27, 0, 6, CpuAlways | CpuAvx},
        {1u << 28 | 1u << 27, 0, 1, CpuAlways},  // state not enabled by the system
        {1u << 28, 0, 6, CpuAlways},            // no OSXSAVE
        {1u << 29, 0, 0, CpuAlways | CpuF16c},
    };
    for (const Case& c : cases) EXPECT_EQ(cpuFeatureWord(c.ecx, c.edx, c.xcr0), c.want);
    EXPECT_NE(cpuFeatures() & CpuSse2, 0u);
    EXPECT_EQ(cpuFeatures(), cpuFeatures());
}

TEST(Processor, CoreCountAtLeastOne) { EXPECT_GE(physicalCoreCount(), 1u); }
