// observations.cpp — reading the observations file of a fit into `observation_columns`.
// The file is measured in one pass (lines and fields), its header is checked against the species
// list, and the numbers after the header are then read as one "%le " stream, F per record.
#include "solver/input/observations.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/mathutil.h"
#include "solver/input/fatal.h"
#include "solver/input/mechanism.h"
#include "solver/input/problem.h"

List observation_columns = nullptr;

namespace {

constexpr const char* kFieldSeparators = " \t,;\n\r\v\f";
constexpr const char* kNameSeparators = " \t";
constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kByteOrderMarkSize = 3;

// Length of the byte-order mark at the start of text, or 0.
std::size_t byte_order_mark_size(const std::string& text) {
  return text.compare(0, kByteOrderMarkSize, kByteOrderMark) == 0 ? kByteOrderMarkSize : 0;
}

// Skips the separators of the number stream (white space, commas, semicolons). Returns the first
// other byte, pushed back, or EOF.
int skip_number_separators(std::FILE* file) {
  int c;
  while ((c = std::fgetc(file)) != EOF && std::strchr(kFieldSeparators, c) != nullptr) {
  }
  if (c != EOF)
    std::ungetc(c, file);
  return c;
}

bool is_time_label(const std::string& name) {
  return name == "TIME" || name == "time" || name == "Time";
}

void release_column(void* element) {
  delete static_cast<ObservationColumn*>(element);
}

// Number of maximal runs of bytes outside `separators` in text[begin, end).
int count_fields(const std::string& text, std::size_t begin, std::size_t end,
                 const char* separators) {
  int fields = 0;
  bool in_field = false;
  for (std::size_t i = begin; i < end; ++i) {
    const bool separator = std::strchr(separators, text[i]) != nullptr && text[i] != '\0';
    if (!separator && !in_field) {
      ++fields;
    }
    in_field = !separator;
  }
  return fields;
}

// The names of a line split at blanks and tabs, empty names dropped.
std::vector<std::string> split_names(const std::string& line) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t begin = line.find_first_not_of(kNameSeparators, i);
    if (begin == std::string::npos) {
      break;
    }
    std::size_t end = line.find_first_of(kNameSeparators, begin);
    if (end == std::string::npos) {
      end = line.size();
    }
    names.push_back(line.substr(begin, end - begin));
    i = end;
  }
  return names;
}

[[noreturn]] void reject(const char* file_name, const char* reason) {
  std::printf(" could not read observations file %s: %s\n", file_name, reason);
  throw FatalExit{1};
}

// 1-based number of the line that holds byte `offset` of the file.
int line_of_offset(const TextShape& shape, std::size_t offset) {
  const auto after = std::upper_bound(shape.starts.begin(), shape.starts.end(), offset);
  return after == shape.starts.begin() ? 1 : static_cast<int>(after - shape.starts.begin());
}

// When the numbers run out, the fault is the first record line (the weights line or a row) that
// holds fewer than F fields: the stream shifted there. Names it with its field count.
[[noreturn]] void reject_short_record(const char* file_name, const TextShape& shape, int needed) {
  int line = 2;
  int found = 0;
  for (int i = 1; i < shape.line_count; ++i) {
    const bool record = (i == 1) || shape.field_counts[static_cast<std::size_t>(i)] > 0;
    if (record && shape.field_counts[static_cast<std::size_t>(i)] < needed) {
      line = i + 1;
      found = shape.field_counts[static_cast<std::size_t>(i)];
      break;
    }
  }
  std::printf(" could not read observations file %s: line %d has %d numbers, %d needed\n",
              file_name, line, found, needed);
  throw FatalExit{1};
}

// Position of the first column named by a time label, or -1.
int time_column_index() {
  int k = 0;
  for (ListNode* node = list_next(observation_columns, nullptr); node != nullptr;
       node = list_next(observation_columns, node), ++k) {
    if (static_cast<ObservationColumn*>(node->element)->name == "TIME") {
      return k;
    }
  }
  return -1;
}

// The fit integrates forward from the start time through the observation times in row order:
// the first must lie after the start time by more than the integrator's "too close" margin
// (2 u max(|start|, |t1|)), and no time may come before the one of the row above it.
// time_lines[r] is the line holding row r's time.
void check_observation_times(const char* file_name, const std::vector<int>& time_lines) {
  const int time_index = time_column_index();
  if (time_index < 0 || problem.observation_count == 0) {
    return;
  }
  ListNode* node = list_next(observation_columns, nullptr);
  for (int k = 0; k < time_index; ++k) {
    node = list_next(observation_columns, node);
  }
  const std::vector<double>& times = static_cast<ObservationColumn*>(node->element)->values;
  const double start = problem.start_time;
  const double first = times[0];
  const double d = first - start;
  const double larger = std::fabs(start) > std::fabs(first) ? std::fabs(start) : std::fabs(first);
  if (d <= 0 || d < 2 * ComputeRoundoff() * larger) {
    std::printf(
        " could not read observations file %s: line %d: time %g is not after the start "
        "time %g\n",
        file_name, time_lines[0], first, start);
    throw FatalExit{1};
  }
  for (std::size_t r = 1; r < time_lines.size(); ++r) {
    if (times[r] < times[r - 1]) {
      std::printf(
          " could not read observations file %s: line %d: time %g comes before the time "
          "of line %d\n",
          file_name, time_lines[r], times[r], time_lines[r - 1]);
      throw FatalExit{1};
    }
  }
}

}  // namespace

