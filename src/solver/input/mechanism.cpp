// mechanism.cpp — the species list, the mechanism file reader and the model listing.
#include "solver/input/mechanism.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "solver/input/fatal.h"
#include "solver/input/problem.h"
#include "solver/input/text_input.h"

MechanismLineObserver mechanism_line_observer;
MechanismExtras mechanism_extras;

namespace {

// A heap copy of the first length bytes of text, owned by the record it is stored in.
char* copy_name(const char* text, std::size_t length) {
  char* copy = new char[length + 1];
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

void free_name(void* name) {
  delete[] static_cast<char*>(name);
}

bool is_token_separator(char c) {
  return c == ' ' || c == '\t';
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Reads one line, its '\n' included when present, of any length. A carriage return right before
// the '\n' or the end of the file belongs to the line end and is dropped. False at end of file.
bool read_line(std::FILE* stream, std::string& line) {
  line.clear();
  int c;
  while ((c = std::getc(stream)) != EOF) {
    line.push_back(static_cast<char>(c));
    if (c == '\n')
      break;
  }
  const std::size_t size = line.size();
  if (size >= 2 && line[size - 1] == '\n' && line[size - 2] == '\r')
    line.erase(size - 2, 1);
  else if (size >= 1 && c == EOF && line[size - 1] == '\r')
    line.pop_back();
  return size > 0;
}

// The first token of a reaction line (split at blanks and tabs), the text of its rate constant.
std::string first_token(const std::string& line) {
  const std::size_t begin = line.find_first_not_of(" \t");
  if (begin == std::string::npos)
    return std::string();
  return line.substr(begin, line.find_first_of(" \t", begin) - begin);
}

// The line without the white space (as isspace says) at either end.
std::string trim_white_space(const std::string& line) {
  std::size_t first = 0;
  std::size_t last = line.size();
  while (first < last && std::isspace(static_cast<unsigned char>(line[first])))
    ++first;
  while (last > first && std::isspace(static_cast<unsigned char>(line[last - 1])))
    --last;
  return line.substr(first, last - first);
}

// Hands one line to the observer, when there is one.
void observe_line(const char* file, int line_number, const std::string& line) {
  if (mechanism_line_observer.line != nullptr)
    mechanism_line_observer.line(file, line_number, line);
}

}  // namespace

bool read_mechanism_line(std::FILE* stream, std::string& line) {
  return read_line(stream, line);
}

std::vector<std::string> species_names(List species) {
  std::vector<std::string> names;
  for (ListNode* node = list_next(species, nullptr); node != nullptr;
       node = list_next(species, node)) {
    names.emplace_back(static_cast<const Species*>(node->element)->name);
  }
  return names;
}

int species_name_compare(const void* key, const void* element) {
  const unsigned char* a = static_cast<const unsigned char*>(key);
  const unsigned char* b =
      reinterpret_cast<const unsigned char*>(static_cast<const Species*>(element)->name);
  while (*a != '\0' && *a == *b) {
    a++;
    b++;
  }
  return static_cast<int>(*a) - static_cast<int>(*b);
}

// The names are tracked in a hash set beside the two parts of the list under construction: the
// names without '@', each prepended to the first part, and the names with '@', each appended to
// the second at its tail. The finished list is the first part followed by the second.
List build_species_list(List reactions) {
  List species = nullptr;
  List marked = nullptr;
  ListTail marked_tail = list_tail(&marked);
  std::unordered_set<std::string_view> seen;
  int made = 0;
  auto visit = [&](List names) {
    for (ListNode* node = list_next(names, nullptr); node != nullptr;
         node = list_next(names, node)) {
      const char* name = static_cast<const char*>(node->element);
      if (seen.count(name) != 0)
        continue;
      Species* s = new Species{copy_name(name, std::strlen(name)), 0.0, 0.0, 0.0, ++made};
      const int status = std::strchr(name, '@') != nullptr ? list_append_at(&marked_tail, s)
                                                           : list_prepend(&species, s);
      if (status != 0) {
        species_release(s);
        fail_silently("out of memory while building the species list");
      }
      seen.insert(s->name);
    }
  };
  try {
    for (ListNode* node = list_next(reactions, nullptr); node != nullptr;
         node = list_next(reactions, node)) {
      const Reaction* r = static_cast<const Reaction*>(node->element);
      visit(r->reactants);
      visit(r->products);
    }
  } catch (...) {
    list_destroy(&species, species_release);
    list_destroy(&marked, species_release);
    throw;
  }
  *list_tail(&species).link = marked;
  int position = 0;
  for (ListNode* node = list_next(species, nullptr); node != nullptr;
       node = list_next(species, node)) {
    static_cast<Species*>(node->element)->index = ++position;
  }
  return species;
}

SpeciesNameIndex::SpeciesNameIndex(List species) {
  for (ListNode* node = list_next(species, nullptr); node != nullptr;
       node = list_next(species, node)) {
    Species* s = static_cast<Species*>(node->element);
    by_name_.emplace(s->name, s);  // keeps the first of equal names, as list_find finds it
  }
}

Species* SpeciesNameIndex::find(const char* name) const {
  const auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

void reaction_release(void* element) {
  Reaction* r = static_cast<Reaction*>(element);
  list_destroy(&r->reactants, free_name);
  list_destroy(&r->products, free_name);
  delete r->terms;
  delete r;
}

void species_release(void* element) {
  Species* s = static_cast<Species*>(element);
  delete[] s->name;
  delete s;
}

std::size_t decimal_prefix_length(const char* text) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p)))
    p++;
  if (*p == '+' || *p == '-')
    p++;
  int digits = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    p++;
    digits++;
  }
  if (*p == '.') {
    p++;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
      p++;
      digits++;
    }
  }
  if (digits == 0)
    return 0;
  if (*p == 'e' || *p == 'E') {
    const char* q = p + 1;
    if (*q == '+' || *q == '-')
      q++;
    if (std::isdigit(static_cast<unsigned char>(*q))) {
      while (std::isdigit(static_cast<unsigned char>(*q)))
        q++;
      p = q;
    }
  }
  return static_cast<std::size_t>(p - text);
}

