// convert.cpp — the converter from the atmospheric-chemistry equation format into the extended
// mechanism language: the species file's sections, the equations with their coefficients, and
// the rate expressions respelled (and checked by evaluating them) in the extended language.
#include "solver/input/convert.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "solver/input/mechanism.h"
#include "solver/input/rate_expression.h"

namespace {

// The text of a file, or false when it cannot be read.
bool read_file(const std::string& name, std::string* text) {
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr)
    return false;
  text->clear();
  // An int, not a char, so that a byte of value 0xFF can be told from EOF.
  int c;
  while ((c = std::getc(f)) != EOF)
    text->push_back(static_cast<char>(c));
  std::fclose(f);
  return true;
}

// The cast to unsigned char is needed because std::toupper is undefined for the negative values a
// plain char can hold.
std::string upper(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The text without blanks, tabs and line ends at either side. A text of nothing else gives an
// empty string, returned early because there is no last character to measure from.
std::string trim(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos)
    return std::string();
  const std::size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// One statement of a file: its text (comments in braces removed) up to a ";" and the line where
// it begins, or a directive line ("#NAME ...").
struct Statement {
  std::string text;
  int line;
  bool directive;
};

// Splits a file in one pass, character by character. Braced comments and "//" comments are
// dropped, a "#" that is the first thing on a line takes the whole line as a directive, and
// anything else gathers in current until a ";". Every newline has to pass through one of the two
// places that count it, or the line numbers in later messages would drift.
std::vector<Statement> statements(const std::string& file) {
  std::vector<Statement> out;
  std::string current;
  int line = 1;
  int start_line = 1;
  bool in_comment = false;
  bool line_start = true;
  for (std::size_t i = 0; i < file.size(); i++) {
    const char c = file[i];
    if (in_comment) {
      if (c == '}')
        in_comment = false;
      if (c == '\n')
        line++;
      continue;
    }
    if (c == '{') {
      in_comment = true;
      continue;
    }
    // Both tests matter: a "#" inside an unfinished statement, or after other text on its line, is
    // an ordinary character. The directive is cut from the file as it stands, so braces within it
    // stay in its text.
    if (line_start && trim(current).empty() && c == '#') {
      std::size_t end = file.find('\n', i);
      if (end == std::string::npos)
        end = file.size();
      out.push_back(Statement{trim(file.substr(i, end - i)), line, true});
      current.clear();
      // The loop's own step then lands on the newline, which is counted below like any other.
      i = end - 1;
      continue;
    }
    if (c == '/' && i + 1 < file.size() && file[i + 1] == '/') {
      while (i < file.size() && file[i] != '\n')
        i++;
      // One step back for the same reason: the newline that ends the comment must still be counted
      // and must still separate words.
      i--;
      continue;
    }
    // While nothing but blanks has been gathered, the first visible character fixes the line
    // reported for the statement, even if the statement runs over several lines.
    if (trim(current).empty() && !std::isspace(static_cast<unsigned char>(c)))
      start_line = line;
    if (c == ';') {
      out.push_back(Statement{trim(current), start_line, false});
      current.clear();
      continue;
    }
    if (c == '\n') {
      line++;
      line_start = true;
      // A newline becomes a blank, so words on neighbouring lines stay apart and the statement
      // prints on one line.
      current.push_back(' ');
      continue;
    }
    if (!std::isspace(static_cast<unsigned char>(c)))
      line_start = false;
    current.push_back(c);
  }
  // Text after the last ";" still counts as a statement, so a missing final ";" loses nothing.
  if (!trim(current).empty())
    out.push_back(Statement{trim(current), start_line, false});
  return out;
}

// The rate expression in the extended language's spelling, or false with *why.
bool respell_rate(const std::string& rate, std::string* out, std::string* why) {
  // Works token by token from the left: numbers, names, "**", then single characters. The output
  // is cleared first, so it must not be the same string as rate; the recursive call for ARR2 uses
  // a string of its own.
  out->clear();
  std::size_t i = 0;
  while (i < rate.size()) {
    const char c = rate[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      i++;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && i + 1 < rate.size() &&
         std::isdigit(static_cast<unsigned char>(rate[i + 1])))) {
      std::size_t end = i;
      while (end < rate.size() &&
             (std::isdigit(static_cast<unsigned char>(rate[end])) || rate[end] == '.'))
        end++;
      std::string number = rate.substr(i, end - i);
      // The exponent is taken only if a digit follows the letter and its optional sign; otherwise
      // the letter is left to be read as a name. 1.5D-12 gives the number "1.5", then "e" and
      // "-12", so 1.5e-12.
      if (end < rate.size() && std::strchr("eEdD", rate[end]) != nullptr) {
        std::size_t exp_end = end + 1;
        if (exp_end < rate.size() && (rate[exp_end] == '+' || rate[exp_end] == '-'))
          exp_end++;
        if (exp_end < rate.size() && std::isdigit(static_cast<unsigned char>(rate[exp_end]))) {
          while (exp_end < rate.size() && std::isdigit(static_cast<unsigned char>(rate[exp_end])))
            exp_end++;
          number += "e" + rate.substr(end + 1, exp_end - end - 1);
          end = exp_end;
        }
      }
      *out += number;
      i = end;
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t end = i;
      while (end < rate.size() &&
             (std::isalnum(static_cast<unsigned char>(rate[end])) || rate[end] == '_'))
        end++;
      const std::string name = rate.substr(i, end - i);
      const std::string key = upper(name);
      i = end;
      // Looked up by the name in capitals, so exp, Exp and EXP are one name. Anything outside this
      // table, apart from ARR2, is refused.
      static const std::map<std::string, std::string> kNames = {
          {"EXP", "exp"}, {"LOG", "log"}, {"LOG10", "log10"}, {"SQRT", "sqrt"},
          {"TEMP", "T"},  {"M", "M"},     {"ARR", "arr"}};
      const auto known = kNames.find(key);
      if (key == "ARR2") {
        // ARR2(A0, B0, TEMP) = A0 exp(-B0/TEMP): arr(A0, B0) once the last argument is dropped.
        const std::size_t close = rate.find(')', i);
        // The first ")" after the name is taken as the end of the call and the last comma before
        // it as the start of the final argument. That argument must be TEMP, since the
        // two-argument arr leaves no place for another temperature.
        const std::size_t comma = rate.rfind(',', close);
        if (close == std::string::npos || comma == std::string::npos || comma < i ||
            upper(trim(rate.substr(comma + 1, close - comma - 1))) != "TEMP") {
          *why = "ARR2 is converted only as ARR2(A0, B0, TEMP)";
          return false;
        }
        std::string inner;
        // The text from "(" up to the last comma is closed again and respelled by itself:
        // ARR2(1.0E-12, 500.0, TEMP) passes on "(1.0E-12, 500.0)" and comes out as
        // arr(1.0e-12,500.0).
        if (!respell_rate(rate.substr(i, comma - i) + ")", &inner, why))
          return false;
        *out += "arr" + inner;
        i = close + 1;
        continue;
      }
      if (known == kNames.end()) {
        *why = "the name " + name +
               " has no counterpart (a function or value of the format's "
               "own code)";
        return false;
      }
      *out += known->second;
      continue;
    }
    // Tested before the single characters, because "*" is accepted there too and would go out
    // twice.
    if (c == '*' && i + 1 < rate.size() && rate[i + 1] == '*') {
      *out += "^";
      i += 2;
      continue;
    }
    if (std::strchr("+-*/(),", c) == nullptr) {
      *why = std::string("the character ") + c + " has no counterpart";
      return false;
    }
    out->push_back(c);
    i++;
  }
  return true;
}

