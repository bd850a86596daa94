#include "udp.h"

#include <charconv>
#include <system_error>
#include <thread>

#include <asio/ip/address_v6.hpp>
#include <asio/ip/v6_only.hpp>

#include "globals.h"
#include "host_lookup.h"
#include "json.h"
#include "log.h"

UdpServ udp;

namespace {

constexpr int kBindAttempts = 100;

// Splits "host:port", "[v6]:port"; the error texts follow the usual resolver wording.
bool SplitHostPort(const std::string& s, std::string* host, std::string* port, std::string* err) {
  if (!s.empty() && s[0] == '[') {
    const size_t close = s.find(']');
    if (close == std::string::npos) {
      *err = "address " + s + ": missing ']' in address";
      return false;
    }
    if (close + 1 >= s.size() || s[close + 1] != ':') {
      *err = "address " + s + ": missing port in address";
      return false;
    }
    *host = s.substr(1, close - 1);
    *port = s.substr(close + 2);
    return true;
  }
  const size_t colon = s.rfind(':');
  if (colon == std::string::npos) {
    *err = "address " + s + ": missing port in address";
    return false;
  }
  if (s.find(':') != colon) {
    *err = "address " + s + ": too many colons in address";
    return false;
  }
  *host = s.substr(0, colon);
  *port = s.substr(colon + 1);
  return true;
}

// Receivers are kept in the socket's family: IPv4 ones as v4-mapped on a dual-stack socket.
asio::ip::udp::endpoint ForSocket(const asio::ip::udp::endpoint& ep, bool v6Socket) {
  if (v6Socket && ep.address().is_v4()) {
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()), ep.port()};
  }
  return ep;
}

}  // namespace

ResolvedAddr ResolveUdpAddr(const std::string& hostPort, std::chrono::nanoseconds limit) {
  std::string host, port, err;
  if (!SplitHostPort(hostPort, &host, &port, &err)) return {std::nullopt, err};
  if (port.empty()) return {std::nullopt, "address " + hostPort + ": missing port in address"};
  // A numeric port must fit in 16 bits: the system's resolver would cut it silently.
  const bool numericPort = port.find_first_not_of("0123456789") == std::string::npos;
  uint16_t portNumber = 0;
  if (numericPort) {
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    if (ec != std::errc() || end != port.data() + port.size()) {
      return {std::nullopt, "address " + hostPort + ": invalid port"};
    }
  }
  if (host.empty()) host = "127.0.0.1";  // no host: this computer
  asio::error_code notAnAddress;
  const asio::ip::address literal = asio::ip::make_address(host, notAnAddress);
  if (!notAnAddress && numericPort) {
    return {asio::ip::udp::endpoint(literal, portNumber), {}};  // no lookup needed
  }
  HostLookup found = LookupHost(host, port, platform::SocketKind::kDatagram, limit);
  if (found.timedOut) return {std::nullopt, "lookup " + hostPort + ": i/o timeout", true};
  if (!found.result.error.empty()) {
    return {std::nullopt, "lookup " + hostPort + ": " + found.result.error, true};
  }
  std::optional<asio::ip::udp::endpoint> first;
  for (const auto& r : found.result.endpoints) {
    if (r.address.is_v4()) return {asio::ip::udp::endpoint(r.address, r.port), {}};
    if (!first) first.emplace(r.address, r.port);
  }
  if (first) return {first, {}};
  return {std::nullopt, "lookup " + hostPort + ": no such host", true};
}

