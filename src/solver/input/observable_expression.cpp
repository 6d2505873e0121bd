// observable_expression.cpp — reading an observable's expression: the words split into numbers,
// names and operators, then a recursive-descent reader of sums of products expanded into affine
// terms.
#include "solver/input/observable_expression.h"

#include <cstdlib>
#include <cstring>

namespace {

// A word or a piece of one, kept in text as it was spelled so that messages can quote it. The
// number field has meaning for kNumber alone and stays 0.0 for the other kinds.
struct Token {
  enum Kind { kNumber, kName, kOperator } kind;
  double number = 0.0;
  std::string text;
};

bool tokenize(const std::vector<std::string>& words, const NameLookup& lookup,
              std::vector<Token>* tokens, std::string* why) {
  for (const std::string& word : words) {
    NameMeaning meaning;
    // A word the lookup knows stays whole, so a name that starts with a digit is not cut into a
    // number and a rest. Words it does not know are split below: 2*A becomes 2, * and A.
    if (lookup(word, &meaning)) {
      tokens->push_back(Token{Token::kName, 0.0, word});
      continue;
    }
    std::size_t i = 0;
    while (i < word.size()) {
      const char c = word[i];
      if (std::strchr(kExpressionOperators, c) != nullptr) {
        tokens->push_back(Token{Token::kOperator, 0.0, std::string(1, c)});
        ++i;
      } else if ((c >= '0' && c <= '9') || c == '.') {
        const char* begin = word.c_str() + i;
        char* end = nullptr;
        // strtod takes the exponent with its sign, so 1e-3 is one number and its minus never
        // becomes an operator.
        const double v = std::strtod(begin, &end);
        if (end == begin) {
          *why = "cannot read the number in " + word;
          return false;
        }
        tokens->push_back(
            Token{Token::kNumber, v, std::string(begin, static_cast<std::size_t>(end - begin))});
        i += static_cast<std::size_t>(end - begin);
      } else {
        // A name runs to the next operator or the end of the word. It is not checked here; factor
        // looks it up and reports it when unknown.
        const std::size_t end = word.find_first_of(kExpressionOperators, i);
        const std::size_t stop = end == std::string::npos ? word.size() : end;
        tokens->push_back(Token{Token::kName, 0.0, word.substr(i, stop - i)});
        i = stop;
      }
    }
  }
  return true;
}

// A recursive-descent reader of sums of products of numbers, names and parenthesised sums,
// expanded into affine terms.
class ExpressionReader {
 public:
  ExpressionReader(const std::vector<Token>& tokens, const NameLookup& lookup)
      : tokens_(tokens), lookup_(lookup) {}

  // The whole expression must be one sum. Tokens left after it are an error, as in "2 A", where no
  // * joins the two.
  bool read(std::vector<ObservableTerm>* terms, std::string* why) {
    if (!sum(terms))
      return fail(why);
    if (at_ < tokens_.size()) {
      why_ = "unexpected " + tokens_[at_].text;
      return fail(why);
    }
    return true;
  }

 private:
  // why_ is still empty only when factor found no token left, as after a trailing operator or for
  // no words.
  bool fail(std::string* why) const {
    *why = why_.empty() ? std::string("the expression ends too early") : why_;
    return false;
  }
  bool is(const char* op) const {
    return at_ < tokens_.size() && tokens_[at_].kind == Token::kOperator && tokens_[at_].text == op;
  }

  bool sum(std::vector<ObservableTerm>* out) {
    out->clear();
    bool negative = false;
    // One leading sign is allowed per sum. Since factor takes no sign, A*-B is rejected while
    // A*(-B) is read.
    if (is("+") || is("-")) {
      negative = is("-");
      ++at_;
    }
    while (true) {
      std::vector<ObservableTerm> part;
      if (!product(&part))
        return false;
      // The sign covers the whole product before it: A-2*(B-C) gives A, -2 B and +2 C. Like terms
      // are not merged, so A+A stays two entries.
      for (ObservableTerm& term : part) {
        if (negative)
          term.coefficient = -term.coefficient;
        out->push_back(term);
      }
      // Any other token ends the sum and is left in place for the caller: factor expects a closing
      // parenthesis there, read the end of the tokens.
      if (!is("+") && !is("-"))
        return true;
      negative = is("-");
      ++at_;
    }
  }

  bool product(std::vector<ObservableTerm>* out) {
    if (!factor(out))
      return false;
    while (is("*")) {
      ++at_;
      std::vector<ObservableTerm> right;
      if (!factor(&right))
        return false;
      // Every term on the left meets every term on the right: (A+1)*2 becomes 2 A and the constant
      // 2. The result is built apart because the left terms are read again for each new one.
      std::vector<ObservableTerm> result;
      for (const ObservableTerm& a : *out) {
        for (const ObservableTerm& b : right) {
          // At most one side may carry a species, which keeps each term linear. Quantities may
          // multiply freely, and their indices are collected in the term.
          if (a.species >= 0 && b.species >= 0) {
            why_ = "a product of two concentrations is not a linear combination of species";
            return false;
          }
          ObservableTerm t;
          t.coefficient = a.coefficient * b.coefficient;
          t.quantities = a.quantities;
          t.quantities.insert(t.quantities.end(), b.quantities.begin(), b.quantities.end());
          t.species = a.species >= 0 ? a.species : b.species;
          result.push_back(t);
        }
      }
      *out = result;
    }
    return true;
  }

  bool factor(std::vector<ObservableTerm>* out) {
    out->clear();
    if (at_ >= tokens_.size())
      return false;
    const Token& token = tokens_[at_];
    if (token.kind == Token::kNumber) {
      ++at_;
      ObservableTerm t;
      t.coefficient = token.number;
      out->push_back(t);
      return true;
    }
    if (token.kind == Token::kName) {
      ++at_;
      NameMeaning meaning;
      if (!lookup_(token.text, &meaning)) {
        why_ = token.text +
               " is no species of the mechanism and no parameter of the experiments "
               "file";
        return false;
      }
      ObservableTerm t;
      t.species = meaning.species;
      if (meaning.quantity >= 0)
        t.quantities.push_back(meaning.quantity);
      out->push_back(t);
      return true;
    }
    if (is("(")) {
      ++at_;
      // The nested sum writes straight into out, so the parentheses leave no trace but the
      // expanded terms.
      if (!sum(out))
        return false;
      if (!is(")")) {
        why_ = "a ( without its )";
        return false;
      }
      ++at_;
      return true;
    }
    why_ = "unexpected " + token.text;
    return false;
  }

  const std::vector<Token>& tokens_;
  const NameLookup& lookup_;
  std::size_t at_ = 0;
  std::string why_;
};

}  // namespace

bool read_combination(const std::vector<std::string>& words, const NameLookup& lookup,
                      std::vector<ObservableTerm>* terms, std::string* why) {
  std::vector<Token> tokens;
  if (!tokenize(words, lookup, &tokens, why))
    return false;
  ExpressionReader reader(tokens, lookup);
  if (!reader.read(terms, why))
    return false;
  // This looks at the terms, not their values, so 0*A still counts as holding a species, while a
  // bare number or quantity is refused.
  bool has_species = false;
  for (const ObservableTerm& term : *terms)
    has_species = has_species || term.species >= 0;
  if (!has_species) {
    *why = "the combination holds no species";
    return false;
  }
  return true;
}
