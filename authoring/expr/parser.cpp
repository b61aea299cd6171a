#include "expr/parser.h"

#include "expr/lexer.h"

#include <string>
#include <vector>

namespace morva::authoring {
namespace {

struct Parser {
    std::vector<Token> toks;
    size_t pos = 0;
    int depth = 0;

    const Token& peek(size_t k = 0) const { return toks[std::min(pos + k, toks.size() - 1)]; }
    bool at(Tok k) const { return peek().kind == k; }
    bool atWord(const char* w) const { return peek().kind == Tok::Ident && peek().text == w; }
    Token take() { Token t = peek(); if (pos < toks.size() - 1) ++pos; return t; }

    [[noreturn]] void fail(const std::string& what) {
        const Token& t = peek();
        std::string found = t.kind == Tok::End ? "end of text" : "'" + t.text + "'";
        throw CompileError(t.loc, what + ", found " + found);
    }
    Token expect(Tok k, const char* what) {
        if (!at(k)) fail(std::string("expected ") + what);
        return take();
    }
    Token expectName(const char* what) {
        if (!at(Tok::Ident)) fail(std::string("expected ") + what);
        return take();
    }

    ExprPtr make(ExprKind k, const SourceLoc& loc) {
        auto e = std::make_unique<Expr>();
        e->kind = k;
        e->loc = loc;
        return e;
    }

    Type parseType() {
        Token t = expectName("a type");
        static const struct { const char* n; Type t; } types[] = {
            {"float", Type::Float}, {"int", Type::Int}, {"bool", Type::Bool},
            {"vec2", Type::Vec2}, {"vec3", Type::Vec3}, {"vec4", Type::Vec4}};
        for (auto& x : types) if (t.text == x.n) return x.t;
        throw CompileError(t.loc, "unknown type '" + t.text + "' (types are float, int, bool, vec2, vec3, vec4)");
    }

    void parseFunction(Program& prog) {
        Token fn = take();  // "fn"
        auto f = std::make_unique<FuncDef>();
        f->loc = fn.loc;
        f->name = expectName("a function name").text;
        expect(Tok::LParen, "'(' after the function name");
        if (!at(Tok::RParen)) {
            while (true) {
                Token pn = expectName("a parameter name");
                expect(Tok::Colon, "':' and the parameter's type");
                Param p{pn.text, parseType(), pn.loc};
                for (const Param& q : f->params)
                    if (q.name == p.name) throw CompileError(pn.loc, "parameter '" + p.name + "' appears twice");
                f->params.push_back(p);
                if (at(Tok::Comma)) { take(); continue; }
                break;
            }
        }
        expect(Tok::RParen, "')' after the parameters");
        expect(Tok::Colon, "':' and the result type");
        f->result = parseType();
        expect(Tok::Assign, "'=' before the function body");
        f->body = parseExpr();
        expect(Tok::Semicolon, "';' after the function body");
        prog.funcs.push_back(std::move(f));
    }

    ExprPtr parseExpr() {
        if (++depth > 200) fail("expression nested too deeply");
        ExprPtr r;
        if (atWord("let")) {
            Token let = take();
            r = make(ExprKind::Let, let.loc);
            r->name = expectName("a name after 'let'").text;
            expect(Tok::Assign, "'=' in the let binding");
            r->kids.push_back(parseExpr());
            expect(Tok::Semicolon, "';' after the let binding");
            r->kids.push_back(parseExpr());
        } else if (atWord("loop")) {
            Token lp = take();
            r = make(ExprKind::Loop, lp.loc);
            r->name = expectName("the loop index name").text;
            if (!atWord("in")) fail("expected 'in' after the loop index");
            take();
            r->kids.push_back(parseOr());
            expect(Tok::DotDot, "'..' between the loop bounds");
            r->kids.push_back(parseOr());
            expect(Tok::Comma, "',' and the accumulator");
            r->accName = expectName("the accumulator name").text;
            expect(Tok::Assign, "'=' and the accumulator's start value");
            r->kids.push_back(parseExpr());
            expect(Tok::LBrace, "'{' before the loop body");
            r->kids.push_back(parseExpr());
            expect(Tok::RBrace, "'}' after the loop body");
        } else {
            r = parseOr();
            if (at(Tok::Question)) {
                Token q = take();
                auto t = make(ExprKind::Ternary, q.loc);
                t->kids.push_back(std::move(r));
                t->kids.push_back(parseExpr());
                expect(Tok::Colon, "':' in the conditional expression");
                t->kids.push_back(parseExpr());
                r = std::move(t);
            }
        }
        --depth;
        return r;
    }

