// fatal.h — how a run ends on a fatal condition: the one exception type, carrying the exit status,
// that only main catches, and the silent failure that says why on standard error.
#ifndef TARVO_FATAL_H
#define TARVO_FATAL_H

// Thrown to end the program with the given exit status; whatever belongs on standard output has
// been printed before. Only main catches it.
struct FatalExit {
  int status;
};

// Ends the program with status 1 where it prints nothing on standard output: writes the one-line
// diagnostic "tarvo: MESSAGE" on standard error, then throws FatalExit{1}.
[[noreturn]] void fail_silently(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
