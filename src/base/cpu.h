// cpu.h — what the processor the program runs on offers, for the kernels that come in an SSE2
// and an AVX2 form (every form gives the same bits; the choice only changes the speed).
#ifndef TARVO_CPU_H
#define TARVO_CPU_H

// Whether the processor has AVX2 (asked once, then remembered).
bool CpuHasAvx2();

#endif
