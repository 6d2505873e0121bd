// initial_values.h — the reader of the initial values file (starting concentration and absolute
// tolerance of each species named) and the lookups of species by name that it reports through.
#ifndef TARVO_INITIAL_VALUES_H
#define TARVO_INITIAL_VALUES_H

#include "base/alnode.h"
#include "base/vector.h"

// Reads the records (name, starting concentration, absolute tolerance) of
// initial_values_file_name into the species' concentrations and element index-1 of abstol.
// Throws FatalExit(1) when the file cannot be opened, when a name is not that of a species, when
// a name is not followed by two numbers, and when one of them is not finite.
void read_initial_values(List species, Vector* abstol);

// Sets the concentration of the species called name. Returns 1 after printing
// "NAME is not a valid species name!" when there is none.
int set_species_concentration(List species, const char* name, double value);

// The index of the species called name; prints "NAME is not a valid species name!" and throws
// FatalExit(1) when there is none.
int species_index_of(List species, const char* name);

#endif
