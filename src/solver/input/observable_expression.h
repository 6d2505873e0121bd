// observable_expression.h — the expressions of the experiments file's observables: sums of
// products of numbers, species and fitted quantities, read into affine terms.
#ifndef TARVO_OBSERVABLE_EXPRESSION_H
#define TARVO_OBSERVABLE_EXPRESSION_H

#include <functional>
#include <string>
#include <vector>

#include "solver/input/measurements.h"

// The characters that are operators in an expression (a name holds none of them).
constexpr const char* kExpressionOperators = "+-*()";

// What a name in an expression stands for: a species (index >= 0 in species) or a fitted
// quantity (index >= 0 in quantity).
struct NameMeaning {
  int species = -1;
  int quantity = -1;
};
using NameLookup = std::function<bool(const std::string& name, NameMeaning* meaning)>;

// Reads an affine combination of species from words; false with *why on a fault.
bool read_combination(const std::vector<std::string>& words, const NameLookup& lookup,
                      std::vector<ObservableTerm>* terms, std::string* why);

#endif
