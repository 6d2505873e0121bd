// rate_expression.cpp — a recursive-descent evaluator of rate expressions, run once per rate
// constant while the mechanism is read.
#include "solver/input/rate_expression.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

#include "solver/input/mechanism.h"

namespace {

struct Parser {
  const std::string& text;
  const ExpressionNameLookup& lookup;
  std::size_t at = 0;
  std::string error;

  void skip_blanks() {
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

  bool named_value(const std::string& name, double* value) {
    std::string why;
    if (lookup && lookup(name, value, &why))
      return true;
    return fail(why.empty() ? name + " is not defined" : why);
  }

  bool parse_sum(double* value) {
    if (!parse_product(value))
      return false;
    for (;;) {
      double rhs = 0.0;
      if (take('+')) {
        if (!parse_product(&rhs))
          return false;
        *value = *value + rhs;
      } else if (take('-')) {
        if (!parse_product(&rhs))
          return false;
        *value = *value - rhs;
      } else {
        return true;
      }
    }
  }

  bool parse_product(double* value) {
    if (!parse_unary(value))
      return false;
    for (;;) {
      double rhs = 0.0;
      if (take('*')) {
        if (!parse_unary(&rhs))
          return false;
        *value = *value * rhs;
      } else if (take('/')) {
        if (!parse_unary(&rhs))
          return false;
        *value = *value / rhs;
      } else {
        return true;
      }
    }
  }

  bool parse_unary(double* value) {
    if (take('-')) {
      if (!parse_unary(value))
        return false;
      *value = -*value;
      return true;
    }
    if (take('+'))
      return parse_unary(value);
    return parse_power(value);
  }

  bool parse_power(double* value) {
    if (!parse_primary(value))
      return false;
    if (take('^')) {
      double exponent = 0.0;
      if (!parse_unary(&exponent))
        return false;
      *value = std::pow(*value, exponent);
    }
    return true;
  }

  bool parse_primary(double* value) {
    skip_blanks();
    if (at >= text.size())
      return fail("the expression ends where a number or name is wanted");
    const char c = text[at];
    if (c == '(') {
      at++;
      if (!parse_sum(value))
        return false;
      if (!take(')'))
        return fail("a \")\" is missing before " + here());
      return true;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
      const std::size_t length = decimal_prefix_length(text.c_str() + at);
      if (length == 0)
        return fail("a number is wanted at " + here());
      *value = parse_decimal(text.c_str() + at);
      at += length;
      return true;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      const std::size_t begin = at;
      while (at < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '_'))
        at++;
      const std::string name = text.substr(begin, at - begin);
      if (!take('('))
        return named_value(name, value);
      std::vector<double> args;
      if (!take(')')) {
        do {
          double arg = 0.0;
          if (!parse_sum(&arg))
            return false;
          args.push_back(arg);
        } while (take(','));
        if (!take(')'))
          return fail("a \")\" is missing after the arguments of " + name);
      }
      return call(name, args, value);
    }
    return fail("a number or name is wanted at " + here());
  }

  bool arity(const std::string& name, const std::vector<double>& args, std::size_t low,
             std::size_t high) {
    if (args.size() >= low && args.size() <= high)
      return true;
    const std::string wanted =
        low == high ? std::to_string(low) : std::to_string(low) + " or " + std::to_string(high);
    return fail(name + " takes " + wanted + " arguments, not " + std::to_string(args.size()));
  }

  bool call(const std::string& name, const std::vector<double>& args, double* value) {
    if (name == "exp" || name == "log" || name == "log10" || name == "sqrt") {
      if (!arity(name, args, 1, 1))
        return false;
      const double x = args[0];
      *value = name == "exp"     ? std::exp(x)
               : name == "log"   ? std::log(x)
               : name == "log10" ? std::log10(x)
                                 : std::sqrt(x);
      return true;
    }
    if (name == "arr") {
      double t = 0.0;
      if (!arity(name, args, 2, 3) || !named_value("T", &t))
        return false;
      *value = args[0] * std::exp(-args[1] / t);
      if (args.size() == 3)
        *value = args[0] * std::pow(t / 300.0, args[2]) * std::exp(-args[1] / t);
      return true;
    }
    if (name == "troe") {
      double m = 0.0;
      if (!arity(name, args, 3, 4) || !named_value("M", &m))
        return false;
      const double k0m = args[0] * m;
      const double x = k0m / args[1];
      const double n = args.size() == 4 ? args[3] : 1.0;
      const double lx = std::log10(x) / n;
      *value = k0m / (1.0 + x) * std::pow(args[2], 1.0 / (1.0 + lx * lx));
      return true;
    }
    return fail("unknown function " + name);
  }
};

}  // namespace

bool is_rate_function_name(const std::string& name) {
  static const char* const kNames[] = {"exp", "log", "log10", "sqrt", "arr", "troe"};
  for (const char* known : kNames) {
    if (name == known)
      return true;
  }
  return false;
}

bool evaluate_rate_expression(const std::string& text, const ExpressionNameLookup& lookup,
                              double* value, std::string* error) {
  Parser parser{text, lookup, 0, std::string()};
  double result = 0.0;
  bool ok = parser.parse_sum(&result);
  if (ok) {
    parser.skip_blanks();
    if (parser.at < text.size())
      ok = parser.fail("unexpected " + parser.here());
  }
  if (!ok) {
    *error = parser.error;
    return false;
  }
  *value = result;
  return true;
}
