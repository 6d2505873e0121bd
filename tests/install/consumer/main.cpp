// main.cpp — integrates y1' = -y1, y2' = y1 - 2 y2 from y = (1, 0) to t = 1 with the installed
// integrator and each of its direct linear solvers (dense, band, sparse) and its diagonal one,
// and compares with y1 = exp(-t), y2 = exp(-t) - exp(-2t). Exit status 0 when all agree.
#include <cmath>
#include <cstdio>

#include "base/vector.h"
#include "linalg/band.h"
#include "linalg/dense.h"
#include "zarn/linear/zarnband.h"
#include "zarn/linear/zarndense.h"
#include "zarn/linear/zarndiag.h"
#include "zarn/linear/zarnsparse.h"
#include "zarn/zarn.h"

namespace {

void rhs(int, double, const Vector* y, Vector* ydot, void*) {
  ydot->data[0] = -y->data[0];
  ydot->data[1] = y->data[0] - 2.0 * y->data[1];
}

void dense_jac(int, SquareMatrix* J, RightSideFn, void*, double, Vector*, Vector*, Vector*, double,
               double, void*, int*, Vector*, Vector*, Vector*) {
  J->cols[0][0] = -1.0;
  J->cols[0][1] = 1.0;
  J->cols[1][0] = 0.0;
  J->cols[1][1] = -2.0;
}

void band_jac(int, int, int, BandMatrix* J, RightSideFn, void*, double, Vector*, Vector*, Vector*,
              double, double, void*, int*, Vector*, Vector*, Vector*) {
  BandElement(J, 0, 0) = -1.0;
  BandElement(J, 1, 0) = 1.0;
  BandElement(J, 1, 1) = -2.0;
}

// Compressed columns: column 0 holds rows 0 and 1, column 1 row 1.
const int kColStart[] = {0, 2, 3};
const int kRowIndex[] = {0, 1, 1};
void sparse_jac(int, const SparsePattern*, double* values, double, const Vector*, const Vector*,
                void*) {
  values[0] = -1.0;
  values[1] = 1.0;
  values[2] = -2.0;
}

// Integrates to t = 1 with the solver attach() installs; true when the result is within tol.
bool run(const char* name, void (*attach)(void*)) {
  double y_data[2] = {1.0, 0.0};
  Vector y{2, y_data};
  double reltol = 1e-8;
  double abstol = 1e-10;
  int iopt[40] = {};
  double ropt[40] = {};
  void* mem = ZarnMalloc(2, rhs, 0.0, &y, BDF, NEWTON, SS, &reltol, &abstol, nullptr, nullptr,
                         FALSE, iopt, ropt, nullptr);
  if (mem == nullptr)
    return false;
  attach(mem);
  double t = 0.0;
  const int flag = Zarn(mem, 1.0, &y, &t, NORMAL);
  ZarnRelease(mem);
  const double y1 = std::exp(-1.0);
  const double y2 = std::exp(-1.0) - std::exp(-2.0);
  const bool ok = flag == 0 && t == 1.0 && std::fabs(y.data[0] - y1) < 1e-6 * y1 &&
                  std::fabs(y.data[1] - y2) < 1e-6 * y2;
  std::printf("%s: flag %d, t %g, y1 %.9g (exp(-1) %.9g), y2 %.9g (%.9g): %s\n", name, flag, t,
              y.data[0], y1, y.data[1], y2, ok ? "ok" : "WRONG");
  return ok;
}

}  // namespace

int main() {
  bool ok = run("dense", [](void* mem) { ZarnAttachDense(mem, dense_jac, nullptr); });
  ok = run("band", [](void* mem) { ZarnAttachBand(mem, 0, 1, band_jac, nullptr); }) && ok;
  ok = run("diag", [](void* mem) { ZarnAttachDiag(mem); }) && ok;
  ok = run("sparse",
           [](void* mem) {
             static const SparsePattern pattern{2, kColStart, kRowIndex, nullptr};
             ZarnAttachSparse(mem, &pattern, sparse_jac, nullptr);
           }) &&
       ok;
  return ok ? 0 : 1;
}
