// output_request.cpp — the output options: reading and checking their values, the schedule of
// output times, and the header and value lines of a file laid out as they ask.
#include "solver/run/output_request.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <utility>

#include "base/vector.h"
#include "solver/input/fatal.h"
#include "solver/input/mechanism.h"
#include "solver/input/option_text.h"
#include "solver/input/problem.h"
#include "solver/kinetics/kinetics.h"
#include "solver/run/output_files.h"
#include "solver/run/results_text.h"

// Turns the output options into a set of output times and a line layout. parse_output_option
// stores one argument at a time in the shared output_request; check_output_options then compares
// the options with each other, and check_output_request compares them with the loaded problem.
// During the run, OutputSchedule::next hands out the times, write_requested_header fixes the
// columns in the shared layout, and write_requested_line fills and writes one line from the
// species records. That order matters: later steps look up names and index arrays without testing
// again what the earlier ones established.
OutputRequest output_request;

namespace {

// A whole number of decimal digits only, within [low, high], into an int; false otherwise.
bool parse_whole_int(const char* text, int low, int high, int* value) {
  // The bounds are themselves ints, so a value accepted between them survives the cast below
  // unchanged. On failure *value keeps what it held.
  long long whole = 0;
  if (!parse_whole(text, low, high, &whole))
    return false;
  *value = static_cast<int>(whole);
  return true;
}

// A time: the whole text is a decimal number (std::strtod) and finite.
bool parse_time(const std::string& text, double* value) {
  if (text.empty())
    return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // The end pointer must reach the end of the text, so "5s" is refused, while leading white space
  // passes because strtod skips it. The finite test refuses "inf" and "nan" as well as an overflow
  // such as "1e999", which strtod returns as infinity.
  if (end != text.c_str() + text.size() || !std::isfinite(v))
    return false;
  *value = v;
  return true;
}

// Splits text at commas; false when a piece is empty.
bool split_commas(const char* text, std::vector<std::string>* pieces) {
  pieces->clear();
  std::string current;
  // The terminating null is handled like a comma, so the last piece passes the same emptiness test
  // as the others: "A,,B", "A," and an empty text all fail. After a failure *pieces may still hold
  // the pieces before the empty one.
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (current.empty())
        return false;
      pieces->push_back(current);
      current.clear();
      if (*p == '\0')
        return true;
    } else {
      current.push_back(*p);
    }
  }
}

// The value of the keyword called name among choices; false when there is none of that name.
template <class Value>
bool pick(const char* name, std::initializer_list<std::pair<const char*, Value>> choices,
          Value* value) {
  // Without a match *value is left alone, which lets parse_columns go on to read the same text as
  // a list of names.
  for (const auto& [keyword, choice] : choices) {
    if (std::strcmp(name, keyword) == 0) {
      *value = choice;
      return true;
    }
  }
  return false;
}

bool is_field_separator(char c) {
  return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '\r' || c == '\v' || c == '\f';
}

