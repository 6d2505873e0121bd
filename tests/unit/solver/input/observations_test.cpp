// observations_test.cpp — the observations file reader: rows, fields, the header check, the
// order of the checks and the one-line messages of malformed files.
#include "solver/input/observations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "solver/input/fatal.h"
#include "solver/input/mechanism.h"
#include "solver/input/problem.h"
#include "solver/run/run_state.h"

namespace {

// A mechanism with the species A, B and C, and observation files written into a scratch folder.
class ObservationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_run_state();
    add_reaction("1.0 A + B --> C");
    problem.species_list = build_species_list(problem.reaction_list);
    path_ = ::testing::TempDir() + "tarvo_obs_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
  }
  void TearDown() override {
    reset_run_state();
    std::remove(path_.c_str());
  }

  void add_reaction(const char* line) {
    ASSERT_EQ(list_append(&problem.reaction_list, parse_reaction(line)), 0);
  }
  void rebuild_species() {
    list_destroy(&problem.species_list, species_release);
    problem.species_list = build_species_list(problem.reaction_list);
  }

  void write(const std::string& text) {
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }

  // Reads path_ and returns its standard output; *status is the result, or the exit status of
  // a FatalExit (as 100 + status, to tell the two apart).
  std::string read(int* status) {
    ::testing::internal::CaptureStdout();
    try {
      *status = read_observations(path_.c_str());
    } catch (const FatalExit& fatal) {
      *status = 100 + fatal.status;
    }
    return ::testing::internal::GetCapturedStdout();
  }

  static std::vector<const ObservationColumn*> columns() {
    std::vector<const ObservationColumn*> out;
    for (ListNode* node = list_next(observation_columns, nullptr); node != nullptr;
         node = list_next(observation_columns, node)) {
      out.push_back(static_cast<const ObservationColumn*>(node->element));
    }
    return out;
  }

  std::string path_;
};

// The main path: columns in header order, weights from line 2, values row by row.
TEST_F(ObservationsTest, ReadsHeaderWeightsAndRows) {
  write("TIME A B\n1 2 0.5\n0.5 0.1 0.2\n1 0.3 0.4\n2 0.5 0.6\n");
  int status = -1;
  EXPECT_EQ(read(&status), "");
  ASSERT_EQ(status, 0);
  EXPECT_EQ(problem.observation_count, 3);
  const auto cols = columns();
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_EQ(cols[0]->name, "TIME");
  EXPECT_EQ(cols[1]->name, "A");
  EXPECT_EQ(cols[2]->name, "B");
  EXPECT_EQ(cols[1]->weight, 2.0);
  EXPECT_EQ(cols[2]->weight, 0.5);
  EXPECT_EQ(cols[0]->values, (std::vector<double>{0.5, 1.0, 2.0}));
  EXPECT_EQ(cols[1]->values, (std::vector<double>{0.1, 0.3, 0.5}));
  EXPECT_EQ(cols[2]->values, (std::vector<double>{0.2, 0.4, 0.6}));
}

// A wide header with every name repeated many times: one column per name, in header order, each
// with the weight and values of its own position in the records.
TEST_F(ObservationsTest, WideHeaderKeepsHeaderOrder) {
  const char* const names[] = {"A", "time", "C", "B", "A", "TIME", "B", "Time", "C", "C"};
  std::vector<std::string> expected;
  std::string header, weights, row;
  for (int k = 0; k < 600; k++) {
    const std::string name = names[(k * 7 + k / 10) % 10];
    expected.push_back(name == "time" || name == "Time" ? "TIME" : name);
    header += (k > 0 ? "\t" : "") + name;
    weights += " " + std::to_string(k);
    row += " " + std::to_string(k + 1000);
  }
  write(header + "\n" + weights + "\n" + row + "\n");
  int status = -1;
  EXPECT_EQ(read(&status), "");
  ASSERT_EQ(status, 0);
  const auto cols = columns();
  ASSERT_EQ(cols.size(), expected.size());
  for (std::size_t k = 0; k < cols.size(); k++) {
    EXPECT_EQ(cols[k]->name, expected[k]) << "column " << k;
    EXPECT_EQ(cols[k]->weight, static_cast<double>(k)) << "column " << k;
    EXPECT_EQ(cols[k]->values, (std::vector<double>{static_cast<double>(k + 1000)}));
  }
}

