// The system's resolver (getaddrinfo, on Windows that of Winsock) through Asio's
// synchronous lookup, which keeps the resolver's error texts. Asio hides the difference,
// so one file serves every platform.
#include "platform/resolve.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace platform {
namespace {

template <class Protocol>
ResolveResult Lookup(const std::string& host, const std::string& service) {
  asio::io_context io;
  typename Protocol::resolver resolver(io);
  asio::error_code ec;
  auto results = resolver.resolve(host, service, ec);
  ResolveResult out;
  if (ec) {
    out.error = ec.message();
    return out;
  }
  for (const auto& r : results)
    out.endpoints.push_back({r.endpoint().address(), r.endpoint().port()});
  return out;
}

}  // namespace

ResolveResult ResolveHost(const std::string& host, const std::string& service, SocketKind kind) {
  return kind == SocketKind::kStream ? Lookup<asio::ip::tcp>(host, service)
                                     : Lookup<asio::ip::udp>(host, service);
}

}  // namespace platform
