// The syntax tree of the expression language, shared by the checker, the interpreter and the lowering
// to machine code.
#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace morva::authoring {

// A place in a source text; `file` names the graph file (or "<prelude>") and, inside a graph, the field.
struct SourceLoc {
    std::string file;
    int line = 1;
    int column = 1;
};

// Every authoring error: where it is and what is wrong. what() is "file:line:column: message".
struct CompileError : std::runtime_error {
    SourceLoc loc;
    std::string message;
    CompileError(const SourceLoc& l, const std::string& msg)
        : std::runtime_error(l.file + ":" + std::to_string(l.line) + ":" + std::to_string(l.column) + ": " + msg),
          loc(l), message(msg) {}
};

enum class Type : uint8_t { Error, Bool, Int, Float, Vec2, Vec3, Vec4 };

inline int laneCount(Type t) {
    switch (t) {
        case Type::Vec2: return 2;
        case Type::Vec3: return 3;
        case Type::Vec4: return 4;
        default: return 1;
    }
}
inline bool isVector(Type t) { return t == Type::Vec2 || t == Type::Vec3 || t == Type::Vec4; }
inline bool isFloaty(Type t) { return t == Type::Float || isVector(t); }
inline Type vectorOf(int lanes) {
    return lanes == 1 ? Type::Float : lanes == 2 ? Type::Vec2 : lanes == 3 ? Type::Vec3 : Type::Vec4;
}
const char* typeName(Type t);

enum class ExprKind : uint8_t { Literal, Name, Call, Unary, Binary, Ternary, Swizzle, Let, Loop };

enum class OpKind : uint8_t {
    None, Add, Sub, Mul, Div, Mod, Lt, Le, Gt, Ge, Eq, Ne, AndAnd, OrOr, Not, Neg, BitNot,
    BitAnd, BitOr, BitXor, Shl, Shr, Ushr,
};

struct FuncDef;

// Where a free name comes from, filled in by the checker.
enum class NameSource : uint8_t { Local, External };

struct Expr {
    ExprKind kind;
    SourceLoc loc;
    Type type = Type::Error;
    OpKind op = OpKind::None;
    // Literal
    bool literalIsInt = false;
    int32_t intValue = 0;
    float floatValue = 0;
    // Name, Call, Let (bound name), Loop (index name), Swizzle (pattern)
    std::string name;
    std::string accName;  // Loop: accumulator
    // Children: Call args; Unary [x]; Binary [a, b]; Ternary [c, a, b]; Swizzle [v];
    // Let [value, body]; Loop [from, to, init, body].
    std::vector<std::unique_ptr<Expr>> kids;
    // Resolution (checker)
    int builtin = -1;
    const FuncDef* func = nullptr;
    NameSource source = NameSource::Local;
    int externalIndex = -1;
    uint8_t swizzle[4] = {0, 0, 0, 0};
    int swizzleCount = 0;

    Expr() = default;
    Expr(const Expr&) = delete;
    Expr& operator=(const Expr&) = delete;
    // Takes the subtree apart with an explicit stack: a long chain such as x + x + ... is as deep as
    // it has terms, and destroying it recursively would overflow the stack.
    ~Expr();
};
using ExprPtr = std::unique_ptr<Expr>;

// Deepest nesting of terms an expression may have (checking and lowering walk the tree recursively).
constexpr uint32_t kMaxExprDepth = 1000;
// The depth of e's tree (1 for a leaf), found without recursion; the deepest node's place in `at`.
uint32_t exprDepth(const Expr& e, SourceLoc* at = nullptr);

struct Param {
    std::string name;
    Type type;
    SourceLoc loc;
};

struct FuncDef {
    std::string name;
    std::vector<Param> params;
    Type result = Type::Error;
    ExprPtr body;
    SourceLoc loc;
    bool checked = false;
};

// A parsed program: function definitions, then the expression whose value is the routine's result.
struct Program {
    std::vector<std::unique_ptr<FuncDef>> funcs;
    ExprPtr body;
};

}  // namespace morva::authoring
