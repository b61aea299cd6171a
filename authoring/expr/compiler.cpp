#include "expr/compiler.h"

#include "expr/parser.h"

namespace morva::authoring {

std::unique_ptr<Program> parseAndCheck(const std::string& source, const SourceLoc& where, const ProgramContext& ctx) {
    auto program = std::make_unique<Program>();
    parseDefinitions(kPrelude, SourceLoc{"<prelude>", 1, 1}, *program);
    parseProgram(source, where, *program);
    checkProgram(*program, ctx);
    return program;
}

CompiledRoutine compileProgram(const Program& program, const ProgramContext& ctx, ConstantTable& constants,
                               ResultPlace place, CpuLevel level) {
    CompiledRoutine r;
    const IrGraph g = lowerProgram(program, ctx, level);
    r.type = g.type;
    try {
        emitRoutine(g, constants, r.code, &r.stats, place, level);
    } catch (const std::exception& e) {
        throw CompileError(program.body->loc, std::string("the routine could not be assembled: ") + e.what());
    }
    return r;
}

CpuLevel hostCpuLevel() { return __builtin_cpu_supports("sse4.1") ? CpuLevel::Sse41 : CpuLevel::Sse2; }

CompiledRoutine compileRoutine(const std::string& source, const SourceLoc& where, const ProgramContext& ctx,
                               ConstantTable& constants, CpuLevel level) {
    auto program = parseAndCheck(source, where, ctx);
    return compileProgram(*program, ctx, constants, ResultPlace::Result, level);
}

}  // namespace morva::authoring
