// Test support for pattern scatter nodes: element trees assembled field by field, a package around
// one scatter node, and package routines that jump into host functions.
#pragma once
#include <xbyak/xbyak.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "format/call_block.h"
#include "support/package_builder.h"

namespace morva::pattern_test {

using morva::test::PackageBuilder;

// ---- element trees ----

// Elements in one blob appended to the node record; offsets are blob positions until placed.
struct Tree {
    std::vector<uint8_t> d = std::vector<uint8_t>(16, 0);  // nothing starts at 0
    std::vector<size_t> refs;                             // words holding blob positions
    uint32_t put(uint32_t w) {
        uint32_t at = uint32_t(d.size());
        for (int k = 0; k < 4; ++k) d.push_back(uint8_t(w >> (8 * k)));
        return at;
    }
    void ref(uint32_t w) {
        const uint32_t at = put(w);
        if (w) refs.push_back(at);
    }
    uint32_t head(uint8_t b0, uint8_t b2, uint8_t b3) {
        const uint32_t at = uint32_t(d.size());
        d.insert(d.end(), {b0, 0, b2, b3});
        return at;
    }
    // Quadrant: tag 0 default block, 1 stored block (w1 = blob position), 2 routine (w1 = code offset).
    uint32_t quad(uint8_t tag, uint32_t w1, uint8_t desc, uint8_t number, std::array<uint32_t, 4> c) {
        const uint32_t at = head(uint8_t(tag << 2), desc, number);
        if (tag == 1) ref(w1);
        else put(w1);
        for (uint32_t x : c) ref(x);
        return at;
    }
    uint32_t repeat(uint8_t count, uint32_t once, uint32_t repeated, int64_t routine = -1) {
        const uint32_t at = head(uint8_t((3 << 5) | (routine >= 0 ? 0x10 : 0)), 0, count);
        ref(once);
        ref(repeated);
        put(routine >= 0 ? uint32_t(routine) : 0);
        return at;
    }
    uint32_t sw(uint32_t ifFalse, uint32_t ifTrue, uint32_t routine) {
        const uint32_t at = head(1 << 5, 0, 0);
        ref(ifFalse);
        ref(ifTrue);
        put(routine);
        return at;
    }
    uint32_t select(uint32_t routine, std::vector<uint32_t> children) {
        const uint32_t at = head(2 << 5, 0, uint8_t(children.size()));
        put(routine);
        for (uint32_t c : children) ref(c);
        return at;
    }
    uint32_t block(const float* b) {
        while (d.size() % 16) d.push_back(0);
        const uint32_t at = uint32_t(d.size());
        const auto* p = reinterpret_cast<const uint8_t*>(b);
        d.insert(d.end(), p, p + 64);
        return at;
    }
};

inline void putWord(std::vector<uint8_t>& r, uint32_t w) {
    for (int k = 0; k < 4; ++k) r.push_back(uint8_t(w >> (8 * k)));
}
inline uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

struct ScatterOptions {
    uint8_t type = 8;
    uint8_t size = 0x44;
    uint8_t wrap = 0;
    float roughness = 0.0f;     // literal
    float intensity = 1.0f;     // literal
    float background = 0.0f;    // grey literal (type 8) or all four lanes (type 9)
    std::vector<std::vector<uint8_t>> before;  // nodes ahead of the scatter node
    std::vector<uint32_t> images;              // list B: node indices of pattern images
    std::vector<float> clip;                   // x_min, x_max, y_min, y_max: the clip window, on
    std::vector<uint32_t> listA;               // images routines may sample through views
    int64_t backgroundNode = -1;               // a node whose result is the background
};

// A package with one scatter node (output 0) whose tree is `t` with root `root` (blob position).
inline PackageBuilder scatterPackage(const ScatterOptions& s, const Tree& t, uint32_t root, const std::vector<uint8_t>& code,
                                     uint32_t copies = 1) {
    // One record with its tree blob appended; `base` is the record's package offset plus its length.
    auto record = [&](uint32_t base) {
        const uint8_t b4 = uint8_t((s.clip.size() == 4 ? 1 | (1 << 3) : 0) | (s.listA.empty() ? 0 : 2));
        const uint8_t bgMode = s.backgroundNode >= 0 ? 3 : 1;
        std::vector<uint8_t> r = {s.type, s.size, 0, uint8_t(s.wrap | (1 << 2) | (bgMode << 4) | (1 << 6)), b4, 0,
                                  uint8_t(s.images.size()), 0};
        putWord(r, root ? base + root : 0);
        if (!s.listA.empty()) {
            putWord(r, uint32_t(s.listA.size()));
            for (uint32_t n : s.listA) putWord(r, n);
        }
        for (uint32_t n : s.images) putWord(r, n);
        const uint32_t lanes = s.type == 9 ? 4 : 1;
        if (s.backgroundNode >= 0) putWord(r, uint32_t(s.backgroundNode));
        else
            for (uint32_t i = 0; i < lanes; ++i) putWord(r, bits(s.background));
        putWord(r, bits(s.roughness));
        putWord(r, bits(s.intensity));
        for (float f : s.clip) putWord(r, bits(f));
        while (r.size() % 16) r.push_back(0);
        const size_t head = r.size();
        std::vector<uint8_t> blob = t.d;
        for (size_t at : t.refs) {
            uint32_t v;
            memcpy(&v, blob.data() + at, 4);
            v += base;
            memcpy(blob.data() + at, &v, 4);
        }
        r.insert(r.end(), blob.begin(), blob.end());
        return std::make_pair(r, head);
    };
    PackageBuilder p;
    p.code = code;
    const uint32_t first = uint32_t(s.before.size());
    p.nodes = s.before;
    for (uint32_t c = 0; c < copies; ++c) {
        p.nodes.push_back(record(0).first);
        p.outputs.push_back({c, uint16_t(s.type == 9 ? (0 << 4) | 1 : (28 << 4) | 1), 0, first + c});
    }
    // Each record's place in the package, then its blob's offsets made absolute (sizes stay).
    const std::vector<uint8_t> bytes = p.bytes();
    for (uint32_t c = 0; c < copies; ++c) {
        uint32_t at;
        memcpy(&at, bytes.data() + 8 + 12 * copies + 4 * (first + c), 4);
        auto [rec, head] = record(0);
        p.nodes[first + c] = record(at + uint32_t(head)).first;
    }
    return p;
}

// ---- routines: jumps into host functions ----

using HostFn = void(__attribute__((ms_abi)) *)(const void*, void*) noexcept;

struct Routines : Xbyak::CodeGenerator {
    Routines() : Xbyak::CodeGenerator(4096) {}
    uint32_t at() const { return uint32_t(getSize()); }
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(getCode(), getCode() + getSize()); }
    uint32_t host(HostFn fn) {
        const uint32_t o = at();
        mov(rax, reinterpret_cast<size_t>(fn));
        jmp(rax);
        return o;
    }
    uint32_t scalar(float v) {
        const uint32_t o = at();
        mov(dword[rdx + 0x20], bits(v));
        ret();
        return o;
    }
};

}  // namespace morva::pattern_test
