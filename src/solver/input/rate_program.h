// rate_program.h — a rate expression compiled into a short postfix program over numbered slots
// (the temperature, the density and the named constants), so that the fit can evaluate it again
// from new slot values without reading its text. Nothing of it runs while integrating.
#ifndef TARVO_RATE_PROGRAM_H
#define TARVO_RATE_PROGRAM_H

#include <vector>

// The slots every program of a mechanism reads: T, M, then the named constants in file order.
constexpr int kTemperatureSlot = 0;
constexpr int kDensitySlot = 1;
constexpr int kFirstConstantSlot = 2;

// What a compiled value depends on, as bits: the temperature, the density, an adjustable named
// constant (directly or through other constants).
constexpr unsigned kDependsOnTemperature = 1u;
constexpr unsigned kDependsOnDensity = 2u;
constexpr unsigned kDependsOnParameter = 4u;

struct RateProgram {
  enum class Op : unsigned char {
    kNumber,  // push number
    kSlot,    // push slots[slot]
    kAdd,
    kSubtract,
    kMultiply,
    kDivide,
    kNegate,
    kPower,
    kExp,
    kLog,
    kLog10,
    kSqrt,
    kArrhenius2,  // A C -> A exp(-C/T), T from slots[slot]
    kArrhenius3,  // A C n -> A (T/300)^n exp(-C/T)
    kTroe3,       // k0 ki Fc -> Troe falloff, M from slots[slot]
    kTroe4,       // k0 ki Fc N
  };
  struct Step {
    Op op = Op::kNumber;
    int slot = 0;
    double number = 0.0;
  };
  std::vector<Step> steps;
  int depth = 0;  // the largest stack the program needs
};

#endif
