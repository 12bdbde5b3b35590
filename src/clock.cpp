/*
 * Reads the steady clock as seconds.
 */
#include "clock.h"

#include <chrono>

double MonotonicSeconds() {
  // The double keeps fractions: 1500 ms gives 1.5.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
