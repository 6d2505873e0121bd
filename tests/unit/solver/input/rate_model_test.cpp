// rate_model_test.cpp — the compiled rate constants of an extended mechanism: which reactions
// the model holds, that at the values as read it gives the reader's constants bit for bit, and
// that new adjustable constants, a new temperature and a new density give the formulas' values.
#include "solver/input/rate_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "solver/input/extended_mechanism.h"
#include "solver/input/fatal.h"
#include "solver/input/mechanism.h"
#include "solver/input/problem.h"
#include "solver/run/run_state.h"
#include "support/temp_file.h"

namespace {

constexpr double kRoundoff = 2.220446049250313e-16;
constexpr double kTightRel = 16 * kRoundoff;

// Reads content as the mechanism file into the run state; false when it is refused.
bool read_text(const std::string& content) {
  reset_run_state();
  problem.mechanism_file_name = write_temp_file(
      std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + ".mech",
      content);
  testing::internal::CaptureStdout();
  bool read = true;
  try {
    problem.reaction_list = read_any_mechanism();
    problem.reaction_count = list_count(problem.reaction_list);
  } catch (const FatalExit&) {
    read = false;
  }
  testing::internal::GetCapturedStdout();
  return read;
}

std::vector<Reaction*> reactions() {
  std::vector<Reaction*> out;
  for (ListNode* n = list_next(problem.reaction_list, nullptr); n != nullptr;
       n = list_next(problem.reaction_list, n))
    out.push_back(static_cast<Reaction*>(n->element));
  return out;
}

// Reaction 0 depends on both adjustable constants, 1 on T through a constant made of one,
// 2 on M, 3 on nothing, 4 is marked adjustable itself (the fit sets it): the model holds 0, 1, 2.
const char* const kMechanism =
    "#tarvo extended\n"
    "temperature = 300\n"
    "density = 2e19\n"
    "const A = 2 *\n"
    "const E = 600 *\n"
    "const B = 2 * A\n"
    "arr(A, E) X --> Y\n"
    "B*(T/300)^2 Y --> Z\n"
    "troe(1e-30, 1e-11, 0.6) Z --> X\n"
    "1e-3 X --> W\n"
    "arr(1, 100)* W --> X\n";

TEST(RateModel, AtTheValuesAsReadGivesTheReadersConstantsBitForBit) {
  ASSERT_TRUE(read_text(kMechanism));
  const RateModel model = build_rate_model();
  ASSERT_EQ(model.parameter_count(), 2);
  EXPECT_EQ(model.parameter_names, (std::vector<std::string>{"A", "E"}));
  EXPECT_EQ(model.parameter_lines, (std::vector<int>{4, 5}));
  std::vector<int> targets;
  for (const RateModel::Item& item : model.reactions)
    targets.push_back(item.target);
  EXPECT_EQ(targets, (std::vector<int>{0, 1, 2}));

  const std::vector<Reaction*> r = reactions();
  std::vector<double> constants(r.size(), -1.0);
  std::vector<double> slots, stack;
  evaluate_rate_model(model, model.parameter_starts.data(), 0.0, 0.0, &slots, &stack,
                      constants.data());
  for (const int i : targets)
    EXPECT_EQ(constants[static_cast<std::size_t>(i)], r[static_cast<std::size_t>(i)]->rate_constant)
        << "reaction " << i;
  EXPECT_EQ(constants[3], -1.0) << "a constant rate is not the model's";
  EXPECT_EQ(constants[4], -1.0) << "an adjustable rate constant is the fit's";
}

TEST(RateModel, NewConstantsTemperatureAndDensityGiveTheFormulas) {
  ASSERT_TRUE(read_text(kMechanism));
  const RateModel model = build_rate_model();
  const double a = 3.0, e = 700.0, t = 400.0, m = 5e19;
  const double parameters[] = {a, e};
  std::vector<double> constants(5, 0.0);
  std::vector<double> slots, stack;
  evaluate_rate_model(model, parameters, t, m, &slots, &stack, constants.data());
  const double k0m = 1e-30 * m;
  const double x = k0m / 1e-11;
  const double expected[] = {
      a * std::exp(-e / t),
      2 * a * (t / 300) * (t / 300),
      k0m / (1 + x) * std::pow(0.6, 1 / (1 + std::log10(x) * std::log10(x))),
  };
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(constants[static_cast<std::size_t>(i)], expected[i], kTightRel * expected[i])
        << "reaction " << i;

  // Into the records and the listed constants; only the temperature given, M stays as read.
  set_rate_model_records(model, parameters, t, 0.0);
  const std::vector<Reaction*> r = reactions();
  EXPECT_NEAR(r[0]->rate_constant, expected[0], kTightRel * expected[0]);
  const double k0m_read = 1e-30 * 2e19;
  const double x_read = k0m_read / 1e-11;
  const double troe_read =
      k0m_read / (1 + x_read) * std::pow(0.6, 1 / (1 + std::log10(x_read) * std::log10(x_read)));
  EXPECT_NEAR(r[2]->rate_constant, troe_read, kTightRel * troe_read);
  EXPECT_EQ(r[3]->rate_constant, 1e-3);
  EXPECT_EQ(mechanism_extras.constants[0].second, a);
  EXPECT_EQ(mechanism_extras.constants[1].second, e);
}

// The plain language has no model, and an experiment's own conditions are refused for it.
TEST(RateModel, PlainMechanismHasNoModel) {
  ASSERT_TRUE(read_text("1 X --> Y *\n"));
  EXPECT_TRUE(build_rate_model().reactions.empty());
  EXPECT_EQ(build_rate_model().parameter_count(), 0);
  EXPECT_NE(rate_model_condition_problem(true, false), "");
}

}  // namespace
