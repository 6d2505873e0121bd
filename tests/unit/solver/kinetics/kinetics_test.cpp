// kinetics_test.cpp — the rate equations and their analytic Jacobian: the compiled tables give
// the bits of the name-matching walk, and the Jacobian is the derivative of the right-hand side.
#include "solver/kinetics/kinetics.h"
#include "solver/kinetics/kinetics_jacobian.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "linalg/band.h"
#include "linalg/dense.h"
#include "solver/input/mechanism.h"
#include "solver/input/problem.h"
#include "solver/run/run_state.h"
#include "support/mechanism_fixture.h"
#include "zarn/linear/zarndense.h"
#include "zarn/linear/zarnsparse.h"
#include "zarn/zarn.h"

namespace {

// Builds the program's mechanism from reaction lines, as the reader and the driver do.
void load_mechanism(const std::vector<std::string>& lines) {
  build_mechanism_from_lines(lines);
  compile_mechanism();
}

Species* species_at(int k) {
  ListNode* node = nullptr;
  for (int i = 0; i <= k; i++)
    node = list_next(problem.species_list, node);
  return static_cast<Species*>(node->element);
}

int slot_of(const char* name) {
  for (int k = 0; k < problem.species_count; k++) {
    if (std::strcmp(species_at(k)->name, name) == 0)
      return k;
  }
  ADD_FAILURE() << "no species " << name;
  return 0;
}

double concentration_of(const char* name) {
  return species_at(slot_of(name))->concentration;
}

// The right-hand side as the plain walk over the lists: every name matched afresh by text, rates
// multiplied up in stored entry order, rates of change accumulated species outer, reactions
// inner, reactant entries before product entries.
void literal_rhs(const Vector* y, Vector* ydot) {
  for (int k = 0; k < problem.species_count; k++)
    species_at(k)->concentration = y->data[k];
  std::vector<double> rates;
  for (ListNode* r = list_next(problem.reaction_list, nullptr); r != nullptr;
       r = list_next(problem.reaction_list, r)) {
    const Reaction* reaction = static_cast<const Reaction*>(r->element);
    double rate = reaction->rate_constant;
    for (ListNode* e = list_next(reaction->reactants, nullptr); e != nullptr;
         e = list_next(reaction->reactants, e)) {
      rate = rate * concentration_of(static_cast<const char*>(e->element));
    }
    rates.push_back(rate);
  }
  for (int k = 0; k < problem.species_count; k++) {
    const char* name = species_at(k)->name;
    double sum = 0.0;
    size_t index = 0;
    for (ListNode* r = list_next(problem.reaction_list, nullptr); r != nullptr;
         r = list_next(problem.reaction_list, r), index++) {
      const Reaction* reaction = static_cast<const Reaction*>(r->element);
      for (ListNode* e = list_next(reaction->reactants, nullptr); e != nullptr;
           e = list_next(reaction->reactants, e)) {
        if (std::strcmp(static_cast<const char*>(e->element), name) == 0)
          sum = sum - rates[index];
      }
      for (ListNode* e = list_next(reaction->products, nullptr); e != nullptr;
           e = list_next(reaction->products, e)) {
        if (std::strcmp(static_cast<const char*>(e->element), name) == 0)
          sum = sum + rates[index];
      }
    }
    ydot->data[k] = sum;
  }
}

// A random mechanism over a small pool of names (some with '@'), with repeated entries, species
// on both sides, reactions without reactants or products, and constants over many decades.
std::vector<std::string> random_mechanism(std::mt19937& rng, int reactions) {
  static const char* const kNames[] = {"A", "B", "C", "D", "E", "X@", "Y@", "a", "OH", "H2O"};
  std::uniform_int_distribution<int> pick(0, 9);
  std::uniform_int_distribution<int> count(0, 3);
  std::uniform_int_distribution<int> decade(-6, 6);
  std::vector<std::string> lines;
  for (int r = 0; r < reactions; r++) {
    std::string line = "1.3e" + std::to_string(decade(rng));
    const int nr = count(rng);
    for (int i = 0; i < nr; i++)
      line += std::string(i ? " + " : " ") + kNames[pick(rng)];
    line += " -->";
    const int np = count(rng);
    for (int i = 0; i < np; i++)
      line += std::string(i ? " + " : " ") + kNames[pick(rng)];
    lines.push_back(line);
  }
  // Make sure some species exist even if every line came out empty.
  lines.push_back("2.5 A + A --> B");
  return lines;
}

struct VectorPair {
  Vector* a;
  Vector* b;
  explicit VectorPair(int n) : a(VecCreate(n, nullptr)), b(VecCreate(n, nullptr)) {}
  ~VectorPair() {
    VecDestroy(a);
    VecDestroy(b);
  }
};

void fill_jacobian(SquareMatrix* J) {
  kinetics_jacobian(problem.species_count, J, kinetics_rhs, nullptr, 0.0, nullptr, nullptr, nullptr,
                    0.0, 0.0, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

// The compiled right-hand side must reproduce the literal walk bit for bit, and leave the
// state, the rates and the rates of change in the records.
TEST(KineticsRhs, CompiledTablesMatchTheNameWalkBitForBit) {
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> conc(0.0, 2.0);
  for (int trial = 0; trial < 40; trial++) {
    // Every fifth mechanism is long, so that each species gathers many contributions.
    load_mechanism(random_mechanism(rng, 1 + trial % 12 + (trial % 5 == 4 ? 200 : 0)));
    const int n = problem.species_count;
    VectorPair y(n), expected(n);
    Vector* ydot = VecCreate(n, nullptr);
    for (int k = 0; k < n; k++)
      y.a->data[k] = conc(rng);
    literal_rhs(y.a, expected.a);
    kinetics_rhs(n, 0.0, y.a, ydot, nullptr);
    for (int k = 0; k < n; k++) {
      EXPECT_EQ(std::memcmp(&ydot->data[k], &expected.a->data[k], sizeof(double)), 0)
          << "trial " << trial << " species " << species_at(k)->name << ": " << ydot->data[k]
          << " vs " << expected.a->data[k];
      EXPECT_EQ(species_at(k)->concentration, y.a->data[k]);
      EXPECT_EQ(species_at(k)->rate_of_change, ydot->data[k]);
    }
    VecDestroy(ydot);
  }
  reset_run_state();
}

// The worked cases: repeated reactants enter with their power, and a species on both sides
// gains (product entries - reactant entries) x rate.
TEST(KineticsRhs, RepeatedEntriesCountPerOccurrence) {
  load_mechanism({"0.5 A + A --> B", "2.0 A + B --> A + A"});
  VectorPair y(2), ydot(2);
  y.a->data[slot_of("A")] = 3.0;
  y.a->data[slot_of("B")] = 5.0;
  kinetics_rhs(2, 0.0, y.a, ydot.a, nullptr);
  const double r1 = 0.5 * 3.0 * 3.0;  // k [A][A]
  const double r2 = 2.0 * 5.0 * 3.0;  // k [B][A] (stored order B, A)
  EXPECT_EQ(ydot.a->data[slot_of("A")], -2 * r1 + r2);
  EXPECT_EQ(ydot.a->data[slot_of("B")], r1 - r2);
  const Reaction* first = static_cast<const Reaction*>(problem.reaction_list->element);
  EXPECT_EQ(first->rate, r1);
  reset_run_state();
}

// The analytic Jacobian against central difference quotients of the right-hand side on random
// mechanisms (the exact derivative, repeated entries and both-side species included).
TEST(KineticsJacobian, MatchesCentralDifferencesOfTheRightHandSide) {
  constexpr double kRelTol = 1e-6;
  constexpr double kUnitRoundoff = 2.220446049250313e-16;
  constexpr double kRoundingFactor = 64;
  std::mt19937 rng(777);
  std::uniform_real_distribution<double> conc(0.5, 1.5);
  for (int trial = 0; trial < 30; trial++) {
    load_mechanism(random_mechanism(rng, 1 + trial % 10));
    const int n = problem.species_count;
    SquareMatrix* J = MatrixCreate(n);
    VectorPair y(n), f(n);
    Vector* yp = VecCreate(n, nullptr);
    for (int k = 0; k < n; k++)
      y.a->data[k] = conc(rng);
    kinetics_rhs(n, 0.0, y.a, f.a, nullptr);
    fill_jacobian(J);
    // Rounding in the differences grows with the largest terms of f, not with f itself.
    double total_rate = 0.0;
    for (ListNode* r = list_next(problem.reaction_list, nullptr); r != nullptr;
         r = list_next(problem.reaction_list, r)) {
      total_rate += std::fabs(static_cast<const Reaction*>(r->element)->rate);
    }
    for (int j = 0; j < n; j++) {
      const double step = 1e-5 * y.a->data[j];
      for (int k = 0; k < n; k++)
        yp->data[k] = y.a->data[k];
      yp->data[j] = y.a->data[j] + step;
      kinetics_rhs(n, 0.0, yp, f.a, nullptr);
      yp->data[j] = y.a->data[j] - step;
      kinetics_rhs(n, 0.0, yp, f.b, nullptr);
      for (int i = 0; i < n; i++) {
        const double dq = (f.a->data[i] - f.b->data[i]) / (2 * step);
        double scale = 0.0;
        for (int c = 0; c < n; c++)
          scale = std::fmax(scale, std::fabs(J->cols[c][i]));
        const double rounding = kRoundingFactor * kUnitRoundoff * 3 * total_rate / step;
        EXPECT_NEAR(J->cols[j][i], dq, kRelTol * scale + rounding)
            << "trial " << trial << " row " << species_at(i)->name << " column "
            << species_at(j)->name;
      }
    }
    VecDestroy(yp);
    MatrixDestroy(J);
  }
  reset_run_state();
}

// The compiled Jacobian must reproduce the element-by-element walk over the lists bit for bit:
// J(i, j) = sum over reactions with Sj among the reactants, in list order, of c * (D * k), c the
// net entry count of Si (products minus reactants), reactions with c = 0 skipped. Repeated
// entries and constants over many decades make c * (D * k) and (c * D) * k differ in the last bit.
TEST(KineticsJacobian, CompiledTablesMatchTheElementWalkBitForBit) {
  auto entries = [](List names, const char* name) {
    int count = 0;
    for (ListNode* e = list_next(names, nullptr); e != nullptr; e = list_next(names, e)) {
      if (std::strcmp(static_cast<const char*>(e->element), name) == 0)
        count++;
    }
    return count;
  };
  std::mt19937 rng(4242);
  std::uniform_real_distribution<double> conc(0.1, 3.0);
  for (int trial = 0; trial < 40; trial++) {
    load_mechanism(random_mechanism(rng, 1 + trial % 12));
    const int n = problem.species_count;
    VectorPair y(n), f(n);
    for (int k = 0; k < n; k++)
      y.a->data[k] = conc(rng);
    kinetics_rhs(n, 0.0, y.a, f.a, nullptr);
    SquareMatrix* J = MatrixCreate(n);
    fill_jacobian(J);
    for (int i = 0; i < n; i++) {
      const char* row = species_at(i)->name;
      for (int j = 0; j < n; j++) {
        const char* column = species_at(j)->name;
        double sum = 0.0;
        for (ListNode* r = list_next(problem.reaction_list, nullptr); r != nullptr;
             r = list_next(problem.reaction_list, r)) {
          const Reaction* reaction = static_cast<const Reaction*>(r->element);
          if (entries(reaction->reactants, column) == 0)
            continue;
          const int c = entries(reaction->products, row) - entries(reaction->reactants, row);
          if (c == 0)
            continue;
          const double d = rate_law_derivative(reaction->reactants, column);
          sum = sum + c * (d * reaction->rate_constant);
        }
        EXPECT_EQ(std::memcmp(&J->cols[j][i], &sum, sizeof(double)), 0)
            << "trial " << trial << " J(" << row << ", " << column << ") = " << J->cols[j][i]
            << " vs " << sum;
      }
    }
    MatrixDestroy(J);
  }
  reset_run_state();
}

// Hand-derived entries: A + B --> P, A + A --> B and a species on both sides of one reaction.
TEST(KineticsJacobian, ClosedFormEntries) {
  struct Case {
    const char* line;
    double a, b;  // concentrations of A and B
    const char* row;
    const char* column;
    double expected;
  };
  const double k = 3.0;
  const Case cases[] = {
      {"3.0 A + B --> P", 2.0, 5.0, "A", "A", -k * 5.0},
      {"3.0 A + B --> P", 2.0, 5.0, "A", "B", -k * 2.0},
      {"3.0 A + B --> P", 2.0, 5.0, "P", "A", k * 5.0},
      {"3.0 A + B --> P", 2.0, 5.0, "P", "B", k * 2.0},
      {"3.0 A + B --> P", 2.0, 5.0, "B", "P", 0.0},
      {"3.0 A + A --> B", 2.0, 5.0, "A", "A", -4 * k * 2.0},  // two units of A, d/dA = 2k[A]
      {"3.0 A + A --> B", 2.0, 5.0, "B", "A", 2 * k * 2.0},
      {"3.0 A + B --> A + A", 2.0, 5.0, "A", "A", k * 5.0},  // net +1 A, D = k[B]
      {"3.0 A + B --> A + A", 2.0, 5.0, "A", "B", k * 2.0},
      {"3.0 A + B --> A + A", 2.0, 5.0, "B", "B", -k * 2.0},
      {"3.0 --> A + B", 2.0, 5.0, "A", "A", 0.0},  // no reactants: no column
  };
  for (const Case& c : cases) {
    load_mechanism({c.line, "1.0 A --> A", "1.0 B --> B"});
    const int n = problem.species_count;
    VectorPair y(n), f(n);
    for (int i = 0; i < n; i++)
      y.a->data[i] = 0.0;
    y.a->data[slot_of("A")] = c.a;
    y.a->data[slot_of("B")] = c.b;
    kinetics_rhs(n, 0.0, y.a, f.a, nullptr);
    SquareMatrix* J = MatrixCreate(n);
    for (int j = 0; j < n; j++) {
      for (int i = 0; i < n; i++)
        J->cols[j][i] = 99.0;  // filled completely whatever it held
    }
    fill_jacobian(J);
    EXPECT_EQ(J->cols[slot_of(c.column)][slot_of(c.row)], c.expected)
        << c.line << ": J(" << c.row << ", " << c.column << ")";
    MatrixDestroy(J);
  }
  reset_run_state();
}

// Without repeated entries the net count is the membership weight (-1, +1 or 0), so the entries
// equal those of the sum over reactions of (0 - D*k) and (D*k + term) bit for bit.
TEST(KineticsJacobian, MembershipFormulaBitsWhereEntriesAreDistinct) {
  load_mechanism({"0.04 A --> B", "3e7 B + C --> C + D", "1e4 B + C --> A + C", "2.5 D --> E + F"});
  const int n = problem.species_count;
  VectorPair y(n), f(n);
  for (int i = 0; i < n; i++)
    y.a->data[i] = 0.1 + 0.37 * i;
  kinetics_rhs(n, 0.0, y.a, f.a, nullptr);
  SquareMatrix* J = MatrixCreate(n);
  fill_jacobian(J);
  auto among = [](List names, const char* name) {
    for (ListNode* e = list_next(names, nullptr); e != nullptr; e = list_next(names, e)) {
      if (std::strcmp(static_cast<const char*>(e->element), name) == 0)
        return true;
    }
    return false;
  };
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++) {
      double sum = 0.0;
      for (ListNode* r = list_next(problem.reaction_list, nullptr); r != nullptr;
           r = list_next(problem.reaction_list, r)) {
        const Reaction* reaction = static_cast<const Reaction*>(r->element);
        if (!among(reaction->reactants, species_at(j)->name))
          continue;
        double term = 0.0;
        const double d = rate_law_derivative(reaction->reactants, species_at(j)->name);
        if (among(reaction->reactants, species_at(i)->name))
          term = 0.0 - d * reaction->rate_constant;
        if (among(reaction->products, species_at(i)->name))
          term = d * reaction->rate_constant + term;
        sum = sum + term;
      }
      EXPECT_EQ(J->cols[j][i], sum)
          << "J(" << species_at(i)->name << ", " << species_at(j)->name << ")";
    }
  }
  MatrixDestroy(J);
  reset_run_state();
}

// rate_law_derivative: m [X]^(m-1) times the other entries.
TEST(RateLawDerivative, PowerRule) {
  load_mechanism({"1.0 A + A + A + B --> C"});
  VectorPair y(3), f(3);
  y.a->data[slot_of("A")] = 2.0;
  y.a->data[slot_of("B")] = 7.0;
  y.a->data[slot_of("C")] = 1.0;
  kinetics_rhs(3, 0.0, y.a, f.a, nullptr);
  const Reaction* reaction = static_cast<const Reaction*>(problem.reaction_list->element);
  EXPECT_EQ(rate_law_derivative(reaction->reactants, "A"), 3 * 2.0 * 2.0 * 7.0);
  EXPECT_EQ(rate_law_derivative(reaction->reactants, "B"), 8.0);
  reset_run_state();
}

// Contexts are independent: each uses its own rate constants and state, leaves the records
// alone, and gives the bits of the program's context for the same constants and state.
TEST(KineticsContext, ContextsAreIndependentAndMatchTheProgramContext) {
  load_mechanism({"2.0 A + B --> C", "0.5 C --> A + B", "3.0 A + A --> D"});
  const int n = problem.species_count;
  VectorPair y(n), f(n), g(n);
  for (int k = 0; k < n; k++)
    y.a->data[k] = 0.25 + 0.5 * k;

  KineticsContext first, second;
  kinetics_context_init(&first, false);
  kinetics_context_init(&second, false);
  for (double& k : second.rate_constants)
    k = 10.0 * k;
  for (int k = 0; k < n; k++)
    species_at(k)->concentration = -1.0;
  kinetics_rhs(n, 0.0, y.a, f.a, &first);
  kinetics_rhs(n, 0.0, y.a, f.b, &second);
  for (int k = 0; k < n; k++) {
    EXPECT_EQ(species_at(k)->concentration, -1.0) << "a context wrote a record";
    EXPECT_EQ(f.b->data[k], 10.0 * f.a->data[k]) << "species " << k;  // every rate scales by 10
  }
  SquareMatrix* J = MatrixCreate(n);
  SquareMatrix* K = MatrixCreate(n);
  kinetics_jacobian(n, J, kinetics_rhs, &first, 0.0, y.a, f.a, nullptr, 0.0, 0.0, &first, nullptr,
                    nullptr, nullptr, nullptr);

  // The program's context with the same constants and state: the same bits, and the records
  // hold the state afterwards.
  KineticsContext* program_context = kinetics_program_context();
  kinetics_context_load_rate_constants(program_context);
  kinetics_rhs(n, 0.0, y.a, g.a, program_context);
  kinetics_jacobian(n, K, kinetics_rhs, program_context, 0.0, y.a, g.a, nullptr, 0.0, 0.0,
                    program_context, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < n; i++) {
    EXPECT_EQ(g.a->data[i], f.a->data[i]);
    EXPECT_EQ(species_at(i)->concentration, y.a->data[i]);
    for (int j = 0; j < n; j++)
      EXPECT_EQ(K->cols[j][i], J->cols[j][i]) << "J(" << i << ", " << j << ")";
  }
  MatrixDestroy(J);
  MatrixDestroy(K);
  reset_run_state();
}

// The band Jacobian: the pattern's bandwidths hold every nonzero element of the dense Jacobian
// (and are reached by one), and the band holds exactly the dense elements, bit for bit. A chain
// A --> B --> C --> D couples only neighbours, so its band has one diagonal beside the main one.
TEST(KineticsJacobian, BandHoldsTheDenseElementsWithinThePatternsBandwidths) {
  std::mt19937 rng(777);
  std::uniform_real_distribution<double> conc(0.1, 3.0);
  for (int trial = 0; trial < 30; trial++) {
    load_mechanism(random_mechanism(rng, 1 + trial % 10));
    const int n = problem.species_count;
    int mu = -1, ml = -1;
    kinetics_jacobian_bandwidths(&mu, &ml);
    ASSERT_GE(mu, 0);
    ASSERT_GE(ml, 0);
    VectorPair y(n), f(n);
    for (int k = 0; k < n; k++)
      y.a->data[k] = conc(rng);
    kinetics_rhs(n, 0.0, y.a, f.a, nullptr);
    SquareMatrix* J = MatrixCreate(n);
    fill_jacobian(J);
    BandMatrix* B = BandCreate(n, mu, ml, mu + ml < n - 1 ? mu + ml : n - 1);
    BandSetZero(B);
    kinetics_band_jacobian(n, mu, ml, B, kinetics_rhs, nullptr, 0.0, y.a, f.a, nullptr, 0.0, 0.0,
                           nullptr, nullptr, nullptr, nullptr, nullptr);
    int widest_upper = 0, widest_lower = 0;
    for (int j = 0; j < n; j++) {
      for (int i = 0; i < n; i++) {
        const double dense = J->cols[j][i];
        if (i < j - mu || i > j + ml) {
          EXPECT_EQ(dense, 0.0) << "trial " << trial << " (" << i << ", " << j << ") outside";
          continue;
        }
        EXPECT_EQ(std::memcmp(&BandElement(B, i, j), &dense, sizeof(double)), 0)
            << "trial " << trial << " (" << i << ", " << j << ")";
        if (dense != 0.0) {
          widest_upper = j - i > widest_upper ? j - i : widest_upper;
          widest_lower = i - j > widest_lower ? i - j : widest_lower;
        }
      }
    }
    EXPECT_EQ(widest_upper, mu) << "trial " << trial;
    EXPECT_EQ(widest_lower, ml) << "trial " << trial;
    BandDestroy(B);
    MatrixDestroy(J);
  }
  load_mechanism({"1 A --> B", "2 B --> C", "3 C --> D"});
  int mu = -1, ml = -1;
  kinetics_jacobian_bandwidths(&mu, &ml);
  EXPECT_EQ(mu + ml, 1) << mu << " " << ml;
  reset_run_state();
}

// The sparse pattern holds exactly the entries that can be nonzero (species j a reactant of a
// reaction whose net count of species i is not 0) and the diagonal, rows ascending; its values
// are the dense Jacobian's bits, and the dense Jacobian is 0 everywhere else.
TEST(KineticsSparseJacobian, PatternAndValuesMatchTheDenseJacobian) {
  std::mt19937 rng(9090);
  std::uniform_real_distribution<double> conc(0.1, 3.0);
  for (int trial = 0; trial < 40; trial++) {
    load_mechanism(random_mechanism(rng, 1 + trial % 12));
    const int n = problem.species_count;
    const SparsePattern* pattern = kinetics_sparse_pattern();
    ASSERT_EQ(pattern->n, n);
    int bad_column = -1;
    ASSERT_EQ(SparsePatternCheck(pattern, &bad_column), SPARSE_PATTERN_OK) << bad_column;
    EXPECT_NE(pattern->symbolic, nullptr) << "the shared analysis is made";
    VectorPair y(n), f(n);
    for (int k = 0; k < n; k++)
      y.a->data[k] = conc(rng);
    KineticsContext context;
    kinetics_context_init(&context, false);
    kinetics_rhs(n, 0.0, y.a, f.a, &context);
    SquareMatrix* J = MatrixCreate(n);
    kinetics_jacobian(n, J, kinetics_rhs, &context, 0.0, y.a, f.a, nullptr, 0.0, 0.0, &context,
                      nullptr, nullptr, nullptr, nullptr);
    std::vector<double> values(static_cast<size_t>(pattern->col_start[n]), -7.0);
    kinetics_sparse_jacobian(n, pattern, values.data(), 0.0, y.a, f.a, &context);
    for (int j = 0; j < n; j++) {
      std::vector<bool> in_pattern(static_cast<size_t>(n), false);
      for (int e = pattern->col_start[j]; e < pattern->col_start[j + 1]; e++) {
        const int i = pattern->row_index[e];
        in_pattern[static_cast<size_t>(i)] = true;
        EXPECT_EQ(std::memcmp(&values[static_cast<size_t>(e)], &J->cols[j][i], sizeof(double)), 0)
            << "trial " << trial << " J(" << i << ", " << j << ")";
      }
      EXPECT_TRUE(in_pattern[static_cast<size_t>(j)]) << "diagonal of column " << j;
      for (int i = 0; i < n; i++) {
        if (!in_pattern[static_cast<size_t>(i)]) {
          EXPECT_EQ(J->cols[j][i], 0.0) << "trial " << trial << " J(" << i << ", " << j << ")";
        }
      }
    }
    MatrixDestroy(J);
  }
  reset_run_state();
}

// A product of a reaction that has a reactant gets an entry; a reaction without reactants adds
// none, and a species that is both reactant and product once is not changed by the reaction.
TEST(KineticsSparseJacobian, PatternOfASmallMechanism) {
  load_mechanism({"1.0 A --> B", "2.0 --> C", "3.0 A + D --> A + E"});
  // Species order: the list as build_species_list makes it; find each index by name.
  const int a = slot_of("A"), b = slot_of("B"), d = slot_of("D"), e = slot_of("E");
  const SparsePattern* pattern = kinetics_sparse_pattern();
  auto has = [&](int i, int j) {
    for (int p = pattern->col_start[j]; p < pattern->col_start[j + 1]; p++) {
      if (pattern->row_index[p] == i)
        return true;
    }
    return false;
  };
  const int n = problem.species_count;
  int expected = 0;
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++) {
      const bool entry =
          i == j || (j == a && (i == b || i == d || i == e)) || (j == d && (i == d || i == e));
      EXPECT_EQ(has(i, j), entry) << "(" << i << ", " << j << ")";
      expected += entry ? 1 : 0;
    }
  }
  EXPECT_EQ(pattern->col_start[n], expected);
  reset_run_state();
}

