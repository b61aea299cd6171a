#include "expr/lexer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace morva::authoring {

const char* typeName(Type t) {
    switch (t) {
        case Type::Bool: return "bool";
        case Type::Int: return "int";
        case Type::Float: return "float";
        case Type::Vec2: return "vec2";
        case Type::Vec3: return "vec3";
        case Type::Vec4: return "vec4";
        default: return "<error>";
    }
}

std::vector<Token> tokenize(const std::string& s, const SourceLoc& start) {
    std::vector<Token> out;
    SourceLoc loc = start;
    size_t i = 0;
    auto advance = [&](size_t n) {
        for (size_t k = 0; k < n && i < s.size(); ++k, ++i) {
            if (s[i] == '\n') { ++loc.line; loc.column = 1; } else { ++loc.column; }
        }
    };
    while (true) {
        while (i < s.size()) {
            if (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n') { advance(1); continue; }
            if (s[i] == '#' || (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '/')) {
                while (i < s.size() && s[i] != '\n') advance(1);
                continue;
            }
            break;
        }
        Token t;
        t.loc = loc;
        if (i >= s.size()) { t.kind = Tok::End; out.push_back(t); return out; }
        const char c = s[i];
        if (isdigit(uint8_t(c)) || (c == '.' && i + 1 < s.size() && isdigit(uint8_t(s[i + 1])))) {
            size_t j = i;
            t.kind = Tok::Number;
            if (c == '0' && j + 1 < s.size() && (s[j + 1] == 'x' || s[j + 1] == 'X')) {
                j += 2;
                while (j < s.size() && isxdigit(uint8_t(s[j]))) ++j;
                t.text = s.substr(i, j - i);
                if (j == i + 2) throw CompileError(loc, "hexadecimal number without digits");
                unsigned long long v = strtoull(t.text.c_str() + 2, nullptr, 16);
                if (v > 0xFFFFFFFFull) throw CompileError(loc, "integer " + t.text + " does not fit in 32 bits");
                t.isInt = true;
                t.intValue = int32_t(uint32_t(v));
            } else {
                bool isFloat = false;
                while (j < s.size() && isdigit(uint8_t(s[j]))) ++j;
                // "0..4" is a range, not the number "0." followed by ".4"
                if (j < s.size() && s[j] == '.' && !(j + 1 < s.size() && s[j + 1] == '.')) {
                    isFloat = true;
                    ++j;
                    while (j < s.size() && isdigit(uint8_t(s[j]))) ++j;
                }
                if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
                    size_t k = j + 1;
                    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
                    if (k < s.size() && isdigit(uint8_t(s[k]))) {
                        isFloat = true;
                        j = k;
                        while (j < s.size() && isdigit(uint8_t(s[j]))) ++j;
                    }
                }
                t.text = s.substr(i, j - i);
                if (isFloat) {
                    t.floatValue = strtof(t.text.c_str(), nullptr);
                } else {
                    unsigned long long v = strtoull(t.text.c_str(), nullptr, 10);
                    if (t.text.size() > 10 || v > 2147483648ull)
                        throw CompileError(loc, "integer " + t.text + " is out of range");
                    t.isInt = true;
                    t.intValue = int32_t(uint32_t(v));  // 2147483648 is only valid negated
                    t.floatValue = float(v);
                }
            }
            if (j < s.size() && (isalpha(uint8_t(s[j])) || s[j] == '_'))
                throw CompileError(loc, "malformed number '" + s.substr(i, j + 1 - i) + "'");
            advance(j - i);
            out.push_back(t);
            continue;
        }
        if (isalpha(uint8_t(c)) || c == '_') {
            size_t j = i;
            while (j < s.size() && (isalnum(uint8_t(s[j])) || s[j] == '_')) ++j;
            t.kind = Tok::Ident;
            t.text = s.substr(i, j - i);
            advance(j - i);
            out.push_back(t);
            continue;
        }
        struct Punct { const char* text; Tok kind; };
        static const Punct puncts[] = {
            {">>>", Tok::Ushr}, {"..", Tok::DotDot}, {"<=", Tok::Le}, {">=", Tok::Ge}, {"==", Tok::EqEq},
            {"!=", Tok::Ne}, {"&&", Tok::AndAnd}, {"||", Tok::OrOr}, {"<<", Tok::Shl}, {">>", Tok::Shr},
            {"(", Tok::LParen}, {")", Tok::RParen}, {"{", Tok::LBrace}, {"}", Tok::RBrace},
            {",", Tok::Comma}, {";", Tok::Semicolon}, {":", Tok::Colon}, {".", Tok::Dot},
            {"?", Tok::Question}, {"=", Tok::Assign}, {"+", Tok::Plus}, {"-", Tok::Minus},
            {"*", Tok::Star}, {"/", Tok::Slash}, {"%", Tok::Percent}, {"<", Tok::Lt}, {">", Tok::Gt},
            {"!", Tok::Bang}, {"~", Tok::Tilde}, {"&", Tok::Amp}, {"|", Tok::Pipe}, {"^", Tok::Caret},
        };
        bool found = false;
        for (const Punct& p : puncts) {
            size_t n = strlen(p.text);
            if (s.compare(i, n, p.text) == 0) {
                t.kind = p.kind;
                t.text = p.text;
                advance(n);
                out.push_back(t);
                found = true;
                break;
            }
        }
        if (!found) throw CompileError(loc, std::string("unexpected character '") + c + "'");
    }
}

}  // namespace morva::authoring
