/*
 * Holds one atomic callback, loaded once per notify so test and call agree.
 */
#include "base/main_wake.h"

#include <atomic>

namespace {
std::atomic<void (*)()> g_wake{nullptr};
}  // namespace

void MainWake_Install(void (*wake)()) { g_wake.store(wake); }

void MainWake_Notify() {
  if (void (*wake)() = g_wake.load()) wake();
}
