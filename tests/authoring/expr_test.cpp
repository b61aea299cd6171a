// The expression language both ways: every construct and thousands of random programs are run by the
// interpreter and, compiled, through the engine's call path; the results must agree to the bit.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "engine/image.h"
#include "expr/math_ref.h"
#include "routine_harness.h"

namespace morva::authoring {
namespace {

using testing::LoadedRoutine;
using testing::TestArea;

// Every test runs at both instruction set levels: the SSE4.1 forms must give the SSE2 bits.
CpuLevel gLevel = CpuLevel::Sse2;

class ExprLanguage : public ::testing::TestWithParam<CpuLevel> {
protected:
    void SetUp() override {
        gLevel = GetParam();
        if (gLevel == CpuLevel::Sse41 && !(cpuFeatures() & CpuSse41)) GTEST_SKIP() << "no SSE4.1 here";
    }
};

CompiledRoutine compileAt(const Program& p, const ProgramContext& ctx, ConstantTable& k) {
    return compileProgram(p, ctx, k, ResultPlace::Result, gLevel);
}

// Graph inputs the tests use, at package slots like a compiled graph would place them.
ProgramContext testContext(bool pixel = true) {
    ProgramContext ctx;
    addNodeSizeNames(ctx);
    if (pixel) addPixelNames(ctx);
    ctx.names.push_back({"tint", Type::Vec4, 16});
    ctx.names.push_back({"dir", Type::Vec3, 20});
    ctx.names.push_back({"off", Type::Vec2, 24});
    ctx.names.push_back({"scale", Type::Float, 26});
    ctx.names.push_back({"count", Type::Int, 27});
    return ctx;
}

void fillInputs(TestArea& a) {
    a.setF(SlotPixelX, 0.3f);
    a.setF(SlotPixelY, 0.7f);
    const float tint[4] = {0.9f, 0.5f, 0.25f, 1.0f};
    for (int k = 0; k < 4; ++k) a.setF(16 + k, tint[k]);
    a.setF(20, 1.0f), a.setF(21, -2.0f), a.setF(22, 3.0f);
    a.setF(24, 0.125f), a.setF(25, 8.0f);
    a.setF(26, 2.5f);
    a.setI(27, 6);
    publishNodeSize(a.bytes, 0x85);
}

struct BothWays {
    Value interpreted;
    uint8_t emitted[16];
    uint32_t mismatch;
    Type type;
};

BothWays runBoth(const std::string& src, const ProgramContext& ctx, TestArea& area, uint32_t seed = 0) {
    ConstantTable k;
    auto program = parseAndCheck(src, SourceLoc{"test", 1, 1}, ctx);
    CompiledRoutine r = compileAt(*program, ctx, k);
    LoadedRoutine lr;
    testing::loadRoutine(lr, r, k);
    BothWays b;
    b.type = r.type;
    uint8_t cb[0x60] = {};
    std::memcpy(cb + 0x10, &seed, 4);
    b.interpreted = interpret(*program, ctx, EvalInputs{area.bytes, cb});
    testing::runRoutine(lr, area, b.emitted, &b.mismatch, seed);
    return b;
}

// Equal bits in every lane the type has; two NaNs count as equal whatever their payload.
::testing::AssertionResult agree(const BothWays& b) {
    for (int k = 0; k < laneCount(b.type); ++k) {
        uint32_t e;
        std::memcpy(&e, b.emitted + 4 * k, 4);
        const uint32_t i = b.interpreted.w[k];
        const bool nan = isFloaty(b.type) && std::isnan(ref::fromBits(e)) && std::isnan(ref::fromBits(i));
        if (e != i && !nan)
            return ::testing::AssertionFailure() << "lane " << k << ": interpreter 0x" << std::hex << i << " ("
                                                 << ref::fromBits(i) << "), code 0x" << e << " (" << ref::fromBits(e) << ")";
    }
    return ::testing::AssertionSuccess();
}

struct Case {
    const char* source;
    std::vector<double> expected;  // per lane; ints compared exactly
    double tolerance;              // 0: exact
};

TEST_P(ExprLanguage, EveryConstructAgreesAndHasItsValue) {
    const double nan = std::nan("");
    const Case cases[] = {
        {"1 + 2 * 3", {7}, 0},
        {"1.5 * 2", {3}, 0},
        {"(1.5 + 2) / 4 - 1", {-0.125}, 0},
        {"vec3(1, 2, 3).zyx", {3, 2, 1}, 0},
        {"vec4(vec2(1, 2), 3, 4).wzyx", {4, 3, 2, 1}, 0},
        {"vec4(vec3(1, 2, 3), 4).rgab", {1, 2, 4, 3}, 0},
        {"vec2(5).yx + vec2(1, 2)", {6, 7}, 0},
        {"vec4(1, 2, 3, 4).w", {4}, 0},
        {"vec3(1, 2, 3) * 2 - vec3(1)", {1, 3, 5}, 0},
        {"1 / vec2(2, 4)", {0.5, 0.25}, 0},
        {"-vec2(1, -2)", {-1, 2}, 0},
        {"let a = 2.0; let b = a * a; b + a", {6}, 0},
        {"let a = 2; let a = a * 10; a + 1", {21}, 0},
        {"select(x > 0.5, 1.0, 2.0)", {2}, 0},
        {"x < y ? vec2(x, y) : vec2(y, x)", {0.3f, 0.7f}, 0},
        {"select(x > 0.2 && y < 0.5 || !(x == 0.3), 1, 0)", {0}, 0},
        {"select(x != x, 1, 0) + select(x >= 0.3, 2, 0) + select(x <= 0.29, 4, 0)", {2}, 0},
        {"loop i in 0..4, s = 0 { s + float(i) }", {6}, 0},
        {"loop j in 0..3, a = 0 { loop i in 0..2, b = a { b + i * 10 + j } }", {36}, 0},
        {"fn sq(v: float): float = v * v; fn f(a: float, n: int): float = sq(a) + float(n); f(3, 2)", {11}, 0},
        {"int(-2.7) + int(2.7) * 10", {18}, 0},
        {"int(1e10)", {double(INT32_MIN)}, 0},
        {"float(7) / 2", {3.5}, 0},
        {"vec4(floor(-2.5), floor(2.5), floor(-0.0), floor(1e10))", {-3, 2, 0, 1e10}, 0},
        {"vec3(fract(-0.25), fract(1.75), fract(3))", {0.75, 0.75, 0}, 0},
        {"7 & 3 | 8", {11}, 0},
        {"(6 ^ 3) + (~0)", {4}, 0},
        {"-16 >> 2", {-4}, 0},
        {"-16 >>> 28", {15}, 0},
        {"1 << 31", {double(INT32_MIN)}, 0},
        {"1 << count", {64}, 0},
        {"-64 >> (count - 2)", {-4}, 0},
        {"-64 >>> (count + 20)", {63}, 0},
        {"0x7FFFFFFF + 1", {double(INT32_MIN)}, 0},
        {"3 * -5 + 0x10000 * 0x10000", {-15}, 0},
        {"count * 0x4937573B", {double(int32_t(6u * 0x4937573Bu))}, 0},
        {"select(count < 7, 1, 0) + select(count >= 7, 2, 0) + select(count == 6, 4, 0) + select(count != 6, 8, 0)",
         {5}, 0},
        {"select(-1 < 1, 1, 0) + select(-1 <= -1, 2, 0) + select(-1 > 1, 4, 0)", {3}, 0},
        {"min(2, 3) + max(2, 3)", {5}, 0},
        {"min(vec2(1, 5), 3)", {1, 3}, 0},
        {"clamp(vec3(1.5, -1, 0.5), 0, 1)", {1, 0, 0.5}, 0},
        {"mix(2, 4, 0.25)", {2.5}, 0},
        {"mix(vec2(0, 10), vec2(10, 0), vec2(0.5, 0.1))", {5, 9}, 0},
        {"smoothstep(0, 1, 0.5) + smoothstep(0, 1, 2) * 10", {10.5}, 0},
        {"step(0.5, vec2(0.4, 0.7))", {0, 1}, 0},
        {"dot(vec3(1, 2, 3), vec3(4, 5, 6))", {32}, 0},
        {"dot(vec4(1), vec4(1, 2, 3, 4)) + dot(vec2(1, 2), vec2(3, 4))", {21}, 0},
        {"length(vec2(3, 4))", {5}, 0},
        {"sqrt(16) + abs(-3.5)", {7.5}, 0},
        {"vec2(10.5 % 3, -7.5 % 2)", {1.5, 0.5}, 0},
        {"exp2(3) + exp2(-1)", {8.5}, 0},
        {"vec3(exp2(0.5), exp(1), pow(2, 10))", {1.41421356, 2.71828183, 1024}, 2e-3},
        {"vec3(log2(8), log2(0.1), log(10))", {3, -3.32192809, 2.30258509}, 2e-4},
        {"vec4(sin(0), sin(1.5707963), cos(0), cos(3.14159265))", {0, 1, 1, -1}, 2e-4},
        {"vec2(sin(-100), cos(1000))", {std::sin(-100.0), std::cos(1000.0)}, 3e-4},
        {"bits(1.0)", {double(0x3F800000)}, 0},
        {"frombits(0x40490FDB)", {3.14159274}, 0},
        {"vec3(1.0 / 0.0, 0.0 / 0.0, -1.0 / 0.0)", {INFINITY, nan, -INFINITY}, 0},
        {"width + height * 2 + log2width * 1000 + log2height * 100", {256 + 64 + 8500}, 0},
        {"tint.bgra * scale", {0.625, 1.25, 2.25, 2.5}, 0},
        {"vec4(dir, 1) + vec4(off, off)", {1.125, 6, 3.125, 9}, 0},
        {"dir.zx", {3, 1}, 0},
    };
    const ProgramContext ctx = testContext();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        TestArea area;
        fillInputs(area);
        const BothWays b = runBoth(c.source, ctx, area);
        EXPECT_TRUE(agree(b));
        EXPECT_EQ(b.mismatch, 0u);
        ASSERT_EQ(size_t(laneCount(b.type)), c.expected.size());
        for (size_t k = 0; k < c.expected.size(); ++k) {
            const double want = c.expected[k];
            if (b.type == Type::Int) {
                EXPECT_EQ(b.interpreted.i(int(k)), int32_t(want));
            } else if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(b.interpreted.f(int(k))));
            } else if (c.tolerance == 0) {
                EXPECT_EQ(b.interpreted.f(int(k)), float(want)) << "lane " << k;
            } else {
                EXPECT_NEAR(b.interpreted.f(int(k)), want, c.tolerance * std::max(1.0, std::fabs(want))) << "lane " << k;
            }
        }
    }
}

