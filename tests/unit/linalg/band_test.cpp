// band_test.cpp — the band matrix routines: LU with partial pivoting inside the band against a
// known solution and against the dense factorisation (bit for bit at full bandwidth), zero
// pivots, the fill-in room, and the elementary operations.
#include "linalg/band.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/vector.h"
#include "linalg/dense.h"
#include "support/zarn_test_support.h"

namespace {

constexpr double kUnitRoundoff = 2.220446049250313e-16;
constexpr double kSolveRel = 1024 * kUnitRoundoff;

int storage_smu(int n, int mu, int ml) {
  return mu + ml < n - 1 ? mu + ml : n - 1;
}

// A deterministic band matrix whose diagonal is small, so that partial pivoting exchanges rows
// (and creates fill-in) at most steps: a(i, j) for j - mu <= i <= j + ml. The matrices can be
// badly conditioned, so the solution is judged by its residual (LU with partial pivoting is
// backward stable), not by its distance from the exact one.
double element(int i, int j) {
  if (i == j)
    return 0.01 * (1 + (i % 3));
  return 1.0 + 0.37 * ((3 * i + 7 * j) % 11) - (i > j ? 2.5 : 0.0);
}

}  // namespace

TEST(Band, CreateRejectsBadShapes) {
  EXPECT_EQ(BandCreate(0, 0, 0, 0), nullptr);
  EXPECT_EQ(BandCreate(3, 3, 0, 3), nullptr);   // mupper beyond n-1
  EXPECT_EQ(BandCreate(3, 0, -1, 0), nullptr);  // negative mlower
  EXPECT_EQ(BandCreate(3, 1, 1, 0), nullptr);   // storage narrower than the band
  EXPECT_EQ(BandPivotsCreate(0), nullptr);
  BandMatrix* A = BandCreate(5, 1, 2, 3);
  ASSERT_NE(A, nullptr);
  EXPECT_EQ(A->ldim, 6);
  EXPECT_EQ(A->cols[1], A->cols[0] + 6);
  BandDestroy(A);
}

// Factor and solve on banded systems of several shapes: the residual of the solution is at
// rounding level, the pivots are those of the dense factorisation of the same matrix, and at full
// bandwidth the solution is the dense one bit for bit.
TEST(Band, FactorSolveMatchesKnownSolutionAndDense) {
  struct Case {
    int n, mu, ml;
  };
  const Case cases[] = {{1, 0, 0}, {6, 0, 0}, {7, 1, 1}, {9, 2, 1},
                        {9, 0, 3}, {8, 3, 0}, {5, 4, 4}, {12, 11, 11}};
  for (const Case& c : cases) {
    const std::string why =
        "n=" + std::to_string(c.n) + " mu=" + std::to_string(c.mu) + " ml=" + std::to_string(c.ml);
    BandMatrix* A = BandCreate(c.n, c.mu, c.ml, storage_smu(c.n, c.mu, c.ml));
    SquareMatrix* D = MatrixCreate(c.n);
    BandSetZero(A);
    MatrixSetZero(D);
    OwnedVector b(c.n), bd(c.n);
    for (int j = 0; j < c.n; j++) {
      for (int i = j - c.mu; i <= j + c.ml; i++) {
        if (i < 0 || i >= c.n)
          continue;
        BandElement(A, i, j) = element(i, j);
        D->cols[j][i] = element(i, j);
        b.get()->data[i] += element(i, j) * (j + 1);
      }
    }
    std::vector<double> rhs(static_cast<size_t>(c.n));
    for (int i = 0; i < c.n; i++) {
      bd.get()->data[i] = b[i];
      rhs[static_cast<size_t>(i)] = b[i];
    }
    // Garbage in the fill-in rows must not matter: the factorisation clears them.
    for (int j = 0; j < c.n; j++) {
      for (int r = 0; r < A->smu - A->mupper; r++)
        A->cols[j][r] = 1e300;
    }
    std::vector<int> p(static_cast<size_t>(c.n)), pd(static_cast<size_t>(c.n));
    ASSERT_EQ(BandLuFactor(A, p.data()), 0) << why;
    ASSERT_EQ(MatrixLuFactor(D, pd.data()), 0) << why;
    EXPECT_EQ(p, pd) << why;
    BandLuSolve(A, p.data(), b.get());
    MatrixLuSolve(D, pd.data(), bd.get());
    const bool full = c.mu == c.n - 1 && c.ml == c.n - 1;
    for (int i = 0; i < c.n; i++) {
      double residual = -rhs[i], size = rhs[i] > 0 ? rhs[i] : -rhs[i];
      for (int j = 0; j < c.n; j++) {
        if (i - j <= c.ml && j - i <= c.mu) {
          residual += element(i, j) * b[j];
          size += std::fabs(element(i, j) * b[j]);
        }
      }
      EXPECT_LE(std::fabs(residual), kSolveRel * size) << why << " i=" << i;
      if (full) {
        EXPECT_EQ(b[i], bd[i]) << why << " i=" << i;
      }
    }
    BandDestroy(A);
    MatrixDestroy(D);
  }
}

