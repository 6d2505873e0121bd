// zarn_test_support.h — small helpers shared by the integrator's tests: a message stream that
// can be read back, right-hand sides with closed-form solutions, and a counting rhs_data record.
#ifndef TARVO_TESTS_ZARN_TEST_SUPPORT_H
#define TARVO_TESTS_ZARN_TEST_SUPPORT_H

#include <cstdio>
#include <initializer_list>
#include <string>

#include "base/vector.h"

// A temporary stream whose contents can be read back.
class CapturedStream {
 public:
  CapturedStream() : file_(std::tmpfile()) {}
  ~CapturedStream() { std::fclose(file_); }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  FILE* get() const { return file_; }
  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    int c;
    while ((c = std::fgetc(file_)) != EOF)
      out.push_back(static_cast<char>(c));
    return out;
  }

 private:
  FILE* file_;
};

// Owns a Vector made from a list of values.
class OwnedVector {
 public:
  OwnedVector(std::initializer_list<double> values)
      : v_(VecCreate(static_cast<int>(values.size()), nullptr)) {
    int i = 0;
    for (double x : values)
      v_->data[i++] = x;
  }
  explicit OwnedVector(int n) : v_(VecCreate(n, nullptr)) { VecFill(0.0, v_); }
  ~OwnedVector() { VecDestroy(v_); }
  OwnedVector(const OwnedVector&) = delete;
  OwnedVector& operator=(const OwnedVector&) = delete;
  Vector* get() const { return v_; }
  double operator[](int i) const { return v_->data[i]; }

 private:
  Vector* v_;
};

// rhs_data for the right-hand sides below: counts every call of f.
struct RhsCounter {
  int calls = 0;
  double lambda = 1.0;  // decay rate of decay_rhs
};

// y' = -lambda y, componentwise.
inline void decay_rhs(int N, double, const Vector* y, Vector* ydot, void* data) {
  RhsCounter* c = static_cast<RhsCounter*>(data);
  c->calls += 1;
  for (int i = 0; i < N; i++)
    ydot->data[i] = -c->lambda * y->data[i];
}

// y' = 0.
inline void constant_rhs(int N, double, const Vector*, Vector* ydot, void* data) {
  if (data != nullptr)
    static_cast<RhsCounter*>(data)->calls += 1;
  for (int i = 0; i < N; i++)
    ydot->data[i] = 0.0;
}

// Robertson's kinetics, the classic stiff test: y1' = -0.04 y1 + 1e4 y2 y3,
// y3' = 3e7 y2^2, y2' = -y1' - y3', from (1, 0, 0). A non-null data is a RhsCounter.
inline void robertson_test_rhs(int, double, const Vector* y, Vector* ydot, void* data) {
  if (data != nullptr)
    static_cast<RhsCounter*>(data)->calls += 1;
  const double* u = y->data;
  const double y1p = -0.04 * u[0] + 1e4 * u[1] * u[2];
  const double y3p = 3e7 * u[1] * u[1];
  ydot->data[0] = y1p;
  ydot->data[2] = y3p;
  ydot->data[1] = -y1p - y3p;
}

// The nonzero elements of Robertson's Jacobian at u, handed to set(i, j, value) in a fixed
// order, so that Jacobian routines of every matrix kind fill the same values.
template <class Set>
void robertson_jacobian_elements(const double* u, Set set) {
  set(0, 0, -0.04);
  set(0, 1, 1e4 * u[2]);
  set(0, 2, 1e4 * u[1]);
  set(2, 1, 6e7 * u[1]);
  set(1, 0, 0.04);
  set(1, 1, -1e4 * u[2] - 6e7 * u[1]);
  set(1, 2, -1e4 * u[1]);
}

inline int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + 1)) {
    n++;
  }
  return n;
}

inline std::string formatted(const char* format, double a) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, a);
  return buffer;
}

#endif
