// rate_expression.cpp — a recursive-descent compiler of rate expressions into postfix programs
// over numbered slots, and the runner of those programs.
#include "solver/input/rate_expression.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

#include "solver/input/mechanism.h"

namespace {

using Op = RateProgram::Op;

// Compiles while it parses: each rule appends the steps of what it read, so the program runs
// the operations in the order the old evaluation did them.
struct Parser {
  // text and lookup are held by reference, so both must outlive the parser.
  const std::string& text;
  const ExpressionSlotLookup& lookup;
  RateProgram* program;
  std::size_t at = 0;
  std::string error;
  int depth = 0;  // stack depth after the steps so far

  void skip_blanks() {
    // The cast matters: isspace is undefined for a negative char, which a byte above 127 can be.
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
      at++;
  }
  bool take(char c) {
    skip_blanks();
    if (at < text.size() && text[at] == c) {
      at++;
      return true;
    }
    return false;
  }
  bool fail(const std::string& why) {
    // The first reason wins, so the innermost rule's message is not overwritten while the failure
    // passes up. The result is false in every case, which lets callers return the call directly.
    if (error.empty())
      error = why;
    return false;
  }
  // What stands at the parse position, for messages.
  std::string here() const {
    if (at >= text.size())
      return "the end";
    return "\"" + text.substr(at, 12) + "\"";
  }

  // Appends a step that takes `pops` values and leaves one.
  void emit(Op op, int pops, int slot = 0, double number = 0.0) {
    program->steps.push_back(RateProgram::Step{op, slot, number});
    // This mirrors what the runner will do to its stack, and program->depth keeps the peak. For
    // 1+2*3 the depth goes 1, 2, 3, 2, 1, so the runner needs room for 3 values. A wrong pops
    // count would make the runner write outside its stack.
    depth = depth - pops + 1;
    if (depth > program->depth)
      program->depth = depth;
  }

  bool slot_of(const std::string& name, int* slot) {
    std::string why;
    // An empty lookup is treated like one that does not know the name.
    if (lookup && lookup(name, slot, &why))
      return true;
    return fail(why.empty() ? name + " is not defined" : why);
  }

  bool parse_sum() {
    if (!parse_product())
      return false;
    // Looping instead of recursing makes the operators left-associative: 8-3-2 becomes 8 3 - 2 -,
    // which is 3. Each operator's step is appended after its right operand, when both values are
    // on the stack.
    for (;;) {
      if (take('+')) {
        if (!parse_product())
          return false;
        emit(Op::kAdd, 2);
      } else if (take('-')) {
        if (!parse_product())
          return false;
        emit(Op::kSubtract, 2);
      } else {
        return true;
      }
    }
  }

  bool parse_product() {
    if (!parse_unary())
      return false;
    for (;;) {
      if (take('*')) {
        if (!parse_unary())
          return false;
        emit(Op::kMultiply, 2);
      } else if (take('/')) {
        if (!parse_unary())
          return false;
        emit(Op::kDivide, 2);
      } else {
        return true;
      }
    }
  }

  bool parse_unary() {
    if (take('-')) {
      // The operand is parsed with its power before the negation is appended, so -2^2 becomes 2 2
      // ^ negate.
      if (!parse_unary())
        return false;
      emit(Op::kNegate, 1);
      return true;
    }
    if (take('+'))
      return parse_unary();
    return parse_power();
  }

  bool parse_power() {
    if (!parse_primary())
      return false;
    if (take('^')) {
      // The exponent goes through parse_unary, which accepts a sign, as in 2^-1, and comes back
      // here for a further "^". Thus 2^3^2 becomes 2 3 2 ^ ^.
      if (!parse_unary())
        return false;
      emit(Op::kPower, 2);
    }
    return true;
  }