// One species of a reaction side. The sign is kept in value alone: "- 0.5 C" has the coefficient
// "0.5" and the value -0.5.
struct Term {
  std::string coefficient;  // as written, empty for 1
  double value;
  std::string species;
};

// The terms of one side: species with optional coefficients, joined by "+" (and "-" before a
// product term). False with *why when a term cannot be read.
bool side_terms(const std::string& side, bool products, std::vector<Term>* terms,
                std::string* why) {
  terms->clear();
  std::string text = side;
  // "0.5*C" and "0.5 C" become the same text, so the loop below needs no case for the "*".
  for (char& c : text) {
    if (c == '*')
      c = ' ';
  }
  double sign = 1.0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
      i++;
    if (i >= text.size())
      break;
    if (text[i] == '+' || text[i] == '-') {
      if (text[i] == '-' && !products) {
        *why = "a reactant cannot be subtracted";
        return false;
      }
      // The sign is remembered for the next term and set back to plus once that term has been
      // read.
      sign = text[i] == '-' ? -1.0 : 1.0;
      i++;
      continue;
    }
    Term term{"", sign, ""};
    const std::size_t number = decimal_prefix_length(text.c_str() + i);
    if (number > 0) {
      term.coefficient = trim(text.substr(i, number));
      term.value = sign * parse_decimal(text.c_str() + i);
      i += number;
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        i++;
    }
    const std::size_t begin = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) &&
           text[i] != '+' && text[i] != '-')
      i++;
    term.species = text.substr(begin, i - begin);
    // Reached only after a coefficient, as in "2 + B": without one, the character at i is neither
    // blank nor sign and belongs to the species.
    if (term.species.empty()) {
      *why = "a coefficient without a species";
      return false;
    }
    // A subtracted term needs a written coefficient, as coefficient_text puts the minus sign in
    // front of one: "- C" is written "-1 C".
    if (sign < 0.0 && term.coefficient.empty())
      term.coefficient = "1";
    sign = 1.0;
    // The light marker is read like a species and then dropped, in capitals or not.
    if (upper(term.species) == "HV")
      continue;
    terms->push_back(term);
  }
  return true;
}

