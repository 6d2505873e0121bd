// vector_test.cpp — the Vector operations and the scalar utilities: the dispatch of VecCombine
// and VecMulScalar (whose cases round differently), the reductions' order and the scalar
// utilities' guards.
#include "base/vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <vector>

#include "base/mathutil.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct VectorDeleter {
  void operator()(Vector* v) const { VecDestroy(v); }
};
using VectorPtr = std::unique_ptr<Vector, VectorDeleter>;

VectorPtr make(std::initializer_list<double> values) {
  VectorPtr v(VecCreate(static_cast<int>(values.size()), nullptr));
  int i = 0;
  for (double x : values)
    v->data[i++] = x;
  return v;
}

std::vector<double> elements(const VectorPtr& v) {
  return std::vector<double>(v->data, v->data + v->length);
}

}  // namespace

TEST(Vector, CreateRejectsNonPositiveLengths) {
  EXPECT_EQ(VecCreate(0, nullptr), nullptr);
  EXPECT_EQ(VecCreate(-1, nullptr), nullptr);
  Vector* v = VecCreate(1, nullptr);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->length, 1);
  VecDestroy(v);
}

// Each case of VecCombine computes its own formula; the pairs (0.1, 0.3) make a*(x +- y) round
// differently from a*x +- a*y, so the scaled sum and difference cases are told apart from the
// general formula.
TEST(Vector, CombineCases) {
  struct Case {
    const char* why;
    double a, b;
    double expected;  // for x = 0.1, y = 0.3
  };
  const double x0 = 0.1, y0 = 0.3;
  const std::vector<Case> cases = {
      {"sum", 1, 1, x0 + y0},
      {"difference x - y", 1, -1, x0 - y0},
      {"difference y - x", -1, 1, y0 - x0},
      {"a = 1: b*y + x", 1, 2, 2 * y0 + x0},
      {"b = 1: a*x + y", 2, 1, 2 * x0 + y0},
      {"a = -1: b*y - x", -1, 2, 2 * y0 - x0},
      {"b = -1: a*x - y", 2, -1, 2 * x0 - y0},
      {"a = b: a*(x + y)", 0.1, 0.1, 0.1 * (x0 + y0)},
      {"a = -b: a*(x - y)", 3, -3, 3 * (x0 - y0)},
      {"general", 2, 5, 2 * x0 + 5 * y0},
  };
  ASSERT_NE(0.1 * (x0 + y0), 0.1 * x0 + 0.1 * y0);
  ASSERT_NE(3 * (x0 - y0), 3 * x0 - 3 * y0);
  for (const Case& c : cases) {
    VectorPtr x = make({x0}), y = make({y0}), z = make({kNaN});
    VecCombine(c.a, x.get(), c.b, y.get(), z.get());
    EXPECT_EQ(z->data[0], c.expected) << c.why;
    EXPECT_EQ(x->data[0], x0) << c.why;
    EXPECT_EQ(y->data[0], y0) << c.why;
  }
}

// The in-place cases update the very vector given as output: y += a*x, x += b*y.
TEST(Vector, CombineInPlace) {
  VectorPtr x = make({1, 2}), y = make({10, 20});
  VecCombine(2, x.get(), 1, y.get(), y.get());
  EXPECT_EQ(elements(y), (std::vector<double>{12, 24}));
  VecCombine(1, x.get(), 1, y.get(), y.get());
  EXPECT_EQ(elements(y), (std::vector<double>{13, 26}));
  VecCombine(-1, x.get(), 1, y.get(), y.get());
  EXPECT_EQ(elements(y), (std::vector<double>{12, 24}));
  VecCombine(1, x.get(), -1, y.get(), x.get());
  EXPECT_EQ(elements(x), (std::vector<double>{-11, -22}));
  VecCombine(1, x.get(), 0.5, y.get(), x.get());
  EXPECT_EQ(elements(x), (std::vector<double>{-5, -10}));
  // Scaled sum in place: z is x but a is not 1, so z = a*(x + y).
  VecCombine(0.1, x.get(), 0.1, y.get(), x.get());
  EXPECT_EQ(x->data[0], 0.1 * (-5.0 + 12.0));
}

// VecMulScalar multiplies in place when z is x (even for -1), else copies or negates for +-1.
TEST(Vector, MulScalarCases) {
  VectorPtr x = make({1.5, -0.0, 3}), z = make({kNaN, kNaN, kNaN});
  VecMulScalar(1, x.get(), z.get());
  EXPECT_EQ(elements(z), elements(x));
  EXPECT_TRUE(std::signbit(z->data[1]));
  VecMulScalar(-1, x.get(), z.get());
  EXPECT_EQ(elements(z), (std::vector<double>{-1.5, 0.0, -3}));
  EXPECT_FALSE(std::signbit(z->data[1]));
  VecMulScalar(2.5, x.get(), z.get());
  EXPECT_EQ(elements(z), (std::vector<double>{3.75, -0.0, 7.5}));
  VecMulScalar(-1, x.get(), x.get());
  EXPECT_EQ(elements(x), (std::vector<double>{-1.5, 0.0, -3}));
}

// The element-wise operations, each on a small vector with known results.
TEST(Vector, ElementWiseOperations) {
  VectorPtr x = make({2, -4, 0.5}), y = make({4, 2, -2}), z = make({0, 0, 0});
  VecMultiply(x.get(), y.get(), z.get());
  EXPECT_EQ(elements(z), (std::vector<double>{8, -8, -1}));
  VecDivide(x.get(), y.get(), z.get());
  EXPECT_EQ(elements(z), (std::vector<double>{0.5, -2, -0.25}));
  VecReciprocal(x.get(), z.get());
  EXPECT_EQ(elements(z), (std::vector<double>{0.5, -0.25, 2}));
  VecAddScalar(x.get(), 1.5, z.get());
  EXPECT_EQ(elements(z), (std::vector<double>{3.5, -2.5, 2}));
  VecFill(7, z.get());
  EXPECT_EQ(elements(z), (std::vector<double>{7, 7, 7}));

  VectorPtr zero = make({0.0}), r = make({0.0});
  VecReciprocal(zero.get(), r.get());
  EXPECT_EQ(r->data[0], HUGE_VAL) << "no test for zero";
}

