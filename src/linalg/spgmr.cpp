// spgmr.cpp — GMRES without restarts on Vectors: the Arnoldi process with the caller's operator,
// scalings and preconditioners, the Givens QR of the Hessenberg matrix updated column by column,
// and the assembly of the solution from the basis.
#include "linalg/spgmr.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <new>

namespace {

void release_basis(Vector** basis, int count) {
  for (int i = 0; i < count; i++) {
    if (basis[i] != nullptr)
      VecDestroy(basis[i]);
  }
  delete[] basis;
}

// The number of doubles held, saturated at INT_MAX so that a huge problem cannot overflow it.
int workspace_doubles(int N, int m) {
  const long long n = N;
  const long long k = m;
  const long long total = (k + 2) * n + (k + 1) * k + 2 * k + (k + 1) + k;
  return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

// Runs one callback from *from into the other of the two buffers and swaps them, so that the
// chain "scale, right preconditioner, operator, left preconditioner" never hands a callback the
// same Vector twice.
struct BufferPair {
  Vector* from;
  Vector* to;
  void swap() {
    Vector* t = from;
    from = to;
    to = t;
  }
};

}  // namespace

SpgmrWorkspace* SpgmrCreate(int N, int max_iters, void* vector_context) {
  if (N < 1 || max_iters < 1 || max_iters > N)
    return nullptr;
  SpgmrWorkspace* ws = new (std::nothrow) SpgmrWorkspace{};
  if (ws == nullptr)
    return nullptr;
  ws->N = N;
  ws->max_iters = max_iters;
  const std::size_t m = static_cast<std::size_t>(max_iters);
  ws->basis = new (std::nothrow) Vector*[m + 1]();
  ws->hes = new (std::nothrow) double*[m + 1];
  // One block holds the Hessenberg matrix, the rotations, the least-squares vector and the
  // Gram-Schmidt work space.
  const std::size_t block = (m + 1) * m + 2 * m + (m + 1) + m;
  double* doubles = new (std::nothrow) double[block];
  ws->work = VecCreate(N, vector_context);
  bool ok = ws->basis != nullptr && ws->hes != nullptr && doubles != nullptr && ws->work != nullptr;
  for (std::size_t i = 0; ok && i <= m; i++) {
    ws->basis[i] = VecCreate(N, vector_context);
    ok = ws->basis[i] != nullptr;
  }
  if (!ok) {
    if (ws->basis != nullptr)
      release_basis(ws->basis, max_iters + 1);
    delete[] ws->hes;
    delete[] doubles;
    if (ws->work != nullptr)
      VecDestroy(ws->work);
    delete ws;
    return nullptr;
  }
  for (std::size_t i = 0; i <= m; i++)
    ws->hes[i] = doubles + i * m;
  ws->givens = doubles + (m + 1) * m;
  ws->lsq = ws->givens + 2 * m;
  ws->gs_work = ws->lsq + (m + 1);
  ws->real_workspace = workspace_doubles(N, max_iters);
  return ws;
}

void SpgmrDestroy(SpgmrWorkspace* ws) {
  if (ws == nullptr)
    return;
  release_basis(ws->basis, ws->max_iters + 1);
  delete[] ws->hes[0];
  delete[] ws->hes;
  VecDestroy(ws->work);
  delete ws;
}

int SpgmrSolve(SpgmrWorkspace* ws, const Vector* b, Vector* x, int preconditioning,
               int gram_schmidt, double delta, const Vector* s1, const Vector* s2,
               KrylovATimesFn atimes, void* a_data, KrylovPSolveFn psolve, void* p_data,
               double* res_norm, int* iters, int* psolves) {
  int iter_count = 0;
  int psolve_count = 0;
  double rho = 0.0;
  auto report = [&](int status) {
    if (res_norm != nullptr)
      *res_norm = rho;
    if (iters != nullptr)
      *iters = iter_count;
    if (psolves != nullptr)
      *psolves = psolve_count;
    return status;
  };
  const bool left = preconditioning == PREC_LEFT || preconditioning == PREC_BOTH;
  const bool right = preconditioning == PREC_RIGHT || preconditioning == PREC_BOTH;
  if (preconditioning < PREC_NONE || preconditioning > PREC_BOTH ||
      (gram_schmidt != GS_MODIFIED && gram_schmidt != GS_CLASSICAL) ||
      (preconditioning != PREC_NONE && psolve == nullptr)) {
    return report(KRYLOV_BAD_ARGUMENT);
  }
  // A callback's result as a solve status: 0 goes on, the sign decides recoverability.
  auto psolve_status = [](int r) {
    return r > 0 ? KRYLOV_PSOLVE_RECOVERABLE : KRYLOV_PSOLVE_FAILED;
  };
  auto atimes_status = [](int r) {
    return r > 0 ? KRYLOV_ATIMES_RECOVERABLE : KRYLOV_ATIMES_FAILED;
  };

  Vector** v = ws->basis;
  double** hes = ws->hes;
  double* g = ws->lsq;

  // r0 = S1 P1^-1 b (x0 = 0), beta = ||r0||.
  if (left) {
    const int r = psolve(p_data, b, v[0], PREC_SIDE_LEFT);
    psolve_count++;
    if (r != 0)
      return report(psolve_status(r));
  } else {
    VecMulScalar(1.0, b, v[0]);
  }
  if (s1 != nullptr)
    VecMultiply(s1, v[0], v[0]);
  const double beta = std::sqrt(VecDot(v[0], v[0]));
  rho = beta;
  if (!std::isfinite(beta))
    return report(KRYLOV_BREAKDOWN);
  if (beta <= delta) {
    VecFill(0.0, x);
    return report(KRYLOV_CONVERGED);
  }
  VecMulScalar(1.0 / beta, v[0], v[0]);

  // g is the rotated right-hand side beta*e1 of the least-squares problem; |g[l+1]| is the
  // residual norm after l+1 iterations.
  g[0] = beta;
  bool converged = false;
  int used = 0;  // columns of the Hessenberg matrix in the final least-squares problem
  for (int l = 0; l < ws->max_iters; l++) {
    // v[l+1] = S1 P1^-1 A P2^-1 S2^-1 v[l].
    BufferPair buffers{v[l + 1], ws->work};
    if (s2 != nullptr)
      VecDivide(v[l], s2, buffers.from);
    else
      VecMulScalar(1.0, v[l], buffers.from);
    if (right) {
      const int r = psolve(p_data, buffers.from, buffers.to, PREC_SIDE_RIGHT);
      psolve_count++;
      if (r != 0)
        return report(psolve_status(r));
      buffers.swap();
    }
    const int ra = atimes(a_data, buffers.from, buffers.to);
    if (ra != 0)
      return report(atimes_status(ra));
    buffers.swap();
    if (left) {
      const int r = psolve(p_data, buffers.from, buffers.to, PREC_SIDE_LEFT);
      psolve_count++;
      if (r != 0)
        return report(psolve_status(r));
      buffers.swap();
    }
    if (buffers.from != v[l + 1])
      VecMulScalar(1.0, buffers.from, v[l + 1]);
    if (s1 != nullptr)
      VecMultiply(s1, v[l + 1], v[l + 1]);
    iter_count++;

    const double h_next = gram_schmidt == GS_MODIFIED
                              ? ModifiedGramSchmidt(v, hes, l + 1)
                              : ClassicalGramSchmidt(v, hes, l + 1, ws->gs_work);
    hes[l + 1][l] = h_next;
    if (!std::isfinite(h_next))
      return report(KRYLOV_BREAKDOWN);
    if (HessenbergQrFactor(l + 1, hes, ws->givens, 1) != 0) {
      // The new column lies in the span of the old ones: the Krylov space cannot grow, and the
      // solution of the l columns before is the best there is.
      break;
    }
    const double c = ws->givens[2 * l];
    const double s = ws->givens[2 * l + 1];
    g[l + 1] = -s * g[l];
    g[l] = c * g[l];
    rho = std::fabs(g[l + 1]);
    used = l + 1;
    if (!std::isfinite(rho))
      return report(KRYLOV_BREAKDOWN);
    if (rho <= delta) {
      converged = true;
      break;
    }
    if (h_next == 0.0)
      break;  // an invariant subspace: the residual is as small as it can get
    VecMulScalar(1.0 / h_next, v[l + 1], v[l + 1]);
  }

  if (used == 0 || (!converged && rho >= beta)) {
    VecFill(0.0, x);
    return report(converged ? KRYLOV_CONVERGED : KRYLOV_NOT_REDUCED);
  }
  // Least squares: y from the unrotated beta*e1, then x = P2^-1 S2^-1 (V y).
  g[0] = beta;
  for (int i = 1; i <= used; i++)
    g[i] = 0.0;
  if (HessenbergQrSolve(used, hes, ws->givens, g) != 0)
    return report(KRYLOV_BREAKDOWN);
  Vector* sum = ws->work;
  VecMulScalar(g[0], v[0], sum);
  for (int i = 1; i < used; i++)
    VecCombine(1.0, sum, g[i], v[i], sum);
  if (s2 != nullptr)
    VecDivide(sum, s2, sum);
  if (right) {
    const int r = psolve(p_data, sum, x, PREC_SIDE_RIGHT);
    psolve_count++;
    if (r != 0)
      return report(psolve_status(r));
  } else {
    VecMulScalar(1.0, sum, x);
  }
  return report(converged ? KRYLOV_CONVERGED : KRYLOV_RESIDUAL_REDUCED);
}
