// One connection to a Redis server over TCP or TLS. Every call has a deadline; a
// connection that fails in any way (dial, time-out, I/O error, protocol error) is marked
// broken and must be thrown away. Not thread-safe: one user at a time (the pool sees to it).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "resp.h"

namespace redis {

using Clock = std::chrono::steady_clock;

struct ConnOptions {
  std::string host = "localhost";  // name or IP literal (IPv6 without brackets)
  std::string port = "6379";
  std::string password;  // empty: no AUTH
  int64_t db = 0;        // SELECT only when above 0
  bool tls = false;
  std::string serverName;  // TLS: the name the certificate must carry (also sent as SNI)
  std::chrono::milliseconds dialTimeout{5000};   // resolve + connect + TLS handshake
  std::chrono::milliseconds readTimeout{3000};   // per reply
  std::chrono::milliseconds writeTimeout{3000};  // per command
  std::chrono::seconds keepAlive{300};           // TCP keep-alive idle time and interval
  // A reply's bulk string longer than this is a failure (the connection is thrown away
  // unread) rather than held whole.
  int64_t maxBulkLength = resp::Reader::kMaxBulkLength;
  // Instead: such a bulk string comes as an empty one marked oversized, its bytes dropped
  // as they arrive, and the connection stays.
  bool discardOversized = false;
};

// A reply, or the failure of the command. An error reply of the server is a failure
// too (err holds its text) but leaves the connection usable.
struct Result {
  resp::Reply reply;
  MaybeError err;
};

class Conn {
 public:
  // Connects, verifies TLS, then sends AUTH and SELECT as the options ask.
  // Returns nullptr and fills *err on any failure.
  static std::unique_ptr<Conn> Dial(const ConnOptions& opt, MaybeError* err);

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One command: write within the write time-out, then wait for its reply within the
  // read time-out.
  Result Do(std::span<const std::string> args);

  // Several commands written at once, then their replies read in order (each within the
  // read time-out): one result per command. After a failure of the connection every
  // command from the one that met it on carries that failure.
  std::vector<Result> DoPipeline(std::span<const std::vector<std::string>> cmds);

  // The pieces of Do for the subscription connection.
  MaybeError Send(std::span<const std::string> args);
  // Waits up to `timeout` for the next reply. With keepOnTimeout a time-out leaves the
  // connection usable (*timedOut tells it apart from a real failure).
  MaybeError Receive(resp::Reply* out, Clock::duration timeout, bool keepOnTimeout, bool* timedOut);

  bool broken() const;
  // Broken because a command's write or reply outran its time-out: the server is mute.
  bool timedOut() const;
  Clock::time_point lastUsed() const;

  // An idle connection whose server has closed it (a restart, an idle time-out on the
  // server) or has sent something unasked: not to be reused. Costs no wait.
  bool Stale();

 private:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace redis