TEST_P(ExprLanguage, PatternNamesReadSlotsAndTheSeed) {
    ProgramContext ctx;
    addNodeSizeNames(ctx);
    addPatternNames(ctx);
    TestArea area;
    area.setF(SlotPixelX, 0.25f), area.setF(SlotPixelY, 0.5f), area.setF(SlotRepeat, 3.0f);
    area.setF(SlotSide, 0.125f), area.setF(SlotLevel, 2.0f), area.setI(SlotDepth, 5);
    const BothWays b = runBoth("vec4(px + py, repeat * side, level, float(depth * 2 + (seed & 0xFF)))", ctx, area, 0x1234);
    EXPECT_TRUE(agree(b));
    EXPECT_EQ(b.interpreted.f(0), 0.75f);
    EXPECT_EQ(b.interpreted.f(1), 0.375f);
    EXPECT_EQ(b.interpreted.f(2), 2.0f);
    EXPECT_EQ(b.interpreted.f(3), float(10 + 0x34));
}

// The pool's polynomials against the C library over wide ranges.
TEST_P(ExprLanguage, PolynomialBuiltinsAreAccurate) {
    double sinErr = 0, expErr = 0, logErr = 0;
    for (int i = -20000; i <= 20000; ++i) {
        const float x = float(i) * 0.0005f * 20.0f;  // -200..200
        sinErr = std::max(sinErr, std::fabs(ref::sinF(x) - std::sin(double(x))));
        sinErr = std::max(sinErr, std::fabs(ref::cosF(x) - std::cos(double(x))));
        const float e = float(i) * 0.0005f * 6.0f;  // -60..60
        expErr = std::max(expErr, std::fabs(ref::exp2F(e) / std::exp2(double(e)) - 1));
        const float l = std::exp2(float(i) * 0.0005f * 3.0f);  // 2^-30..2^30
        logErr = std::max(logErr, std::fabs(ref::log2F(l) - std::log2(double(l))));
    }
    EXPECT_LT(sinErr, 2.5e-4);
    EXPECT_LT(expErr, 2e-3);
    EXPECT_LT(logErr, 2e-4);
}

