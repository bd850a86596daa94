/*
 * Receives the stations' datagrams on one bound UDP socket, driven by its own io_context on a
 * thread that Start creates. Open binds the socket before Start. Each completed receive parses the
 * bytes and either counts a refusal by its reason or hands the code, `now` text and values to the
 * model inside the board's Update, then arms the next receive. Stop stops the context and joins
 * the thread, and the destructor calls it.
 */
#include "udp_feed.h"

#include <asio/ip/address.hpp>

namespace board {

UdpFeed::UdpFeed(Board& board) : board_(board), sock_(io_) {
  // One byte more than the largest datagram taken, so that a longer one shows.
  buf_.resize(kMaxDatagramBytes + 1);
}

UdpFeed::~UdpFeed() {
  Stop();
}

bool UdpFeed::Open(const std::string& address, uint16_t port, std::string* err) {
  asio::error_code ec;
  const asio::ip::address addr = asio::ip::make_address(address, ec);
  if (ec) {
    *err = "not an IP address: " + address;
    return false;
  }
  const asio::ip::udp::endpoint ep(addr, port);
  sock_.open(ep.protocol(), ec);
  if (!ec) sock_.bind(ep, ec);
  if (ec) {
    *err = ec.message();
    return false;
  }
  return true;
}

uint16_t UdpFeed::LocalPort() const {
  asio::error_code ec;
  const auto ep = sock_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void UdpFeed::Start() {
  ReceiveNext();
  thread_ = std::thread([this] { io_.run(); });
}

void UdpFeed::Stop() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void UdpFeed::ReceiveNext() {
  sock_.async_receive_from(asio::buffer(buf_), from_, [this](asio::error_code ec, size_t n) {
    // Returning here ends the chain of receives; any other error skips that datagram and keeps
    // receiving.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) Take(std::string_view(buf_.data(), n));
    ReceiveNext();
  });
}

void UdpFeed::Take(std::string_view bytes) {
  Datagram d = ParseDatagram(bytes, board_.limits().maxValueBytes);
  if (d.refusal != Refusal::kNone) {
    ++board_.counters.refusedDatagrams[static_cast<size_t>(d.refusal)];
    return;
  }
  ++board_.counters.datagrams;
  const Ms now = board_.Now();
  const bool taken = board_.Update(
      [&](Model& model) { return model.OnDatagram(d.code, d.now, std::move(d.values), now); });
  if (!taken) ++board_.counters.refusedInputs;
}

}  // namespace board
