// observations.h — the observations file of a fit: a header of column names (species or the time
// column), a line of weights, then one row of numbers per observation time.
// Read once per fit into `observation_columns`; the least-squares fit compares the model with it.
#ifndef TARVO_OBSERVATIONS_H
#define TARVO_OBSERVATIONS_H

#include <string>
#include <vector>

#include "base/alnode.h"

// One column of the observations file. `name` is a species name, or "TIME" for the time column
// (whichever of "TIME", "time", "Time" the header used). `weight` multiplies the column's
// residuals; `values` holds one entry per observation row, row 0 first.
struct ObservationColumn {
  std::string name;
  double weight = 1.0;
  std::vector<double> values;
};

// The columns in header order (elements are ObservationColumn*, owned by this module until
// reset_observations). `observation_count` (problem.h) is the number of rows.
extern List observation_columns;

// The shape of a text file, from one pass over it. A line is the text up to a line end; a last
// line without a line end counts as a line, the empty rest after a final line end does not.
// Fields are separated by blank, tab, comma, semicolon, carriage return, vertical tab, form feed
// and the line end.
struct TextShape {
  std::string text;                 // the whole file
  std::vector<std::size_t> starts;  // offset of the first byte of each line
  std::vector<int> field_counts;    // number of fields on each line
  int line_count = -1;              // number of lines; -1 when the file cannot be opened
  int largest_field_count = -1;     // largest field count of any line (0 for an empty file)
  int smallest_field_count = -1;    // smallest field count of any line (0 for an empty file)
};

// Reads the file named `file_name` whole and measures it. Returns false (and leaves the three
// counts at -1) when the file cannot be opened.
bool scan_text_shape(const char* file_name, TextShape* shape);

// Splits the header line at blanks and tabs and makes one column per name, each with room for
// `row_count` values. A name that is neither a species of `species_list` nor a time label ends
// the run (FatalExit 1) with a diagnostic on standard error only, and so does a list node that
// cannot be made. Returns the new List.
List read_observation_header(const std::string& line, int row_count);

// Reads the observations file into `observation_columns` and `observation_count`.
// Rows are the lines after the weights line that hold at least one field. After the header the
// numbers are read as one stream with "%le ", F per record (F = largest field count of any line):
// first the weights, then each row.
// Returns 0 on success; returns 1 after printing " could not open %s\n" when the file cannot be
// opened. Every malformed file ends the run (FatalExit 1) after a one-line message on standard
// output: an empty file, more header names than F, rows without a time column, a value that is
// not a number, or numbers running out before the last row.
int read_observations(const char* file_name);

// Releases the columns and empties `observation_columns`; sets `observation_count` to 0.
void reset_observations();

#endif