// Random networks of reversible association reactions integrated with the sparse solver, with
// GMRES preconditioned by the sparse factorisation, and with the dense solver agree within the
// tolerance; the sparse solver factors once per setup.
TEST(KineticsSparseJacobian, IntegrationsWithTheSparseAndTheDenseSolverAgree) {
  std::mt19937 rng(2468);
  std::uniform_int_distribution<int> decade(-2, 3);
  for (int trial = 0; trial < 6; trial++) {
    const int species = 8 + 12 * trial;
    std::uniform_int_distribution<int> pick(0, species - 1);
    std::vector<std::string> lines;
    for (int r = 0; r < 2 * species; r++) {
      const std::string a = "S" + std::to_string(pick(rng));
      const std::string b = "S" + std::to_string(pick(rng));
      const std::string c = "S" + std::to_string(pick(rng));
      lines.push_back("1.0e" + std::to_string(decade(rng)) + " " + a + " + " + b + " --> " + c);
      lines.push_back("1.0e" + std::to_string(decade(rng)) + " " + c + " --> " + a + " + " + b);
    }
    load_mechanism(lines);
    const int n = problem.species_count;
    std::vector<double> results[3];
    int iopt[3][40] = {};
    for (int which = 0; which < 3; which++) {
      KineticsContext context;
      kinetics_context_init(&context, false);
      VectorPair y(n), atol(n);
      VecFill(1.0, y.a);
      VecFill(1e-10, atol.a);
      double rtol = 1e-7;
      double ropt[7] = {};
      iopt[which][STEP_LIMIT] = 50000;
      void* mem = ZarnMalloc(n, kinetics_rhs, 0.0, y.a, BDF, NEWTON, SV, &rtol, atol.a, &context,
                             nullptr, TRUE, iopt[which], ropt, nullptr);
      ASSERT_NE(mem, nullptr);
      KrylovOptions krylov;
      krylov.preconditioning = PREC_RIGHT;
      krylov.precond_setup = sparse_precond_setup;
      krylov.precond_solve = sparse_precond_solve;
      krylov.precond_data = kinetics_sparse_preconditioner(&context);
      krylov.jtimes = kinetics_jtimes;
      krylov.jac_data = &context;
      krylov.refresh_iters = 5;
      if (which == 0)
        ZarnAttachSparse(mem, kinetics_sparse_pattern(), kinetics_sparse_jacobian, &context);
      else if (which == 1)
        ZarnAttachDense(mem, kinetics_jacobian, &context);
      else
        ZarnAttachSpgmr(mem, &krylov);
      double t = 0.0;
      for (double tout : {0.01, 0.1, 1.0, 10.0}) {
        ASSERT_EQ(Zarn(mem, tout, y.a, &t, NORMAL), RESULT_OK) << "trial " << trial;
        for (int k = 0; k < n; k++)
          results[which].push_back(y.a->data[k]);
      }
      ZarnRelease(mem);
    }
    for (size_t k = 0; k < results[1].size(); k++) {
      EXPECT_NEAR(results[0][k], results[1][k], 1e-4 * std::fabs(results[1][k]) + 1e-8)
          << "sparse, trial " << trial << " value " << k;
      EXPECT_NEAR(results[2][k], results[1][k], 1e-4 * std::fabs(results[1][k]) + 1e-8)
          << "gmres with the sparse preconditioner, trial " << trial << " value " << k;
    }
    EXPECT_EQ(iopt[0][SPARSE_FACTORIZATIONS], iopt[0][SETUPS]);
    EXPECT_LE(iopt[0][SPARSE_JAC_EVALS], iopt[0][SETUPS]);
    EXPECT_NEAR(iopt[0][STEPS], iopt[1][STEPS], 0.2 * iopt[1][STEPS] + 5);
  }
  reset_run_state();
}