double parse_decimal(const char* text) {
  // Only the decimal prefix is handed to strtod, so that it cannot read hexadecimal, "inf" or
  // "nan" forms.
  const std::size_t length = decimal_prefix_length(text);
  if (length == 0)
    return 0.0;
  const std::string prefix(text, length);
  return std::strtod(prefix.c_str(), nullptr);
}

Reaction* parse_reaction(const char* line) {
  const char* p = line;
  auto next_token = [&p](std::string& token) {
    while (is_token_separator(*p))
      p++;
    if (*p == '\0')
      return false;
    const char* start = p;
    while (*p != '\0' && !is_token_separator(*p))
      p++;
    token.assign(start, p);
    return true;
  };

  std::string token;
  const double rate_constant = next_token(token) ? parse_decimal(token.c_str()) : 0.0;
  std::unique_ptr<Reaction, void (*)(void*)> r(
      new Reaction{rate_constant, 0.0, nullptr, nullptr, 0, nullptr}, reaction_release);
  List* side = &r->reactants;
  while (next_token(token)) {
    if (token == "+")
      continue;
    if (token == "*") {
      if (r->adjustable_index == 0)
        r->adjustable_index = ++problem.adjustable_count;
      continue;
    }
    if (token == "-->") {
      side = &r->products;
      continue;
    }
    char* name = copy_name(token.data(), token.size());
    if (list_prepend(side, name) != 0) {
      free_name(name);
      fail_silently("out of memory while reading the mechanism");
    }
  }
  return r.release();
}

List read_mechanism() {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(problem.mechanism_file_name.c_str(), "r"));
  if (!file) {
    std::printf(" could not open %s\n", problem.mechanism_file_name.c_str());
    throw FatalExit{1};
  }
  skip_byte_order_mark(file.get());
  if (mechanism_line_observer.reading_starts != nullptr)
    mechanism_line_observer.reading_starts();
  const char* file_name = problem.mechanism_file_name.c_str();
  List reactions = nullptr;
  ListTail tail = list_tail(&reactions);
  std::string line;
  int line_number = 0;
  try {
    while (read_line(file.get(), line)) {
      ++line_number;
      if (std::strstr(line.c_str(), "-->") == nullptr) {
        std::printf("::%s", line.c_str());
        if (problem.mechanism_title.empty())
          problem.mechanism_title = trim_white_space(line);
        if (!line.empty() && line.back() == '\n')
          line.pop_back();
        observe_line(file_name, line_number, line);
        continue;
      }
      if (line.back() == '\n')
        line.pop_back();
      observe_line(file_name, line_number, line);
      Reaction* r = parse_reaction(line.c_str());
      if (!std::isfinite(r->rate_constant)) {
        reaction_release(r);
        std::printf(
            " could not use mechanism file %s: line %d: the rate constant %s is not a finite "
            "number\n",
            file_name, line_number, first_token(line).c_str());
        throw FatalExit{1};
      }
      if (list_append_at(&tail, r) != 0) {
        reaction_release(r);
        fail_silently("out of memory while reading the mechanism");
      }
    }
  } catch (...) {
    list_destroy(&reactions, reaction_release);
    throw;
  }
  return reactions;
}

