// methods.cpp — coefficients of the fixed-leading-coefficient Adams and BDF methods in Nordsieck
// form on a variable step grid, and the change of the history array when the order is raised or
// lowered by one.
//
// For order q, step h and recent step sizes tau[1..] (tau[1] the last), set_method_coefficients
// computes l[0..q] (method_coef: how the correction is spread over the history array) and the
// error constants test_coef[1..5]: [1], [2], [3] turn the weighted norm of a correction into local
// error estimates at orders q-1, q and q+1 ([1] and [3] only when an order change is near,
// order_wait == 1), [4] = 0.1*[2] scales the corrector's convergence test, and [5] relates the
// corrections of successive steps for the order-raise test.
#include "base/vector.h"
#include "zarn/zarn.h"
#include "zarn/zarn_internal.h"
#include "zarn/zarn_state.h"

namespace {

// Scale of the corrector's convergence test relative to the error constant of order q.
constexpr double kConvergenceTestScale = 0.1;

// Coefficients of the Adams method of order 1 (backward Euler corrector with trapezoidal error
// estimate), which do not depend on the step history.
struct OrderOneCoefficients {
  double l0, l1;
  double test1, test2, test3, test5;
};
constexpr OrderOneCoefficients kAdamsOrderOne = {1.0, 1.0, 1.0, 2.0, 12.0, 1.0};

// AltSum(n, a, k) = sum_{i=0..n} (-1)^i a[i]/(i + k), accumulated from i = 0; 0 for n < 0.
// (The integral over [-1, 0] of x^(k-1) times the polynomial with coefficients a.)
double alt_sum(int n, const double* a, int k) {
  if (n < 0)
    return 0.0;
  double sum = 0.0;
  for (int i = 0; i <= n; i++) {
    const double term = a[i] / (i + k);
    sum = (i % 2 == 0) ? sum + term : sum - term;
  }
  return sum;
}

void adams_coefficients(IntegratorState* mem) {
  const int q = mem->order;
  double* l = mem->method_coef;
  double* tc = mem->test_coef;
  const double* tau = mem->step_history;
  const double h = mem->h;
  if (q == 1) {
    l[0] = kAdamsOrderOne.l0;
    l[1] = kAdamsOrderOne.l1;
    tc[1] = kAdamsOrderOne.test1;
    tc[2] = kAdamsOrderOne.test2;
    tc[3] = kAdamsOrderOne.test3;
    tc[4] = kConvergenceTestScale * tc[2];
    tc[5] = kAdamsOrderOne.test5;
    return;
  }
  // m holds the coefficients of the polynomial prod_j (x + (h + tau[1] + ... + tau[j-1])/h)
  // built up one factor at a time.
  double m[ZARN_ADAMS_MAX_ORDER + 1];
  m[0] = 1.0;
  for (int i = 1; i <= q; i++)
    m[i] = 0.0;
  double hsum = h;
  for (int j = 1; j <= q - 1; j++) {
    if (j == q - 1 && mem->order_wait == 1) {
      tc[1] = m[q - 2] / (q * alt_sum(q - 2, m, 2));
    }
    const double r = h / hsum;
    for (int i = j; i >= 1; i--)
      m[i] = m[i] + m[i - 1] * r;
    hsum = hsum + tau[j];
  }
  const double M0 = alt_sum(q - 1, m, 1);
  const double M1 = alt_sum(q - 1, m, 2);
  l[0] = 1.0;
  for (int i = 1; i <= q; i++)
    l[i] = (1.0 / M0) * m[i - 1] / i;
  const double xi = hsum / h;
  tc[2] = xi * M0 / M1;
  tc[5] = xi / l[q];
  if (mem->order_wait == 1) {
    for (int i = q; i >= 1; i--)
      m[i] = m[i] + m[i - 1] / xi;
    const double M2 = alt_sum(q, m, 2);
    tc[3] = mem->coef_count * M0 / M2;
  }
  tc[4] = kConvergenceTestScale * tc[2];
}

void bdf_coefficients(IntegratorState* mem) {
  const int q = mem->order;
  double* l = mem->method_coef;
  double* tc = mem->test_coef;
  const double* tau = mem->step_history;
  const double h = mem->h;
  l[0] = 1.0;
  l[1] = 1.0;
  for (int i = 2; i <= q; i++)
    l[i] = 0.0;
  double alpha0 = -1.0;
  double alpha0_hat = -1.0;
  double xistar_inv = 1.0;
  double xi_inv = 1.0;
  double hsum = h;
  if (q > 1) {
    for (int j = 2; j <= q - 1; j++) {
      hsum = hsum + tau[j - 1];
      xi_inv = h / hsum;
      alpha0 = alpha0 - 1.0 / j;
      for (int i = j; i >= 1; i--)
        l[i] = l[i] + l[i - 1] * xi_inv;
    }
    alpha0 = alpha0 - 1.0 / q;
    xistar_inv = -l[1] - alpha0;
    hsum = hsum + tau[q - 1];
    xi_inv = h / hsum;
    alpha0_hat = -l[1] - xi_inv;
    for (int i = q; i >= 1; i--)
      l[i] = l[i] + l[i - 1] * xistar_inv;
  }
  const double A1 = 1.0 - alpha0_hat + alpha0;
  const double A2 = 1.0 + q * A1;
  tc[2] = abs_of(alpha0 * A2 / A1);
  tc[5] = abs_of(A2 * xistar_inv / (l[q] * xi_inv));
  if (mem->order_wait == 1) {
    const double c1 = xistar_inv / l[q];
    const double A3 = alpha0 + 1.0 / q;
    const double A4 = alpha0_hat + xi_inv;
    tc[1] = abs_of((A3 / (1.0 - A4 + A3)) / c1);
    hsum = hsum + tau[q];
    xi_inv = h / hsum;
    const double A5 = alpha0 - 1.0 / (q + 1);
    const double A6 = alpha0_hat - xi_inv;
    tc[3] = abs_of((q + 2) * xi_inv * (A2 / (1.0 - A6 + A5)) * A5);
  }
  tc[4] = kConvergenceTestScale * tc[2];
}

void clear_coefficients(IntegratorState* mem) {
  for (int i = 0; i <= mem->max_order; i++)
    mem->method_coef[i] = 0.0;
}

void adams_lower(IntegratorState* mem, int q) {
  double* l = mem->method_coef;
  const double* tau = mem->step_history;
  clear_coefficients(mem);
  l[1] = 1.0;
  double hsum = 0.0;
  for (int j = 1; j <= q - 2; j++) {
    hsum = hsum + tau[j];
    const double xi = hsum / mem->history_scale;
    for (int i = j + 1; i >= 1; i--)
      l[i] = l[i] * xi + l[i - 1];
  }
  for (int j = 1; j <= q - 2; j++)
    l[j + 1] = q * l[j] / (j + 1);
}

void bdf_lower(IntegratorState* mem, int q) {
  double* l = mem->method_coef;
  const double* tau = mem->step_history;
  clear_coefficients(mem);
  l[2] = 1.0;
  double hsum = 0.0;
  for (int j = 1; j <= q - 2; j++) {
    hsum = hsum + tau[j];
    const double xi = hsum / mem->history_scale;
    for (int i = j + 2; i >= 2; i--)
      l[i] = l[i] * xi + l[i - 1];
  }
}

// The coefficients of a BDF order raise into method_coef; returns the factor A2 by which the
// correction saved in slot max_order becomes the new top slot q+1.
double bdf_raise(IntegratorState* mem, int q) {
  double* l = mem->method_coef;
  const double* tau = mem->step_history;
  clear_coefficients(mem);
  l[2] = 1.0;
  double alpha0 = -1.0;
  double alpha1 = 1.0;
  double prod = 1.0;
  double xiold = 1.0;
  double hsum = mem->history_scale;
  if (q > 1) {
    for (int j = 1; j <= q - 1; j++) {
      hsum = hsum + tau[j + 1];
      const double xi = hsum / mem->history_scale;
      prod = prod * xi;
      alpha0 = alpha0 - 1.0 / (j + 1);
      alpha1 = alpha1 + 1.0 / xi;
      for (int i = j + 2; i >= 2; i--)
        l[i] = l[i] * xiold + l[i - 1];
      xiold = xi;
    }
  }
  return -(alpha0 + alpha1) / prod;
}

}  // namespace

