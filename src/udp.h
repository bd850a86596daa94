// The UDP publisher: every 5 s the current snapshot goes as one JSON datagram to each
// configured receiver. Without a positive UDP port it does nothing at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "ticker.h"

class UdpServ {
 public:
  UdpServ();

  // Resolves the receivers, binds the socket and then publishes every period for ever
  // (until Stop). Returns at once when port is 0 or negative.
  void Start(int32_t port, const std::vector<std::string>& addrs,
             std::chrono::milliseconds period = std::chrono::seconds(5));

  // The first steps of Start: resolution, bind and the "UdpInited:" line. False when
  // port is 0 or negative (nothing done, nothing logged).
  bool Init(int32_t port, const std::vector<std::string>& addrs);

  // Sends the current snapshot once to every receiver.
  void Publish_rtd();

  void Stop() { ticker_.Stop(); }

  // The bound local port, or 0 when no bind succeeded.
  uint16_t LocalPort() const;

 private:
  asio::io_context io_;
  asio::ip::udp::endpoint lAddr;
  std::optional<asio::ip::udp::socket> conn;
  std::vector<asio::ip::udp::endpoint> rAddrs;
  Ticker ticker_;
};

// "host:port" resolved once, IPv4 preferred; an error text on failure.
struct ResolvedAddr {
  std::optional<asio::ip::udp::endpoint> endpoint;
  std::string error;
};
ResolvedAddr ResolveUdpAddr(asio::io_context& io, const std::string& hostPort);

// Address and port as text: 127.0.0.1:9000, [::1]:9000.
std::string EndpointText(const asio::ip::udp::endpoint& ep);

extern UdpServ udp;
