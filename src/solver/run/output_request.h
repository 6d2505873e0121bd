// output_request.h — what the options of the output file ask for (--output-format, --digits,
// --output-times, --output-end, --columns, --output-fixed, --output-rates, --output-derivatives),
// their checks,
// and the writing of a file laid out as they ask. Without any of them the output file is the
// plain table of run_simulation, byte for byte, and none of this code runs.
#ifndef TARVO_OUTPUT_REQUEST_H
#define TARVO_OUTPUT_REQUEST_H

#include <cstdio>
#include <string>
#include <vector>

enum class OutputFormat { kTable, kCsv, kTsv };
enum class OutputTimesKind { kGrid, kLog, kListed };
enum class ColumnOrder { kSpeciesList, kMechanism, kInitial, kSorted, kNamed };

struct OutputRequest {
  OutputFormat format = OutputFormat::kTable;
  int digits = 7;
  OutputTimesKind times = OutputTimesKind::kGrid;
  int log_count = 0;                 // log:N
  std::vector<double> listed_times;  // list:... and file:NAME, in the order given
  std::vector<int> listed_lines;     // file:NAME: the line of each time (0 for list:)
  std::string times_file_name;       // file:NAME, empty otherwise
  bool end_exact = false;            // --output-end=exact
  ColumnOrder columns = ColumnOrder::kSpeciesList;
  std::vector<std::string> column_names;  // --columns=A,B,...
  bool rates = false;                     // --output-rates
  bool derivatives = false;               // --output-derivatives
  bool fixed = false;                     // --output-fixed: the fixed species after the species
};

// The request of the current run; main resets it before reading the options.
extern OutputRequest output_request;

// True when the options leave the output file's layout as specified: the table with seven
// digits, every species in species-list order, concentrations only.
bool output_layout_as_specified();

// Takes arg when it is one of the output options. Returns 1 when taken, 0 when arg is none of
// them, and -1 after a one-line message "tarvo: ..." on standard error when its value is refused
// (an unknown format, digits outside 1 to 17, a malformed or decreasing list of times, a times
// file that cannot be read or holds no times, an empty or repeated column name).
int parse_output_option(const char* arg);

// Checks the output options against each other once all are read: --output-end=exact belongs to
// the even grid and is refused beside --output-times. Returns 1 after a message on standard
// error, else 0.
int check_output_options();

// Checks the request against the problem, before anything is integrated: every name of
// --columns must be a species of the mechanism, --output-fixed needs a fixed species, no listed
// time may lie before the start time, log:N needs an end time after the grid's first time, and
// the output file must not be the times file (" could not use output file NAME: it is also the
// times file" on standard output). The other refusals print "tarvo: ..." on standard error; all
// throw FatalExit(1).
void check_output_request();

// The output times after the start time, one by one, for the simulation's loop: the even grid
// (start + interval, accumulated by repeated addition, n times), cut at the end time with
// --output-end=exact; the log grid; or the listed times (those equal to the start time left out,
// as the start line holds them).
class OutputSchedule {
 public:
  OutputSchedule(int n, double dt, double t0, double end_time);
  // Sets *tout to the next output time; false when there is none.
  bool next(double* tout);

 private:
  int n_;
  double dt_;
  double t0_;
  double end_;
  int k_ = 0;  // output times given so far
  double tout_;
  bool ended_ = false;
};

// Writes the header line of the requested layout to out: "time", then the species columns, the
// fixed species of an extended mechanism (--output-fixed, in the order declared), the reactions'
// rates r1, r2, ... and the rates of change d[X]/dt, separated by a tab (a comma for
// CSV, names with a comma or a double quote quoted). Fixes the columns and loads the rate
// constants from the reactions, for the value lines that follow.
void write_requested_header(std::FILE* out);

// Writes one value line of the requested layout for time t from the species' concentrations;
// rates and rates of change are evaluated at those concentrations. Returns false when a write
// failed.
bool write_requested_line(std::FILE* out, double t);

#endif
