// Test support: writes package bytes field by field, so tests can make small packages (and break
// them on purpose) without the package compiler.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace morva::test {

struct PackageBuilder {
    struct Output { uint32_t id; uint16_t formatWord; uint8_t flags; uint32_t node; };
    struct Input { uint32_t type; uint16_t slot; uint32_t id; std::vector<uint32_t> dependents; bool all = false; };

    uint16_t headerWord = 0x4C89;
    uint8_t platform = 1, cpuLevel = 0, log2Slots = 4;
    uint16_t target = 3;
    std::vector<Output> outputs;
    std::vector<std::vector<uint8_t>> nodes;
    std::vector<Input> inputs;
    std::vector<uint8_t> initialValues, code, constants;
    uint32_t constantsMisalign = 0;      // extra bytes placed before the constants (0 keeps them 16-aligned)
    int64_t inputReferenceCount = -1;    // -1: computed by the caller through refs()

    // A node record: type byte, size byte, format byte, then the given bytes.
    static std::vector<uint8_t> node(uint8_t type, uint8_t size, uint8_t format, std::vector<uint8_t> rest = {}) {
        std::vector<uint8_t> r = {type, size, format};
        r.insert(r.end(), rest.begin(), rest.end());
        return r;
    }
    static void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
        if (b.size() < at + 4) b.resize(at + 4);
        memcpy(b.data() + at, &v, 4);
    }

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b;
        auto u8 = [&](uint8_t v) { b.push_back(v); };
        auto u16 = [&](uint16_t v) { u8(uint8_t(v)); u8(uint8_t(v >> 8)); };
        auto u32 = [&](uint32_t v) { u16(uint16_t(v)); u16(uint16_t(v >> 16)); };
        auto align16 = [&] { while (b.size() % 16) u8(0); };
        u16(headerWord);
        u16(uint16_t(outputs.size()));
        for (const Output& o : outputs) { u32(o.id); u16(o.formatWord); u8(o.flags); u8(0); u32(o.node); }
        u32(uint32_t(nodes.size()));
        size_t nodeOffsetsAt = b.size();
        for (size_t i = 0; i < nodes.size(); ++i) u32(0);
        size_t trailerAt = b.size();
        b.resize(b.size() + 36);
        for (const Input& in : inputs) {
            u16(uint16_t((in.type << 12) | (in.all ? 0xFFF : in.dependents.size())));
            u16(in.slot);
            u32(in.id);
            if (!in.all) for (uint32_t d : in.dependents) u32(d);
        }
        align16();
        uint32_t initialAt = uint32_t(b.size());
        b.insert(b.end(), initialValues.begin(), initialValues.end());
        align16();
        uint32_t codeAt = uint32_t(b.size());
        b.insert(b.end(), code.begin(), code.end());
        align16();
        for (uint32_t i = 0; i < constantsMisalign; ++i) u8(0);
        uint32_t constantsAt = uint32_t(b.size());
        b.insert(b.end(), constants.begin(), constants.end());
        align16();
        for (size_t i = 0; i < nodes.size(); ++i) {
            put32(b, nodeOffsetsAt + 4 * i, uint32_t(b.size()));
            b.insert(b.end(), nodes[i].begin(), nodes[i].end());
            align16();
        }
        uint8_t* t = b.data() + trailerAt;
        t[0] = platform;
        t[1] = cpuLevel;
        memcpy(t + 2, &target, 2);
        uint32_t words[7] = {uint32_t(initialValues.size()), initialAt, uint32_t(code.size()), codeAt,
                             uint32_t(constants.size()), constantsAt,
                             uint32_t(inputReferenceCount < 0 ? 64 : inputReferenceCount)};
        memcpy(t + 4, words, sizeof words);
        t[32] = log2Slots;
        uint16_t ic = uint16_t(inputs.size());
        memcpy(t + 34, &ic, 2);
        return b;
    }
};

// Package bytes in a 16-byte aligned heap block (optionally shifted by `offset` bytes).
struct AlignedBytes {
    uint8_t* base = nullptr;
    uint8_t* data = nullptr;
    size_t size = 0;
    explicit AlignedBytes(const std::vector<uint8_t>& b, size_t offset = 0) : size(b.size()) {
        // Exactly as many bytes as the package holds, so a read past its end is caught.
        void* p = nullptr;
        if (posix_memalign(&p, 16, b.size() + offset ? b.size() + offset : 1) != 0) abort();
        base = static_cast<uint8_t*>(p);
        data = base + offset;
        if (!b.empty()) memcpy(data, b.data(), b.size());
    }
    ~AlignedBytes() { free(base); }
    AlignedBytes(const AlignedBytes&) = delete;
    AlignedBytes& operator=(const AlignedBytes&) = delete;
};

}  // namespace morva::test
