// problem_file.h — the reader of the problem file: the names of the run's files and its mode.
#ifndef TARVO_PROBLEM_FILE_H
#define TARVO_PROBLEM_FILE_H

// Reads the problem file: four file names, the mode word ("FIT" exactly selects fit mode) and in
// fit mode the observations file name; then prints the report lines. Resets the file names,
// run_mode, adjustable_count, observation_count and results_finished first. Returns 1 after
// " could not open NAME" when the file cannot be opened; throws FatalExit(1) (diagnostic on
// standard error only) when it ends before a required word.
int read_problem_file(const char* file_name);

#endif
