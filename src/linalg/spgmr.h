// spgmr.h — GMRES for A x = b on Vectors, with scaling and preconditioning supplied by the caller.
// The workspace is made once for a problem size and a largest number of iterations; a solve then
// allocates nothing. The integrator's Krylov linear solver (zarnspgmr.*) is built on it.
//
// The mathematics. With diagonal scalings S1 = diag(s1), S2 = diag(s2) (the identity where not
// given) and preconditioners P1 (left) and P2 (right), GMRES is applied to the system
//     (S1 P1^-1 A P2^-1 S2^-1) (S2 P2 x) = S1 P1^-1 b,
// starting from x = 0. After l iterations the iterate minimises the Euclidean norm of the scaled,
// left-preconditioned residual S1 P1^-1 (b - A x) over the Krylov space of dimension l, and that
// norm is known without forming the residual (the last entry of the rotated right-hand side of
// the least-squares problem). With s1 = s2 = the integrator's error weights, this norm is
// sqrt(N) times the weighted root-mean-square norm the integrator measures everything in.
// The basis is orthonormalised by modified or classical Gram-Schmidt (iterative.h) and the
// Hessenberg matrix is factored by Givens rotations as the iteration goes. There are no restarts:
// a solve does at most max_iters iterations.
//
// What it cannot tell: a residual below delta in the preconditioned norm is not a small error
// when A (or the preconditioned operator) is badly conditioned; and a true residual differs from
// the estimated one by the rounding of the Gram-Schmidt process.
#ifndef TARVO_SPGMR_H
#define TARVO_SPGMR_H

#include "base/vector.h"
#include "linalg/iterative.h"

// Which side(s) the preconditioner acts on.
enum KrylovPreconditioning {
  PREC_NONE = 0,
  PREC_LEFT = 1,
  PREC_RIGHT = 2,
  PREC_BOTH = 3,
};

// The side a preconditioner solve is asked for (the side argument of KrylovPSolveFn).
constexpr int PREC_SIDE_LEFT = 1;
constexpr int PREC_SIDE_RIGHT = 2;

// z = A v. v and z are distinct Vectors of length N; v must not be changed.
// Returns 0 on success, > 0 for a recoverable and < 0 for an unrecoverable failure.
using KrylovATimesFn = int (*)(void* a_data, const Vector* v, Vector* z);
// z = P^-1 r with the left (side PREC_SIDE_LEFT) or right (PREC_SIDE_RIGHT) preconditioner.
// r and z are distinct; r must not be changed. Same results as KrylovATimesFn.
using KrylovPSolveFn = int (*)(void* p_data, const Vector* r, Vector* z, int side);

// Outcome of SpgmrSolve. Positive values are recoverable (a smaller problem, a fresh
// preconditioner or a fresh operator may succeed), negative values are not.
enum KrylovStatus {
  KRYLOV_CONVERGED = 0,           // residual norm <= delta
  KRYLOV_RESIDUAL_REDUCED = 1,    // max_iters done; residual below its start, not below delta
  KRYLOV_NOT_REDUCED = 2,         // max_iters done without any reduction of the residual
  KRYLOV_PSOLVE_RECOVERABLE = 3,  // the preconditioner solve failed recoverably
  KRYLOV_ATIMES_RECOVERABLE = 4,  // the operator failed recoverably
  KRYLOV_BREAKDOWN = 5,           // a norm or coefficient was not finite (overflow, NaN input)
  KRYLOV_ATIMES_FAILED = -1,      // the operator failed unrecoverably
  KRYLOV_PSOLVE_FAILED = -2,      // the preconditioner solve failed unrecoverably
  KRYLOV_BAD_ARGUMENT = -3,       // unknown preconditioning or Gram-Schmidt kind, missing psolve
};

// Everything one solve needs besides the caller's vectors; owned by its creator.
struct SpgmrWorkspace {
  int N;               // length of every vector
  int max_iters;       // largest number of iterations (Krylov dimension) of one solve
  Vector** basis;      // max_iters + 1 orthonormal basis vectors
  double** hes;        // rows 0..max_iters of the Hessenberg matrix, max_iters columns each
  double* givens;      // 2 * max_iters rotation coefficients (c, s)
  double* lsq;         // max_iters + 1: the least-squares right-hand side, then its solution
  double* gs_work;     // max_iters doubles for classical Gram-Schmidt
  Vector* work;        // one further vector of length N
  int real_workspace;  // doubles held: (max_iters + 2) * N + (max_iters + 1) * max_iters
                       //   + 2 * max_iters + (max_iters + 1) + max_iters
};

// Makes the workspace for vectors of length N and at most max_iters iterations (both >= 1);
// vector_context is passed to VecCreate. Returns null (with nothing left allocated) when memory
// runs out or an argument is out of range; prints nothing.
SpgmrWorkspace* SpgmrCreate(int N, int max_iters, void* vector_context);
// Releases the workspace; a null pointer is ignored.
void SpgmrDestroy(SpgmrWorkspace* ws);

// Solves A x = b approximately, starting from x = 0, until the scaled preconditioned residual
// norm (see the top of this file) is at most delta or ws->max_iters iterations are done.
//   preconditioning: PREC_NONE, PREC_LEFT, PREC_RIGHT or PREC_BOTH; psolve is required unless
//     PREC_NONE. gram_schmidt: GS_MODIFIED or GS_CLASSICAL.
//   s1, s2: the scaling vectors (positive entries) or null for none.
//   x may be the same Vector as b; b is read only before x is first written.
// On KRYLOV_CONVERGED and KRYLOV_RESIDUAL_REDUCED x holds the best iterate found; on
// KRYLOV_NOT_REDUCED it holds 0; after a failure of a callback or a breakdown it is undefined.
// *res_norm receives the last residual norm estimate, *iters the number of iterations done, and
// *psolves the number of preconditioner solves made (each may be null).
int SpgmrSolve(SpgmrWorkspace* ws, const Vector* b, Vector* x, int preconditioning,
               int gram_schmidt, double delta, const Vector* s1, const Vector* s2,
               KrylovATimesFn atimes, void* a_data, KrylovPSolveFn psolve, void* p_data,
               double* res_norm, int* iters, int* psolves);

#endif
