// rate_expression.h — the rate expressions of the extended mechanism language: numbers, named
// values, + - * / ^ with parentheses, and the functions exp, log, log10, sqrt, arr and troe.
// An expression is compiled once, when the mechanism is read, into a RateProgram (rate_program.h)
// and run then; the fit runs the programs again once per evaluation from new slot values (an
// adjustable constant, an experiment's temperature). Nothing of it runs while integrating.
#ifndef TARVO_RATE_EXPRESSION_H
#define TARVO_RATE_EXPRESSION_H

#include <functional>
#include <string>
#include <vector>

#include "solver/input/rate_program.h"

// Gives the value of a named value (a constant of the file, T or M); false when the name has no
// value (then *error may say why, else the evaluation says "NAME is not defined").
using ExpressionNameLookup =
    std::function<bool(const std::string& name, double* value, std::string* error)>;

// Evaluates text. Grammar (blanks anywhere between the parts):
//   sum     = product { ("+" | "-") product }
//   product = unary { ("*" | "/") unary }
//   unary   = ("-" | "+") unary | power
//   power   = primary [ "^" unary ]          (right-associative: 2^3^2 = 2^9; -2^2 = -4)
//   primary = number | name | name "(" sum { "," sum } ")" | "(" sum ")"
// Numbers are decimal (2, 0.5, 1.5e-3). Names begin with a letter or "_" and go on with letters,
// digits and "_". The functions:
//   exp(x), log(x) (natural), log10(x), sqrt(x);
//   arr(A, C)          = A * exp(-C / T)                         (Arrhenius, C in kelvin)
//   arr(A, C, n)       = A * (T / 300)^n * exp(-C / T)
//   troe(k0, ki, Fc)   = k0 M / (1 + x) * Fc^(1 / (1 + log10(x)^2)), x = k0 M / ki
//   troe(k0, ki, Fc, N)= the same with log10(x)/N in place of log10(x)
// (arr needs T and troe needs M from lookup.) Returns true with *value set (which may be an
// infinity or NaN: the caller judges it), or false with *error, a short reason such as
// "unknown function foo" or "X is not defined".
bool evaluate_rate_expression(const std::string& text, const ExpressionNameLookup& lookup,
                              double* value, std::string* error);

// Gives the slot of a named value (a constant of the file, T or M) for a compiled program; false
// when the name has no slot (then *error may say why, else "NAME is not defined").
using ExpressionSlotLookup =
    std::function<bool(const std::string& name, int* slot, std::string* error)>;

// Compiles text (the grammar above) into *program, resolving each name and the T of arr and the
// M of troe through lookup in the order they are read. False with *error (the reasons of
// evaluate_rate_expression) when it cannot; *program is then untouched.
bool compile_rate_expression(const std::string& text, const ExpressionSlotLookup& lookup,
                             RateProgram* program, std::string* error);

// Runs program on the slot values slots (indexed by the slots lookup gave), with stack as scratch
// space; the value may be an infinity or NaN. The operations are those evaluate_rate_expression
// makes, in its order, so the same values give the same bits.
double run_rate_program(const RateProgram& program, const double* slots,
                        std::vector<double>* stack);

// Whether name is one of the functions above.
bool is_rate_function_name(const std::string& name);

#endif
