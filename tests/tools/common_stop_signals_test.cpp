#include "stop_signals.h"

#include <atomic>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "prom_text.h"
#include "support/eventually.h"

namespace {

TEST(StopOnSignals, EachSignalCallsTheStopOnceOnItsOwnThread) {
  for (const int sig : {SIGTERM, SIGINT}) {
    std::atomic<int> calls{0};
    std::atomic<bool> otherThread{false};
    const auto mainThread = std::this_thread::get_id();
    {
      tools::StopOnSignals stop([&] {
        otherThread = std::this_thread::get_id() != mainThread;
        ++calls;
      });
      ASSERT_EQ(std::raise(sig), 0);
      ASSERT_TRUE(
          testsupport::Eventually([&] { return calls.load() == 1; }, std::chrono::seconds(10)))
          << sig;
    }
    EXPECT_EQ(calls.load(), 1) << sig;
    EXPECT_TRUE(otherThread.load()) << sig;
  }
}

TEST(StopOnSignals, EndsWithoutASignal) {
  std::atomic<int> calls{0};
  {
    tools::StopOnSignals stop([&] { ++calls; });
  }
  EXPECT_EQ(calls.load(), 0);
}

// A signal ends the serving. (One before the server runs cannot be sent here on purpose:
// its handler is put in place on the serving thread just before the server starts.)
TEST(ServeUntilSignal, SignalEndsIt) {
  // Asio's process-wide signal state is made by the first signal set; made here, on the
  // thread that raises the signal, ThreadSanitizer sees its order (the serving thread's
  // set is made after a start that it can only see inside the uninstrumented HTTP library).
  const tools::StopOnSignals first([] {});
  httplib::Server http;
  ASSERT_GT(http.bind_to_any_port("127.0.0.1"), 0);
  std::atomic<bool> returned{false};
  std::thread serve([&] {
    tools::ServeUntilSignal(http);
    returned = true;
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return http.is_running(); }, std::chrono::seconds(10)));
  ASSERT_EQ(std::raise(SIGTERM), 0);
  EXPECT_TRUE(testsupport::Eventually([&] { return returned.load(); }, std::chrono::seconds(10)));
  if (!returned) http.stop();
  serve.join();
}

TEST(PromText, LabelEscapesAndUrlHosts) {
  EXPECT_EQ(tools::EscapeLabel("a\\b\"c\nd温度"), "a\\\\b\\\"c\\nd温度");
  EXPECT_EQ(tools::EscapeLabel(""), "");
  EXPECT_EQ(tools::UrlHost("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(tools::UrlHost("::1"), "[::1]");
  EXPECT_EQ(tools::UrlHost("localhost"), "localhost");
}

}  // namespace
