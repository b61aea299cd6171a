#include "expr/interpreter.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "expr/math_ref.h"
#include "format/call_block.h"
#include "format/constant_pool.h"
#include "format/tiled.h"

namespace morva::authoring {

using namespace ref;

float Value::f(int k) const { return fromBits(w[k]); }

namespace {

Value makeF(Type t, const float* v) {
    Value r;
    r.type = t;
    for (int k = 0; k < laneCount(t); ++k) r.w[k] = bitsOf(v[k]);
    return r;
}
Value scalarF(float v) { return makeF(Type::Float, &v); }
Value scalarI(int32_t v) { Value r; r.type = Type::Int; r.w[0] = uint32_t(v); return r; }
Value boolean(bool b) { Value r; r.type = Type::Bool; r.w[0] = b ? 0xFFFFFFFFu : 0; return r; }
// Lane k of a float-valued operand; a float stands for every lane.
float lane(const Value& v, int k) { return v.type == Type::Float ? v.f(0) : v.f(k); }

template <class F>
Value mapF(Type t, F fn) {
    Value r;
    r.type = t;
    for (int k = 0; k < laneCount(t); ++k) r.w[k] = bitsOf(fn(k));
    return r;
}

struct Interp {
    const ProgramContext& ctx;
    const EvalInputs& in;
    std::vector<std::pair<const std::string*, Value>> scope;
    int callDepth = 0;

    Value lookup(const Expr& e) {
        if (e.source == NameSource::External) {
            const ExternalName& n = ctx.names[e.externalIndex];
            Value r;
            r.type = n.type;
            const uint8_t* src = n.inCallBlock ? in.callBlock + n.slot : in.variables + 4 * n.slot;
            std::memcpy(r.w, src, 4 * laneCount(n.type));
            return r;
        }
        for (size_t i = scope.size(); i-- > 0;)
            if (*scope[i].first == e.name) return scope[i].second;
        throw CompileError(e.loc, "internal: unbound name '" + e.name + "'");
    }

    Value eval(const Expr& e) {
        switch (e.kind) {
            case ExprKind::Literal:
                return e.type == Type::Int ? scalarI(e.intValue) : scalarF(e.floatValue);
            case ExprKind::Name: return lookup(e);
            case ExprKind::Swizzle: {
                Value v = eval(*e.kids[0]);
                Value r;
                r.type = e.type;
                for (int k = 0; k < e.swizzleCount; ++k) r.w[k] = v.w[e.swizzle[k]];
                return r;
            }
            case ExprKind::Let: {
                Value v = eval(*e.kids[0]);
                scope.push_back({&e.name, v});
                Value r = eval(*e.kids[1]);
                scope.pop_back();
                return r;
            }
            case ExprKind::Loop: {
                const int32_t from = eval(*e.kids[0]).i(), to = eval(*e.kids[1]).i();
                if (int64_t(to) - int64_t(from) > 256)
                    throw CompileError(e.loc, "a loop may run at most 256 times");
                Value acc = eval(*e.kids[2]);
                for (int32_t i = from; i < to; ++i) {
                    scope.push_back({&e.name, scalarI(i)});
                    scope.push_back({&e.accName, acc});
                    acc = eval(*e.kids[3]);
                    scope.pop_back();
                    scope.pop_back();
                }
                return acc;
            }
            case ExprKind::Ternary: {
                Value c = eval(*e.kids[0]);
                Value a = eval(*e.kids[1]);
                Value b = eval(*e.kids[2]);
                return c.w[0] ? a : b;
            }
            case ExprKind::Unary: {
                Value a = eval(*e.kids[0]);
                if (e.op == OpKind::Neg) {
                    if (a.type == Type::Int) return scalarI(int32_t(0u - a.w[0]));
                    return mapF(a.type, [&](int k) { return fromBits(a.w[k] ^ 0x80000000u); });
                }
                a.w[0] = ~a.w[0];  // ! on bools, ~ on ints
                return a;
            }
            case ExprKind::Binary: return binary(e, eval(*e.kids[0]), eval(*e.kids[1]));
            case ExprKind::Call: return call(e);
        }
        throw CompileError(e.loc, "internal: unknown expression");
    }

