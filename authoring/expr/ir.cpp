#include "expr/ir.h"

#include <cmath>
#include <string>

#include "expr/math_ref.h"
#include "format/constant_pool.h"

namespace morva::authoring {

using Lanes = std::array<uint32_t, 4>;
using namespace ref;

Lanes evalIrOp(const IrNode& n, const Lanes& a, const Lanes& b, const Lanes& c) {
    Lanes r{};
    auto F = [](uint32_t u) { return fromBits(u); };
    auto mask = [](bool c) { return c ? 0xFFFFFFFFu : 0u; };
    for (int k = 0; k < 4; ++k) {
        const float x = F(a[k]), y = F(b[k]);
        switch (n.op) {
            case IrOp::AddF: r[k] = bitsOf(x + y); break;
            case IrOp::SubF: r[k] = bitsOf(x - y); break;
            case IrOp::MulF: r[k] = bitsOf(x * y); break;
            case IrOp::DivF: r[k] = bitsOf(x / y); break;
            case IrOp::MinF: r[k] = bitsOf(minF(x, y)); break;
            case IrOp::MaxF: r[k] = bitsOf(maxF(x, y)); break;
            case IrOp::And: r[k] = a[k] & b[k]; break;
            case IrOp::Or: r[k] = a[k] | b[k]; break;
            case IrOp::Xor: r[k] = a[k] ^ b[k]; break;
            case IrOp::AndNot: r[k] = ~a[k] & b[k]; break;
            case IrOp::CmpEq: r[k] = mask(x == y); break;
            case IrOp::CmpLt: r[k] = mask(x < y); break;
            case IrOp::CmpLe: r[k] = mask(x <= y); break;
            case IrOp::CmpNeq: r[k] = mask(x != y); break;
            case IrOp::AddI: r[k] = a[k] + b[k]; break;
            case IrOp::SubI: r[k] = a[k] - b[k]; break;
            case IrOp::CmpEqI: r[k] = mask(a[k] == b[k]); break;
            case IrOp::CmpGtI: r[k] = mask(int32_t(a[k]) > int32_t(b[k])); break;
            case IrOp::ShlI: r[k] = n.imm > 31 ? 0 : a[k] << n.imm; break;
            case IrOp::ShrI: r[k] = n.imm > 31 ? 0 : a[k] >> n.imm; break;
            case IrOp::SarI: r[k] = uint32_t(int32_t(a[k]) >> (n.imm > 31 ? 31 : n.imm)); break;
            case IrOp::ShlV: r[k] = a[k] << (b[0] & 31); break;
            case IrOp::ShrV: r[k] = a[k] >> (b[0] & 31); break;
            case IrOp::SarV: r[k] = uint32_t(int32_t(a[k]) >> (b[0] & 31)); break;
            case IrOp::Sqrt: r[k] = bitsOf(std::sqrt(x)); break;
            case IrOp::CvtI2F: r[k] = bitsOf(float(int32_t(a[k]))); break;
            case IrOp::CvtF2I: r[k] = uint32_t(truncToInt(x)); break;
            case IrOp::Blend: r[k] = int32_t(c[k]) < 0 ? a[k] : b[k]; break;
            case IrOp::Floor: r[k] = bitsOf(std::floor(x) + 0.0f); break;
            default: break;
        }
    }
    switch (n.op) {
        case IrOp::MulI: {
            // pmuludq multiplies lanes 0 and 2 into 64-bit products; the broadcast keeps lane 0's low half
            const uint32_t lo = uint32_t(uint64_t(a[0]) * b[0]);
            r = {lo, lo, lo, lo};
            break;
        }
        case IrOp::Shufps:
            r = {a[n.imm & 3], a[(n.imm >> 2) & 3], b[(n.imm >> 4) & 3], b[(n.imm >> 6) & 3]};
            break;
        case IrOp::Pshufd:
            r = {a[n.imm & 3], a[(n.imm >> 2) & 3], a[(n.imm >> 4) & 3], a[(n.imm >> 6) & 3]};
            break;
        default: break;
    }
    return r;
}

namespace {

constexpr size_t kMaxNodes = 200000;
constexpr int kMaxLoop = 256;
constexpr int64_t kMaxUnrolled = 65536;
constexpr int kMaxCallDepth = 64;  // nested function calls, each lowered recursively  // iterations of all loops together, nested ones multiplied

inline uint8_t shufImm(int a, int b, int c, int d) { return uint8_t(a | b << 2 | c << 4 | d << 6); }

struct Lowering {
    const ProgramContext& ctx;
    IrGraph g;
    CpuLevel level = CpuLevel::Sse2;
    std::map<std::tuple<uint8_t, uint8_t, uint16_t, int32_t, int32_t, int32_t, Lanes>, int32_t> seen;
    const Expr* where = nullptr;
    int64_t unrolled = 0;

