/*
 * Builds loopback listeners that take TCP connections but never talk. SilentServer runs an accept
 * loop on its own thread that keeps or closes each connection. FullBacklogListener fills a backlog
 * of 0 with its own connections. ListenLoopback serves both, taking the port in and writing back
 * the bound one.
 */
#include "support/silent_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace testsupport {

namespace {

int ListenLoopback(int backlog, uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  // SO_REUSEADDR lets a fixed port still in TIME_WAIT be bound again.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(*port);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, backlog);
  socklen_t len = sizeof a;
  // With *port 0 the kernel picked the port, and this reads the real one.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

SilentServer::SilentServer(bool accept, bool closeAtOnce, uint16_t port) : port_(port) {
  fd_ = ListenLoopback(128, &port_);
  if (!accept) return;
  thread_ = std::thread([this, closeAtOnce] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms poll bounds how long the destructor waits for the loop to see stop_.
      if (poll(&p, 1, 50) == 1) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          if (closeAtOnce) {
            close(c);
          } else {
            // Only this thread touches conns_ until the destructor has joined it.
            conns_.push_back(c);
          }
          ++accepted_;
        }
      }
    }
  });
}

SilentServer::~SilentServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int c : conns_) close(c);
  close(fd_);
}

FullBacklogListener::FullBacklogListener() {
  port_ = 0;
  fd_ = ListenLoopback(0, &port_);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  for (int i = 0; i < 4; ++i) {
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    // Non-blocking, so connect returns at once instead of waiting on a handshake.
    fcntl(c, F_SETFL, O_NONBLOCK);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers_.push_back(c);
  }
  // Give the handshakes of the fillers time to land in the backlog.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

FullBacklogListener::~FullBacklogListener() {
  for (int c : fillers_) close(c);
  close(fd_);
}

}  // namespace testsupport
