// option_text.h — the small pieces every reader of command-line options shares: the value after
// an option's prefix, the one-line refusal of a malformed value, and whole numbers.
#ifndef TARVO_SOLVER_INPUT_OPTION_TEXT_H
#define TARVO_SOLVER_INPUT_OPTION_TEXT_H

// Whether arg starts with prefix; if so, *rest points just past it.
bool has_prefix(const char* arg, const char* prefix, const char** rest);

// Prints "tarvo: malformed option ARG: EXPECTED" on standard error and returns -1.
int refuse(const char* arg, const char* expected);

// A whole number in [low, high] spelled with decimal digits only (no sign, no blanks).
bool parse_whole(const char* text, long long low, long long high, long long* value);

// A whole number with an optional sign, within the range of int, and nothing else.
bool parse_int(const char* text, int* value);

#endif
