// Host-name lookup through the system's resolver. It blocks for as long as the resolver
// takes and cannot be interrupted; host_lookup.h bounds it in time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

namespace platform {

enum class SocketKind { kStream, kDatagram };  // TCP or UDP: which port a service name gives

struct ResolvedEndpoint {
  asio::ip::address address;
  uint16_t port = 0;
};

struct ResolveResult {
  std::vector<ResolvedEndpoint> endpoints;  // in the resolver's order
  std::string error;                        // the resolver's text; empty on success
};

// Looks up host (a name or an address) and service (a port number or a service name).
ResolveResult ResolveHost(const std::string& host, const std::string& service, SocketKind kind);

}  // namespace platform
