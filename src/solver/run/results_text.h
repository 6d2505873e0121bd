// results_text.h — the text of the output file's value lines: numbers in the "%le" form, made
// without the formatted-output machinery of the C library (which dominates the run time of small
// mechanisms) but byte for byte as "%le" prints them.
#ifndef TARVO_RESULTS_TEXT_H
#define TARVO_RESULTS_TEXT_H

#include <cstdio>

#include "base/alnode.h"

// Longest text format_le writes ("-1.797693e+308" has 14 characters).
constexpr int kLeMaxChars = 14;

// Writes value into out exactly as printf's "%le" prints it in the "C" locale: one digit, the
// point, six digits rounded to nearest (ties to even, on the exact binary value), "e", the sign
// and at least two exponent digits; "inf", "-inf", "nan", and "-nan" for a NaN with its sign bit
// set. out needs room for kLeMaxChars characters; no terminating zero is written. Returns the
// number of characters written.
int format_le(double value, char* out);

// Longest text format_significant writes ("-1.7976931348623157e+308" has 24 characters).
constexpr int kSignificantMaxChars = 24;
constexpr int kMaxSignificantDigits = 17;  // enough to give back every double exactly

// Writes value into out in exponent notation with `digits` significant digits (1 to 17): as
// printf's "%.*le" with precision digits - 1 prints it in the "C" locale, the non-finite values
// as format_le writes them. With 7 digits the text is format_le's. out needs room for
// kSignificantMaxChars characters; no terminating zero is written. Returns the number of
// characters written.
int format_significant(double value, int digits, char* out);

// Writes one line of numbers to out: t, then values[0 .. count-1], each formatted with
// format_significant(digits) and followed by separator, the last one by the line end. Returns
// false when a write to the stream failed. Allocates nothing.
bool write_number_line(std::FILE* out, double t, const double* values, int count, int digits,
                       char separator);

// Writes one value line of the output file to out: t with "%le ", then each species'
// concentration in list order with "%le " and the last one with "%le\n". Returns false when a
// write to the stream failed. Allocates nothing.
bool write_value_line(std::FILE* out, List species, double t);

#endif