    Value binary(const Expr& e, const Value& a, const Value& b) {
        if (a.type == Type::Int && b.type == Type::Int) {
            const int32_t x = a.i(), y = b.i();
            const uint32_t ux = a.w[0], uy = b.w[0];
            switch (e.op) {
                case OpKind::Add: return scalarI(int32_t(ux + uy));
                case OpKind::Sub: return scalarI(int32_t(ux - uy));
                case OpKind::Mul: return scalarI(mulI(x, y));
                case OpKind::BitAnd: return scalarI(int32_t(ux & uy));
                case OpKind::BitOr: return scalarI(int32_t(ux | uy));
                case OpKind::BitXor: return scalarI(int32_t(ux ^ uy));
                case OpKind::Shl: return scalarI(int32_t(ux << (uy & 31)));
                case OpKind::Ushr: return scalarI(int32_t(ux >> (uy & 31)));
                case OpKind::Shr: return scalarI(x >> (uy & 31));
                case OpKind::Lt: return boolean(x < y);
                case OpKind::Le: return boolean(x <= y);
                case OpKind::Gt: return boolean(x > y);
                case OpKind::Ge: return boolean(x >= y);
                case OpKind::Eq: return boolean(x == y);
                case OpKind::Ne: return boolean(x != y);
                default: break;
            }
        }
        if (a.type == Type::Bool) {
            const bool x = a.w[0] != 0, y = b.w[0] != 0;
            switch (e.op) {
                case OpKind::AndAnd: case OpKind::BitAnd: return boolean(x && y);
                case OpKind::OrOr: case OpKind::BitOr: return boolean(x || y);
                case OpKind::BitXor: case OpKind::Ne: return boolean(x != y);
                case OpKind::Eq: return boolean(x == y);
                default: break;
            }
        }
        if (a.type == Type::Float && b.type == Type::Float) {
            const float x = a.f(0), y = b.f(0);
            switch (e.op) {
                case OpKind::Lt: return boolean(x < y);
                case OpKind::Le: return boolean(x <= y);
                case OpKind::Gt: return boolean(x > y);
                case OpKind::Ge: return boolean(x >= y);
                case OpKind::Eq: return boolean(x == y);
                case OpKind::Ne: return boolean(x != y);
                default: break;
            }
        }
        switch (e.op) {
            case OpKind::Add: return mapF(e.type, [&](int k) { return lane(a, k) + lane(b, k); });
            case OpKind::Sub: return mapF(e.type, [&](int k) { return lane(a, k) - lane(b, k); });
            case OpKind::Mul: return mapF(e.type, [&](int k) { return lane(a, k) * lane(b, k); });
            case OpKind::Div: return mapF(e.type, [&](int k) { return lane(a, k) / lane(b, k); });
            case OpKind::Mod: return mapF(e.type, [&](int k) { return modF(lane(a, k), lane(b, k)); });
            default: break;
        }
        throw CompileError(e.loc, "internal: unhandled operator");
    }

    Value sample(const Expr& e, int image, float u, float v) {
        const uint8_t fmt = ctx.imageFormats[image];
        const InputImageView* views;
        std::memcpy(&views, in.variables + 4 * SlotImageViews, 8);
        const InputImageView& view = views[image];
        const uint32_t ix = uint32_t(truncToInt(floorF(u * view.width))) & view.widthMask;
        const uint32_t iy = uint32_t(truncToInt(floorF(v * view.height))) & view.heightMask;
        const uint32_t w = view.widthMask + 1;
        const uint32_t index = (iy & ~15u) * w + (ix & ~3u) * 16 + (iy & 15) * 4 + (ix & 3);
        float out[4];
        if (fmt == FormatRGBA8) {
            for (int k = 0; k < 4; ++k)
                out[k] = float(int32_t(view.data[4 * index + k])) * fromBits(constantPoolRow(PoolInv255)[0]);
        } else {
            float g;
            if (fmt == FormatL8) {
                g = float(int32_t(view.data[index])) * fromBits(constantPoolRow(PoolInv255)[0]);
            } else {
                uint16_t s;
                std::memcpy(&s, view.data + 2 * index, 2);
                g = float(int32_t(s)) * fromBits(constantPoolRow(PoolInv32767)[0]);
            }
            out[0] = out[1] = out[2] = g;
            out[3] = 1.0f;
        }
        (void)e;
        return makeF(Type::Vec4, out);
    }

