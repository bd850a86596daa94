// A stand-in for the system's resolver, installed for the life of the object: names map
// to addresses, other names fail, and the test can hold lookups until it lets them go.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "host_lookup.h"

namespace testsupport {

class StandInResolver {
 public:
  StandInResolver() : state_(std::make_shared<State>()) {
    // The stand-in holds the state by shared pointer: an abandoned lookup may return after
    // the test has ended.
    SetHostResolver(
        [s = state_](const std::string& host, const std::string& service, platform::SocketKind) {
          std::unique_lock lock(s->mu);
          ++s->calls[host];
          s->changed.notify_all();
          s->changed.wait(lock, [&] { return !s->holding; });
          platform::ResolveResult r;
          auto it = s->names.find(host);
          if (it == s->names.end()) {
            r.error = "no such host (stand-in)";
          } else {
            r.endpoints.push_back(
                {asio::ip::make_address(it->second), static_cast<uint16_t>(std::stoi(service))});
          }
          return r;
        });
  }
  ~StandInResolver() {
    Release();
    SetHostResolver(nullptr);
  }
  StandInResolver(const StandInResolver&) = delete;
  StandInResolver& operator=(const StandInResolver&) = delete;

  // From now on, host resolves to the address (say "127.0.0.1").
  void Map(const std::string& host, const std::string& address) {
    std::lock_guard lock(state_->mu);
    state_->names[host] = address;
  }
  // Lookups wait until Release.
  void Hold() {
    std::lock_guard lock(state_->mu);
    state_->holding = true;
  }
  void Release() {
    std::lock_guard lock(state_->mu);
    state_->holding = false;
    state_->changed.notify_all();
  }
  // How many lookups of host have started.
  int Calls(const std::string& host) {
    std::lock_guard lock(state_->mu);
    return state_->calls[host];
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    bool holding = false;
    std::map<std::string, std::string> names;
    std::map<std::string, int> calls;
  };
  std::shared_ptr<State> state_;
};

}  // namespace testsupport