  bool parse_primary() {
    skip_blanks();
    if (at >= text.size())
      return fail("the expression ends where a number or name is wanted");
    const char c = text[at];
    if (c == '(') {
      at++;
      if (!parse_sum())
        return false;
      if (!take(')'))
        return fail("a \")\" is missing before " + here());
      return true;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
      const std::size_t length = decimal_prefix_length(text.c_str() + at);
      // A lone "." gets into this branch but is no number.
      if (length == 0)
        return fail("a number is wanted at " + here());
      emit(Op::kNumber, 0, 0, parse_decimal(text.c_str() + at));
      at += length;
      return true;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      const std::size_t begin = at;
      while (at < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '_'))
        at++;
      const std::string name = text.substr(begin, at - begin);
      // The parenthesis alone makes a name a function, even with blanks before it. A name without
      // one is looked up as a value, whatever it is called.
      if (!take('(')) {
        int slot = 0;
        if (!slot_of(name, &slot))
          return false;
        emit(Op::kSlot, 0, slot);
        return true;
      }
      int args = 0;
      // An empty argument list is let through with a count of 0, so that arity can report it by
      // the function's name.
      if (!take(')')) {
        do {
          if (!parse_sum())
            return false;
          args++;
        } while (take(','));
        if (!take(')'))
          return fail("a \")\" is missing after the arguments of " + name);
      }
      return call(name, args);
    }
    return fail("a number or name is wanted at " + here());
  }

  bool arity(const std::string& name, int args, int low, int high) {
    if (args >= low && args <= high)
      return true;
    const std::string wanted =
        low == high ? std::to_string(low) : std::to_string(low) + " or " + std::to_string(high);
    return fail(name + " takes " + wanted + " arguments, not " + std::to_string(args));
  }

  bool call(const std::string& name, int args) {
    if (name == "exp" || name == "log" || name == "log10" || name == "sqrt") {
      // The argument count is checked before the step is appended because emit's pops must equal
      // the values the arguments left on the stack.
      if (!arity(name, args, 1, 1))
        return false;
      emit(name == "exp"     ? Op::kExp
           : name == "log"   ? Op::kLog
           : name == "log10" ? Op::kLog10
                             : Op::kSqrt,
           1);
      return true;
    }
    int slot = 0;
    if (name == "arr") {
      // T is resolved after the arguments have been compiled and only if their count fits, so a
      // wrong count is reported ahead of a missing T. The same order holds for M in troe.
      if (!arity(name, args, 2, 3) || !slot_of("T", &slot))
        return false;
      emit(args == 3 ? Op::kArrhenius3 : Op::kArrhenius2, args, slot);
      return true;
    }
    if (name == "troe") {
      if (!arity(name, args, 3, 4) || !slot_of("M", &slot))
        return false;
      emit(args == 4 ? Op::kTroe4 : Op::kTroe3, args, slot);
      return true;
    }
    return fail("unknown function " + name);
  }
};

}  // namespace

bool is_rate_function_name(const std::string& name) {
  // These names must stay in step with those that Parser::call accepts; a function added there
  // needs an entry here too.
  static const char* const kNames[] = {"exp", "log", "log10", "sqrt", "arr", "troe"};
  for (const char* known : kNames) {
    if (name == known)
      return true;
  }
  return false;
}

bool compile_rate_expression(const std::string& text, const ExpressionSlotLookup& lookup,
                             RateProgram* program, std::string* error) {
  RateProgram compiled;
  Parser parser{text, lookup, &compiled, 0, std::string(), 0};
  bool ok = parser.parse_sum();
  if (ok) {
    parser.skip_blanks();
    // parse_sum stops at the first thing it cannot use, so leftover text is an error: "2 3" parses
    // the 2 and then fails with unexpected "3".
    if (parser.at < text.size())
      ok = parser.fail("unexpected " + parser.here());
  }
  if (!ok) {
    *error = parser.error;
    return false;
  }
  *program = std::move(compiled);
  return true;
}

