#include "core/memory.h"

#include <cstdlib>

namespace morva {

void* memAlloc(const HostCallbacks& cb, size_t size, size_t alignment) {
    if (alignment < 8) alignment = 8;
    if (auto fn = reinterpret_cast<AllocateFn>(cb.slot[SlotAllocate])) return fn(size, alignment);
    void* p = nullptr;
    if (posix_memalign(&p, alignment, size ? size : 1) != 0) return nullptr;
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
