// What every fuzz target does as a host: one context for the whole run, host memory from a ledger
// that refuses absurd requests, inputs copied into exactly sized blocks (so a read past their end is
// caught), and a render of every output whose level-0 bytes are all read back.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morva/morva.h"

namespace morva::fuzz {

// Host memory. A single request above 256 MiB, or more than 1 GiB in all, is refused as a host with
// limited memory would; the engine must answer with a code or a zero image, never a crash.
inline std::atomic<uint64_t>& hostBytesInUse() {
    static std::atomic<uint64_t> bytes{0};
    return bytes;
}
constexpr uint64_t kMaxHostRequest = 256ull << 20;
constexpr uint64_t kMaxHostTotal = 1ull << 30;

// The request's size and the block's start live just in front of the pointer handed out.
struct HostBlockTag { size_t size; size_t front; };
inline void* hostAllocate(size_t size, size_t alignment) {
    if (alignment < 16) alignment = 16;
    if (alignment & (alignment - 1)) return nullptr;
    if (size > kMaxHostRequest || hostBytesInUse().load() + size > kMaxHostTotal) return nullptr;
    const size_t front = alignment >= sizeof(HostBlockTag) ? alignment : sizeof(HostBlockTag);
    void* p = nullptr;
    if (posix_memalign(&p, alignment, front + (size ? size : 1)) != 0) return nullptr;
    uint8_t* user = static_cast<uint8_t*>(p) + front;
    HostBlockTag tag{size, front};
    memcpy(user - sizeof tag, &tag, sizeof tag);
    hostBytesInUse() += size;
    return user;
}
inline void hostRelease(void* p) {
    if (!p) return;
    uint8_t* user = static_cast<uint8_t*>(p);
    HostBlockTag tag;
    memcpy(&tag, user - sizeof tag, sizeof tag);
    hostBytesInUse() -= tag.size;
    free(user - tag.front);
}

// One context for every input of the run (workers are started once), with the ledger installed.
inline MorvaContext* context() {
    static MorvaContext* ctx = [] {
        MorvaContext* c = nullptr;
        if (morvaContextInit(&c) != MorvaSuccess) abort();
        morvaContextSetCallback(c, MorvaCallbackAllocate, reinterpret_cast<void*>(&hostAllocate));
        morvaContextSetCallback(c, MorvaCallbackRelease, reinterpret_cast<void*>(&hostRelease));
        return c;
    }();
    return ctx;
}

// Bytes in a 16-byte aligned heap block of exactly `size` bytes: the first `copied` (at most `size`)
// from `from`, the rest zero.
struct Block {
    uint8_t* data = nullptr;
    size_t size = 0;
    Block(const void* from, size_t copied, size_t size_) : size(size_) {
        void* p = nullptr;
        if (posix_memalign(&p, 16, size ? size : 1) != 0) abort();
        data = static_cast<uint8_t*>(p);
        if (size) memset(data, 0, size);
        if (copied > size) copied = size;
        if (copied) memcpy(data, from, copied);
    }
    Block(const void* from, size_t size_) : Block(from, size_, size_) {}
    explicit Block(const std::vector<uint8_t>& b) : Block(b.data(), b.size()) {}
    ~Block() { free(data); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
};

// Hard resources every fuzzed handle gets: a modest image memory budget.
inline const MorvaHardResources* fuzzHard() {
    static MorvaHardResources hard = [] {
        MorvaHardResources r{};
        r.imageMemoryBudget = 64ull << 20;
        r.secondaryBudget = 64ull << 20;
        return r;
    }();
    return &hard;
}

// Bytes of level 0 of a finished output, as a host computes them from the result record: rows of
// 4 x 4 blocks for the block-compressed codes, rows of pixels otherwise (unknown codes are RGBA8).
inline size_t levelZeroBytes(const MorvaOutputResult& r) {
    const uint32_t w = r.width ? r.width : 65536u, h = r.height ? r.height : 65536u;
    uint32_t unit = 4;
    bool blocks = false;
    switch (r.outputFormat & ~0x20u) {
    case 1: case 25: unit = 8; blocks = true; break;
    case 5: case 9: case 13: case 17: case 21: unit = 16; blocks = true; break;
    case 12: unit = 1; break;
    case 28: case 92: unit = 2; break;
    case 76: unit = 4; break;
    case 16: case 80: unit = 8; break;
    case 64: unit = 16; break;
    default: unit = 4; break;
    }
    if (blocks) return size_t((w + 3) / 4) * ((h + 3) / 4) * unit;
    return size_t(w) * h * unit;
}

// Reads every byte a host would read of the result, so a buffer shorter than its record says is caught.
inline void consume(const MorvaOutputResult& r) {
    const uint8_t* p = static_cast<const uint8_t*>(r.buffer);
    size_t n = levelZeroBytes(r);
    uint8_t acc = 0;
    for (size_t i = 0; i < n; ++i) acc ^= p[i];
    __asm__ volatile("" : : "r"(acc));
}

// Asks for every output, runs the render loop on this thread and takes what it made.
inline void renderAll(MorvaHandle* h) {
    MorvaPackageDesc d{};
    if (morvaHandleGetDesc(h, &d) != MorvaSuccess || d.outputCount == 0) return;
    if (morvaHandlePushOutputs(h, 0, nullptr, 0, nullptr) != MorvaSuccess) return;
    if (morvaHandleStart(h, 0) != MorvaSuccess) return;
    for (uint32_t i = 0; i < d.outputCount; ++i) {
        MorvaOutputResult r{};
        if (morvaHandleGetOutputs(h, 0, i, 1, &r) != MorvaSuccess || !r.buffer) continue;
        consume(r);
        morvaContextTextureRelease(context(), &r);
    }
}

// Every descriptor of a loaded handle.
inline void readDescriptors(MorvaHandle* h) {
    MorvaPackageDesc pd{};
    if (morvaHandleGetDesc(h, &pd) != MorvaSuccess) abort();
    for (uint32_t i = 0; i < pd.outputCount; ++i) {
        MorvaOutputDesc od;
        if (morvaHandleGetOutputDesc(h, i, &od) != MorvaSuccess) abort();
    }
    for (uint32_t i = 0; i < pd.inputCount; ++i) {
        MorvaInputDesc id;
        MorvaInputImageDesc im;
        if (morvaHandleGetInputDesc(h, i, &id) != MorvaSuccess) abort();
        morvaHandleGetInputImageDesc(h, i, &im);
    }
}

// Little-endian reads from the fuzzer's bytes, zero past the end.
struct Bytes {
    const uint8_t* at;
    size_t left;
    uint8_t u8() {
        if (!left) return 0;
        --left;
        return *at++;
    }
    uint16_t u16() { return uint16_t(u8() | (u8() << 8)); }
    uint32_t u32() { return uint32_t(u16()) | (uint32_t(u16()) << 16); }
};

}  // namespace morva::fuzz
