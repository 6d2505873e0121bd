// band.cpp — banded matrices: creation, copying, scaling, LU factorisation with partial pivoting
// inside the band and solution with the factors. Every loop runs down a column (unit stride)
// over the rows the band allows and allocates nothing; the operations on each element, and their
// order, are those of the dense routines restricted to the band.
#include "linalg/band.h"

#include <cstddef>
#include <cstdio>
#include <new>

namespace {

double magnitude(double v) {
  return v > 0 ? v : -v;
}

int smaller(int a, int b) {
  return a < b ? a : b;
}

int larger(int a, int b) {
  return a > b ? a : b;
}

}  // namespace

BandMatrix* BandCreate(int n, int mupper, int mlower, int smu) {
  if (n <= 0 || mupper < 0 || mupper > n - 1 || mlower < 0 || mlower > n - 1 || smu < mupper ||
      smu > n - 1)
    return nullptr;
  BandMatrix* A = new (std::nothrow) BandMatrix;
  if (A == nullptr)
    return nullptr;
  const std::size_t order = static_cast<std::size_t>(n);
  const std::size_t ldim = static_cast<std::size_t>(smu + mlower + 1);
  A->cols = new (std::nothrow) double*[order];
  if (A->cols == nullptr) {
    delete A;
    return nullptr;
  }
  A->cols[0] = new (std::nothrow) double[order * ldim];
  if (A->cols[0] == nullptr) {
    delete[] A->cols;
    delete A;
    return nullptr;
  }
  for (std::size_t j = 1; j < order; j++)
    A->cols[j] = A->cols[0] + j * ldim;
  A->size = n;
  A->mupper = mupper;
  A->mlower = mlower;
  A->smu = smu;
  A->ldim = static_cast<int>(ldim);
  return A;
}

void BandDestroy(BandMatrix* A) {
  delete[] A->cols[0];
  delete[] A->cols;
  delete A;
}

int* BandPivotsCreate(int n) {
  if (n <= 0)
    return nullptr;
  return new (std::nothrow) int[static_cast<std::size_t>(n)];
}

void BandPivotsDestroy(int* pivots) {
  delete[] pivots;
}

// Column k's storage holds element (i, k) at col_k[i - k + smu]; the offsets below are written
// out so that each loop touches exactly the rows the band allows.
int BandLuFactor(BandMatrix* A, int* pivots) {
  const int n = A->size;
  const int smu = A->smu;
  const int ml = A->mlower;
  // The rows above the matrix's own upper band receive fill-in from the row exchanges.
  const int fill_rows = smu - A->mupper;
  for (int j = 0; j < n; j++) {
    for (int r = 0; r < fill_rows; r++)
      A->cols[j][r] = 0.0;
  }
  for (int k = 0; k < n - 1; k++) {
    double* col_k = A->cols[k] + smu - k;  // col_k[i] is element (i, k)
    const int last_row = smaller(n - 1, k + ml);
    int l = k;
    for (int i = k + 1; i <= last_row; i++) {
      if (magnitude(col_k[i]) > magnitude(col_k[l]))
        l = i;
    }
    pivots[k] = l;
    if (col_k[l] == 0.0)
      return k + 1;
    if (l != k) {
      const double t = col_k[l];
      col_k[l] = col_k[k];
      col_k[k] = t;
    }
    const double mult = -1.0 / col_k[k];
    for (int i = k + 1; i <= last_row; i++)
      col_k[i] = col_k[i] * mult;
    // Row l, now row k, reaches at most column k + smu.
    const int last_col = smaller(n - 1, k + smu);
    for (int j = k + 1; j <= last_col; j++) {
      double* col_j = A->cols[j] + smu - j;  // col_j[i] is element (i, j)
      const double t = col_j[l];
      if (l != k) {
        col_j[l] = col_j[k];
        col_j[k] = t;
      }
      if (t != 0.0) {
        for (int i = k + 1; i <= last_row; i++)
          col_j[i] = t * col_k[i] + col_j[i];
      }
    }
  }
  pivots[n - 1] = n - 1;
  return A->cols[n - 1][smu] == 0.0 ? n : 0;
}

void BandLuSolve(BandMatrix* A, const int* pivots, Vector* bv) {
  const int n = A->size;
  const int smu = A->smu;
  const int ml = A->mlower;
  double* b = bv->data;
  for (int k = 0; k < n - 1; k++) {
    const int l = pivots[k];
    const double t = b[l];
    if (l != k) {
      b[l] = b[k];
      b[k] = t;
    }
    const double* col_k = A->cols[k] + smu - k;
    const int last_row = smaller(n - 1, k + ml);
    for (int i = k + 1; i <= last_row; i++)
      b[i] = t * col_k[i] + b[i];
  }
  for (int k = n - 1; k >= 0; k--) {
    const double* col_k = A->cols[k] + smu - k;
    b[k] = b[k] / col_k[k];
    const double t = -b[k];
    for (int i = larger(0, k - smu); i < k; i++)
      b[i] = t * col_k[i] + b[i];
  }
}

void BandSetZero(BandMatrix* A) {
  for (int j = 0; j < A->size; j++) {
    for (int r = 0; r < A->ldim; r++)
      A->cols[j][r] = 0.0;
  }
}

void BandCopy(BandMatrix* A, BandMatrix* B, int copymu, int copyml) {
  for (int j = 0; j < A->size; j++) {
    const double* a = A->cols[j] + A->smu;  // a[d]: element (j + d, j)
    double* b = B->cols[j] + B->smu;
    for (int d = -copymu; d <= copyml; d++)
      b[d] = a[d];
  }
}

void BandScale(double c, BandMatrix* A) {
  for (int j = 0; j < A->size; j++) {
    for (int r = 0; r < A->ldim; r++)
      A->cols[j][r] = c * A->cols[j][r];
  }
}

void BandAddUnit(BandMatrix* A) {
  for (int j = 0; j < A->size; j++)
    A->cols[j][A->smu] = 1.0 + A->cols[j][A->smu];
}

void BandPrint(BandMatrix* A) {
  std::printf("\n");
  for (int i = 0; i < A->size; i++) {
    for (int j = 0; j < A->size; j++) {
      const bool in_band = i >= j - A->mupper && i <= j + A->mlower;
      std::printf("%10g", in_band ? BandElement(A, i, j) : 0.0);
    }
    std::printf("\n");
  }
  std::printf("\n");
}
