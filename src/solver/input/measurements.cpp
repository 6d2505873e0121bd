// measurements.cpp — reading an experiment's observations table (CSV, TSV or blank-separated).
#include "solver/input/measurements.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "solver/input/fatal.h"

// Turns an observations table into times and, for each value column, values and weights that share
// the row index of the times. read_measured_table drives the work: it loads the lines, takes the
// delimiter from the header, gives the header cells their roles, then walks the rows with that
// same delimiter and those roles. The helpers below it split lines, convert numbers and recognise
// missing cells. Bad input ends in refuse_input, which throws, so the code after a check can rely
// on what was checked.
void refuse_input(const char* kind, const std::string& file_name, int line,
                  const std::string& reason) {
  if (line > 0)
    std::printf(" could not read %s file %s: line %d: %s\n", kind, file_name.c_str(), line,
                reason.c_str());
  else
    std::printf(" could not read %s file %s: %s\n", kind, file_name.c_str(), reason.c_str());
  // Callers need no else branch or return after a refusal, because control leaves here by
  // exception.
  throw FatalExit{1};
}

// Indices are used unchecked, so k and y must cover what the terms name. A term with coefficient
// 2, quantities {0, 3} and species 1 adds 2 * k[0] * k[3] * y[1]; an index listed twice enters
// squared, and an empty list of terms gives 0.
double observable_value(const std::vector<ObservableTerm>& terms, const double* y,
                        const double* k) {
  double sum = 0.0;
  for (const ObservableTerm& term : terms) {
    double v = term.coefficient;
    for (const int q : term.quantities)
      v *= k[q];
    if (term.species >= 0)
      v *= y[term.species];
    sum += v;
  }
  return sum;
}

// The lines of a text file, without line ends (a carriage return before "\n" belongs to it) and
// without a byte-order mark; false when it cannot be opened.
bool read_text_lines(const std::string& file_name, std::vector<std::string>* lines) {
  std::FILE* file = std::fopen(file_name.c_str(), "r");
  if (file == nullptr)
    return false;
  std::string text;
  char block[4096];
  std::size_t got = 0;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0)
    text.append(block, got);
  std::fclose(file);
  // compare clamps its length to the text, so a file shorter than three bytes is handled without a
  // special case.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
    text.erase(0, 3);
  lines->clear();
  // Empty lines inside the text are kept, so that index + 1 is the line number used in messages. A
  // final line end adds no extra line: "a\n\nb\n" gives "a", "" and "b".
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(pos, end - pos);
    // This also drops a carriage return that ends the last line when no "\n" follows it.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines->push_back(line);
    pos = end + 1;
  }
  return true;
}

// Runs of separators count as one and those at the ends yield nothing, so no word is empty and a
// blank line gives an empty vector.
std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (true) {
    const std::size_t begin = line.find_first_not_of(" \t\r\v\f", i);
    if (begin == std::string::npos)
      break;
    std::size_t end = line.find_first_of(" \t\r\v\f", begin);
    if (end == std::string::npos)
      end = line.size();
    words.push_back(line.substr(begin, end - begin));
    i = end;
  }
  return words;
}

// *value is written only on success. strtod also accepts forms such as "inf" and "nan", so callers
// that need a finite number test for that themselves.
bool parse_number(const std::string& text, double* value) {
  const char* begin = text.c_str();
  while (*begin == ' ' || *begin == '\t')
    ++begin;
  if (*begin == '\0')
    return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(begin, &end);
  if (end == begin)
    return false;
  while (*end == ' ' || *end == '\t')
    ++end;
  // Leftover text means the cell is not a number as a whole: "1.5x" stops at the x and is refused.
  if (*end != '\0')
    return false;
  *value = v;
  return true;
}

// Blanks are not stripped here, so the cell should come already trimmed; "NaN" and "NAN" match, "
// - " does not.
bool is_missing_cell(const std::string& cell) {
  if (cell.empty() || cell == "-")
    return true;
  if (cell.size() != 3)
    return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return lower(cell[0]) == 'n' && lower(cell[1]) == 'a' && lower(cell[2]) == 'n';
}

