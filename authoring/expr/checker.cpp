#include "expr/checker.h"

#include <cstring>
#include <unordered_map>

#include "format/call_block.h"

namespace morva::authoring {

static const char* const kBuiltinNames[BuiltinCount] = {
    "sin", "cos", "exp2", "log2", "exp", "log", "pow", "sqrt", "floor", "fract", "abs", "min", "max",
    "clamp", "mix", "step", "smoothstep", "dot", "length", "select", "float", "int", "vec2", "vec3",
    "vec4", "sample", "bits", "frombits",
};
const char* builtinName(int b) { return b >= 0 && b < BuiltinCount ? kBuiltinNames[b] : "?"; }

void addNodeSizeNames(ProgramContext& ctx) {
    ctx.names.push_back({"width", Type::Float, SlotWidth});
    ctx.names.push_back({"height", Type::Float, SlotHeight});
    ctx.names.push_back({"log2width", Type::Float, SlotLog2Width});
    ctx.names.push_back({"log2height", Type::Float, SlotLog2Height});
}
void addPixelNames(ProgramContext& ctx) {
    ctx.names.push_back({"x", Type::Float, SlotPixelX});
    ctx.names.push_back({"y", Type::Float, SlotPixelY});
    ctx.names.push_back({"setup", Type::Int, 0x10, true});
}
void addPatternNames(ProgramContext& ctx) {
    ctx.names.push_back({"px", Type::Float, SlotPixelX});
    ctx.names.push_back({"py", Type::Float, SlotPixelY});
    ctx.names.push_back({"repeat", Type::Float, SlotRepeat});
    ctx.names.push_back({"side", Type::Float, SlotSide});
    ctx.names.push_back({"level", Type::Float, SlotLevel});
    ctx.names.push_back({"depth", Type::Int, SlotDepth});
    ctx.names.push_back({"seed", Type::Int, 0x10, true});
}

namespace {

struct Checker {
    const ProgramContext& ctx;
    std::vector<std::pair<std::string, Type>> scope;
    std::unordered_map<std::string, const FuncDef*> funcs;
    bool inFunction = false;

    explicit Checker(const ProgramContext& c) : ctx(c) {}

    [[noreturn]] static void fail(const Expr& e, const std::string& msg) { throw CompileError(e.loc, msg); }

    static bool isIntLiteral(const Expr& e) { return e.kind == ExprKind::Literal && e.literalIsInt; }
    // Integer literals stand for floats wherever a float is wanted: "x * 2", "clamp(v, 0, 1)".
    static void toFloat(Expr& e) {
        if (isIntLiteral(e)) {
            e.literalIsInt = false;
            e.type = Type::Float;
        }
    }
    // Brings int literals to float when the other side of an operation is float-valued.
    static void unify(Expr& a, Expr& b) {
        if (isFloaty(a.type) && isIntLiteral(b)) toFloat(b);
        if (isFloaty(b.type) && isIntLiteral(a)) toFloat(a);
    }

    Type check(Expr& e) {
        e.type = checkInner(e);
        return e.type;
    }

