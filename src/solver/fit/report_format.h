// report_format.h — how the fit report writes numbers and texts, shared by its sections.
#ifndef TARVO_REPORT_FORMAT_H
#define TARVO_REPORT_FORMAT_H

#include <string>

// A number for the text report: "%.6e", or "-" for what is not a number.
std::string number(double v);
// A number for the JSON report: "%.17g", or null when it is not finite.
std::string json_number(double v);
// A JSON string literal of s, quotes included: '"' and '\\' escaped, control characters as
// \u00XX, valid UTF-8 sequences copied, and every byte that is not part of one written as \u00XX
// (the character of that byte value, as Latin-1 reads it), so the report is valid JSON for any
// bytes in a name.
std::string json_string(const std::string& s);

#endif
