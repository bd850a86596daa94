#include "stop_signals.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <httplib.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

namespace tools {

struct StopOnSignals::Impl {
  asio::io_context io;
  asio::signal_set set{io, SIGINT, SIGTERM};
  std::thread thread;
};

StopOnSignals::StopOnSignals(std::function<void()> stop) : impl_(std::make_unique<Impl>()) {
  impl_->set.async_wait([stop = std::move(stop)](const asio::error_code& ec, int) {
    if (!ec) stop();
  });
  impl_->thread = std::thread([io = &impl_->io] {
    try {
      io->run();
    } catch (...) {
      // The stop functions given here do not throw; nothing may leave the thread anyway.
    }
  });
}

StopOnSignals::~StopOnSignals() {
  impl_->io.stop();
  impl_->thread.join();
}

void ServeUntilSignal(httplib::Server& server) {
  std::atomic<bool> returned{false};
  {
    // The library's stop() acts only on a server that runs.
    const StopOnSignals signals([&] {
      while (!returned) {
        if (server.is_running()) {
          server.stop();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    server.listen_after_bind();
    returned = true;
  }
}

}  // namespace tools