    struct Local { const std::string* name; int32_t node; };
    std::vector<Local> env;
    std::map<std::pair<const FuncDef*, std::vector<int32_t>>, int32_t> calls;
    int callDepth = 0;

    int32_t add(IrNode n) {
        if (n.op != IrOp::Const && n.op != IrOp::LoadSlot && n.op != IrOp::LoadCall && n.op != IrOp::LoadView &&
            n.op != IrOp::Sample && n.a >= 0 && g.nodes[n.a].op == IrOp::Const &&
            (n.b < 0 || g.nodes[n.b].op == IrOp::Const) && (n.c < 0 || g.nodes[n.c].op == IrOp::Const)) {
            const Lanes zero{};
            Lanes bits = evalIrOp(n, g.nodes[n.a].bits, n.b >= 0 ? g.nodes[n.b].bits : zero,
                                  n.c >= 0 ? g.nodes[n.c].bits : zero);
            return konst(bits);
        }
        auto key = std::make_tuple(uint8_t(n.op), n.imm, n.aux, n.a, n.b, n.c, n.bits);
        auto it = seen.find(key);
        if (it != seen.end()) return it->second;
        if (g.nodes.size() >= kMaxNodes)
            throw CompileError(where ? where->loc : SourceLoc{}, "the program is too large once its calls and loops are expanded");
        g.nodes.push_back(n);
        const int32_t id = int32_t(g.nodes.size() - 1);
        seen.emplace(key, id);
        return id;
    }
    int32_t konst(const Lanes& bits) { IrNode n{IrOp::Const}; n.bits = bits; return add(n); }
    int32_t konstF(float f) { uint32_t u = bitsOf(f); return konst({u, u, u, u}); }
    int32_t konstI(uint32_t u) { return konst({u, u, u, u}); }
    int32_t pool(uint32_t off) {
        const uint32_t* r = constantPoolRow(off);
        return konst({r[0], r[1], r[2], r[3]});
    }
    int32_t op(IrOp o, int32_t a, int32_t b = -1, uint8_t imm = 0) {
        // 0 > v is the sign of v spread over the lane: one shift, no zero register
        if (o == IrOp::CmpGtI && isConstBits(a, 0) && g.nodes[b].op != IrOp::Const) return op(IrOp::SarI, b, -1, 31);
        // v * 1 is v (a NaN stays a NaN, only its quiet bit may differ)
        if (o == IrOp::MulF && isConstBits(b, 0x3F800000u)) return a;
        if (o == IrOp::MulF && isConstBits(a, 0x3F800000u)) return b;
        IrNode n{o};
        n.a = a;
        n.b = b;
        n.imm = imm;
        return add(n);
    }
    bool isConstBits(int32_t v, uint32_t bits) const {
        const IrNode& n = g.nodes[v];
        return n.op == IrOp::Const && n.bits[0] == bits && n.bits[1] == bits && n.bits[2] == bits && n.bits[3] == bits;
    }
    // c ? a : b on a mask. A zero choice drops its half and an all-ones choice with a zero other is
    // the mask itself: the same bits with fewer operations (int(bool) costs nothing that way).
    int32_t select(int32_t c, int32_t a, int32_t b) {
        if (a == b) return a;
        if (isConstBits(c, 0xFFFFFFFFu)) return a;
        if (isConstBits(c, 0)) return b;
        if (isConstBits(b, 0)) return isConstBits(a, 0xFFFFFFFFu) ? c : op(IrOp::And, c, a);
        if (isConstBits(a, 0)) return op(IrOp::AndNot, c, b);
        if (level == CpuLevel::Sse41) {
            // blendvps reads only the sign bit: a mask that spreads a sign needs no spreading
            const IrNode& cn = g.nodes[c];
            if (cn.op == IrOp::SarI && cn.imm == 31) c = cn.a;
            IrNode n{IrOp::Blend};
            n.a = a;
            n.b = b;
            n.c = c;
            return add(n);
        }
        return op(IrOp::Or, op(IrOp::And, c, a), op(IrOp::AndNot, c, b));
    }
    int32_t lane(int32_t v, int k) { return op(IrOp::Shufps, v, v, uint8_t(k * 0x55)); }

