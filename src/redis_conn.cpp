#include "redis_conn.h"

#include <array>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio.hpp>

#include "host_lookup.h"
#include "platform/net.h"
#include "platform/tls.h"

namespace redis {

namespace {

using asio::ip::tcp;

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace

struct Conn::Impl {
  ConnOptions opt;
  asio::io_context io{1};
  std::optional<tcp::socket> sock;
  std::unique_ptr<platform::TlsSession> tls;  // null: plain TCP
  resp::Reader reader;
  std::array<char, 16 * 1024> rbuf{};
  std::string lastError;      // of the last failed socket read
  bool closedByPeer = false;  // TLS: the server ended the session; what came before counts
  bool broken = false;
  bool outranTimeout = false;  // a write or a reply outran its time-out
  Clock::time_point lastUsed = Clock::now();

  explicit Impl(ConnOptions o)
      : opt(std::move(o)), reader(opt.maxBulkLength, opt.discardOversized) {}
  ~Impl() { Close(); }

  tcp::socket& Socket() { return *sock; }

  void Close() {
    asio::error_code ignored;
    if (sock) sock->close(ignored);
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
    std::vector<tcp::endpoint> endpoints;
    asio::error_code ec;
    bool done = false;
    auto ip = asio::ip::make_address(opt.host, ec);
    // The port is checked here, also for host names: the system's resolver would cut a
    // number above 65535 to 16 bits and connect elsewhere.
    uint16_t port = 0;
    auto [p, perr] = std::from_chars(opt.port.data(), opt.port.data() + opt.port.size(), port);
    if (perr != std::errc() || p != opt.port.data() + opt.port.size()) {
      return Fail(fmt::format("dial tcp {}: invalid port", addr));
    }
    if (!ec) {
      endpoints.emplace_back(ip, port);
    } else {
      // The lookup counts against the dial time-out; one that outruns it is abandoned.
      HostLookup found =
          LookupHost(opt.host, opt.port, platform::SocketKind::kStream, deadline - Clock::now());
      if (found.timedOut) return Fail(fmt::format("dial tcp {}: i/o timeout", addr));
      if (!found.result.error.empty()) {
        return Fail(fmt::format("dial tcp {}: {}", addr, found.result.error));
      }
      for (const auto& e : found.result.endpoints) endpoints.emplace_back(e.address, e.port);
    }

    tcp::socket& sock = this->sock.emplace(io);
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

  // The handshake runs to completion within the dial deadline; whatever came with the
  // server's last flight is decrypted at once so that nothing waits unseen in the session.
  MaybeError Handshake(Clock::time_point deadline) {
    std::string received;
    for (;;) {
      std::string toSend, err;
      const auto status = tls->Handshake(received, &toSend, &err);
      if (status == platform::TlsSession::Status::kFailed) return Fail("tls: " + err);
      if (auto e = WriteRaw(toSend, deadline, "tls: handshake: ")) return e;
      if (status == platform::TlsSession::Status::kOk) return DecryptIntoReader({}, deadline);
      bool eof = false;
      if (!ReadRaw(deadline, false, &received, &eof)) return Fail("tls: handshake: i/o timeout");
      if (eof) return Fail("tls: handshake: connection closed by the server");
      if (received.empty()) return Fail("tls: handshake: " + lastError);
    }
  }

  // Writes all bytes to the socket by the deadline; on failure the connection is broken
  // and the error text starts with `what`.
  MaybeError WriteRaw(std::string_view bytes, Clock::time_point deadline, const char* what) {
    if (bytes.empty()) return std::nullopt;
    asio::error_code ec;
    bool done = false;
    asio::async_write(*sock, asio::buffer(bytes.data(), bytes.size()),
                      [&](asio::error_code e, size_t) {
                        ec = e;
                        done = true;
                      });
    if (!RunUntil(deadline, done)) {
      outranTimeout = true;
      return Fail(std::string(what) + "i/o timeout");
    }
    if (ec) return Fail(what + ec.message());
    return std::nullopt;
  }

  // One read of whatever the socket has, by the deadline. False on time-out. Else *got
  // holds the bytes (also those that raced in just before a cancellation), *eof tells an
  // orderly close, and an empty *got without eof means an error (in lastError).
  bool ReadRaw(Clock::time_point deadline, bool keepOnTimeout, std::string* got, bool* eof) {
    asio::error_code ec;
    size_t n = 0;
    bool done = false;
    sock->async_read_some(asio::buffer(rbuf), [&](asio::error_code e, size_t k) {
      ec = e;
      n = k;
      done = true;
    });
    const bool inTime = RunUntil(deadline, done, keepOnTimeout);
    got->assign(rbuf.data(), ec ? 0 : n);
    *eof = ec == asio::error::eof;
    if (ec) lastError = ec.message();
    return inTime;
  }

  // Passes received bytes (ciphertext under TLS) on to the RESP reader.
  MaybeError DecryptIntoReader(std::string_view received, Clock::time_point writeDeadline) {
    if (!tls) {
      reader.Feed(received);
      return std::nullopt;
    }
    std::string plainText, toSend, err;
    const auto status = tls->Decrypt(received, &plainText, &toSend, &err);
    reader.Feed(plainText);
    if (status == platform::TlsSession::Status::kFailed) return Fail("tls: " + err);
    if (auto e = WriteRaw(toSend, writeDeadline, "write: ")) return e;
    closedByPeer = status == platform::TlsSession::Status::kClosed;
    return std::nullopt;
  }

  MaybeError Write(const std::string& bytes) {
    if (broken) return Error{"redis: connection is broken"};
    const auto deadline = Clock::now() + opt.writeTimeout;
    if (!tls) return WriteRaw(bytes, deadline, "write: ");
    std::string cipher, err;
    if (!tls->Encrypt(bytes, &cipher, &err)) return Fail("tls: " + err);
    return WriteRaw(cipher, deadline, "write: ");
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
      if (closedByPeer) return Fail("read: connection closed by the server");
      std::string received;
      bool eof = false;
      const bool inTime = ReadRaw(deadline, keepOnTimeout, &received, &eof);
      // Bytes that raced in just before the cancellation are kept, never lost.
      if (!received.empty()) {
        if (auto e = DecryptIntoReader(received, Clock::now() + opt.writeTimeout)) return e;
      }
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
      if (eof) return Fail("read: connection closed by the server");
      if (received.empty()) return Fail("read: " + lastError);
    }
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

std::unique_ptr<Conn> Conn::Dial(const ConnOptions& opt, MaybeError* err) {
  auto impl = std::make_unique<Impl>(opt);
  if (opt.tls) {
    std::string tlsErr;
    impl->tls = platform::TlsSession::Create(opt.serverName, &tlsErr);
    if (!impl->tls) {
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

std::vector<Result> Conn::DoPipeline(std::span<const std::vector<std::string>> cmds) {
  std::vector<Result> out(cmds.size());
  std::string bytes;
  for (const auto& args : cmds) bytes += resp::Encode(args);
  MaybeError failure = impl_->Write(bytes);
  for (Result& r : out) {
    if (!failure) {
      bool timedOut = false;
      failure = Receive(&r.reply, impl_->opt.readTimeout, false, &timedOut);
    }
    if (failure) {
      r.err = failure;
      continue;
    }
    if (r.reply.type == resp::Type::kError) r.err = Error{r.reply.str};
  }
  return out;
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
  if (impl_->broken || !impl_->sock) return true;
  return platform::IdleSocketIsDone(impl_->Socket().native_handle());
}

}  // namespace redis
