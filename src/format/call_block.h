// What package routines see: the Microsoft x64 convention they are called with (RCX = constant
// pool, RDX = call block, 32 bytes of home space and a 16-byte aligned stack at the call, XMM6..XMM15
// and the non-volatile general registers preserved by the callee), and the records they read and
// write by byte offset (CallBlock, VariableArea, InputImageView).
#pragma once
#include <cstddef>
#include <cstdint>

namespace morva {

struct ImageBuffer;

// noexcept because it is true (package code has no unwind information, so no C++ exception can pass
// through it) and because it keeps the compiler from ending a basic block at every call: GCC 12
// mis-addresses stack slots after a call that may throw when the caller's frame is realigned and the
// call's home space is pushed around it.
using PackageRoutine = void(__attribute__((ms_abi)) *)(const void* constantPool, void* callBlock) noexcept;

// Where a routine finds its data and leaves its result. Offsets are fixed: code reads them directly.
struct alignas(16) CallBlock {
    const void* constants;  // +0x00 the package's constant data, 16-byte aligned
    void* variables;        // +0x08 the VariableArea of this call path
    uint32_t auxWord;       // +0x10 second result of some routines; a pattern element's seed on entry
    uint32_t unused14;      // +0x14
    uint64_t reserved;      // +0x18 cleared before each node decode, never read by the engine
    alignas(16) uint8_t result[64];  // +0x20 lane 0 for a scalar, lanes 0..3 for vectors, 16 floats for blocks
};
static_assert(offsetof(CallBlock, constants) == 0x00);
static_assert(offsetof(CallBlock, variables) == 0x08);
static_assert(offsetof(CallBlock, auxWord) == 0x10);
static_assert(offsetof(CallBlock, reserved) == 0x18);
static_assert(offsetof(CallBlock, result) == 0x20);
static_assert(sizeof(CallBlock) == 0x60);

// VariableArea: a 64-byte header of 16 slots followed by the package's variable slots, addressed in
// 4-byte slots (slot s at byte 4 s).
enum VariableSlot : uint32_t {
    SlotReserved0 = 0,
    SlotWidth = 1,       // float: output width of the node being decoded
    SlotHeight = 2,      // float: output height
    SlotLog2Width = 3,   // float
    SlotLog2Height = 4,  // float
    SlotPixelX = 8,      // float: x of the pixel centre in [0, 1); pattern square centre x
    SlotPixelY = 9,      // float: y of the pixel centre; pattern square centre y
    SlotRepeat = 10,     // float: repeat index of a pattern element
    SlotSide = 11,       // float: side of the current pattern square
    SlotLevel = 12,      // float: level of the current pattern element
    SlotDepth = 13,      // int32: depth of the current pattern element
    SlotImageViews = 14, // 64-bit pointer (slots 14..15) to the InputImageView array of a per-pixel node
    SlotFirstPackage = 16,
};
constexpr uint32_t kVariableHeaderBytes = 64;
constexpr uint32_t kVariableHeaderSlots = 16;

// Bytes of a VariableArea with n package slots: 4 n + 256 (the header plus room routines may use).
inline size_t variableAreaBytes(uint32_t packageSlots) { return size_t(packageSlots) * 4 + 256; }

// Writes the header of a fresh area as a handle starts it: slot 0 = 0, slots 1, 2 = 1.0, slots 3, 4 = 0,
// the view pointer (bytes 56..63) null; other header slots are zeroed too. Then copies `initialSize`
// bytes of initial values to byte 64 (the caller guarantees they fit).
void initVariableArea(void* area, const void* initialValues, size_t initialSize);

// Publishes a node's size before its later parameters are evaluated: slots 1..4 from the nibbles of
// sizeByte (log2 width high, log2 height low).
void publishNodeSize(void* area, uint8_t sizeByte);

// One per input image of a per-pixel node; package code samples through it by byte offset.
struct alignas(16) InputImageView {
    const uint8_t* data;   // +0x00 tiled pixel bytes
    const ImageBuffer* image;  // +0x08
    float width;           // +0x10
    float height;          // +0x14
    uint8_t unused18[8];   // +0x18
    uint32_t widthMask;    // +0x20 width - 1
    uint32_t heightMask;   // +0x24 height - 1
    uint32_t widthMask2;   // +0x28 width - 1 again
    uint32_t heightMask2;  // +0x2C height - 1 again
    uint32_t log2Width;    // +0x30
    uint32_t zero;         // +0x34
    uint8_t unused38[8];   // +0x38
};
static_assert(offsetof(InputImageView, data) == 0x00);
static_assert(offsetof(InputImageView, image) == 0x08);
static_assert(offsetof(InputImageView, width) == 0x10);
static_assert(offsetof(InputImageView, height) == 0x14);
static_assert(offsetof(InputImageView, widthMask) == 0x20);
static_assert(offsetof(InputImageView, heightMask) == 0x24);
static_assert(offsetof(InputImageView, widthMask2) == 0x28);
static_assert(offsetof(InputImageView, heightMask2) == 0x2C);
static_assert(offsetof(InputImageView, log2Width) == 0x30);
static_assert(offsetof(InputImageView, zero) == 0x34);
static_assert(sizeof(InputImageView) == 64);

}  // namespace morva
