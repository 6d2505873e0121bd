// kinetics_tables.cpp — the program's one instance of the compiled mechanism tables.
#include "solver/kinetics/kinetics_tables.h"

MechanismTables mechanism_tables;
