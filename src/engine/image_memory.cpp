#include "engine/image_memory.h"

#include "engine/jobs.h"

namespace morva {

namespace {
const HostCallbacks kDefaultCallbacks{};
}

bool imageMemoryInit(ImageMemory& mem, const HostCallbacks* callbacks, EngineCore* core) {
    if (!callbacks) callbacks = &kDefaultCallbacks;
    for (auto& list : mem.freeLists) list = nullptr;
    mem.imageMemoryInUse = 0;
    mem.imageMemoryBudget = UnlimitedBudget;
    mem.secondaryInUse = 0;
    mem.secondaryBudget = UnlimitedBudget;
    mem.trimRunning = false;
    mem.callbacks = callbacks;
    mem.core = core;
    mem.hooks = ImageMemoryHooks{};
    return mem.lock.create();
}

void imageMemoryRelease(ImageMemory& mem) {
    freeCachedBlocks(mem);
    mem.lock.destroy();
}

void imageMemorySetBudgets(ImageMemory& mem, uint64_t budget, uint64_t secondary) {
    mem.imageMemoryBudget = budget ? budget : UnlimitedBudget;
    mem.secondaryBudget = secondary ? secondary : UnlimitedBudget;
}

uint32_t sizeClassFor(uint64_t bytes) {
    if (bytes == 0) return 1;
    uint32_t c = 0;
    while (c < SizeClassCount && (uint64_t(1) << c) < bytes) ++c;
    return c;
}

void* imageAlloc(ImageMemory& mem, uint64_t bytes) {
    uint32_t c = sizeClassFor(bytes);
    if (c >= SizeClassCount) return nullptr;
    ImageBlock* block;
    {
        MutexGuard g(mem.lock);
        block = mem.freeLists[c];
        if (block) mem.freeLists[c] = block->nextFree;
    }
    // The lock is not held here: making room releases images, which takes it again.
    if (!block) block = blockAlloc(mem, (uint64_t(1) << c) + ImageBlockHeaderBytes, c);
    if (!block) return nullptr;
    block->nextFree = nullptr;
    return reinterpret_cast<uint8_t*>(block) + ImageBlockHeaderBytes;
}

static uint64_t inUse(ImageMemory& mem) {
    MutexGuard g(mem.lock);
    return mem.imageMemoryInUse;
}

ImageBlock* blockAlloc(ImageMemory& mem, uint64_t size, uint32_t sizeClass) {
    if (inUse(mem) + size > mem.imageMemoryBudget) {
        uint64_t used = inUse(mem);
        uint64_t excess = used + size - mem.imageMemoryBudget;
        uint64_t goal = used > excess ? used - excess : 0;
        ImageMemoryHooks& h = mem.hooks;
        if (mem.core) retireFinished(*mem.core);
        freeCachedBlocks(mem);
        if (inUse(mem) > goal && !mem.trimRunning) {
            mem.trimRunning = true;
            bool pending = h.hasPendingRequests && h.hasPendingRequests(h.owner);
            if (pending || goal >= 4096) {
                if (h.trimCache) h.trimCache(h.owner, goal);
            } else {
                if (h.dropAllCached) h.dropAllCached(h.owner);
                freeCachedBlocks(mem);
            }
            mem.trimRunning = false;
        }
        if (inUse(mem) > goal && h.budgetExceeded) h.budgetExceeded(h.owner, 0);
    }
    auto* block = static_cast<ImageBlock*>(memAlloc(*mem.callbacks, size_t(size), 64));
    if (!block) return nullptr;
    block->nextFree = nullptr;
    block->sizeClass = sizeClass;
    block->blockSize = size;
    block->owner = &mem;
    MutexGuard g(mem.lock);
    mem.imageMemoryInUse += size;
    return block;
}

void imageFree(void* pixels) {
    ImageBlock* block = blockOf(pixels);
    ImageMemory& mem = *block->owner;
    MutexGuard g(mem.lock);
    block->nextFree = mem.freeLists[block->sizeClass];
    mem.freeLists[block->sizeClass] = block;
}

void freeCachedBlocks(ImageMemory& mem) {
    for (uint32_t c = 0; c < SizeClassCount; ++c) {
        for (;;) {
            ImageBlock* block;
            {
                MutexGuard g(mem.lock);
                block = mem.freeLists[c];
                if (!block) break;
                mem.freeLists[c] = block->nextFree;
                mem.imageMemoryInUse -= block->blockSize < mem.imageMemoryInUse ? block->blockSize
                                                                                 : mem.imageMemoryInUse;
            }
            memFree(*mem.callbacks, block);
        }
    }
}

void transferImageMemory(ImageMemory& dst, ImageMemory& src) {
    if (&dst == &src) return;
    // A fixed order of the two locks, whichever handle is which.
    Mutex& first = &dst < &src ? dst.lock : src.lock;
    Mutex& second = &dst < &src ? src.lock : dst.lock;
    MutexGuard a(first);
    MutexGuard b(second);
    dst.imageMemoryInUse = src.imageMemoryInUse;
    dst.secondaryInUse = src.secondaryInUse;
    src.imageMemoryInUse = 0;
    src.secondaryInUse = 0;
}

void adoptImageData(ImageMemory& mem, ImageBuffer* image) {
    if (!image || !image->ownsData || !image->data) return;
    blockOf(image->data)->owner = &mem;
}

}  // namespace morva
