// The expression grammar (Boost Spirit Qi), compiling to stack code as it
// parses: each operand's code is emitted when it has been read and each
// operator's after its right operand, so no syntax tree is built or copied
// (a tree copied up level by level makes deep nesting quadratic). The only
// file that pays for the Spirit headers.
#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/optional.hpp>
#include <boost/spirit/include/qi.hpp>

#include "algo/vmodel/ExpressionCode.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"

namespace ast {

bool operator<(const variable& a, const variable& b) {
    if (a.hasSample != b.hasSample) return !a.hasSample;
    if (a.hasSample && a.sample != b.sample) return a.sample < b.sample;
    if (a.name != b.name) return a.name < b.name;
    if (a.hasSubscript != b.hasSubscript) return !a.hasSubscript;
    return a.hasSubscript && a.subscript < b.subscript;
}

// The parser's form of a field reference (Qi fills boost::optional).
struct parsed_variable {
    std::string name;
    boost::optional<unsigned> sample;
    boost::optional<unsigned> subscript;
};

}  // namespace ast

BOOST_FUSION_ADAPT_STRUCT(ast::parsed_variable, name, sample, subscript)

namespace {

namespace qi = boost::spirit::qi;
namespace ascii = boost::spirit::ascii;
typedef std::string::const_iterator Iterator;
typedef ascii::space_type Skipper;

// Appends the code of one text to the program and tracks the stack depth it
// needs, so that deeper code is refused rather than overrun at evaluation.
struct Emitter {
    ExpressionProgram& program;
    int depth = 0;
    int maxDepth = 0;
    bool failed = false;

    void push() {
        if (++depth > maxDepth) maxDepth = depth;
    }
    void constant(double value) {
        program.code.push_back(CONST);
        program.code.push_back(static_cast<int32_t>(program.constants.size()));
        program.constants.push_back(value);
        push();
    }
    void load(const ast::parsed_variable& v) {
        ast::variable key;
        key.name = v.name;
        key.hasSample = bool(v.sample);
        key.sample = v.sample ? *v.sample : 0;
        key.hasSubscript = bool(v.subscript);
        key.subscript = v.subscript ? *v.subscript : 0;
        auto it = program.slots.find(key);
        if (it == program.slots.end())
            it = program.slots.emplace(key, static_cast<int>(program.slots.size())).first;
        program.code.push_back(LOAD);
        program.code.push_back(it->second & 0xFFFFFF);
        push();
    }
    void unary(ast::optoken op) {
        if (op == ast::op_negative)
            program.code.push_back(NEG);
        else if (op != ast::op_positive)
            failed = true;
    }
    void binary(ast::optoken op) {
        switch (op) {
        case ast::op_plus: program.code.push_back(ADD); break;
        case ast::op_minus: program.code.push_back(SUB); break;
        case ast::op_times: program.code.push_back(MUL); break;
        case ast::op_divide: program.code.push_back(DIV); break;
        case ast::op_rem: program.code.push_back(REM); break;
        default: failed = true;
        }
        --depth;
    }
};

// Lowest precedence first: expression, term, factor (at most one unary sign),
// primary. After an operator, "(", "<" or "[" the rest must follow (the
// expectation operator >).
struct Grammar : qi::grammar<Iterator, Skipper> {
    explicit Grammar(Emitter& e) : Grammar::base_type(expression) {
        additive.add("+", ast::op_plus)("-", ast::op_minus);
        multiplicative.add("*", ast::op_times)("/", ast::op_divide)("%", ast::op_rem);
        unaryOp.add("+", ast::op_positive)("-", ast::op_negative);
        auto binary = [&e](ast::optoken op) { e.binary(op); };
        auto unaryAction = [&e](ast::optoken op) { e.unary(op); };
        auto constant = [&e](double v) { e.constant(v); };
        auto load = [&e](const ast::parsed_variable& v) { e.load(v); };

        expression = term >> *((additive > term)[binary]);
        term = factor >> *((multiplicative > factor)[binary]);
        factor = primary | unary;
        unary = (unaryOp > primary)[unaryAction];
        // The number comes first: "-2" is a number, and names that begin
        // with nan or inf cannot be fields.
        primary = qi::double_[constant] | variable[load] | ('(' > expression > ')');
        variable = name >> -('<' > qi::uint_ > '>') >> -('[' > qi::uint_ > ']');
        name = qi::lexeme[(ascii::alpha | ascii::char_('_')) >> *(ascii::alnum | ascii::char_('_'))];
    }

    qi::symbols<char, ast::optoken> additive, multiplicative, unaryOp;
    qi::rule<Iterator, Skipper> expression, term, factor, unary, primary;
    qi::rule<Iterator, ast::parsed_variable(), Skipper> variable;
    qi::rule<Iterator, std::string()> name;
};

// Parentheses nest the parser's recursion: a text nested deeper than the
// bound is refused before the parser can exhaust the C stack.
bool nestsTooDeep(const std::string& text) {
    int open = 0;
    for (char c : text) {
        if (c == '(' && ++open > kExpressionMaxNesting) return true;
        if (c == ')') --open;
    }
    return false;
}

}  // namespace

void compileExpression(const std::string& text, ExpressionProgram& program) {
    if (nestsTooDeep(text)) throw RuntimeError("Failed to parse expression " + echoedText(text, 1000));
    const size_t codeSize = program.code.size();
    Emitter emitter{program};
    const Grammar grammar(emitter);
    Iterator first = text.begin();
    const Iterator last = text.end();
    bool parsed = false;
    try {
        parsed = qi::phrase_parse(first, last, grammar, ascii::space);
    } catch (const qi::expectation_failure<Iterator>&) {
        // A missing operand or closing bracket is bad text like any other,
        // and reaches callers as the program's own error.
        parsed = false;
    }
    if (!parsed || first != last) throw RuntimeError("Failed to parse expression " + echoedText(text, 1000));
    if (emitter.failed || emitter.maxDepth > kExpressionStackSize || program.code.size() == codeSize)
        throw RuntimeError("Failed to compile expression " + echoedText(text, 1000));
    program.entries.push_back(static_cast<int>(codeSize));
    program.code.push_back(END);
}

std::string featureProblem(const std::string& model, const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
        ExpressionProgram program;
        try {
            compileExpression(text, program);
        } catch (const RuntimeError& e) {
            return "feature of model " + model + ": " + e.what();
        }
    }
    return std::string();
}
