// zarn_internal.h — routines shared between the files of the integrator package (set-up, driver,
// step, method coefficients, step-size and order selection). Not part of the public interface.
#ifndef TARVO_ZARN_ZARN_INTERNAL_H
#define TARVO_ZARN_ZARN_INTERNAL_H

#include "zarn/zarn_state.h"

// Results of take_step.
constexpr int STEP_OK = 0;
constexpr int STEP_ERROR_TEST_FAILED = -1;
constexpr int STEP_CONVERGENCE_FAILED = -2;
constexpr int STEP_SETUP_FAILED = -3;
constexpr int STEP_SOLVE_FAILED = -4;

// Results of a corrector solve: NLS_CONVERGED, NLS_CONV_FAILURE, NLS_SETUP_FAILED and
// NLS_SOLVE_FAILED are in zarn_state.h (modules return them too); within the Newton corrector:
constexpr int NLS_RETRY = 99;

// What happened to the previous attempt of the current step.
constexpr int FIRST_ATTEMPT = 0;
constexpr int AFTER_CONV_FAILURE = -1;
constexpr int AFTER_ERROR_FAILURE = -2;

// a > b ? a : b and a < b ? a : b, arguments in the order written (differs from std::max and
// std::min only for NaN).
inline double max_of(double a, double b) {
  return a > b ? a : b;
}
inline double min_of(double a, double b) {
  return a < b ? a : b;
}
inline int max_of(int a, int b) {
  return a > b ? a : b;
}
inline double abs_of(double v) {
  return v > 0 ? v : -v;
}

// setup.cpp: ewt = 1/(rtol*|y| + atol); returns 1, or 0 (ewt unchanged) when a denominator <= 0.
int set_error_weights(IntegratorState* mem, const Vector* y);

// driver.cpp
int report_step_failure(IntegratorState* mem, int step_result);

// step.cpp
int take_step(IntegratorState* mem);
void predict(IntegratorState* mem);
void restore(IntegratorState* mem, double saved_t);
void rescale(IntegratorState* mem);
int functional_corrector(IntegratorState* mem);
int newton_corrector(IntegratorState* mem, int attempt);
int newton_iteration(IntegratorState* mem);
void complete_step(IntegratorState* mem);

// methods.cpp
void set_method_coefficients(IntegratorState* mem);
void adjust_order(IntegratorState* mem, int change);

// selection.cpp
void choose_next_step(IntegratorState* mem, double dsm);
double lower_order_gain(IntegratorState* mem);
double raise_order_gain(IntegratorState* mem);
void select_order(IntegratorState* mem, double g1, double g0, double g2);
void finish_step_ratio(IntegratorState* mem);

#endif
