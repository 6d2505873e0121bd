// iterative.cpp — Gram-Schmidt orthogonalisation and the Givens QR factorisation of an upper
// Hessenberg matrix, the parts of GMRES that do not depend on how the operator is applied.
#include "linalg/iterative.h"

#include <cmath>

namespace {

// Below this fraction of its old norm the classical scheme orthogonalises a second time.
constexpr double kReorthogonaliseFraction = 0.70710678118654752;  // 1/sqrt(2)
// The modified scheme's second pass: when kNegligibleFraction times the new norm is lost in
// the old norm, almost all of v[k] lay in the span of the basis and the difference is rounding.
constexpr double kNegligibleFraction = 1.0e-3;

double norm_of(const Vector* x) {
  return std::sqrt(VecDot(x, x));
}

// One modified Gram-Schmidt sweep: v[k] -= (v[i].v[k]) v[i] for i = 0..k-1, coefficients added
// to hes[i][k-1].
void modified_sweep(Vector** v, double** hes, int k) {
  for (int i = 0; i < k; i++) {
    const double coef = VecDot(v[i], v[k]);
    hes[i][k - 1] += coef;
    VecCombine(1.0, v[k], -coef, v[i], v[k]);
  }
}

// One classical sweep: all inner products with v[k] first (into s), then the update.
void classical_sweep(Vector** v, double** hes, int k, double* s) {
  for (int i = 0; i < k; i++)
    s[i] = VecDot(v[i], v[k]);
  for (int i = 0; i < k; i++) {
    hes[i][k - 1] += s[i];
    VecCombine(1.0, v[k], -s[i], v[i], v[k]);
  }
}

// The Givens rotation (c, s) with c*a + s*b = r >= 0 and -s*a + c*b = 0; r = 0 gives (1, 0).
void make_rotation(double a, double b, double* c, double* s, double* r) {
  const double len = std::hypot(a, b);
  if (len == 0.0) {
    *c = 1.0;
    *s = 0.0;
    *r = 0.0;
    return;
  }
  *c = a / len;
  *s = b / len;
  *r = len;
}

void apply_rotation(double c, double s, double* top, double* bottom) {
  const double x = *top;
  const double y = *bottom;
  *top = c * x + s * y;
  *bottom = -s * x + c * y;
}

}  // namespace

double ModifiedGramSchmidt(Vector** v, double** hes, int k) {
  const double norm_before = norm_of(v[k]);
  for (int i = 0; i < k; i++)
    hes[i][k - 1] = 0.0;
  modified_sweep(v, hes, k);
  double norm_after = norm_of(v[k]);
  if (norm_before + kNegligibleFraction * norm_after != norm_before)
    return norm_after;
  modified_sweep(v, hes, k);
  norm_after = norm_of(v[k]);
  return norm_after;
}

double ClassicalGramSchmidt(Vector** v, double** hes, int k, double* s) {
  const double norm_before = norm_of(v[k]);
  for (int i = 0; i < k; i++)
    hes[i][k - 1] = 0.0;
  classical_sweep(v, hes, k, s);
  double norm_after = norm_of(v[k]);
  if (norm_after >= kReorthogonaliseFraction * norm_before)
    return norm_after;
  classical_sweep(v, hes, k, s);
  norm_after = norm_of(v[k]);
  return norm_after;
}

int HessenbergQrFactor(int n, double** hes, double* givens, int job) {
  int singular = 0;
  const int first = job == 0 ? 0 : n - 1;
  for (int k = first; k < n; k++) {
    // The earlier rotations act on column k first.
    for (int j = 0; j < k; j++)
      apply_rotation(givens[2 * j], givens[2 * j + 1], &hes[j][k], &hes[j + 1][k]);
    double c, s, r;
    make_rotation(hes[k][k], hes[k + 1][k], &c, &s, &r);
    givens[2 * k] = c;
    givens[2 * k + 1] = s;
    hes[k][k] = r;
    hes[k + 1][k] = 0.0;
    if (r == 0.0)
      singular = k + 1;
  }
  return singular;
}

int HessenbergQrSolve(int n, double** hes, const double* givens, double* b) {
  for (int j = 0; j < n; j++)
    apply_rotation(givens[2 * j], givens[2 * j + 1], &b[j], &b[j + 1]);
  for (int i = n - 1; i >= 0; i--) {
    if (hes[i][i] == 0.0)
      return i + 1;
    double sum = b[i];
    for (int j = i + 1; j < n; j++)
      sum -= hes[i][j] * b[j];
    b[i] = sum / hes[i][i];
  }
  return 0;
}
