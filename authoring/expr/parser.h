// Parser of the expression language.
//
//   program  := { "fn" name "(" [param {"," param}] ")" ":" type "=" expr ";" } expr
//   expr     := "let" name "=" expr ";" expr
//             | "loop" name "in" expr ".." expr "," name "=" expr "{" expr "}"
//             | or ["?" expr ":" expr]
//   or := and {"||" and}     and := cmp {"&&" cmp}     cmp := bor [("<"|"<="|">"|">="|"=="|"!=") bor]
//   bor := bxor {"|" bxor}   bxor := band {"^" band}   band := shift {"&" shift}
//   shift := add {("<<"|">>"|">>>") add}   add := mul {("+"|"-") mul}   mul := unary {("*"|"/"|"%") unary}
//   unary := ("-"|"!"|"~") unary | postfix        postfix := primary {"." swizzle}
//   primary := number | name | name "(" [expr {"," expr}] ")" | "(" expr ")"
#pragma once
#include <string>

#include "expr/ast.h"

namespace morva::authoring {

// Parses a whole program. Function definitions are appended to `program.funcs`.
void parseProgram(const std::string& source, const SourceLoc& start, Program& program);

// Parses function definitions only (the prelude): the text holds no final expression.
void parseDefinitions(const std::string& source, const SourceLoc& start, Program& program);

}  // namespace morva::authoring