    Type checkInner(Expr& e) {
        switch (e.kind) {
            case ExprKind::Literal: return e.literalIsInt ? Type::Int : Type::Float;
            case ExprKind::Name: return checkName(e);
            case ExprKind::Call: return checkCall(e);
            case ExprKind::Unary: return checkUnary(e);
            case ExprKind::Binary: return checkBinary(e);
            case ExprKind::Ternary: {
                check(*e.kids[0]);
                check(*e.kids[1]);
                check(*e.kids[2]);
                if (e.kids[0]->type != Type::Bool)
                    fail(*e.kids[0], std::string("the condition must be a bool, not ") + typeName(e.kids[0]->type));
                unify(*e.kids[1], *e.kids[2]);
                if (e.kids[1]->type != e.kids[2]->type)
                    fail(e, std::string("both branches must have one type: ") + typeName(e.kids[1]->type) +
                                " and " + typeName(e.kids[2]->type));
                return e.kids[1]->type;
            }
            case ExprKind::Swizzle: return checkSwizzle(e);
            case ExprKind::Let: {
                Type t = check(*e.kids[0]);
                scope.push_back({e.name, t});
                Type r = check(*e.kids[1]);
                scope.pop_back();
                return r;
            }
            case ExprKind::Loop: {
                for (int k = 0; k < 2; ++k)
                    if (check(*e.kids[k]) != Type::Int)
                        fail(*e.kids[k], std::string("loop bounds must be ints, not ") + typeName(e.kids[k]->type));
                Type acc = check(*e.kids[2]);
                scope.push_back({e.name, Type::Int});
                scope.push_back({e.accName, acc});
                Type body;
                try {
                    body = check(*e.kids[3]);
                } catch (const CompileError&) {
                    // "loop i in 0..n, s = 0 { s + ... }" means a float sum: retry with a float start
                    if (!isIntLiteral(*e.kids[2])) throw;
                    toFloat(*e.kids[2]);
                    acc = Type::Float;
                    scope.back().second = acc;
                    body = check(*e.kids[3]);
                }
                if (acc == Type::Int && isFloaty(body) && isIntLiteral(*e.kids[2])) {
                    toFloat(*e.kids[2]);
                    acc = Type::Float;
                    scope.back().second = acc;
                    body = check(*e.kids[3]);
                }
                scope.pop_back();
                scope.pop_back();
                if (isIntLiteral(*e.kids[3]) && isFloaty(acc)) toFloat(*e.kids[3]), body = acc;
                if (body != acc)
                    fail(*e.kids[3], std::string("the loop body must give the accumulator's type ") + typeName(acc) +
                                         ", not " + typeName(body));
                return acc;
            }
        }
        fail(e, "unknown expression");
    }

    Type checkName(Expr& e) {
        for (size_t i = scope.size(); i-- > 0;)
            if (scope[i].first == e.name) { e.source = NameSource::Local; return scope[i].second; }
        for (size_t i = 0; i < ctx.names.size(); ++i)
            if (ctx.names[i].name == e.name) {
                e.source = NameSource::External;
                e.externalIndex = int(i);
                return ctx.names[i].type;
            }
        if (funcs.count(e.name)) fail(e, "'" + e.name + "' is a function; call it with arguments");
        for (int b = 0; b < BuiltinCount; ++b)
            if (e.name == kBuiltinNames[b]) fail(e, "'" + e.name + "' is a built-in function; call it with arguments");
        fail(e, "unknown name '" + e.name + "'");
    }

    Type checkSwizzle(Expr& e) {
        Type v = check(*e.kids[0]);
        if (!isVector(v)) fail(e, std::string("components can only be selected from a vector, not from ") + typeName(v));
        const std::string& s = e.name;
        if (s.empty() || s.size() > 4) fail(e, "a selection has 1 to 4 components: '" + s + "'");
        const char* sets[2] = {"xyzw", "rgba"};
        int set = -1;
        for (size_t i = 0; i < s.size(); ++i) {
            int lane = -1, which = -1;
            for (int k = 0; k < 2; ++k) {
                const char* p = strchr(sets[k], s[i]);
                if (p && s[i]) { lane = int(p - sets[k]); which = k; }
            }
            if (lane < 0) fail(e, "'" + s + "' is not a component selection (use x, y, z, w or r, g, b, a)");
            if (set >= 0 && which != set) fail(e, "'" + s + "' mixes xyzw and rgba");
            set = which;
            if (lane >= laneCount(v))
                fail(e, std::string("component '") + s[i] + "' does not exist in a " + typeName(v));
            e.swizzle[i] = uint8_t(lane);
        }
        e.swizzleCount = int(s.size());
        return vectorOf(e.swizzleCount);
    }