std::string EndpointText(const asio::ip::udp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

UdpServ::UdpServ() = default;

uint16_t UdpServ::LocalPort() const {
  return conn ? lAddr.port() : 0;
}

bool UdpServ::Init(int32_t port, const std::vector<std::string>& addrs) {
  if (port <= 0) return false;
  // A start after a failed one begins afresh; a lookup still running for the old
  // receivers is forgotten.
  receivers_.clear();
  retry_.reset();
  conn.reset();

  for (const auto& entry : addrs) {
    ResolvedAddr r = ResolveUdpAddr(entry, lookupTimeout);
    if (!r.endpoint) LOG("Err:InvalidAddr:", entry, r.error);
    receivers_.push_back({entry, r.endpoint, r.lookupFailed});
  }
  nextRetry_ = Clock::now() + retryPeriod;

  // A dual-stack wildcard socket serves IPv4 and IPv6 receivers; plain IPv4 where the
  // system has no IPv6.
  asio::ip::udp::socket sock(io_);
  asio::error_code ec;
  bool v6 = true;
  sock.open(asio::ip::udp::v6(), ec);
  if (!ec) sock.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    v6 = false;
    ec.clear();
    if (sock.is_open()) sock.close(ec);
    sock.open(asio::ip::udp::v4(), ec);
  }
  if (!ec) {
    for (int i = 0; i < kBindAttempts; ++i) {
      const int64_t p = int64_t{port} + i;
      if (p > 65535) break;  // ports beyond the range never bind
      asio::ip::udp::endpoint local(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(),
                                    static_cast<uint16_t>(p));
      sock.bind(local, ec);
      if (!ec) {
        lAddr = sock.local_endpoint(ec);
        conn.emplace(std::move(sock));
        break;
      }
    }
  }
  v6Socket_ = conn && v6;
  RebuildAddrs();

  LOG("UdpInited:", conn ? EndpointText(lAddr) : std::string("<nil>"));
  return true;
}

void UdpServ::Publish_rtd() {
  if (rAddrs.empty()) return;
  const std::shared_ptr<const Record> snapshot = LoadRtd();
  const std::string datagram = EncodeJson(*snapshot);
  for (const auto& to : rAddrs) {
    asio::error_code ec;
    size_t sent = 0;
    if (conn) {
      sent = conn->send_to(asio::buffer(datagram), to, 0, ec);
    } else {
      ec = asio::error::bad_descriptor;  // every bind failed: there is no socket
    }
    if (ec) LOG("UdpUpErr:", EndpointText(to), sent, ec.message());
  }
}

void UdpServ::RebuildAddrs() {
  rAddrs.clear();
  for (const Receiver& r : receivers_) {
    if (r.endpoint) rAddrs.push_back(ForSocket(*r.endpoint, v6Socket_));
  }
}

void UdpServ::RetryLookups() {
  if (retry_) {
    std::vector<std::pair<size_t, ResolvedAddr>> results;
    {
      std::lock_guard lock(retry_->mu);
      if (!retry_->done) return;  // still looking up
      results = std::move(retry_->results);
    }
    bool added = false;
    for (auto& [index, r] : results) {
      if (!r.endpoint || index >= receivers_.size()) continue;
      receivers_[index].endpoint = r.endpoint;  // never looked up again
      LOG("UdpAddrResolved:", receivers_[index].entry, EndpointText(*r.endpoint));
      added = true;
    }
    retry_.reset();
    if (added) RebuildAddrs();
  }
  if (retry_ || Clock::now() < nextRetry_) return;
  nextRetry_ = Clock::now() + retryPeriod;

  std::vector<std::pair<size_t, std::string>> todo;
  for (size_t i = 0; i < receivers_.size(); ++i) {
    if (!receivers_[i].endpoint && receivers_[i].retry) todo.emplace_back(i, receivers_[i].entry);
  }
  if (todo.empty()) return;
  // The lookups run on a thread of their own, so that they never delay a tick; the
  // results are taken in at the first tick after they are all done.
  auto batch = std::make_shared<RetryBatch>();
  retry_ = batch;
  try {
    std::thread([batch, todo = std::move(todo), limit = lookupTimeout] {
      std::vector<std::pair<size_t, ResolvedAddr>> results;
      for (const auto& [index, entry] : todo)
        results.emplace_back(index, ResolveUdpAddr(entry, limit));
      std::lock_guard lock(batch->mu);
      batch->results = std::move(results);
      batch->done = true;
    }).detach();
  } catch (const std::system_error&) {
    retry_.reset();  // no thread to be had: try again next period
  }
}

void UdpServ::Start(int32_t port, const std::vector<std::string>& addrs,
                    std::chrono::milliseconds period) {
  if (!Init(port, addrs)) return;
  ticker_.Run(period, [this] {
    RetryLookups();
    Publish_rtd();
  });
}