// A random well-typed program over the inputs, as text.
struct RandomProgram {
    std::mt19937 rng;
    int lets = 0;
    std::vector<std::pair<std::string, Type>> bound;
    explicit RandomProgram(uint32_t seed) : rng(seed) {}
    int pick(int n) { return int(rng() % uint32_t(n)); }

    std::string literal() {
        static const char* lits[] = {"0.0", "1.0", "2.0", "0.5", "-1.5", "3.25", "1e-3", "100.0", "-0.0", "0.1"};
        return lits[pick(10)];
    }
    std::string ofType(Type t, int depth) {
        std::vector<std::string> leaves;
        for (auto& b : bound) if (b.second == t) leaves.push_back(b.first);
        if (depth <= 0 || pick(6) == 0) {
            if (!leaves.empty() && pick(2)) return leaves[pick(int(leaves.size()))];
            switch (t) {
                case Type::Float: { const char* n[] = {"x", "y", "scale", "width"}; return pick(3) ? n[pick(4)] : literal(); }
                case Type::Int: { const char* n[] = {"count", "3", "-7", "0x5AD7FCD1"}; return n[pick(4)]; }
                case Type::Vec2: return pick(2) ? "off" : "vec2(" + literal() + ", y)";
                case Type::Vec3: return pick(2) ? "dir" : "vec3(x, " + literal() + ", 2)";
                case Type::Vec4: return pick(2) ? "tint" : "vec4(" + literal() + ")";
                default: return "0";
            }
        }
        const int d = depth - 1;
        if (t == Type::Int) {
            switch (pick(9)) {
                case 0: return "(" + ofType(Type::Int, d) + " + " + ofType(Type::Int, d) + ")";
                case 1: return "(" + ofType(Type::Int, d) + " * " + ofType(Type::Int, d) + ")";
                case 2: return "(" + ofType(Type::Int, d) + " ^ (" + ofType(Type::Int, d) + " >>> " + std::to_string(pick(32)) + "))";
                case 3: return "(" + ofType(Type::Int, d) + " << (" + ofType(Type::Int, d) + " & 7))";
                case 4: return "int(" + ofType(Type::Float, d) + ")";
                case 5: return "(" + ofType(Type::Int, d) + " - " + ofType(Type::Int, d) + " >> 3)";
                case 6: return "select(" + cond(d) + ", " + ofType(Type::Int, d) + ", " + ofType(Type::Int, d) + ")";
                case 7: return "hash2(" + ofType(Type::Int, d) + ", " + ofType(Type::Int, d) + ")";
                default: return "(" + ofType(Type::Int, d) + " & " + ofType(Type::Int, d) + " | " + ofType(Type::Int, d) + ")";
            }
        }
        if (t != Type::Float && pick(5) == 0) {
            // build from components
            if (t == Type::Vec2) return "vec2(" + ofType(Type::Float, d) + ", " + ofType(Type::Float, d) + ")";
            if (t == Type::Vec3) return "vec3(" + ofType(Type::Vec2, d) + ", " + ofType(Type::Float, d) + ")";
            return pick(2) ? "vec4(" + ofType(Type::Float, d) + ", " + ofType(Type::Vec3, d) + ")"
                           : "vec4(" + ofType(Type::Vec2, d) + ", " + ofType(Type::Vec2, d) + ")";
        }
        if (t == Type::Float) {
            switch (pick(10)) {
                case 0: return "float(" + ofType(Type::Int, d) + ")";
                case 1: { const char* sw[] = {".x", ".y"}; return ofType(Type::Vec2, d) + sw[pick(2)]; }
                case 2: return "dot(" + ofType(Type::Vec3, d) + ", " + ofType(Type::Vec3, d) + ")";
                case 3: return "length(" + ofType(Type::Vec4, d) + ")";
                case 4: return ofType(Type::Vec4, d) + ".w";
                case 5: return "value(" + ofType(Type::Float, d) + ", " + ofType(Type::Float, d) + ")";
                default: break;
            }
        }
        if (t == Type::Vec2 && pick(6) == 0) return ofType(Type::Vec4, d) + ".wx";
        if (t == Type::Vec3 && pick(6) == 0) return ofType(Type::Vec4, d) + ".zyx";
        if (t == Type::Vec4 && pick(6) == 0) return ofType(Type::Vec4, d) + ".yxwz";
        const std::string s = pick(4) == 0 ? "float" : typeName(t);
        const Type ot = s == "float" ? Type::Float : t;
        switch (pick(18)) {
            case 0: return "(" + ofType(t, d) + " + " + ofType(ot, d) + ")";
            case 1: return "(" + ofType(t, d) + " - " + ofType(ot, d) + ")";
            case 2: return "(" + ofType(ot, d) + " * " + ofType(t, d) + ")";
            case 3: return "(" + ofType(t, d) + " / " + ofType(ot, d) + ")";
            case 4: return "(" + ofType(t, d) + " % " + ofType(ot, d) + ")";
            case 5: return "min(" + ofType(t, d) + ", " + ofType(ot, d) + ")";
            case 6: return "max(" + ofType(t, d) + ", " + ofType(ot, d) + ")";
            case 7: return "clamp(" + ofType(t, d) + ", " + ofType(ot, d) + ", " + ofType(ot, d) + ")";
            case 8: return "mix(" + ofType(t, d) + ", " + ofType(t, d) + ", " + ofType(ot, d) + ")";
            case 9: { const char* f[] = {"sin", "cos", "exp2", "log2", "sqrt", "floor", "fract", "abs", "exp", "log"};
                      return std::string(f[pick(10)]) + "(" + ofType(t, d) + ")"; }
            case 10: return "pow(" + ofType(t, d) + ", " + ofType(ot, d) + ")";
            case 11: return "smoothstep(" + ofType(ot, d) + ", " + ofType(ot, d) + ", " + ofType(t, d) + ")";
            case 12: return "step(" + ofType(ot, d) + ", " + ofType(t, d) + ")";
            case 13: return "select(" + cond(d) + ", " + ofType(t, d) + ", " + ofType(t, d) + ")";
            case 14: return "(" + cond(d) + " ? " + ofType(t, d) + " : " + ofType(t, d) + ")";
            case 15: return "-" + ofType(t, d);
            case 16: {
                const std::string name = "v" + std::to_string(lets++);
                const Type bt = Type(uint8_t(Type::Int) + pick(5));
                std::string value = ofType(bt, d);
                bound.push_back({name, bt});
                std::string body = ofType(t, d);
                bound.pop_back();
                return "(let " + name + " = " + value + "; " + body + ")";
            }
            default: return "(loop i in 0.." + std::to_string(pick(4)) + ", acc = " + ofType(t, d) + " { acc * " +
                            ofType(ot, d - 1) + " + float(i) })";
        }
    }
    std::string cond(int d) {
        const char* ops[] = {"<", "<=", ">", ">=", "==", "!="};
        std::string c = pick(3) == 0 ? "(" + ofType(Type::Int, d) + " " + ops[pick(6)] + " " + ofType(Type::Int, d) + ")"
                                     : "(" + ofType(Type::Float, d) + " " + ops[pick(6)] + " " + ofType(Type::Float, d) + ")";
        if (pick(4) == 0) c = "(" + c + (pick(2) ? " && " : " || ") + cond(d - 1) + ")";
        if (pick(6) == 0) c = "!" + c;
        return c;
    }
};

