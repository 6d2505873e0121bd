// option_text.cpp — prefixes, refusals and whole numbers of the command-line options.
#include "solver/input/option_text.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Takes an option's argument apart: has_prefix finds the value's text, parse_whole or parse_int
// converts it, and refuse reports what was wanted. Results are stored only when true is returned,
// so a caller's default survives a failure.
bool has_prefix(const char* arg, const char* prefix, const char** rest) {
  const std::size_t length = std::strlen(prefix);
  if (std::strncmp(arg, prefix, length) != 0)
    return false;
  *rest = arg + length;
  return true;
}

int refuse(const char* arg, const char* expected) {
  std::fprintf(stderr, "tarvo: malformed option %s: %s\n", arg, expected);
  return -1;
}

bool parse_whole(const char* text, long long low, long long high, long long* value) {
  // strtoll would itself skip blanks and accept a sign, so " 5" and "+5" have to be stopped here.
  if (*text < '0' || *text > '9')
    return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high)
    return false;
  *value = v;
  return true;
}

bool parse_int(const char* text, int* value) {
  const char* digits = text + (*text == '-' || *text == '+' ? 1 : 0);
  if (*digits < '0' || *digits > '9')
    return false;
  // strtol reports overflow through errno but never clears it; a stale value would reject good
  // input.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX)
    return false;
  *value = static_cast<int>(v);
  return true;
}
