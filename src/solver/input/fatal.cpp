// fatal.cpp — ending a run where the program prints nothing on standard output.
#include "solver/input/fatal.h"

#include <cstdarg>
#include <cstdio>

void fail_silently(const char* format, ...) {
  std::fflush(stdout);
  std::fputs("tarvo: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputs("\n", stderr);
  throw FatalExit{1};
}