    Type checkUnary(Expr& e) {
        Type t = check(*e.kids[0]);
        switch (e.op) {
            case OpKind::Neg:
                if (t == Type::Int || isFloaty(t)) return t;
                fail(e, std::string("'-' needs a number, not a ") + typeName(t));
            case OpKind::Not:
                if (t == Type::Bool) return t;
                fail(e, std::string("'!' needs a bool, not a ") + typeName(t));
            case OpKind::BitNot:
                if (t == Type::Int) return t;
                fail(e, std::string("'~' needs an int, not a ") + typeName(t));
            default: fail(e, "unknown operator");
        }
    }

    static const char* opText(OpKind op) {
        switch (op) {
            case OpKind::Add: return "+"; case OpKind::Sub: return "-"; case OpKind::Mul: return "*";
            case OpKind::Div: return "/"; case OpKind::Mod: return "%"; case OpKind::Lt: return "<";
            case OpKind::Le: return "<="; case OpKind::Gt: return ">"; case OpKind::Ge: return ">=";
            case OpKind::Eq: return "=="; case OpKind::Ne: return "!="; case OpKind::AndAnd: return "&&";
            case OpKind::OrOr: return "||"; case OpKind::BitAnd: return "&"; case OpKind::BitOr: return "|";
            case OpKind::BitXor: return "^"; case OpKind::Shl: return "<<"; case OpKind::Shr: return ">>";
            case OpKind::Ushr: return ">>>"; default: return "?";
        }
    }

    Type checkBinary(Expr& e) {
        Expr& a = *e.kids[0];
        Expr& b = *e.kids[1];
        check(a);
        check(b);
        unify(a, b);
        const Type ta = a.type, tb = b.type;
        auto mismatch = [&]() -> Type {
            fail(e, std::string("'") + opText(e.op) + "' cannot combine " + typeName(ta) + " and " + typeName(tb));
        };
        switch (e.op) {
            case OpKind::Add: case OpKind::Sub: case OpKind::Mul: case OpKind::Div: case OpKind::Mod:
                if (ta == Type::Int && tb == Type::Int) {
                    if (e.op == OpKind::Div || e.op == OpKind::Mod)
                        fail(e, std::string("'") + opText(e.op) + "' is not defined for ints; use float() or shifts and masks");
                    return Type::Int;
                }
                if (!isFloaty(ta) || !isFloaty(tb)) return mismatch();
                if (ta == tb) return ta;
                if (ta == Type::Float) return tb;
                if (tb == Type::Float) return ta;
                return mismatch();
            case OpKind::Lt: case OpKind::Le: case OpKind::Gt: case OpKind::Ge: case OpKind::Eq: case OpKind::Ne:
                if ((ta == Type::Float && tb == Type::Float) || (ta == Type::Int && tb == Type::Int)) return Type::Bool;
                if (ta == Type::Bool && tb == Type::Bool && (e.op == OpKind::Eq || e.op == OpKind::Ne)) return Type::Bool;
                if (isVector(ta) || isVector(tb))
                    fail(e, "comparisons work on single floats or ints; compare components such as v.x");
                return mismatch();
            case OpKind::AndAnd: case OpKind::OrOr:
                if (ta == Type::Bool && tb == Type::Bool) return Type::Bool;
                return mismatch();
            case OpKind::BitAnd: case OpKind::BitOr: case OpKind::BitXor:
                if (ta == Type::Int && tb == Type::Int) return Type::Int;
                if (ta == Type::Bool && tb == Type::Bool) return Type::Bool;
                return mismatch();
            case OpKind::Shl: case OpKind::Shr: case OpKind::Ushr:
                if (ta == Type::Int && tb == Type::Int) return Type::Int;
                return mismatch();
            default: fail(e, "unknown operator");
        }
    }

