// kinetics_extended_test.cpp — the rates and Jacobians of the extended mechanism language's
// constructs (coefficients, fixed species, sums, reversible lines) against hand-computed values,
// and the dense, band, sparse and Krylov forms of the Jacobian against differences and each other.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "linalg/band.h"
#include "linalg/dense.h"
#include "solver/input/extended_mechanism.h"
#include "solver/input/fatal.h"
#include "solver/input/initial_values.h"
#include "solver/input/mechanism.h"
#include "solver/input/problem.h"
#include "solver/kinetics/kinetics.h"
#include "solver/kinetics/kinetics_jacobian.h"
#include "solver/run/run_state.h"
#include "support/temp_file.h"

namespace {

// This is 2^-52, the gap between 1.0 and the next larger double, so the tolerances below count in
// units of rounding error.
constexpr double kRoundoff = 2.220446049250313e-16;
// About 1.4e-14: room for the few roundings in a product of concentrations and a sum over
// reactions, yet far too tight to pass a wrong coefficient.
constexpr double kTightRel = 64 * kRoundoff;
constexpr double kDifferenceRel = 1e-6;  // central differences with a relative step of 1e-5

// Reads text (the marker line is put first) with the extended reader into the run state, sets
// the named concentrations and compiles the tables. Returns the state in species order.
std::vector<double> load_extended(const std::string& text,
                                  const std::map<std::string, double>& concentrations) {
  // The reset comes first because it also clears the lists that are filled in below; it drops
  // whatever an earlier case or test left in the global state.
  reset_run_state();
  problem.mechanism_file_name = write_temp_file(
      std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + ".mech",
      "#tarvo extended\n" + text);
  // The capture keeps the reader's output off the test log. Both paths below end it exactly once,
  // since gtest does not allow a second stdout capture while one is open.
  testing::internal::CaptureStdout();
  try {
    problem.reaction_list = read_extended_mechanism();
  } catch (const FatalExit&) {
    ADD_FAILURE() << "refused: " << testing::internal::GetCapturedStdout();
    // An empty state tells the caller that the text was refused; callers must check for it before
    // indexing, as no lists or tables have been built.
    return {};
  }
  testing::internal::GetCapturedStdout();
  problem.reaction_count = list_count(problem.reaction_list);
  // The species list is derived from the reactions, and the name lookups below search it, so this
  // order of steps is fixed.
  problem.species_list = build_species_list(problem.reaction_list);
  problem.species_count = list_count(problem.species_list);
  // Species that the caller does not name start at 0.0. The lookup counts from 1, hence the -1
  // below, and a name that is no species throws FatalExit out of this function, past the handler
  // above.
  std::vector<double> y(static_cast<size_t>(problem.species_count), 0.0);
  for (const auto& [name, value] : concentrations)
    y[static_cast<size_t>(species_index_of(problem.species_list, name.c_str()) - 1)] = value;
  compile_mechanism();
  return y;
}

// Turns the lookup's index, which counts from 1, into a position in y, ydot and the Jacobian:
// index 2 becomes slot 1. An unknown name throws FatalExit instead of returning.
int slot(const char* name) {
  return species_index_of(problem.species_list, name) - 1;
}

// Holds copies, not pointers into the solver's vectors, so results at two different states can be
// kept side by side, as the difference quotients below need.
struct Evaluated {
  std::vector<double> ydot;
  std::vector<double> rates;
  // Row i is the species whose rate of change is differentiated, column j the species it is
  // differentiated by.
  std::vector<std::vector<double>> jacobian;  // jacobian[i][j]
};

// The right-hand side, the rates and the dense Jacobian at y on a context of its own.
Evaluated evaluate(const std::vector<double>& y) {
  const int n = problem.species_count;
  Vector* state = VecCreate(n, nullptr);
  Vector* ydot = VecCreate(n, nullptr);
  for (int k = 0; k < n; k++)
    state->data[k] = y[static_cast<size_t>(k)];
  KineticsContext context;
  kinetics_context_init(&context, false);
  // Must precede the Jacobian call, which takes the ydot computed here and the same context. The
  // nulls and zeros passed there mean that the call works only while the Jacobian needs nothing
  // from those arguments.
  kinetics_rhs(n, 0.0, state, ydot, &context);
  SquareMatrix* J = MatrixCreate(n);
  kinetics_jacobian(n, J, kinetics_rhs, &context, 0.0, state, ydot, nullptr, 0.0, 0.0, &context,
                    nullptr, nullptr, nullptr, nullptr);
  Evaluated out;
  out.ydot.assign(ydot->data, ydot->data + n);
  out.rates = context.rates;
  out.jacobian.assign(static_cast<size_t>(n), std::vector<double>(static_cast<size_t>(n)));
  // The matrix is stored by columns, so the indices swap on the way into the row-first copy.
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++)
      out.jacobian[static_cast<size_t>(i)][static_cast<size_t>(j)] = J->cols[j][i];
  }
  MatrixDestroy(J);
  VecDestroy(ydot);
  VecDestroy(state);
  return out;
}

