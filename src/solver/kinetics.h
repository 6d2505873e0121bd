// kinetics.h — the rate equations of mass-action kinetics over the program's mechanism, and the
// routines that move concentrations between the Species records and Vectors.
#ifndef TARVO_KINETICS_H
#define TARVO_KINETICS_H

#include "alnode.h"

// Copies each species' concentration into its initial_concentration, from which every fit
// evaluation restarts.
void save_initial_concentrations(List species);

#endif