    void arity(Expr& e, size_t lo, size_t hi) {
        size_t n = e.kids.size();
        if (n < lo || n > hi) {
            std::string want = lo == hi ? std::to_string(lo) : std::to_string(lo) + " to " + std::to_string(hi);
            fail(e, "'" + e.name + "' takes " + want + " argument" + (hi == 1 ? "" : "s") + ", not " + std::to_string(n));
        }
    }
    // An argument of a float-valued built-in: a float or a vector (int literals become floats).
    Type floatArg(Expr& e, size_t i) {
        Expr& a = *e.kids[i];
        toFloat(a);
        if (!isFloaty(a.type))
            fail(a, "argument " + std::to_string(i + 1) + " of '" + e.name + "' must be a float or a vector, not " +
                        typeName(a.type));
        return a.type;
    }
    // Argument i must be T, or a float that stands for every lane of T.
    void sameOrScalar(Expr& e, size_t i, Type t) {
        Type a = floatArg(e, i);
        if (a != t && a != Type::Float)
            fail(*e.kids[i], "argument " + std::to_string(i + 1) + " of '" + e.name + "' must be a " + typeName(t) +
                                 " or a float, not " + typeName(a));
    }

    Type checkCall(Expr& e) {
        for (auto& k : e.kids) check(*k);
        auto fit = funcs.find(e.name);
        if (fit != funcs.end()) {
            const FuncDef* f = fit->second;
            if (e.kids.size() != f->params.size())
                fail(e, "'" + e.name + "' takes " + std::to_string(f->params.size()) + " arguments, not " +
                            std::to_string(e.kids.size()));
            for (size_t i = 0; i < e.kids.size(); ++i) {
                if (isFloaty(f->params[i].type)) toFloat(*e.kids[i]);
                if (e.kids[i]->type != f->params[i].type)
                    fail(*e.kids[i], "argument " + std::to_string(i + 1) + " ('" + f->params[i].name + "') of '" + e.name +
                                         "' must be a " + typeName(f->params[i].type) + ", not " + typeName(e.kids[i]->type));
            }
            e.func = f;
            return f->result;
        }
        int b = -1;
        for (int i = 0; i < BuiltinCount; ++i) if (e.name == kBuiltinNames[i]) b = i;
        if (b < 0) {
            for (auto& s : scope) if (s.first == e.name) fail(e, "'" + e.name + "' is a value, not a function");
            fail(e, "unknown function '" + e.name + "'");
        }
        e.builtin = b;
        switch (b) {
            case BSin: case BCos: case BExp2: case BLog2: case BExp: case BLog: case BSqrt: case BFloor:
            case BFract: case BAbs:
                arity(e, 1, 1);
                return floatArg(e, 0);
            case BPow: case BMin: case BMax: {
                arity(e, 2, 2);
                Type t = floatArg(e, 0);
                sameOrScalar(e, 1, t);
                return t;
            }
            case BClamp: {
                arity(e, 3, 3);
                Type t = floatArg(e, 0);
                sameOrScalar(e, 1, t);
                sameOrScalar(e, 2, t);
                return t;
            }
            case BMix: {
                arity(e, 3, 3);
                Type t = floatArg(e, 0);
                if (floatArg(e, 1) != t) fail(*e.kids[1], std::string("both ends of 'mix' must be ") + typeName(t));
                sameOrScalar(e, 2, t);
                return t;
            }
            case BStep: {
                arity(e, 2, 2);
                Type t = floatArg(e, 1);
                sameOrScalar(e, 0, t);
                return t;
            }
            case BSmoothstep: {
                arity(e, 3, 3);
                Type t = floatArg(e, 2);
                sameOrScalar(e, 0, t);
                sameOrScalar(e, 1, t);
                return t;
            }
            case BDot: {
                arity(e, 2, 2);
                Type t = floatArg(e, 0);
                if (floatArg(e, 1) != t) fail(e, "both arguments of 'dot' must have one type");
                return Type::Float;
            }
            case BLength:
                arity(e, 1, 1);
                floatArg(e, 0);
                return Type::Float;
            case BSelect: {
                arity(e, 3, 3);
                if (e.kids[0]->type != Type::Bool)
                    fail(*e.kids[0], std::string("the condition of 'select' must be a bool, not ") + typeName(e.kids[0]->type));
                unify(*e.kids[1], *e.kids[2]);
                if (e.kids[1]->type != e.kids[2]->type)
                    fail(e, std::string("both choices of 'select' must have one type: ") + typeName(e.kids[1]->type) +
                                " and " + typeName(e.kids[2]->type));
                return e.kids[1]->type;
            }
            case BFloat: case BInt: {
                arity(e, 1, 1);
                Type t = e.kids[0]->type;
                if (t != Type::Float && t != Type::Int)
                    fail(*e.kids[0], std::string("'") + e.name + "' converts a float or an int, not a " + typeName(t));
                return b == BFloat ? Type::Float : Type::Int;
            }
            case BBits:
                arity(e, 1, 1);
                if (e.kids[0]->type != Type::Float) toFloat(*e.kids[0]);
                if (e.kids[0]->type != Type::Float) fail(*e.kids[0], "'bits' takes a float");
                return Type::Int;
            case BFromBits:
                arity(e, 1, 1);
                if (e.kids[0]->type != Type::Int) fail(*e.kids[0], "'frombits' takes an int");
                return Type::Float;
            case BVec2: case BVec3: case BVec4: {
                const int want = b == BVec2 ? 2 : b == BVec3 ? 3 : 4;
                if (e.kids.empty()) fail(e, "'" + e.name + "' needs arguments");
                int lanes = 0;
                for (size_t i = 0; i < e.kids.size(); ++i) lanes += laneCount(floatArg(e, i));
                if (!(lanes == want || (e.kids.size() == 1 && lanes == 1)))
                    fail(e, "'" + e.name + "' needs " + std::to_string(want) + " components, the arguments give " +
                                std::to_string(lanes));
                return vectorOf(want);
            }
            case BSample: {
                arity(e, 3, 3);
                Expr& i = *e.kids[0];
                if (!isIntLiteral(i)) fail(i, "the image of 'sample' must be an integer literal (its input number)");
                if (ctx.imageFormats.empty()) fail(e, "'sample' is only available in per-pixel programs with input images");
                if (i.intValue < 0 || size_t(i.intValue) >= ctx.imageFormats.size())
                    fail(i, "image " + std::to_string(i.intValue) + " does not exist: the node has " +
                                std::to_string(ctx.imageFormats.size()) + " input image" +
                                (ctx.imageFormats.size() == 1 ? "" : "s"));
                for (size_t k = 1; k < 3; ++k) {
                    toFloat(*e.kids[k]);
                    if (e.kids[k]->type != Type::Float)
                        fail(*e.kids[k], std::string("the coordinates of 'sample' are floats, not ") + typeName(e.kids[k]->type));
                }
                return Type::Vec4;
            }
        }
        fail(e, "unknown function '" + e.name + "'");
    }
};

}  // namespace

void checkProgram(Program& program, const ProgramContext& ctx) {
    Checker c(ctx);
    for (auto& fp : program.funcs) {
        FuncDef& f = *fp;
        for (int b = 0; b < BuiltinCount; ++b)
            if (f.name == kBuiltinNames[b]) throw CompileError(f.loc, "'" + f.name + "' is a built-in function and cannot be redefined");
        if (c.funcs.count(f.name)) throw CompileError(f.loc, "function '" + f.name + "' is defined twice");
        if (!f.checked) {
            c.scope.clear();
            for (const Param& p : f.params) c.scope.push_back({p.name, p.type});
            c.check(*f.body);
            if (isFloaty(f.result)) Checker::toFloat(*f.body);
            const Type t = f.body->type;
            if (t != f.result)
                throw CompileError(f.body->loc, "'" + f.name + "' must give a " + typeName(f.result) + ", its body gives a " +
                                                    typeName(t));
            f.checked = true;
        }
        c.funcs[f.name] = &f;
    }
    c.scope.clear();
    Type t = c.check(*program.body);
    const Expr* last = program.body.get();
    while (last->kind == ExprKind::Let) last = last->kids[1].get();
    if (t == Type::Bool)
        throw CompileError(last->loc, "the result is a bool; turn it into a number with select(c, 1, 0)");
}

}  // namespace morva::authoring
