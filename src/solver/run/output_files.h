// output_files.h — the safety of the files a run writes: the output file and the step trace must
// never be one of the run's input files (or each other), every write to them is checked, and the
// run's end says whether they were written in full and whether the integrations succeeded.
#ifndef TARVO_OUTPUT_FILES_H
#define TARVO_OUTPUT_FILES_H

#include <cstdio>
#include <string>

// The folder part of a file name: "." when it has none, "/" for a name in the root folder.
std::string folder_of(const std::string& name);

// The name that name leads to after following symbolic links (repeatedly, at most 40 times),
// each relative target resolved against the folder of the link; name itself when it is no link.
// A link whose target does not exist yet gives the target's name.
std::string follow_links(const std::string& name);

// True when names a and b are the same file: the same text, or, with symbolic links followed, the
// same text, the same device and inode when both exist, or the same last component in the same
// folder when neither exists yet.
bool same_file(const std::string& a, const std::string& b);

// Compares the output file and then the trace file (when one was asked for) with every input file
// of the run: problem_file_name, then the mechanism, parameters, initial values and, in fit mode,
// observations files, and the output file with the trace file; then the plot file of --plot=FILE
// (plot_file_name, empty when none was asked for) with all of these and the output file. Two names
// are the same file when their texts are equal, when both exist with the same device and inode, or
// when neither exists and both name the same last component in the same folder. On the first match
// prints " could not use output file NAME: it is also the KIND file" (or "trace file", "plot file")
// and throws FatalExit(1). Call before anything is opened for writing.
void check_output_names(const char* problem_file_name, const std::string& plot_file_name);

// Refuses a file the run writes whole after it (kind "report", "sensitivities", ...: name) that
// is one of the run's other files: the problem file, the mechanism, parameters, initial values,
// observations, output, trace and plot files, the given report file (empty: none), and in a
// global fit the experiments file and each experiment's inputs and output. On the first match
// prints "tarvo: could not use KIND file NAME: it is also the OTHER file" on standard error and
// throws FatalExit(1). An empty name is not checked.
void refuse_run_file_name(const char* kind, const std::string& name, const char* problem_file_name,
                          const std::string& plot_file_name, const std::string& report_file_name);

// Opens the trace file of --trace=FILE for appending, when one was asked for. Throws
// FatalExit(1) with a diagnostic on standard error when it cannot be opened.
void open_trace_file();

// Remembers a write failure of stream (the output file or the trace file; other streams are
// ignored) when its error indicator is set, with errno as the reason; the first failure of each
// file is kept. Call right after writing.
void check_written(std::FILE* stream);

// Flushes and closes stream (the output file or the trace file), remembering a failure of
// either as check_written does.
void close_written(std::FILE* stream);

// The end of a run: closes the trace file; then prints " could not write output file NAME:
// REASON" (or the trace file's, when only that failed) in place of "finished" and returns 1, or
// prints "finished" and returns 2 when an integration failed, 1 when the output file could not
// be opened (the results went to standard output), else 0.
int finish_run();

#endif
