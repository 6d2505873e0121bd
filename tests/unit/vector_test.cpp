// vector_test.cpp — the Vector operations and the scalar utilities.
#include "vector.h"

#include <gtest/gtest.h>

#include <cmath>

#include "mathutil.h"

TEST(Vector, CreateRejectsNonPositiveLengths) {
  EXPECT_EQ(VecCreate(0, nullptr), nullptr);
  EXPECT_EQ(VecCreate(-1, nullptr), nullptr);
  Vector* v = VecCreate(1, nullptr);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->length, 1);
  VecDestroy(v);
}

TEST(ScalarUtilities, RoundoffIsTwoToMinus52) {
  // Exact comparison is sound: 2^-52 is a power of two, held without error, and the literal rounds
  // to that very double.
  EXPECT_EQ(ComputeRoundoff(), 2.220446049250313e-16);
}