// The coefficient as written (with its sign) and a blank, or nothing for 1.
std::string coefficient_text(const Term& term) {
  if (term.coefficient.empty())
    return std::string();
  return (term.value < 0.0 ? "-" : "") + term.coefficient + " ";
}

}  // namespace

ConvertRequest convert_request;

// Both option names are 10 characters long, "=" included, so the value begins at arg + 10. An
// option with nothing after the "=" is not taken, and a repeated option replaces the earlier
// value.
bool parse_convert_option(const char* arg) {
  if (std::strncmp(arg, "--convert=", 10) == 0 && arg[10] != '\0') {
    convert_request.equations_file = arg + 10;
    return true;
  }
  if (std::strncmp(arg, "--species=", 10) == 0 && arg[10] != '\0') {
    convert_request.species_file = arg + 10;
    return true;
  }
  return false;
}

// Reads both files before writing anything, so a file that cannot be opened leaves out untouched.
// Then it collects the declared species, writes the head and the fixed lines, and takes the
// equations one by one. An equation that fails is reported and passed over, and the rest are still
// converted.
int convert_equation_file(const std::string& equations_file, const std::string& species_file,
                          std::FILE* out) {
  std::string equations_text;
  if (!read_file(equations_file, &equations_text)) {
    std::fprintf(stderr, "tarvo: convert: could not open %s\n", equations_file.c_str());
    return 1;
  }
  std::set<std::string> variable;
  std::vector<std::string> fixed;
  std::string species_text;
  if (!species_file.empty() && !read_file(species_file, &species_text)) {
    std::fprintf(stderr, "tarvo: convert: could not open %s\n", species_file.c_str());
    return 1;
  }
  // The species sections, of the species file or of the equations file itself.
  for (const std::string* text : {&species_text, &equations_text}) {
    // Starts anew for each text, so a section open at the end of the species file does not run on
    // into the equations file. Without a species file the first text is empty and yields no
    // statements.
    int section = 0;  // 1 variable, 2 fixed
    for (const Statement& s : statements(*text)) {
      if (s.directive) {
        const std::string word = upper(s.text.substr(0, s.text.find_first_of(" \t")));
        // Any other directive closes the section, and the statements after it declare nothing.
        section = word == "#DEFVAR" ? 1 : word == "#DEFFIX" ? 2 : 0;
        continue;
      }
      // Without an "=" the whole statement is the name, since find then returns npos.
      const std::string name = trim(s.text.substr(0, s.text.find('=')));
      if (section == 1)
        variable.insert(name);
      else if (section == 2)
        fixed.push_back(name);
    }
  }
  // The vector keeps the order of declaration for the output; the set serves the lookups.
  const std::set<std::string> fixed_set(fixed.begin(), fixed.end());

  int failures = 0;
  // Reports a failure in both places, on standard error and as a comment where the equation would
  // have stood, and counts it for the return value.
  const auto not_converted = [&](int line, const std::string& what, const std::string& why) {
    std::fprintf(stderr, "tarvo: convert: %s:%d: %s\n", equations_file.c_str(), line, why.c_str());
    std::fprintf(out, "# not converted (line %d: %s): %s\n", line, why.c_str(), what.c_str());
    failures++;
  };

  std::fprintf(out, "#tarvo extended\n# converted from %s%s%s\n", equations_file.c_str(),
               species_file.empty() ? "" : " and ", species_file.c_str());
  // For a fixed species other than M the value is a name made from its own, X_concentration for X,
  // which the user has to replace; the messages at the end say so.
  for (const std::string& name : fixed) {
    if (name == "M")
      std::fprintf(out, "fixed M = M\n");
    else
      std::fprintf(out, "fixed %s = %s_concentration\n", name.c_str(), name.c_str());
  }
  // A file without an #EQUATIONS line is all equations.
  bool in_equations = equations_text.find("#EQUATIONS") == std::string::npos;
  // Gives values to T and M, the only plain names respell_rate writes. They serve to try a rate
  // out, and the result is not written.
  const ExpressionNameLookup trial_names = [](const std::string& name, double* value,
                                              std::string*) {
    *value = name == "T" ? 298.0 : name == "M" ? 2.5e19 : 0.0;
    return name == "T" || name == "M";
  };
  for (const Statement& s : statements(equations_text)) {
    if (s.directive) {
      in_equations = upper(s.text.substr(0, s.text.find_first_of(" \t"))) == "#EQUATIONS";
      continue;
    }
    if (!in_equations || s.text.empty())
      continue;
    std::string text = s.text;
    // A label with no closing ">" is left in the text.
    if (text[0] == '<') {
      const std::size_t close = text.find('>');
      text = close == std::string::npos ? text : trim(text.substr(close + 1));
    }
    const std::size_t equals = text.find('=');
    // The colon is looked for after the "=", so one further left is not taken for the start of the
    // rate. With no "=" the result does not matter, as the next test refuses the equation.
    const std::size_t colon = text.find(':', equals == std::string::npos ? 0 : equals);
    if (equals == std::string::npos || colon == std::string::npos) {
      not_converted(s.line, text, "not an equation \"A + B = C : rate\"");
      continue;
    }
    std::vector<Term> reactants, products;
    std::string why;
    if (!side_terms(text.substr(0, equals), false, &reactants, &why) ||
        !side_terms(text.substr(equals + 1, colon - equals - 1), true, &products, &why)) {
      not_converted(s.line, text, why);
      continue;
    }
    std::string rate;
    if (!respell_rate(text.substr(colon + 1), &rate, &why)) {
      not_converted(s.line, text, why);
      continue;
    }
    double value = 0.0;
    if (!evaluate_rate_expression(rate, trial_names, &value, &why)) {
      // The message quotes the rate as the user wrote it, not as respelled.
      not_converted(s.line, text, "the rate " + trim(text.substr(colon + 1)) + ": " + why);
      continue;
    }
    bool ok = true;
    for (const std::vector<Term>* side : {&reactants, &products}) {
      for (const Term& term : *side) {
        // Undeclared species are refused only when a #DEFVAR section named some; without one there
        // is nothing to check against.
        if (!variable.empty() && variable.count(term.species) == 0 &&
            fixed_set.count(term.species) == 0) {
          why = term.species + " is declared in neither #DEFVAR nor #DEFFIX";
          ok = false;
        }
      }
    }
    for (const Term& term : reactants) {
      // Reactant coefficients of 1, 2 and so on pass; 0.5 and 0 are refused.
      if (term.value != std::floor(term.value) || term.value < 1.0) {
        why = "the reactant coefficient " + term.coefficient + " of " + term.species +
              " is not a whole number";
        ok = false;
      }
    }
    if (!ok) {
      not_converted(s.line, text, why);
      continue;
    }
    // The format never changes a fixed species: formed ones are left out, as the format leaves
    // them, unless they balance the same species among the reactants (a third body).
    std::map<std::string, double> fixed_balance;
    // Counts how much of each fixed species the reactants hold, which is as much as the products
    // may show.
    for (const Term& term : reactants) {
      if (fixed_set.count(term.species) != 0)
        fixed_balance[term.species] += term.value;
    }
    std::vector<Term> kept;
    for (const Term& term : products) {
      if (fixed_set.count(term.species) != 0) {
        // With M fixed, O + O2 + M = O3 + M starts with a balance of 1, so the product M is kept
        // and the balance falls to 0; a further M would be left out. With no M among the reactants
        // the lookup makes an entry of 0, and a formed M is left out at once.
        if (fixed_balance[term.species] < term.value)
          continue;
        fixed_balance[term.species] -= term.value;
      }
      kept.push_back(term);
    }
    products = kept;
    // A rate that is one decimal number from end to end stands bare; any other is put in
    // parentheses.
    std::string line = decimal_prefix_length(rate.c_str()) == rate.size() ? rate : "(" + rate + ")";
    line += " ";
    for (std::size_t k = 0; k < reactants.size(); k++)
      line += (k > 0 ? " + " : "") + coefficient_text(reactants[k]) + reactants[k].species;
    line += " -->";
    // The first product is set off by a blank, as the arrow ends without one. If no product is
    // kept, the line ends at the arrow.
    for (std::size_t k = 0; k < products.size(); k++)
      line += (k > 0 ? " + " : " ") + coefficient_text(products[k]) + products[k].species;
    std::fprintf(out, "%s\n", line.c_str());
  }
  if (failures > 0) {
    std::fprintf(stderr, "tarvo: convert: %d equation%s not converted\n", failures,
                 failures == 1 ? "" : "s");
  }
  // These reminders do not count as failures and leave the return value alone.
  for (const std::string& name : fixed) {
    if (name != "M")
      std::fprintf(stderr,
                   "tarvo: convert: give the concentration of the fixed species %s in its fixed "
                   "line (it reads %s_concentration)\n",
                   name.c_str(), name.c_str());
  }
  return failures > 0 ? 1 : 0;
}
