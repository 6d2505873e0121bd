// extended_mechanism.cpp — the reader of the extended mechanism language: declarations (the
// conditions, named constants, fixed species, sums of species) and reaction lines with
// coefficients, fixed species, sum factors, rate expressions and reversible arrows, turned into
// the same Reaction records the plain reader makes, with their ReactionTerms.
#include "solver/input/extended_mechanism.h"

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "solver/input/fatal.h"
#include "solver/input/mechanism.h"
#include "solver/input/problem.h"
#include "solver/input/rate_expression.h"
#include "solver/input/text_input.h"

// Reads a mechanism file that starts with the extended marker into a list of Reaction records,
// filling mechanism_extras and problem on the way. read_any_mechanism picks the reader by the
// first line; read_extended_mechanism clears mechanism_extras and hands the stream to an
// ExtendedReader. The reader passes once over the lines and sends each to declaration or reaction,
// so constants, fixed species and sums must be declared before their use. Sum members and
// adjustable constants are checked after the last line. parse_condition_option must run before the
// reading, since its values win over the file's.
MechanismConditions mechanism_conditions;

namespace {

// Limits how long one term can make the reactant list, where a coefficient n puts the name in n
// times: 2 A gives two entries. The limit is per term, so A written in two terms may exceed it in
// total.
constexpr int kLargestReactantCoefficient = 1000;

// Lets unique_ptr close the stream on every way out, a thrown FatalExit included. unique_ptr does
// not call its deleter for a null pointer, so a failed fopen does not reach fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// The line split at blanks and tabs, except inside parentheses, so that a rate expression such
// as arr(1.2e-11, 300) is one token.
std::vector<std::string> split_terms(const std::string& line) {
  std::vector<std::string> tokens;
  std::string token;
  int depth = 0;
  for (const char c : line) {
    if (is_blank(c) && depth == 0) {
      if (!token.empty())
        tokens.push_back(token);
      token.clear();
      continue;
    }
    if (c == '(')
      depth++;
    else if (c == ')' && depth > 0)
      depth--;
    token.push_back(c);
  }
  if (!token.empty())
    tokens.push_back(token);
  return tokens;
}

// Cuts blanks and tabs but no newline, which the caller removes first. Text of blanks alone gives
// an empty string, which callers test for as a missing name or an empty line.
std::string trim(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos)
    return std::string();
  const std::size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// The whole token must read as a number: 2 is a coefficient, while 2A is a name because the
// numeric prefix ends before the A.
bool is_number_token(const std::string& token) {
  return !token.empty() && decimal_prefix_length(token.c_str()) == token.size() &&
         !is_blank(token[0]);
}

// Accepts k_1 but not 1k or k-1. The casts to unsigned char are needed because isalpha and isalnum
// are undefined for negative char values.
bool is_identifier(const std::string& name) {
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
    return false;
  for (const char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
      return false;
  }
  return true;
}

// One term of a reaction side: a coefficient and a name, as written.
struct SideTerm {
  // Is 1 when no number is written. make_reaction decides which values are allowed, because only
  // reactants need whole numbers.
  double coefficient;
  std::string name;
};

// Holds the state of one pass through one file. constants_, fixed_ and sums_ map names to indexes
// into the global mechanism_extras, so a reader must start together with an empty
// mechanism_extras.
class ExtendedReader {
 public:
  explicit ExtendedReader(const char* file) : file_(file) {}

  // Reads every line after the marker; returns the reaction list (the caller owns it).
  List read(std::FILE* stream);

 private:
  // Prints the message with line_ and throws, so nothing after a call runs. line_ must be that of
  // the faulty line; the checks made after the last line set it back to the declaration's. The
  // format attribute counts the implicit this as argument 1, hence 2 and 3.
  [[noreturn]] void refuse(const char* format, ...) __attribute__((format(printf, 2, 3)));

  bool slot_of(const std::string& name, int* slot, std::string* error) const;
  void refresh_conditions();
  // A compiled expression: its program, its value at the values read so far, what it depends
  // on and the adjustable constants it depends on.
  struct Compiled {
    RateProgram program;
    double value = 0.0;
    unsigned depends = 0;
    // Indexes into mechanism_extras.constants, without repeats. Not empty whenever depends holds
    // kDependsOnParameter, which is why no_parameter and reaction can take the front without a
    // test.
    std::vector<int> sources;
  };
  bool compile(const std::string& text, Compiled* compiled, std::string* error);
  double evaluate(const std::string& text, const char* what, Compiled* compiled = nullptr);
  void no_parameter(const Compiled& compiled, const char* what, const std::string& text);
  void check_adjustable_constants();
  void declaration(const std::string& keyword, const std::string& line);
  void name_is_free(const std::string& name, const char* kind);
  void reaction(const std::vector<std::string>& tokens, bool reversible);
  std::vector<SideTerm> side_terms(const std::vector<std::string>& tokens, std::size_t begin,
                                   std::size_t end, bool* adjustable_mark);
  Reaction* make_reaction(double rate_constant, const std::vector<SideTerm>& reactants,
                          const std::vector<SideTerm>& products, int direction);
  void append(Reaction* r);
  void check_sums();

