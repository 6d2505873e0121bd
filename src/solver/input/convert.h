// convert.h — the converter from the common atmospheric-chemistry equation format into the
// extended mechanism language (tarvo --convert=FILE [--species=FILE]).
//
// The equation format: an equations file whose reactions follow an #EQUATIONS line, each
//   {label} A + B = 0.5 C + D : rate ;
// ("{...}" is a comment anywhere, "<label>" a label before the equation; an equation may run over
// several lines and ends at ";"; coefficients stand before their species, with or without "*";
// a product term may be subtracted with "-"; "hv" marks photolysis and is no species), and a
// species file whose #DEFVAR section names the integrated species and #DEFFIX the fixed ones, one
// "NAME = ... ;" each. The rate is an expression in the format's own spelling: EXP, LOG, LOG10,
// SQRT, ** for powers, TEMP for the temperature, numbers with D exponents, and the Arrhenius
// functions ARR(A0, B0, C0) = A0 exp(-B0/TEMP) (TEMP/300)^C0 and ARR2(A0, B0, TEMP) =
// A0 exp(-B0/TEMP). Other functions and names defined in the format's inline code cannot be
// converted.
#ifndef TARVO_CONVERT_H
#define TARVO_CONVERT_H

#include <cstdio>
#include <string>

// What --convert=FILE and --species=FILE ask for; the conversion runs in place of a run when
// equations_file is set.
struct ConvertRequest {
  std::string equations_file;
  std::string species_file;
};
extern ConvertRequest convert_request;

// Takes --convert=FILE or --species=FILE into convert_request: true when arg is one of them.
bool parse_convert_option(const char* arg);

// Converts equations_file (and species_file, unless empty) into an extended mechanism file on
// out. Every equation that cannot be converted is written as a comment ("# not converted: ...")
// and said on standard error as "tarvo: convert: FILE:LINE: REASON". Returns 0 when everything
// was converted, 1 when something was not or a file could not be read (said on standard error).
int convert_equation_file(const std::string& equations_file, const std::string& species_file,
                          std::FILE* out);

#endif
