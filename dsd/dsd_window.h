// Window and kernel functions shared by the DSD filter designs. Pure, any thread.
#pragma once

#include <cmath>

// Modified Bessel function of the first kind, order 0 (power series, summed
// until a term no longer changes the result in double precision).
inline double dsd_bessel_i0(double x) {
  const double q = (x / 2) * (x / 2);
  double sum = 1.0, term = 1.0;
  for (int n = 1; n < 200; n++) {
    term *= q / ((double)n * n);
    sum += term;
    if (term < 1e-18 * sum) break;
  }
  return sum;
}

// Normalised sinc: sin(pi x) / (pi x).
inline double dsd_sinc(double x) {
  const double pi = 3.14159265358979323846;
  return x == 0.0 ? 1.0 : std::sin(pi * x) / (pi * x);
}
