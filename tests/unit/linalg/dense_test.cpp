// dense_test.cpp — the dense matrix routines: LU factorisation with partial pivoting, the solve
// with its factors, zero pivots, and the elementary matrix operations.
#include "linalg/dense.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/vector.h"

namespace {

constexpr double kUnitRoundoff = 2.220446049250313e-16;
constexpr double kSolveRel = 64 * kUnitRoundoff;

// Matrix from rows given row by row (the storage is by columns).
SquareMatrix* from_rows(int n, const double* rows) {
  SquareMatrix* A = MatrixCreate(n);
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++)
      A->cols[j][i] = rows[i * n + j];
  }
  return A;
}

}  // namespace

TEST(Dense, CreateRejectsNonPositiveOrder) {
  EXPECT_EQ(MatrixCreate(0), nullptr);
  EXPECT_EQ(MatrixCreate(-2), nullptr);
  EXPECT_EQ(PivotsCreate(0), nullptr);
  EXPECT_EQ(DenseColumnsCreate(0), nullptr);
  EXPECT_EQ(ColumnPivotsCreate(-1), nullptr);
  // Columns are consecutive pieces of one block.
  SquareMatrix* A = MatrixCreate(3);
  ASSERT_NE(A, nullptr);
  EXPECT_EQ(A->size, 3);
  EXPECT_EQ(A->cols[1], A->cols[0] + 3);
  EXPECT_EQ(A->cols[2], A->cols[0] + 6);
  MatrixDestroy(A);
}

// The worked 2x2 example: rows (0, 1), (2, 3); row 1 is the pivot of column 0.
TEST(Dense, TwoByTwoExampleFactorsAndSolves) {
  const double rows[] = {0, 1, 2, 3};
  SquareMatrix* A = from_rows(2, rows);
  int* p = PivotsCreate(2);
  ASSERT_EQ(MatrixLuFactor(A, p), 0);
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(p[1], 1);
  EXPECT_EQ(A->cols[0][0], 2.0);  // U after the exchange
  EXPECT_EQ(A->cols[1][0], 3.0);
  EXPECT_EQ(A->cols[1][1], 1.0);
  Vector* b = VecCreate(2, nullptr);
  b->data[0] = 1;
  b->data[1] = 2;
  MatrixLuSolve(A, p, b);
  EXPECT_EQ(b->data[0], -0.5);
  EXPECT_EQ(b->data[1], 1.0);
  VecDestroy(b);
  PivotsDestroy(p);
  MatrixDestroy(A);
}

// Multipliers are stored negated below the diagonal, as a(i,k) * (-1/pivot).
TEST(Dense, StoresNegatedMultipliers) {
  const double rows[] = {4, 1, 2, 5};
  SquareMatrix* A = from_rows(2, rows);
  int p[2];
  ASSERT_EQ(MatrixLuFactor(A, p), 0);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(A->cols[0][1], 2.0 * (-1.0 / 4.0));
  EXPECT_EQ(A->cols[1][1], 5.0 - 0.5 * 1.0);
  MatrixDestroy(A);
}

// Zero pivots: the 1-based column number is returned; 0 for a regular matrix.
TEST(Dense, ZeroPivotsReportTheirColumn) {
  struct Case {
    const char* why;
    int n;
    double rows[9];
    int expected;
    int expected_p0;
  };
  const Case cases[] = {
      {"1x1 zero", 1, {0.0}, 1, 0},
      {"1x1 nonzero", 1, {-3.0}, 0, 0},
      {"first column all zero", 3, {0, 1, 2, 0, 3, 4, 0, 5, 7}, 1, 0},
      {"zero pivot in the last column only", 2, {1, 2, 2, 4}, 2, 1},
      {"equal magnitudes: the upper row is the pivot", 2, {-2, 1, 2, 3}, 0, 0},
  };
  for (const Case& c : cases) {
    SquareMatrix* A = from_rows(c.n, c.rows);
    int p[3] = {-7, -7, -7};
    EXPECT_EQ(MatrixLuFactor(A, p), c.expected) << c.why;
    EXPECT_EQ(p[0], c.expected_p0) << c.why;
    MatrixDestroy(A);
  }
}

