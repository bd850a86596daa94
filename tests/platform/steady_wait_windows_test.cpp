// A step of the Windows wall clock during a wait: the 5 s poll period and the other timed
// waits go by the monotonic clock, so the wall clock set back an hour must neither stall
// them for that hour nor end them early. The step changes the clock of the whole computer
// and needs the right to set the system time, so the test runs only when asked for
// (VESKTX_TEST_CLOCK_STEP=1, as administrator, on a test computer) and never under Wine,
// where it would set the clock of the Linux host; there the clock-step script steps Wine's
// clock alone through libfaketime.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/steady_wait.h"
#include "ticker.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool MaySetSystemTime() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    return false;
  }
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  bool ok = ::LookupPrivilegeValueW(nullptr, L"SeSystemtimePrivilege", &tp.Privileges[0].Luid) &&
            ::AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr) &&
            ::GetLastError() == ERROR_SUCCESS;
  ::CloseHandle(token);
  return ok;
}

// Moves the wall clock by `by` (negative: back); false when Windows refuses.
bool StepWallClock(std::chrono::seconds by) {
  FILETIME ft;
  ::GetSystemTimeAsFileTime(&ft);
  ULARGE_INTEGER t;
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = ft.dwHighDateTime;
  t.QuadPart += static_cast<ULONGLONG>(static_cast<LONGLONG>(by.count()) * 10000000LL);
  ft.dwLowDateTime = t.LowPart;
  ft.dwHighDateTime = t.HighPart;
  SYSTEMTIME st;
  return ::FileTimeToSystemTime(&ft, &st) && ::SetSystemTime(&st);
}

class WallClockStep : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ask = std::getenv("VESKTX_TEST_CLOCK_STEP");
    if (!ask || std::string(ask) != "1") {
      GTEST_SKIP() << "steps the computer's clock: set VESKTX_TEST_CLOCK_STEP=1 on a test "
                      "computer, as administrator";
    }
    if (UnderWine()) {
      GTEST_SKIP() << "under Wine the step would set the Linux host's clock (the clock-step "
                      "script steps Wine's clock through libfaketime instead)";
    }
    if (!MaySetSystemTime()) GTEST_SKIP() << "no right to set the system time (not elevated)";
  }
};

// The wall clock goes back an hour 1 s into a 5 s wait, and forward again afterwards.
TEST_F(WallClockStep, StepBackDoesNotStretchAWait) {
  std::mutex mu;
  std::condition_variable cv;
  Clock::duration waited{};
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    const auto begin = Clock::now();
    platform::WaitFor(cv, lock, 5s, [] { return false; });
    waited = Clock::now() - begin;
  });
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(StepWallClock(-1h));
  waiter.join();
  EXPECT_TRUE(StepWallClock(1h));
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 10min);  // not the hour the wall clock went back
}

// The poll period across a step back and one forward: every gap a period, none an hour.
TEST_F(WallClockStep, TickerKeepsItsPeriod) {
  Ticker ticker;
  std::vector<Clock::time_point> ticks;
  std::thread stepper([] {
    std::this_thread::sleep_for(1500ms);
    StepWallClock(-1h);
    std::this_thread::sleep_for(2s);
    StepWallClock(1h);
  });
  ticker.Run(1s, [&] {
    ticks.push_back(Clock::now());
    if (ticks.size() == 6) ticker.Stop();
  });
  stepper.join();
  ASSERT_EQ(ticks.size(), 6u);
  for (size_t i = 1; i < ticks.size(); ++i) {
    EXPECT_GE(ticks[i] - ticks[i - 1], 900ms);
    EXPECT_LT(ticks[i] - ticks[i - 1], 10min);
  }
}

}  // namespace
