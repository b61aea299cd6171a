// Name resolution and type checking. Fills Expr::type and the resolution fields; every mistake is a
// CompileError naming the place and what is wrong (unknown names, wrong types, wrong argument counts).
#pragma once
#include <string>
#include <vector>

#include "expr/ast.h"

namespace morva::authoring {

// A value the routine reads from outside: a VariableArea slot (graph inputs, the node size, the pixel
// position, pattern element values) or a word of the call block (a pattern element's seed).
struct ExternalName {
    std::string name;
    Type type;
    uint32_t slot = 0;        // VariableArea slot, or call-block byte offset when inCallBlock
    bool inCallBlock = false;
};

// What a routine may refer to besides its own definitions.
struct ProgramContext {
    std::vector<ExternalName> names;
    std::vector<uint8_t> imageFormats;  // PixelFormat of each input image of a per-pixel node, in order
};

// The names every routine sees: width, height (slots 1, 2), log2width, log2height (3, 4).
void addNodeSizeNames(ProgramContext& ctx);
// Per-pixel programs also see x and y (slots 8, 9: the pixel centre in [0, 1)) and setup (int: the
// value the node's setup routine left in the call block's aux word).
void addPixelNames(ProgramContext& ctx);
// Pattern element routines: px, py (8, 9), repeat (10), side (11), level (12), depth (13, int) and
// seed (the call block's aux word, int).
void addPatternNames(ProgramContext& ctx);

enum Builtin : int {
    BSin, BCos, BExp2, BLog2, BExp, BLog, BPow, BSqrt, BFloor, BFract, BAbs, BMin, BMax, BClamp, BMix,
    BStep, BSmoothstep, BDot, BLength, BSelect, BFloat, BInt, BVec2, BVec3, BVec4, BSample, BBits,
    BFromBits, BuiltinCount,
};
const char* builtinName(int b);

// Checks the program's functions (in order; a function sees only those before it) and its body.
// The body's type must be float, vec2, vec3, vec4 or int.
void checkProgram(Program& program, const ProgramContext& ctx);

}  // namespace morva::authoring