// A 4x4 system with pivoting at several steps solves to the known solution.
TEST(Dense, SolvesGeneralSystem) {
  const double rows[] = {1, 2, 0, -1, 3, -1, 2, 0, 0, 4, 1, 2, -2, 0, 5, 1};
  const double x[] = {1, -2, 0.5, 3};
  SquareMatrix* A = from_rows(4, rows);
  Vector* b = VecCreate(4, nullptr);
  for (int i = 0; i < 4; i++) {
    b->data[i] = 0;
    for (int j = 0; j < 4; j++)
      b->data[i] += rows[i * 4 + j] * x[j];
  }
  int p[4];
  ASSERT_EQ(MatrixLuFactor(A, p), 0);
  MatrixLuSolve(A, p, b);
  for (int i = 0; i < 4; i++)
    EXPECT_NEAR(b->data[i], x[i], kSolveRel * 10) << "x_" << i;
  VecDestroy(b);
  MatrixDestroy(A);
}

// Scale, add the identity and copy build the Newton matrix I - g*A from A.
TEST(Dense, ScaleAddUnitAndCopyGiveIMinusGammaA) {
  const double rows[] = {1, 2, 3, 4};
  SquareMatrix* A = from_rows(2, rows);
  SquareMatrix* B = MatrixCreate(2);
  MatrixCopyTo(A, B);
  MatrixScaleBy(-0.5, B);
  MatrixAddUnit(B);
  EXPECT_EQ(B->cols[0][0], 0.5);
  EXPECT_EQ(B->cols[1][0], -1.0);
  EXPECT_EQ(B->cols[0][1], -1.5);
  EXPECT_EQ(B->cols[1][1], -1.0);
  EXPECT_EQ(A->cols[1][1], 4.0);  // the source is untouched
  MatrixSetZero(B);
  for (int j = 0; j < 2; j++) {
    for (int i = 0; i < 2; i++)
      EXPECT_EQ(B->cols[j][i], 0.0);
  }
  MatrixDestroy(A);
  MatrixDestroy(B);
}

// The one-pass I + c*A has the bits of copying, scaling and adding the identity, also for the
// signed zeros and the roundings of c*a that make 1.0 + c*a inexact.
TEST(Dense, UnitPlusScaledHasTheBitsOfCopyScaleAddUnit) {
  const int n = 7;
  SquareMatrix* A = MatrixCreate(n);
  for (int j = 0; j < n; j++) {
    for (int i = 0; i < n; i++)
      A->cols[j][i] = (i + 2 * j) % 3 == 0 ? -0.0 : 1.0 / (1 + i + 3 * j) - 0.3;
  }
  A->cols[2][2] = 1e-17;
  for (double c : {-0.1, -1.0 / 3.0, 0.0, -0.0, -1e300}) {
    SquareMatrix* three_passes = MatrixCreate(n);
    SquareMatrix* one_pass = MatrixCreate(n);
    MatrixCopyTo(A, three_passes);
    MatrixScaleBy(c, three_passes);
    MatrixAddUnit(three_passes);
    MatrixUnitPlusScaled(c, A, one_pass);
    for (int j = 0; j < n; j++) {
      for (int i = 0; i < n; i++) {
        EXPECT_EQ(std::memcmp(&three_passes->cols[j][i], &one_pass->cols[j][i], sizeof(double)), 0)
            << "c = " << c << ", element (" << i << ", " << j << "): " << three_passes->cols[j][i]
            << " against " << one_pass->cols[j][i];
      }
    }
    MatrixDestroy(three_passes);
    MatrixDestroy(one_pass);
  }
  MatrixDestroy(A);
}

TEST(Dense, PrintShowsRowsBetweenEmptyLines) {
  const double rows[] = {1, 0, 0, 1};
  SquareMatrix* A = from_rows(2, rows);
  testing::internal::CaptureStdout();
  MatrixPrint(A);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "\n         1         0\n         0         1\n\n");
  MatrixDestroy(A);
}
