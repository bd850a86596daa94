// A UDP receiver on a free loopback port, for tests of what the service sends.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <asio/ip/udp.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace testsupport {

class UdpReceiver {
 public:
  UdpReceiver() : sock_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string Addr() const { return "127.0.0.1:" + std::to_string(sock_.local_endpoint().port()); }

  // The next datagram, or nothing when none arrives within the wait.
  std::optional<std::string> Receive(std::chrono::milliseconds wait = std::chrono::seconds(3)) {
    timeval tv{static_cast<time_t>(wait.count() / 1000),
               static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf(70000, '\0');
    asio::error_code ec;
    const size_t n = sock_.receive(asio::buffer(buf), 0, ec);
    if (ec) return std::nullopt;
    buf.resize(n);
    return buf;
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket sock_;
};

}  // namespace testsupport