    // --- the arithmetic of math_ref, operation for operation ---
    int32_t absF(int32_t x) { return op(IrOp::AndNot, pool(PoolSignBit), x); }
    int32_t floorF(int32_t x) {
        if (level == CpuLevel::Sse41)
            return select(op(IrOp::CmpLt, absF(x), konstF(kFloorLimit)), op(IrOp::Floor, x), x);
        int32_t t = op(IrOp::CvtI2F, op(IrOp::CvtF2I, x));
        const int32_t one = op(IrOp::And, op(IrOp::CmpLt, x, t), pool(PoolOne));
        t = op(IrOp::SubF, t, one);
        const int32_t small = op(IrOp::CmpLt, absF(x), konstF(kFloorLimit));
        return select(small, t, x);
    }
    int32_t sinF(int32_t x) {
        int32_t u = op(IrOp::MulF, x, pool(PoolInvTwoPi));
        u = op(IrOp::SubF, u, floorF(op(IrOp::AddF, u, pool(PoolHalf))));
        const int32_t sign = op(IrOp::And, u, pool(PoolSignBit));
        int32_t a = absF(u);
        a = op(IrOp::SubF, pool(PoolQuarter), absF(op(IrOp::SubF, a, pool(PoolQuarter))));
        const int32_t p = op(IrOp::MulF, a, a);
        int32_t s = op(IrOp::MulF, p, pool(PoolSin7));
        s = op(IrOp::SubF, pool(PoolSin5), s);
        s = op(IrOp::MulF, s, p);
        s = op(IrOp::SubF, pool(PoolSin3), s);
        s = op(IrOp::MulF, s, p);
        s = op(IrOp::SubF, pool(PoolTwoPi), s);
        s = op(IrOp::MulF, s, a);
        return op(IrOp::Xor, s, sign);
    }
    int32_t exp2F(int32_t x) {
        x = op(IrOp::MinF, op(IrOp::MaxF, x, konstF(kExpLow)), konstF(kExpHigh));
        const int32_t fl = floorF(x);
        const int32_t f = op(IrOp::SubF, x, fl);
        int32_t p = op(IrOp::MulF, f, pool(PoolExp2C3));
        p = op(IrOp::AddF, p, pool(PoolExp2C2));
        p = op(IrOp::MulF, p, f);
        p = op(IrOp::AddF, p, pool(PoolLn2));
        p = op(IrOp::MulF, p, f);
        p = op(IrOp::AddF, p, pool(PoolOne));
        return op(IrOp::AddI, p, op(IrOp::ShlI, op(IrOp::CvtF2I, fl), -1, 23));
    }
    int32_t log2F(int32_t x) {
        const int32_t m = op(IrOp::Or, op(IrOp::And, x, pool(PoolSignMantissa)), pool(PoolOne));
        const int32_t e = op(IrOp::CvtI2F, op(IrOp::ShrI, x, -1, 23));
        int32_t p = op(IrOp::MulF, m, pool(PoolLog2C4));
        p = op(IrOp::AddF, p, pool(PoolLog2C3));
        p = op(IrOp::MulF, p, m);
        p = op(IrOp::AddF, p, pool(PoolLog2C2));
        p = op(IrOp::MulF, p, m);
        p = op(IrOp::AddF, p, pool(PoolLog2C1));
        p = op(IrOp::MulF, p, m);
        p = op(IrOp::AddF, p, pool(PoolLog2C0));
        return op(IrOp::AddF, op(IrOp::SubF, e, konstF(kLogBias)), p);
    }
    int32_t clampF(int32_t x, int32_t lo, int32_t hi) { return op(IrOp::MinF, op(IrOp::MaxF, x, lo), hi); }
    int32_t dot(int32_t a, int32_t b, int lanes) {
        const int32_t m = op(IrOp::MulF, a, b);
        int32_t s = lane(m, 0);
        for (int k = 1; k < lanes; ++k) s = op(IrOp::AddF, s, lane(m, k));
        return s;
    }

