// kinetics_jacobian.cpp — the derivatives of the rate equations from the compiled tables: the
// dense, band and sparse Jacobians (pattern and values), J*v, the Jacobi preconditioner, and the
// derivatives by the rate constants for the forward sensitivities.
#include "solver/kinetics/kinetics_jacobian.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/cpu.h"
#include "solver/kinetics/kinetics.h"
#include "solver/kinetics/kinetics_tables.h"
#include "zarn/sens/zarnsens.h"

namespace {

MechanismTables& tables = mechanism_tables;

// The context a callback was given; null stands for the program's context with its rate
// constants taken afresh from the reactions.
KineticsContext* context_of(void* data) {
  if (data != nullptr)
    return static_cast<KineticsContext*>(data);
  KineticsContext* program = kinetics_program_context();
  kinetics_context_load_rate_constants(program);
  return program;
}

// The derivative of reaction r's concentration product with respect to species x at the
// concentrations conc, multiplied up in stored entry order exactly as rate_law_derivative does it.
double compiled_rate_law_derivative(int r, int x, const double* conc) {
  double product = 1.0;
  double m = 0.0;
  const int end = tables.reactant_start[static_cast<size_t>(r) + 1];
  for (int e = tables.reactant_start[static_cast<size_t>(r)]; e < end; e++) {
    const int s = tables.reactant_index[static_cast<size_t>(e)];
    if (s == x) {
      m = m + 1.0;
      if (m >= 2.0)
        product = product * conc[x];
    } else {
      product = product * conc[s];
    }
  }
  return m > 0.0 ? product * m : product * 1.0;
}

bool has_sum_factors(int r) {
  return tables.factor_start[static_cast<size_t>(r)] <
         tables.factor_start[static_cast<size_t>(r) + 1];
}

// The product of reaction r's sum factors, leaving out the one at position skip (-1: none).
double sum_factor_product(int r, int skip, const double* sums) {
  double product = 1.0;
  const int begin = tables.factor_start[static_cast<size_t>(r)];
  const int end = tables.factor_start[static_cast<size_t>(r) + 1];
  for (int f = begin; f < end; f++) {
    if (f - begin != skip)
      product = product * sums[tables.factor_sum[static_cast<size_t>(f)]];
  }
  return product;
}

// For a reaction with sum factors: the derivative of (product of its reactant entries) *
// (product of its sums) with respect to species x, by the product rule: the entries' derivative
// times the sums, plus the entries' product times the derivative of the sums, which is, over the
// sums holding x, its weight (entries of x among the members) times the other sums.
double compiled_sum_rate_derivative(int r, int x, const double* conc, const double* sums) {
  double entries = 1.0;
  bool reactant = false;
  const int end = tables.reactant_start[static_cast<size_t>(r) + 1];
  for (int e = tables.reactant_start[static_cast<size_t>(r)]; e < end; e++) {
    const int s = tables.reactant_index[static_cast<size_t>(e)];
    entries = entries * conc[s];
    reactant = reactant || s == x;
  }
  double derivative = 0.0;
  if (reactant)
    derivative = compiled_rate_law_derivative(r, x, conc) * sum_factor_product(r, -1, sums);
  const int* species = tables.member_species.data();
  const int first = tables.member_start[static_cast<size_t>(r)];
  const int last = tables.member_start[static_cast<size_t>(r) + 1];
  const int* at = std::lower_bound(species + first, species + last, x);
  double along_sums = 0.0;
  for (int m = static_cast<int>(at - species); m < last && species[m] == x; m++) {
    along_sums =
        along_sums + tables.member_weight[static_cast<size_t>(m)] *
                         sum_factor_product(r, tables.member_factor[static_cast<size_t>(m)], sums);
  }
  return derivative + entries * along_sums;
}

// d(rate of reaction r)/d(concentration x) divided by nothing: the derivative of the rate with
// its constant k * factor (keff) applied, for reaction r among the consumers of x.
double reaction_rate_derivative(int r, int x, const double* conc, const double* sums, double keff) {
  if (!has_sum_factors(r))
    return compiled_rate_law_derivative(r, x, conc) * keff;
  return compiled_sum_rate_derivative(r, x, conc, sums) * keff;
}

// For a reaction with sum factors: the derivative along dir of (product of its reactant entries)
// * (product of its sums), given along_entries, the entries' product's derivative along dir.
double sum_rate_along(int r, double along_entries, const double* conc, const double* dir,
                      const double* sums) {
  double entries = 1.0;
  for (int e = tables.reactant_start[static_cast<size_t>(r)];
       e < tables.reactant_start[static_cast<size_t>(r) + 1]; e++) {
    entries = entries * conc[tables.reactant_index[static_cast<size_t>(e)]];
  }
  double along_sums = 0.0;
  const int begin = tables.factor_start[static_cast<size_t>(r)];
  for (int f = begin; f < tables.factor_start[static_cast<size_t>(r) + 1]; f++) {
    const int sum = tables.factor_sum[static_cast<size_t>(f)];
    double along_sum = 0.0;
    for (int m = tables.sum_start[static_cast<size_t>(sum)];
         m < tables.sum_start[static_cast<size_t>(sum) + 1]; m++) {
      along_sum = along_sum + dir[tables.sum_member[static_cast<size_t>(m)]];
    }
    along_sums = along_sums + along_sum * sum_factor_product(r, f - begin, sums);
  }
  return along_entries * sum_factor_product(r, -1, sums) + entries * along_sums;
}

// The context of a Jacobian evaluation. Outside an integrator (no data) the state is the one in
// the Species records.
KineticsContext* jacobian_context(void* jacobian_data) {
  KineticsContext* context = context_of(jacobian_data);
  if (jacobian_data == nullptr) {
    for (size_t k = 0; k < tables.species.size(); k++)
      context->concentrations[k] = tables.species[k]->concentration;
  }
  return context;
}

// Fills a Jacobian column by column for kinetics_jacobian and kinetics_band_jacobian:
// column_of(j) gives p with p[i] the element (i, j), for the rows j-mupper..j+mlower the matrix
// stores. Those rows start at 0.0 and every element takes its contributions in reaction-list
// order, as the element-by-element sums do, so both matrix kinds hold the same values.
template <class ColumnOf>
void fill_kinetics_jacobian(void* jacobian_data, int mupper, int mlower, ColumnOf column_of) {
  KineticsContext* context = jacobian_context(jacobian_data);
  const double* conc = context->concentrations.data();
  const double* rate_constants = context->rate_constants.data();
  const int n = static_cast<int>(tables.species.size());
  const int* consumer_start = tables.consumer_start.data();
  const int* consumer_reaction = tables.consumer_reaction.data();
  const int* net_start = tables.net_start.data();
  const int* net_species = tables.net_species.data();
  const double* net_count = tables.net_count.data();
  const double* rate_factor = tables.rate_factor.data();
  double* sums = context->sum_values.data();
  evaluate_sums(conc, sums);
  for (int j = 0; j < n; j++) {
    double* column = column_of(j);
    const int first_row = j - mupper > 0 ? j - mupper : 0;
    const int last_row = j + mlower < n - 1 ? j + mlower : n - 1;
    for (int i = first_row; i <= last_row; i++)
      column[i] = 0.0;
    for (int c = consumer_start[j]; c < consumer_start[j + 1]; c++) {
      const int r = consumer_reaction[c];
      const double dk =
          reaction_rate_derivative(r, j, conc, sums, rate_constants[r] * rate_factor[r]);
      for (int e = net_start[r]; e < net_start[r + 1]; e++) {
        column[net_species[e]] = column[net_species[e]] + net_count[e] * dk;
      }
    }
  }
}

}  // namespace

