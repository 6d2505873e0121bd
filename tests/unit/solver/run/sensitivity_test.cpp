// sensitivity_test.cpp — the mechanism's sensitivities to its rate constants: d f / d k by hand,
// agreement of the integrated sensitivities with central differences of the state on the
// reference problems (every linear solver the program offers for them), and the normalised
// coefficients, their CSV table and ranked summary on a small network with closed forms.
#include "solver/run/sensitivity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "solver/input/initial_values.h"
#include "solver/input/mechanism.h"
#include "solver/input/parameters.h"
#include "solver/input/problem.h"
#include "solver/kinetics/kinetics.h"
#include "solver/kinetics/kinetics_jacobian.h"
#include "solver/run/run_state.h"
#include "solver/run/simulation.h"
#include "support/mechanism_fixture.h"
#include "support/reference_problem.h"
#include "zarn/sens/zarnsens.h"
#include "zarn/zarn.h"

namespace {

// d f / d k of A + A + B --> C + A is the reactant product [A]^2 [B] times the net entry counts
// (A: 1 - 2, B: -1, C: +1); a reaction that leaves its reactant as it was adds nothing.
TEST(RateConstantDerivative, ProductOfReactantsTimesNetCounts) {
  load_mechanism_to_integrate({"2.0 A + A + B --> C + A", "3.0 B + C --> C + B"},
                              {{"A", 3.0}, {"B", 5.0}, {"C", 7.0}});
  std::vector<double> by_name[2];
  for (int r = 0; r < 2; r++) {
    Vector* y = VecCreate(problem.species_count, nullptr);
    Vector* out = VecCreate(problem.species_count, nullptr);
    int i = 0;
    for (ListNode* node = list_next(problem.species_list, nullptr); node != nullptr;
         node = list_next(problem.species_list, node)) {
      y->data[i++] = static_cast<Species*>(node->element)->concentration;
    }
    VecFill(1.0, out);
    kinetics_add_rate_constant_derivative(r, y, 2.0, out);
    for (const char* name : {"A", "B", "C"})
      by_name[r].push_back(out->data[species_index_of(problem.species_list, name) - 1]);
    VecDestroy(y);
    VecDestroy(out);
  }
  const double product = 3.0 * 3.0 * 5.0;
  EXPECT_EQ(by_name[0],
            (std::vector<double>{1.0 - 2.0 * product, 1.0 - 2.0 * product, 1.0 + 2.0 * product}));
  EXPECT_EQ(by_name[1], (std::vector<double>{1.0, 1.0, 1.0}));
}

// Reads a reference problem of bench/problems into the run state, compiled, with tight
// tolerances: reltol 1e-10 and the problem's absolute tolerances divided by 1e4.
void load_reference_problem(const std::string& name) {
  testing::internal::CaptureStdout();
  read_reference_problem(std::string(TARVO_SOURCE_DIR) + "/bench/problems/" + name + "/");
  testing::internal::GetCapturedStdout();
  problem.reltol = 1e-10;
  VecMulScalar(1e-4, problem.abstol, problem.abstol);
}

// The state at t_end for the given rate constants (plain integration), or with sensitivities to
// the reactions `params` in *sens (species-major: sens[i * params + j]).
std::vector<double> integrate(const std::vector<double>& constants, double t_end,
                              const std::vector<int>& params, std::vector<double>* sens) {
  KineticsContext context;
  kinetics_context_init(&context, false);
  context.rate_constants = constants;
  const int n = problem.species_count;
  Vector* y = VecCreate(n, nullptr);
  int i = 0;
  for (ListNode* node = list_next(problem.species_list, nullptr); node != nullptr;
       node = list_next(problem.species_list, node)) {
    y->data[i++] = static_cast<Species*>(node->element)->initial_concentration;
  }
  int iopt[kOptionCount] = {};
  double ropt[kOptionCount] = {};
  iopt[STEP_LIMIT] = 1000000;
  void* mem =
      create_kinetics_integrator(0.0, y, &context, IntegratorChannel{iopt, ropt, nullptr, nullptr});
  KineticsSensitivities data;
  data.context = &context;
  data.reactions = params;
  SensitivityVectors yS(static_cast<int>(params.size()), n);
  if (sens != nullptr) {
    EXPECT_EQ(attach_rate_constant_sensitivities(mem, &data, &yS, SENS_ERRCON_FULL), 0);
  }
  double t = 0.0;
  EXPECT_EQ(Zarn(mem, t_end, y, &t, NORMAL), RESULT_OK);
  if (sens != nullptr) {
    EXPECT_EQ(ZarnSensGet(mem, t, yS.data()), SENS_OK);
    sens->clear();
    for (int k = 0; k < n; k++)
      for (std::size_t j = 0; j < params.size(); j++)
        sens->push_back(yS[j]->data[k]);
  }
  std::vector<double> out(y->data, y->data + n);
  ZarnRelease(mem);
  VecDestroy(y);
  return out;
}

struct Reference {
  const char* problem;  // bench/problems name, or "" for the reversible network below
  LinearSolverKind solver;
  double t_end;
  std::vector<int> params;  // reactions whose constants are differentiated
};

// The right-hand sides in lanes are, lane for lane, those of one parameter at a time, bit for bit:
// every lane count up to SENS_LANES, in the narrowest lanes that hold it and in wider ones.
TEST(KineticsSensitivities, LanesGiveTheBitsOfOneParameterAtATime) {
  load_reference_problem("pollu");
  KineticsContext context;
  kinetics_context_init(&context, false);
  const int n = problem.species_count;
  KineticsSensitivities sens;
  sens.context = &context;
  for (int r = 0; r < SENS_LANES; r++)
    sens.reactions.push_back((7 * r + 3) % problem.reaction_count);
  kinetics_prepare_sensitivities(&sens);
  ASSERT_TRUE(kinetics_sensitivities_in_lanes(&sens));
  Vector* y = VecCreate(n, nullptr);
  Vector* s = VecCreate(n, nullptr);
  Vector* one = VecCreate(n, nullptr);
  for (int i = 0; i < n; i++)
    y->data[i] = problem.initial_state->data[i] + 0.01 * (i + 1);
  // Sensitivity of lane c, component i (signs and sizes mixed).
  auto value = [](int c, int i) {
    return ((c * 31 + i * 17) % 23 - 11) * std::pow(10.0, c % 5 - 2);
  };
  for (int count = 1; count <= SENS_LANES; count++) {
    for (int stride : {(count + 3) / 4 * 4, SENS_LANES}) {
      SCOPED_TRACE("count " + std::to_string(count) + ", stride " + std::to_string(stride));
      std::vector<int> params;
      for (int c = 0; c < count; c++)
        params.push_back((c * 5 + count) % SENS_LANES);
      std::vector<double> in(static_cast<std::size_t>(n * stride), 0.0);
      std::vector<double> out(in.size(), -1.0);
      for (int c = 0; c < count; c++) {
        for (int i = 0; i < n; i++)
          in[static_cast<std::size_t>(i * stride + c)] = value(c, i);
      }
      kinetics_sensitivity_rhs_lanes(n, 0.0, y, nullptr, count, params.data(), stride, in.data(),
                                     out.data(), &sens);
      for (int c = 0; c < count; c++) {
        for (int i = 0; i < n; i++)
          s->data[i] = value(c, i);
        kinetics_sensitivity_rhs(n, 0.0, y, nullptr, params[static_cast<std::size_t>(c)], s, one,
                                 &sens);
        for (int i = 0; i < n; i++) {
          const double lane = out[static_cast<std::size_t>(i * stride + c)];
          ASSERT_EQ(std::memcmp(&lane, &one->data[i], sizeof lane), 0)
              << "lane " << c << ", species " << i << ": " << lane << " against " << one->data[i];
        }
      }
    }
  }
  VecDestroy(y);
  VecDestroy(s);
  VecDestroy(one);
}

// The sensitivities agree with central differences of the state (relative step 1e-4, tight
// tolerances) to 1e-4 relative wherever the difference is well above its own noise: the state's
// error, about reltol |y| + abstol, divided by the step, must be below 1e-5 of the sensitivity.
TEST(KineticsSensitivities, AgreeWithCentralDifferencesOnTheReferenceProblems) {
  constexpr double kStep = 1e-4;
  constexpr double kAgreement = 1e-4;
  const Reference cases[] = {
      {"robertson", LinearSolverKind::kDense, 400.0, {0, 1, 2}},
      {"", LinearSolverKind::kDense, 5.0, {0, 1, 2, 3}},
      {"pollu", LinearSolverKind::kDense, 60.0, {0, 1, 2, 3, 4, 10, 20}},
      {"syn200", LinearSolverKind::kSparse, 20.0, {0, 1, 2, 50, 300, 605}},
      {"syn200", LinearSolverKind::kGmres, 20.0, {0, 1, 2, 50, 300, 605}},
      // Every rate constant: more parameters than one set of lanes holds.
      {"pollu",
       LinearSolverKind::kSparse,
       60.0,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
  };
  for (const Reference& c : cases) {
    SCOPED_TRACE(std::string(*c.problem != '\0' ? c.problem : "reversible") + " solver " +
                 std::to_string(static_cast<int>(c.solver)));
    if (*c.problem != '\0') {
      load_reference_problem(c.problem);
    } else {
      load_mechanism_to_integrate(
          {"1.0 A + B --> C", "0.2 C --> A + B", "3.0 C --> D", "0.7 D --> C"},
          {{"A", 1.0}, {"B", 0.6}});
      problem.reltol = 1e-10;
    }
    problem.linear_solver = c.solver;
    choose_linear_solver(true);
    KineticsContext loaded;
    kinetics_context_init(&loaded, false);
    const std::vector<double> k = loaded.rate_constants;
    std::vector<double> sens;
    integrate(k, c.t_end, c.params, &sens);
    const int n = problem.species_count;
    const std::size_t p = c.params.size();
    int compared = 0;
    for (std::size_t j = 0; j < p; j++) {
      const std::size_t r = static_cast<std::size_t>(c.params[j]);
      std::vector<double> up = k, down = k;
      const double dk = kStep * k[r];
      up[r] = k[r] + dk;
      down[r] = k[r] - dk;
      const std::vector<double> yu = integrate(up, c.t_end, {}, nullptr);
      const std::vector<double> yd = integrate(down, c.t_end, {}, nullptr);
      for (int i = 0; i < n; i++) {
        const double difference =
            (yu[static_cast<std::size_t>(i)] - yd[static_cast<std::size_t>(i)]) / (2 * dk);
        const double s = sens[static_cast<std::size_t>(i) * p + j];
        const double noise = (problem.reltol * std::fabs(yu[static_cast<std::size_t>(i)]) +
                              problem.abstol->data[i]) /
                             dk;
        if (!(std::fabs(s) > 1e5 * noise))
          continue;
        compared++;
        EXPECT_NEAR(s, difference, kAgreement * std::fabs(difference))
            << "species " << i << ", reaction " << r + 1;
      }
    }
    // Most of the sensitivities take part (not only a few large ones).
    EXPECT_GT(compared, static_cast<int>(p)) << "compared " << compared;
  }
}

// With state error control the sensitivities leave the state's integration as it was, bit for
// bit, with each of the program's linear solvers (their solves for the sensitivities do not
// change their own decisions).
TEST(KineticsSensitivities, StateControlLeavesTheStateBitForBit) {
  const struct {
    const char* problem;
    LinearSolverKind solver;
  } cases[] = {
      {"robertson", LinearSolverKind::kDense}, {"pollu", LinearSolverKind::kBand},
      {"syn200", LinearSolverKind::kSparse},   {"syn200", LinearSolverKind::kGmres},
      {"abc", LinearSolverKind::kDiag},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.problem) + " solver " + std::to_string(static_cast<int>(c.solver)));
    load_reference_problem(c.problem);
    problem.reltol = 1e-6;
    problem.linear_solver = c.solver;
    choose_linear_solver(true);
    std::vector<double> runs[2];
    int steps[2] = {};
    for (int with = 0; with < 2; with++) {
      KineticsContext context;
      kinetics_context_init(&context, false);
      Vector* y = VecCreate(problem.species_count, nullptr);
      for (int i = 0; i < problem.species_count; i++)
        y->data[i] = problem.initial_state->data[i];
      int iopt[kOptionCount] = {};
      double ropt[kOptionCount] = {};
      iopt[STEP_LIMIT] = 100000;
      void* mem = create_kinetics_integrator(problem.start_time, y, &context,
                                             IntegratorChannel{iopt, ropt, nullptr, nullptr});
      KineticsSensitivities data;
      data.context = &context;
      for (int r = 0; r < 3 && r < problem.reaction_count; r++)
        data.reactions.push_back(r);
      SensitivityVectors yS(static_cast<int>(data.reactions.size()), problem.species_count);
      if (with == 1) {
        ASSERT_EQ(attach_rate_constant_sensitivities(mem, &data, &yS, SENS_ERRCON_STATE), 0);
      }
      double t = 0.0;
      for (int k = 1; k <= problem.point_count; k++) {
        ASSERT_EQ(Zarn(mem, problem.start_time + k * problem.output_interval, y, &t, NORMAL), 0);
        runs[with].insert(runs[with].end(), y->data, y->data + problem.species_count);
      }
      steps[with] = iopt[STEPS];
      ZarnRelease(mem);
      VecDestroy(y);
    }
    EXPECT_EQ(steps[1], steps[0]);
    ASSERT_EQ(runs[1].size(), runs[0].size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < runs[0].size(); i++)
      differing += runs[1][i] != runs[0][i] ? 1 : 0;
    EXPECT_EQ(differing, 0u);
  }
}

