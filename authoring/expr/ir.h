// The lowered form of a program: a graph of 4-lane SSE operations with shared subexpressions, no
// functions, no bindings and no loops (calls are expanded, loops unrolled). Every value lives in all
// four lanes of a register; scalars are broadcast, so a scalar combines with a vector by the same
// instruction that combines two vectors.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "expr/ast.h"
#include "expr/checker.h"

namespace morva::authoring {

enum class IrOp : uint8_t {
    Const,       // bits
    LoadSlot,    // aux = VariableArea slot, imm = lanes (1 = broadcast)
    LoadCall,    // aux = call-block byte offset, broadcast
    LoadView,    // aux = image, imm = byte offset in its InputImageView, broadcast
    AddF, SubF, MulF, DivF, MinF, MaxF, And, Or, Xor, AndNot, CmpEq, CmpLt, CmpLe, CmpNeq,
    AddI, SubI, MulI, CmpEqI, CmpGtI, Shufps,
    ShlI, ShrI, SarI,    // imm = count
    ShlV, ShrV, SarV,    // count = lane 0 of b, taken modulo 32
    Sqrt, CvtI2F, CvtF2I, Pshufd,
    Sample,      // aux = image, imm = PixelFormat; a = x, b = y (ints, masked to the image)
    Blend,       // c's sign bit ? a : b, lane by lane (blendvps)
    Floor,       // floor(a) + 0, so -0 gives +0 (roundps, addps)
};

// The instruction set a routine may use. SSE4.1 routines compute the same bits with fewer
// instructions; the package says which level it needs and the engine refuses it on a processor
// without it.
enum class CpuLevel : uint8_t { Sse2 = 0, Sse41 = 1 };

struct IrNode {
    IrOp op;
    uint8_t imm = 0;
    uint16_t aux = 0;
    int32_t a = -1, b = -1, c = -1;
    std::array<uint32_t, 4> bits{};
};

struct IrGraph {
    std::vector<IrNode> nodes;
    int32_t root = -1;
    Type type = Type::Error;
};

// Lane semantics of one operation, exactly as the processor computes it (constant folding uses it).
std::array<uint32_t, 4> evalIrOp(const IrNode& n, const std::array<uint32_t, 4>& a, const std::array<uint32_t, 4>& b,
                                 const std::array<uint32_t, 4>& c = {});

// Lowers a checked program. Throws CompileError for loops whose bounds are not constant or that
// would run more than 256 times, and for programs that grow beyond a size limit.
IrGraph lowerProgram(const Program& program, const ProgramContext& ctx, CpuLevel level = CpuLevel::Sse2);

}  // namespace morva::authoring