void kinetics_jacobian(int /*N*/, SquareMatrix* J, RightSideFn /*f*/, void* /*rhs_data*/,
                       double /*t*/, Vector* /*y*/, Vector* /*fy*/, Vector* /*ewt*/, double /*h*/,
                       double /*roundoff*/, void* jacobian_data, int* /*rhs_eval_counter*/,
                       Vector* /*tmp1*/, Vector* /*tmp2*/, Vector* /*tmp3*/) {
  const int n = static_cast<int>(tables.species.size());
  fill_kinetics_jacobian(jacobian_data, n - 1, n - 1, [J](int j) { return J->cols[j]; });
}

void kinetics_band_jacobian(int /*N*/, int mupper, int mlower, BandMatrix* J, RightSideFn /*f*/,
                            void* /*rhs_data*/, double /*t*/, Vector* /*y*/, Vector* /*fy*/,
                            Vector* /*ewt*/, double /*h*/, double /*roundoff*/, void* jacobian_data,
                            int* /*rhs_eval_counter*/, Vector* /*tmp1*/, Vector* /*tmp2*/,
                            Vector* /*tmp3*/) {
  // Column j's storage begins with row j - smu; shifted so that index i is row i.
  fill_kinetics_jacobian(jacobian_data, mupper, mlower,
                         [J](int j) { return J->cols[j] + J->smu - j; });
}