TEST_P(ExprLanguage, RandomProgramsAgreeBitForBit) {
    const ProgramContext ctx = testContext();
    const float edge[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1e-30f, 3e38f, -7.25f, 1e6f, 0.999999f};
    // values where roundings, conversions and selects part ways: NaNs (a signalling one too),
    // infinities, the 2^23 and 2^31 limits, a denormal
    const uint32_t edgeBits[] = {0x7FC00000u, 0x7F800001u, 0xFF800000u, 0x7F800000u, 0x4B000000u,
                                 0xCB000001u, 0xCF000001u, 0x4F000000u, 0x00000003u, 0xBF000000u};
    std::mt19937 rng(1234);
    int failures = 0;
    for (int n = 0; n < 3000 && failures < 10; ++n) {
        RandomProgram gen(uint32_t(n) * 7919u + 1);
        const Type t = Type(uint8_t(Type::Int) + gen.pick(5));
        const std::string src = gen.ofType(t, 2 + gen.pick(5));
        TestArea area;
        fillInputs(area);
        // inputs vary: random values and edge values
        for (uint32_t s : {uint32_t(SlotPixelX), uint32_t(SlotPixelY), 16u, 17u, 18u, 19u, 20u, 21u, 22u, 24u, 25u, 26u}) {
            const uint32_t kind = rng() & 7;
            if (kind == 0) area.setI(s, int32_t(edgeBits[rng() % 10]));
            else area.setF(s, kind < 3 ? edge[rng() % 10] : std::uniform_real_distribution<float>(-20, 20)(rng));
        }
        area.setI(27, int32_t(rng() % 9));
        SCOPED_TRACE(src);
        BothWays b;
        try {
            b = runBoth(src, ctx, area);
        } catch (const CompileError& e) {
            ADD_FAILURE() << e.what();
            ++failures;
            continue;
        }
        ::testing::AssertionResult ok = agree(b);
        if (!ok || b.mismatch) {
            ++failures;
            EXPECT_TRUE(ok);
            EXPECT_EQ(b.mismatch, 0u);
        }
    }
    EXPECT_EQ(failures, 0);
}

