// report.h — the fit report (plain text, or JSON when the file name ends in ".json"): the fitted
// constants with the statistics of fit_statistics.h, the residuals by column, the starts.
#ifndef TARVO_REPORT_H
#define TARVO_REPORT_H

#include <string>
#include <vector>

#include "solver/fit/fit_eval.h"
#include "solver/fit/fit_outcome.h"
#include "solver/fit/fit_statistics.h"

// Refuses a report file that is one of the run's input or output files (plot_file_name: the
// picture of --plot=FILE, empty when none was asked for): prints
// "tarvo: could not use report file NAME: it is also the KIND file" on standard error and throws
// FatalExit(1). Call once the problem file is read.
void check_report_name(const char* problem_file_name, const std::string& plot_file_name);

// In fit mode with --report=FILE: checks, before any integration, that FILE can be written
// (check_whole_file_writable); otherwise ends the run with its message on standard error.
void check_report_file();

// Computes the statistics and writes the report of outcome to file_name (text, or JSON for a
// name ending in ".json"), whole: through a temporary renamed over the name, so that a failure
// leaves an earlier report as it was. A file that cannot be written is reported on standard
// error and remembered (fit_report_failed); the run goes on.
void write_fit_report(const std::string& file_name, const FitData& data, const FitOutcome& outcome);
// The same with the statistics already computed at outcome.fitted.
void write_fit_report(const std::string& file_name, const FitData& data, const FitOutcome& outcome,
                      const FitStatistics& stats);

// Whether a report could not be written in full.
bool fit_report_failed();

#endif
