// The board's UDP side: the stations' JSON datagrams on one socket (Asio, so no system
// call of our own), each parsed and handed to the model; refusals are counted by reason.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "board.h"

namespace board {

class UdpFeed {
 public:
  explicit UdpFeed(Board& board);
  ~UdpFeed();
  // Binds address:port; false with *err when that fails.
  bool Open(const std::string& address, uint16_t port, std::string* err);
  uint16_t LocalPort() const;
  void Start();
  void Stop();

  // What one datagram does to the board (also for tests).
  void Take(std::string_view bytes);

 private:
  void ReceiveNext();

  Board& board_;
  asio::io_context io_;
  asio::ip::udp::socket sock_;
  asio::ip::udp::endpoint from_;
  std::string buf_;
  std::thread thread_;
};

}  // namespace board
