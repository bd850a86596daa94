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
//
// Redis Cluster, found by itself: the configured address may name any node. The first
// MOVED reply (or a node's refusal of SELECT) switches the client to cluster mode: the
// slot map is read with CLUSTER SLOTS in the background, keyed commands go to the node
// that owns the key's slot, others (PUBLISH) to any reachable node. Each node has a pool
// of its own with the limits and time-outs above, and the unreachable rule applies per
// node. Redirects (MOVED, ASK) are followed, a few per command: the node that redirects
// has not carried the command out, so that is no retry. A plain server never redirects,
// so it sees exactly the commands it saw before (no CLUSTER, no ASKING).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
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
  int poolSize = DefaultPoolSize();                    // 10 per processor, per node
  std::chrono::milliseconds poolTimeout{4000};         // longest wait for a free connection
  std::chrono::milliseconds idleTimeout{5 * 60000};    // idle connections closed after this
  std::chrono::milliseconds idleCheck{60000};          // how often idle ones are looked for
  std::chrono::milliseconds redialInterval{1000};      // background check while unreachable
  std::chrono::milliseconds mapRefreshInterval{1000};  // cluster: slot map read at most
                                                       // this often

  static int DefaultPoolSize();
};

struct PoolStats {
  int open = 0;  // leased + idle + being dialled, all nodes
  int idle = 0;
  bool failingFast = false;  // a node is unreachable: its commands fail at once
  bool cluster = false;      // cluster mode
  int nodes = 0;             // nodes with a pool
  int64_t redirects = 0;     // MOVED and ASK replies followed so far
};

class Subscription;
struct SlotRange;
struct Redirect;

class Client {
 public:
  // Follows at most this many redirects per command.
  static constexpr int kMaxRedirects = 3;