// Row counting, separators and the number stream on well-formed files.
TEST_F(ObservationsTest, RowsAreTheNonBlankLinesAfterTheWeights) {
  struct Case {
    const char* why;
    const char* text;
    int rows;
    const char* column;          // a column to check
    std::vector<double> values;  // its values
    double weight;               // its weight
  };
  const std::vector<Case> cases = {
      {"a last row without a line end counts", "TIME A\n1 1\n1 2\n2 3", 2, "A", {2, 3}, 1},
      {"trailing empty and blank lines add no row", "TIME A\n1 1\n1 2\n\n \t\n", 1, "A", {2}, 1},
      {"a blank line between rows is skipped", "TIME A\n1 1\n1 2\n\n2 3\n", 2, "A", {2, 3}, 1},
      {"header and weights only", "TIME A\n1 4\n", 0, "A", {}, 4},
      {"header and weights only, no final line end", "TIME A\n1 4", 0, "A", {}, 4},
      {"no time column is fine without rows", "A B\n3 4\n", 0, "B", {}, 4},
      {"tabs separate names and fields; time becomes TIME",
       "time\tA\n1\t0\n1\t5\n",
       1,
       "TIME",
       {1},
       1},
      {"Time is a time label too", "Time A\n1 1\n7 5\n", 1, "TIME", {7}, 1},
      {"fewer names than fields: records are F numbers long",
       "TIME A\n1 1 9\n1 2 9\n",
       1,
       "A",
       {2},
       1},
      {"CRLF line ends and a byte-order mark",
       "\xEF\xBB\xBFTIME A\r\n1 1\r\n1 2\r\n2 3\r\n",
       2,
       "A",
       {2, 3},
       1},
      {"a last CR without a line end", "TIME A\r\n1 1\r\n1 2\r", 1, "A", {2}, 1},
      {"commas and semicolons separate numbers",
       "TIME A B\n1;1;1\n1,2,3\n2 ; 4 , 5\n",
       2,
       "B",
       {3, 5},
       1},
      {"equal times are in order", "TIME A\n1 1\n1 2\n1 3\n", 2, "TIME", {1, 1}, 1},
      {"only the first time column is checked",
       "TIME time A\n1 1 1\n1 9 2\n2 0 3\n",
       2,
       "A",
       {2, 3},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    write(c.text);
    int status = -1;
    EXPECT_EQ(read(&status), "");
    ASSERT_EQ(status, 0);
    EXPECT_EQ(problem.observation_count, c.rows);
    const ObservationColumn* found = nullptr;
    for (const ObservationColumn* col : columns()) {
      if (col->name == c.column && found == nullptr) {
        found = col;
      }
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->values, c.values);
    EXPECT_EQ(found->weight, c.weight);
  }
}

// Malformed files: the message on standard output (none for an unknown name) and exit 1, with
// the checks in their fixed order.
TEST_F(ObservationsTest, MalformedFilesEndTheRunWithOneLine) {
  const std::string prefix = " could not read observations file " + path_ + ": ";
  struct Case {
    const char* why;
    const char* text;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"empty file", "", prefix + "the file is empty\n"},
      {"unknown name: silent on standard output", "TIME A D\n1 1 1\n", ""},
      {"names are case-sensitive", "TIME a\n1 1\n", ""},
      {"an unknown name is checked before the time column", "A X\n1 1\n1 2\n", ""},
      {"rows without a time column", "A B\n1 1\n1 2\n",
       prefix + "the header names no time column (TIME, time or Time)\n"},
      {"a value that is not a number", "TIME A\n1 1\n1 2\n2 x\n",
       prefix + "line 4 holds a value that is not a number\n"},
      {"a weight that is not a number", "TIME A\n1 -\n",
       prefix + "line 2 holds a value that is not a number\n"},
      {"a short weights line, also without rows", "TIME A\n1\n",
       prefix + "line 2 has 1 numbers, 2 needed\n"},
      {"no weights line", "TIME A\n", prefix + "line 2 has 0 numbers, 2 needed\n"},
      {"a short row", "TIME A B\n1 1 1\n1 2 3\n2 4\n3 5 6\n",
       prefix + "line 4 has 2 numbers, 3 needed\n"},
      {"inf as a value", "TIME A\n1 1\n1 inf\n",
       prefix + "line 3 holds a value that is not a finite number\n"},
      {"nan as a weight", "TIME A\n1 nan\n1 2\n",
       prefix + "line 2 holds a value that is not a finite number\n"},
      {"-inf as a time", "TIME A\n1 1\n1 2\n-inf 3\n",
       prefix + "line 4 holds a value that is not a finite number\n"},
      {"1e999 in a column no name covers", "TIME A\n1 1 1\n1 2 1e999\n",
       prefix + "line 3 holds a value that is not a finite number\n"},
      {"a number that cannot be read comes first in stream order", "TIME A\n1 1\nx inf\n",
       prefix + "line 3 holds a value that is not a number\n"},
      {"a time at the start time", "TIME A\n1 1\n0 2\n1 3\n",
       prefix + "line 3: time 0 is not after the start time 0\n"},
      {"a time before the start time", "TIME A\n1 1\n\n-1 2\n",
       prefix + "line 4: time -1 is not after the start time 0\n"},
      {"the first time is checked before the order", "A TIME\n1 1\n2 0\n3 -1\n",
       prefix + "line 3: time 0 is not after the start time 0\n"},
      {"decreasing times", "TIME A\n1 1\n1 2\n3 3\n\n2 4\n",
       prefix + "line 6: time 2 comes before the time of line 4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    write(c.text);
    int status = -1;
    EXPECT_EQ(read(&status), c.out);
    EXPECT_EQ(status, 101);
  }
}

// The first time must lie after the start time by more than the integrator's margin
// 2 u max(|start|, |t1|): from start 1, the next double above 1 is too close, 1 + 8u is not.
TEST_F(ObservationsTest, FirstTimeMarginIsTheIntegrators) {
  problem.start_time = 1.0;
  const double u = 2.220446049250313e-16;
  char text[128];
  std::snprintf(text, sizeof text, "TIME A\n1 1\n%.17g 2\n", 1.0 + 2 * u);
  write(text);
  int status = -1;
  EXPECT_EQ(read(&status), " could not read observations file " + path_ +
                               ": line 3: time 1 is not after the start time 1\n");
  EXPECT_EQ(status, 101);
  std::snprintf(text, sizeof text, "TIME A\n1 1\n%.17g 2\n", 1.0 + 8 * u);
  write(text);
  EXPECT_EQ(read(&status), "");
  EXPECT_EQ(status, 0);
  problem.start_time = 0.0;
}

// A name made only of field separators other than blank and tab is one more name than fields.
TEST_F(ObservationsTest, MoreNamesThanFieldsIsRejected) {
  add_reaction("1.0 , --> A");
  rebuild_species();
  write("TIME , A\n1 1\n1 2\n");
  int status = -1;
  EXPECT_EQ(read(&status), " could not read observations file " + path_ +
                               ": the header names 3 columns, but no line holds more than 2 "
                               "fields\n");
  EXPECT_EQ(status, 101);
}

// A file that cannot be opened is reported by the reader, which returns 1; a directory opens
// and holds nothing, so it is an empty file.
TEST_F(ObservationsTest, UnopenableFileAndDirectory) {
  const std::string missing = ::testing::TempDir() + "tarvo_no_such_observations.txt";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(read_observations(missing.c_str()), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), " could not open " + missing + "\n");
  EXPECT_EQ(problem.observation_count, 0);
  EXPECT_EQ(observation_columns, nullptr);

  const std::string folder = ::testing::TempDir() + "tarvo_obs_folder";
  ::mkdir(folder.c_str(), 0700);
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(read_observations(folder.c_str()), FatalExit);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            " could not read observations file " + folder + ": the file is empty\n");
  ::rmdir(folder.c_str());
}

