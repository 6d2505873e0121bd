// experiments_test.cpp — the experiments file and the experiments' own files: every directive
// resolved as written, the forms of the observations tables (separators, quotes, sigma columns,
// missing cells, weights, rows at the start time), combinations against hand values, the output
// names, and a table of refusals, each naming its file and line before anything is integrated.
#include "solver/input/experiments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "solver/input/fatal.h"
#include "solver/input/problem.h"
#include "solver/run/run_state.h"
#include "support/mechanism_fixture.h"
#include "support/temp_file.h"

namespace {

// A + B --> C (adjustable, k1 = 1) and C --> A (adjustable, k2 = 0.5); species order C, A, B
// (the species list puts products first); A starts at 1, B at 2.
class ExperimentsTest : public ::testing::Test {
 protected:
  // Runs before each test and fills the global problem that the loader reads. The values reappear
  // in the expectations: the output name gives "out/results-2.txt", and the start time 0 makes a
  // row at time 0 a start row and a row at time -1 a refusal.
  void SetUp() override {
    load_mechanism_to_integrate({"1.0 A + B --> C *", "0.5 C --> A *"}, {{"A", 1.0}, {"B", 2.0}});
    problem.output_file_name = "out/results.txt";
    problem.start_time = 0.0;
    problem.output_interval = 1.0;
    problem.point_count = 4;
  }
  // The problem is global, so without this reset one test's mechanism and settings would still be
  // there when the next begins.
  void TearDown() override { reset_run_state(); }

  // Writes a file of the test's own (name made unique by the test's name); returns its path.
  std::string file(const std::string& name, const std::string& text) {
    // GoogleTest knows the running test, so a helper called from any test body gets its name
    // without a parameter. Calls with the same name inside one test ask for the same file, which
    // is how the table loops reuse one name for each case.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return write_temp_file("tarvo_exp_" + test + "_" + name, text);
  }

  // Reads and loads an experiments file; returns what was printed, *status 0 or the exit status.
  std::string load(const std::string& text, int* status) {
    // The fixed name matters: messages quote the path, and several expectations look for
    // "experiments.txt: line ..." at its end.
    const std::string path = file("experiments.txt", text);
    ::testing::internal::CaptureStdout();
    *status = 0;
    // A refusal arrives as a FatalExit from either call, reading or loading. Catching it here lets
    // a test examine the exit status and keeps the test program running; loading is skipped when
    // reading has already refused.
    try {
      read_experiments_file(path);
      load_experiments();
    } catch (const FatalExit& fatal) {
      *status = fatal.status;
    }
    // Placed after the catch so that the capture ends on success and on refusal alike, and the
    // message of a refusal is part of the returned text.
    return ::testing::internal::GetCapturedStdout();
  }

