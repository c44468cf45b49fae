// The clock of the virtual devices, endpoints and drivers that tests play to
// in real time and whose captures they check (tone, level, no gap): slower
// than real time, so that a sanitized build on the slowest kernel set, with
// half the machine's cores busy, still keeps the device fed. What a capture
// proves does not change with the clock; only the test's waits do, so they
// are given in the device's time and turned into wall time here.
#pragma once

#include <cstdlib>
#include <string>

namespace testpace {

// The device's clock against real time. The sanitizers make the DSP several
// times slower (ThreadSanitizer far more); the normal build keeps some
// margin for a loaded machine too. SONAVEIL_TEST_SPEED overrides it (a
// slower machine, or 1 to see what real time does).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr double kDefaultSpeed = 0.25;
#else
inline constexpr double kDefaultSpeed = 0.5;
#endif

inline double speed_factor() {
  static const double s = [] {
    const char* v = std::getenv("SONAVEIL_TEST_SPEED");
    const double x = v ? std::atof(v) : 0.0;
    return x > 0.0 && x <= 1.0 ? x : kDefaultSpeed;
  }();
  return s;
}

// `device_ms` of the device's clock in wall-clock ms.
inline int wall_ms(int device_ms) { return (int)(device_ms / speed_factor()); }

// The `speed=` value of a virtual endpoint or driver declaration, and of the
// scripted AirPlay sender's `speed` line: real time, or `fast` times it for
// a test that plays a short stretch fast-forward, both on the paced clock.
inline std::string speed(double fast = 1.0) { return std::to_string(fast * speed_factor()); }

}  // namespace testpace
