// usage.h — the one table of tarvo's command line: its arguments and options with their texts.
// --help prints it; the build writes the manual page tarvo.1 and the bash completion from it
// (tarvo_docs), so the three cannot tell different stories.
#ifndef TARVO_USAGE_H
#define TARVO_USAGE_H

#include <cstdio>

// One value an option takes, with what it does ("dense", "factors the full matrix").
struct UsageValue {
  const char* value;
  const char* text;
};

// One entry of the table: an argument or an option.
struct UsageEntry {
  const char* synopsis;                // as the user writes it: "--trace=FILE", "STEP_LIMIT"
  const char* text;                    // one paragraph, unwrapped
  const UsageValue* values = nullptr;  // the values explained one by one, or none
  int value_count = 0;
  // What the shell completes after "=": nullptr for nothing, "FILE" for file names, otherwise
  // the words offered, separated by blanks ("csv tsv table").
  const char* completion = nullptr;
};

// The usage line: "usage: tarvo [OPTION...] PROBLEM_FILE [STEP_LIMIT [MAX_ORDER [RELTOL]]]".
extern const char* const kUsageLine;

// The positional arguments after PROBLEM_FILE, and the options, in the order --help lists them.
const UsageEntry* usage_arguments(int* count);
const UsageEntry* usage_options(int* count);

// Writes the --help text to out: the usage line, what a run does, then every argument and option
// with its text wrapped to 80 columns.
void print_usage(std::FILE* out);

// Writes the manual page (man(7) macros) to out: name, synopsis, description, the arguments and
// options of the table, the exit status and where the file formats are described.
void write_man_page(std::FILE* out);

// Writes a bash completion script to out: option names after "-", the values of the table after
// "--option=", file names elsewhere.
void write_bash_completion(std::FILE* out);

#endif