void kinetics_jacobian_bandwidths(int* mupper, int* mlower) {
  *mupper = tables.jacobian_mupper;
  *mlower = tables.jacobian_mlower;
}

const SparsePattern* kinetics_sparse_pattern() {
  // Integrators of a fit may be made on several threads at once.
  static std::mutex analysis_mutex;
  const std::lock_guard<std::mutex> lock(analysis_mutex);
  if (!tables.shared_symbolic_tried) {
    tables.shared_symbolic_tried = true;
    tables.shared_symbolic = SparseAnalyse(&tables.jac_pattern, nullptr);
    tables.jac_pattern.symbolic = tables.shared_symbolic;
  }
  return &tables.jac_pattern;
}

void kinetics_sparse_jacobian(int /*N*/, const SparsePattern* /*pattern*/, double* values,
                              double /*t*/, const Vector* /*y*/, const Vector* /*fy*/,
                              void* jacobian_data) {
  KineticsContext* context = jacobian_context(jacobian_data);
  const double* conc = context->concentrations.data();
  const double* rate_constants = context->rate_constants.data();
  const int n = static_cast<int>(tables.species.size());
  const int* consumer_start = tables.consumer_start.data();
  const int* consumer_reaction = tables.consumer_reaction.data();
  const int* net_start = tables.net_start.data();
  const double* net_count = tables.net_count.data();
  const int* slot = tables.jac_slot.data();
  const double* rate_factor = tables.rate_factor.data();
  double* sums = context->sum_values.data();
  evaluate_sums(conc, sums);
  const int nnz = tables.jac_col_start[static_cast<size_t>(n)];
  for (int p = 0; p < nnz; p++)
    values[p] = 0.0;
  // The contributions in kinetics_jacobian's order; entry (i, j) takes exactly those of J(i, j).
  for (int j = 0; j < n; j++) {
    for (int c = consumer_start[j]; c < consumer_start[j + 1]; c++) {
      const int r = consumer_reaction[c];
      const double dk =
          reaction_rate_derivative(r, j, conc, sums, rate_constants[r] * rate_factor[r]);
      for (int e = net_start[r]; e < net_start[r + 1]; e++) {
        const int p = *slot++;
        values[p] = values[p] + net_count[e] * dk;
      }
    }
  }
}

SparsePreconditioner* kinetics_sparse_preconditioner(KineticsContext* context) {
  if (context->sparse_preconditioner == nullptr) {
    const SparsePattern* pattern = kinetics_sparse_pattern();
    if (pattern->symbolic == nullptr)
      return nullptr;
    context->sparse_preconditioner.reset(
        SparsePreconditionerCreate(pattern, kinetics_sparse_jacobian, context));
  }
  return context->sparse_preconditioner.get();
}

