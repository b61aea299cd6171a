// Tokens of the expression language.
#pragma once
#include <string>
#include <vector>

#include "expr/ast.h"

namespace morva::authoring {

enum class Tok : uint8_t {
    End, Number, Ident, LParen, RParen, LBrace, RBrace, Comma, Semicolon, Colon, Dot, DotDot, Question,
    Assign, Plus, Minus, Star, Slash, Percent, Lt, Le, Gt, Ge, EqEq, Ne, AndAnd, OrOr, Bang, Tilde,
    Amp, Pipe, Caret, Shl, Shr, Ushr,
};

struct Token {
    Tok kind;
    SourceLoc loc;
    std::string text;
    bool isInt = false;
    int32_t intValue = 0;
    float floatValue = 0;
};

// Splits `source` into tokens. Line comments start with `#` or `//`. `start` is where the text
// begins (a field inside a graph file starts at its own line and column).
std::vector<Token> tokenize(const std::string& source, const SourceLoc& start);

}  // namespace morva::authoring
