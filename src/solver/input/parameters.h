// parameters.h — the reader of the parameters file (the time grid and, in fit mode, the fit
// settings) and the bound on the number of output steps.
#ifndef TARVO_PARAMETERS_H
#define TARVO_PARAMETERS_H

// Reads start_time, output_interval, end_time and point_count and, in fit mode, fit_step,
// fit_tolerance and fit_max_iterations (negative ones replaced by 0.5, 1e-8 and 100) from
// parameters_file_name. Fields that cannot be read keep their values. Field 4 is read as a
// decimal number and must be a whole number within the range of int. Throws FatalExit(1) when
// the file cannot be opened, and after a one-line message when, in field order, field 1 or 3 is
// not finite, the output interval is not a positive finite number, field 4 is not whole, or
// (fit mode) field 5 or 6 is not finite.
void read_parameters();

// The number of output steps after the start time: the smaller of point_count and q + 1 for
// q = (end_time - start_time) / output_interval truncated toward zero. A NaN or +infinite q
// leaves point_count; a q + 1 below the int range gives 0 (no steps either way).
int bound_point_count(int point_count, double start_time, double end_time, double output_interval);

#endif