  const char* file_;
  int line_ = 0;
  List reactions_ = nullptr;
  // Built from the address of reactions_, so it stays below that member: members are initialised
  // in the order of their declaration.
  ListTail tail_ = list_tail(&reactions_);
  std::unordered_map<std::string, int> constants_;  // index in mechanism_extras.constants
  // Input of the rate programs: the condition slots first, then one value per named constant in
  // order of declaration. The constant with index 2 is read from slot kFirstConstantSlot + 2.
  std::vector<double> slot_values_ = std::vector<double>(kFirstConstantSlot, 0.0);
  // Runs parallel to mechanism_extras.constants, as constant_used_ does. An adjustable constant
  // lists just its own index.
  std::vector<std::vector<int>> constant_sources_;  // adjustable constants each depends on
  std::vector<bool> constant_used_;                 // by some rate constant
  std::vector<double> stack_;
  std::unordered_map<std::string, int> fixed_;
  std::unordered_map<std::string, int> sums_;
  std::unordered_map<std::string, int> species_;  // names used as species, with their first line
  // The file's own conditions, kept apart from mechanism_conditions so that the command-line value
  // can win wherever both are present.
  bool file_temperature_ = false;
  double temperature_ = 0.0;
  bool file_density_ = false;
  double density_ = 0.0;
};

void ExtendedReader::refuse(const char* format, ...) {
  std::printf(" could not use mechanism file %s: line %d: ", file_, line_);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  throw FatalExit{1};
}

// The slot of T, M or a named constant for the programs.
bool ExtendedReader::slot_of(const std::string& name, int* slot, std::string* error) const {
  // T and M count as defined once an option or an earlier line has given them. When they are not,
  // error gets the advice; for an unknown name the function returns false and leaves error as it
  // was.
  if (name == "T") {
    if (mechanism_conditions.temperature_given || file_temperature_) {
      *slot = kTemperatureSlot;
      return true;
    }
    *error =
        "the temperature T is not defined: write \"temperature = ...\" before this line or "
        "give --temperature=";
    return false;
  }
  if (name == "M") {
    if (mechanism_conditions.density_given || file_density_) {
      *slot = kDensitySlot;
      return true;
    }
    *error =
        "the density M is not defined: write \"density = ...\" before this line or give "
        "--density=";
    return false;
  }
  // A constant enters constants_ only after its value has been compiled, so it can use the
  // constants of earlier lines but not itself.
  const auto found = constants_.find(name);
  if (found == constants_.end())
    return false;
  *slot = kFirstConstantSlot + found->second;
  return true;
}

// The values of T and M the expressions read from here on.
void ExtendedReader::refresh_conditions() {
  // With --temperature=300 a line "temperature = 280" leaves this slot at 300. With neither given
  // the slot holds 0 and slot_of refuses the name T.
  slot_values_[kTemperatureSlot] =
      mechanism_conditions.temperature_given ? mechanism_conditions.temperature : temperature_;
  slot_values_[kDensitySlot] =
      mechanism_conditions.density_given ? mechanism_conditions.density : density_;
}

bool ExtendedReader::compile(const std::string& text, Compiled* compiled, std::string* error) {
  const auto slots = [this](const std::string& name, int* slot, std::string* e) {
    return slot_of(name, slot, e);
  };
  if (!compile_rate_expression(text, slots, &compiled->program, error))
    return false;
  // Runs at once on the values known at this line. The data pointer is taken anew for each run
  // because adding a constant can move the vector's storage.
  compiled->value = run_rate_program(compiled->program, slot_values_.data(), &stack_);
  compiled->depends = 0;
  compiled->sources.clear();
  for (const RateProgram::Step& step : compiled->program.steps) {
    // Arrhenius and Troe steps read a slot just as plain kSlot steps do. A step kind that reads a
    // slot but is left out here would make its expression look independent of that slot.
    const bool reads = step.op == RateProgram::Op::kSlot ||
                       step.op == RateProgram::Op::kArrhenius2 ||
                       step.op == RateProgram::Op::kArrhenius3 ||
                       step.op == RateProgram::Op::kTroe3 || step.op == RateProgram::Op::kTroe4;
    if (!reads)
      continue;
    if (step.slot == kTemperatureSlot) {
      compiled->depends |= kDependsOnTemperature;
    } else if (step.slot == kDensitySlot) {
      compiled->depends |= kDependsOnDensity;
    } else {
      // A constant passes on its own dependencies. If b is written with the adjustable constant a,
      // a rate constant using both a and b meets a twice, and the search below lists it once.
      const std::size_t c = static_cast<std::size_t>(step.slot - kFirstConstantSlot);
      compiled->depends |= mechanism_extras.named_constants[c].depends;
      for (const int source : constant_sources_[c]) {
        bool known = false;
        for (const int s : compiled->sources)
          known = known || s == source;
        if (!known)
          compiled->sources.push_back(source);
      }
    }
  }
  return true;
}

// The value of an expression; what names it in the messages ("the rate constant", ...).
double ExtendedReader::evaluate(const std::string& text, const char* what, Compiled* compiled) {
  Compiled local;
  Compiled* c = compiled != nullptr ? compiled : &local;
  std::string error;
  if (!compile(text, c, &error))
    refuse("%s %s: %s", what, text.c_str(), error.c_str());
  // An expression can compile and still give an infinity or NaN. reaction makes the same test
  // itself, as it calls compile directly to word its own messages.
  if (!std::isfinite(c->value))
    refuse("%s %s is %g, not a finite number", what, text.c_str(), c->value);
  return c->value;
}

// Only rate constants (and the constants they use) follow an adjustable constant in a fit.
void ExtendedReader::no_parameter(const Compiled& compiled, const char* what,
                                  const std::string& text) {
  if ((compiled.depends & kDependsOnParameter) == 0)
    return;
  const std::size_t c = static_cast<std::size_t>(compiled.sources.front());
  refuse(
      "%s %s uses the adjustable constant %s; an adjustable constant may stand only in rate "
      "constants and other constants",
      what, text.c_str(), mechanism_extras.constants[c].first.c_str());
}

// A name about to be declared must not have been used or declared before.
void ExtendedReader::name_is_free(const std::string& name, const char* kind) {
  // A late declaration is refused because earlier reactions already hold the name as an ordinary
  // species, and later ones would treat it differently.
  if (fixed_.count(name) != 0)
    refuse("%s is declared twice (it is already a fixed species)", name.c_str());
  if (sums_.count(name) != 0)
    refuse("%s is declared twice (it is already a sum)", name.c_str());
  const auto used = species_.find(name);
  if (used != species_.end())
    refuse(
        "%s is used as a species on line %d, before it is declared a %s here; declare it "
        "before its first use",
        name.c_str(), used->second, kind);
}

void ExtendedReader::declaration(const std::string& keyword, const std::string& line) {
  // The keyword is the line's first token, so this finds that one and not a later copy. From
  // "const k = 2" the name is k and the value 2.
  const std::size_t after = line.find(keyword) + keyword.size();
  const std::size_t equals = line.find('=', after);
  if (equals == std::string::npos)
    refuse("a %s line is written \"%s NAME = VALUE\"", keyword.c_str(), keyword.c_str());
  const std::string name = trim(line.substr(after, equals - after));
  const std::string value = trim(line.substr(equals + 1));
  if (keyword == "temperature" || keyword == "density") {
    if (!name.empty())
      refuse("a %s line is written \"%s = VALUE\"", keyword.c_str(), keyword.c_str());
    const char* what = keyword == "temperature" ? "the temperature" : "the density";
    Compiled compiled;
    // Evaluated even when a command-line value overrides it, so a faulty line is refused either
    // way.
    const double v = evaluate(value, what, &compiled);
    no_parameter(compiled, what, value);
    if (!(v > 0.0))
      refuse("the %s %s is not above 0", keyword.c_str(), value.c_str());
    if (keyword == "temperature") {
      file_temperature_ = true;
      temperature_ = v;
    } else {
      file_density_ = true;
      density_ = v;
    }
    // Takes effect for the lines that follow; constants and rate constants already read keep the
    // values computed with the former T or M.
    refresh_conditions();
    return;
  }
  if (name.empty() || name.find_first_of(" \t") != std::string::npos)
    refuse("a %s line is written \"%s NAME = VALUE\" with one name", keyword.c_str(),
           keyword.c_str());
  if (keyword == "const") {
    // A constant called T or M could not be read, since slot_of answers those names before it
    // looks at constants_.
    if (!is_identifier(name) || name == "T" || name == "M" || is_rate_function_name(name))
      refuse(
          "the constant name %s is not usable: a name of letters, digits and _ that is not T, "
          "M or a function name is needed",
          name.c_str());
    if (constants_.count(name) != 0)
      refuse("the constant %s is defined twice", name.c_str());
    // "const NAME = VALUE *": an adjustable constant, VALUE its start.
    std::string text = value;
    // The mark is a * at the very end and is cut off before compiling: "2.5 *" is an adjustable
    // constant that starts at 2.5.
    const bool adjustable = !text.empty() && text.back() == '*';
    if (adjustable) {
      text = trim(text.substr(0, text.size() - 1));
      if (text.empty())
        refuse("an adjustable constant is written \"const NAME = VALUE *\"");
    }
    Compiled compiled;
    const double v = evaluate(text, "the value of", &compiled);
    // The position the constant is about to take. The additions below must stay one per constant
    // and in step, because its name, record, sources, used flag and slot are all found by this
    // number.
    const int index = static_cast<int>(mechanism_extras.constants.size());
    NamedConstant named;
    named.program = std::move(compiled.program);
    named.depends = compiled.depends;
    named.temperature = slot_values_[kTemperatureSlot];
    named.density = slot_values_[kDensitySlot];
    named.line = line_;
    named.adjustable = adjustable;
    if (adjustable) {
      named.depends = kDependsOnParameter;  // its value is the fit's, whatever it was written of
      // What is built on this constant is traced to it and not to those its start was written
      // with. An adjustable a that serves only the start of an adjustable b therefore stays
      // unused, and check_adjustable_constants refuses it.
      compiled.sources.assign(1, index);
      mechanism_extras.adjustable_constant_count++;
    }
    constants_[name] = index;
    mechanism_extras.constants.emplace_back(name, v);
    mechanism_extras.named_constants.push_back(std::move(named));
    constant_sources_.push_back(compiled.sources);
    constant_used_.push_back(false);
    slot_values_.push_back(v);
    return;
  }
  // A species named 2 would be taken for a coefficient by side_terms, and a name holding an arrow
  // would be refused there.
  if (name.find("-->") != std::string::npos || name.find("<=>") != std::string::npos ||
      name.find('+') != std::string::npos || is_number_token(name))
    refuse("%s is not usable as a name", name.c_str());
  if (keyword == "fixed") {
    name_is_free(name, "fixed species");
    Compiled compiled;
    const double c = evaluate(value, "the concentration", &compiled);
    no_parameter(compiled, "the concentration", value);
    // Zero is allowed, and multiplies the fixed_factor of a reaction that has the species as a
    // reactant by 0.
    if (c < 0.0)
      refuse("the concentration of the fixed species %s is negative", name.c_str());
    fixed_[name] = static_cast<int>(mechanism_extras.fixed.size());
    mechanism_extras.fixed.push_back(FixedSpecies{name, c, line_, compiled.depends});
    return;
  }
  // sum NAME = A + B + ...
  name_is_free(name, "sum");
  SpeciesSum sum{name, {}, line_};
  // Whether a member exists is left to check_sums, because the reactions that use it may come on
  // later lines.
  for (const std::string& token : split_terms(value)) {
    if (token == "+")
      continue;
    if (token.find('+') != std::string::npos)
      refuse("the member %s of the sum %s holds \"+\"; write A + B", token.c_str(), name.c_str());
    // Finds the sums declared so far. A member that becomes a sum on a later line is caught by
    // check_sums, since the name of a sum does not enter species_.
    if (sums_.count(token) != 0)
      refuse("the sum %s names the sum %s; write its members instead", name.c_str(), token.c_str());
    if (is_number_token(token))
      refuse("the sum %s holds the number %s; a sum adds species, each with weight 1", name.c_str(),
             token.c_str());
    sum.members.push_back(token);
  }
  if (sum.members.empty())
    refuse("the sum %s names no species", name.c_str());
  sums_[name] = static_cast<int>(mechanism_extras.sums.size());
  mechanism_extras.sums.push_back(sum);
}

// The terms of tokens[begin, end): "+" separates, a number is the coefficient of the name after
// it. "*" sets *adjustable_mark (null: "*" is refused here).
std::vector<SideTerm> ExtendedReader::side_terms(const std::vector<std::string>& tokens,
                                                 std::size_t begin, std::size_t end,
                                                 bool* adjustable_mark) {
  std::vector<SideTerm> terms;
  // Set while a coefficient waits for its name. In 2 A + B the 2 sets it, A takes the 2 and clears
  // it, and B gets 1.
  bool pending = false;
  double coefficient = 1.0;
  std::string coefficient_text;
  for (std::size_t i = begin; i < end; i++) {
    const std::string& token = tokens[i];
    if (token == "+" || token == "*") {
      if (pending)
        refuse("the coefficient %s is not followed by a name", coefficient_text.c_str());
      if (token == "*") {
        if (adjustable_mark == nullptr)
          refuse(
              "on a reversible line mark a constant adjustable with * right after it "
              "(1e-3* 2e-4 A <=> B)");
        *adjustable_mark = true;
      }
      continue;
    }
    if (is_number_token(token)) {
      if (pending)
        refuse("the coefficient %s is followed by another number, %s", coefficient_text.c_str(),
               token.c_str());
      pending = true;
      coefficient_text = token;
      coefficient = parse_decimal(token.c_str());
      if (!std::isfinite(coefficient))
        refuse("the coefficient %s is not a finite number", token.c_str());
      continue;
    }
    // A token such as A-->B gets here when the line also has a free-standing arrow; without one,
    // read refuses the line itself.
    if (token.find("-->") != std::string::npos || token.find("<=>") != std::string::npos)
      refuse("%s holds an arrow; write the arrow with blanks around it", token.c_str());
    terms.push_back(SideTerm{pending ? coefficient : 1.0, token});
    pending = false;
  }
  if (pending)
    refuse("the coefficient %s is not followed by a name", coefficient_text.c_str());
  return terms;
}

// Takes over r: the list owns it on success, and it is released here on failure. The observer is
// called once per Reaction, so twice with the same line for a reversible one.
void ExtendedReader::append(Reaction* r) {
  if (list_append_at(&tail_, r) != 0) {
    reaction_release(r);
    fail_silently("out of memory while reading the mechanism");
  }
  if (mechanism_line_observer.reaction_line != nullptr)
    mechanism_line_observer.reaction_line(line_);
}

// A Reaction from the terms of its two sides, checked: reactant coefficients whole and positive,
// product coefficients not 0, no sum among the products, no fixed species formed.
Reaction* ExtendedReader::make_reaction(double rate_constant,
                                        const std::vector<SideTerm>& reactants,
                                        const std::vector<SideTerm>& products, int direction) {
  // Held by a unique_ptr until the return, because each refusal below throws and would otherwise
  // leak the half-built reaction.
  std::unique_ptr<Reaction, void (*)(void*)> r(
      new Reaction{rate_constant, 0.0, nullptr, nullptr, 0, new ReactionTerms{}}, reaction_release);
  ReactionTerms* terms = r->terms;
  terms->line = line_;
  terms->direction = direction;
  // Stores a heap copy of the name, freed here if the list does not take it. Prepending leaves the
  // names in the reverse of their written order.
  const auto prepend = [](List* side, const std::string& name) {
    char* copy = new char[name.size() + 1];
    std::memcpy(copy, name.c_str(), name.size() + 1);
    if (list_prepend(side, copy) != 0) {
      delete[] copy;
      fail_silently("out of memory while reading the mechanism");
    }
  };
  std::unordered_map<int, int> fixed_consumed;
  for (const SideTerm& term : reactants) {
    const auto sum = sums_.find(term.name);
    if (sum != sums_.end()) {
      if (term.coefficient != 1.0)
        refuse("the sum %s takes no coefficient: it is a rate factor, not consumed",
               term.name.c_str());
      if (direction != 0)
        refuse("the sum %s cannot stand in a reversible reaction: a sum cannot be formed",
               term.name.c_str());
      // A sum is kept as an index beside the reactants. It enters neither the reactant list nor
      // species_, so it does not count as a species of the mechanism.
      terms->sums.push_back(sum->second);
      continue;
    }
    const double c = term.coefficient;
    // Makes the cast below exact: 1.5 fails because floor gives 1, and 0 fails the lower limit.
    if (!(c >= 1.0 && c <= kLargestReactantCoefficient && c == std::floor(c)))
      refuse("the reactant coefficient %g of %s is not a whole number from 1 to %d", c,
             term.name.c_str(), kLargestReactantCoefficient);
    const int count = static_cast<int>(c);
    const auto fixed = fixed_.find(term.name);
    if (fixed != fixed_.end()) {
      terms->fixed_reactants.emplace_back(fixed->second, count);
      fixed_consumed[fixed->second] += count;
      const double concentration =
          mechanism_extras.fixed[static_cast<std::size_t>(fixed->second)].concentration;
      // One multiplication per unit of the coefficient: 2 X with X fixed at 3 multiplies the
      // factor by 9. The name stays out of r->reactants, so the concentration is folded in here.
      for (int k = 0; k < count; k++)
        terms->fixed_factor = terms->fixed_factor * concentration;
      continue;
    }
    // emplace leaves an existing entry alone, so the map keeps the line of first use that
    // name_is_free reports.
    species_.emplace(term.name, line_);
    for (int k = 0; k < count; k++)
      prepend(&r->reactants, term.name);
  }
  std::unordered_map<int, double> fixed_formed;
  for (const SideTerm& term : products) {
    if (sums_.count(term.name) != 0)
      refuse("%s is a sum of species and cannot be formed", term.name.c_str());
    if (term.coefficient == 0.0)
      refuse("the product coefficient of %s is 0", term.name.c_str());
    const auto fixed = fixed_.find(term.name);
    if (fixed != fixed_.end()) {
      // A fixed species may stand on both sides (a third body), but not be formed.
      fixed_formed[fixed->second] += term.coefficient;
      // Compares running totals, so all reactants must have been counted before this loop. With X
      // fixed, X + A --> X + B forms 1 against 1 consumed and passes, while A --> X forms 1
      // against 0 and is refused.
      if (fixed_formed[fixed->second] > fixed_consumed[fixed->second])
        refuse(
            "the fixed species %s is formed by this reaction; a fixed species can only be "
            "consumed, or stand on both sides as much",
            term.name.c_str());
      terms->fixed_products.emplace_back(fixed->second, term.coefficient);
      continue;
    }
    species_.emplace(term.name, line_);
    prepend(&r->products, term.name);
    // Inserted at the front to match the reversed product list: 2 B + C is stored as C, B with
    // coefficients 1, 2. A product is listed once per term, unlike a reactant, which is repeated.
    terms->product_coefficients.insert(terms->product_coefficients.begin(), term.coefficient);
  }
  return r.release();
}

// Compiles the leading rate constants, then reads both sides, and only then makes a Reaction,
// because on an irreversible line a free-standing * on either side can still mark the rate
// constant.
void ExtendedReader::reaction(const std::vector<std::string>& tokens, bool reversible) {
  const std::size_t rate_count = reversible ? 2 : 1;
  double rates[2] = {0.0, 0.0};
  Compiled compiled[2];
  bool marked[2] = {false, false};
  std::size_t arrow = 0;
  // Relies on read having counted exactly one arrow token; the search has no other end.
  while (tokens[arrow] != "-->" && tokens[arrow] != "<=>")
    arrow++;
  for (std::size_t i = 0; i < rate_count; i++) {
    if (i >= arrow) {
      if (reversible)
        refuse(
            "a reversible reaction needs a forward and a backward rate constant before its "
            "reactants (kf kr A + B <=> C)");
      refuse("the reaction has no rate constant before its reactants");
    }
    std::string text = tokens[i];
    if (text.size() > 1 && text.back() == '*') {
      marked[i] = true;
      text.pop_back();
    }
    std::string error;
    if (!compile(text, &compiled[i], &error)) {
      if (reversible && i == 1)
        refuse(
            "a reversible reaction needs a forward and a backward rate constant before its "
            "reactants (kf kr A + B <=> C); %s is not a rate constant: %s",
            text.c_str(), error.c_str());
      refuse("the rate constant %s: %s", text.c_str(), error.c_str());
    }
    const double value = compiled[i].value;
    if (!std::isfinite(value))
      refuse("the rate constant %s is %g, not a finite number", text.c_str(), value);
    // Noted for check_adjustable_constants, which refuses an adjustable constant that no rate
    // constant reached.
    for (const int source : compiled[i].sources)
      constant_used_[static_cast<std::size_t>(source)] = true;
    rates[i] = value;
  }
  bool mark_anywhere = false;
  // With two rate constants a free-standing * would not tell which one it marks, so the null
  // pointer makes side_terms refuse it.
  bool* mark = reversible ? nullptr : &mark_anywhere;
  const std::vector<SideTerm> left = side_terms(tokens, rate_count, arrow, mark);
  const std::vector<SideTerm> right = side_terms(tokens, arrow + 1, tokens.size(), mark);
  if (mark_anywhere)
    marked[0] = true;
  for (std::size_t i = 0; i < rate_count; i++) {
    if (marked[i] && (compiled[i].depends & kDependsOnParameter) != 0) {
      std::string text = tokens[i];
      if (text.size() > 1 && text.back() == '*')
        text.pop_back();
      refuse(
          "the rate constant %s is marked adjustable and uses the adjustable constant %s; "
          "fit the one or the other",
          text.c_str(),
          mechanism_extras.constants[static_cast<std::size_t>(compiled[i].sources.front())]
              .first.c_str());
    }
  }
  const auto mark_adjustable = [&](Reaction* r, std::size_t i) {
    // Numbers run on through the file in the order of the reactions, forward before backward. The
    // count is raised before it is used, so the first mark raises a count of 0 to 1.
    if (marked[i])
      r->adjustable_index = ++problem.adjustable_count;
    ReactionTerms* terms = r->terms;
    // Moves the program out of compiled[i], so the lambda may run just once for each i.
    terms->rate_program = std::move(compiled[i].program);
    terms->rate_depends = compiled[i].depends;
    terms->rate_temperature = slot_values_[kTemperatureSlot];
    terms->rate_density = slot_values_[kDensitySlot];
  };
  if (!reversible) {
    Reaction* r = make_reaction(rates[0], left, right, 0);
    mark_adjustable(r, 0);
    append(r);
    return;
  }
  // Held while the backward reaction is built, since that can still be refused: in A <=> 0.5 B the
  // 0.5 is allowed for a product but not for the reactant it becomes. The swap also means that a
  // fixed species must stand on both sides in equal amounts.
  std::unique_ptr<Reaction, void (*)(void*)> forward(make_reaction(rates[0], left, right, 1),
                                                     reaction_release);
  Reaction* backward = make_reaction(rates[1], right, left, 2);
  mark_adjustable(forward.get(), 0);
  mark_adjustable(backward, 1);
  append(forward.release());
  append(backward);
}

// Every member of every sum must be a species of the reactions or a fixed species.
void ExtendedReader::check_sums() {
  for (const SpeciesSum& sum : mechanism_extras.sums) {
    for (const std::string& member : sum.members) {
      if (species_.count(member) == 0 && fixed_.count(member) == 0) {
        // Points the message at the declaration instead of the last line read.
        line_ = sum.line;
        refuse("the sum %s names %s, which is no species of the mechanism", sum.name.c_str(),
               member.c_str());
      }
    }
  }
}

// An adjustable constant no rate constant depends on could not be fitted.
void ExtendedReader::check_adjustable_constants() {
  // Use through a chain of constants counts too, because compile hands the sources on from
  // constant to constant.
  for (std::size_t c = 0; c < constant_used_.size(); c++) {
    if (mechanism_extras.named_constants[c].adjustable && !constant_used_[c]) {
      line_ = mechanism_extras.named_constants[c].line;
      refuse("the constant %s is marked adjustable, but no rate constant depends on it",
             mechanism_extras.constants[c].first.c_str());
    }
  }
}

List ExtendedReader::read(std::FILE* stream) {
  std::string line;
  line_ = 1;  // the marker
  refresh_conditions();
  try {
    while (read_mechanism_line(stream, line)) {
      // Counts blank and comment lines as well, so that messages give the line's place in the
      // file.
      ++line_;
      std::string text = line;
      if (!text.empty() && text.back() == '\n')
        text.pop_back();
      const std::string trimmed = trim(text);
      if (trimmed.empty() || trimmed[0] == '#') {
        std::printf("::%s", line.c_str());
        // The first comment line with text becomes the title: "## My fit" gives "My fit", and a
        // line of # alone is passed over.
        if (problem.mechanism_title.empty() && !trimmed.empty()) {
          const std::size_t begin = trimmed.find_first_not_of("# \t");
          if (begin != std::string::npos)
            problem.mechanism_title = trimmed.substr(begin);
        }
        continue;
      }
      int depth = 0;
      for (const char c : text) {
        // Stops as soon as a closing parenthesis comes too early; otherwise ")(" would end at 0
        // and pass as matched.
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        if (depth < 0)
          break;
      }
      if (depth != 0)
        refuse("the parentheses of this line do not match");
      const std::vector<std::string> tokens = split_terms(text);
      std::size_t arrows = 0;
      bool reversible = false;
      for (const std::string& token : tokens) {
        // An arrow joined to a name or inside parentheses is not a token of its own and is not
        // counted.
        if (token == "-->" || token == "<=>") {
          arrows++;
          reversible = token == "<=>";
        }
      }
      if (arrows > 1)
        refuse("a reaction has one arrow, --> or <=>; this line has %zu", arrows);
      if (arrows == 1) {
        reaction(tokens, reversible);
        continue;
      }
      // There is at least one token, as blank lines were passed over above. The keyword needs a
      // blank after it: "temperature=300" is one token and is not taken as a declaration.
      const std::string& keyword = tokens[0];
      if (keyword == "const" || keyword == "fixed" || keyword == "sum" ||
          keyword == "temperature" || keyword == "density") {
        declaration(keyword, text);
        continue;
      }
      if (text.find("-->") != std::string::npos || text.find("<=>") != std::string::npos)
        refuse("write the arrow with blanks around it");
      refuse(
          "this line is no reaction (no --> or <=>), declaration (const, fixed, sum, "
          "temperature, density) or comment (a line beginning with #)");
    }
    check_sums();
    check_adjustable_constants();
  } catch (...) {
    // The caller gets no list when a refusal throws, so the reactions read so far are released
    // before the exception goes on.
    list_destroy(&reactions_, reaction_release);
    throw;
  }
  // The conditions as they stand after the last line. With several temperature lines and no
  // option, the last one ends up here, while each reaction keeps the T of its own line in
  // rate_temperature.
  mechanism_extras.temperature_set = mechanism_conditions.temperature_given || file_temperature_;
  mechanism_extras.temperature =
      mechanism_conditions.temperature_given ? mechanism_conditions.temperature : temperature_;
  mechanism_extras.density_set = mechanism_conditions.density_given || file_density_;
  mechanism_extras.density =
      mechanism_conditions.density_given ? mechanism_conditions.density : density_;
  return reactions_;
}

// Opens the mechanism file, or prints " could not open NAME" and throws FatalExit(1).
std::unique_ptr<std::FILE, FileCloser> open_mechanism_file() {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(problem.mechanism_file_name.c_str(), "r"));
  if (!file) {
    std::printf(" could not open %s\n", problem.mechanism_file_name.c_str());
    throw FatalExit{1};
  }
  skip_byte_order_mark(file.get());
  return file;
}

}  // namespace