// One mechanism text with its state and expected results. Fixed species and sums are no species,
// so they get no entry in the maps or the Jacobian list.
struct ConstructCase {
  const char* what;
  const char* text;
  std::map<std::string, double> concentrations;
  // A reversible line counts as two reactions, forward then backward, so it needs two entries
  // here.
  std::vector<double> rates;                                           // reaction-list order
  // Only the species listed here are checked, so a new case should name each one.
  std::map<std::string, double> ydot;                                  // species -> d/dt
  std::vector<std::tuple<const char*, const char*, double>> jacobian;  // (row, column, value)
};

// Each construct with its rates, rates of change and the Jacobian entries worked out by hand;
// every entry of the Jacobian not listed must be 0.
const std::vector<ConstructCase>& construct_cases() {
  // The first number of a line is the rate constant, and a reversible line has two. In the first
  // case the rate is 2 * 3^2 = 18, A changes by -2 * 18 = -36 and d(rate)/dA = 2 * 2 * 3 = 12,
  // which gives -24 for (A, A). In the case with B named twice, S = 2 + 3 + 3 = 8 and the rate is
  // 64; the derivative by A is 2 * 8 = 16, and by B twice that, 32.
  static const std::vector<ConstructCase> cases = {
      {"coefficients: rate k[A]^2, A consumed twice, fractional products",
       "2 2 A --> 0.35 B + 1.5 C\n",
       {{"A", 3.0}},
       {18.0},
       {{"A", -36.0}, {"B", 6.3}, {"C", 27.0}},
       {{"A", "A", -24.0}, {"B", "A", 4.2}, {"C", "A", 18.0}}},
      {"fixed species multiply the rate to their coefficient and are no species",
       "fixed F = 4\n0.5 A + 2 F --> B\n",
       {{"A", 3.0}},
       {24.0},
       {{"A", -24.0}, {"B", 24.0}},
       {{"A", "A", -8.0}, {"B", "A", 8.0}}},
      {"a sum factor multiplies the rate and is not consumed",
       "sum S = B + C\n0.1 A + S --> D\n1 B --> C\n",
       {{"A", 2.0}, {"B", 3.0}, {"C", 5.0}},
       {1.6, 3.0},
       {{"A", -1.6}, {"D", 1.6}, {"B", -3.0}, {"C", 3.0}},
       {{"B", "B", -1.0},
        {"C", "B", 1.0},
        {"A", "A", -0.8},
        {"A", "B", -0.2},
        {"A", "C", -0.2},
        {"D", "A", 0.8},
        {"D", "B", 0.2},
        {"D", "C", 0.2}}},
      {"a sum holding a reactant: d(k A (A + B))/dA = k (2A + B)",
       "sum S = A + B\n1 A + S --> C\n1 B --> C\n",
       {{"A", 2.0}, {"B", 3.0}},
       {10.0, 3.0},
       {{"A", -10.0}, {"B", -3.0}, {"C", 13.0}},
       {{"A", "A", -7.0}, {"A", "B", -2.0}, {"B", "B", -1.0}, {"C", "A", 7.0}, {"C", "B", 3.0}}},
      {"a fixed member adds its constant concentration to the sum",
       "fixed F = 10\nsum S = B + F\n1 A + S --> C\n1 B --> C\n",
       {{"A", 2.0}, {"B", 3.0}},
       {26.0, 3.0},
       {{"A", -26.0}, {"B", -3.0}, {"C", 29.0}},
       {{"A", "A", -13.0}, {"A", "B", -2.0}, {"B", "B", -1.0}, {"C", "A", 13.0}, {"C", "B", 3.0}}},
      {"a sum twice: rate k S^2, derivative 2kS for every member; a member named twice weighs 2",
       "sum S = A + B + B\n1 S + S --> C\n1 A --> B\n",
       {{"A", 2.0}, {"B", 3.0}},
       {64.0, 2.0},
       {{"A", -2.0}, {"B", 2.0}, {"C", 64.0}},
       {{"A", "A", -1.0}, {"B", "A", 1.0}, {"C", "A", 16.0}, {"C", "B", 32.0}}},
      {"a negative product coefficient (bookkeeping) removes what is formed",
       "1 A --> B + -1 PAR\n",
       {{"A", 2.0}},
       {2.0},
       {{"A", -2.0}, {"B", 2.0}, {"PAR", -2.0}},
       {{"A", "A", -1.0}, {"B", "A", 1.0}, {"PAR", "A", -1.0}}},
      {"a reversible line: forward k_f A B and backward k_r C^2 with C formed twice",
       "2 3 A + B <=> 2 C\n",
       {{"A", 1.0}, {"B", 2.0}, {"C", 3.0}},
       {4.0, 27.0},
       {{"A", 23.0}, {"B", 23.0}, {"C", -46.0}},
       {{"A", "A", -4.0},
        {"A", "B", -2.0},
        {"A", "C", 18.0},
        {"B", "A", -4.0},
        {"B", "B", -2.0},
        {"B", "C", 18.0},
        {"C", "A", 8.0},
        {"C", "B", 4.0},
        {"C", "C", -36.0}}},
      {"a species on both sides with a fractional coefficient: net 2.5 - 1",
       "1 A + B --> 2.5 A\n",
       {{"A", 2.0}, {"B", 3.0}},
       {6.0},
       {{"A", 9.0}, {"B", -6.0}},
       {{"A", "A", 4.5}, {"A", "B", 3.0}, {"B", "A", -3.0}, {"B", "B", -2.0}}},
      {"a third body on both sides changes nothing but the rate",
       "fixed M = 5\n0.2 A + M --> B + M\n",
       {{"A", 2.0}},
       {2.0},
       {{"A", -2.0}, {"B", 2.0}},
       {{"A", "A", -1.0}, {"B", "A", 1.0}}},
  };
  return cases;
}

