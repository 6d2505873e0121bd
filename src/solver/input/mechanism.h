// mechanism.h — the mechanism as the program holds it: Reaction and Species records, the species
// list derived from the reactions, the reader of the mechanism file and the model listing.
// A reaction does not point at its species: it keeps their names as text, one entry per
// occurrence, and every user of a concentration looks the species up by name.
#ifndef TARVO_MECHANISM_H
#define TARVO_MECHANISM_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/alnode.h"
#include "solver/input/rate_program.h"

struct ReactionTerms;

// One reaction line of the mechanism file.
struct Reaction {
  double rate_constant;  // k of the mass-action rate law; the fit overwrites adjustable ones
  double rate;           // k times the concentration of every reactant entry; 0.0 when made
  List reactants;        // char* names, one per occurrence, in reverse order of the text
  List products;         // the same for the products
  int adjustable_index;  // 0 when fixed; else 1-based position among the adjustable reactions
  // What the extended mechanism language adds to the reaction (owned; null for a reaction of the
  // plain language, whose rate and changes are those of the fields above alone).
  ReactionTerms* terms = nullptr;
};

// The extended language's part of a reaction. Its rate is
//   rate = k * fixed_factor * (product of the reactant entries' concentrations)
//            * (product of the values of its sums),
// the reactant entries being consumed one unit each (a coefficient n is n entries) and product
// entry p formed with product_coefficients[p]. Fixed species and sums are not species: they are
// in neither name list.
struct ReactionTerms {
  std::vector<double> product_coefficients;  // one per entry of products, in stored order
  double fixed_factor = 1.0;  // the fixed reactants' concentrations, each to its coefficient
  std::vector<std::pair<int, int>> fixed_reactants;  // (index in mechanism_extras.fixed, count)
  // Fixed species written among the products as well (a third body), for the listing only.
  std::vector<std::pair<int, double>> fixed_products;
  std::vector<int> sums;  // indices in mechanism_extras.sums of the rate's sum factors, text order
  int line = 0;           // line of the mechanism file
  int direction = 0;      // 0 one way; 1 and 2 the forward and backward reaction of a <=> line
  // The rate constant as compiled (a number is a program too), what it depends on
  // (kDependsOn... bits) and the temperature and density it was evaluated at.
  RateProgram rate_program;
  unsigned rate_depends = 0;
  double rate_temperature = 0.0;
  double rate_density = 0.0;
};

// A species held at a fixed concentration (extended language): it multiplies the rates of the
// reactions it enters but is not integrated.
struct FixedSpecies {
  std::string name;
  double concentration = 0.0;
  int line = 0;
  unsigned depends = 0;  // kDependsOn... bits of its concentration's expression
};

// A const line as compiled: its value's program, what it depends on, the conditions it was
// evaluated at, and whether it is adjustable ("const NAME = VALUE *": fitted, its value then
// the start). Parallel to MechanismExtras::constants.
struct NamedConstant {
  RateProgram program;
  unsigned depends = 0;  // kDependsOn... bits; kDependsOnParameter for an adjustable one
  double temperature = 0.0;
  double density = 0.0;
  int line = 0;
  bool adjustable = false;
};

// A named sum of species concentrations (extended language), a rate factor that is not consumed.
// Its members are species of the mechanism or fixed species, one entry per occurrence.
struct SpeciesSum {
  std::string name;
  std::vector<std::string> members;
  int line = 0;
};

// The program-wide declarations of an extended mechanism file; empty (extended false) for a file
// of the plain language.
struct MechanismExtras {
  bool extended = false;
  std::vector<FixedSpecies> fixed;
  std::vector<SpeciesSum> sums;
  std::vector<std::pair<std::string, double>> constants;  // const lines, in file order
  std::vector<NamedConstant> named_constants;             // the same lines, compiled
  int adjustable_constant_count = 0;
  bool temperature_set = false;  // T known (from the file or --temperature=)
  double temperature = 0.0;
  bool density_set = false;  // M known (from the file or --density=)
  double density = 0.0;
};
extern MechanismExtras mechanism_extras;

