// The fault guard, each case in a forked child: a guarded fault is a failed
// call the process survives; a fault on a thread without a guard still
// reaches the crash report and ends the process.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "output/asio_fixtures.h"
#include "platform/asio_fault_guard.h"
#include "platform/crash_signal.h"

namespace {

// Plain faults, not sanitizer reports: these functions are not instrumented.
__attribute__((noinline, no_sanitize("address", "undefined"))) void fault_read() {
  volatile int* volatile p = nullptr;
  static volatile int sink;
  sink = *p;
  (void)sink;
}

__attribute__((noinline, no_sanitize("address", "undefined"))) void fault_write_high() {
  volatile int* volatile p = reinterpret_cast<int*>(uintptr_t{16});
  *p = 1;
}

// Faults after burning some stack, so the handler must run on the
// alternate stack and unwind past the frames.
__attribute__((noinline)) int deep(int n) {
  volatile char pad[512];
  pad[0] = static_cast<char>(n);
  if (n == 0) fault_read();
  return n == 0 ? pad[0] : deep(n - 1) + pad[0];
}

int g_report_fd = -1;
void report_to_pipe(const CrashSignalRecord* rec) {
  const char text[] = "REPORT signo=";
  if (write(g_report_fd, text, sizeof text - 1) < 0) return;
  char d[4] = {static_cast<char>('0' + rec->signo / 10), static_cast<char>('0' + rec->signo % 10), '\n', 0};
  if (write(g_report_fd, d, 3) < 0) return;
}

}  // namespace

TEST(AsioFaultGuard, GuardedFaultsAreCountedAndSurvived) {
  asio_fx::ChildResult r = asio_fx::in_child([](int fd) {
    const int before = g_asio_crash_count.load();
    volatile int reached = 0;  // seen across the jump back
    bool ok = AsioGuard_Call(ASIO_GUARD_INIT, [&] {
      reached = 1;
      fault_read();
      reached = 2;
    });
    asio_fx::put(fd, "init:" + std::to_string(ok) + ":" + std::to_string(reached) + ":" +
                         std::to_string(g_asio_crash_count.load() - before) + "\n");
    // The rate guard takes the fault but does not count it.
    ok = AsioGuard_Call(ASIO_GUARD_RATE, [] { fault_write_high(); });
    asio_fx::put(fd, "rate:" + std::to_string(ok) + ":" + std::to_string(g_asio_crash_count.load() - before) + "\n");
    // Deep in the stack, then a nested guard: the inner one takes the fault,
    // the outer call completes.
    ok = AsioGuard_Call(ASIO_GUARD_INIT, [] { deep(40); });
    bool outer = AsioGuard_Call(ASIO_GUARD_INIT, [&] {
      bool inner = AsioGuard_Call(ASIO_GUARD_RATE, [] { fault_read(); });
      asio_fx::put(fd, "inner:" + std::to_string(inner) + "\n");
    });
    asio_fx::put(fd, "deep:" + std::to_string(ok) + " outer:" + std::to_string(outer) +
                         " caught:" + std::to_string(AsioGuard_ThreadCaught()) + "\n");
    // A call that does not fault returns true, and the guard still works
    // after so many recoveries.
    ok = AsioGuard_Call(ASIO_GUARD_INIT, [] {});
    asio_fx::put(fd, "clean:" + std::to_string(ok) + "\n");
    return 0;
  });
  ASSERT_FALSE(r.signaled) << r.out;
  EXPECT_EQ(r.exit_code, 0);
  asio_fx::expect_lines(r, {"init:0:1:1\n", "rate:0:1\n", "inner:0\n", "deep:0 outer:1 caught:4\n", "clean:1\n"});
}

TEST(AsioFaultGuard, GuardsArePerThread) {
  asio_fx::ChildResult r = asio_fx::in_child([](int fd) {
    std::atomic<int> results{0};
    std::thread t[4];
    for (int i = 0; i < 4; i++)
      t[i] = std::thread([&] {
        for (int k = 0; k < 20; k++)
          if (!AsioGuard_Call(ASIO_GUARD_INIT, [] { fault_read(); })) results.fetch_add(1);
      });
    for (auto& th : t) th.join();
    asio_fx::put(fd, "caught:" + std::to_string(results.load()) + " count:" + std::to_string(g_asio_crash_count.load()) + "\n");
    return 0;
  });
  ASSERT_FALSE(r.signaled) << r.out;
  asio_fx::expect_lines(r, {"caught:80 count:80\n"});
}

TEST(AsioFaultGuard, UnguardedFaultOnAnotherThreadReachesTheCrashReport) {
  asio_fx::ChildResult r = asio_fx::in_child([](int fd) {
    g_report_fd = fd;
    if (CrashSignal_Install(report_to_pipe) != 0) return 90;
    // This thread is guarded while another one faults without a guard.
    AsioGuard_Call(ASIO_GUARD_INIT, [] {
      std::thread t([] { fault_read(); });
      t.join();
    });
    return 91;  // never reached: the process ends with the fault
  });
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signo, SIGSEGV);
  asio_fx::expect_lines(r, {"REPORT signo=11\n"});
}

TEST(AsioFaultGuard, WithoutCrashReportAnUnguardedFaultStillEndsTheProcess) {
  asio_fx::ChildResult r = asio_fx::in_child([](int) {
    if (AsioGuard_Call(ASIO_GUARD_INIT, [] { fault_read(); })) return 92;
    fault_read();  // no guard, no report: the default end
    return 93;
  });
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signo, SIGSEGV);
}

TEST(AsioFaultGuard, CrashReportInstalledLaterKeepsTheGuard) {
  asio_fx::ChildResult r = asio_fx::in_child([](int fd) {
    g_report_fd = fd;
    bool first = AsioGuard_Call(ASIO_GUARD_INIT, [] { fault_read(); });
    if (CrashSignal_Install(report_to_pipe) != 0) return 90;
    bool second = AsioGuard_Call(ASIO_GUARD_INIT, [] { fault_read(); });
    asio_fx::put(fd, "guarded:" + std::to_string(first) + std::to_string(second) + "\n");
    fault_read();
    return 91;
  });
  EXPECT_TRUE(r.signaled);
  asio_fx::expect_lines(r, {"guarded:00\n", "REPORT signo=11\n"});
}