  explicit Client(ClientOptions opt);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One command on a pooled connection: its reply, or an Error (connection failure,
  // time-out, pool time-out, unreachable server, or the server's error reply).
  Result Do(std::span<const std::string> args);
  Result Do(std::initializer_list<std::string_view> args);

  // Several commands, pipelined: those for one node go out in one write on one pooled
  // connection and their replies are read in order; the nodes are served one after
  // another. A command redirected (MOVED, ASK) is sent again on its own through Do. The
  // results are in the order of the commands. For commands whose order between nodes
  // does not matter (each its own key).
  std::vector<Result> Pipeline(std::span<const std::vector<std::string>> commands);

  // Several commands on one pooled connection, written at once and their replies read in
  // order: one result per command. For commands on one key (all go where the first
  // command's key lives); a redirect is followed for the commands from the first
  // redirected one on. Not used by the real-time path, which sends one command at a time.
  std::vector<Result> DoPipeline(std::span<const std::vector<std::string>> cmds);

  // Pattern subscription on a connection of its own (see Subscription); in cluster mode
  // it moves to another known node whenever its connection is lost.
  std::unique_ptr<Subscription> PSubscribe(std::string pattern);
  // Several patterns on that one connection, so that messages of all of them keep the
  // order in which the server sent them. With reportLink the reader also gets a kLinkUp
  // message each time the subscription is in place and a kLinkDown one when it is lost.
  std::unique_ptr<Subscription> PSubscribe(std::vector<std::string> patterns, bool reportLink);
  // The same, gathering: see Subscription's gather.
  std::unique_ptr<Subscription> PSubscribe(std::vector<std::string> patterns, bool reportLink,
                                           std::chrono::milliseconds gather);

  // An unkeyed command (SCAN, DBSIZE, ...) on every master: the one server, or in a
  // cluster every node that owns slots. The first call asks the configured node for its
  // slot map (CLUSTER SLOTS), so a cluster is known before any redirect; a plain server
  // answers that with an error once and is not asked again.
  struct NodeResult {
    std::string node;  // host:port
    Result result;
  };
  std::vector<NodeResult> DoOnEachMaster(std::span<const std::string> args);
  // The pieces of it, for commands that go on per node (SCAN's cursor): the masters'
  // addresses (host:port), and one command on one of them, redirects not followed.
  std::vector<std::string> Masters();
  Result DoOnNode(const std::string& node, std::span<const std::string> args);

  PoolStats Stats();
  const ClientOptions& options() const { return opt_; }

 private:
  // The connections to one node.
  struct Pool {
    ConnOptions conn;                        // the node's address, the URL's other settings
    std::deque<std::unique_ptr<Conn>> idle;  // most recently used at the back
    int open = 0;                            // leased + idle + being dialled
    std::optional<Error> unreachable;        // set: commands fail at once with it
  };

  // A connection on loan for one command; given back (or discarded when broken) at the
  // end of its scope.
  class Lease {
   public:
    Lease(Client* owner, Pool* pool, std::unique_ptr<Conn> conn)
        : owner_(owner), pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    ~Lease();
    Conn* operator->() { return conn_.get(); }
    // Closes the connection instead of giving it back: its command did not complete, so
    // a reply may still be on its way that a later command would take for its own.
    void Discard() {
      if (conn_) owner_->Put(*pool_, std::move(conn_), true);
    }

   private:
    Client* owner_;
    Pool* pool_;
    std::unique_ptr<Conn> conn_;
  };

  using Closing = std::vector<std::unique_ptr<Conn>>;  // closed once the lock is released

  std::optional<Lease> Get(Pool& pool, MaybeError* err);
  void Put(Pool& pool, std::unique_ptr<Conn> conn, bool discard = false);
  // One command (after ASKING when asked) on one node.
  Result DoOn(Pool& pool, std::span<const std::string> args, bool asking);
  // The commands (each after ASKING when asked) on one node.
  std::vector<Result> DoPipelineOn(Pool& pool, std::span<const std::vector<std::string>> cmds,
                                   bool asking);
  // Notes a redirect (cluster mode, the slot's new owner) and gives the node to go to.
  Pool& FollowRedirect(const Redirect& to, const Pool& from);
  // Enters the unreachable state (once): idle connections are closed, waiters woken.
  void MarkUnreachableLocked(Pool& pool, const Error& err, Closing* closing);
  // A new connection to the node; a cluster node's refusal of SELECT switches to
  // database 0 (and cluster mode) and dials again.
  std::unique_ptr<Conn> Dial(Pool& pool, MaybeError* err);
  // A new connection on which PING was answered within the read time-out.
  std::unique_ptr<Conn> Check(Pool& pool, MaybeError* err);

  Pool& PoolForLocked(const std::string& host, const std::string& port);
  Pool& RouteLocked(std::span<const std::string> args);
  void EnterClusterModeLocked();
  void ApplySlotMapLocked(const std::vector<SlotRange>& ranges, const Pool& asked);
  void RefreshMap();
  std::vector<Pool*> MastersLocked();
  bool AnyUnreachableLocked() const;
  std::unique_ptr<Conn> DialForSubscription(MaybeError* err);

  void Maintain();
  void ReapIdleLocked(Closing* closing);

  const ClientOptions opt_;
  std::mutex mu_;
  std::condition_variable slotFreed_;  // a connection came back, a slot opened, or a node
                                       // became unreachable
  std::condition_variable maintWake_;  // stop, unreachable state entered, map wanted
  std::map<std::string, std::unique_ptr<Pool>> pools_;  // by host:port; never removed
  Pool* seed_ = nullptr;                                // the configured address
  bool stop_ = false;
  // Cluster mode.
  bool cluster_ = false;
  bool dbIgnored_ = false;      // a node refused SELECT: database 0 from then on
  std::vector<Pool*> slots_;    // owner of each slot; nullptr: not known
  bool mapWanted_ = false;      // a MOVED came: read the slot map again
  bool clusterProbed_ = false;  // DoOnEachMaster asked the configured node for a slot map
  Clock::time_point lastMapRead_{};
  int64_t redirects_ = 0;
  size_t subscriptionTurn_ = 0;  // which known node the subscription tries next
  std::thread maintainer_;
};

struct Message {
  std::string pattern;  // the pattern that matched
  std::string channel;
  std::string payload;
  // Only for subscriptions made with reportLink: the subscription is in place (again) /
  // was lost; such messages have no pattern, channel or payload.
  enum class Kind { kMessage, kLinkUp, kLinkDown };
  Kind kind = Kind::kMessage;
  // The payload was beyond the connection's bulk bound and dropped unread (with
  // ConnOptions::discardOversized): payload is empty.
  bool oversized = false;
};

// A pattern subscription kept alive by its own receiver thread: PING after 5 s without
// traffic, reconnect (with AUTH, SELECT and a new PSUBSCRIBE) after 5 s more without any
// reply; receive errors are retried after random pauses that grow with each consecutive
// error up to 512 ms. Up to 100 messages wait for the reader; when it falls behind the
// receiver waits, so no message is dropped. Confirmations and PONGs are filtered out.
//
// Gathering (a pause above zero): the receiver takes all messages that have arrived, hands
// them over at once, then pauses that long before it reads the connection again; the
// messages wait in the socket (and in the server's output buffer) meanwhile. For a reader
// of thousands of messages a second that needs none of them at once: one wake-up of each
// thread per pause instead of one per message. Up to kGatherLimit messages are handed over
// at a time (beyond the 100 of the queue).
class Subscription {
 public:
  static constexpr size_t kQueueLimit = 100;
  static constexpr size_t kGatherLimit = 2000;
  static constexpr std::chrono::milliseconds kPingAfter{5000};
  static constexpr std::chrono::milliseconds kDropAfter{5000};  // after the PING
  static constexpr std::chrono::milliseconds kMaxPause{512};

  // Makes each new connection of the subscription (the node may differ each time).
  using Dialer = std::function<std::unique_ptr<Conn>(MaybeError* err)>;

  Subscription(ConnOptions opt, std::string pattern);
  Subscription(Dialer dial, std::string pattern);
  // Several patterns in one PSUBSCRIBE; reportLink: see Client::PSubscribe.
  Subscription(Dialer dial, std::vector<std::string> patterns, bool reportLink,
               std::chrono::milliseconds gather = std::chrono::milliseconds(0));
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Blocks until the next message; false once Close was called.
  bool Receive(Message* out);
  // Blocks until there is a message, then takes every message waiting (into *out, which
  // is cleared first); false once Close was called.
  bool ReceiveAll(std::vector<Message>* out);
  // Ends the subscription: Receive returns false, the receiver thread stops.
  void Close();

 private:
  void Run();
  bool Push(Message m);
  bool PushAll(std::vector<Message>* batch);  // empties *batch
  bool PauseAfterError(int consecutiveErrors);
  bool Pause(std::chrono::milliseconds pause);  // false when closed meanwhile
  bool Closed();

  const Dialer dial_;
  const std::vector<std::string> patterns_;
  const bool reportLink_ = false;
  const std::chrono::milliseconds gather_{0};
  std::mutex mu_;
  std::condition_variable changed_;  // queue grew or shrank, or closed
  std::deque<Message> queue_;
  bool closed_ = false;
  std::thread receiver_;
};

}  // namespace redis
