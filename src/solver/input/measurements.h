// measurements.h — the observations files of the experiments of a global fit, as spreadsheets
// export them: a header naming the columns, then one row per time; cells separated by tabs, by
// commas, by semicolons or by blanks (whichever the header uses, in that order); cells that are
// empty, "-" or "nan" are missing and skipped; a column headed sigma(NAME) or sd(NAME) holds the
// standard deviation of column NAME, point by point; an optional first row whose time cell is
// "weight" gives a weight per column. Also the refusal every reader of the experiments uses.
#ifndef TARVO_MEASUREMENTS_H
#define TARVO_MEASUREMENTS_H

#include <functional>
#include <string>
#include <vector>

// One term of an affine combination: coefficient x the product of the fitted quantities
// `quantities` (indices into the whole vector of fitted quantities, rate constants first) x the
// concentration of `species` (species order), or x 1 when species is -1.
struct ObservableTerm {
  double coefficient = 1.0;
  std::vector<int> quantities;
  int species = -1;
};

// The model value of a column: the sum of its terms at state y and fitted quantities k.
double observable_value(const std::vector<ObservableTerm>& terms, const double* y, const double* k);

// One observed column of an experiment's observations file.
struct MeasuredColumn {
  std::string name;                   // the header's text
  std::vector<ObservableTerm> terms;  // what the model predicts for it
  int species = -1;                   // the species when the column is one species, else -1
  std::vector<double> values;         // per row; 0 where the cell is missing
  std::vector<double> row_weights;    // per row: weight / sigma, 0 where the cell is missing
  int present = 0;                    // cells that are not missing
};

// Prints " could not read KIND file NAME: line L: REASON" (or without the line when line is 0)
// and ends the run with exit status 1.
[[noreturn]] void refuse_input(const char* kind, const std::string& file_name, int line,
                               const std::string& reason);

// Resolves a column name of the header to what the model predicts for it: false (with *why set
// to the reason) when it names nothing the model can predict.
using ColumnResolver =
    std::function<bool(const std::string& name, MeasuredColumn* column, std::string* why)>;

struct MeasuredTable {
  std::vector<double> times;
  std::vector<int> time_lines;  // the line of each row
  std::vector<MeasuredColumn> columns;
};

// Reads the table of file_name. Refuses (refuse_input, kind "observations") a file that cannot be
// opened or holds no header, a header without exactly one time column, an empty or unresolved
// column name, a sigma column of no column, a row with more cells than the header (or, blank-
// separated, not as many), a time or value that is not a finite number, a weight that is not a
// finite number, and a missing, non-positive or unreadable sigma beside a value.
void read_measured_table(const std::string& file_name, const ColumnResolver& resolve,
                         MeasuredTable* table);

// The cell text of a missing value: empty, "-", or nan in any letter case.
bool is_missing_cell(const std::string& cell);

// The lines of a text file, without line ends (a carriage return before "\n" belongs to it) and
// without a byte-order mark at its start; false (errno set) when it cannot be opened.
bool read_text_lines(const std::string& file_name, std::vector<std::string>* lines);

// The words of a line: maximal runs of bytes other than blank, tab, carriage return, vertical tab
// and form feed.
std::vector<std::string> split_words(const std::string& line);

// Reads text whole as a decimal number (strtod over all of it, blanks around allowed).
bool parse_number(const std::string& text, double* value);

#endif
