// problem_test.cpp — the word reader, the parameters and initial values readers, and the bound
// on the number of output steps.
#include "solver/input/problem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "solver/input/fatal.h"
#include "solver/input/initial_values.h"
#include "solver/input/mechanism.h"
#include "solver/input/parameters.h"
#include "solver/input/problem_file.h"
#include "solver/input/text_input.h"
#include "solver/run/run_state.h"
#include "support/mechanism_fixture.h"
#include "support/temp_file.h"

namespace {

// The species of a mechanism, built into problem.species_list with abstol at its default.
void load_mechanism(const std::vector<std::string>& lines) {
  build_mechanism_from_lines(lines);
  problem.abstol = VecCreate(problem.species_count, nullptr);
  VecFill(1e-8, problem.abstol);
}

const Species* species_named(const char* name) {
  ListNode* found = nullptr;
  EXPECT_EQ(list_find(problem.species_list, name, species_name_compare, &found), 0) << name;
  return static_cast<const Species*>(found->element);
}

// Runs a reader that must end the run with status 1; returns what it printed on stdout.
template <typename Reader>
std::string expect_fatal(Reader reader) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    reader();
    ADD_FAILURE() << "the reader returned";
  } catch (const FatalExit& fatal) {
    EXPECT_EQ(fatal.status, 1);
  }
  std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return out;
}

}  // namespace

// Words are maximal runs of non-white-space bytes of any length; layout does not matter.
TEST(Problem, ReadWordSplitsAtAnyWhiteSpace) {
  const std::string long_word(5000, 'w');
  const std::string path = write_temp_file("words.txt", "  mech.txt\tp\n\n\v" + long_word + " \n");
  std::FILE* f = std::fopen(path.c_str(), "r");
  EXPECT_EQ(read_word(f).value_or("<none>"), "mech.txt");
  EXPECT_EQ(read_word(f).value_or("<none>"), "p");
  EXPECT_EQ(read_word(f).value_or("<none>"), long_word);
  EXPECT_FALSE(read_word(f).has_value());
  std::fclose(f);
}

struct ParametersCase {
  const char* why;
  const char* content;
  int run_mode;
  double start, interval, end;
  int points;
  double fit_step, fit_tolerance;
  int fit_iterations;
};

// Each read fills the fields it can; the rest keep their values; negative fit values are
// replaced in fit mode only after reading, and zero is kept.
TEST(Problem, ParametersTable) {
  const std::vector<ParametersCase> cases = {
      {"full simulation line", "0 0.5 2 4\n", kSimulationMode, 0, 0.5, 2, 4, 0, 0, 0},
      {"second line unread in simulation", "1 2 30 4\n-1 -1 -1\n", kSimulationMode, 1, 2, 30, 4, 0,
       0, 0},
      {"three numbers leave point_count 0", "1 2 3", kSimulationMode, 1, 2, 3, 0, 0, 0, 0},
      {"negative fit values replaced", "0 1 10 10\n-1 -1 -1\n", kFitMode, 0, 1, 10, 10, 0.5, 1e-8,
       100},
      {"zero fit values kept", "0 1 10 10\n0 0 0\n", kFitMode, 0, 1, 10, 10, 0, 0, 0},
      {"missing fit line", "0 1 10 10\n", kFitMode, 0, 1, 10, 10, 0, 0, 0},
      {"partial fit line", "0 1 10 10\n0.25 x 7\n", kFitMode, 0, 1, 10, 10, 0.25, 0, 0},
      {"one line layout", "0 1 10 3 0.1 1e-4 50", kFitMode, 0, 1, 10, 3, 0.1, 1e-4, 50},
      // Output steps are a decimal number; the fit line is read from where it ends.
      {"output steps 1e2", "0 1 10 1e2\n0.2 1e-6 7\n", kFitMode, 0, 1, 10, 100, 0.2, 1e-6, 7},
      {"output steps 100.0", "0 1 10 100.0 0.2 1e-6 7", kFitMode, 0, 1, 10, 100, 0.2, 1e-6, 7},
      {"output steps in hexadecimal", "0 1 10 0x10\n", kSimulationMode, 0, 1, 10, 16, 0, 0, 0},
      {"output steps at the top of int", "0 1 10 2147483647\n", kSimulationMode, 0, 1, 10, INT_MAX,
       0, 0, 0},
      {"output steps at the bottom of int", "0 1 10 -2147483648\n", kSimulationMode, 0, 1, 10,
       INT_MIN, 0, 0, 0},
      {"output steps not a number stops both reads", "0 1 10 x 0.2 1e-6 7", kFitMode, 0, 1, 10, 0,
       0, 0, 0},
      {"CRLF line ends and a byte-order mark",
       "\xEF\xBB\xBF"
       "0 1 10 3\r\n0.1 1e-4 50\r\n",
       kFitMode, 0, 1, 10, 3, 0.1, 1e-4, 50},
  };
  for (const ParametersCase& c : cases) {
    SCOPED_TRACE(c.why);
    reset_run_state();
    problem.run_mode = c.run_mode;
    problem.parameters_file_name = write_temp_file("params.txt", c.content);
    read_parameters();
    EXPECT_EQ(problem.start_time, c.start);
    EXPECT_EQ(problem.output_interval, c.interval);
    EXPECT_EQ(problem.end_time, c.end);
    EXPECT_EQ(problem.point_count, c.points);
    EXPECT_EQ(problem.fit_step, c.fit_step);
    EXPECT_EQ(problem.fit_tolerance, c.fit_tolerance);
    EXPECT_EQ(problem.fit_max_iterations, c.fit_iterations);
  }
}