// One distinct species name of the mechanism.
struct Species {
  char* name;                    // owned copy of the name, exactly as written
  double concentration;          // current concentration
  double initial_concentration;  // starting concentration saved after the initial values
  double rate_of_change;         // time derivative of the concentration
  int index;                     // 1-based position in the species list
};

// Builds the species list from the reactions: names are visited reaction by reaction, reactant
// entries before product entries, each in stored order; a name seen for the first time becomes
// a new Species, prepended at the head, or appended at the tail when it contains '@'. Finally
// every index is set to the species' 1-based position. Throws FatalExit(1) when no node can be
// made.
List build_species_list(List reactions);

// Comparison for list_find over the species list: key is a name (const char*), element a
// Species. Byte-wise comparison with bytes taken as unsigned; 0 when the names are equal.
int species_name_compare(const void* key, const void* element);

// The names of a species list, in list order.
std::vector<std::string> species_names(List species);

// Finds species by name with one hashed lookup instead of a walk: an index over a species list,
// made by walking the list once. For every name it gives the Species that list_find with
// species_name_compare gives (the first one in list order so called), and null where that misses.
// It refers to the Species records and their names: they must outlive it, and it must be made
// afresh after the list changes.
class SpeciesNameIndex {
 public:
  explicit SpeciesNameIndex(List species);
  // The species called name (exact bytes), or null when there is none.
  Species* find(const char* name) const;

 private:
  std::unordered_map<std::string_view, Species*> by_name_;
};

// Release function for the reaction list: frees the name copies, both name lists and the
// record itself.
void reaction_release(void* element);
// Release function for the species list: frees the name copy and the record.
void species_release(void* element);

// Converts the leading decimal number of text (optional white space and sign, digits with an
// optional point, an optional exponent with at least one digit) with strtod; 0.0 when the text
// does not begin with such a number, so "inf", "nan" and "0x10" give 0.0.
double parse_decimal(const char* text);

// Length of the leading decimal number of text that parse_decimal converts (white space before
// it included), or 0 when text does not begin with one.
std::size_t decimal_prefix_length(const char* text);

// Parses one reaction line (line end removed): the first token is the rate constant, then "+"
// is skipped, "*" marks the reaction adjustable (counting it in adjustable_count once), "-->"
// switches to products and every other token is a name prepended to the current side.
// Tokens are separated by blanks and tabs only. Returns a new record owned by the caller.
Reaction* parse_reaction(const char* line);

// Reads the mechanism file named by mechanism_file_name: lines containing "-->" become
// reactions appended in file order; every other line is echoed as "::" followed by the line as
// read. Lines may be of any length; only '\n' ends one, and a carriage return before it (or before
// the end of the file) belongs to the line end; a byte-order mark at the start is skipped. Prints
// " could not open NAME" and throws FatalExit(1) when the file cannot be opened, and a one-line
// message, then FatalExit(1), for a rate constant that converts to an infinity.
List read_mechanism();

// Reads one line of a mechanism file as read_mechanism does: its '\n' included when present, of
// any length, a carriage return before the line end dropped. False at the end of the file.
bool read_mechanism_line(std::FILE* stream, std::string& line);

// Who is told of the lines read_mechanism reads, so that they can be checked (the warnings install
// themselves here; the reader knows nothing of them): reading_starts when a reading begins, line
// for every line in order (line_number from 1, the line end and a carriage return before it
// removed). Either may be null; both are by default.
struct MechanismLineObserver {
  void (*reading_starts)() = nullptr;
  void (*line)(const char* file, int line_number, const std::string& line) = nullptr;
  // The extended reader's call for every reaction it makes (twice for a reversible line), with
  // the line it stands on; the plain reader's reaction lines are those that hold "-->".
  void (*reaction_line)(int line_number) = nullptr;
};
extern MechanismLineObserver mechanism_line_observer;

// Lists reaction_list on standard output: the rate constant, the adjustable mark, the
// reactants, the arrow and the products, one reaction per line, between two empty lines.
void print_model();

#endif
