// list_alloc_test.cpp — a list node that cannot be made, wherever the program grows a list, ends
// the run with status 1, nothing on standard output and a one-line diagnostic on standard error.
// Kept in its own executable because it replaces the global allocation functions.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "solver/input/fatal.h"
#include "solver/input/mechanism.h"
#include "solver/input/observations.h"
#include "solver/input/problem.h"
#include "solver/run/run_state.h"
#include "support/replaced_allocation.h"
#include "support/temp_file.h"

namespace {
using replaced_allocation::fail_next_nothrow;

// Each case prepares what its step needs, then the first list node the step asks for fails.
TEST(ListNodeFailure, EndsTheRunWithADiagnosticOnStandardErrorOnly) {
  struct Case {
    const char* why;
    std::function<void()> prepare;
    std::function<void()> step;
  };
  const std::vector<Case> cases = {
      {"a name of a reaction line", [] {}, [] { reaction_release(parse_reaction("1 A --> B")); }},
      {"a reaction of the mechanism file",
       [] { problem.mechanism_file_name = write_temp_file("alloc_mech.txt", "1 -->\n"); },
       [] { problem.reaction_list = read_mechanism(); }},
      {"a species of the species list",
       [] { list_append(&problem.reaction_list, parse_reaction("1 A --> B")); },
       [] { problem.species_list = build_species_list(problem.reaction_list); }},
      {"a species with '@', appended at the tail of the species list",
       [] { list_append(&problem.reaction_list, parse_reaction("1 A@ --> B")); },
       [] { problem.species_list = build_species_list(problem.reaction_list); }},
      {"a column of the observations header",
       [] {
         list_append(&problem.reaction_list, parse_reaction("1 A --> B"));
         problem.species_list = build_species_list(problem.reaction_list);
       },
       [] { observation_columns = read_observation_header("TIME A", 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    reset_run_state();
    c.prepare();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = -1;
    fail_next_nothrow = true;
    try {
      c.step();
    } catch (const FatalExit& fatal) {
      status = fatal.status;
    }
    fail_next_nothrow = false;
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.rfind("tarvo: ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  }
  reset_run_state();
}

}  // namespace
