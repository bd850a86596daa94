/*
 * Runs each host lookup on a detached worker thread, and the caller waits on a condition variable
 * until a steady-clock deadline. Caller and worker share one Pending block through a shared_ptr,
 * so a caller that gives up still leaves the worker somewhere to write its late result. A global
 * counter goes up before a worker starts and down when its resolver returns, which caps the
 * lookups at kMaxLookupsInFlight.
 */
#include "host_lookup.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/steady_wait.h"

namespace {

std::mutex& ResolverMutex() {
  static std::mutex m;
  return m;
}
HostResolver& CurrentResolver() {
  static HostResolver r;
  return r;
}
HostResolver ResolverNow() {
  std::lock_guard lock(ResolverMutex());
  // An empty std::function, as left by SetHostResolver(nullptr), tests false, so the system's
  // resolver is used.
  if (CurrentResolver()) return CurrentResolver();
  return platform::ResolveHost;
}

std::atomic<int> lookupsInFlight{0};

// Shared by the caller and the worker; whoever leaves last frees it.
struct Pending {
  std::mutex mu;
  std::condition_variable doneCv;
  bool done = false;
  platform::ResolveResult result;
};

}  // namespace

int LookupsInFlight() {
  return lookupsInFlight.load();
}

void SetHostResolver(HostResolver resolver) {
  std::lock_guard lock(ResolverMutex());
  CurrentResolver() = std::move(resolver);
}

namespace {

// Runs the lookup on a detached thread that fills *pending when the resolver returns.
void StartWorker(const std::shared_ptr<Pending>& pending, const std::string& host,
                 const std::string& service, platform::SocketKind kind) {
  // The resolver is copied into the lambda here, so a later SetHostResolver does not change a
  // lookup already running.
  std::thread([pending, resolve = ResolverNow(), host, service, kind] {
    platform::ResolveResult r;
    try {
      r = resolve(host, service, kind);
    } catch (const std::exception& e) {  // no exception leaves the thread
      r.error = e.what();
    } catch (...) {
      r.error = "lookup failed";
    }
    // The count drops as soon as the resolver returns, whether or not a caller is still waiting
    // for the result.
    lookupsInFlight.fetch_sub(1);
    std::lock_guard lock(pending->mu);
    pending->result = std::move(r);
    pending->done = true;
    pending->doneCv.notify_all();
  }).detach();
}

}  // namespace

HostLookup LookupHost(const std::string& host, const std::string& service,
                      platform::SocketKind kind, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (limit <= std::chrono::nanoseconds::zero()) return {{}, true};
  // fetch_add returns the count before the increment: with 8 running, the ninth sees 8, undoes its
  // increment and times out.
  if (lookupsInFlight.fetch_add(1) >= kMaxLookupsInFlight) {
    lookupsInFlight.fetch_sub(1);
    return {{}, true};
  }
  auto pending = std::make_shared<Pending>();
  try {
    StartWorker(pending, host, service, kind);
  } catch (const std::system_error& e) {  // no thread to be had
    lookupsInFlight.fetch_sub(1);
    return {{{}, e.what()}, false};
  }

  std::unique_lock lock(pending->mu);
  // On time-out the worker keeps its reference to pending and frees it when it finishes.
  if (!platform::WaitUntil(pending->doneCv, lock, deadline, [&] { return pending->done; })) {
    return {{}, true};
  }
  return {std::move(pending->result), false};
}