    // Builds a vector from (value, lane) pairs with at most three shuffles.
    int32_t gather(std::vector<std::pair<int32_t, int>> parts) {
        while (parts.size() < 4) parts.push_back(parts.back());
        bool identity = true;
        for (int k = 0; k < 4; ++k) identity &= parts[k].first == parts[0].first && parts[k].second == k;
        if (identity) return parts[0].first;
        auto pair = [&](int i) -> std::tuple<int32_t, int, int> {
            auto [n0, l0] = parts[i];
            auto [n1, l1] = parts[i + 1];
            if (n0 == n1) return {n0, l0, l1};
            return {op(IrOp::Shufps, n0, n1, shufImm(l0, l0, l1, l1)), 0, 2};
        };
        auto [p, p0, p1] = pair(0);
        auto [q, q0, q1] = pair(2);
        return op(IrOp::Shufps, p, q, shufImm(p0, p1, q0, q1));
    }

    int32_t lookup(const Expr& e) {
        if (e.source == NameSource::External) {
            const ExternalName& n = ctx.names[e.externalIndex];
            IrNode l{n.inCallBlock ? IrOp::LoadCall : IrOp::LoadSlot};
            l.aux = uint16_t(n.slot);
            l.imm = uint8_t(laneCount(n.type));
            return add(l);
        }
        for (size_t i = env.size(); i-- > 0;)
            if (*env[i].name == e.name) return env[i].node;
        throw CompileError(e.loc, "internal: unbound name '" + e.name + "'");
    }

    int32_t constInt(const Expr& e, int32_t node) {
        const IrNode& n = g.nodes[node];
        if (n.op != IrOp::Const)
            throw CompileError(e.loc, "loop bounds must be known when the program is compiled (literals, or "
                                      "function arguments that are literals)");
        return int32_t(n.bits[0]);
    }

    int32_t lower(const Expr& e) {
        where = &e;
        switch (e.kind) {
            case ExprKind::Literal:
                return e.type == Type::Int ? konstI(uint32_t(e.intValue)) : konstF(e.floatValue);
            case ExprKind::Name: return lookup(e);
            case ExprKind::Swizzle: {
                const int32_t v = lower(*e.kids[0]);
                if (e.swizzleCount == 1) return lane(v, e.swizzle[0]);
                std::vector<std::pair<int32_t, int>> parts;
                for (int k = 0; k < e.swizzleCount; ++k) parts.push_back({v, e.swizzle[k]});
                return gather(parts);
            }
            case ExprKind::Let: {
                const int32_t v = lower(*e.kids[0]);
                env.push_back({&e.name, v});
                const int32_t r = lower(*e.kids[1]);
                env.pop_back();
                return r;
            }
            case ExprKind::Loop: {
                const int32_t from = constInt(*e.kids[0], lower(*e.kids[0]));
                const int32_t to = constInt(*e.kids[1], lower(*e.kids[1]));
                if (int64_t(to) - int64_t(from) > kMaxLoop)
                    throw CompileError(e.loc, "a loop may run at most 256 times");
                if (to > from) unrolled += int64_t(to) - from;
                if (unrolled > kMaxUnrolled)
                    throw CompileError(e.loc, "the loops of the program unroll to more than 65536 iterations");
                int32_t acc = lower(*e.kids[2]);
                for (int32_t i = from; i < to; ++i) {
                    env.push_back({&e.name, konstI(uint32_t(i))});
                    env.push_back({&e.accName, acc});
                    acc = lower(*e.kids[3]);
                    env.pop_back();
                    env.pop_back();
                }
                return acc;
            }
            case ExprKind::Ternary:
                return select(lower(*e.kids[0]), lower(*e.kids[1]), lower(*e.kids[2]));
            case ExprKind::Unary: {
                const int32_t a = lower(*e.kids[0]);
                if (e.op == OpKind::Neg)
                    return e.type == Type::Int ? op(IrOp::SubI, pool(PoolZero), a) : op(IrOp::Xor, a, pool(PoolSignBit));
                return op(IrOp::Xor, a, pool(PoolAllOnes));
            }
            case ExprKind::Binary: return binary(e);
            case ExprKind::Call: return call(e);
        }
        throw CompileError(e.loc, "internal: unknown expression");
    }

