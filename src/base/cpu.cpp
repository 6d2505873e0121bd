// cpu.cpp — the processor's instruction sets, asked once.
#include "base/cpu.h"

bool CpuHasAvx2() {
#if defined(__x86_64__)
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
#else
  return false;
#endif
}