bool scan_text_shape(const char* file_name, TextShape* shape) {
  *shape = TextShape{};
  std::FILE* file = std::fopen(file_name, "r");
  if (file == nullptr) {
    return false;
  }
  char block[4096];
  std::size_t got = 0;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
    shape->text.append(block, got);
  }
  std::fclose(file);

  const std::string& text = shape->text;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) {
      end = text.size();
    }
    shape->starts.push_back(pos);
    const std::size_t first = pos == 0 ? byte_order_mark_size(text) : pos;
    shape->field_counts.push_back(count_fields(text, first, end, kFieldSeparators));
    pos = end + 1;
  }
  shape->line_count = static_cast<int>(shape->starts.size());
  shape->largest_field_count = 0;
  shape->smallest_field_count = 0;
  for (std::size_t i = 0; i < shape->field_counts.size(); ++i) {
    const int fields = shape->field_counts[i];
    if (i == 0 || fields > shape->largest_field_count) {
      shape->largest_field_count = fields;
    }
    if (i == 0 || fields < shape->smallest_field_count) {
      shape->smallest_field_count = fields;
    }
  }
  return true;
}

List read_observation_header(const std::string& line, int row_count) {
  const std::vector<std::string> names = split_names(line);
  const SpeciesNameIndex species(problem.species_list);
  for (const std::string& name : names) {
    if (!is_time_label(name) && species.find(name.c_str()) == nullptr) {
      fail_silently("the observations header names %s, which is not a species of the mechanism",
                    name.c_str());
    }
  }
  List columns = nullptr;
  list_init(&columns);
  ListTail tail = list_tail(&columns);
  for (const std::string& name : names) {
    auto* column = new ObservationColumn;
    column->name = is_time_label(name) ? std::string("TIME") : name;
    column->weight = 1.0;
    column->values.assign(static_cast<std::size_t>(row_count), 0.0);
    if (list_append_at(&tail, column) != 0) {
      delete column;
      list_destroy(&columns, release_column);
      fail_silently("out of memory while reading the observations header");
    }
  }
  return columns;
}

int read_observations(const char* file_name) {
  reset_observations();
  TextShape shape;
  if (!scan_text_shape(file_name, &shape)) {
    std::printf(" could not open %s\n", file_name);
    return 1;
  }
  if (shape.line_count == 0) {
    reject(file_name, "the file is empty");
  }

  // Rows: the lines after the weights line that hold at least one field.
  int row_count = 0;
  for (std::size_t i = 2; i < shape.field_counts.size(); ++i) {
    if (shape.field_counts[i] > 0) {
      ++row_count;
    }
  }
  const int field_count = shape.largest_field_count;

  // The header is the first line without a byte-order mark and without its line end (a carriage
  // return before the '\n' belongs to it).
  const std::size_t header_begin = byte_order_mark_size(shape.text);
  const std::size_t header_end = shape.text.find('\n');
  std::string header =
      shape.text.substr(header_begin, header_end == std::string::npos ? std::string::npos
                                                                      : header_end - header_begin);
  if (!header.empty() && header.back() == '\r')
    header.pop_back();
  observation_columns = read_observation_header(header, row_count);

  const int column_count = list_count(observation_columns);
  if (column_count > field_count) {
    std::printf(
        " could not read observations file %s: the header names %d columns, but no line "
        "holds more than %d fields\n",
        file_name, column_count, field_count);
    throw FatalExit{1};
  }
  bool has_time = false;
  for (ListNode* node = list_next(observation_columns, nullptr); node != nullptr;
       node = list_next(observation_columns, node)) {
    has_time = has_time || static_cast<ObservationColumn*>(node->element)->name == "TIME";
  }
  if (!has_time && row_count > 0) {
    reject(file_name, "the header names no time column (TIME, time or Time)");
  }

  std::FILE* file = std::fopen(file_name, "r");
  if (file == nullptr) {
    std::printf(" could not open %s\n", file_name);
    return 1;
  }
  // Skip the header line, then read the weights and the rows from one stream of numbers.
  for (int c = std::fgetc(file); c != EOF && c != '\n'; c = std::fgetc(file)) {
  }
  std::vector<double> buffer(static_cast<std::size_t>(field_count), 0.0);
  const int time_index = time_column_index();
  std::vector<int> time_lines(static_cast<std::size_t>(row_count), 0);
  for (int record = -1; record < row_count; ++record) {
    for (int k = 0; k < field_count; ++k) {
      double& value = buffer[static_cast<std::size_t>(k)];
      const bool at_end = skip_number_separators(file) == EOF;
      const long offset = std::ftell(file);  // where the number stands
      const int got = at_end ? EOF : std::fscanf(file, "%le", &value);
      const int line = line_of_offset(shape, offset < 0 ? 0 : static_cast<std::size_t>(offset));
      if (got != 1 || !std::isfinite(value)) {
        std::fclose(file);
        if (got == EOF) {
          reject_short_record(file_name, shape, field_count);
        }
        std::printf(
            " could not read observations file %s: line %d holds a value that is not a %s"
            "number\n",
            file_name, line, got == 1 ? "finite " : "");
        throw FatalExit{1};
      }
      if (record >= 0 && k == time_index) {
        time_lines[static_cast<std::size_t>(record)] = line;
      }
    }
    std::size_t k = 0;
    for (ListNode* node = list_next(observation_columns, nullptr); node != nullptr;
         node = list_next(observation_columns, node), ++k) {
      auto* column = static_cast<ObservationColumn*>(node->element);
      if (record < 0) {
        column->weight = buffer[k];
      } else {
        column->values[static_cast<std::size_t>(record)] = buffer[k];
      }
    }
  }
  std::fclose(file);
  problem.observation_count = row_count;
  check_observation_times(file_name, time_lines);
  return 0;
}

void reset_observations() {
  list_destroy(&observation_columns, release_column);
  observation_columns = nullptr;
  problem.observation_count = 0;
}
