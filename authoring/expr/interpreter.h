// A direct evaluator of checked programs: the meaning of the language, against which the emitted
// machine code is tested. It reads the same VariableArea, call block and input images as a routine.
#pragma once
#include <cstdint>

#include "expr/ast.h"
#include "expr/checker.h"

namespace morva::authoring {

// A value: its type and up to four 32-bit lanes (floats or ints by type; bools as 0 / all ones).
struct Value {
    Type type = Type::Error;
    uint32_t w[4] = {0, 0, 0, 0};
    float f(int i) const;
    int32_t i(int k = 0) const { return int32_t(w[k]); }
};

struct EvalInputs {
    const uint8_t* variables = nullptr;  // the VariableArea
    const uint8_t* callBlock = nullptr;  // for call-block names (seed)
};

// Evaluates the program's body. Throws CompileError when the program would run a loop with bounds
// that are not known or too many iterations, as compilation would.
Value interpret(const Program& program, const ProgramContext& ctx, const EvalInputs& in);

// The bytes a routine leaves in the call block's result for this value (lanes beyond the type's
// count are unspecified and come out as zero here).
void resultBytes(const Value& v, uint8_t out[16]);

}  // namespace morva::authoring