// Many live values at once: the routine must use XMM6..XMM15 and spill, and still preserve them.
TEST_P(ExprLanguage, HighRegisterPressureKeepsCalleeSavedRegisters) {
    std::string src = "let a0 = x * 1.5;";
    for (int i = 1; i < 40; ++i)
        src += " let a" + std::to_string(i) + " = sin(a" + std::to_string(i - 1) + " + y * " + std::to_string(i) + ".0);";
    src += " ";
    for (int i = 0; i < 40; ++i) src += (i ? " + a" : "a") + std::to_string(i) + " * a" + std::to_string(39 - i);
    const ProgramContext ctx = testContext();
    TestArea area;
    fillInputs(area);
    ConstantTable k;
    auto program = parseAndCheck(src, {"test", 1, 1}, ctx);
    CompiledRoutine r = compileAt(*program, ctx, k);
    EXPECT_GT(r.stats.spillSlots, 0u);
    EXPECT_GT(r.stats.savedXmm, 0u);
    const BothWays b = runBoth(src, ctx, area);
    EXPECT_TRUE(agree(b));
    EXPECT_EQ(b.mismatch, 0u);
    // Integer chains live in general registers until those run out, then in xmm registers; the
    // callee-saved ones come back unchanged.
    std::string ints = "let i0 = count * 0x4937573B;";
    for (int i = 1; i < 30; ++i)
        ints += " let i" + std::to_string(i) + " = hash2(i" + std::to_string(i - 1) + ", " + std::to_string(i) + ") + count;";
    ints += " 0";
    for (int i = 0; i < 30; ++i) ints += " + (i" + std::to_string(i) + " ^ i" + std::to_string(29 - i) + " >>> " + std::to_string(i) + ")";
    const BothWays bi = runBoth(ints, ctx, area);
    EXPECT_TRUE(agree(bi));
    EXPECT_EQ(bi.mismatch, 0u);
}

// The forms that differ between the levels (rounding, blends, integer products whose lanes only
// partly matter) at the values where they could part ways; frombits keeps signalling NaNs intact.
TEST_P(ExprLanguage, LevelFormsKeepTheirBitsAtEdgeValues) {
    const uint32_t values[] = {0x00000000u, 0x80000000u, 0x3F000000u, 0xBF000000u, 0xBF800000u, 0x4B000000u,
                               0xCB000000u, 0x4AFFFFFFu, 0xCAFFFFFFu, 0x4F000000u, 0xCF000001u, 0x7F800000u,
                               0xFF800000u, 0x7FC00000u, 0x7F800001u, 0xFFA00000u, 0x00000001u, 0x80000001u};
    const char* programs[] = {
        "bits(floor(frombits(count)))",
        "bits(fract(frombits(count)))",
        "bits(frombits(count) % 3.5)",
        "celli(frombits(count))",
        "bits(select(frombits(count) < 0.5, frombits(count), 2.0))",
        "select((count << 3) < 0, count, 0x1234)",
        "select(count < 0, 7, count)",
        "bits(vec2(select(count > 5, frombits(count), -0.0), 1).x)",
        "bits(dot(vec4(frombits(count)) * float(count * 0x3E1BD4C1), vec4(1, 2, 3, 4)))",
        "count * 0x4937573B + (count * count >>> 3)",
    };
    ProgramContext ctx = testContext();
    for (const char* src : programs)
        for (uint32_t v : values) {
            SCOPED_TRACE(std::string(src) + " at 0x" + [&] { std::ostringstream o; o << std::hex << v; return o.str(); }());
            TestArea area;
            fillInputs(area);
            area.setI(27, int32_t(v));
            const BothWays b = runBoth(src, ctx, area);
            EXPECT_TRUE(agree(b));
            EXPECT_EQ(b.mismatch, 0u);
        }
    // A scalar result fills all four lanes of the result, as it always did.
    TestArea area;
    fillInputs(area);
    for (const char* src : {"count * 0x4937573B", "x * 3 + y", "floor(x * 7.5)"}) {
        SCOPED_TRACE(src);
        const BothWays b = runBoth(src, ctx, area);
        for (int k = 1; k < 4; ++k) EXPECT_EQ(std::memcmp(b.emitted, b.emitted + 4 * k, 4), 0) << "lane " << k;
    }
}

