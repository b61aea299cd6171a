// The expression compiler's entry points: parse and check a program together with the prelude, run
// it with the interpreter, or turn it into a routine.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "expr/ast.h"
#include "expr/checker.h"
#include "expr/emitter.h"
#include "expr/interpreter.h"
#include "expr/ir.h"

namespace morva::authoring {

extern const char* const kPrelude;

// Parses the prelude and `source` (which may define functions of its own before its expression)
// and checks them against `ctx`. `where` names the text's file and position for error messages.
std::unique_ptr<Program> parseAndCheck(const std::string& source, const SourceLoc& where, const ProgramContext& ctx);

struct CompiledRoutine {
    std::vector<uint8_t> code;
    Type type = Type::Error;
    EmitStats stats;
};

// Compiles a checked program into a routine; constants not in the pool are added to `constants`.
CompiledRoutine compileProgram(const Program& program, const ProgramContext& ctx, ConstantTable& constants,
                               ResultPlace place = ResultPlace::Result, CpuLevel level = CpuLevel::Sse2);

// The level of the processor the compiler runs on.
CpuLevel hostCpuLevel();

// parseAndCheck followed by compileProgram.
CompiledRoutine compileRoutine(const std::string& source, const SourceLoc& where, const ProgramContext& ctx,
                               ConstantTable& constants, CpuLevel level = CpuLevel::Sse2);

}  // namespace morva::authoring