void set_method_coefficients(IntegratorState* mem) {
  if (mem->lmm == ADAMS) {
    adams_coefficients(mem);
  } else {
    bdf_coefficients(mem);
  }
}

void zarn_history_adjust_order(const IntegratorState* mem, int change, double a2,
                               Vector* const* z) {
  const int q = mem->order;
  const double* l = mem->method_coef;
  if (change == -1) {
    // Lowering: the top slot's contribution leaves the slots 2..q-1.
    for (int j = 2; j <= q - 1; j++) {
      VecCombine(-l[j], z[q], 1.0, z[j], z[j]);
    }
  } else if (mem->lmm == ADAMS) {
    VecFill(0.0, z[q + 1]);
  } else {
    // BDF raise: the new top slot from the correction saved in slot max_order, and its
    // contribution to the slots 2..q.
    VecMulScalar(a2, z[mem->max_order], z[q + 1]);
    for (int j = 2; j <= q; j++) {
      VecCombine(l[j], z[q + 1], 1.0, z[j], z[j]);
    }
  }
}

void adjust_order(IntegratorState* mem, int change) {
  const int q = mem->order;
  if (q == 2 && change == -1)
    return;
  double a2 = 0.0;
  if (mem->lmm == ADAMS) {
    if (change == -1)
      adams_lower(mem, q);
  } else {
    if (change == 1) {
      a2 = bdf_raise(mem, q);
    } else {
      bdf_lower(mem, q);
    }
  }
  zarn_history_adjust_order(mem, change, a2, mem->history);
  if (mem->sens_hooks != nullptr)
    mem->sens_hooks->adjust_order(mem, change, a2);
}
