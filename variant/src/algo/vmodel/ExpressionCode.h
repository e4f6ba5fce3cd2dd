// The compiled form of variant expressions: field references, the flat stack
// code and the parse-and-compile step (whose grammar lives, with its heavy
// headers, in ExpressionGrammar.cpp alone).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ast {

// Codes of the operators in the syntax tree.
enum optoken { op_plus = 0, op_minus, op_times, op_divide, op_rem, op_positive, op_negative };

// A field: an INFO name, or a FORMAT name of one sample, optionally one
// element of its value list.
struct variable {
    std::string name;
    bool hasSample = false;
    unsigned sample = 0;
    bool hasSubscript = false;
    unsigned subscript = 0;
};

// By sample index, name, subscript; an absent index or subscript first.
bool operator<(const variable& a, const variable& b);

}  // namespace ast

enum ExprOp : int32_t { NEG = 0, ADD, SUB, MUL, DIV, REM, CONST, LOAD, END };

// The evaluation stack's size; deeper expressions are refused when compiled.
constexpr int kExpressionStackSize = 4096;
// The most parentheses that may be open at once. Each nests the parser's
// recursion, about 12 KiB of stack a level in the unoptimised sanitizer
// build (a few hundred bytes optimised): this many fit well inside the 2 MiB
// a thread gets by default even there, and need far fewer values than
// kExpressionStackSize.
constexpr int kExpressionMaxNesting = 64;

struct ExpressionProgram {
    std::vector<int32_t> code;
    std::vector<double> constants;
    // Reference -> slot: the slot index in the low 24 bits; the header check
    // puts the first character of the field's Number in the top 8.
    std::map<ast::variable, int> slots;
    std::vector<int> entries;  // code index of each expression, in list order
};

// Parses one text and appends its code, its constants and its new slots.
// Throws RuntimeError "Failed to parse expression " + text when the text is
// not one whole expression (or nests more than kExpressionMaxNesting
// parentheses), "Failed to compile expression " + text when it
// cannot be compiled (or needs more than kExpressionStackSize values); the
// text as echoedText shows it, so a line break in it stays in the line.
void compileExpression(const std::string& text, ExpressionProgram& program);

// The first of texts that does not compile, as "feature of model MODEL: "
// and compileExpression's message; empty when all do.
std::string featureProblem(const std::string& model, const std::vector<std::string>& texts);
