// output_files.cpp — guards against writing over an input file, write-error bookkeeping for the
// output and trace files, and the run's final line and exit status.
#include "solver/run/output_files.h"

#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "solver/input/experiments.h"
#include "solver/input/fatal.h"
#include "solver/input/problem.h"

std::string folder_of(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

namespace {

constexpr int kMaxLinks = 40;  // as the system's own path resolution allows

// The last component of a file name.
std::string base_of(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

std::string follow_links(const std::string& name) {
  std::string current = name;
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
      return current;
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
    const ssize_t length = ::readlink(current.c_str(), target.data(), target.size() - 1);
    if (length <= 0)
      return current;
    const std::string to(target.data(), static_cast<std::size_t>(length));
    const std::size_t slash = current.rfind('/');
    current = to[0] == '/' || slash == std::string::npos ? to : current.substr(0, slash + 1) + to;
  }
  return current;
}

namespace {

// same_file for names whose links have been followed.
bool same_resolved_file(const std::string& a, const std::string& b) {
  if (a == b)
    return true;
  struct stat sa {};
  struct stat sb {};
  const bool a_exists = ::stat(a.c_str(), &sa) == 0;
  const bool b_exists = ::stat(b.c_str(), &sb) == 0;
  if (a_exists && b_exists)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (a_exists || b_exists || base_of(a) != base_of(b))
    return false;
  return ::stat(folder_of(a).c_str(), &sa) == 0 && ::stat(folder_of(b).c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// True when names a and b are the same file: the same text, or, with symbolic links followed
// (to targets that need not exist yet), the same text, both existing on the same device with the
// same inode, or neither existing yet and both naming the same last component in the same folder
// (by device and inode), as out.txt and ./out.txt do.
bool same_file(const std::string& a, const std::string& b) {
  return a == b || same_resolved_file(follow_links(a), follow_links(b));
}

namespace {

struct NamedInput {
  const char* kind;
  const std::string* name;
};

// Refuses a written file (of the given kind) that is the same file as one of the inputs.
void check_against(const char* written_kind, const std::string& written, const NamedInput* inputs,
                   std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (inputs[i].name->empty() || !same_file(written, *inputs[i].name))
      continue;
    std::printf(" could not use %s file %s: it is also the %s file\n", written_kind,
                written.c_str(), inputs[i].kind);
    throw FatalExit{1};
  }
}

void remember_failure(int* slot, int error) {
  if (*slot == 0)
    *slot = error != 0 ? error : EIO;
}

// The failure slot of stream, or null for a stream whose writes are not checked.
int* failure_slot(std::FILE* stream) {
  if (stream == nullptr || stream == stdout)
    return nullptr;
  if (stream == problem.results_stream)
    return &problem.results_write_error;
  if (stream == problem.trace_stream)
    return &problem.trace_write_error;
  return nullptr;
}

}  // namespace

void check_output_names(const char* problem_file_name, const std::string& plot_file_name) {
  const std::string problem_name = problem_file_name;
  const std::string no_name;
  const bool fit = problem.run_mode == kFitMode;
  const NamedInput inputs[] = {
      {"problem", &problem_name},
      {"mechanism", &problem.mechanism_file_name},
      {"parameters", &problem.parameters_file_name},
      {"initial values", &problem.initial_values_file_name},
      {"observations", fit ? &problem.observations_file_name : &no_name},
      {"trace", &problem.trace_file_name},
  };
  constexpr std::size_t kInputCount = sizeof inputs / sizeof inputs[0];
  check_against("output", problem.output_file_name, inputs, kInputCount);
  if (!problem.trace_file_name.empty())
    check_against("trace", problem.trace_file_name, inputs, kInputCount - 1);
  // The picture of --plot=FILE: against the inputs, the trace and the output file.
  if (!plot_file_name.empty()) {
    const NamedInput written[] = {{"output", &problem.output_file_name}};
    check_against("plot", plot_file_name, inputs, kInputCount);
    check_against("plot", plot_file_name, written, 1);
  }
  if (!experiments_given())
    return;

  // A global fit: every experiment's output file against all the inputs (the experiments' own
  // included), the trace and the outputs before it; the trace and the plot against the
  // experiments' inputs and the plot against their outputs.
  std::vector<NamedInput> experiment_inputs{{"experiments", &experiments_file.file_name}};
  for (const ExperimentLine& e : experiments_file.experiments) {
    experiment_inputs.push_back({"initial values", &e.initial_file});
    experiment_inputs.push_back({"observations", &e.observations_file});
    experiment_inputs.push_back({"parameters", &e.parameters_file});
  }
  std::vector<std::string> outputs;
  outputs.reserve(experiments_file.experiments.size());
  for (const ExperimentLine& e : experiments_file.experiments)
    outputs.push_back(experiment_output_name(problem.output_file_name, e.name));
  std::vector<NamedInput> written;
  for (const std::string& output : outputs) {
    check_against("output", output, inputs, kInputCount);
    check_against("output", output, experiment_inputs.data(), experiment_inputs.size());
    check_against("output", output, written.data(), written.size());
    written.push_back({"output", &output});
  }
  if (!problem.trace_file_name.empty())
    check_against("trace", problem.trace_file_name, experiment_inputs.data(),
                  experiment_inputs.size());
  if (!plot_file_name.empty()) {
    check_against("plot", plot_file_name, experiment_inputs.data(), experiment_inputs.size());
    check_against("plot", plot_file_name, written.data(), written.size());
  }
}

void open_trace_file() {
  if (problem.trace_file_name.empty())
    return;
  problem.trace_stream = std::fopen(problem.trace_file_name.c_str(), "a");
  if (problem.trace_stream == nullptr)
    fail_silently("could not open trace file %s", problem.trace_file_name.c_str());
}

void check_written(std::FILE* stream) {
  int* slot = failure_slot(stream);
  if (slot != nullptr && std::ferror(stream))
    remember_failure(slot, errno);
}

void close_written(std::FILE* stream) {
  int* slot = failure_slot(stream);
  if (slot == nullptr)
    return;
  check_written(stream);
  if (std::fflush(stream) != 0)
    remember_failure(slot, errno);
  const bool is_trace = stream == problem.trace_stream;
  if (std::fclose(stream) != 0)
    remember_failure(slot, errno);
  if (is_trace)
    problem.trace_stream = nullptr;
  else
    problem.results_stream = nullptr;
}

int finish_run() {
  if (problem.trace_stream != nullptr)
    close_written(problem.trace_stream);
  const char* kind = nullptr;
  const char* name = nullptr;
  int error = 0;
  if (problem.results_write_error != 0) {
    kind = "output";
    name = problem.output_file_name.c_str();
    error = problem.results_write_error;
  } else if (problem.trace_write_error != 0) {
    kind = "trace";
    name = problem.trace_file_name.c_str();
    error = problem.trace_write_error;
  }
  if (kind != nullptr) {
    std::printf(" could not write %s file %s: %s\n", kind, name, std::strerror(error));
    return 1;
  }
  std::printf("finished\n");
  if (problem.integration_failed)
    return 2;
  return problem.results_open_failed ? 1 : 0;
}

void refuse_run_file_name(const char* kind, const std::string& name, const char* problem_file_name,
                          const std::string& plot_file_name, const std::string& report_file_name) {
  if (name.empty())
    return;
  const auto refuse_if_same = [&](const char* other_kind, const std::string& other) {
    if (!other.empty() && same_file(name, other)) {
      std::fflush(stdout);
      std::fprintf(stderr, "tarvo: could not use %s file %s: it is also the %s file\n", kind,
                   name.c_str(), other_kind);
      throw FatalExit{1};
    }
  };
  refuse_if_same("problem", problem_file_name);
  refuse_if_same("mechanism", problem.mechanism_file_name);
  refuse_if_same("parameters", problem.parameters_file_name);
  refuse_if_same("initial values", problem.initial_values_file_name);
  refuse_if_same("observations", problem.observations_file_name);
  refuse_if_same("output", problem.output_file_name);
  refuse_if_same("trace", problem.trace_file_name);
  refuse_if_same("plot", plot_file_name);
  refuse_if_same("report", report_file_name);
  // A global fit's files: the experiments file, each experiment's inputs and output.
  if (experiments_given()) {
    refuse_if_same("experiments", experiments_file.file_name);
    for (const ExperimentLine& e : experiments_file.experiments) {
      refuse_if_same("initial values", e.initial_file);
      refuse_if_same("observations", e.observations_file);
      refuse_if_same("parameters", e.parameters_file);
      refuse_if_same("output", experiment_output_name(problem.output_file_name, e.name));
    }
  }
}
