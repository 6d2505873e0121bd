// extended_mechanism_test.cpp — the extended mechanism reader: what its lines become, the
// refusals of malformed constructs (file, line and reason), the rate expressions, and the
// choice between the two readers by the marker line.
#include "solver/input/extended_mechanism.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "solver/input/fatal.h"
#include "solver/input/mechanism.h"
#include "solver/input/problem.h"
#include "solver/input/rate_expression.h"
#include "solver/run/run_state.h"
#include "support/temp_file.h"

namespace {

// The spacing of doubles at 1, which is 2 to the power -52.
constexpr double kRoundoff = 2.220446049250313e-16;
// About 3.6e-15 relative. It leaves room for the last bits of exp and pow, which may differ
// between math libraries; values read directly from the text are compared exactly.
constexpr double kTightRel = 16 * kRoundoff;

// The output is filled in for a refused reading too, where it holds the message.
struct ReadResult {
  bool refused = false;
  std::string output;  // standard output of the reading
};

// Reads content as the mechanism file with read_any_mechanism into the run state.
ReadResult read_text(const std::string& content) {
  // Each reading starts from an empty run state, which lets one test read many files in a loop.
  // Conditions set with parse_condition_option outlive this reset, and the test of those options
  // depends on that.
  reset_run_state();
  problem.mechanism_file_name = write_temp_file(
      std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + ".mech",
      content);
  ReadResult result;
  testing::internal::CaptureStdout();
  try {
    // Assigned only when the reader returns. After a refusal the list stays as the reset left it,
    // null, and the table of refusals checks that.
    problem.reaction_list = read_any_mechanism();
  } catch (const FatalExit& fatal) {
    // Checked here once, so each refused reading in these tests has its exit status verified.
    EXPECT_EQ(fatal.status, 1);
    result.refused = true;
  }
  result.output = testing::internal::GetCapturedStdout();
  return result;
}

// Works only on lists whose elements are C strings, since the element is cast without a check. A
// null node asks list_next for the first one. The names are copied, so the result does not depend
// on the list.
std::vector<std::string> names(List list) {
  std::vector<std::string> out;
  for (ListNode* n = list_next(list, nullptr); n != nullptr; n = list_next(list, n))
    out.emplace_back(static_cast<const char*>(n->element));
  return out;
}

// Returns borrowed pointers into problem.reaction_list, not copies, so tests reset the run state
// only after their last look at them.
std::vector<const Reaction*> reactions() {
  std::vector<const Reaction*> out;
  for (ListNode* n = list_next(problem.reaction_list, nullptr); n != nullptr;
       n = list_next(problem.reaction_list, n))
    out.push_back(static_cast<const Reaction*>(n->element));
  return out;
}

// A line of each kind and the records it gives: coefficients as repeated entries or product
// coefficients (stored in reverse text order like the names), fixed factors, sums, the two
// directions of a reversible line with their own adjustable marks, expressions of T, M and
// constants, comments echoed.
TEST(ExtendedMechanism, LinesBecomeReactionsWithTheirTerms) {
  const ReadResult read = read_text(
      "#tarvo extended\n"
      "# a title\n"
      "\n"
      "temperature = 250\n"
      "density = 2e19\n"
      "const E = 500\n"
      "const A0 = 2 * 1.5e-12\n"
      "fixed O2 = 0.21 * M\n"
      "sum RO2 = P + Q\n"
      "A0*exp(-E/T)  2 A + O2 --> 0.35 B + 2 C + -1 PAR *\n"
      "1e-3* 2e-4  A + B <=> 2 C\n"
      "arr(1e-11, 250, 2) P + RO2 --> Q\n"
      "(1 + 1) Q --> P\n");
  ASSERT_FALSE(read.refused) << read.output;
  // The comment and the blank line are echoed behind "::". The marker, the declarations and the
  // reactions print nothing.
  EXPECT_EQ(read.output, "::# a title\n::\n");
  EXPECT_EQ(problem.mechanism_title, "a title");
  const std::vector<const Reaction*> r = reactions();
  // Four reaction lines give five records, because the reversible line becomes a forward and a
  // backward reaction, in that order.
  ASSERT_EQ(r.size(), 5u);

  // A0 is 2 * 1.5e-12 = 3e-12 and E/T is 500/250 = 2, so constants and the temperature must be
  // defined before the line that uses them.
  EXPECT_NEAR(r[0]->rate_constant, 3e-12 * std::exp(-2.0), kTightRel * 3e-12);
  // O2 is missing on purpose: a fixed species is no reactant but goes into the fixed factor below.
  EXPECT_EQ(names(r[0]->reactants), (std::vector<std::string>{"A", "A"}));
  EXPECT_EQ(names(r[0]->products), (std::vector<std::string>{"PAR", "C", "B"}));
  ASSERT_NE(r[0]->terms, nullptr);
  // Runs parallel to the product names above: -1 for PAR, 2 for C, 0.35 for B. A change in the
  // order of one must be made in the other.
  EXPECT_EQ(r[0]->terms->product_coefficients, (std::vector<double>{-1.0, 2.0, 0.35}));
  EXPECT_EQ(r[0]->terms->fixed_factor, 0.21 * 2e19);
  // Adjustable constants are numbered from 1 in file order, and 0 means not adjustable.
  EXPECT_EQ(r[0]->adjustable_index, 1);

  EXPECT_EQ(r[1]->rate_constant, 1e-3);
  EXPECT_EQ(names(r[1]->reactants), (std::vector<std::string>{"B", "A"}));
  // The same "2 C" is stored in two ways. As a product it is one name with the coefficient 2, as
  // the reactant of the backward reaction it is two entries.
  EXPECT_EQ(names(r[1]->products), (std::vector<std::string>{"C"}));
  EXPECT_EQ(r[1]->terms->product_coefficients, (std::vector<double>{2.0}));
  // The star stands right after 1e-3, so it marks the forward constant alone; the backward one
  // keeps 0.
  EXPECT_EQ(r[1]->adjustable_index, 2);
  EXPECT_EQ(r[2]->rate_constant, 2e-4);
  EXPECT_EQ(names(r[2]->reactants), (std::vector<std::string>{"C", "C"}));
  EXPECT_EQ(names(r[2]->products), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(r[2]->adjustable_index, 0);
  EXPECT_EQ(r[1]->terms->direction, 1);
  EXPECT_EQ(r[2]->terms->direction, 2);

  // arr(A, C, n) = A (T/300)^n exp(-C/T) at T = 250.
  const double arr = 1e-11 * std::pow(250.0 / 300.0, 2.0) * std::exp(-1.0);
  EXPECT_NEAR(r[3]->rate_constant, arr, kTightRel * arr);
  EXPECT_EQ(names(r[3]->reactants), (std::vector<std::string>{"P"}));
  // RO2 is not among the reactants either. The entry is an index into mechanism_extras.sums, where
  // RO2 is the first and only sum.
  EXPECT_EQ(r[3]->terms->sums, (std::vector<int>{0}));
  // A parenthesised rate constant may contain blanks and is still read as one expression.
  EXPECT_EQ(r[4]->rate_constant, 2.0);
  EXPECT_EQ(problem.adjustable_count, 2);

  ASSERT_EQ(mechanism_extras.fixed.size(), 1u);
  EXPECT_EQ(mechanism_extras.fixed[0].name, "O2");
  ASSERT_EQ(mechanism_extras.sums.size(), 1u);
  EXPECT_EQ(mechanism_extras.sums[0].members, (std::vector<std::string>{"P", "Q"}));
  reset_run_state();
}

// A file without the marker goes to the plain reader untouched: its "2 A" is a species named 2,
// its "<=>" line a comment, and no reaction carries terms.
TEST(ExtendedMechanism, WithoutTheMarkerThePlainReaderReadsTheFile) {
  // The blank after # is what keeps the first line from being the marker, so it is echoed as an
  // ordinary comment. In "1 2 A" the 1 is the rate constant and 2 and A are both reactants, listed
  // in reverse text order.
  const ReadResult read = read_text("# tarvo extended\n1 2 A --> B\n1 A <=> B\n");
  ASSERT_FALSE(read.refused);
  EXPECT_EQ(read.output, "::# tarvo extended\n::1 A <=> B\n");
  const std::vector<const Reaction*> r = reactions();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(names(r[0]->reactants), (std::vector<std::string>{"A", "2"}));
  EXPECT_EQ(r[0]->terms, nullptr);
  EXPECT_FALSE(mechanism_extras.extended);
  reset_run_state();
}

// --temperature= and --density= take the place of the file's lines.
TEST(ExtendedMechanism, CommandLineConditionsOverrideTheFile) {
  // The result is 1 for an accepted option, -1 for a condition with an unusable value and 0 for an
  // option that is not a condition.
  ASSERT_EQ(parse_condition_option("--temperature=400"), 1);
  ASSERT_EQ(parse_condition_option("--density=1e18"), 1);
  testing::internal::CaptureStderr();
  // A negative value, trailing characters and infinity are refused. None of them may disturb the
  // values accepted before, since the reading below still expects 400 and 1e18.
  EXPECT_EQ(parse_condition_option("--temperature=-3"), -1);
  EXPECT_EQ(parse_condition_option("--density=1e18x"), -1);
  EXPECT_EQ(parse_condition_option("--density=inf"), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(parse_condition_option("--threads=2"), 0);
  const ReadResult read =
      read_text("#tarvo extended\ntemperature = 300\ndensity = 5\n(T + M/1e18) A --> B\n");
  // Cleared by hand because read_text's reset leaves these conditions in place, and before the
  // assertion so that a failure cannot carry them into later tests.
  mechanism_conditions = MechanismConditions{};
  ASSERT_FALSE(read.refused) << read.output;
  // 400 + 1e18/1e18 = 401. With the file's own 300 and 5 the result would be 300.
  EXPECT_EQ(reactions()[0]->rate_constant, 401.0);
  EXPECT_EQ(mechanism_extras.temperature, 400.0);
  reset_run_state();
}

// Every malformed construct is refused with the file, its line and the reason, exit status 1.
TEST(ExtendedMechanism, MalformedConstructsAreRefusedWithLineAndReason) {
  struct Case {
    const char* body;  // after the marker line
    int line;
    const char* reason;
  };
  const Case cases[] = {
      {"1 A --> 0.5 B\n2 0.5 A --> B\n", 3,
       "the reactant coefficient 0.5 of A is not a whole number from 1 to 1000"},
      {"1 -1 A --> B\n", 2,
       "the reactant coefficient -1 of A is not a whole number from 1 to 1000"},
      {"foo(2) A --> B\n", 2, "the rate constant foo(2): unknown function foo"},
      {"k A --> B\n", 2, "the rate constant k: k is not defined"},
      {"arr(1, 2) A --> B\n", 2,
       "the rate constant arr(1, 2): the temperature T is not defined: write \"temperature = "
       "...\" before this line or give --temperature="},
      {"exp(1,2) A --> B\n", 2, "the rate constant exp(1,2): exp takes 1 arguments, not 2"},
      {"1/0 A --> B\n", 2, "the rate constant 1/0 is inf, not a finite number"},
      {"1e-3 A <=> B\n", 2,
       "a reversible reaction needs a forward and a backward rate constant before its reactants "
       "(kf kr A + B <=> C); A is not a rate constant: A is not defined"},
      {"1 2 * A <=> B\n", 2,
       "on a reversible line mark a constant adjustable with * right after it (1e-3* 2e-4 A <=> "
       "B)"},
      {"1 2 0.5 A <=> B\n", 2,
       "the reactant coefficient 0.5 of A is not a whole number from 1 to 1000"},
      {"sum S = X + Y\n1 A + S --> B\n", 2,
       "the sum S names X, which is no species of the mechanism"},
      {"sum S =\n", 2, "the sum S names no species"},
      {"sum S = A\n1 A --> S\n", 3, "S is a sum of species and cannot be formed"},
      {"sum S = A\n1 2 S --> B\n", 3,
       "the sum S takes no coefficient: it is a rate factor, not consumed"},
      {"fixed O2 = 5\n1 O --> O2\n", 3,
       "the fixed species O2 is formed by this reaction; a fixed species can only be consumed, "
       "or stand on both sides as much"},
      {"1 A --> B\nfixed A = 2\n", 3,
       "A is used as a species on line 2, before it is declared a fixed species here; declare "
       "it before its first use"},
      {"fixed O2 = 1\nfixed O2 = 2\n", 3, "O2 is declared twice (it is already a fixed species)"},
      {"const k = 1\nconst k = 2\n", 3, "the constant k is defined twice"},
      {"const T = 300\n", 2,
       "the constant name T is not usable: a name of letters, digits and _ that is not T, M or a "
       "function name is needed"},
      {"1 A --> 2\n", 2, "the coefficient 2 is not followed by a name"},
      {"1 A --> B --> C\n", 2, "a reaction has one arrow, --> or <=>; this line has 2"},
      {"1 A-->B\n", 2, "write the arrow with blanks around it"},
      {"1 A --> 0 B\n", 2, "the product coefficient of B is 0"},
      {"title without a hash\n", 2,
       "this line is no reaction (no --> or <=>), declaration (const, fixed, sum, temperature, "
       "density) or comment (a line beginning with #)"},
      {"temperature = -5\n", 2, "the temperature -5 is not above 0"},
      {"(1 + A --> B\n", 2, "the parentheses of this line do not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const ReadResult read = read_text(std::string("#tarvo extended\n") + c.body);
    EXPECT_TRUE(read.refused);
    const std::string expected = " could not use mechanism file " + problem.mechanism_file_name +
                                 ": line " + std::to_string(c.line) + ": " + c.reason + "\n";
    // The whole output is compared, so a refusal must print this one line and nothing before or
    // after it.
    EXPECT_EQ(read.output, expected);
    EXPECT_EQ(problem.reaction_list, nullptr);
  }
  reset_run_state();
}

// The expression grammar: precedence, right-associative powers, unary minus below the power,
// the functions, and the errors.
TEST(RateExpression, ValuesAndErrors) {
  // Returns true and sets the value for a known name; false leads to the "is not defined" error.
  // Inside this test the variable hides the function names() above.
  const ExpressionNameLookup names = [](const std::string& name, double* value, std::string*) {
    // At 300 the factor (T/300)^n of arr is 1 for each n, so arr(2, 0, -1) is simply 2 and arr(2,
    // 300) is 2 exp(-1).
    if (name == "T") {
      *value = 300.0;
      return true;
    }
    if (name == "M") {
      *value = 1e19;
      return true;
    }
    return false;
  };
  // troe with k0 = 1e-30, ki = 1e-11, Fc = 0.6 at M = 1e19: x = 1, so k = k0 M / 2 * 0.6.
  const struct {
    const char* text;
    double value;
  } values[] = {
      {"1 + 2 * 3", 7.0},
      {"2^3^2", 512.0},
      {"-2^2", -4.0},
      {"(1 + 2) * 3 - 4 / 8", 8.5},
      {"1.5e-3*2", 3e-3},
      {"sqrt(16) + log(exp(2)) + log10(1000)", 9.0},
      {"arr(2, 300)", 2.0 * std::exp(-1.0)},
      {"arr(2, 0, -1)", 2.0},
      {"troe(1e-30, 1e-11, 0.6)", 1e-30 * 1e19 / 2 * 0.6},
      {"troe(1e-30, 1e-11, 0.6, 0.8)", 1e-30 * 1e19 / 2 * 0.6},
      {"T/M*1e19", 300.0},
  };
  for (const auto& v : values) {
    double value = 0.0;
    std::string error;
    ASSERT_TRUE(evaluate_rate_expression(v.text, names, &value, &error)) << v.text << ": " << error;
    // The tolerance takes the absolute value because an expected -4 would otherwise make it
    // negative and fail each comparison.
    EXPECT_NEAR(value, v.value, kTightRel * std::fabs(v.value)) << v.text;
  }
  // A complete expression followed by more text, as in "2 3", is an error and not a value of 2.
  // Empty text and a missing operand give the same message.
  const struct {
    const char* text;
    const char* error;
  } errors[] = {
      {"", "the expression ends where a number or name is wanted"},
      {"2 +", "the expression ends where a number or name is wanted"},
      {"x * 2", "x is not defined"},
      {"2 3", "unexpected \"3\""},
      {"sin(1)", "unknown function sin"},
      {"arr(1)", "arr takes 2 or 3 arguments, not 1"},
      {"(2", "a \")\" is missing before the end"},
  };
  for (const auto& e : errors) {
    double value = 0.0;
    std::string error;
    EXPECT_FALSE(evaluate_rate_expression(e.text, names, &value, &error)) << e.text;
    EXPECT_EQ(error, e.error) << e.text;
  }
}

}  // namespace