    using Next = ExprPtr (Parser::*)();
    ExprPtr binaryLevel(Next next, std::initializer_list<std::pair<Tok, OpKind>> ops, bool chain = true) {
        ExprPtr l = (this->*next)();
        while (true) {
            OpKind op = OpKind::None;
            for (auto& p : ops) if (at(p.first)) op = p.second;
            if (op == OpKind::None) return l;
            Token t = take();
            auto b = make(ExprKind::Binary, t.loc);
            b->op = op;
            b->kids.push_back(std::move(l));
            b->kids.push_back((this->*next)());
            l = std::move(b);
            if (!chain) {
                for (auto& p : ops)
                    if (at(p.first)) fail("comparisons do not chain; use && between them");
                return l;
            }
        }
    }
    ExprPtr parseOr() { return binaryLevel(&Parser::parseAnd, {{Tok::OrOr, OpKind::OrOr}}); }
    ExprPtr parseAnd() { return binaryLevel(&Parser::parseCmp, {{Tok::AndAnd, OpKind::AndAnd}}); }
    ExprPtr parseCmp() {
        return binaryLevel(&Parser::parseBor, {{Tok::Lt, OpKind::Lt}, {Tok::Le, OpKind::Le}, {Tok::Gt, OpKind::Gt},
                                               {Tok::Ge, OpKind::Ge}, {Tok::EqEq, OpKind::Eq}, {Tok::Ne, OpKind::Ne}},
                           false);
    }
    ExprPtr parseBor() { return binaryLevel(&Parser::parseBxor, {{Tok::Pipe, OpKind::BitOr}}); }
    ExprPtr parseBxor() { return binaryLevel(&Parser::parseBand, {{Tok::Caret, OpKind::BitXor}}); }
    ExprPtr parseBand() { return binaryLevel(&Parser::parseShift, {{Tok::Amp, OpKind::BitAnd}}); }
    ExprPtr parseShift() {
        return binaryLevel(&Parser::parseAdd, {{Tok::Shl, OpKind::Shl}, {Tok::Shr, OpKind::Shr}, {Tok::Ushr, OpKind::Ushr}});
    }
    ExprPtr parseAdd() { return binaryLevel(&Parser::parseMul, {{Tok::Plus, OpKind::Add}, {Tok::Minus, OpKind::Sub}}); }
    ExprPtr parseMul() {
        return binaryLevel(&Parser::parseUnary, {{Tok::Star, OpKind::Mul}, {Tok::Slash, OpKind::Div}, {Tok::Percent, OpKind::Mod}});
    }
    ExprPtr parseUnary() {
        OpKind op = at(Tok::Minus) ? OpKind::Neg : at(Tok::Bang) ? OpKind::Not : at(Tok::Tilde) ? OpKind::BitNot : OpKind::None;
        if (op == OpKind::None) return parsePostfix();
        if (++depth > 200) fail("expression nested too deeply");
        Token t = take();
        auto u = make(ExprKind::Unary, t.loc);
        u->op = op;
        u->kids.push_back(parseUnary());
        --depth;
        // A negated literal is a literal: -2147483648 is a valid int.
        Expr* k = u->kids[0].get();
        if (op == OpKind::Neg && k->kind == ExprKind::Literal) {
            k->intValue = int32_t(0u - uint32_t(k->intValue));
            k->floatValue = -k->floatValue;
            k->loc = t.loc;
            return std::move(u->kids[0]);
        }
        return u;
    }
    ExprPtr parsePostfix() {
        ExprPtr e = parsePrimary();
        while (at(Tok::Dot)) {
            Token d = take();
            auto s = make(ExprKind::Swizzle, d.loc);
            s->name = expectName("a component selection such as .x or .xyz").text;
            s->kids.push_back(std::move(e));
            e = std::move(s);
        }
        return e;
    }
    ExprPtr parsePrimary() {
        if (at(Tok::Number)) {
            Token t = take();
            auto e = make(ExprKind::Literal, t.loc);
            e->literalIsInt = t.isInt;
            e->intValue = t.intValue;
            e->floatValue = t.isInt ? float(uint32_t(t.intValue) == 0x80000000u ? 2147483648.0f : float(t.intValue))
                                    : t.floatValue;
            if (t.isInt && t.text.rfind("0x", 0) == 0) e->floatValue = float(uint32_t(t.intValue));
            return e;
        }
        if (at(Tok::Ident)) {
            Token t = take();
            static const char* reserved[] = {"let", "loop", "in", "fn"};
            for (const char* r : reserved)
                if (t.text == r) throw CompileError(t.loc, "'" + t.text + "' cannot start an expression here");
            if (at(Tok::LParen)) {
                take();
                auto c = make(ExprKind::Call, t.loc);
                c->name = t.text;
                if (!at(Tok::RParen)) {
                    while (true) {
                        c->kids.push_back(parseExpr());
                        if (at(Tok::Comma)) { take(); continue; }
                        break;
                    }
                }
                expect(Tok::RParen, "')' or ',' in the argument list");
                return c;
            }
            auto n = make(ExprKind::Name, t.loc);
            n->name = t.text;
            return n;
        }
        if (at(Tok::LParen)) {
            take();
            ExprPtr e = parseExpr();
            expect(Tok::RParen, "')'");
            return e;
        }
        fail("expected a number, a name or '('");
    }
};

}  // namespace

Expr::~Expr() {
    std::vector<ExprPtr> pending = std::move(kids);
    while (!pending.empty()) {
        ExprPtr e = std::move(pending.back());
        pending.pop_back();
        if (!e) continue;  // a child moved out of its parent
        for (ExprPtr& k : e->kids) pending.push_back(std::move(k));
        e->kids.clear();
    }
}

uint32_t exprDepth(const Expr& e, SourceLoc* at) {
    uint32_t deepest = 0;
    std::vector<std::pair<const Expr*, uint32_t>> stack{{&e, 1}};
    while (!stack.empty()) {
        auto [x, d] = stack.back();
        stack.pop_back();
        if (d > deepest) {
            deepest = d;
            if (at) *at = x->loc;
        }
        for (const ExprPtr& k : x->kids) stack.push_back({k.get(), d + 1});
    }
    return deepest;
}

namespace {

void checkDepth(const Expr& e) {
    SourceLoc at = e.loc;
    if (exprDepth(e, &at) > kMaxExprDepth)
        throw CompileError(at, "the expression nests more than " + std::to_string(kMaxExprDepth) +
                                   " terms deep; split it with let bindings or functions");
}

void checkDepths(const Program& program) {
    for (const auto& f : program.funcs)
        if (f->body) checkDepth(*f->body);
    if (program.body) checkDepth(*program.body);
}

}  // namespace

void parseDefinitions(const std::string& source, const SourceLoc& start, Program& program) {
    Parser p;
    p.toks = tokenize(source, start);
    while (p.atWord("fn")) p.parseFunction(program);
    if (!p.at(Tok::End)) p.fail("expected a function definition ('fn')");
    checkDepths(program);
}

void parseProgram(const std::string& source, const SourceLoc& start, Program& program) {
    Parser p;
    p.toks = tokenize(source, start);
    while (p.atWord("fn")) p.parseFunction(program);
    if (p.at(Tok::End)) p.fail("expected an expression");
    program.body = p.parseExpr();
    if (!p.at(Tok::End)) p.fail("expected the end of the expression");
    checkDepths(program);
}

}  // namespace morva::authoring