// The normalised coefficients of A --> B (k = 0.5) beside C --> D (k = 2) against their closed
// forms: d ln A / d ln k1 = -k1 t, d ln B / d ln k1 = k1 t e^{-k1 t} / (1 - e^{-k1 t}), 0 across
// the two pairs; B and D start below their absolute tolerance and get no coefficient there.
TEST(SensitivityTable, NormalisedCoefficientsOfASmallNetwork) {
  load_mechanism_to_integrate({"0.5 A --> B", "2.0 C --> D"}, {{"A", 1.0}, {"C", 2.0}});
  problem.linear_solver = LinearSolverKind::kDense;
  const SensitivityTable table = compute_sensitivity_table(3, 1.0, 0.0);
  ASSERT_TRUE(table.complete);
  ASSERT_EQ(table.times.size(), 4u);
  const int A = species_index_of(problem.species_list, "A") - 1;
  const int B = species_index_of(problem.species_list, "B") - 1;
  const int C = species_index_of(problem.species_list, "C") - 1;
  const int D = species_index_of(problem.species_list, "D") - 1;
  constexpr double kTol = 1e-6;
  EXPECT_TRUE(std::isnan(table.at(0, B, 0)));
  EXPECT_TRUE(std::isnan(table.at(0, D, 1)));
  EXPECT_EQ(table.at(0, A, 0), 0.0);
  for (std::size_t t = 1; t < 4; t++) {
    const double time = table.times[t];
    const double e1 = std::exp(-0.5 * time), e2 = std::exp(-2.0 * time);
    EXPECT_NEAR(table.at(t, A, 0), -0.5 * time, kTol);
    EXPECT_NEAR(table.at(t, B, 0), 0.5 * time * e1 / (1 - e1), kTol);
    EXPECT_NEAR(table.at(t, C, 1), -2.0 * time, kTol);
    EXPECT_NEAR(table.at(t, D, 1), 2.0 * time * e2 / (1 - e2), kTol);
    EXPECT_NEAR(table.at(t, A, 1), 0.0, kTol);
    EXPECT_NEAR(table.at(t, D, 0), 0.0, kTol);
  }

  // The CSV: a header, one line per time, species and reaction, empty where below tolerance.
  const std::string path = testing::TempDir() + "sensitivity_test.csv";
  ASSERT_TRUE(write_sensitivity_table(path, table));
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  std::remove(path.c_str());
  ASSERT_EQ(lines.size(), 1u + 4u * 4u * 2u);
  EXPECT_EQ(lines[0], "time,species,reaction,coefficient");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "0,B,1,"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "3,A,1,-1.500000e+00"), lines.end());

  // The summary ranks by size: at the end A depends on reaction 1 only (1.5, then 0).
  std::FILE* summary = std::tmpfile();
  print_sensitivity_summary(summary, table);
  std::rewind(summary);
  std::string text;
  for (int ch; (ch = std::fgetc(summary)) != EOF;)
    text.push_back(static_cast<char>(ch));
  std::fclose(summary);
  EXPECT_NE(text.find("  A\n    at the end: reaction 1 (A --> B) 1.5, reaction 2 (C --> D) "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  C\n    at the end: reaction 2 (C --> D) 6,"), std::string::npos) << text;
  EXPECT_NE(text.find("reaction 2 (C --> D) 6 at t=3"), std::string::npos) << text;
}

}  // namespace
