// The program's monotonic clock.
#ifndef TAVRIN_CLOCK_H_
#define TAVRIN_CLOCK_H_

// Seconds on a monotonic clock, with sub-second precision; only differences
// mean anything.
double MonotonicSeconds();

#endif  // TAVRIN_CLOCK_H_