// The fields of one line, split at blanks, tabs, commas, semicolons and the other white space of
// the observations file; with names_only, at blanks and tabs only (as its header is).
std::vector<std::string> fields_of(const std::string& line, bool names_only) {
  std::vector<std::string> fields;
  std::string current;
  for (const char c : line) {
    const bool separator = names_only ? (c == ' ' || c == '\t') : is_field_separator(c);
    if (separator) {
      if (!current.empty())
        fields.push_back(current);
      // A run of separators counts as one, so no field is ever empty: "1,,2" gives the two fields
      // 1 and 2, and a line of blanks gives none.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty())
    fields.push_back(current);
  return fields;
}

bool is_time_label(const std::string& name) {
  return name == "TIME" || name == "time" || name == "Time";
}

// Reads the times of file:NAME into the request: either one time per line (the first field of
// each line that holds one), or, when the first such line does not begin with a number, an
// observations file: its header names the time column, the line after it holds the weights, and
// each later line one row. Returns false after a message on standard error.
bool read_times_file(const char* name, OutputRequest* request) {
  std::FILE* file = std::fopen(name, "r");
  if (file == nullptr) {
    std::fprintf(stderr, "tarvo: could not read times file %s: %s\n", name, std::strerror(errno));
    return false;
  }
  std::string text;
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    text.append(buffer, got);
  const bool failed = std::ferror(file) != 0;
  // errno is saved here because fclose may change it before the message is printed.
  const int error = errno;
  std::fclose(file);
  if (failed) {
    std::fprintf(stderr, "tarvo: could not read times file %s: %s\n", name, std::strerror(error));
    return false;
  }
  // A UTF-8 byte order mark would stick to the first field, which would then be neither a number
  // nor a time label.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
    text.erase(0, 3);
  std::vector<std::string> lines;
  // Blank lines are kept, so that index i is line i + 1 of the file in the messages. A last line
  // without a line end is taken too, and a final line end adds no extra empty line.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  int column = 0;       // the field that holds the time
  bool header = false;  // the file is an observations file
  bool weights_seen = false;
  for (std::size_t i = 0; i < lines.size(); i++) {
    const int line_number = static_cast<int>(i) + 1;
    // The kind of file is decided by the first line that has a field. Once a header is found or a
    // time is stored this test is skipped, so a later line that is not a number is an error rather
    // than a header. It relies on parse_output_times having emptied listed_lines beforehand.
    if (!header && request->listed_lines.empty()) {
      const std::vector<std::string> first = fields_of(lines[i], false);
      if (first.empty())
        continue;
      double value = 0.0;
      if (!parse_time(first[0], &value)) {
        // The header is split again by its narrower rule, and the position found is then used on
        // rows split by the wider one. With the header "ID TIME DV" the column is 1, and the row
        // "1, 0.5, 3" gives the time 0.5.
        const std::vector<std::string> names = fields_of(lines[i], true);
        const auto found = std::find_if(names.begin(), names.end(), is_time_label);
        if (found == names.end()) {
          std::fprintf(stderr,
                       "tarvo: times file %s: line %d: %s is not a time, and the line names no "
                       "time column (TIME, time or Time)\n",
                       name, line_number, first[0].c_str());
          return false;
        }
        header = true;
        column = static_cast<int>(found - names.begin());
        continue;
      }
    }
    const std::vector<std::string> fields = fields_of(lines[i], false);
    if (fields.empty())
      continue;
    // The first line with fields after the header is passed over unread, so its contents need not
    // be numbers.
    if (header && !weights_seen) {
      weights_seen = true;
      continue;
    }
    // Rows may be of different lengths, so the field is checked before it is indexed. The message
    // counts fields from 1, hence column + 1.
    if (static_cast<int>(fields.size()) <= column) {
      std::fprintf(stderr, "tarvo: times file %s: line %d has no field %d (the time column)\n",
                   name, line_number, column + 1);
      return false;
    }
    double value = 0.0;
    if (!parse_time(fields[static_cast<std::size_t>(column)], &value)) {
      std::fprintf(stderr, "tarvo: times file %s: line %d: %s is not a time\n", name, line_number,
                   fields[static_cast<std::size_t>(column)].c_str());
      return false;
    }
    request->listed_times.push_back(value);
    request->listed_lines.push_back(line_number);
  }
  if (request->listed_times.empty()) {
    std::fprintf(stderr, "tarvo: times file %s holds no times\n", name);
    return false;
  }
  return true;
}

// The listed times must not decrease: the integrator does not go back.
bool check_listed_order(const OutputRequest& request) {
  for (std::size_t i = 1; i < request.listed_times.size(); i++) {
    // Equal neighbours pass: 1, 2, 2, 5 is accepted and the time 2 is later given twice, while 1,
    // 3, 2 is refused at the 2.
    if (request.listed_times[i] < request.listed_times[i - 1]) {
      if (request.times_file_name.empty()) {
        std::fprintf(stderr, "tarvo: --output-times: the time %g comes after the later time %g\n",
                     request.listed_times[i], request.listed_times[i - 1]);
      } else {
        std::fprintf(stderr,
                     "tarvo: times file %s: line %d: the time %g comes before the time %g "
                     "of line %d\n",
                     request.times_file_name.c_str(), request.listed_lines[i],
                     request.listed_times[i], request.listed_times[i - 1],
                     request.listed_lines[i - 1]);
      }
      return false;
    }
  }
  return true;
}

// Clearing the lists and the file name first makes a repeated --output-times replace the earlier
// one instead of adding to it. A refused value returns -1 and may leave the request partly filled.
int parse_output_times(const char* value) {
  OutputRequest& r = output_request;
  r.listed_times.clear();
  r.listed_lines.clear();
  r.times_file_name.clear();
  if (std::strncmp(value, "log:", 4) == 0) {
    // Two is the least count that holds both ends of the log grid: log:2 gives the first grid time
    // and the end time with nothing between them.
    if (!parse_whole_int(value + 4, 2, std::numeric_limits<int>::max(), &r.log_count)) {
      std::fprintf(stderr,
                   "tarvo: --output-times=log:N needs a whole number N of at least 2, "
                   "not %s\n",
                   value + 4);
      return -1;
    }
    r.times = OutputTimesKind::kLog;
    return 1;
  }
  if (std::strncmp(value, "list:", 5) == 0) {
    std::vector<std::string> pieces;
    if (!split_commas(value + 5, &pieces)) {
      std::fprintf(stderr, "tarvo: --output-times=list: has an empty time\n");
      return -1;
    }
    for (const std::string& piece : pieces) {
      double t = 0.0;
      if (!parse_time(piece, &t)) {
        std::fprintf(stderr, "tarvo: --output-times=list: %s is not a finite number\n",
                     piece.c_str());
        return -1;
      }
      r.listed_times.push_back(t);
      // The 0 keeps listed_lines as long as listed_times, since both are read with the same index.
      r.listed_lines.push_back(0);
    }
  } else if (std::strncmp(value, "file:", 5) == 0 && value[5] != '\0') {
    // The name is stored as well as read, because check_listed_order and check_output_request
    // choose their wording by whether it is empty, and the latter also compares it with the output
    // file. A bare "file:" does not get here and is reported as unknown.
    r.times_file_name = value + 5;
    if (!read_times_file(value + 5, &r))
      return -1;
  } else {
    std::fprintf(stderr,
                 "tarvo: unknown output times %s; give log:N, list:T1,T2,... or "
                 "file:NAME\n",
                 value);
    return -1;
  }
  r.times = OutputTimesKind::kListed;
  return check_listed_order(r) ? 1 : -1;
}

int parse_columns(const char* value) {
  OutputRequest& r = output_request;
  r.column_names.clear();
  // The keywords are compared with the whole value and win over species names. A species called
  // sorted therefore cannot be asked for alone, but "sorted,A" is read as a list of two names.
  if (!pick(value,
            {std::pair{"mechanism", ColumnOrder::kMechanism},
             {"initial", ColumnOrder::kInitial},
             {"sorted", ColumnOrder::kSorted}},
            &r.columns)) {
    if (!split_commas(value, &r.column_names)) {
      std::fprintf(stderr, "tarvo: --columns has an empty name\n");
      return -1;
    }
    for (std::size_t i = 0; i < r.column_names.size(); i++) {
      for (std::size_t j = 0; j < i; j++) {
        if (r.column_names[i] == r.column_names[j]) {
          std::fprintf(stderr, "tarvo: --columns names %s twice\n", r.column_names[i].c_str());
          return -1;
        }
      }
    }
    r.columns = ColumnOrder::kNamed;
  }
  return 1;
}

}  // namespace

bool output_layout_as_specified() {
  // The kind of output times and end_exact are not looked at, as they change which lines are
  // written and not how a line is laid out.
  const OutputRequest& r = output_request;
  return r.format == OutputFormat::kTable && r.digits == 7 &&
         r.columns == ColumnOrder::kSpeciesList && !r.rates && !r.derivatives && !r.fixed;
}

int parse_output_option(const char* arg) {
  // The number given to strncmp is the length of the option with its equals sign, and the same
  // number is the offset of the value: "--digits=" has 9 characters, so the value starts at arg +
  // 9. Both must change together when an option is renamed.
  OutputRequest& r = output_request;
  if (std::strncmp(arg, "--output-format=", 16) == 0) {
    const char* value = arg + 16;
    if (!pick(value,
              {std::pair{"table", OutputFormat::kTable},
               {"csv", OutputFormat::kCsv},
               {"tsv", OutputFormat::kTsv}},
              &r.format)) {
      std::fprintf(stderr, "tarvo: unknown output format %s; the formats are table, csv, tsv\n",
                   value);
      return -1;
    }
    return 1;
  }
  if (std::strncmp(arg, "--digits=", 9) == 0) {
    if (!parse_whole_int(arg + 9, 1, kMaxSignificantDigits, &r.digits)) {
      std::fprintf(stderr, "tarvo: --digits needs a whole number from 1 to %d, not %s\n",
                   kMaxSignificantDigits, arg + 9);
      return -1;
    }
    return 1;
  }
  if (std::strncmp(arg, "--output-times=", 15) == 0)
    return parse_output_times(arg + 15);
  if (std::strncmp(arg, "--output-end=", 13) == 0) {
    if (std::strcmp(arg + 13, "exact") != 0) {
      std::fprintf(stderr, "tarvo: unknown output end %s; the only one is exact\n", arg + 13);
      return -1;
    }
    r.end_exact = true;
    return 1;
  }
  if (std::strncmp(arg, "--columns=", 10) == 0)
    return parse_columns(arg + 10);
  if (std::strcmp(arg, "--output-rates") == 0) {
    r.rates = true;
    return 1;
  }
  if (std::strcmp(arg, "--output-derivatives") == 0) {
    r.derivatives = true;
    return 1;
  }
  if (std::strcmp(arg, "--output-fixed") == 0) {
    r.fixed = true;
    return 1;
  }
  return 0;
}

int check_output_options() {
  // This waits until all options are read because the two may come in either order. Here 1 means
  // refused, unlike in parse_output_option, where 1 means taken.
  if (output_request.end_exact && output_request.times != OutputTimesKind::kGrid) {
    std::fprintf(stderr,
                 "tarvo: --output-end=exact ends the even grid; it has no place beside "
                 "--output-times\n");
    return 1;
  }
  return 0;
}

void check_output_request() {
  const OutputRequest& r = output_request;
  // column_order later uses the result of find for these names without a null test, so this check
  // has to come before the header is written.
  if (r.columns == ColumnOrder::kNamed) {
    const SpeciesNameIndex species(problem.species_list);
    for (const std::string& name : r.column_names) {
      if (species.find(name.c_str()) == nullptr)
        fail_silently("--columns: %s is not a species of the mechanism", name.c_str());
    }
  }
  if (r.fixed && mechanism_extras.fixed.empty())
    fail_silently(
        "--output-fixed: the mechanism declares no fixed species (a \"fixed NAME = VALUE\" "
        "line of the extended language)");
  const double t0 = problem.start_time;
  if (r.times == OutputTimesKind::kListed) {
    // A time equal to the start time passes here and is left out later by OutputSchedule::next.
    for (std::size_t i = 0; i < r.listed_times.size(); i++) {
      if (r.listed_times[i] >= t0)
        continue;
      if (r.times_file_name.empty())
        fail_silently("--output-times: the time %g comes before the start time %g",
                      r.listed_times[i], t0);
      fail_silently("times file %s: line %d: the time %g comes before the start time %g",
                    r.times_file_name.c_str(), r.listed_lines[i], r.listed_times[i], t0);
    }
  }
  // The comparison is strict, so that the log grid rises from its first time to its last. With
  // start 0 and interval 1 an end time of 1 is refused, as both ends would be the same time.
  if (r.times == OutputTimesKind::kLog && !(problem.end_time - t0 > problem.output_interval)) {
    fail_silently(
        "--output-times=log:%d needs an end time after the grid's first time %g (the "
        "start time plus the output interval); the end time is %g",
        r.log_count, t0 + problem.output_interval, problem.end_time);
  }
  if (!r.times_file_name.empty() && !problem.output_file_name.empty() &&
      same_file(problem.output_file_name, r.times_file_name)) {
    std::printf(" could not use output file %s: it is also the times file\n",
                problem.output_file_name.c_str());
    throw FatalExit{1};
  }
}

// ---- The schedule of output times ----

OutputSchedule::OutputSchedule(int n, double dt, double t0, double end_time)
    : n_(n), dt_(dt), t0_(t0), end_(end_time), tout_(t0) {}

// Each call moves the schedule on by at least one position and there is no way back, so a second
// pass needs a new object. n_ limits the even grid alone; the other kinds take their length from
// the request.
bool OutputSchedule::next(double* tout) {
  const OutputRequest& r = output_request;
  if (ended_)
    return false;
  switch (r.times) {
    case OutputTimesKind::kGrid: {
      if (k_ >= n_)
        return false;
      // Repeated addition carries its rounding along: from 0, ten steps of 0.1 reach
      // 0.9999999999999999 and not 1. Computing t0_ + k_ * dt_ instead would change the last bits
      // of the times.
      tout_ = k_ == 0 ? t0_ + dt_ : tout_ + dt_;
      ++k_;
      if (r.end_exact) {
        // A grid time within rounding of the end time, or past it, is the end time: the last.
        const double fuzz = 1e-6 * dt_ + 4.0 * k_ * std::numeric_limits<double>::epsilon() *
                                             std::max(std::fabs(tout_), std::fabs(end_));
        // With steps of 0.1 from 0 and an end time of 1, the tenth sum falls just short of 1 but
        // within the allowance of about 1e-7, so it becomes 1 and no sliver of a step follows.
        // With steps of 0.3 the fourth sum, 1.2, is cut back to 1. The count n_ still applies, so
        // the end time is reached only if n_ allows enough steps.
        if (tout_ >= end_ - fuzz) {
          tout_ = end_;
          ended_ = true;
        }
      }
      *tout = tout_;
      return true;
    }
    case OutputTimesKind::kLog: {
      // t0 + e1 * (D/e1)^(k/(N-1)) for the first elapsed time e1 = dt and the whole span D, in
      // decimal logarithms so that whole decades come out exactly.
      const int last = r.log_count - 1;
      if (k_ > last)
        return false;
      // The two ends are set directly, so the rounding of log10 and pow cannot move them off the
      // first grid time and the end time.
      if (k_ == 0) {
        tout_ = t0_ + dt_;
      } else if (k_ == last) {
        tout_ = end_;
      } else {
        const double low = std::log10(dt_);
        const double high = std::log10(end_ - t0_);
        // With t0_ 0, dt_ 1, end_ 100 and log:3, low is 0, high is 2 and last is 2, so k_ 1 gives
        // 10 to the power 1 and the times are 1, 10, 100. The product is formed in double before
        // the division, so k_ / last is not an integer division.
        tout_ = t0_ + std::pow(10.0, low + (high - low) * k_ / last);
      }
      ++k_;
      *tout = tout_;
      return true;
    }
    case OutputTimesKind::kListed:
      while (k_ < static_cast<int>(r.listed_times.size())) {
        const double t = r.listed_times[static_cast<std::size_t>(k_++)];
        // Earlier times were refused by check_output_request, so testing for equality is enough.
        // From start 0 the list 0, 0, 1, 1 gives 1 twice: repeats of the start time are all
        // dropped, later repeats are kept.
        if (t == t0_)
          continue;  // the start line holds it
        *tout = t;
        return true;
      }
      return false;
  }
  return false;
}

// ---- The requested layout ----

namespace {

// What the header line settles and the value lines reuse. The species pointers are borrowed from
// the problem's list, so the records must stay in place while lines are written. The vectors keep
// their size from line to line and are overwritten each time.
struct Layout {
  std::vector<const Species*> all;  // every species, in species-list order
  std::vector<int> species;         // 0-based species positions, in column order
  KineticsContext context;          // for the rates; records untouched
  std::vector<double> state;        // species order, from the records
  std::vector<double> derivatives;  // species order
  std::vector<double> values;       // one line's numbers after the time
};

Layout layout;

// The species positions in the order of first appearance in the mechanism file: reaction by
// reaction, reactants then products, each in the order of the text (the reactions keep theirs
// reversed).
std::vector<int> mechanism_order() {
  const SpeciesNameIndex species(problem.species_list);
  std::vector<int> order;
  std::vector<bool> seen(static_cast<std::size_t>(problem.species_count), false);
  auto visit = [&](List names) {
    std::vector<const char*> text_order;
    for (ListNode* node = list_next(names, nullptr); node != nullptr; node = list_next(names, node))
      text_order.push_back(static_cast<const char*>(node->element));
    // Walking the collected names backwards restores the order of the text.
    for (auto it = text_order.rbegin(); it != text_order.rend(); ++it) {
      const Species* s = species.find(*it);
      // A name that is not in the species list is passed over, and a species met before keeps its
      // first place: A + B -> C followed by C -> D gives A, B, C, D. A species that takes part in
      // no reaction gets no place, so the result can be shorter than the species list.
      if (s == nullptr || seen[static_cast<std::size_t>(s->index - 1)])
        continue;
      seen[static_cast<std::size_t>(s->index - 1)] = true;
      order.push_back(s->index - 1);
    }
  };
  for (ListNode* node = list_next(problem.reaction_list, nullptr); node != nullptr;
       node = list_next(problem.reaction_list, node)) {
    const Reaction* r = static_cast<const Reaction*>(node->element);
    visit(r->reactants);
    visit(r->products);
  }
  return order;
}

// The other functions look up position index - 1 in this vector, so the list must run in the order
// of the species' index numbers.
std::vector<const Species*> species_by_position() {
  std::vector<const Species*> all;
  for (ListNode* node = list_next(problem.species_list, nullptr); node != nullptr;
       node = list_next(problem.species_list, node))
    all.push_back(static_cast<const Species*>(node->element));
  return all;
}

std::vector<int> column_order(const std::vector<const Species*>& all) {
  const int n = problem.species_count;
  std::vector<int> order;
  switch (output_request.columns) {
    case ColumnOrder::kSpeciesList:
      for (int k = 0; k < n; k++)
        order.push_back(k);
      break;
    case ColumnOrder::kMechanism:
      order = mechanism_order();
      break;
    case ColumnOrder::kInitial: {
      std::vector<bool> taken(static_cast<std::size_t>(n), false);
      for (const int index : problem.initial_values_order) {
        taken[static_cast<std::size_t>(index - 1)] = true;
        order.push_back(index - 1);
      }
      // Species without a listed initial value follow in mechanism order. If the initial values
      // name just C and the mechanism order is A, B, C, the columns are C, A, B.
      for (const int k : mechanism_order()) {
        if (!taken[static_cast<std::size_t>(k)])
          order.push_back(k);
      }
      break;
    }
    case ColumnOrder::kSorted:
      for (int k = 0; k < n; k++)
        order.push_back(k);
      // strcmp compares bytes, not numbers or letters regardless of case: NO10 comes before NO2,
      // and in ASCII capitals come before small letters.
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return std::strcmp(all[static_cast<std::size_t>(a)]->name,
                           all[static_cast<std::size_t>(b)]->name) < 0;
      });
      break;
    case ColumnOrder::kNamed: {
      const SpeciesNameIndex species(problem.species_list);
      for (const std::string& name : output_request.column_names)
        order.push_back(species.find(name.c_str())->index - 1);
      break;
    }
  }
  return order;
}

