// The constant table handed to every package routine as its first argument. Package code addresses
// rows by byte offset, so both the layout and every bit pattern are fixed: routines compiled against
// this table read it with aligned 16-byte loads.
#pragma once
#include <cstdint>

namespace morva {

constexpr uint32_t kConstantPoolRows = 65;
constexpr uint32_t kConstantPoolBytes = kConstantPoolRows * 16;

// 65 rows of four 32-bit lanes, 16-byte aligned, read-only and shared by every thread.
struct alignas(16) ConstantPool {
    uint32_t row[kConstantPoolRows][4];
};
static_assert(sizeof(ConstantPool) == kConstantPoolBytes);

extern const ConstantPool kConstantPool;

// Byte offsets of the rows the package compiler refers to by name.
enum ConstantOffset : uint32_t {
    PoolZero = 0x000, PoolAllOnes = 0x030, PoolSignBit = 0x040, PoolQuarter = 0x050, PoolHalf = 0x060,
    PoolOne = 0x070, PoolTwo = 0x080, PoolThird = 0x090, PoolInv255 = 0x0A0, PoolInv65535 = 0x0B0,
    PoolInv32767 = 0x0C0, PoolHalfQuarter = 0x0D0, PoolInvTwoPi = 0x0E0, PoolTwoPi = 0x0F0,
    PoolHalfPi = 0x100, PoolSin3 = 0x110, PoolSin5 = 0x120, PoolSin7 = 0x130, PoolPolyA = 0x140,
    PoolPolyB = 0x150, PoolPolyC = 0x160, PoolPolyD = 0x170, PoolLn2 = 0x180, PoolExp2C2 = 0x190,
    PoolExp2C3 = 0x1A0, PoolLog2C0 = 0x1B0, PoolLog2C1 = 0x1C0, PoolLog2C2 = 0x1D0, PoolLog2C3 = 0x1E0,
    PoolLog2C4 = 0x1F0, PoolLn2Again = 0x200, PoolLog2E = 0x210, PoolSignMantissa = 0x220,
    PoolExponentMask = 0x230, PoolTwoPowMinus24 = 0x240, PoolHashMul1 = 0x2B0, PoolHashAdd1 = 0x2C0,
    PoolHashMul2 = 0x2F0, PoolHashAdd2 = 0x300, PoolLcgMul = 0x390, PoolLcgAdd = 0x3A0,
};

// The row at byte offset `offset` (a multiple of 16 below kConstantPoolBytes).
inline const uint32_t* constantPoolRow(uint32_t offset) { return kConstantPool.row[offset >> 4]; }

}  // namespace morva
