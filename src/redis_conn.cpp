#include "redis_conn.h"

#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <asio.hpp>
#include <asio/ssl.hpp>

#include "platform/net.h"

namespace redis {

namespace {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// TLS 1.2 or later, the system's trust store (OpenSSL's usual places, SSL_CERT_FILE and
// SSL_CERT_DIR included), the peer must present a certificate that verifies.
std::optional<asio::ssl::context> MakeTlsContext(std::string* err) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  asio::error_code ec;
  ctx.set_default_verify_paths(ec);
  if (!ec) ctx.set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) {
    *err = ec.message();
    return std::nullopt;
  }
  return ctx;
}

// Host-name (or IP address) check of the certificate and SNI for names.
bool SetPeerName(SSL* ssl, const std::string& name) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  asio::error_code ec;
  asio::ip::make_address(name, ec);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1 &&
         SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
}

}  // namespace

struct Conn::Impl {
  ConnOptions opt;
  asio::io_context io{1};
  std::optional<asio::ssl::context> tlsCtx;
  std::optional<tcp::socket> plain;  // plain TCP
  std::optional<TlsStream> tls;      // TLS over its own socket
  resp::Reader reader;
  std::array<char, 16 * 1024> rbuf{};
  bool broken = false;
  bool outranTimeout = false;  // a write or a reply outran its time-out
  Clock::time_point lastUsed = Clock::now();

  explicit Impl(ConnOptions o) : opt(std::move(o)) {}
  ~Impl() { Close(); }

  tcp::socket& Socket() { return tls ? tls->next_layer() : *plain; }

  void Close() {
    asio::error_code ignored;
    if (tls || plain) Socket().close(ignored);
  }

  MaybeError Fail(std::string text) {
    broken = true;
    Close();
    return Error{std::move(text)};
  }

  // Runs the io_context until `done` or the deadline. On time-out the pending operation
  // is cancelled (keep) or the socket closed, and its handler is run to completion so no
  // handler outlives the locals it refers to.
  bool RunUntil(Clock::time_point deadline, const bool& done, bool keepOnTimeout = false) {
    io.restart();
    while (!done && io.run_one_until(deadline) > 0) {
    }
    if (done) return true;
    asio::error_code ignored;
    if (keepOnTimeout) {
      Socket().cancel(ignored);
    } else {
      Close();
    }
    io.restart();
    io.run();
    return false;
  }