// VecAbsolute is x > 0 ? x : -x: +0 becomes -0 and a NaN changes sign.
TEST(Vector, AbsoluteIsLiteral) {
  VectorPtr x = make({-3, 2, 0.0, kNaN}), z = make({0, 0, 0, 0});
  VecAbsolute(x.get(), z.get());
  EXPECT_EQ(z->data[0], 3);
  EXPECT_EQ(z->data[1], 2);
  EXPECT_TRUE(std::signbit(z->data[2])) << "+0 gives -0";
  EXPECT_TRUE(std::isnan(z->data[3]));
  EXPECT_TRUE(std::signbit(z->data[3])) << "the NaN's sign is flipped";
}

// Reductions: the dot product sums in index order, max-abs ignores NaN, the minimum keeps the
// earlier of equal values, the weighted RMS is sqrt(mean((x*w)^2)).
TEST(Vector, Reductions) {
  VectorPtr big = make({1e16, 1, -1e16}), ones = make({1, 1, 1});
  EXPECT_EQ(VecDot(big.get(), ones.get()), 0.0) << "(1e16 + 1) rounds to 1e16 before -1e16";
  EXPECT_EQ(VecMaxAbs(make({-5, 2}).get()), 5);
  EXPECT_EQ(VecMaxAbs(make({0, -0.0}).get()), 0);
  EXPECT_EQ(VecMaxAbs(make({kNaN, -1}).get()), 1);
  EXPECT_EQ(VecMinimum(make({3, -1, -1}).get()), -1);
  EXPECT_FALSE(std::signbit(VecMinimum(make({0.0, -0.0}).get()))) << "ties keep the earlier";
  EXPECT_TRUE(std::signbit(VecMinimum(make({-0.0, 0.0}).get())));
  EXPECT_EQ(VecWeightedRms(make({3, 4}).get(), make({1, 1}).get()), std::sqrt(12.5));
  EXPECT_EQ(VecWeightedRms(make({1, 3}).get(), make({2, 0.5}).get()), std::sqrt(6.25 / 2));
}

// VecThreshold marks |x| >= c with 1.0 (NaN gives 0.0); VecReciprocalChecked stops at a zero.
TEST(Vector, ThresholdAndCheckedReciprocal) {
  VectorPtr x = make({0, -2, 0.5, kNaN}), z = make({9, 9, 9, 9});
  VecThreshold(0, x.get(), z.get());
  EXPECT_EQ(elements(z), (std::vector<double>{1, 1, 1, 0}));
  VecThreshold(1, x.get(), z.get());
  EXPECT_EQ(elements(z), (std::vector<double>{0, 1, 0, 0}));

  VectorPtr w = make({2, 0, 4}), r = make({9, 9, 9});
  EXPECT_EQ(VecReciprocalChecked(w.get(), r.get()), 0);
  EXPECT_EQ(elements(r), (std::vector<double>{0.5, 9, 9}));
  VectorPtr v = make({2, 4}), s = make({9, 9});
  EXPECT_EQ(VecReciprocalChecked(v.get(), s.get()), 1);
  EXPECT_EQ(elements(s), (std::vector<double>{0.5, 0.25}));
}

// VecDump prints each element with %g on its own line, then an empty line.
TEST(Vector, DumpFormat) {
  VectorPtr x = make({1.5, 100000000});
  testing::internal::CaptureStdout();
  VecDump(x.get());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "1.5\n1e+08\n\n");
}

TEST(ScalarUtilities, RoundoffIsTwoToMinus52) {
  EXPECT_EQ(ComputeRoundoff(), 2.220446049250313e-16);
  EXPECT_EQ(ComputeRoundoff(), std::ldexp(1.0, -52));
}

// PowInt multiplies |n| times and inverts for negative n; PowReal and SqrtOrZero give 0 for
// arguments that are not positive, while a NaN is not "not positive".
TEST(ScalarUtilities, PowersAndGuardedRoot) {
  EXPECT_EQ(PowInt(2, -3), 0.125);
  EXPECT_EQ(PowInt(0, 0), 1.0);
  EXPECT_EQ(PowInt(kNaN, 0), 1.0);
  EXPECT_EQ(PowInt(-3, 3), -27.0);
  EXPECT_EQ(PowInt(1.5, 2), 2.25);
  EXPECT_EQ(PowInt(0, -1), HUGE_VAL);

  EXPECT_EQ(PowReal(0, 2), 0.0);
  EXPECT_EQ(PowReal(-8, 0.5), 0.0);
  EXPECT_EQ(PowReal(4, 0.5), 2.0);
  EXPECT_EQ(PowReal(2, -1), 0.5);
  EXPECT_EQ(PowReal(kNaN, 0), 1.0) << "the standard power function's pow(NaN, 0)";
  EXPECT_TRUE(std::isnan(PowReal(kNaN, 1)));

  EXPECT_EQ(SqrtOrZero(-4), 0.0);
  EXPECT_EQ(SqrtOrZero(0), 0.0);
  EXPECT_FALSE(std::signbit(SqrtOrZero(-0.0))) << "-0 gives +0";
  EXPECT_EQ(SqrtOrZero(6.25), 2.5);
  EXPECT_TRUE(std::isnan(SqrtOrZero(kNaN)));
}