namespace {

// One term of an extended reaction's side in the listing: "NAME", or "C NAME" for a coefficient
// other than 1.
void print_term(const char* format, double coefficient, const std::string& name) {
  if (coefficient == 1.0) {
    std::printf(format, name.c_str());
    return;
  }
  char number[32];
  std::snprintf(number, sizeof number, "%g ", coefficient);
  std::printf(format, (number + name).c_str());
}

// A reaction of the extended language, laid out as the plain listing lays out its reactions:
// the species reactants (a run of equal entries as one term with its count), the fixed reactants
// and the sums, the arrow, the products with their coefficients.
void print_extended_reaction(const Reaction* r) {
  std::vector<std::pair<std::string, double>> reactants;
  for (ListNode* n = list_next(r->reactants, nullptr); n != nullptr;
       n = list_next(r->reactants, n)) {
    const char* name = static_cast<const char*>(n->element);
    if (!reactants.empty() && reactants.back().first == name)
      reactants.back().second += 1.0;
    else
      reactants.emplace_back(name, 1.0);
  }
  for (const auto& [fixed, count] : r->terms->fixed_reactants)
    reactants.emplace_back(mechanism_extras.fixed[static_cast<std::size_t>(fixed)].name, count);
  for (const int sum : r->terms->sums)
    reactants.emplace_back(mechanism_extras.sums[static_cast<std::size_t>(sum)].name, 1.0);
  for (std::size_t i = 0; i < reactants.size(); i++) {
    print_term(" %s  ", reactants[i].second, reactants[i].first);
    if (i + 1 < reactants.size())
      std::printf("+ ");
  }
  std::printf("-->");
  std::size_t p = 0;
  for (ListNode* n = list_next(r->products, nullptr); n != nullptr;
       n = list_next(r->products, n), p++) {
    print_term(" %s ", r->terms->product_coefficients[p], static_cast<const char*>(n->element));
    if (n->next != nullptr || !r->terms->fixed_products.empty())
      std::printf("+ ");
  }
  for (std::size_t f = 0; f < r->terms->fixed_products.size(); f++) {
    const auto& [fixed, count] = r->terms->fixed_products[f];
    print_term(" %s ", count, mechanism_extras.fixed[static_cast<std::size_t>(fixed)].name);
    if (f + 1 < r->terms->fixed_products.size())
      std::printf("+ ");
  }
}

// The declarations of an extended mechanism, before its reactions: the conditions, the
// adjustable constants with their values, the fixed species with their concentrations and the
// sums with their members.
void print_declarations() {
  if (mechanism_extras.temperature_set)
    std::printf("temperature = %le\n", mechanism_extras.temperature);
  if (mechanism_extras.density_set)
    std::printf("density = %le\n", mechanism_extras.density);
  for (std::size_t c = 0; c < mechanism_extras.named_constants.size(); c++) {
    if (mechanism_extras.named_constants[c].adjustable)
      std::printf("const %s = %le   adjustable\n", mechanism_extras.constants[c].first.c_str(),
                  mechanism_extras.constants[c].second);
  }
  for (const FixedSpecies& fixed : mechanism_extras.fixed)
    std::printf("fixed %s = %le\n", fixed.name.c_str(), fixed.concentration);
  for (const SpeciesSum& sum : mechanism_extras.sums) {
    std::printf("sum %s =", sum.name.c_str());
    for (std::size_t m = 0; m < sum.members.size(); m++)
      std::printf("%s %s", m == 0 ? "" : " +", sum.members[m].c_str());
    std::printf("\n");
  }
}

}  // namespace

void print_model() {
  std::printf("\n");
  if (mechanism_extras.extended)
    print_declarations();
  for (ListNode* node = list_next(problem.reaction_list, nullptr); node != nullptr;
       node = list_next(problem.reaction_list, node)) {
    const Reaction* r = static_cast<const Reaction*>(node->element);
    if (r->terms != nullptr) {
      std::printf("%le  ", r->rate_constant);
      if (r->adjustable_index > 0)
        std::printf(" adjustable  ");
      print_extended_reaction(r);
      std::printf("\n");
      continue;
    }
    std::printf("%le  ", r->rate_constant);
    if (r->adjustable_index > 0)
      std::printf(" adjustable  ");
    for (ListNode* n = list_next(r->reactants, nullptr); n != nullptr;
         n = list_next(r->reactants, n)) {
      std::printf(" %s  ", static_cast<const char*>(n->element));
      if (n->next != nullptr)
        std::printf("+ ");
    }
    std::printf("-->");
    for (ListNode* n = list_next(r->products, nullptr); n != nullptr;
         n = list_next(r->products, n)) {
      std::printf(" %s ", static_cast<const char*>(n->element));
      if (n->next != nullptr)
        std::printf("+ ");
    }
    std::printf("\n");
  }
  std::printf("\n");
}
