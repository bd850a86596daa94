// The Windows test kit's station check on a real PC: run-tests.cmd starts ctrlsim.exe on
// one end of a null-modem pair (the controller holds 77 in register 0) and a station
// vesktx-<code>.exe on the other, and hands the UDP port the station sends to in
// VESKTX_KIT_UDP_PORT. There is no Redis on such a PC: the datagrams on loopback show that
// the station polled the controller and published. Skipped without that port (also in the
// ordinary test run, where tests/windows/e2e.sh checks the same from the Linux side).
#include <gtest/gtest.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

TEST(KitStation, DatagramsCarryTheControllersValue) {
  const char* port_text = std::getenv("VESKTX_KIT_UDP_PORT");
  if (!port_text || !*port_text) {
    GTEST_SKIP() << "no null-modem pair in the kit's settings.cmd (run by run-tests.cmd with "
                    "VESKTX_TEST_COM_PAIR set)";
  }
  const int port = std::atoi(port_text);
  ASSERT_GT(port, 0) << port_text;
  ASSERT_LT(port, 65536) << port_text;
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                           static_cast<unsigned short>(port)));
  socket.non_blocking(true);
  // The station publishes every 5 s once the controller answered; its first cycle waits
  // for the port. A minute is plenty.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string last;
  std::array<char, 65536> buf{};
  while (std::chrono::steady_clock::now() < until) {
    asio::ip::udp::endpoint from;
    asio::error_code ec;
    const std::size_t n = socket.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    last.assign(buf.data(), n);
    if (last.find("\"t1\":77") != std::string::npos) {
      EXPECT_NE(last.find("\"fzdm\":"), std::string::npos) << last;
      return;
    }
  }
  FAIL() << "no datagram with t1 77 within 60 s; the last one: "
         << (last.empty() ? "(none)" : last);
}

}  // namespace