int kinetics_jtimes(int /*N*/, const Vector* v, Vector* Jv, double /*t*/, const Vector* y,
                    const Vector* /*fy*/, void* jac_data, Vector* /*tmp*/) {
  KineticsContext* context = context_of(jac_data);
  const double* conc = y->data;
  const double* dir = v->data;
  double* out = Jv->data;
  const int n = static_cast<int>(tables.species.size());
  for (int i = 0; i < n; i++)
    out[i] = 0.0;
  const double* rate_constants = context->rate_constants.data();
  const int* reactant_start = tables.reactant_start.data();
  const int* reactant_index = tables.reactant_index.data();
  const int* net_start = tables.net_start.data();
  const int* net_species = tables.net_species.data();
  const double* net_count = tables.net_count.data();
  const int reaction_total = static_cast<int>(tables.reactions.size());
  const double* rate_factor = tables.rate_factor.data();
  double* sums = context->sum_values.data();
  evaluate_sums(conc, sums);
  for (int r = 0; r < reaction_total; r++) {
    // d(product of the entries' concentrations) along v, by the product rule over the entries.
    double along = 0.0;
    for (int e = reactant_start[r]; e < reactant_start[r + 1]; e++) {
      double term = dir[reactant_index[e]];
      for (int o = reactant_start[r]; o < reactant_start[r + 1]; o++) {
        if (o != e)
          term = term * conc[reactant_index[o]];
      }
      along = along + term;
    }
    if (has_sum_factors(r))
      along = sum_rate_along(r, along, conc, dir, sums);
    const double drate = (rate_constants[r] * rate_factor[r]) * along;
    for (int e = net_start[r]; e < net_start[r + 1]; e++)
      out[net_species[e]] = out[net_species[e]] + net_count[e] * drate;
  }
  return 0;
}

namespace {

// The rate of reaction r with its constant left out, at the concentrations conc: the rate factor
// times the reactant entries' concentrations times the values of its sums, multiplied in the order
// of the right-hand side.
double rate_per_constant_at(int r, const double* conc) {
  const size_t reaction = static_cast<size_t>(r);
  double rate = tables.rate_factor[reaction];
  for (int e = tables.reactant_start[reaction]; e < tables.reactant_start[reaction + 1]; e++)
    rate = rate * conc[tables.reactant_index[static_cast<size_t>(e)]];
  for (int f = tables.factor_start[reaction]; f < tables.factor_start[reaction + 1]; f++) {
    const size_t sum = static_cast<size_t>(tables.factor_sum[static_cast<size_t>(f)]);
    double value = tables.sum_offset[sum];
    for (int m = tables.sum_start[sum]; m < tables.sum_start[sum + 1]; m++)
      value = value + conc[tables.sum_member[static_cast<size_t>(m)]];
    rate = rate * value;
  }
  return rate;
}

}  // namespace

void kinetics_add_rate_constant_derivative(int r, const Vector* y, double scale, Vector* out) {
  const size_t reaction = static_cast<size_t>(r);
  const double per_constant = rate_per_constant_at(r, y->data);
  const double d = scale * per_constant;
  for (int e = tables.net_start[reaction]; e < tables.net_start[reaction + 1]; e++) {
    const int i = tables.net_species[static_cast<size_t>(e)];
    out->data[i] = out->data[i] + tables.net_count[static_cast<size_t>(e)] * d;
  }
}

void kinetics_prepare_sensitivities(KineticsSensitivities* sens) {
  sens->at.clear();
  sens->entry_derivative.clear();
  if (!tables.factor_sum.empty())
    return;
  sens->at.assign(tables.species.size(), NAN);
  sens->entry_derivative.assign(tables.reactant_index.size(), 0.0);
}

bool kinetics_sensitivities_in_lanes(const KineticsSensitivities* sens) {
  return !sens->at.empty();
}

namespace {

// The rates' derivatives by each reactant entry at the state conc, once for all parameters and
// kept while the state stays the same.
const double* entry_derivatives_at(KineticsSensitivities* sens, const double* conc) {
  const int n = static_cast<int>(tables.species.size());
  double* partial = sens->entry_derivative.data();
  bool same = true;
  for (int i = 0; i < n && same; i++)
    same = sens->at[static_cast<std::size_t>(i)] == conc[i];
  if (same)
    return partial;
  const int reaction_total = static_cast<int>(tables.reactions.size());
  const int* reactant_start = tables.reactant_start.data();
  const int* reactant_index = tables.reactant_index.data();
  const double* rate_constants = sens->context->rate_constants.data();
  const double* rate_factor = tables.rate_factor.data();
  for (int r = 0; r < reaction_total; r++) {
    for (int e = reactant_start[r]; e < reactant_start[r + 1]; e++) {
      double d = rate_constants[r] * rate_factor[r];
      for (int o = reactant_start[r]; o < reactant_start[r + 1]; o++) {
        if (o != e)
          d = d * conc[reactant_index[o]];
      }
      partial[e] = d;
    }
  }
  for (int i = 0; i < n; i++)
    sens->at[static_cast<std::size_t>(i)] = conc[i];
  return partial;
}

}  // namespace