// Only an exact zero is a zero pivot; the result names its 1-based column.
TEST(Band, ZeroPivotsReportTheirColumn) {
  struct Case {
    const char* why;
    int n, mu, ml;
    double diag, upper, lower;
    int expected;
  };
  const Case cases[] = {
      {"1x1 zero", 1, 0, 0, 0.0, 0.0, 0.0, 1},
      {"1x1 nonzero", 1, 0, 0, 1e-300, 0.0, 0.0, 0},
      {"diagonal zero: first column", 4, 0, 0, 0.0, 0.0, 0.0, 1},
      {"first column all zero", 4, 1, 1, 0.0, 1.0, 0.0, 1},
  };
  for (const Case& c : cases) {
    BandMatrix* A = BandCreate(c.n, c.mu, c.ml, storage_smu(c.n, c.mu, c.ml));
    BandSetZero(A);
    for (int j = 0; j < c.n; j++) {
      BandElement(A, j, j) = c.diag;
      if (c.mu > 0 && j > 0)
        BandElement(A, j - 1, j) = c.upper;
      if (c.ml > 0 && j + 1 < c.n)
        BandElement(A, j + 1, j) = c.lower;
    }
    std::vector<int> p(static_cast<size_t>(c.n));
    EXPECT_EQ(BandLuFactor(A, p.data()), c.expected) << c.why;
    BandDestroy(A);
  }
  // Rows (2, 1, 0), (1, 1, 1), (0, 2, 4) (tridiagonal): singular, and only the last pivot is 0
  // (after the exchange of rows 1 and 2 at the second step).
  BandMatrix* A = BandCreate(3, 1, 1, 2);
  BandSetZero(A);
  const double rows[3][3] = {{2, 1, 0}, {1, 1, 1}, {0, 2, 4}};
  for (int i = 0; i < 3; i++) {
    for (int j = 0; j < 3; j++) {
      if (i - j <= 1 && j - i <= 1)
        BandElement(A, i, j) = rows[i][j];
    }
  }
  int p[3];
  EXPECT_EQ(BandLuFactor(A, p), 3);
  BandDestroy(A);
}

// Copy, scale and add-unit give I - g*A within the band; the print shows the whole matrix.
TEST(Band, CopyScaleAddUnitAndPrint) {
  BandMatrix* A = BandCreate(3, 1, 0, 1);
  BandMatrix* B = BandCreate(3, 1, 0, 1);
  BandSetZero(A);
  BandElement(A, 0, 0) = 1;
  BandElement(A, 0, 1) = 2;
  BandElement(A, 1, 1) = 3;
  BandElement(A, 1, 2) = 4;
  BandElement(A, 2, 2) = 5;
  BandCopy(A, B, 1, 0);
  BandScale(-0.5, B);
  BandAddUnit(B);
  EXPECT_EQ(BandElement(B, 0, 0), 0.5);
  EXPECT_EQ(BandElement(B, 0, 1), -1.0);
  EXPECT_EQ(BandElement(B, 1, 1), -0.5);
  EXPECT_EQ(BandElement(B, 1, 2), -2.0);
  EXPECT_EQ(BandElement(B, 2, 2), -1.5);
  testing::internal::CaptureStdout();
  BandPrint(A);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n         1         2         0\n"
            "         0         3         4\n"
            "         0         0         5\n\n");
  BandDestroy(A);
  BandDestroy(B);
}
