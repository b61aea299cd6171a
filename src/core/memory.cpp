#include "core/memory.h"

#include <cstdlib>

#include "platform/platform.h"

namespace morva {

namespace {

// From 8 MiB: four huge pages or more.
constexpr size_t LargeBlockBytes = size_t(8) << 20;

}  // namespace

void* memAlloc(const HostCallbacks& cb, size_t size, size_t alignment) {
    if (alignment < 8) alignment = 8;
    if (auto fn = reinterpret_cast<AllocateFn>(cb.slot[SlotAllocate])) return fn(size, alignment);
    // Image-sized blocks start on a huge page, so all but their tail can be huge pages: a render on
    // every worker otherwise spends much of its time in page faults as it first writes new results.
    const bool large = size >= LargeBlockBytes;
    if (large && alignment < HugePageBytes) alignment = HugePageBytes;
    void* p = nullptr;
    if (posix_memalign(&p, alignment, size ? size : 1) != 0) return nullptr;
    if (large) adviseHugePages(p, size);
    return p;
}

void memFree(const HostCallbacks& cb, void* p) {
    if (auto fn = reinterpret_cast<ReleaseFn>(cb.slot[SlotRelease])) {
        fn(p);
        return;
    }
    free(p);
}

}  // namespace morva
