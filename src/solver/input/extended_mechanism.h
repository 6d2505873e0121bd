// extended_mechanism.h — the reader of the extended mechanism language, chosen by a marker line
// at the top of the file; a file without it is read by read_mechanism exactly as before.
//
// The language (each line one of these; see the README for the full account):
//   #tarvo extended                    the marker, the first line of the file
//   # text                             a comment (echoed as "::# text"), as is a blank line
//   temperature = EXPR                 T, in kelvin (--temperature= overrides it)
//   density = EXPR                     M, the third-body concentration (--density= overrides it)
//   const NAME = EXPR                  a named constant for the rate expressions below
//   fixed NAME = EXPR                  a species held at a fixed concentration (not integrated)
//   sum NAME = A + B + ...             a named sum of species, usable as a rate factor
//   RATE[*] SIDE --> SIDE [*]          a reaction; "*" marks its constant adjustable
//   RATE[*] RATE[*] SIDE <=> SIDE      a reversible reaction: a forward and a backward reaction
// A SIDE is terms separated by "+", each a name with an optional coefficient before it (2 NO2,
// 0.35 HO2; whole and positive on reactants, any non-zero number on products). A RATE is a
// number or an expression (rate_expression.h) written without blanks, or with blanks inside
// parentheses. Names must be declared before they are used. Every malformed line is refused with
// " could not use mechanism file NAME: line L: REASON" and exit status 1.
#ifndef TARVO_EXTENDED_MECHANISM_H
#define TARVO_EXTENDED_MECHANISM_H

#include <string>

#include "base/alnode.h"

// The marker line that selects the extended language (the first line of the file).
#define TARVO_EXTENDED_MARKER "#tarvo extended"
constexpr const char* kExtendedMarker = TARVO_EXTENDED_MARKER;

// Temperature and third-body density given on the command line (--temperature=, --density=);
// they take the place of the file's temperature and density lines.
struct MechanismConditions {
  bool temperature_given = false;
  double temperature = 0.0;
  bool density_given = false;
  double density = 0.0;
};
extern MechanismConditions mechanism_conditions;

// Takes --temperature=VALUE or --density=VALUE (a decimal number above 0) into
// mechanism_conditions: 1 when arg is one of them, 0 when it is not, -1 when its value is not a
// finite number above 0 (said on standard error).
int parse_condition_option(const char* arg);

// Whether line (its line end removed) is the marker: the marker text, blanks or tabs after it
// allowed.
bool is_extended_marker(const std::string& line);

// Reads the mechanism file named by mechanism_file_name: with read_extended_mechanism when its
// first line (after a byte-order mark) is the marker, else with read_mechanism.
List read_any_mechanism();

// Reads the extended mechanism file named by mechanism_file_name into a reaction list (file
// order; a reversible line gives its forward reaction, then its backward one) and fills
// mechanism_extras. adjustable_count grows by one per constant marked adjustable. Echoes comment
// lines as "::LINE". Each sum's members are checked against the species of the reactions once the
// whole file is read. Failures print their one-line message and throw FatalExit(1).
List read_extended_mechanism();

#endif
