// The UDP publisher over real loopback sockets.
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <thread>

#include "globals.h"
#include "log.h"
#include "support/log_capture.h"
#include "support/stand_in_resolver.h"
#include "support/udp_receiver.h"
#include "udp.h"

namespace {

using asio::ip::udp;
using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::UdpReceiver;

uint16_t FreeUdpPort() {
  // Binding port 0 lets the system pick a free port. The socket closes on return, so the port is
  // only likely to be free when the test binds it.
  asio::io_context io;
  udp::socket s(io, udp::endpoint(udp::v4(), 0));
  return s.local_endpoint().port();
}

TEST(UdpServ, PortZeroDoesNothing) {
  LogCapture log;
  UdpServ u;
  // A port of zero or less makes Init return false and log nothing, even when receivers are given.
  EXPECT_FALSE(u.Init(0, {"127.0.0.1:9"}));
  EXPECT_FALSE(u.Init(-5, {}));
  EXPECT_TRUE(log.Messages().empty());
}

TEST(UdpServ, BoundWithoutReceiversSendsNothing) {
  LogCapture log;
  UdpServ u;
  const uint16_t port = FreeUdpPort();
  ASSERT_TRUE(u.Init(port, {}));
  EXPECT_EQ(u.LocalPort(), port);
  // With no receivers, Publish_rtd sends nothing and logs nothing. The only line is the dual-stack
  // bind on [::].
  u.Publish_rtd();
  auto lines = log.Messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "UdpInited: [::]:" + std::to_string(port));
}

TEST(UdpServ, BusyPortMovesToTheNextOne) {
  asio::io_context io;
  // Hold the configured port on both families so that the dual-stack bind fails there.
  udp::socket busy(io, udp::endpoint(udp::v6(), 0));
  const uint16_t port = busy.local_endpoint().port();
  LogCapture log;
  UdpServ u;
  // Init walks to later ports when its configured one is taken, so LocalPort ends above the busy
  // port.
  ASSERT_TRUE(u.Init(port, {}));
  EXPECT_GT(u.LocalPort(), port);
  EXPECT_EQ(log.Messages().at(0), "UdpInited: [::]:" + std::to_string(u.LocalPort()));
}

TEST(UdpServ, SnapshotGoesToResolvedReceiversOnly) {
  UdpReceiver r;
  LogCapture log;
  StoreRtd(std::make_shared<const Record>());
  UdpServ u;
  // An unresolvable host and an address without a port are each logged as InvalidAddr and dropped.
  // Only r stays a receiver.
  ASSERT_TRUE(u.Init(FreeUdpPort(), {"no-such-host.invalid:9000", "127.0.0.1", r.Addr()}));
  auto lines = log.Messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("Err:InvalidAddr: no-such-host.invalid:9000 ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("Err:InvalidAddr: 127.0.0.1 ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("UdpInited: ", 0), 0u);

  // Before the first cycle the snapshot is empty.
  u.Publish_rtd();
  // The shared snapshot starts as an empty Record, which serialises as {}.
  EXPECT_EQ(r.Receive(), "{}");

  StoreRtd(std::make_shared<const Record>(Record{{"fzdm", std::string("a&b")},
                                                 {"com", std::string("COM1")},
                                                 {"TX70", std::string("7001=01")},
                                                 {"jzs", int32_t{1}}}));
  u.Publish_rtd();
  EXPECT_EQ(r.Receive(), R"({"TX70":"7001=01","com":"COM1","fzdm":"a\u0026b","jzs":1})");
  // StoreRtd sets process-wide state; reset it so later tests start from an empty snapshot.
  StoreRtd(std::make_shared<const Record>());
}