namespace {

constexpr const char* kKind = "observations";

std::string trim(const std::string& s) {
  const std::size_t begin = s.find_first_not_of(" \t");
  if (begin == std::string::npos)
    return "";
  const std::size_t end = s.find_last_not_of(" \t");
  return s.substr(begin, end - begin + 1);
}

// The cells of a line split at delimiter (0: runs of blanks and tabs). With a delimiter, a cell
// in double quotes may hold the delimiter, and "" in it stands for one quote.
std::vector<std::string> split_cells(const std::string& line, char delimiter) {
  if (delimiter == 0)
    return split_words(line);
  std::vector<std::string> cells;
  std::string cell;
  bool quoted = false;
  bool was_quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // A doubled quote has to be tested before a closing one, or the first of the pair would end
      // the cell. The input "a ""b""" in its outer quotes becomes a "b".
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
    } else if (c == '"' && trim(cell).empty()) {
      quoted = true;
      was_quoted = true;
      cell.clear();
    } else if (c == delimiter) {
      // Quoted cells keep their inner blanks, others are trimmed. Characters between a closing
      // quote and the delimiter never reach the cell.
      cells.push_back(was_quoted ? cell : trim(cell));
      cell.clear();
      was_quoted = false;
    } else if (!was_quoted) {
      cell += c;
    }
  }
  // The last cell has no delimiter after it, so it is added here; "a,b," therefore gives three
  // cells, the last one empty.
  cells.push_back(was_quoted ? cell : trim(cell));
  return cells;
}

bool is_time_label(const std::string& name) {
  return name == "TIME" || name == "time" || name == "Time";
}

// The column name inside sigma(NAME) or sd(NAME), or empty.
std::string sigma_target(const std::string& name) {
  for (const char* prefix : {"sigma(", "sd("}) {
    const std::size_t n = std::strlen(prefix);
    // The length test demands at least one character between the parentheses. For "sigma(A)" n is
    // 6 and the size 8, which leaves "A"; "sd()" gives the empty result and is treated as an
    // ordinary column name.
    if (name.size() > n + 1 && name.compare(0, n, prefix) == 0 && name.back() == ')')
      return name.substr(n, name.size() - n - 1);
  }
  return "";
}

// Lines whose first visible character is '#' count as blank too, both before the header and
// between rows.
bool blank_line(const std::string& line) {
  const std::size_t first = line.find_first_not_of(" \t\r\v\f");
  return first == std::string::npos || line[first] == '#';
}

}  // namespace

