// The UDP publisher: every 5 s the current snapshot goes as one JSON datagram to each
// configured receiver. Without a positive UDP port it does nothing at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "ticker.h"

// "host:port" resolved once, IPv4 preferred; an error text on failure.
struct ResolvedAddr {
  std::optional<asio::ip::udp::endpoint> endpoint;
  std::string error;
  bool lookupFailed = false;  // the name lookup failed or timed out (not the entry's form)
};
// The lookup waits at most `limit`; one that runs longer is abandoned (i/o timeout).
ResolvedAddr ResolveUdpAddr(const std::string& hostPort,
                            std::chrono::nanoseconds limit = std::chrono::seconds(5));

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

  // Receivers whose lookup failed at the start are looked up again this often, each
  // lookup bounded by lookupTimeout, on a thread of their own (a tick never waits).
  std::chrono::milliseconds retryPeriod{60000};
  std::chrono::milliseconds lookupTimeout{5000};
  // One tick's part of that: takes in the results of a finished round of lookups (each
  // receiver found logs one line and joins in its configuration place), then starts a
  // new round when one is due.
  void RetryLookups();

  // The bound local port, or 0 when no bind succeeded.
  uint16_t LocalPort() const;

 private:
  asio::io_context io_;
  asio::ip::udp::endpoint lAddr;
  std::optional<asio::ip::udp::socket> conn;
  std::vector<asio::ip::udp::endpoint> rAddrs;  // the resolved receivers, in order
  Ticker ticker_;

  using Clock = std::chrono::steady_clock;
  struct Receiver {
    std::string entry;                                // as configured
    std::optional<asio::ip::udp::endpoint> endpoint;  // none until it resolves
    bool retry = false;                               // its lookup failed: try again
  };
  struct RetryBatch {
    std::mutex mu;
    bool done = false;
    std::vector<std::pair<size_t, ResolvedAddr>> results;  // index in receivers_
  };
  void RebuildAddrs();
  std::vector<Receiver> receivers_;  // configuration order
  bool v6Socket_ = false;
  std::shared_ptr<RetryBatch> retry_;  // a round of lookups under way, or none
  Clock::time_point nextRetry_;
};

// Address and port as text: 127.0.0.1:9000, [::1]:9000.
std::string EndpointText(const asio::ip::udp::endpoint& ep);

extern UdpServ udp;
