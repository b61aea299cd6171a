// Machine code for lowered programs: one position-independent, branch-free routine per program,
// following the Microsoft x64 convention the engine calls with (RCX = constant pool, RDX = call block).
// XMM0..XMM14 hold values (XMM1..XMM14 at SSE4.1, where XMM0 carries blend masks), XMM15 is scratch;
// scalar integer chains go to R10, R11, RBX, RBP, RSI, RDI and R12..R15 (RAX is scratch). Callee-saved
// registers are saved when used. A value is computed only in the lanes its users read. Values that
// do not fit in registers go to 16-byte stack slots. The result is stored as 16 bytes at call block
// +0x20 (a scalar broadcast to all four lanes).
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "expr/ir.h"

namespace morva::authoring {

// The package's constant data: 16-byte rows, shared by every routine of a package. Rows that equal a
// row of the engine's constant pool are never stored here: routines read those from the pool.
class ConstantTable {
public:
    // Byte offset of the row, adding it when new.
    uint32_t offsetOf(const std::array<uint32_t, 4>& row);
    const std::vector<std::array<uint32_t, 4>>& rows() const { return rows_; }
    size_t byteSize() const { return rows_.size() * 16; }

private:
    std::vector<std::array<uint32_t, 4>> rows_;
    std::map<std::array<uint32_t, 4>, uint32_t> index_;
};

// Offset of a pool row equal to `row`, or -1.
int32_t poolOffsetOf(const std::array<uint32_t, 4>& row);

struct EmitStats {
    uint32_t instructions = 0;   // IR operations computed
    uint32_t spillSlots = 0;
    uint32_t savedXmm = 0;
};

// Where the routine leaves its value: the 16-byte result at +0x20, or lane 0 in the 32-bit aux word
// at +0x10 (the setup routine of a per-pixel node hands its value to every pixel call that way).
enum class ResultPlace : uint8_t { Result, AuxWord };

// Appends the routine's bytes to `code`.
void emitRoutine(const IrGraph& graph, ConstantTable& constants, std::vector<uint8_t>& code, EmitStats* stats = nullptr,
                 ResultPlace place = ResultPlace::Result, CpuLevel level = CpuLevel::Sse2);

}  // namespace morva::authoring
