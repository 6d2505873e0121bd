// zarn.h — public interface of Zarn, the variable-step, variable-order Adams/BDF integrator for
// initial-value problems y' = f(t, y). A caller creates an integrator with ZarnMalloc, attaches a
// linear solver when it asks for Newton iteration (ZarnAttachDense in zarndense.h), advances it
// with Zarn, interpolates with ZarnDky and frees it with ZarnRelease. The interface is C-shaped:
// an untyped handle, integer result codes, no exceptions, and nothing in it ends the program.
#ifndef TARVO_ZARN_ZARN_H
#define TARVO_ZARN_ZARN_H

#include <cstdio>

#include "base/vector.h"

// Linear multistep method (lmm).
constexpr int ADAMS = 0;
constexpr int BDF = 1;
// Corrector iteration (iter).
constexpr int FUNCTIONAL = 0;
constexpr int NEWTON = 1;
// Tolerance kind (itol): scalar/scalar or scalar relative with a Vector of absolute tolerances.
constexpr int SS = 0;
constexpr int SV = 1;
// Truth values of optIn.
constexpr int FALSE = 0;
constexpr int TRUE = 1;
// Task of Zarn (itask).
constexpr int NORMAL = 0;
constexpr int ONE_STEP = 1;

// Slots of the integer option array iopt (slots 13 and up belong to the attached linear solver).
constexpr int MAX_ORDER = 0;        // in: largest order, only lowers the method's default
constexpr int STEP_LIMIT = 1;       // in: largest number of steps in one Zarn call (500)
constexpr int WARN_LIMIT = 2;       // in: how often the t + h == t warning is printed (10)
constexpr int STEPS = 3;            // out: successful steps
constexpr int RHS_EVALS = 4;        // out: calls of f
constexpr int SETUPS = 5;           // out: calls of the linear setup
constexpr int NEWTON_ITERS = 6;     // out: Newton iterations
constexpr int CONV_FAILS = 7;       // out: failed corrector solves
constexpr int ERR_FAILS = 8;        // out: failed error tests
constexpr int ORDER_USED = 9;       // out: order of the last step
constexpr int ORDER_NEXT = 10;      // out: order to be tried next
constexpr int REAL_WORKSPACE = 11;  // out: doubles held in the integrator's vectors
constexpr int INT_WORKSPACE = 12;   // out: integers held (0)

// Slots of the real option array ropt.
constexpr int INITIAL_STEP = 0;  // in: first step size, 0 to have it estimated
constexpr int HMAX = 1;          // in: upper limit of |h| when > 0
constexpr int HMIN = 2;          // in: lower limit of |h| when > 0
constexpr int LAST_STEP = 3;     // out: step size of the last step
constexpr int NEXT_STEP = 4;     // out: step size to be tried next
constexpr int CURRENT_T = 5;     // out: current internal time
constexpr int TOL_SCALE = 6;     // out: unit roundoff times the weighted norm of the solution

// Results of Zarn.
constexpr int RESULT_OK = 0;
constexpr int RESULT_NULL_HANDLE = -1;
constexpr int RESULT_ILLEGAL_INPUT = -2;
constexpr int RESULT_STEP_LIMIT = -3;
constexpr int RESULT_ACCURACY_LIMIT = -4;
constexpr int RESULT_ERROR_TEST_FAILED = -5;
constexpr int RESULT_CONVERGENCE_FAILED = -6;
constexpr int RESULT_SETUP_FAILED = -7;
constexpr int RESULT_SOLVE_FAILED = -8;

// Results of ZarnDky.
constexpr int DKY_OK = 0;
constexpr int DKY_ILLEGAL_K = -1;
constexpr int DKY_ILLEGAL_T = -2;
constexpr int DKY_NULL_OUTPUT = -3;
constexpr int DKY_NULL_HANDLE = -4;

// The right-hand side: fills ydot with f(t, y). y is read only; rhs_data is the caller's pointer
// given to ZarnMalloc. The integrator never checks it for failure.
using RightSideFn = void (*)(int N, double t, const Vector* y, Vector* ydot, void* rhs_data);

// Creates an integrator for N equations from t0, y0 (copied) with method lmm, corrector iter and
// tolerances of kind itol (reltol points to a double; abstol to a double for SS, a Vector for SV).
// reltol, abstol, iopt, ropt and rhs_data belong to the caller and must outlive the integrator:
// the tolerances are read again at every weight update. err_stream receives every message (null:
// standard output). Option inputs are read only when optIn is TRUE; outputs are written whenever
// the arrays exist. Returns the handle, or null after printing exactly one message.
void* ZarnMalloc(int N, RightSideFn f, double t0, Vector* y0, int lmm, int iter, int itol,
                 double* reltol, void* abstol, void* rhs_data, FILE* err_stream, int optIn,
                 int* iopt, double* ropt, void* vector_context);

// Advances the solution towards tout. NORMAL: returns the solution interpolated at tout, once an
// internal step has reached or passed it; ONE_STEP: returns after one successful step. On return
// *t is the time yout belongs to; after a failure yout holds the solution at the last successful
// internal time. Returns RESULT_OK or a negative result code (with one message printed).
int Zarn(void* zarn_mem, double tout, Vector* yout, double* t, int itask);

// Fills dky with the k-th derivative (0 <= k <= current order) of the interpolating polynomial at
// t, which must lie within the last step. Returns DKY_OK or a negative DKY_ code.
int ZarnDky(void* zarn_mem, double t, int k, Vector* dky);

// Releases the integrator, its vectors and its attached linear solver, if any. A null
// handle is ignored.
void ZarnRelease(void* zarn_mem);

// Sets the stream that receives one line per successful step (step count, time, step size, order,
// right-hand-side evaluations, setups, Newton iterations, error-test and corrector failures);
// null switches the trace off, which is the default. Meant for diagnosis only.
void ZarnSetTrace(void* zarn_mem, FILE* trace);

// on = 1: no component may end a step below minus its absolute tolerance. A step whose new
// values fall below that, in a component that began the step at or above it, is rejected after
// its error test and retried with a smaller step (the step is cut to a little less than the part
// of it at which the straight line from the old to the new value crosses -abstol, by at most 10
// and at least 2). Such rejections are counted (ZarnNonnegativeFailures); twenty on one step, or
// one at the smallest step size, fail the step as a repeated error-test failure does. After an
// accepted step, values between -abstol and 0 are set to 0 (a change within the tolerance):
// left negative, a species would drive those it reacts with below the floor however small the
// steps. on = 0 (the default) switches all of this off.
void ZarnSetNonnegative(void* zarn_mem, int on);
// The number of steps rejected by the test of ZarnSetNonnegative so far; 0 for a missing handle.
long ZarnNonnegativeFailures(const void* zarn_mem);

// Sets the stream that receives the integrator's messages from now on (null: standard output),
// for a caller that creates the integrator through code fixing the stream given to ZarnMalloc.
void ZarnSetErrorStream(void* zarn_mem, FILE* err_stream);

#endif
