// The package code interface: the constant table bit by bit, the record offsets routines depend on,
// and calls of emitted routines through the engine's call path.
#include <gtest/gtest.h>
#include <xbyak/xbyak.h>

#include <cstring>
#include <vector>

#include "engine/image.h"
#include "params/code_call.h"

namespace morva {
namespace {

struct PoolRow { uint32_t offset; uint32_t lane[4]; };
#define R4(off, v) {off, {v, v, v, v}}
// Written out from the published table, independently of the engine's copy.
const PoolRow kExpected[] = {
    R4(0x000, 0u), R4(0x010, 0u), R4(0x020, 0u), R4(0x030, 0xFFFFFFFFu), R4(0x040, 0x80000000u),
    R4(0x050, 0x3E800000u), R4(0x060, 0x3F000000u), R4(0x070, 0x3F800000u), R4(0x080, 0x40000000u),
    R4(0x090, 0x3EAAAAABu), R4(0x0A0, 0x3B808081u), R4(0x0B0, 0x37800080u), R4(0x0C0, 0x38000100u),
    {0x0D0, {0x3F000000u, 0x3E800000u, 0x3F000000u, 0x3E800000u}},
    R4(0x0E0, 0x3E22F983u), R4(0x0F0, 0x40C90FDBu), R4(0x100, 0x3FC90FDBu), R4(0x110, 0x42255DE7u),
    R4(0x120, 0x42A335E3u), R4(0x130, 0x4294463Du), R4(0x140, 0x3F805198u), R4(0x150, 0xBC4ADFF8u),
    R4(0x160, 0xBEB1D302u), R4(0x170, 0x3E1206C8u), R4(0x180, 0x3F317218u), R4(0x190, 0x3E75FDF0u),
    R4(0x1A0, 0x3D887360u), R4(0x1B0, 0xBFBFE521u), R4(0x1C0, 0x4080FA05u), R4(0x1D0, 0xC00510F5u),
    R4(0x1E0, 0x3F205522u), R4(0x1F0, 0xBDA0B7A8u), R4(0x200, 0x3F317218u), R4(0x210, 0x3FB8AA3Bu),
    R4(0x220, 0x807FFFFFu), R4(0x230, 0x7F800000u), R4(0x240, 0x33800000u),
    {0x250, {3u, 0u, 3u, 0u}}, {0x260, {0u, 15u, 0u, 15u}}, {0x270, {0xFFFFFFFCu, 0u, 0xFFFFFFFCu, 0u}},
    {0x280, {0u, 0xFFFFFFF0u, 0u, 0xFFFFFFF0u}},
    R4(0x290, 0x7FF8A3EDu), R4(0x2A0, 0x2AA01D31u), R4(0x2B0, 0x4937573Bu), R4(0x2C0, 0x0000C7C1u),
    R4(0x2D0, 0x4937573Bu), R4(0x2E0, 0x0000C7C1u), R4(0x2F0, 0x5AD7FCD1u), R4(0x300, 0x0000C72Du),
    R4(0x310, 0x3E1BD4C1u), R4(0x320, 0x0000C613u), R4(0x330, 0x4458B04Du), R4(0x340, 0x0000C4EBu),
    R4(0x350, 0x4A34F3F5u), R4(0x360, 0x0000C3D3u), R4(0x370, 0x5FBCF1A6u), R4(0x380, 0x0000C5D7u),
    R4(0x390, 0x0019660Du), R4(0x3A0, 0x3C6EF35Fu), R4(0x3B0, 0x5690FB9Du), R4(0x3C0, 0x0000C59Fu),
    R4(0x3D0, 0x70DCB7DCu), R4(0x3E0, 0x0000C3BFu), R4(0x3F0, 0x73049D1Bu), R4(0x400, 0x0000C39Du),
};
#undef R4

TEST(ConstantPool, EveryRowHasItsBits) {
    ASSERT_EQ(sizeof(kExpected) / sizeof(kExpected[0]), kConstantPoolRows);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&kConstantPool) % 16, 0u);
    for (const PoolRow& r : kExpected) {
        for (int l = 0; l < 4; ++l)
            EXPECT_EQ(constantPoolRow(r.offset)[l], r.lane[l]) << "row 0x" << std::hex << r.offset << " lane " << l;
    }
}

TEST(ConstantPool, NamedRowsHoldTheirValues) {
    auto f = [](uint32_t off) { float v; std::memcpy(&v, constantPoolRow(off), 4); return v; };
    EXPECT_EQ(f(PoolOne), 1.0f);
    EXPECT_EQ(f(PoolHalf), 0.5f);
    EXPECT_EQ(f(PoolInv255), 1.0f / 255.0f);
    EXPECT_FLOAT_EQ(f(PoolTwoPi), 6.2831853f);
    EXPECT_FLOAT_EQ(f(PoolLog2E), 1.4426950f);
    EXPECT_EQ(constantPoolRow(PoolLcgMul)[0], 1664525u);
    EXPECT_EQ(constantPoolRow(PoolLcgAdd)[0], 1013904223u);
}