// An output interval that is not a positive finite number ends the run after a one-line message.
TEST(Problem, ParametersRejectBadInterval) {
  for (const char* content : {"5", "0 0 10 4", "0 -1 10 4", "0 nan 10 4", "0 inf 10 4"}) {
    SCOPED_TRACE(content);
    reset_run_state();
    problem.parameters_file_name = write_temp_file("bad_params.txt", content);
    const std::string out = expect_fatal([] { read_parameters(); });
    EXPECT_EQ(out.rfind(" could not use parameters file " + problem.parameters_file_name, 0), 0u)
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
  reset_run_state();
  problem.parameters_file_name = testing::TempDir() + "no_such_params.txt";
  EXPECT_EQ(expect_fatal([] { read_parameters(); }), "") << "stdout stays silent";
}

// Fields that are not finite, and output steps that are not a whole int, end the run after one
// line; the checks go in field order, and fields 5 and 6 before negatives are replaced.
TEST(Problem, ParametersRejectNonFiniteAndFractionalFields) {
  struct Case {
    const char* why;
    int run_mode;
    const char* content;
    const char* message;  // after " could not use parameters file NAME: "
  };
  const std::vector<Case> cases = {
      {"start time inf", kSimulationMode, "inf 1 10 4", "field 1 is not a finite number"},
      {"start time nan", kSimulationMode, "nan 1 10 4", "field 1 is not a finite number"},
      {"end time 1e999", kSimulationMode, "0 1 1e999 4", "field 3 is not a finite number"},
      {"field 1 before field 3", kSimulationMode, "-inf 1 inf 4", "field 1 is not a finite number"},
      {"the interval keeps its message", kSimulationMode, "0 inf 10 4",
       "the output interval inf is not a positive finite number"},
      {"output steps 2.5", kSimulationMode, "0 1 10 2.5",
       "the number of output steps 2.5 is not a whole number"},
      {"output steps 1e12", kSimulationMode, "0 1 10 1e12",
       "the number of output steps 1e12 is not a whole number"},
      {"output steps one past int", kSimulationMode, "0 1 10 2147483648",
       "the number of output steps 2147483648 is not a whole number"},
      {"output steps inf", kSimulationMode, "0 1 10 inf",
       "the number of output steps inf is not a whole number"},
      {"output steps nan", kSimulationMode, "0 1 10 nan",
       "the number of output steps nan is not a whole number"},
      {"the text is what the conversion consumed", kSimulationMode, "0 1 10 2.5abc",
       "the number of output steps 2.5 is not a whole number"},
      {"field 3 before field 4", kSimulationMode, "0 1 inf 2.5", "field 3 is not a finite number"},
      {"fit step inf", kFitMode, "0 1 10 4\ninf 1e-6 7", "field 5 is not a finite number"},
      {"fit step -inf is not replaced", kFitMode, "0 1 10 4\n-inf 1e-6 7",
       "field 5 is not a finite number"},
      {"fit tolerance nan", kFitMode, "0 1 10 4\n0.5 nan 7", "field 6 is not a finite number"},
      {"field 4 before field 5", kFitMode, "0 1 10 4.5\ninf nan 7",
       "the number of output steps 4.5 is not a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    reset_run_state();
    problem.run_mode = c.run_mode;
    problem.parameters_file_name = write_temp_file("bad_fields.txt", c.content);
    EXPECT_EQ(
        expect_fatal([] { read_parameters(); }),
        " could not use parameters file " + problem.parameters_file_name + ": " + c.message + "\n");
  }
  reset_run_state();
}

// Records set concentrations and tolerances of the species they name, in any order, the last
// record winning; unnamed species keep 0.0 and 1e-8; "@" is part of the name.
TEST(Problem, InitialValuesSetNamedSpecies) {
  load_mechanism({"1 A + B@ --> C + D"});  // species order C, D, A, B@
  problem.initial_values_file_name =
      write_temp_file("init.txt", "A 2.5 1e-10\nC 1 1e-6\n  C 3 1e-7   B@\t0.5\n1e-9");
  read_initial_values(problem.species_list, problem.abstol);
  const double expected_conc[] = {3.0, 0.0, 2.5, 0.5};
  const double expected_tol[] = {1e-7, 1e-8, 1e-10, 1e-9};
  const char* names[] = {"C", "D", "A", "B@"};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(species_named(names[i])->index, i + 1) << names[i];
    EXPECT_EQ(species_named(names[i])->concentration, expected_conc[i]) << names[i];
    EXPECT_EQ(problem.abstol->data[i], expected_tol[i]) << names[i];
  }
  problem.initial_values_file_name = write_temp_file("empty_init.txt", "\n  \n");
  read_initial_values(problem.species_list, problem.abstol);
  EXPECT_EQ(species_named("A")->concentration, 2.5) << "a blank file sets nothing";
  reset_run_state();
}

// A name that is no species is reported by both lookups; a name without its two numbers is
// reported before it is looked up; records before either have taken effect.
TEST(Problem, InitialValuesErrors) {
  load_mechanism({"1 A --> B"});
  problem.initial_values_file_name = write_temp_file("bad_name.txt", "B 4 1e-9\na 1 1\nA 2 2\n");
  EXPECT_EQ(expect_fatal([] { read_initial_values(problem.species_list, problem.abstol); }),
            "a is not a valid species name!\na is not a valid species name!\n");
  EXPECT_EQ(species_named("B")->concentration, 4.0);
  EXPECT_EQ(species_named("A")->concentration, 0.0) << "nothing after the bad record is read";

  for (const char* content : {"A 1 1e-9\nB 2", "A 1 1e-9\nB 2 x", "A 1 1e-9\nB x 1", "A 1 1\nB"}) {
    SCOPED_TRACE(content);
    load_mechanism({"1 A --> B"});
    problem.initial_values_file_name = write_temp_file("short_init.txt", content);
    EXPECT_EQ(expect_fatal([] { read_initial_values(problem.species_list, problem.abstol); }),
              " could not read initial values file " + problem.initial_values_file_name +
                  ": B is not followed by two numbers\n");
    EXPECT_EQ(species_named("A")->concentration, 1.0);
    EXPECT_EQ(species_named("B")->concentration, 0.0);
  }
  problem.initial_values_file_name = testing::TempDir() + "no_such_init.txt";
  EXPECT_EQ(expect_fatal([] { read_initial_values(problem.species_list, problem.abstol); }), "");

  // Numbers that are not finite, checked before the name is looked up, the concentration first.
  struct Case {
    const char* content;
    const char* message;
  };
  const Case cases[] = {
      {"A 1 1e-9\nB inf 1e-9\n", "inf for B is not a finite number"},
      {"A 1 1e-9\nB 1 nan\n", "nan for B is not a finite number"},
      {"A 1 1e-9\nB 1e999 -nan\n", "inf for B is not a finite number"},
      {"A 1 1e-9\nZ 1 -inf\n", "-inf for Z is not a finite number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    load_mechanism({"1 A --> B"});
    problem.initial_values_file_name = write_temp_file("nonfinite_init.txt", c.content);
    EXPECT_EQ(expect_fatal([] { read_initial_values(problem.species_list, problem.abstol); }),
              " could not use initial values file " + problem.initial_values_file_name + ": " +
                  c.message + "\n");
    EXPECT_EQ(species_named("A")->concentration, 1.0);
  }

  // CRLF line ends and a byte-order mark change nothing.
  load_mechanism({"1 A --> B"});
  problem.initial_values_file_name = write_temp_file("crlf_init.txt",
                                                     "\xEF\xBB\xBF"
                                                     "A 2 1e-9\r\nB 3 1e-7\r\n");
  read_initial_values(problem.species_list, problem.abstol);
  EXPECT_EQ(species_named("A")->concentration, 2.0);
  EXPECT_EQ(species_named("B")->concentration, 3.0);
  reset_run_state();
}

// The problem file's words: a byte-order mark and CRLF line ends belong to no word.
TEST(Problem, ProblemFileWithByteOrderMarkAndCrlf) {
  reset_run_state();
  const std::string path = write_temp_file(
      "bom_problem.txt", "\xEF\xBB\xBFm.txt\r\np.txt\r\ni.txt\r\no.txt\r\nFIT\r\nobs.txt\r\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(read_problem_file(path.c_str()), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(problem.mechanism_file_name, "m.txt");
  EXPECT_EQ(problem.run_mode, kFitMode);
  EXPECT_EQ(problem.observations_file_name, "obs.txt");
  // Bytes that only begin like a byte-order mark are kept.
  const std::string other = write_temp_file("not_bom.txt", "\xEF\xBBm p i o SIM\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(read_problem_file(other.c_str()), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(problem.mechanism_file_name, "\xEF\xBBm");
  reset_run_state();
}

// The lookups used by the reader: a miss prints the message; set_species_concentration returns 1
// and species_index_of ends the run.
TEST(Problem, SpeciesLookups) {
  load_mechanism({"1 A --> B"});
  EXPECT_EQ(set_species_concentration(problem.species_list, "A", 0.75), 0);
  EXPECT_EQ(species_named("A")->concentration, 0.75);
  EXPECT_EQ(species_index_of(problem.species_list, "A"), 2);
  testing::internal::CaptureStdout();
  EXPECT_EQ(set_species_concentration(problem.species_list, "Z", 1.0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Z is not a valid species name!\n");
  EXPECT_EQ(expect_fatal([] { species_index_of(problem.species_list, "Z"); }),
            "Z is not a valid species name!\n");
  reset_run_state();
}

struct BoundCase {
  const char* why;
  int point_count;
  double start, end, interval;
  int expected;
};

// point_count becomes min(point_count, trunc((end - start) / interval) + 1), without overflow.
TEST(Problem, PointCountBound) {
  const std::vector<BoundCase> cases = {
      {"fewer requested than the grid holds", 5, 0, 100, 1, 5},
      {"grid bounds the request", 500, 0, 100, 1, 101},
      {"one past the end time", 100, 0, 10, 1, 11},
      {"truncation toward zero", 100, 0, 10, 3, 4},
      {"negative quotient truncated toward zero", 100, 0, -0.5, 1, 1},
      {"end before start", 100, 10, 0, 1, -9},
      {"zero requested", 0, 0, 10, 1, 0},
      {"huge end time", 7, 0, 1e300, 1e-300, 7},
      {"quotient beyond int", INT_MAX, 0, 1e12, 1, INT_MAX},
      {"infinite quotient keeps the request", 9, 0, HUGE_VAL, 1, 9},
      {"NaN quotient keeps the request", 9, HUGE_VAL, HUGE_VAL, 1, 9},
      {"minus infinity gives no steps", 9, 0, -HUGE_VAL, 1, 0},
      {"far below int gives no steps", 9, 0, -1e300, 1, 0},
  };
  for (const BoundCase& c : cases) {
    EXPECT_EQ(bound_point_count(c.point_count, c.start, c.end, c.interval), c.expected) << c.why;
  }
}

// A reset restores the defaults of a run: step limit 5000, reltol 1e-6, nothing held.
TEST(Problem, ResetRestoresRunDefaults) {
  load_mechanism({"1 A --> B"});
  problem.reltol = 1e-3;
  problem.iopt[0] = 4;
  problem.ropt[3] = 2.0;
  problem.output_file_name = "out.txt";
  reset_run_state();
  EXPECT_EQ(problem.reltol, 1e-6);
  EXPECT_EQ(problem.iopt[0], 0);
  EXPECT_EQ(problem.iopt[1], 5000);
  EXPECT_EQ(problem.ropt[3], 0.0);
  EXPECT_TRUE(problem.output_file_name.empty());
  EXPECT_EQ(problem.species_list, nullptr);
  EXPECT_EQ(problem.reaction_list, nullptr);
  EXPECT_EQ(problem.abstol, nullptr);
  EXPECT_EQ(problem.run_mode, kSimulationMode);
}
