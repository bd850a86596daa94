// A UDP receiver on a free loopback port, for tests of what the service sends.
#pragma once

#include <poll.h>

#include <asio/ip/udp.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace testsupport {

class UdpReceiver {
 public:
  UdpReceiver() : sock_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string Addr() const { return "127.0.0.1:" + std::to_string(sock_.local_endpoint().port()); }

  // The next datagram, or nothing when none arrives within the wait. The wait is a poll
  // on the socket: Asio's blocking receive ignores a receive time-out set on the socket
  // and would wait for ever.
  std::optional<std::string> Receive(std::chrono::milliseconds wait = std::chrono::seconds(3)) {
    pollfd pfd{sock_.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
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