  MaybeError Connect() {
    const auto deadline = Clock::now() + opt.dialTimeout;
    const std::string addr = JoinHostPort(opt.host, opt.port);
    tcp::resolver::results_type endpoints;
    asio::error_code ec;
    bool done = false;
    auto ip = asio::ip::make_address(opt.host, ec);
    tcp::resolver resolver(io);
    // The port is checked here, also for host names: the system's resolver would cut a
    // number above 65535 to 16 bits and connect elsewhere.
    uint16_t port = 0;
    auto [p, perr] = std::from_chars(opt.port.data(), opt.port.data() + opt.port.size(), port);
    if (perr != std::errc() || p != opt.port.data() + opt.port.size()) {
      return Fail(fmt::format("dial tcp {}: invalid port", addr));
    }
    if (!ec) {
      endpoints = tcp::resolver::results_type::create(tcp::endpoint(ip, port), opt.host, opt.port);
    } else {
      resolver.async_resolve(opt.host, opt.port, [&](asio::error_code e, auto results) {
        ec = e;
        endpoints = std::move(results);
        done = true;
      });
      if (!RunUntil(deadline, done)) {
        resolver.cancel();
        io.restart();
        io.run();
        return Fail(fmt::format("dial tcp {}: i/o timeout", addr));
      }
      if (ec) return Fail(fmt::format("dial tcp {}: {}", addr, ec.message()));
    }

    tcp::socket& sock = opt.tls ? tls.emplace(io, *tlsCtx).next_layer() : plain.emplace(io);
    done = false;
    asio::async_connect(sock, endpoints, [&](asio::error_code e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    if (!RunUntil(deadline, done)) return Fail(fmt::format("dial tcp {}: i/o timeout", addr));
    if (ec) return Fail(fmt::format("dial tcp {}: {}", addr, ec.message()));
    sock.set_option(tcp::no_delay(true), ec);
    platform::SetTcpKeepAlive(static_cast<uintptr_t>(sock.native_handle()), opt.keepAlive);

    if (opt.tls) return Handshake(deadline);
    return std::nullopt;
  }

  MaybeError Handshake(Clock::time_point deadline) {
    SSL* ssl = tls->native_handle();
    if (!SetPeerName(ssl, opt.serverName)) return Fail("tls: cannot set the server name");
    asio::error_code ec;
    bool done = false;
    tls->async_handshake(asio::ssl::stream_base::client, [&](asio::error_code e) {
      ec = e;
      done = true;
    });
    if (!RunUntil(deadline, done)) return Fail("tls: handshake: i/o timeout");
    if (ec) {
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        return Fail(fmt::format("tls: certificate of {} not accepted: {}", opt.serverName,
                                X509_verify_cert_error_string(verify)));
      }
      return Fail("tls: handshake: " + ec.message());
    }
    return std::nullopt;
  }

  template <class Op>
  void Start(Op op) {
    if (tls) {
      op(*tls);
    } else {
      op(*plain);
    }
  }

  MaybeError Write(const std::string& bytes) {
    if (broken) return Error{"redis: connection is broken"};
    asio::error_code ec;
    bool done = false;
    Start([&](auto& stream) {
      asio::async_write(stream, asio::buffer(bytes), [&](asio::error_code e, size_t) {
        ec = e;
        done = true;
      });
    });
    if (!RunUntil(Clock::now() + opt.writeTimeout, done)) {
      outranTimeout = true;
      return Fail("write: i/o timeout");
    }
    if (ec) return Fail("write: " + ec.message());
    return std::nullopt;
  }

  MaybeError Read(resp::Reply* out, Clock::duration timeout, bool keepOnTimeout, bool* timedOut) {
    *timedOut = false;
    if (broken) return Error{"redis: connection is broken"};
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      std::string perr;
      switch (reader.Next(out, &perr)) {
        case resp::Reader::Status::kReply:
          lastUsed = Clock::now();
          return std::nullopt;
        case resp::Reader::Status::kProtocolError:
          return Fail("redis: " + perr);
        case resp::Reader::Status::kNeedMore:
          break;
      }
      asio::error_code ec;
      size_t n = 0;
      bool done = false;
      Start([&](auto& stream) {
        stream.async_read_some(asio::buffer(rbuf), [&](asio::error_code e, size_t got) {
          ec = e;
          n = got;
          done = true;
        });
      });
      const bool inTime = RunUntil(deadline, done, keepOnTimeout);
      // Bytes that raced in just before the cancellation are kept, never lost.
      if (!ec && n > 0) reader.Feed(std::string_view(rbuf.data(), n));
      if (!inTime) {
        if (!keepOnTimeout) {
          outranTimeout = true;
          return Fail("read: i/o timeout");
        }
        if (reader.Next(out, &perr) == resp::Reader::Status::kReply) {
          lastUsed = Clock::now();
          return std::nullopt;
        }
        *timedOut = true;
        return Error{"read: i/o timeout"};
      }
      if (ec)
        return Fail(ec == asio::error::eof ? "read: connection closed by the server"
                                           : "read: " + ec.message());
    }
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

std::unique_ptr<Conn> Conn::Dial(const ConnOptions& opt, MaybeError* err) {
  auto impl = std::make_unique<Impl>(opt);
  if (opt.tls) {
    std::string tlsErr;
    impl->tlsCtx = MakeTlsContext(&tlsErr);
    if (!impl->tlsCtx) {
      *err = Error{"tls: " + tlsErr};
      return nullptr;
    }
  }
  if ((*err = impl->Connect())) return nullptr;
  std::unique_ptr<Conn> conn(new Conn(std::move(impl)));
  if (!opt.password.empty()) {
    const std::string args[] = {"auth", opt.password};
    if (auto r = conn->Do(args); r.err) {
      *err = Error{"redis: AUTH: " + r.err->text};
      return nullptr;
    }
  }
  if (opt.db > 0) {
    const std::string args[] = {"select", std::to_string(opt.db)};
    if (auto r = conn->Do(args); r.err) {
      *err = Error{"redis: SELECT: " + r.err->text};
      return nullptr;
    }
  }
  *err = std::nullopt;
  return conn;
}

Result Conn::Do(std::span<const std::string> args) {
  Result r;
  if ((r.err = Send(args))) return r;
  bool timedOut = false;
  if ((r.err = Receive(&r.reply, impl_->opt.readTimeout, false, &timedOut))) return r;
  if (r.reply.type == resp::Type::kError) r.err = Error{r.reply.str};
  return r;
}

MaybeError Conn::Send(std::span<const std::string> args) {
  return impl_->Write(resp::Encode(args));
}

MaybeError Conn::Receive(resp::Reply* out, Clock::duration timeout, bool keepOnTimeout,
                         bool* timedOut) {
  return impl_->Read(out, timeout, keepOnTimeout, timedOut);
}

bool Conn::broken() const {
  return impl_->broken;
}
bool Conn::timedOut() const {
  return impl_->outranTimeout;
}
Clock::time_point Conn::lastUsed() const {
  return impl_->lastUsed;
}

bool Conn::Stale() {
  if (impl_->broken || !(impl_->tls || impl_->plain)) return true;
  return platform::IdleSocketIsDone(impl_->Socket().native_handle());
}

}  // namespace redis
