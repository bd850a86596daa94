// Host-name lookups bounded in time. The system's resolver cannot be interrupted, so a
// lookup runs on a worker thread of its own; a caller whose time runs out goes on
// without it and the late result is thrown away when the worker ends.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/resolve.h"

struct HostLookup {
  platform::ResolveResult result;  // endpoints, or the resolver's error text
  bool timedOut = false;           // the limit ran out first; result is empty
};

// Looks up host and service, waiting at most `limit` (zero or less: no wait at all, a
// time-out). At most kMaxLookupsInFlight lookups run at once; beyond that a lookup
// times out at once instead of starting yet another thread behind a stuck resolver.
HostLookup LookupHost(const std::string& host, const std::string& service,
                      platform::SocketKind kind, std::chrono::nanoseconds limit);
constexpr int kMaxLookupsInFlight = 8;

// Lookups whose resolver has not returned yet, abandoned ones included.
int LookupsInFlight();

// The resolver that LookupHost calls: tests put a slow or failing stand-in here;
// nullptr restores the system's resolver.
using HostResolver = std::function<platform::ResolveResult(
    const std::string& host, const std::string& service, platform::SocketKind kind)>;
void SetHostResolver(HostResolver resolver);