// The table of constructs: rates, rates of change and Jacobian entries as worked out by hand.
TEST(KineticsExtended, ConstructTableOfRatesAndJacobianColumns) {
  for (const ConstructCase& c : construct_cases()) {
    SCOPED_TRACE(c.what);
    const std::vector<double> y = load_extended(c.text, c.concentrations);
    // A refused text has already been reported by the loader; stopping here ends the whole test,
    // as the code below would index an empty state.
    ASSERT_FALSE(y.empty());
    const Evaluated e = evaluate(y);
    // Guards the indexing in the loop below, and also checks how many reactions the text was
    // expanded into.
    ASSERT_EQ(e.rates.size(), c.rates.size());
    // The tolerance is purely relative, so a case with an expected rate of 0 would demand an exact
    // match.
    for (size_t r = 0; r < c.rates.size(); r++)
      EXPECT_NEAR(e.rates[r], c.rates[r], kTightRel * std::fabs(c.rates[r])) << "reaction " << r;
    for (const auto& [name, value] : c.ydot) {
      // Adding 1 to the magnitude keeps an absolute tolerance of about 1.4e-14 when the expected
      // value is small or 0.
      EXPECT_NEAR(e.ydot[static_cast<size_t>(slot(name.c_str()))], value,
                  kTightRel * (1.0 + std::fabs(value)))
          << "d" << name << "/dt";
    }
    // Starting from zeros makes each unlisted entry an expected 0, so a stray derivative fails as
    // surely as a wrong one. A pair listed twice would keep the last value, not the sum.
    std::vector<std::vector<double>> expected(e.jacobian.size(),
                                              std::vector<double>(e.jacobian.size(), 0.0));
    for (const auto& [row, column, value] : c.jacobian)
      expected[static_cast<size_t>(slot(row))][static_cast<size_t>(slot(column))] = value;
    for (size_t i = 0; i < expected.size(); i++) {
      for (size_t j = 0; j < expected.size(); j++) {
        EXPECT_NEAR(e.jacobian[i][j], expected[i][j], kTightRel * (1.0 + std::fabs(expected[i][j])))
            << "J(" << i << ", " << j << ")";
      }
    }
    // d rate / d k is the rate without its constant.
    KineticsContext context;
    kinetics_context_init(&context, false);
    Vector* state = VecCreate(problem.species_count, nullptr);
    Vector* ydot = VecCreate(problem.species_count, nullptr);
    for (size_t k = 0; k < y.size(); k++)
      state->data[k] = y[k];
    // The per-constant function receives only the context and a reaction number, so the state has
    // to reach it through this call.
    kinetics_rhs(problem.species_count, 0.0, state, ydot, &context);
    for (size_t r = 0; r < c.rates.size(); r++) {
      // Dividing by k requires a nonzero constant in each case. For the first case the expected
      // value is 18 / 2 = 9, which is [A]^2.
      const double k = context.rate_constants[r];
      EXPECT_NEAR(kinetics_rate_per_constant(&context, static_cast<int>(r)), c.rates[r] / k,
                  kTightRel * std::fabs(c.rates[r] / k))
          << "d rate / d k of reaction " << r;
    }
    VecDestroy(ydot);
    VecDestroy(state);
  }
  reset_run_state();
}