void kinetics_sensitivity_rhs(int N, double t, const Vector* y, const Vector* ydot, int j,
                              const Vector* yS, Vector* ySdot, void* sens_data) {
  auto* sens = static_cast<KineticsSensitivities*>(sens_data);
  const int reaction = sens->reactions[static_cast<std::size_t>(j)];
  if (sens->at.empty()) {
    kinetics_jtimes(N, yS, ySdot, t, y, ydot, sens->context, nullptr);
    kinetics_add_rate_constant_derivative(reaction, y, 1.0, ySdot);
    return;
  }
  const int n = static_cast<int>(tables.species.size());
  const int reaction_total = static_cast<int>(tables.reactions.size());
  const int* reactant_start = tables.reactant_start.data();
  const int* reactant_index = tables.reactant_index.data();
  const double* partial = entry_derivatives_at(sens, y->data);
  const double* dir = yS->data;
  double* out = ySdot->data;
  for (int i = 0; i < n; i++)
    out[i] = 0.0;
  const int* net_start = tables.net_start.data();
  const int* net_species = tables.net_species.data();
  const double* net_count = tables.net_count.data();
  for (int r = 0; r < reaction_total; r++) {
    double drate = 0.0;
    for (int e = reactant_start[r]; e < reactant_start[r + 1]; e++)
      drate = drate + partial[e] * dir[reactant_index[e]];
    for (int e = net_start[r]; e < net_start[r + 1]; e++)
      out[net_species[e]] = out[net_species[e]] + net_count[e] * drate;
  }
  kinetics_add_rate_constant_derivative(reaction, y, 1.0, ySdot);
}

namespace {

// Four doubles as one value of the compiler's vector extension, read and written at any address:
// in an AVX2 function one register, elsewhere two SSE2 registers. Each lane is multiplied and
// added on its own (contraction is off), so both give the bits of the plain loop.
typedef double Lanes4 __attribute__((vector_size(32), aligned(8), may_alias));

// The per-reaction work of kinetics_sensitivity_rhs_lanes on the first 4 * Q lanes of rows of
// stride lanes: each lane receives the operations of kinetics_sensitivity_rhs in its order.
template <int Q>
__attribute__((always_inline)) inline void sensitivity_lanes_body(const double* partial,
                                                                  const double* dir, long stride,
                                                                  double* out) {
  const int reaction_total = static_cast<int>(tables.reactions.size());
  const int* reactant_start = tables.reactant_start.data();
  const int* reactant_index = tables.reactant_index.data();
  const int* net_start = tables.net_start.data();
  const int* net_species = tables.net_species.data();
  const double* net_count = tables.net_count.data();
  for (int r = 0; r < reaction_total; r++) {
    Lanes4 drate[Q];
    for (int q = 0; q < Q; q++)
      drate[q] = Lanes4{0.0, 0.0, 0.0, 0.0};
    for (int e = reactant_start[r]; e < reactant_start[r + 1]; e++) {
      const double p = partial[e];
      const Lanes4* row = reinterpret_cast<const Lanes4*>(dir + reactant_index[e] * stride);
      for (int q = 0; q < Q; q++)
        drate[q] = drate[q] + p * row[q];
    }
    for (int e = net_start[r]; e < net_start[r + 1]; e++) {
      const double m = net_count[e];
      Lanes4* row = reinterpret_cast<Lanes4*>(out + net_species[e] * stride);
      for (int q = 0; q < Q; q++)
        row[q] = row[q] + m * drate[q];
    }
  }
}

template <int Q>
void sensitivity_lanes_sse2(const double* partial, const double* dir, long stride, double* out) {
  sensitivity_lanes_body<Q>(partial, dir, stride, out);
}

template <int Q>
__attribute__((target("avx2"))) void sensitivity_lanes_avx2(const double* partial,
                                                            const double* dir, long stride,
                                                            double* out) {
  sensitivity_lanes_body<Q>(partial, dir, stride, out);
}

using SensitivityLanesFn = void (*)(const double* partial, const double* dir, long stride,
                                    double* out);

// The kernel for 4 * (index + 1) lanes, in the widest form the processor has.
SensitivityLanesFn sensitivity_lanes_kernel(int index) {
  const bool avx2 = CpuHasAvx2();
  static const SensitivityLanesFn avx2_kernels[] = {
      sensitivity_lanes_avx2<1>, sensitivity_lanes_avx2<2>, sensitivity_lanes_avx2<3>,
      sensitivity_lanes_avx2<4>};
  static const SensitivityLanesFn sse2_kernels[] = {
      sensitivity_lanes_sse2<1>, sensitivity_lanes_sse2<2>, sensitivity_lanes_sse2<3>,
      sensitivity_lanes_sse2<4>};
  static_assert(SENS_LANES == 16, "one kernel for each multiple of 4 lanes up to SENS_LANES");
  return avx2 ? avx2_kernels[index] : sse2_kernels[index];
}

}  // namespace

