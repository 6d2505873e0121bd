// warnings.h — warnings about inputs that are probably mistakes (a name that is a number, an
// arrow the reader does not know, a reaction that can never run, ...). They go to standard error
// only, as "tarvo: warning: FILE:LINE: ...", each saying what to write instead; they never change
// standard output, the output file or the exit status. --no-warnings turns them off.
#ifndef TARVO_WARNINGS_H
#define TARVO_WARNINGS_H

#include <cstdio>
#include <string>
#include <vector>

// False after --no-warnings: nothing is printed.
extern bool warnings_enabled;

// Prints "tarvo: warning: FILE:LINE: MESSAGE" on standard error (after flushing standard output,
// so that the two read in order on a terminal), when warnings are enabled.
void warn(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Prints "tarvo: warning: MESSAGE" on standard error when warnings are enabled: for warnings
// about a run's result rather than a place in a file.
void warn_result(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The line of the mechanism file that holds reaction r (from 0, in list order), as the last
// reading saw it; 0 when unknown (the mechanism lines were not watched).
int reaction_line_number(int r);

// Prints "tarvo: warning: MESSAGE" on standard error, as warn does, for a warning that belongs
// to no line of a file (the command line, the run's values).
void warn_plain(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Line numbers of byte offsets in a file, for the readers that find a warning at a stream
// position. The file is opened on the first question and read forward only as far as the
// offsets asked about, once, so that any number of questions costs one pass.
class FileLines {
 public:
  explicit FileLines(const char* file) : name_(file) {}
  ~FileLines();
  FileLines(const FileLines&) = delete;
  FileLines& operator=(const FileLines&) = delete;

  // The 1-based number of the line that holds byte offset (the line after the last one for the
  // end of a file that ends with a line end); 0 when the file cannot be read.
  int line_of(long offset);

 private:
  std::string name_;
  std::FILE* file_ = nullptr;
  bool failed_ = false;
  long read_to_ = 0;             // bytes read so far
  std::vector<long> line_ends_;  // offsets of the '\n' bytes read so far
};

// Checks one line of the mechanism file (line end and carriage return removed), line_number
// from 1: an arrow in a comment line that begins with a number (as a reaction does), a reaction
// line that looks like a comment, a rate constant that is not a number, is negative or has
// trailing characters, names that are numbers or contain operators.
// Remembers the line numbers of the reaction lines, in order, for warn_reactions_that_cannot_run.
void warn_mechanism_line(const char* file, int line_number, const std::string& line);

// Forgets the reaction line numbers; called when a reading of the mechanism starts.
void forget_reaction_lines();

// Makes read_mechanism hand every line to warn_mechanism_line (and call forget_reaction_lines
// when it starts), through its line observer. The driver calls it once before reading.
void watch_mechanism_lines();

// After the initial values are read: warns of every reaction that can never run because one of
// its reactants starts at 0 and no reaction that can run forms it (reactions that can run are
// found from the species that start above 0, forming their products, to a fixed point).
void warn_reactions_that_cannot_run();

// In fit mode with no adjustable reaction: nothing is fitted. The warning names the problem
// file's mode word line.
void warn_fit_without_adjustable(const char* problem_file_name, int mode_word_line);

#endif
