// Runs compiled routines the way the engine does: bytes copied to executable pages, called through
// callPackageCode with a CodeState, a VariableArea and the package constants. A guard thunk around
// the call checks that the routine kept every register the Microsoft convention says it must.
#pragma once
#include <xbyak/xbyak.h>

#include <cstring>
#include <vector>

#include "expr/compiler.h"
#include "params/code_call.h"
#include "platform/platform.h"

namespace morva::authoring::testing {

struct LoadedRoutine {
    ExecPages pages{};
    std::vector<uint32_t> constants;  // 16-byte aligned copy of the package constants
    uint32_t* alignedConstants = nullptr;
    LoadedRoutine() = default;
    LoadedRoutine(const LoadedRoutine&) = delete;
    ~LoadedRoutine() { if (pages.base) execPagesRelease(pages); }
};

// Bit i of the mask: register i of {rbx, rbp, rsi, rdi, r12..r15, xmm6..xmm15, rsp} came back changed.
struct GuardThunk : Xbyak::CodeGenerator {
    uint32_t mismatch = 0;
    explicit GuardThunk(const void* routine) : Xbyak::CodeGenerator(4096) {
        using namespace Xbyak;
        using namespace Xbyak::util;
        const Reg64 saved[8] = {rbx, rbp, rsi, rdi, r12, r13, r14, r15};
        for (const Reg64& r : saved) push(r);
        // entry rsp = 8 mod 16; after 8 pushes still 8; 8 + 32 home + 160 xmm + 16 (rsp, rdx) keeps 16-alignment
        sub(rsp, 8 + 32 + 160 + 16);
        for (int i = 0; i < 10; ++i) movups(ptr[rsp + 32 + 16 * i], Xmm(6 + i));
        mov(ptr[rsp + 32 + 160], rdx);
        for (int i = 0; i < 8; ++i) mov(saved[i], 0x1111111111111111ull * uint64_t(i + 1));
        for (int i = 0; i < 10; ++i) {
            mov(rax, 0x0101010101010101ull * uint64_t(0x20 + i));
            movq(Xmm(6 + i), rax);
            pshufd(Xmm(6 + i), Xmm(6 + i), 0x44);
        }
        mov(ptr[rsp + 32 + 168], rsp);
        mov(rax, uint64_t(routine));
        call(rax);
        xor_(r10d, r10d);
        for (int i = 0; i < 8; ++i) {
            mov(rax, 0x1111111111111111ull * uint64_t(i + 1));
            cmp(saved[i], rax);
            Label ok;
            je(ok);
            or_(r10d, 1u << i);
            L(ok);
        }
        for (int i = 0; i < 10; ++i) {
            mov(rax, 0x0101010101010101ull * uint64_t(0x20 + i));
            movq(xmm0, rax);
            pshufd(xmm0, xmm0, 0x44);
            pcmpeqd(xmm0, Xmm(6 + i));
            pmovmskb(eax, xmm0);
            Label ok;
            cmp(eax, 0xFFFF);
            je(ok);
            or_(r10d, 1u << (8 + i));
            L(ok);
        }
        {
            Label ok;
            cmp(rsp, ptr[rsp + 32 + 168]);
            je(ok);
            or_(r10d, 1u << 18);
            L(ok);
        }
        mov(rax, uint64_t(&mismatch));
        mov(dword[rax], r10d);
        for (int i = 0; i < 10; ++i) movups(Xmm(6 + i), ptr[rsp + 32 + 16 * i]);
        add(rsp, 8 + 32 + 160 + 16);
        for (int i = 7; i >= 0; --i) pop(saved[i]);
        ret();
        ready();
    }
};

// A VariableArea with 64 package slots and room for image views.
struct TestArea {
    alignas(64) uint8_t bytes[64 * 4 + 256] = {};
    TestArea() { initVariableArea(bytes, nullptr, 0); }
    void setF(uint32_t slot, float v) { std::memcpy(bytes + 4 * slot, &v, 4); }
    void setI(uint32_t slot, int32_t v) { std::memcpy(bytes + 4 * slot, &v, 4); }
    void setViews(const InputImageView* v) { std::memcpy(bytes + 4 * SlotImageViews, &v, 8); }
};

inline void loadRoutine(LoadedRoutine& out, const CompiledRoutine& r, const ConstantTable& constants) {
    if (!execPagesCreate(out.pages, r.code.data(), r.code.size())) throw std::runtime_error("no executable pages");
    out.constants.assign(constants.rows().size() * 4 + 4, 0);
    uintptr_t p = reinterpret_cast<uintptr_t>(out.constants.data());
    out.alignedConstants = reinterpret_cast<uint32_t*>((p + 15) & ~uintptr_t(15));
    for (size_t i = 0; i < constants.rows().size(); ++i)
        std::memcpy(out.alignedConstants + 4 * i, constants.rows()[i].data(), 16);
}

// Calls the routine through the engine's call path; returns the 16 result bytes. `guard` set: the
// call goes through the guard thunk instead, and *mismatch receives its mask.
inline void runRoutine(const LoadedRoutine& lr, TestArea& area, uint8_t out[16], uint32_t* mismatch = nullptr,
                       uint32_t seed = 0) {
    CodeState state;
    CodePackageView view{};
    const uint8_t* base = static_cast<const uint8_t*>(lr.pages.base);
    if (mismatch) {
        GuardThunk thunk(base);
        initCodeState(state, view, thunk.getCode(), uint32_t(thunk.getSize()), lr.alignedConstants, area.bytes);
        state.call.auxWord = seed;
        callPackageCode(state, 0);
        *mismatch = thunk.mismatch;
    } else {
        initCodeState(state, view, base, uint32_t(lr.pages.size), lr.alignedConstants, area.bytes);
        state.call.auxWord = seed;
        callPackageCode(state, 0);
    }
    std::memcpy(out, state.call.result, 16);
}

}  // namespace morva::authoring::testing