TEST(UdpServ, NoSocketLogsEveryFailedSend) {
  LogCapture log;
  UdpServ u;
  // 70000 is outside the port range, yet Init still returns true with no socket. LocalPort is then
  // 0, the log shows <nil>, and each send fails with its own UdpUpErr line.
  ASSERT_TRUE(u.Init(70000, {"127.0.0.1:9", "127.0.0.1:10"}));  // no port in range binds
  EXPECT_EQ(u.LocalPort(), 0);
  u.Publish_rtd();
  auto lines = log.Messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "UdpInited: <nil>");
  EXPECT_EQ(lines[1].rfind("UdpUpErr: 127.0.0.1:9 0 ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("UdpUpErr: 127.0.0.1:10 0 ", 0), 0u) << lines[2];
}

TEST(UdpServ, OversizedDatagramIsLoggedForEachReceiver) {
  UdpReceiver r, r2;
  LogCapture log;
  Record big;
  // A 70000-byte value exceeds the largest UDP payload, so every send fails. lines[0] is the
  // UdpInited line.
  big["x"] = std::string(70000, 'a');
  StoreRtd(std::make_shared<const Record>(big));
  UdpServ u;
  ASSERT_TRUE(u.Init(FreeUdpPort(), {r.Addr(), r2.Addr()}));
  u.Publish_rtd();
  auto lines = log.Messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind("UdpUpErr: " + r.Addr() + " 0 ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("UdpUpErr: " + r2.Addr() + " 0 ", 0), 0u) << lines[2];
  EXPECT_EQ(r.Receive(std::chrono::milliseconds(300)), std::nullopt);  // nothing cut short
  StoreRtd(std::make_shared<const Record>());
}

TEST(UdpServ, StartPublishesOnItsOwnTimer) {
  UdpReceiver r;
  LogCapture log;
  StoreRtd(std::make_shared<const Record>(Record{{"jzs", int32_t{3}}}));
  UdpServ u;
  const auto begin = std::chrono::steady_clock::now();
  // Start blocks, publishing on its own timer, until Stop is called from another thread. The first
  // send comes one 200 ms period after start, not at once.
  std::thread t([&] { u.Start(FreeUdpPort(), {r.Addr()}, 200ms); });
  auto first = r.Receive(5000ms);
  const auto firstAt = std::chrono::steady_clock::now();
  auto second = r.Receive(5000ms);
  u.Stop();
  t.join();
  EXPECT_EQ(first, R"({"jzs":3})");
  EXPECT_EQ(second, R"({"jzs":3})");
  EXPECT_GE(firstAt - begin, 200ms);  // the first datagram waits one period
  StoreRtd(std::make_shared<const Record>());
}

// A receiver whose name does not resolve at the start (a PC that boots before its DNS):
// "Err:InvalidAddr:" then, looked up again every retry period on a thread of its own
// (ticks go on while the lookup hangs), one line when it resolves, and from then on it
// gets the datagrams and is never looked up again. A malformed entry is never retried.
TEST(UdpServ, UnresolvedReceiverIsRetriedUntilItResolves) {
  testsupport::StandInResolver resolver;
  UdpReceiver late, steady;
  const std::string port = late.Addr().substr(late.Addr().rfind(':') + 1);
  const std::string lateEntry = "late.example:" + port;
  LogCapture log;
  StoreRtd(std::make_shared<const Record>(Record{{"jzs", int32_t{1}}}));
  UdpServ u;
  // The retry period of 300 ms is longer than the lookup time-out of 200 ms, and the tick is 100
  // ms.
  u.retryPeriod = 300ms;
  u.lookupTimeout = 200ms;
  std::thread t([&] { u.Start(FreeUdpPort(), {lateEntry, "127.0.0.1", steady.Addr()}, 100ms); });
  ASSERT_TRUE(steady.Receive(5000ms));
  auto lines = log.Messages();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "Err:InvalidAddr: " + lateEntry + " lookup " + lateEntry + ": no such host (stand-in)");
  EXPECT_EQ(lines[1].rfind("Err:InvalidAddr: 127.0.0.1 ", 0), 0u) << lines[1];

  // A lookup that hangs past its time-out delays no tick.
  resolver.Hold();
  const int before = resolver.Calls("late.example");
  while (resolver.Calls("late.example") == before) ASSERT_TRUE(steady.Receive(5000ms));
  for (int tick = 0; tick < 5; ++tick) EXPECT_TRUE(steady.Receive(5000ms)) << tick;

  resolver.Map("late.example", "127.0.0.1");
  resolver.Release();
  EXPECT_EQ(late.Receive(10000ms), R"({"jzs":1})");
  EXPECT_TRUE(log.Has("UdpAddrResolved: " + lateEntry + " 127.0.0.1:" + port));
  const int calls = resolver.Calls("late.example");
  // Eight 100 ms ticks span more than two 300 ms retry periods, so an unchanged call count proves
  // the resolved entry is never looked up again.
  for (int tick = 0; tick < 8; ++tick) ASSERT_TRUE(steady.Receive(5000ms));  // > 2 periods
  u.Stop();
  t.join();
  EXPECT_EQ(resolver.Calls("late.example"), calls);
  EXPECT_EQ(log.MessagesStartingWith("UdpAddrResolved:").size(), 1u);
  EXPECT_EQ(resolver.Calls("127.0.0.1"), 0);  // addresses need no lookup
  StoreRtd(std::make_shared<const Record>());
}

TEST(ResolveUdpAddr, Forms) {
  EXPECT_EQ(EndpointText(*ResolveUdpAddr("127.0.0.1:9000").endpoint), "127.0.0.1:9000");
  EXPECT_EQ(EndpointText(*ResolveUdpAddr("[::1]:9000").endpoint), "[::1]:9000");
  EXPECT_EQ(EndpointText(*ResolveUdpAddr("localhost:9000").endpoint), "127.0.0.1:9000");
  // A port is required and must fit in 16 bits, so 65536 and 70000 fail. IPv6 needs brackets, so
  // ::1:9000 and [::1]9000 are refused.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "::1:9000", "[::1]9000", "[::1",
                          "localhost:70000", "127.0.0.1:65536"}) {
    EXPECT_FALSE(ResolveUdpAddr(bad).endpoint) << bad;
    EXPECT_FALSE(ResolveUdpAddr(bad).error.empty()) << bad;
  }
}

}  // namespace
