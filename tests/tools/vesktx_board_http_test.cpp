// The board's HTTP server in this process: a stop asked for before the server listens (a
// SIGTERM right after the start) ends it as surely as one that comes while it serves.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "board.h"
#include "http_server.h"
#include "metrics.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;

TEST(BoardHttp, StopIsNeverLost) {
  for (const bool stopFirst : {true, false}) {
    board::Board b(board::Limits{}, false);
    board::BoardOptions opt;
    opt.listenPort = 0;
    const board::MetricsFilter none("");
    board::HttpServer http(b, opt, nullptr, none);
    std::string err;
    ASSERT_TRUE(http.Bind(&err)) << err;
    if (stopFirst) http.Stop();
    std::atomic<bool> returned{false};
    std::thread serving([&] {
      http.Serve();
      returned = true;
    });
    if (!stopFirst) {
      std::this_thread::sleep_for(200ms);  // serving by now, most likely; either way it ends
      http.Stop();
    }
    const bool ended = testsupport::Eventually([&] { return returned.load(); }, 20s);
    EXPECT_TRUE(ended) << (stopFirst ? "a stop before Serve was lost" : "a stop was lost");
    while (!returned) {  // let the thread end, whatever happened
      http.Stop();
      std::this_thread::sleep_for(100ms);
    }
    serving.join();
  }
}

}  // namespace
