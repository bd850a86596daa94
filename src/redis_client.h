// The Redis client shared by the poll cycle and the command listener: a pool of
// connections for commands and a self-healing pattern subscription. Thread-safe.
//
// Commands: a connection is leased from the pool for one command and given back after
// it, or thrown away when it failed in any way. New connections are made on demand
// (lazily). A server counts as unreachable after a failed dial, and after a command that
// ran into its write or read time-out (a hung server process whose kernel still accepts
// connections, or a path that swallows packets). While unreachable, every command fails
// at once with the error that started that state, and a background check about once a
// second dials anew (AUTH and SELECT as for every connection) and sends PING: the first
// PING answered within the read time-out ends that state. So a mute or unreachable
// server costs the first command one time-out, not every command its own. A server that
// answers, even with errors or by closing the connection, is not affected.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error.h"
#include "redis_conn.h"
#include "resp.h"

namespace redis {

struct ClientOptions {
  ConnOptions conn;
  int poolSize = DefaultPoolSize();                  // 10 per processor
  std::chrono::milliseconds poolTimeout{4000};       // longest wait for a free connection
  std::chrono::milliseconds idleTimeout{5 * 60000};  // idle connections closed after this
  std::chrono::milliseconds idleCheck{60000};        // how often idle ones are looked for
  std::chrono::milliseconds redialInterval{1000};    // background re-dial while failing fast

  static int DefaultPoolSize();
};

struct PoolStats {
  int open = 0;  // leased + idle + being dialled
  int idle = 0;
  bool failingFast = false;  // unreachable: commands fail at once
};

class Subscription;

class Client {
 public:
  explicit Client(ClientOptions opt);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One command on a pooled connection: its reply, or an Error (connection failure,
  // time-out, pool time-out, fail-fast state, or the server's error reply).
  Result Do(std::span<const std::string> args);
  Result Do(std::initializer_list<std::string_view> args);

  // Pattern subscription on a connection of its own (see Subscription).
  std::unique_ptr<Subscription> PSubscribe(std::string pattern);

  PoolStats Stats();
  const ClientOptions& options() const { return opt_; }

 private:
  // A connection on loan for one command; given back (or discarded when broken) at the
  // end of its scope.
  class Lease {
   public:
    Lease(Client* owner, std::unique_ptr<Conn> conn) : owner_(owner), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    ~Lease();
    Conn* operator->() { return conn_.get(); }

   private:
    Client* owner_;
    std::unique_ptr<Conn> conn_;
  };

  std::optional<Lease> Get(MaybeError* err);
  void Put(std::unique_ptr<Conn> conn);
  // Enters the unreachable state (once): idle connections are closed, waiters woken.
  void MarkUnreachableLocked(const Error& err, std::vector<std::unique_ptr<Conn>>* closing);
  // A new connection on which PING was answered within the read time-out.
  std::unique_ptr<Conn> Check(MaybeError* err);
  void Maintain();
  void ReapIdleLocked(std::vector<std::unique_ptr<Conn>>* closing);

  const ClientOptions opt_;
  std::mutex mu_;
  std::condition_variable slotFreed_;       // a connection came back, a slot opened, or
                                            // the server became unreachable
  std::condition_variable maintWake_;       // stop, or unreachable state entered
  std::deque<std::unique_ptr<Conn>> idle_;  // most recently used at the back
  int open_ = 0;
  std::optional<Error> unreachable_;  // set: commands fail at once with it
  bool stop_ = false;
  std::thread maintainer_;
};

struct Message {
  std::string pattern;  // the pattern that matched
  std::string channel;
  std::string payload;
};

// A pattern subscription kept alive by its own receiver thread: PING after 5 s without
// traffic, reconnect (with AUTH, SELECT and a new PSUBSCRIBE) after 5 s more without any
// reply; receive errors are retried after random pauses that grow with each consecutive
// error up to 512 ms. Up to 100 messages wait for the reader; when it falls behind the
// receiver waits, so no message is dropped. Confirmations and PONGs are filtered out.
class Subscription {
 public:
  static constexpr size_t kQueueLimit = 100;
  static constexpr std::chrono::milliseconds kPingAfter{5000};
  static constexpr std::chrono::milliseconds kDropAfter{5000};  // after the PING
  static constexpr std::chrono::milliseconds kMaxPause{512};

  Subscription(ConnOptions opt, std::string pattern);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Blocks until the next message; false once Close was called.
  bool Receive(Message* out);
  // Ends the subscription: Receive returns false, the receiver thread stops.
  void Close();

 private:
  void Run();
  bool Push(Message m);
  bool PauseAfterError(int consecutiveErrors);
  bool Closed();

  const ConnOptions opt_;
  const std::string pattern_;
  std::mutex mu_;
  std::condition_variable changed_;  // queue grew or shrank, or closed
  std::deque<Message> queue_;
  bool closed_ = false;
  std::thread receiver_;
};

}  // namespace redis