// A header name as the format writes it: for CSV, a name holding a comma, a double quote or a
// line end is quoted, its double quotes doubled.
std::string header_name(const std::string& name) {
  // The formats other than CSV write the name as it is. In CSV the name a,"b" becomes "a,""b""",
  // which a reader takes back as one field.
  if (output_request.format != OutputFormat::kCsv ||
      name.find_first_of(",\"\r\n") == std::string::npos)
    return name;
  std::string quoted = "\"";
  for (const char c : name) {
    if (c == '"')
      quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// Table values are separated by a blank although the table's header is separated by tabs;
// write_requested_header picks its own separator for that reason.
char value_separator() {
  switch (output_request.format) {
    case OutputFormat::kCsv:
      return ',';
    case OutputFormat::kTsv:
      return '\t';
    case OutputFormat::kTable:
      break;
  }
  return ' ';
}

}  // namespace

void write_requested_header(std::FILE* out) {
  layout.all = species_by_position();
  const std::vector<const Species*>& all = layout.all;
  layout.species = column_order(all);
  // The rate context is set up once here and not again for each line, so a change to the rate
  // constants needs a new header before it shows. The two arrays cover all species, even when
  // --columns selects a few, because the rates depend on the whole state.
  if (output_request.rates || output_request.derivatives) {
    kinetics_context_init(&layout.context, false);
    layout.state.assign(all.size(), 0.0);
    layout.derivatives.assign(all.size(), 0.0);
  }
  const char separator = output_request.format == OutputFormat::kCsv ? ',' : '\t';
  std::string line = "time";
  for (const int k : layout.species)
    line += separator + header_name(all[static_cast<std::size_t>(k)]->name);
  const std::size_t fixed = output_request.fixed ? mechanism_extras.fixed.size() : 0;
  for (std::size_t f = 0; f < fixed; f++)
    line += separator + header_name(mechanism_extras.fixed[f].name);
  if (output_request.rates) {
    // The inner brackets matter: separator + "r" alone would add a char to a pointer instead of
    // joining text.
    for (int j = 1; j <= problem.reaction_count; j++)
      line += separator + ("r" + std::to_string(j));
  }
  if (output_request.derivatives) {
    for (const int k : layout.species)
      line += separator +
              header_name(std::string("d[") + all[static_cast<std::size_t>(k)]->name + "]/dt");
  }
  line += '\n';
  std::fputs(line.c_str(), out);
  // write_requested_line stores through a running index without a bounds check, so this size must
  // match what it stores. Three species columns, one fixed species and two reactions, with rates
  // and derivatives both on, make 3 * 2 + 1 + 2 = 9 values.
  layout.values.assign(
      layout.species.size() * (output_request.derivatives ? 2 : 1) + fixed +
          (output_request.rates ? static_cast<std::size_t>(problem.reaction_count) : 0),
      0.0);
}

bool write_requested_line(std::FILE* out, double t) {
  const std::vector<const Species*>& all = layout.all;
  // The values go in the order of the header: species, fixed species, rates, derivatives. A block
  // added or moved in one function must be added or moved in the other, or the numbers stand under
  // the wrong names. The concentrations come from the species records, so the caller must have
  // brought those to time t.
  std::size_t v = 0;
  for (const int k : layout.species)
    layout.values[v++] = all[static_cast<std::size_t>(k)]->concentration;
  if (output_request.fixed) {
    for (const FixedSpecies& f : mechanism_extras.fixed)
      layout.values[v++] = f.concentration;
  }
  if (output_request.rates || output_request.derivatives) {
    for (std::size_t k = 0; k < all.size(); k++)
      layout.state[k] = all[k]->concentration;
    const int n = static_cast<int>(all.size());
    // Both Vectors point at the layout's own storage, so kinetics_rhs leaves its result directly
    // in layout.derivatives. One evaluation serves both the rates, read from the context, and the
    // derivatives.
    const Vector state{n, layout.state.data()};
    Vector derivatives{n, layout.derivatives.data()};
    kinetics_rhs(n, t, &state, &derivatives, &layout.context);
    if (output_request.rates) {
      for (const double rate : layout.context.rates)
        layout.values[v++] = rate;
    }
    if (output_request.derivatives) {
      // The derivatives are held in species order and picked by column, so they follow the same
      // selection and order as the concentrations.
      for (const int k : layout.species)
        layout.values[v++] = layout.derivatives[static_cast<std::size_t>(k)];
    }
  }
  return write_number_line(out, t, layout.values.data(), static_cast<int>(layout.values.size()),
                           output_request.digits, value_separator());
}