    int32_t binary(const Expr& e) {
        const Type ta = e.kids[0]->type;
        const int32_t a = lower(*e.kids[0]);
        const int32_t b = lower(*e.kids[1]);
        const int32_t ones = pool(PoolAllOnes);
        if (ta == Type::Int) {
            auto shift = [&](IrOp imm, IrOp var) {
                const IrNode& bn = g.nodes[b];
                if (bn.op == IrOp::Const) return op(imm, a, -1, uint8_t(bn.bits[0] & 31));
                return op(var, a, b);
            };
            switch (e.op) {
                case OpKind::Add: return op(IrOp::AddI, a, b);
                case OpKind::Sub: return op(IrOp::SubI, a, b);
                case OpKind::Mul: return op(IrOp::MulI, a, b);
                case OpKind::BitAnd: return op(IrOp::And, a, b);
                case OpKind::BitOr: return op(IrOp::Or, a, b);
                case OpKind::BitXor: return op(IrOp::Xor, a, b);
                case OpKind::Shl: return shift(IrOp::ShlI, IrOp::ShlV);
                case OpKind::Shr: return shift(IrOp::SarI, IrOp::SarV);
                case OpKind::Ushr: return shift(IrOp::ShrI, IrOp::ShrV);
                case OpKind::Lt: return op(IrOp::CmpGtI, b, a);
                case OpKind::Le: return op(IrOp::Xor, op(IrOp::CmpGtI, a, b), ones);
                case OpKind::Gt: return op(IrOp::CmpGtI, a, b);
                case OpKind::Ge: return op(IrOp::Xor, op(IrOp::CmpGtI, b, a), ones);
                case OpKind::Eq: return op(IrOp::CmpEqI, a, b);
                case OpKind::Ne: return op(IrOp::Xor, op(IrOp::CmpEqI, a, b), ones);
                default: break;
            }
        }
        if (ta == Type::Bool) {
            switch (e.op) {
                case OpKind::AndAnd: case OpKind::BitAnd: return op(IrOp::And, a, b);
                case OpKind::OrOr: case OpKind::BitOr: return op(IrOp::Or, a, b);
                case OpKind::BitXor: case OpKind::Ne: return op(IrOp::Xor, a, b);
                case OpKind::Eq: return op(IrOp::Xor, op(IrOp::Xor, a, b), ones);
                default: break;
            }
        }
        switch (e.op) {
            case OpKind::Add: return op(IrOp::AddF, a, b);
            case OpKind::Sub: return op(IrOp::SubF, a, b);
            case OpKind::Mul: return op(IrOp::MulF, a, b);
            case OpKind::Div: return op(IrOp::DivF, a, b);
            case OpKind::Mod: return op(IrOp::SubF, a, op(IrOp::MulF, b, floorF(op(IrOp::DivF, a, b))));
            case OpKind::Lt: return op(IrOp::CmpLt, a, b);
            case OpKind::Le: return op(IrOp::CmpLe, a, b);
            case OpKind::Gt: return op(IrOp::CmpLt, b, a);
            case OpKind::Ge: return op(IrOp::CmpLe, b, a);
            case OpKind::Eq: return op(IrOp::CmpEq, a, b);
            case OpKind::Ne: return op(IrOp::CmpNeq, a, b);
            default: break;
        }
        throw CompileError(e.loc, "internal: unhandled operator");
    }