    Value call(const Expr& e) {
        std::vector<Value> args;
        args.reserve(e.kids.size());
        for (auto& k : e.kids) args.push_back(eval(*k));
        if (e.func) {
            if (++callDepth > 64) throw CompileError(e.loc, "functions nest too deeply");
            std::vector<std::pair<const std::string*, Value>> saved;
            saved.swap(scope);
            for (size_t i = 0; i < args.size(); ++i) scope.push_back({&e.func->params[i].name, args[i]});
            Value r = eval(*e.func->body);
            scope.swap(saved);
            --callDepth;
            return r;
        }
        const Type t = e.type;
        const Value& a = args[0];
        switch (e.builtin) {
            case BSin: return mapF(t, [&](int k) { return sinF(a.f(k)); });
            case BCos: return mapF(t, [&](int k) { return cosF(a.f(k)); });
            case BExp2: return mapF(t, [&](int k) { return exp2F(a.f(k)); });
            case BLog2: return mapF(t, [&](int k) { return log2F(a.f(k)); });
            case BExp: return mapF(t, [&](int k) { return expF(a.f(k)); });
            case BLog: return mapF(t, [&](int k) { return logF(a.f(k)); });
            case BSqrt: return mapF(t, [&](int k) { return std::sqrt(a.f(k)); });
            case BFloor: return mapF(t, [&](int k) { return floorF(a.f(k)); });
            case BFract: return mapF(t, [&](int k) { return fractF(a.f(k)); });
            case BAbs: return mapF(t, [&](int k) { return absF(a.f(k)); });
            case BPow: return mapF(t, [&](int k) { return powF(a.f(k), lane(args[1], k)); });
            case BMin: return mapF(t, [&](int k) { return minF(a.f(k), lane(args[1], k)); });
            case BMax: return mapF(t, [&](int k) { return maxF(a.f(k), lane(args[1], k)); });
            case BClamp: return mapF(t, [&](int k) { return clampF(a.f(k), lane(args[1], k), lane(args[2], k)); });
            case BMix: return mapF(t, [&](int k) { return mixF(a.f(k), args[1].f(k), lane(args[2], k)); });
            case BStep: return mapF(t, [&](int k) { return stepF(lane(a, k), args[1].f(k)); });
            case BSmoothstep:
                return mapF(t, [&](int k) { return smoothstepF(lane(a, k), lane(args[1], k), args[2].f(k)); });
            case BDot: {
                float s = a.f(0) * args[1].f(0);
                for (int k = 1; k < laneCount(a.type); ++k) s = s + a.f(k) * args[1].f(k);
                return scalarF(s);
            }
            case BLength: {
                float s = a.f(0) * a.f(0);
                for (int k = 1; k < laneCount(a.type); ++k) s = s + a.f(k) * a.f(k);
                return scalarF(std::sqrt(s));
            }
            case BSelect: return a.w[0] ? args[1] : args[2];
            case BFloat: return a.type == Type::Int ? scalarF(float(a.i())) : a;
            case BInt: return a.type == Type::Float ? scalarI(truncToInt(a.f(0))) : a;
            case BBits: { Value r = a; r.type = Type::Int; return r; }
            case BFromBits: { Value r = a; r.type = Type::Float; return r; }
            case BVec2: case BVec3: case BVec4: {
                Value r;
                r.type = t;
                if (args.size() == 1 && a.type == Type::Float) {
                    for (int k = 0; k < laneCount(t); ++k) r.w[k] = a.w[0];
                    return r;
                }
                int n = 0;
                for (const Value& v : args)
                    for (int k = 0; k < laneCount(v.type); ++k) r.w[n++] = v.w[k];
                return r;
            }
            case BSample: return sample(e, e.kids[0]->intValue, args[1].f(0), args[2].f(0));
        }
        throw CompileError(e.loc, "internal: unknown built-in");
    }
};

}  // namespace

Value interpret(const Program& program, const ProgramContext& ctx, const EvalInputs& in) {
    Interp it{ctx, in, {}, 0};
    return it.eval(*program.body);
}

void resultBytes(const Value& v, uint8_t out[16]) {
    std::memset(out, 0, 16);
    std::memcpy(out, v.w, 4 * laneCount(v.type));
}

}  // namespace morva::authoring