// Returns 0 when arg is neither option, 1 when its value is stored and -1 after a message on a bad
// value, which leaves mechanism_conditions unchanged. A repeated option replaces the earlier
// value.
int parse_condition_option(const char* arg) {
  const bool temperature = std::strncmp(arg, "--temperature=", 14) == 0;
  const bool density = std::strncmp(arg, "--density=", 10) == 0;
  if (!temperature && !density)
    return 0;
  const char* text = arg + (temperature ? 14 : 10);
  const std::size_t length = decimal_prefix_length(text);
  const double value = parse_decimal(text);
  // The number must reach the end of the argument, so 298K is refused at the K.
  if (length == 0 || text[length] != '\0' || !std::isfinite(value) || !(value > 0.0)) {
    std::fprintf(stderr, "tarvo: the %s %s is not a number above 0\n",
                 temperature ? "temperature" : "density", text);
    return -1;
  }
  if (temperature) {
    mechanism_conditions.temperature_given = true;
    mechanism_conditions.temperature = value;
  } else {
    mechanism_conditions.density_given = true;
    mechanism_conditions.density = value;
  }
  return 1;
}

// Expects the line without its newline. Blanks and tabs may follow the marker, but other text
// makes the line no marker.
bool is_extended_marker(const std::string& line) {
  const std::size_t length = std::strlen(kExtendedMarker);
  if (line.compare(0, length, kExtendedMarker) != 0)
    return false;
  for (std::size_t i = length; i < line.size(); i++) {
    if (!is_blank(line[i]))
      return false;
  }
  return true;
}

