// plain_lu.h — the plain LU factorisation and solve of a matrix held as columns, one loop nest
// each, step by step as the rules of the factorisation state them: the arrangement the blocked
// kernels must reproduce bit for bit (the kernel test) and the baseline they are timed against
// (the dense benchmark).
#ifndef TARVO_TESTS_PLAIN_LU_H
#define TARVO_TESTS_PLAIN_LU_H

// The factorisation with partial pivoting: a[j] is column j; p[k] the row exchanged with row k.
// Returns 0, or k + 1 when the pivot of column k is zero.
inline int plain_factor(double** a, int n, int* p) {
  for (int k = 0; k < n - 1; k++) {
    int l = k;
    for (int i = k + 1; i < n; i++) {
      const double vi = a[k][i] > 0 ? a[k][i] : -a[k][i];
      const double vl = a[k][l] > 0 ? a[k][l] : -a[k][l];
      if (vi > vl)
        l = i;
    }
    p[k] = l;
    if (a[k][l] == 0.0)
      return k + 1;
    if (l != k) {
      const double t = a[k][l];
      a[k][l] = a[k][k];
      a[k][k] = t;
    }
    const double m = -1.0 / a[k][k];
    for (int i = k + 1; i < n; i++)
      a[k][i] = a[k][i] * m;
    for (int j = k + 1; j < n; j++) {
      const double t = a[j][l];
      if (l != k) {
        a[j][l] = a[j][k];
        a[j][k] = t;
      }
      if (t != 0.0) {
        for (int i = k + 1; i < n; i++)
          a[j][i] = t * a[k][i] + a[j][i];
      }
    }
  }
  p[n - 1] = n - 1;
  return a[n - 1][n - 1] == 0.0 ? n : 0;
}

// Solves with the factors and pivots of plain_factor; b becomes the solution.
inline void plain_solve(double** a, int n, const int* p, double* b) {
  for (int k = 0; k < n - 1; k++) {
    const int l = p[k];
    const double t = b[l];
    if (l != k) {
      b[l] = b[k];
      b[k] = t;
    }
    for (int i = k + 1; i < n; i++)
      b[i] = t * a[k][i] + b[i];
  }
  for (int k = n - 1; k >= 0; k--) {
    b[k] = b[k] / a[k][k];
    const double t = -b[k];
    for (int i = 0; i < k; i++)
      b[i] = t * a[k][i] + b[i];
  }
}

#endif