double run_rate_program(const RateProgram& program, const double* slots,
                        std::vector<double>* stack) {
  // The depth found while compiling is the most the steps ever hold, so the pushes below need no
  // bounds check. Reusing one vector across runs saves allocations.
  stack->resize(static_cast<std::size_t>(program.depth));
  double* s = stack->data();
  int top = 0;  // values on the stack
  for (const RateProgram::Step& step : program.steps) {
    switch (step.op) {
      case Op::kNumber:
        s[top++] = step.number;
        break;
      case Op::kSlot:
        s[top++] = slots[step.slot];
        break;
      case Op::kAdd:
        // After the decrement the right operand is at s[top] and the left at s[top - 1], where the
        // result goes. The order matters for subtraction, division and power: 7-2 has 7 below 2
        // and leaves 5.
        --top;
        s[top - 1] = s[top - 1] + s[top];
        break;
      case Op::kSubtract:
        --top;
        s[top - 1] = s[top - 1] - s[top];
        break;
      case Op::kMultiply:
        --top;
        s[top - 1] = s[top - 1] * s[top];
        break;
      case Op::kDivide:
        --top;
        s[top - 1] = s[top - 1] / s[top];
        break;
      case Op::kNegate:
        s[top - 1] = -s[top - 1];
        break;
      case Op::kPower:
        --top;
        s[top - 1] = std::pow(s[top - 1], s[top]);
        break;
      case Op::kExp:
        s[top - 1] = std::exp(s[top - 1]);
        break;
      case Op::kLog:
        s[top - 1] = std::log(s[top - 1]);
        break;
      case Op::kLog10:
        s[top - 1] = std::log10(s[top - 1]);
        break;
      case Op::kSqrt:
        s[top - 1] = std::sqrt(s[top - 1]);
        break;
      case Op::kArrhenius2: {
        const double t = slots[step.slot];
        top -= 1;
        s[top - 1] = s[top - 1] * std::exp(-s[top] / t);
        break;
      }
      case Op::kArrhenius3: {
        const double t = slots[step.slot];
        // With A, C and n pushed in that order, dropping two leaves A at s[top - 1], C at s[top]
        // and n at s[top + 1]. For arr(2, 300, 1) at T = 300 this gives 2 * 1 * exp(-1), about
        // 0.736.
        top -= 2;
        s[top - 1] = s[top - 1] * std::pow(t / 300.0, s[top + 1]) * std::exp(-s[top] / t);
        break;
      }
      case Op::kTroe3:
      case Op::kTroe4: {
        const double m = slots[step.slot];
        const bool broadened = step.op == Op::kTroe4;
        // All arguments but the first are dropped, yet they stay readable through a until the
        // result overwrites a[0]. With k0 = 2, ki = 4, Fc = 0.6 and M = 2, k0m is 4, x is 1 and
        // its logarithm 0, so the result is 4 / 2 * 0.6 = 1.2. With M = 0 and a positive ki, the
        // logarithm is minus infinity, the exponent becomes 0 and the result is 0.
        top -= broadened ? 3 : 2;
        const double* a = s + top - 1;  // k0, ki, Fc [, N]
        const double k0m = a[0] * m;
        const double x = k0m / a[1];
        const double n = broadened ? a[3] : 1.0;
        const double lx = std::log10(x) / n;
        s[top - 1] = k0m / (1.0 + x) * std::pow(a[2], 1.0 / (1.0 + lx * lx));
        break;
      }
    }
  }
  return s[0];
}

bool evaluate_rate_expression(const std::string& text, const ExpressionNameLookup& lookup,
                              double* value, std::string* error) {
  // The named values are looked up once each, in the order the expression names them.
  std::vector<double> values;
  // Each occurrence of a name gets a slot of its own, numbered by the size of values before the
  // push: k*k uses slots 0 and 1, both holding k.
  const ExpressionSlotLookup slots = [&](const std::string& name, int* slot, std::string* why) {
    double v = 0.0;
    if (!lookup || !lookup(name, &v, why))
      return false;
    *slot = static_cast<int>(values.size());
    values.push_back(v);
    return true;
  };
  RateProgram program;
  if (!compile_rate_expression(text, slots, &program, error))
    return false;
  std::vector<double> stack;
  *value = run_rate_program(program, values.data(), &stack);
  return true;
}