// Tiled test images: RGBA8 pixel (x, y) = (x * 7, y * 13, x ^ y, 200); L16 pixel = x * 900 + y.
struct Images {
    std::vector<uint8_t> rgba, grey;
    InputImageView views[2];
    Images() {
        rgba.assign(32 * 16 * 4, 0);
        grey.assign(16 * 32 * 2, 0);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                const size_t i = tiledPixelIndex(x, y, 5);
                rgba[4 * i] = uint8_t(x * 7), rgba[4 * i + 1] = uint8_t(y * 13), rgba[4 * i + 2] = uint8_t(x ^ y);
                rgba[4 * i + 3] = 200;
            }
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                const uint16_t v = uint16_t(x * 900 + y);
                std::memcpy(&grey[2 * tiledPixelIndex(x, y, 4)], &v, 2);
            }
        fillImageView(views[0], rgba.data(), nullptr, 5, 4);
        fillImageView(views[1], grey.data(), nullptr, 4, 5);
    }
};

TEST_P(ExprLanguage, SamplingReadsTheTiledLayoutWithWrap) {
    ProgramContext ctx = testContext();
    ctx.imageFormats = {FormatRGBA8, FormatL16};
    Images img;
    struct Probe { float u, v; uint32_t px, py; } probes[] = {
        {0.5f / 32, 0.5f / 16, 0, 0}, {5.5f / 32, 9.5f / 16, 5, 9}, {31.9f / 32, 15.9f / 16, 31, 15},
        {1.0f + 3.5f / 32, 2.0f + 4.5f / 16, 3, 4}, {-0.5f / 32, -0.5f / 16, 31, 15}, {18.2f / 32, 7.0f / 16, 18, 7},
    };
    for (const Probe& p : probes) {
        SCOPED_TRACE(std::to_string(p.px) + "," + std::to_string(p.py));
        TestArea area;
        fillInputs(area);
        area.setViews(img.views);
        area.setF(SlotPixelX, p.u);
        area.setF(SlotPixelY, p.v);
        BothWays b = runBoth("sample(0, x, y)", ctx, area);
        EXPECT_TRUE(agree(b));
        EXPECT_EQ(b.mismatch, 0u);
        const float k = 1.0f / 255.0f;
        EXPECT_EQ(b.interpreted.f(0), float(uint8_t(p.px * 7)) * ref::fromBits(0x3B808081u)) << k;
        EXPECT_EQ(b.interpreted.f(1), float(uint8_t(p.py * 13)) * ref::fromBits(0x3B808081u));
        EXPECT_EQ(b.interpreted.f(2), float(p.px ^ p.py) * ref::fromBits(0x3B808081u));
        EXPECT_EQ(b.interpreted.f(3), 200.0f * ref::fromBits(0x3B808081u));
        // the grey image is 16 x 32: the same coordinates land on other pixels
        b = runBoth("sample(1, x, y)", ctx, area);
        EXPECT_TRUE(agree(b));
        EXPECT_EQ(b.mismatch, 0u);
        const uint32_t gx = uint32_t(int32_t(std::floor(p.u * 16))) & 15, gy = uint32_t(int32_t(std::floor(p.v * 32))) & 31;
        const float g = float(gx * 900 + gy) * ref::fromBits(0x38000100u);
        EXPECT_EQ(b.interpreted.f(0), g);
        EXPECT_EQ(b.interpreted.f(2), g);
        EXPECT_EQ(b.interpreted.f(3), 1.0f);
    }
}

