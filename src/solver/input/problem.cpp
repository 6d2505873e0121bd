// problem.cpp — the run's program-wide state and the names of the linear solvers.
#include "solver/input/problem.h"

#include <cstring>

// Holds the one RunState object that the input readers share, and turns a linear solver's name
// into its enum value by searching a fixed table.
RunState problem;

bool parse_linear_solver(const char* name, LinearSolverKind* kind) {
  struct Choice {
    const char* name;
    LinearSolverKind kind;
  };
  static constexpr Choice kChoices[] = {
      {"dense", LinearSolverKind::kDense},   {"band", LinearSolverKind::kBand},
      {"diag", LinearSolverKind::kDiag},     {"gmres", LinearSolverKind::kGmres},
      {"sparse", LinearSolverKind::kSparse}, {"auto", LinearSolverKind::kAuto},
  };
  for (const Choice& choice : kChoices) {
    // The match is exact: "Dense" finds nothing and leaves *kind unchanged.
    if (std::strcmp(name, choice.name) == 0) {
      *kind = choice.kind;
      return true;
    }
  }
  return false;
}
