// run_state.h — releasing and resetting what a run holds (problem.h's record, the mechanism's
// tables, the observations), so that several runs can follow each other in one process.
#ifndef TARVO_RUN_STATE_H
#define TARVO_RUN_STATE_H

// Releases what a run holds (the two Vectors, the species list, the reaction list, in this
// order) and sets every field to its starting value, so that several runs can follow each other
// in one process.
void reset_run_state();
// Releases the Vectors and lists only, leaving the other fields alone.
void release_run_state();

#endif
