// gsl_owned.h — ownership of the GSL objects the fit and its statistics allocate: each is held by
// a unique_ptr that frees it, so that a run ending by a fatal error (thrown through the search)
// leaks nothing, and every allocation is checked: a null result (memory ran out, with GSL's
// error handler off) throws std::bad_alloc, which main reports as the run's out-of-memory end.
#ifndef TARVO_GSL_OWNED_H
#define TARVO_GSL_OWNED_H

#include <gsl/gsl_eigen.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_multifit_nlinear.h>
#include <gsl/gsl_vector.h>

#include <memory>
#include <new>

struct GslFree {
  void operator()(gsl_vector* v) const { gsl_vector_free(v); }
  void operator()(gsl_matrix* m) const { gsl_matrix_free(m); }
  void operator()(gsl_eigen_symmv_workspace* w) const { gsl_eigen_symmv_free(w); }
  void operator()(gsl_multifit_nlinear_workspace* w) const { gsl_multifit_nlinear_free(w); }
};

template <typename T>
using GslOwned = std::unique_ptr<T, GslFree>;

// Takes ownership of what a GSL allocation returned; throws std::bad_alloc for null.
template <typename T>
GslOwned<T> gsl_owned(T* allocated) {
  if (allocated == nullptr)
    throw std::bad_alloc();
  return GslOwned<T>(allocated);
}

#endif
