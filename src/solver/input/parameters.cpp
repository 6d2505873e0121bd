// parameters.cpp — the reader of the parameters file (the time grid and, in fit mode, the fit
// settings) and the bound on the number of output steps.
#include "solver/input/parameters.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "solver/input/fatal.h"
#include "solver/input/problem.h"
#include "solver/input/text_input.h"
#include "solver/input/warnings.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Reads one number with the "%le" conversion from where stream stands, after white space. Returns
// the fscanf result and stores in text the characters the conversion consumed (read back from the
// file; when the stream cannot tell its position, the value printed with "%g").
int read_number_text(std::FILE* stream, double* value, std::string* text) {
  skip_space(stream);
  const long begin = std::ftell(stream);
  const int got = std::fscanf(stream, "%le", value);
  const long end = std::ftell(stream);
  text->clear();
  if (begin >= 0 && end > begin && std::fseek(stream, begin, SEEK_SET) == 0) {
    for (long i = begin; i < end; ++i) {
      const int c = std::getc(stream);
      if (c == EOF)
        break;
      text->push_back(static_cast<char>(c));
    }
    std::fseek(stream, end, SEEK_SET);
  } else if (got == 1) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", *value);
    *text = buffer;
  }
  return got;
}

// A whole number within the range of int: the output steps of the parameters file.
bool is_whole_int(double value) {
  return std::isfinite(value) && std::trunc(value) == value &&
         value >= static_cast<double>(INT_MIN) && value <= static_cast<double>(INT_MAX);
}

[[noreturn]] void reject_parameters(const char* name, const char* format, const char* what) {
  std::printf(" could not use parameters file %s: ", name);
  std::printf(format, what);
  std::printf("\n");
  throw FatalExit{1};
}

}  // namespace

void read_parameters() {
  const char* name = problem.parameters_file_name.c_str();
  std::string steps_text;  // the characters field 4 was read from
  bool steps_read = false;
  double steps = 0.0;
  {
    File file(std::fopen(name, "r"));
    if (!file)
      fail_silently("could not open parameters file %s", name);
    std::FILE* f = file.get();
    skip_byte_order_mark(f);
    // Each group of fields stops at the first field it cannot fill; unfilled fields keep their
    // values, and the next group starts where the previous one stopped.
    double* const grid[] = {&problem.start_time, &problem.output_interval, &problem.end_time};
    bool grid_complete = true;
    for (double* field : grid) {
      if (std::fscanf(f, "%le", field) != 1) {
        grid_complete = false;
        break;
      }
    }
    if (grid_complete)
      steps_read = read_number_text(f, &steps, &steps_text) == 1;
    if (problem.run_mode == kFitMode) {
      const long fit_offset = std::ftell(f);
      const int got = std::fscanf(f, "%le %le %d\n", &problem.fit_step, &problem.fit_tolerance,
                                  &problem.fit_max_iterations);
      if (got == EOF || got == 0) {
        skip_space(f);
        const long at = got == EOF ? std::ftell(f) : fit_offset;
        warn(name, at < 0 ? 0 : FileLines(name).line_of(at),
             "fit mode, but no fit settings follow the time grid, so the fit step is 0 and "
             "nothing is searched; write the fit step, tolerance and iteration limit, such as "
             "0.5 1e-8 100");
      }
    }
  }
  // The checks, in field order. The number of output steps is found by dividing by the interval.
  if (!std::isfinite(problem.start_time))
    reject_parameters(name, "field %s is not a finite number", "1");
  if (!(problem.output_interval > 0.0) || !std::isfinite(problem.output_interval)) {
    std::printf(
        " could not use parameters file %s: the output interval %le is not a positive "
        "finite number\n",
        name, problem.output_interval);
    throw FatalExit{1};
  }
  if (!std::isfinite(problem.end_time))
    reject_parameters(name, "field %s is not a finite number", "3");
  if (steps_read) {
    if (!is_whole_int(steps))
      reject_parameters(name, "the number of output steps %s is not a whole number",
                        steps_text.c_str());
    problem.point_count = static_cast<int>(steps);
  }
  if (problem.run_mode == kFitMode) {
    if (!std::isfinite(problem.fit_step))
      reject_parameters(name, "field %s is not a finite number", "5");
    if (!std::isfinite(problem.fit_tolerance))
      reject_parameters(name, "field %s is not a finite number", "6");
    if (problem.fit_step < 0)
      problem.fit_step = 0.5;
    if (problem.fit_tolerance < 0)
      problem.fit_tolerance = 1e-8;
    if (problem.fit_max_iterations < 0)
      problem.fit_max_iterations = 100;
  }
}

int bound_point_count(int point_count, double start_time, double end_time, double output_interval) {
  const double q = std::trunc((end_time - start_time) / output_interval);
  if (std::isnan(q) || q == HUGE_VAL)
    return point_count;
  const double steps = q + 1.0;
  if (!(steps < static_cast<double>(point_count)))
    return point_count;
  if (steps < static_cast<double>(INT_MIN))
    return 0;
  return static_cast<int>(steps);
}