TEST(VariableArea, HeaderAndPublishedSize) {
    alignas(16) uint8_t area[256 + 64];
    std::memset(area, 0xCD, sizeof area);
    const uint32_t init[2] = {0x11223344u, 0x55667788u};
    initVariableArea(area, init, sizeof init);
    float s[5];
    std::memcpy(s, area, sizeof s);
    EXPECT_EQ(s[0], 0.0f);
    EXPECT_EQ(s[1], 1.0f);
    EXPECT_EQ(s[2], 1.0f);
    EXPECT_EQ(s[3], 0.0f);
    EXPECT_EQ(s[4], 0.0f);
    uint64_t views;
    std::memcpy(&views, area + 56, 8);
    EXPECT_EQ(views, 0u);
    EXPECT_EQ(std::memcmp(area + 64, init, sizeof init), 0);
    EXPECT_EQ(area[72], 0xCD);  // nothing past the initial values is touched

    publishNodeSize(area, 0xA8);
    std::memcpy(s, area, sizeof s);
    EXPECT_EQ(s[1], 1024.0f);
    EXPECT_EQ(s[2], 256.0f);
    EXPECT_EQ(s[3], 10.0f);
    EXPECT_EQ(s[4], 8.0f);
}

TEST(InputImageView, FilledForAnImage) {
    InputImageView v;
    std::memset(&v, 0xEE, sizeof v);
    uint8_t pixels[4] = {};
    fillImageView(v, pixels, nullptr, 6, 4);
    EXPECT_EQ(v.data, pixels);
    EXPECT_EQ(v.width, 64.0f);
    EXPECT_EQ(v.height, 16.0f);
    EXPECT_EQ(v.widthMask, 63u);
    EXPECT_EQ(v.heightMask, 15u);
    EXPECT_EQ(v.widthMask2, 63u);
    EXPECT_EQ(v.heightMask2, 15u);
    EXPECT_EQ(v.log2Width, 6u);
    EXPECT_EQ(v.zero, 0u);
}

// Emits routines into an executable buffer and makes a CodeState over it.
struct RoutineFixture : ::testing::Test {
    Xbyak::CodeGenerator gen{4096};
    alignas(16) uint8_t variables[256 + 64] = {};
    alignas(16) float constants[8] = {3.0f, 5.0f, 7.0f, 9.0f, 0, 0, 0, 0};
    CodeState state;

    void finish() {
        gen.ready();
        CodePackageView view{};
        initCodeState(state, view, gen.getCode(), uint32_t(gen.getSize()), constants, variables);
        initVariableArea(variables, nullptr, 0);
    }
};

TEST_F(RoutineFixture, ReadsPoolVariablesAndConstantsAndWritesResult) {
    using namespace Xbyak::util;
    // result = (slot16 + pool 1.0, constants lane 1, slot 1, pool address low bits) as four lanes
    gen.mov(rax, ptr[rdx + 8]);
    gen.movss(xmm0, dword[rax + 64]);
    gen.addss(xmm0, dword[rcx + PoolOne]);
    gen.movss(dword[rdx + 0x20], xmm0);
    gen.mov(rax, ptr[rdx]);
    gen.movss(xmm1, dword[rax + 4]);
    gen.movss(dword[rdx + 0x24], xmm1);
    gen.mov(rax, ptr[rdx + 8]);
    gen.mov(eax, dword[rax + 4 * SlotWidth]);
    gen.mov(dword[rdx + 0x28], eax);
    gen.mov(dword[rdx + 0x10], 0xABCD);
    gen.ret();
    const uint32_t second = uint32_t(gen.getSize());
    // A second routine in the same section: result lane 0 = 42.0, proving offsets are honoured.
    gen.mov(eax, 0x42280000);
    gen.mov(dword[rdx + 0x20], eax);
    gen.ret();
    finish();

    const float v = 2.5f;
    std::memcpy(variables + 64, &v, 4);
    ASSERT_TRUE(callPackageCode(state, 0));
    EXPECT_EQ(resultLane(state, 0), 3.5f);
    EXPECT_EQ(resultLane(state, 1), 5.0f);
    EXPECT_EQ(resultLane(state, 2), 1.0f);
    EXPECT_EQ(state.call.auxWord, 0xABCDu);
    ASSERT_TRUE(callPackageCode(state, second));
    EXPECT_EQ(resultLane(state, 0), 42.0f);
}

TEST_F(RoutineFixture, StackIsAlignedWithHomeSpaceAtEntry) {
    using namespace Xbyak::util;
    // At entry the return address sits on a 16-byte aligned stack: rsp mod 16 == 8. The 32 bytes
    // above the return address are the caller's home space, ours to overwrite.
    gen.mov(rax, rsp);
    gen.and_(eax, 15);
    gen.mov(dword[rdx + 0x20], eax);
    gen.mov(qword[rsp + 8], rcx);
    gen.mov(qword[rsp + 16], rcx);
    gen.mov(qword[rsp + 24], rcx);
    gen.mov(qword[rsp + 32], rcx);
    // Clobber every register the convention lets a routine clobber.
    gen.mov(r8, rdx);
    gen.xor_(ecx, ecx);
    gen.xor_(edx, edx);
    gen.xor_(r9d, r9d);
    gen.xor_(r10d, r10d);
    gen.xor_(r11d, r11d);
    for (int i = 0; i < 6; ++i) gen.pxor(Xbyak::Xmm(i), Xbyak::Xmm(i));
    gen.mov(dword[r8 + 0x24], 7);
    gen.ret();
    finish();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(callPackageCode(state, 0));
        EXPECT_EQ(resultWord(state, 0), 8u);
        EXPECT_EQ(resultWord(state, 1), 7u);
    }
}

TEST_F(RoutineFixture, OffsetsOutsideTheCodeAreRefused) {
    gen.ret();
    finish();
    EXPECT_TRUE(callPackageCode(state, 0));
    EXPECT_FALSE(callPackageCode(state, 1));
    EXPECT_FALSE(callPackageCode(state, 0xFFFFFFFFu));
    CodeState none;
    CodePackageView view{};
    initCodeState(none, view, nullptr, 100, nullptr, variables);
    EXPECT_FALSE(callPackageCode(none, 0));
}

}  // namespace
}  // namespace morva