  // The lookup counts from 1, while the vectors of concentrations and tolerances count from 0.
  // With this mechanism C gives 0, A gives 1 and B gives 2.
  int species(const char* name) { return species_index_of(problem.species_list, name) - 1; }
};

TEST_F(ExperimentsTest, ResolvesEveryDirective) {
  const std::string obs = file("obs.csv", "time,A,signal\n1,0.5,0.2\n2,0.25,0.3\n");
  // A's third field is its own absolute tolerance. B leaves it out and so falls back to the
  // problem's value, which is checked below. The comment line and the blank line must be skipped.
  const std::string init = file("init.txt", "# second experiment\nA 3 1e-9\n\nB 0.5\n");
  // The leading 10 becomes the second experiment's start time, later than both rows of the
  // observations, so the first load has to fail.
  const std::string params = file("params.txt", "10 0.5 12 100\n");
  int status = -1;
  // Both experiments share one observations file. It suits the first, which starts at 0, and is
  // refused only for the second.
  const std::string out =
      load("experiment name=low observations=" + obs + "  # the default start\n" +
               "experiment initial=" + init + " observations=" + obs + " parameters=" + params +
               "\n"
               "fit-initial A\n"
               "fit-initial B shared\n"
               "parameter eps 2.5\n"
               "observable signal = eps * C + 0.1\n"
               "bound k2 0 10\n"
               "bound A 0 inf\n"
               "bound eps 1 5\n",
           &status);
  ASSERT_EQ(status, 1) << "the second experiment's observations start before its start time 10";
  EXPECT_NE(out.find("line 2: time 1 lies before the start time 10"), std::string::npos) << out;

  // The same without the second experiment's parameters file.
  const std::string text = "experiment name=low observations=" + obs + "\n" +
                           "experiment initial=" + init + " observations=" + obs + "\n" +
                           "fit-initial A\nfit-initial B shared\nparameter eps 2.5\n"
                           "observable signal = eps * C + 0.1\n"
                           "bound k2 0 10\nbound A 0 inf\nbound eps 1 5\n";
  // This load follows a refused one in the same test with no reset between. The exact sizes
  // expected below therefore also show that nothing of the first attempt is left in the set.
  const std::string printed = load(text, &status);
  ASSERT_EQ(status, 0) << printed;
  const ExperimentSet& set = experiment_set;
  ASSERT_EQ(set.experiments.size(), 2u);
  EXPECT_EQ(set.experiments[0].name, "low");
  EXPECT_EQ(set.experiments[1].name, "2");  // unnamed: its ordinal
  EXPECT_EQ(set.experiments[1].output_file, "out/results-2.txt");
  const LoadedExperiment& second = set.experiments[1];
  // These come from the initial values file and replace the 1 and 2 given in SetUp; the first
  // experiment keeps those.
  EXPECT_EQ(second.initial[static_cast<std::size_t>(species("A"))], 3.0);
  EXPECT_EQ(second.initial[static_cast<std::size_t>(species("B"))], 0.5);
  EXPECT_EQ(second.abstol[static_cast<std::size_t>(species("A"))], 1e-9);
  EXPECT_EQ(second.abstol[static_cast<std::size_t>(species("B"))], 1e-14);  // the problem's

  // Quantities after k1, k2: A in each experiment, B shared, then eps.
  std::vector<std::string> names;
  // The order fixes the indices used in the rest of the test. Rate constants k1 and k2 are
  // quantities 0 and 1, so A@low is 2, A@2 is 3, B@shared is 4 and eps is 5. An unshared
  // fit-initial gives one quantity per experiment, a shared one gives a single quantity.
  for (const ExtraQuantity& q : set.extras)
    names.push_back(q.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A@low", "A@2", "B@shared", "eps"}));
  // An unshared quantity starts from its own experiment's concentration: 1 from the problem for
  // "low", 3 from the initial values file for "2".
  EXPECT_EQ(set.extras[0].start, 1.0);
  EXPECT_EQ(set.extras[1].start, 3.0);
  EXPECT_EQ(set.extras[2].start, 2.0);  // the first experiment's value
  // Each pair is a species index and the index of the quantity that supplies its initial value. A
  // points to 2 here and to 3 in the second experiment, while B points to 4 in both.
  EXPECT_EQ(set.experiments[0].fitted_initial,
            (std::vector<std::pair<int, int>>{{species("A"), 2}, {species("B"), 4}}));
  EXPECT_EQ(set.experiments[1].fitted_initial,
            (std::vector<std::pair<int, int>>{{species("A"), 3}, {species("B"), 4}}));
  // One entry per quantity, k1 first. "bound A" names a species and so reaches both A@low and A@2.
  // Quantities without a bound line, k1 and B@shared, stay open on both sides, and "inf" in the
  // file is stored as HUGE_VAL.
  EXPECT_EQ(set.low, (std::vector<double>{-HUGE_VAL, 0, 0, 0, -HUGE_VAL, 1}));
  EXPECT_EQ(set.high, (std::vector<double>{HUGE_VAL, 10, HUGE_VAL, HUGE_VAL, HUGE_VAL, 5}));

  // signal = eps * C + 0.1 at C = 2, eps (quantity 5) = 3.
  const MeasuredColumn& signal = set.experiments[0].columns[1];
  std::vector<double> y(3, 0.0);
  y[static_cast<std::size_t>(species("C"))] = 2.0;
  // eps is 3 here, not its start value 2.5, so the result shows that the term reads the current
  // quantity: 3 * 2 + 0.1 = 6.1, where a value frozen at loading would give 5.1.
  const double k[] = {1, 0.5, 1, 3, 2, 3};
  EXPECT_DOUBLE_EQ(observable_value(signal.terms, y.data(), k), 6.1);
}

// Each table: the text of the observations file; the times, the values and weights per row of
// its columns, and the leading rows at the start time.
struct TableCase {
  const char* what;
  const char* text;
  std::vector<double> times;
  // A missing cell is stored as 0 and is told from a measured 0 only by its weight.
  std::vector<std::vector<double>> values;   // per column
  // Must have the same shape as values, because the test indexes both with one column number. A
  // missing cell has weight 0.
  std::vector<std::vector<double>> weights;  // per column
  // Counts only rows at the front whose time equals the problem's start time, which is 0 here.
  int start_rows;
};

TEST_F(ExperimentsTest, ReadsTheFormsOfObservationsTables) {
  const double nan_weight = 0.0;
  // Weights worked by hand: a sigma of 0.5 gives 1/0.5 = 2, and 4 gives 0.25. In the weights-row
  // case B has 3 and a sigma of 0.5, so 3/0.5 = 6, while A, with no sigma, keeps 2; the weights
  // row itself adds no time. With tabs, two in a row enclose an empty cell, whereas
  // blank-separated tables mark a missing value with nan or -.
  const std::vector<TableCase> cases = {
      {"comma-separated, a byte-order mark, CRLF, quoted names and a trailing missing cell",
       "\xEF\xBB\xBF\"time\",\"A\",B\r\n0,1,2\r\n1,0.5,\r\n", {0, 1}, {{1, 0.5}, {2, 0}},
       {{1, 1}, {1, nan_weight}}, 1},
      {"tab-separated with empty cells and a comment line", "Time\tA\tB\n# measured\n1\t\t3\n2\t4\t\n",
       {1, 2}, {{0, 4}, {3, 0}}, {{0, 1}, {1, 0}}, 0},
      {"blank-separated with nan and -", "TIME A B\n1 nan 3\n2 -  NaN\n3 5 6\n", {1, 2, 3},
       {{0, 0, 5}, {3, 0, 6}}, {{0, 0, 1}, {1, 0, 1}}, 0},
      {"sigma columns: weight 1/sigma, and none beside a missing value",
       "time;A;sigma(A);B;sd(B)\n1;1;0.5;2;4\n2;-;;3;0.25\n", {1, 2}, {{1, 0}, {2, 3}},
       {{2, 0}, {0.25, 4}}, 0},
      {"a weights row first, times against the sigma", "time,A,B,sigma(B)\nweight,2,3,\n1,1,1,0.5\n",
       {1}, {{1}, {1}}, {{2}, {6}}, 0},
      {"semicolons with a decimal exponent", "time;A;B\n1e-1;2.5e0;-1E-3\n", {0.1}, {{2.5}, {-1e-3}},
       {{1}, {1}}, 0},
  };
  for (const TableCase& c : cases) {
    const std::string obs = file("table.txt", c.text);
    int status = -1;
    const std::string out = load("experiment observations=" + obs + "\n", &status);
    ASSERT_EQ(status, 0) << c.what << ": " << out;
    const LoadedExperiment& e = experiment_set.experiments[0];
    EXPECT_EQ(e.times, c.times) << c.what;
    EXPECT_EQ(e.start_rows, c.start_rows) << c.what;
    // Stops the test on a wrong column count, since the loop below would otherwise index past the
    // expected vectors.
    ASSERT_EQ(e.columns.size(), c.values.size()) << c.what;
    for (std::size_t k = 0; k < e.columns.size(); ++k) {
      EXPECT_EQ(e.columns[k].values, c.values[k]) << c.what << ", column " << k;
      EXPECT_EQ(e.columns[k].row_weights, c.weights[k]) << c.what << ", column " << k;
    }
  }
}

// A combination in the header and in observable lines, against its value worked by hand at
// C = 2, A = 3, B = 5 (species order C, A, B) with the parameters eps = 4 and base = 0.5.
TEST_F(ExperimentsTest, CombinationsHaveTheirHandValues) {
  // Two of them step by step: -A + 3*(B - C) is -3 + 3*(5 - 2) = 6, and eps * (A + 2*B) + base is
  // 4 * (3 + 10) + 0.5 = 52.5. The second needs the parameter multiplied into each term inside the
  // parentheses.
  const struct {
    const char* expression;
    double value;
  } cases[] = {
      {"2*A + B", 11},          {"2 * A+B", 11},          {"0.5*C - B", -4},
      {"-A + 3*(B - C)", 6},    {"eps * (A + 2*B) + base", 52.5},
      {"eps*base*C", 4},        {"(A)", 3},               {"1e-1*B+base", 1.0},
  };
  const double y[] = {2, 3, 5};
  // With no fit-initial line the declared parameters follow k1 and k2 directly, in the order of
  // their lines: eps is quantity 2 and base is quantity 3.
  const double k[] = {1, 0.5, 4, 0.5};
  for (const auto& c : cases) {
    // The expression is itself the column header. Its blanks must not split the cell, because the
    // comma is the separator. The measured 1 plays no part, as only the column's terms are
    // evaluated.
    const std::string obs = file("obs.csv", std::string("time,") + c.expression + "\n1,1\n");
    int status = -1;
    // The parameter lines come after the experiment whose header uses them, and the names must
    // still resolve.
    const std::string out = load(
        "experiment observations=" + obs + "\nparameter eps 4\nparameter base 0.5\n", &status);
    ASSERT_EQ(status, 0) << c.expression << ": " << out;
    const MeasuredColumn& column = experiment_set.experiments[0].columns[0];
    EXPECT_DOUBLE_EQ(observable_value(column.terms, y, k), c.value) << c.expression;
  }
}

// The extension begins at the last dot of the file name, so "a.b.csv" becomes "a.b-x.csv". A dot
// in a directory, as in "run.d/results", does not count, and without an extension the name goes at
// the end.
TEST_F(ExperimentsTest, OutputNamesGoBeforeTheExtension) {
  EXPECT_EQ(experiment_output_name("results.txt", "low"), "results-low.txt");
  EXPECT_EQ(experiment_output_name("out/results", "low"), "out/results-low");
  EXPECT_EQ(experiment_output_name("run.d/results", "2"), "run.d/results-2");
  EXPECT_EQ(experiment_output_name("a.b.csv", "x"), "a.b-x.csv");
}

// Each refusal: the experiments file (FILE stands for the observations file, INIT for an
// initial values file), the observations and initial values texts, and what the message says.
TEST_F(ExperimentsTest, RefusesWithFileLineAndReason) {
  const struct {
    const char* experiments;
    const char* observations;
    const char* initial;
    const char* message;
  } cases[] = {
      {"experiment observations=FILE\nfit A\n", "time,A\n1,1\n", "",
       "experiments.txt: line 2: unknown directive fit"},
      {"experiment name=x\n", "", "", "line 1: the experiment names no observations file"},
      {"experiment observations=FILE colour=red\n", "", "", "line 1: unknown key colour"},
      {"experiment name=a observations=FILE\nexperiment name=a observations=FILE\n", "", "",
       "line 2: a second experiment named a (the first is on line 1)"},
      {"experiment name=../x observations=FILE\n", "", "", "line 1: the experiment name ../x"},
      {"# nothing\n", "", "", "experiments.txt: it names no experiment"},
      {"experiment observations=FILE\nbound k1 2 1\n", "", "",
       "line 2: the lower bound 2 is not below the upper bound 1"},
      {"experiment observations=FILE\nparameter k3 1\n", "", "", "line 2: the parameter name k3"},
      {"experiment observations=FILE\nfit-initial A high\n", "", "",
       "line 2: no experiment named high comes before this line"},
      {"experiment observations=nowhere.csv\n", "", "",
       "could not read observations file nowhere.csv: cannot be opened"},
      {"experiment observations=FILE\n", "time,A,X\n1,1,1\n", "",
       "obs.csv: line 1: column X: names no species of the mechanism"},
      {"experiment observations=FILE\n", "time,2*A + Q\n1,1\n", "",
       "Q is no species of the mechanism and no parameter"},
      {"experiment observations=FILE\nobservable s = A * B\n", "time,s\n1,1\n", "",
       "line 2: observable s: a product of two concentrations"},
      {"experiment observations=FILE\nobservable s = 2 * (A + B\n", "time,s\n1,1\n", "",
       "line 2: observable s: a ( without its )"},
      {"experiment observations=FILE\nbound k3 0 1\n", "time,A\n1,1\n", "",
       "line 2: k3 names no fitted quantity (k1 to k2"},
      {"experiment observations=FILE\nbound k1 2 3\n", "time,A\n1,1\n", "",
       "line 2: k1: the start value 1 lies outside the bounds [2, 3]"},
      {"experiment observations=FILE initial=INIT\n", "time,A\n1,1\n", "A 1\nQ 2\n",
       "init.txt: line 2: Q is not a species of the mechanism"},
      {"experiment observations=FILE initial=INIT\n", "time,A\n1,1\n", "A x\n",
       "init.txt: line 1: the concentration x is not a finite number"},
      {"experiment observations=FILE\n", "time,A\n1,1\n2,1e999\n", "",
       "obs.csv: line 3: the value 1e999 of A is not a finite number"},
      {"experiment observations=FILE\n", "time,A,sigma(A)\n1,1,0\n", "",
       "obs.csv: line 2: the sigma of A must be a positive finite number"},
      {"experiment observations=FILE\n", "time,A,sigma(A)\n1,1,\n", "",
       "line 2: the sigma of A must be a positive finite number beside its value, not an empty"},
      {"experiment observations=FILE\n", "time,A\n-1,1\n", "",
       "line 2: time -1 lies before the start time 0"},
      {"experiment observations=FILE\n", "time,A\n2,1\n\n1,1\n", "",
       "line 4: time 1 comes before the time of line 2"},
      {"experiment observations=FILE\n", "time,A,time\n1,1,1\n", "",
       "line 1: the header names two time columns"},
      {"experiment observations=FILE\n", "A,B\n1,1\n", "", "line 1: the header names no time"},
      {"experiment observations=FILE\n", "time A\n1 1 1\n", "",
       "line 2: the row has 3 cells, the header 2"},
      {"experiment observations=FILE\n", "time,A\n,1\n", "", "line 2: the time cell is empty"},
      {"experiment observations=FILE\n", "time,sigma(B)\n1,1\n", "",
       "line 1: sigma(B) is the sigma of B, which is no column of the header"},
  };
  for (const auto& c : cases) {
    std::string text = c.experiments;
    const std::string obs = file("obs.csv", c.observations);
    const std::string init = file("init.txt", c.initial);
    // Each pass searches from the start until no marker is left, so a line with two experiments
    // gets both paths. This ends only if the inserted path does not itself contain FILE; the
    // search is case-sensitive, so "File" in this test's name does no harm.
    for (std::size_t at; (at = text.find("FILE")) != std::string::npos;)
      text.replace(at, 4, obs);
    for (std::size_t at; (at = text.find("INIT")) != std::string::npos;)
      text.replace(at, 4, init);
    // Neither outcome of load, so a pass cannot come from a status that was never set.
    int status = -1;
    const std::string out = load(text, &status);
    EXPECT_EQ(status, 1) << c.experiments;
    // A substring search, because the path before the file name depends on where temporary files
    // are written.
    EXPECT_NE(out.find(c.message), std::string::npos) << "expected \"" << c.message << "\", got "
                                                      << out;
    // The first newline must also be the last character. Empty output would satisfy this alone, as
    // both sides become npos, but the message check above rejects it.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
  }
}

}  // namespace