TEST_P(ExprLanguage, PreludeNoiseIsBoundedAndAgrees) {
    struct Noise { const char* src; float lo, hi; } noises[] = {
        {"value(x * 9, y * 9)", 0.0f, 1.0f},
        {"gradient(x * 9, y * 9)", -1.0f, 1.0f},
        {"cellular(x * 9, y * 9)", 0.0f, 1.5f},
        {"fbm(x * 4, y * 4, 5)", 0.0f, 1.0f},
    };
    const ProgramContext ctx = testContext();
    for (const Noise& n : noises) {
        SCOPED_TRACE(n.src);
        ConstantTable k;
        auto program = parseAndCheck(n.src, {"test", 1, 1}, ctx);
        CompiledRoutine r = compileAt(*program, ctx, k);
        LoadedRoutine lr;
        testing::loadRoutine(lr, r, k);
        float lo = 1e9f, hi = -1e9f;
        int disagreements = 0;
        for (int j = 0; j < 40; ++j)
            for (int i = 0; i < 40; ++i) {
                TestArea area;
                area.setF(SlotPixelX, (float(i) - 10.5f) / 17.0f);
                area.setF(SlotPixelY, (float(j) - 3.25f) / 13.0f);
                uint8_t out[16];
                testing::runRoutine(lr, area, out);
                const Value v = interpret(*program, ctx, EvalInputs{area.bytes, nullptr});
                if (std::memcmp(out, v.w, 4) != 0) ++disagreements;
                lo = std::min(lo, v.f(0));
                hi = std::max(hi, v.f(0));
            }
        EXPECT_EQ(disagreements, 0);
        EXPECT_GE(lo, n.lo);
        EXPECT_LE(hi, n.hi);
        EXPECT_GT(hi - lo, 0.2f * (n.hi - n.lo)) << "the noise hardly varies";
    }
}

struct ErrorCase {
    const char* source;
    const char* where;    // "line:column"
    const char* message;  // a part of the message
};

TEST_P(ExprLanguage, ErrorsNamePlaceAndProblem) {
    const ErrorCase cases[] = {
        {"x +", "1:4", "expected a number, a name or '(', found end of text"},
        {"foo(1)", "1:1", "unknown function 'foo'"},
        {"zed + 1", "1:1", "unknown name 'zed'"},
        {"1 + sin", "1:5", "'sin' is a built-in function"},
        {"sin(1, 2)", "1:1", "'sin' takes 1 argument, not 2"},
        {"clamp(x)", "1:1", "'clamp' takes 3 arguments, not 1"},
        {"vec3(1, 2)", "1:1", "'vec3' needs 3 components, the arguments give 2"},
        {"vec2(1, 2).z", "1:11", "component 'z' does not exist in a vec2"},
        {"vec2(1, 2).xg", "1:11", "mixes xyzw and rgba"},
        {"x.x", "1:2", "components can only be selected from a vector"},
        {"vec2(1, 2) < 3", "1:12", "comparisons work on single floats"},
        {"1 / 2", "1:3", "'/' is not defined for ints"},
        {"x + 1\n  + count", "2:3", "'+' cannot combine float and int"},
        {"vec2(1) + vec3(1)", "1:9", "'+' cannot combine vec2 and vec3"},
        {"select(1, 2, 3)", "1:8", "the condition of 'select' must be a bool"},
        {"x > 1 ? 1 : vec2(1)", "1:7", "both branches must have one type"},
        {"fn f(a: float): float = a;\nf(1, 2)", "2:1", "'f' takes 1 arguments, not 2"},
        {"fn f(a: float): vec2 = a; 1", "1:24", "'f' must give a vec2, its body gives a float"},
        {"fn sin(a: float): float = a; 1.0", "1:1", "'sin' is a built-in function and cannot be redefined"},
        {"fn f(a: float): float = g(a); fn g(a: float): float = a; 1", "1:25", "unknown function 'g'"},
        {"fn f(a: flot): float = a; 1", "1:9", "unknown type 'flot'"},
        {"let a = 1; a < 2", "1:14", "the result is a bool"},
        {"let a = 1 a", "1:11", "expected ';' after the let binding, found 'a'"},
        {"loop i in 0..count, s = 0 { s + 1 }", "1:14", "loop bounds must be known"},
        {"loop i in 0..1000, s = 0.0 { s }", "1:1", "at most 256 times"},
        {"loop i in 0..200, a = 0.0 { loop j in 0..200, b = a { loop k in 0..200, c = b { c + x } } }", "1:55",
         "unroll to more than 65536 iterations"},
        {"loop i in 0..3, s = 0.0 { s + i }", "1:29", "'+' cannot combine float and int"},
        {"sample(0, x, y)", "1:1", "only available in per-pixel programs"},
        {"3x", "1:1", "malformed number '3x'"},
        {"x @ y", "1:3", "unexpected character '@'"},
        {"1 < 2 < 3", "1:7", "comparisons do not chain"},
        {"0x1FFFFFFFF", "1:1", "does not fit in 32 bits"},
        {"int(vec2(1))", "1:5", "'int' converts a float or an int"},
    };
    const ProgramContext ctx = testContext();
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.source);
        try {
            auto p = parseAndCheck(c.source, {"graph.json", 1, 1}, ctx);
            ConstantTable k;
            compileAt(*p, ctx, k);
            ADD_FAILURE() << "no error";
        } catch (const CompileError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind(std::string("graph.json:") + c.where + ": ", 0), 0u) << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
        }
    }
}