// Several reads in one process: each read and each reset starts from nothing.
TEST_F(ObservationsTest, StateIsResetBetweenReads) {
  write("TIME A B C\n1 1 1 1\n1 2 3 4\n");
  int status = -1;
  read(&status);
  ASSERT_EQ(columns().size(), 4u);
  write("TIME C\n1 3\n");
  read(&status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(columns().size(), 2u);
  EXPECT_EQ(problem.observation_count, 0);
  reset_run_state();
  EXPECT_EQ(observation_columns, nullptr);
  EXPECT_EQ(problem.observation_count, 0);
}

// The measuring pass: lines (a last line without a line end counts) and field counts.
TEST_F(ObservationsTest, ScanTextShapeCountsLinesAndFields) {
  write("a b,c\n\nd;e\tf g\r\nh");
  TextShape shape;
  ASSERT_TRUE(scan_text_shape(path_.c_str(), &shape));
  EXPECT_EQ(shape.line_count, 4);
  EXPECT_EQ(shape.field_counts, (std::vector<int>{3, 0, 4, 1}));
  EXPECT_EQ(shape.largest_field_count, 4);
  EXPECT_EQ(shape.smallest_field_count, 0);
  EXPECT_FALSE(scan_text_shape((path_ + ".missing").c_str(), &shape));
  EXPECT_EQ(shape.line_count, -1);
}

}  // namespace