// Opens the file just to look at its first line; the chosen reader opens it again from the start.
// If it cannot be opened, first stays empty and read_mechanism is called.
List read_any_mechanism() {
  std::string first;
  {
    std::unique_ptr<std::FILE, FileCloser> file(
        std::fopen(problem.mechanism_file_name.c_str(), "r"));
    if (file) {
      skip_byte_order_mark(file.get());
      read_mechanism_line(file.get(), first);
    }
  }
  if (!first.empty() && first.back() == '\n')
    first.pop_back();
  return is_extended_marker(first) ? read_extended_mechanism() : read_mechanism();
}

List read_extended_mechanism() {
  std::unique_ptr<std::FILE, FileCloser> file = open_mechanism_file();
  std::string marker;
  read_mechanism_line(file.get(), marker);
  if (!marker.empty() && marker.back() == '\n')
    marker.pop_back();
  const char* file_name = problem.mechanism_file_name.c_str();
  if (!is_extended_marker(marker)) {
    std::printf(" could not use mechanism file %s: line 1: the first line is not \"%s\"\n",
                file_name, kExtendedMarker);
    throw FatalExit{1};
  }
  if (mechanism_line_observer.reading_starts != nullptr)
    mechanism_line_observer.reading_starts();
  // Cleared before the reader is made: a constant's index is the size of the list in this record,
  // which must begin at 0 together with the reader's own vectors.
  mechanism_extras = MechanismExtras{};
  mechanism_extras.extended = true;
  ExtendedReader reader(file_name);
  return reader.read(file.get());
}