// Programs a hostile graph file may hold: each gets a located error, or compiles at the size of
// its distinct work, instead of overflowing the stack or expanding without end.
TEST_P(ExprLanguage, DeepAndExplodingProgramsAreBounded) {
    std::string chain = "x";
    for (int i = 0; i < 50000; ++i) chain += " + x";
    std::string calls = "fn f0(a: float): float = a;\n";
    for (int i = 1; i <= 1000; ++i)
        calls += "fn f" + std::to_string(i) + "(a: float): float = f" + std::to_string(i - 1) + "(a) + 1;\n";
    calls += "f1000(x)";
    std::string doubling = "fn f0(a: float): float = a * a;\n";
    for (int i = 1; i <= 26; ++i)
        doubling += "fn f" + std::to_string(i) + "(a: float): float = f" + std::to_string(i - 1) + "(a) + f" +
                    std::to_string(i - 1) + "(a * 0.5);\n";
    doubling += "f26(x)";
    struct Case { std::string source; const char* message; } cases[] = {
        {chain, "nests more than 1000 terms deep"},
        {calls, "function calls nest more than 64 deep"},
        {doubling, nullptr},  // 2^26 calls by their text, 27 x 26 / 2 distinct ones
    };
    const ProgramContext ctx = testContext();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.substr(0, 40));
        try {
            auto p = parseAndCheck(c.source, {"graph.json", 1, 1}, ctx);
            ConstantTable k;
            const CompiledRoutine r = compileAt(*p, ctx, k);
            EXPECT_EQ(c.message, nullptr) << "no error";
            EXPECT_LT(r.stats.instructions, 2000u);
        } catch (const CompileError& e) {
            ASSERT_NE(c.message, nullptr) << e.what();
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("graph.json:", 0), 0u) << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
        }
    }
}

TEST_P(ExprLanguage, ErrorPositionsCountFromWhereTheTextStarts) {
    const ProgramContext ctx = testContext();
    try {
        parseAndCheck("x *\n   nope", {"g.json", 12, 20}, ctx);
        FAIL();
    } catch (const CompileError& e) {
        EXPECT_STREQ(e.what(), "g.json:13:4: unknown name 'nope'");
    }
    ProgramContext withImage = ctx;
    withImage.imageFormats = {FormatRGBA8};
    try {
        parseAndCheck("sample(2, x, y)", {"g.json", 1, 1}, withImage);
        FAIL();
    } catch (const CompileError& e) {
        EXPECT_NE(std::string(e.what()).find("1:8: image 2 does not exist: the node has 1 input image"), std::string::npos)
            << e.what();
    }
}

// The same bytes run at any address: the routine refers to nothing outside its two arguments.
TEST_P(ExprLanguage, RoutinesArePositionIndependent) {
    const ProgramContext ctx = testContext();
    ConstantTable k;
    auto program = parseAndCheck("cellular(x * 5, y * 5) + tint.y * 1.75", {"t", 1, 1}, ctx);
    CompiledRoutine r = compileAt(*program, ctx, k);
    std::vector<uint8_t> shifted(13, 0xCC);  // an odd offset inside the second copy
    shifted.insert(shifted.end(), r.code.begin(), r.code.end());
    LoadedRoutine first, second;
    testing::loadRoutine(first, r, k);
    ASSERT_TRUE(execPagesCreate(second.pages, shifted.data(), shifted.size()));
    second.constants = first.constants;
    uintptr_t p = reinterpret_cast<uintptr_t>(second.constants.data());
    second.alignedConstants = reinterpret_cast<uint32_t*>((p + 15) & ~uintptr_t(15));
    TestArea area;
    fillInputs(area);
    uint8_t a[16], b[16];
    testing::runRoutine(first, area, a);
    CodeState state;
    initCodeState(state, CodePackageView{}, static_cast<const uint8_t*>(second.pages.base), uint32_t(shifted.size()),
                  second.alignedConstants, area.bytes);
    ASSERT_TRUE(callPackageCode(state, 13));
    std::memcpy(b, state.call.result, 16);
    EXPECT_EQ(std::memcmp(a, b, 4), 0);
    const Value v = interpret(*program, ctx, EvalInputs{area.bytes, nullptr});
    EXPECT_EQ(std::memcmp(a, v.w, 4), 0);
}

// Constants outside the pool go to the package data once, pool rows are never copied.
TEST_P(ExprLanguage, ConstantsAreSharedAndPoolRowsAreNotCopied) {
    const ProgramContext ctx = testContext();
    ConstantTable k;
    compileRoutine("x * 0.5 + y * 2 + 1", {"t", 1, 1}, ctx, k, gLevel);
    EXPECT_EQ(k.byteSize(), 0u);
    compileRoutine("x * 1.75 + 3.5", {"t", 1, 1}, ctx, k, gLevel);
    EXPECT_EQ(k.byteSize(), 32u);
    compileRoutine("y * 1.75 - 3.5", {"t", 1, 1}, ctx, k, gLevel);
    EXPECT_EQ(k.byteSize(), 32u);
    EXPECT_EQ(poolOffsetOf({0x3F800000u, 0x3F800000u, 0x3F800000u, 0x3F800000u}), int32_t(PoolOne));
}

INSTANTIATE_TEST_SUITE_P(Levels, ExprLanguage, ::testing::Values(CpuLevel::Sse2, CpuLevel::Sse41),
                         [](const ::testing::TestParamInfo<CpuLevel>& i) {
                             return std::string(i.param == CpuLevel::Sse2 ? "Sse2" : "Sse41");
                         });

}  // namespace
}  // namespace morva::authoring