    int32_t call(const Expr& e) {
        std::vector<int32_t> args;
        for (auto& k : e.kids) args.push_back(k->kind == ExprKind::Literal && e.builtin == BSample && args.empty() ? -1 : lower(*k));
        where = &e;
        if (e.func) {
            // A function's body sees only its arguments and the graph's names, so the same arguments
            // give the same operations: a call made again is lowered once (functions that call each
            // other twice per level would otherwise take time doubling with every level).
            auto key = std::make_pair(e.func, args);
            if (auto it = calls.find(key); it != calls.end()) return it->second;
            if (++callDepth > kMaxCallDepth)
                throw CompileError(e.loc, "function calls nest more than " + std::to_string(kMaxCallDepth) + " deep");
            std::vector<Local> saved;
            saved.swap(env);
            for (size_t i = 0; i < args.size(); ++i) env.push_back({&e.func->params[i].name, args[i]});
            const int32_t r = lower(*e.func->body);
            env.swap(saved);
            --callDepth;
            calls.emplace(std::move(key), r);
            return r;
        }
        const int32_t a = args.empty() ? -1 : args[0];
        switch (e.builtin) {
            case BSin: return sinF(a);
            case BCos: return sinF(op(IrOp::AddF, a, pool(PoolHalfPi)));
            case BExp2: return exp2F(a);
            case BLog2: return log2F(a);
            case BExp: return exp2F(op(IrOp::MulF, a, pool(PoolLog2E)));
            case BLog: return op(IrOp::MulF, log2F(a), pool(PoolLn2Again));
            case BPow: return exp2F(op(IrOp::MulF, args[1], log2F(a)));
            case BSqrt: return op(IrOp::Sqrt, a);
            case BFloor: return floorF(a);
            case BFract: return op(IrOp::SubF, a, floorF(a));
            case BAbs: return absF(a);
            case BMin: return op(IrOp::MinF, a, args[1]);
            case BMax: return op(IrOp::MaxF, a, args[1]);
            case BClamp: return clampF(a, args[1], args[2]);
            case BMix: return op(IrOp::AddF, a, op(IrOp::MulF, op(IrOp::SubF, args[1], a), args[2]));
            case BStep: return op(IrOp::AndNot, op(IrOp::CmpLt, args[1], a), pool(PoolOne));
            case BSmoothstep: {
                const int32_t t = clampF(op(IrOp::DivF, op(IrOp::SubF, args[2], a), op(IrOp::SubF, args[1], a)),
                                         pool(PoolZero), pool(PoolOne));
                return op(IrOp::MulF, op(IrOp::MulF, t, t),
                          op(IrOp::SubF, konstF(kThree), op(IrOp::MulF, pool(PoolTwo), t)));
            }
            case BDot: return dot(a, args[1], laneCount(e.kids[0]->type));
            case BLength: return op(IrOp::Sqrt, dot(a, a, laneCount(e.kids[0]->type)));
            case BSelect: return select(a, args[1], args[2]);
            case BFloat: return e.kids[0]->type == Type::Int ? op(IrOp::CvtI2F, a) : a;
            case BInt: return e.kids[0]->type == Type::Float ? op(IrOp::CvtF2I, a) : a;
            case BBits: case BFromBits: return a;
            case BVec2: case BVec3: case BVec4: {
                if (args.size() == 1 && e.kids[0]->type == Type::Float) return a;
                std::vector<std::pair<int32_t, int>> parts;
                for (size_t i = 0; i < args.size(); ++i)
                    for (int k = 0; k < laneCount(e.kids[i]->type); ++k) parts.push_back({args[i], k});
                return gather(parts);
            }
            case BSample: {
                const int image = e.kids[0]->intValue;
                auto viewField = [&](uint8_t off) {
                    IrNode l{IrOp::LoadView};
                    l.aux = uint16_t(image);
                    l.imm = off;
                    return add(l);
                };
                const int32_t ix = op(IrOp::CvtF2I, floorF(op(IrOp::MulF, args[1], viewField(0x10))));
                const int32_t iy = op(IrOp::CvtF2I, floorF(op(IrOp::MulF, args[2], viewField(0x14))));
                IrNode s{IrOp::Sample};
                s.aux = uint16_t(image);
                s.imm = ctx.imageFormats[image];
                s.a = ix;
                s.b = iy;
                return add(s);
            }
        }
        throw CompileError(e.loc, "internal: unknown built-in");
    }
};

}  // namespace

IrGraph lowerProgram(const Program& program, const ProgramContext& ctx, CpuLevel level) {
    Lowering l{ctx, {}, level, {}, nullptr, 0, {}, {}, 0};
    l.g.root = l.lower(*program.body);
    l.g.type = program.body->type;
    return std::move(l.g);
}

}  // namespace morva::authoring