// Every construct at once, at an uneven state: the dense Jacobian against central differences of
// the right-hand side; the band and sparse Jacobians hold the dense values bit for bit; J*v and
// the Jacobi diagonal agree with the dense matrix.
TEST(KineticsExtended, AllJacobianFormsAgreeWithDifferences) {
  // The constructs overlap on purpose: P is both a reactant and a member of RO2 in the fourth
  // line, which also multiplies two sums, one with a fixed member. At the state below RO2 = 1.1 +
  // 0.6 + 0.9 = 2.6 and NOX = 1.7 + 0.7 = 2.4, so that rate is 0.25 * 1.1 * 2.6 * 2.4 = 1.716. PAR
  // is only a product, so its column must be 0.
  const std::string text =
      "fixed O2 = 0.7\n"
      "fixed M = 3\n"
      "sum RO2 = P + Q + A\n"
      "sum NOX = B + O2\n"
      "0.8 2 A + O2 --> 0.35 B + 0.65 C + -0.4 PAR\n"
      "1.3 B + RO2 --> P + 2 Q\n"
      "0.4 0.9 C + B <=> 2 A\n"
      "0.25 P + RO2 + NOX --> 1.5 C\n"
      "0.6 Q + M --> A + M\n";
  const std::vector<double> y = load_extended(
      text, {{"A", 0.9}, {"B", 1.7}, {"C", 0.4}, {"P", 1.1}, {"Q", 0.6}, {"PAR", 2.0}});
  ASSERT_FALSE(y.empty());
  const int n = problem.species_count;
  const Evaluated e = evaluate(y);
  for (int j = 0; j < n; j++) {
    std::vector<double> up = y, down = y;
    // The 1 keeps the step nonzero for a species at 0; for A = 0.9 it is 1.9e-5. No rate here is
    // more than quadratic in a single species, so a central difference has no truncation error and
    // only rounding, magnified by the division by 2h, is left. A cubic term would add an error of
    // order h^2.
    const double h = 1e-5 * (1.0 + std::fabs(y[static_cast<size_t>(j)]));
    up[static_cast<size_t>(j)] += h;
    down[static_cast<size_t>(j)] -= h;
    const Evaluated eu = evaluate(up), ed = evaluate(down);
    for (int i = 0; i < n; i++) {
      const double difference =
          (eu.ydot[static_cast<size_t>(i)] - ed.ydot[static_cast<size_t>(i)]) / (2 * h);
      const double exact = e.jacobian[static_cast<size_t>(i)][static_cast<size_t>(j)];
      EXPECT_NEAR(exact, difference, kDifferenceRel * (1.0 + std::fabs(difference)))
          << "J(" << i << ", " << j << ")";
    }
  }

  Vector* state = VecCreate(n, nullptr);
  Vector* ydot = VecCreate(n, nullptr);
  for (int k = 0; k < n; k++)
    state->data[k] = y[static_cast<size_t>(k)];
  KineticsContext context;
  kinetics_context_init(&context, false);
  kinetics_rhs(n, 0.0, state, ydot, &context);

  // mu is the number of diagonals held above the main one and ml the number below it; both are set
  // by the call.
  int mu = -1, ml = -1;
  kinetics_jacobian_bandwidths(&mu, &ml);
  // The last argument is the stored upper width: mu + ml leaves room for the fill that row
  // exchanges cause in a band factorization, capped at n - 1 because no diagonal lies further out.
  // With the six species here, widths of 3 and 3 would give 5, not 6.
  BandMatrix* B = BandCreate(n, mu, ml, mu + ml < n - 1 ? mu + ml : n - 1);
  // The comparison below reads every position inside the band, including those where the dense
  // Jacobian is 0.
  BandSetZero(B);
  kinetics_band_jacobian(n, mu, ml, B, kinetics_rhs, &context, 0.0, state, ydot, nullptr, 0.0, 0.0,
                         &context, nullptr, nullptr, nullptr, nullptr);
  const SparsePattern* pattern = kinetics_sparse_pattern();
  // col_start[n] is the number of stored entries. The fill of -7 exposes an entry that is left
  // unwritten or added to instead of assigned.
  std::vector<double> values(static_cast<size_t>(pattern->col_start[n]), -7.0);
  kinetics_sparse_jacobian(n, pattern, values.data(), 0.0, state, ydot, &context);
  // Positions missing from the pattern stay 0 here, so comparing the full matrix also catches a
  // pattern that omits a nonzero entry.
  std::vector<std::vector<double>> sparse(static_cast<size_t>(n),
                                          std::vector<double>(static_cast<size_t>(n), 0.0));
  for (int j = 0; j < n; j++) {
    for (int p = pattern->col_start[j]; p < pattern->col_start[j + 1]; p++)
      sparse[static_cast<size_t>(pattern->row_index[p])][static_cast<size_t>(j)] =
          values[static_cast<size_t>(p)];
  }
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++) {
      const double dense = e.jacobian[static_cast<size_t>(i)][static_cast<size_t>(j)];
      // Column j of the band holds rows j - mu to j + ml. Elements outside it have no storage to
      // read, so there the dense value itself must be 0, which proves the widths large enough.
      if (i < j - mu || i > j + ml)
        EXPECT_EQ(dense, 0.0) << "(" << i << ", " << j << ") outside the band";
      else
        EXPECT_EQ(BandElement(B, i, j), dense) << "band (" << i << ", " << j << ")";
      EXPECT_EQ(sparse[static_cast<size_t>(i)][static_cast<size_t>(j)], dense)
          << "sparse (" << i << ", " << j << ")";
    }
  }

  Vector* v = VecCreate(n, nullptr);
  Vector* jv = VecCreate(n, nullptr);
  // Gives -0.2, 0.47, 0.14, 0.81, 0.48, 1.15 for six species: all different, none 0 and of both
  // signs, so a swapped or dropped column changes the product.
  for (int k = 0; k < n; k++)
    v->data[k] = 0.3 + 0.17 * k - (k % 2 == 0 ? 0.5 : 0.0);
  ASSERT_EQ(kinetics_jtimes(n, v, jv, 0.0, state, ydot, &context, nullptr), 0);
  for (int i = 0; i < n; i++) {
    double expected = 0.0;
    double scale = 0.0;
    for (int j = 0; j < n; j++) {
      expected += e.jacobian[static_cast<size_t>(i)][static_cast<size_t>(j)] * v->data[j];
      // Terms of opposite sign may cancel in the sum, while their rounding errors do not; the
      // tolerance therefore follows the sum of magnitudes rather than the result.
      scale += std::fabs(e.jacobian[static_cast<size_t>(i)][static_cast<size_t>(j)] * v->data[j]);
    }
    EXPECT_NEAR(jv->data[i], expected, kTightRel * (1.0 + scale)) << "(J v)[" << i << "]";
  }
  // The braces zero all members, and only the size and the state are filled in, so the setup may
  // rely on nothing else in this struct.
  PrecondSetupInput setup{};
  setup.N = n;
  setup.y = state;
  int jcur = 0;
  ASSERT_EQ(kinetics_jacobi_setup(&setup, &jcur, &context), 0);
  for (int i = 0; i < n; i++) {
    // Exact equality, as for the band and sparse forms: the diagonal must come from the same
    // arithmetic in the same order as the dense entries.
    EXPECT_EQ(context.jacobian_diagonal[static_cast<size_t>(i)],
              e.jacobian[static_cast<size_t>(i)][static_cast<size_t>(i)])
        << "diagonal " << i;
  }
  VecDestroy(jv);
  VecDestroy(v);
  BandDestroy(B);
  VecDestroy(ydot);
  VecDestroy(state);
  reset_run_state();
}

}  // namespace