void kinetics_sensitivity_rhs_lanes(int /*N*/, double /*t*/, const Vector* y,
                                    const Vector* /*ydot*/, int count, const int* params,
                                    int stride, const double* yS, double* ySdot, void* sens_data) {
  auto* sens = static_cast<KineticsSensitivities*>(sens_data);
  const int n = static_cast<int>(tables.species.size());
  const double* partial = entry_derivatives_at(sens, y->data);
  const long total = static_cast<long>(n) * stride;
  for (long k = 0; k < total; k++)
    ySdot[k] = 0.0;
  sensitivity_lanes_kernel((count + 3) / 4 - 1)(partial, yS, stride, ySdot);
  // d f / d k_r of each lane's reaction, as kinetics_add_rate_constant_derivative adds it.
  for (int c = 0; c < count; c++) {
    const int r = sens->reactions[static_cast<std::size_t>(params[c])];
    const size_t reaction = static_cast<size_t>(r);
    const double d = 1.0 * rate_per_constant_at(r, y->data);
    for (int e = tables.net_start[reaction]; e < tables.net_start[reaction + 1]; e++) {
      const long i = tables.net_species[static_cast<size_t>(e)];
      ySdot[i * stride + c] = ySdot[i * stride + c] + tables.net_count[static_cast<size_t>(e)] * d;
    }
  }
}

int kinetics_jacobi_setup(const PrecondSetupInput* in, int* jcur, void* precond_data) {
  KineticsContext* context = context_of(precond_data);
  const double* conc = in->y->data;
  const double* rate_constants = context->rate_constants.data();
  double* diagonal = context->jacobian_diagonal.data();
  const int n = static_cast<int>(tables.species.size());
  const double* rate_factor = tables.rate_factor.data();
  double* sums = context->sum_values.data();
  evaluate_sums(conc, sums);
  const int* consumer_start = tables.consumer_start.data();
  const int* consumer_reaction = tables.consumer_reaction.data();
  const int* net_start = tables.net_start.data();
  const int* net_species = tables.net_species.data();
  const double* net_count = tables.net_count.data();
  // J(i, i): only reactions with species i among their reactants contribute, each with i's net
  // entry count in it (a few entries per reaction to look through).
  for (int i = 0; i < n; i++) {
    double sum = 0.0;
    for (int c = consumer_start[i]; c < consumer_start[i + 1]; c++) {
      const int r = consumer_reaction[c];
      for (int e = net_start[r]; e < net_start[r + 1]; e++) {
        if (net_species[e] == i)
          sum = sum + net_count[e] * reaction_rate_derivative(r, i, conc, sums,
                                                              rate_constants[r] * rate_factor[r]);
      }
    }
    diagonal[i] = sum;
  }
  *jcur = 1;
  return 0;
}

int kinetics_jacobi_solve(const PrecondSolveInput* in, const Vector* r, Vector* z,
                          void* precond_data) {
  const KineticsContext* context = context_of(precond_data);
  const double* diagonal = context->jacobian_diagonal.data();
  const int n = static_cast<int>(tables.species.size());
  for (int i = 0; i < n; i++) {
    const double divisor = 1.0 - in->gamma * diagonal[i];
    if (divisor == 0.0)
      return 1;
    z->data[i] = r->data[i] / divisor;
  }
  return 0;
}

double kinetics_rate_per_constant(const KineticsContext* context, int r) {
  return rate_per_constant_at(r, context->concentrations.data());
}