void read_measured_table(const std::string& file_name, const ColumnResolver& resolve,
                         MeasuredTable* table) {
  *table = MeasuredTable{};
  std::vector<std::string> lines;
  if (!read_text_lines(file_name, &lines))
    refuse_input(kKind, file_name, 0, std::string("cannot be opened: ") + std::strerror(errno));

  std::size_t at = 0;
  while (at < lines.size() && blank_line(lines[at]))
    ++at;
  if (at == lines.size())
    refuse_input(kKind, file_name, 0, "the file holds no header line");
  const int header_line = static_cast<int>(at) + 1;
  const std::string& header = lines[at];
  // The order matters when a header holds several candidates: with a tab present, commas and
  // semicolons remain part of the names.
  const char delimiter = header.find('\t') != std::string::npos  ? '\t'
                         : header.find(',') != std::string::npos ? ','
                         : header.find(';') != std::string::npos ? ';'
                                                                 : '\0';
  const std::vector<std::string> names = split_cells(header, delimiter);

  // What each header cell is: the time, a value column, or the sigma of one.
  int time_cell = -1;
  // Both vectors run parallel to the header cells, with -1 for "not this role"; the time cell
  // keeps -1 in both.
  std::vector<int> value_of_cell(names.size(), -1);  // index into table->columns
  std::vector<int> sigma_of_cell(names.size(), -1);  // the column whose sigma the cell holds
  for (std::size_t c = 0; c < names.size(); ++c) {
    const std::string& name = names[c];
    if (name.empty())
      refuse_input(kKind, file_name, header_line,
                   "column " + std::to_string(c + 1) + " has no name");
    if (is_time_label(name)) {
      if (time_cell >= 0)
        refuse_input(kKind, file_name, header_line, "the header names two time columns");
      time_cell = static_cast<int>(c);
      continue;
    }
    // Sigma columns wait for the second pass, since the column they refer to may stand further
    // right.
    if (!sigma_target(name).empty())
      continue;
    MeasuredColumn column;
    column.name = name;
    std::string why;
    if (!resolve(name, &column, &why))
      refuse_input(kKind, file_name, header_line, "column " + name + ": " + why);
    for (const MeasuredColumn& other : table->columns) {
      if (other.name == name)
        refuse_input(kKind, file_name, header_line, "the header names " + name + " twice");
    }
    value_of_cell[c] = static_cast<int>(table->columns.size());
    table->columns.push_back(std::move(column));
  }
  if (time_cell < 0)
    refuse_input(kKind, file_name, header_line,
                 "the header names no time column (TIME, time or Time)");
  for (std::size_t c = 0; c < names.size(); ++c) {
    const std::string target = sigma_target(names[c]);
    if (target.empty())
      continue;
    // Value column names are unique by now, so at most one matches. The time column has no value
    // index, so a sigma of it is refused below.
    for (std::size_t v = 0; v < names.size(); ++v) {
      if (value_of_cell[v] >= 0 && names[v] == target)
        sigma_of_cell[c] = value_of_cell[v];
    }
    if (sigma_of_cell[c] < 0)
      refuse_input(kKind, file_name, header_line,
                   names[c] + " is the sigma of " + target + ", which is no column of the header");
    // Catches sigma(A) beside sd(A). Earlier cells that hold no sigma are -1 and cannot equal the
    // index just found.
    for (std::size_t o = 0; o < c; ++o) {
      if (sigma_of_cell[o] == sigma_of_cell[c])
        refuse_input(kKind, file_name, header_line, "column " + target + " has two sigma columns");
    }
  }

  std::vector<double> weights(table->columns.size(), 1.0);
  bool first_row = true;
  for (std::size_t i = at + 1; i < lines.size(); ++i) {
    if (blank_line(lines[i]))
      continue;
    const int line = static_cast<int>(i) + 1;
    std::vector<std::string> cells = split_cells(lines[i], delimiter);
    // A short row is accepted only with a real delimiter, where position tells which cells are
    // left. Split at blanks, a gap would shift the later cells unnoticed, so the count must match
    // exactly.
    if (cells.size() > names.size() || (delimiter == '\0' && cells.size() != names.size())) {
      refuse_input(kKind, file_name, line,
                   "the row has " + std::to_string(cells.size()) + " cells, the header " +
                       std::to_string(names.size()));
    }
    cells.resize(names.size());  // cells a spreadsheet left off the end are missing
    const std::string& time_text = cells[static_cast<std::size_t>(time_cell)];
    // The weight row is recognised only as the first row that is not blank; further down, the same
    // word fails as a time. An empty weight cell is refused, and sigma cells in this row are
    // ignored.
    if (first_row && (time_text == "weight" || time_text == "weights")) {
      first_row = false;
      for (std::size_t c = 0; c < names.size(); ++c) {
        if (value_of_cell[c] < 0)
          continue;
        double w = 0.0;
        if (!parse_number(cells[c], &w) || !std::isfinite(w))
          refuse_input(kKind, file_name, line,
                       "the weight " + cells[c] + " of " + names[c] + " is not a finite number");
        weights[static_cast<std::size_t>(value_of_cell[c])] = w;
      }
      continue;
    }
    first_row = false;
    double t = 0.0;
    if (!parse_number(time_text, &t) || !std::isfinite(t))
      refuse_input(kKind, file_name, line,
                   "the time " + (time_text.empty() ? std::string("cell is empty")
                                                    : time_text + " is not a finite number"));
    table->times.push_back(t);
    table->time_lines.push_back(line);
    std::vector<double> sigma(table->columns.size(), 1.0);
    std::vector<bool> has_sigma(table->columns.size(), false);
    std::vector<std::string> sigma_text(table->columns.size());
    // Sigmas are collected before the values because their columns may stand on either side. They
    // stay text until a value needs them, so an empty sigma beside a missing value does no harm.
    for (std::size_t c = 0; c < names.size(); ++c) {
      if (sigma_of_cell[c] < 0)
        continue;
      const std::size_t v = static_cast<std::size_t>(sigma_of_cell[c]);
      has_sigma[v] = true;
      sigma_text[v] = cells[c];
    }
    for (std::size_t c = 0; c < names.size(); ++c) {
      if (value_of_cell[c] < 0)
        continue;
      const std::size_t v = static_cast<std::size_t>(value_of_cell[c]);
      MeasuredColumn& column = table->columns[v];
      if (is_missing_cell(cells[c])) {
        // Placeholders keep values and row_weights as long as times; the zero weight marks the
        // cell as missing, and present is not raised.
        column.values.push_back(0.0);
        column.row_weights.push_back(0.0);
        continue;
      }
      double value = 0.0;
      if (!parse_number(cells[c], &value) || !std::isfinite(value))
        refuse_input(kKind, file_name, line,
                     "the value " + cells[c] + " of " + names[c] + " is not a finite number");
      double s = 1.0;
      if (has_sigma[v]) {
        // The sigma becomes a divisor below, so zero must not pass.
        if (!parse_number(sigma_text[v], &s) || !std::isfinite(s) || !(s > 0.0))
          refuse_input(kKind, file_name, line,
                       "the sigma of " + names[c] + " must be a positive finite number beside " +
                           "its value, not " +
                           (sigma_text[v].empty() ? std::string("an empty cell") : sigma_text[v]));
      }
      column.values.push_back(value);
      // With column weight 2 and sigma 0.5 the row weight is 4; without a sigma column it is 2.
      column.row_weights.push_back(has_sigma[v] ? weights[v] / s : weights[v]);
      ++column.present;
    }
  }
}
