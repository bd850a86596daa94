#include "redis_client.h"

#include <algorithm>
#include <random>

#include "log.h"
#include "platform/steady_wait.h"
#include "redis_cluster.h"

namespace redis {

namespace {

std::string Address(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace

int ClientOptions::DefaultPoolSize() {
  return 10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

Client::Client(ClientOptions opt) : opt_(std::move(opt)) {
  seed_ = &PoolForLocked(opt_.conn.host, opt_.conn.port);  // no other thread yet
  maintainer_ = std::thread([this] { Maintain(); });
}

Client::~Client() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  maintWake_.notify_all();
  maintainer_.join();
}

Client::Lease::~Lease() {
  if (conn_) owner_->Put(*pool_, std::move(conn_));
}

Client::Pool& Client::PoolForLocked(const std::string& host, const std::string& port) {
  std::unique_ptr<Pool>& p = pools_[Address(host, port)];
  if (!p) {
    p = std::make_unique<Pool>();
    p->conn = opt_.conn;  // password, TLS and the name to verify are the URL's for every node
    p->conn.host = host;
    p->conn.port = port;
    if (dbIgnored_) p->conn.db = 0;
  }
  return *p;
}

std::unique_ptr<Conn> Client::Dial(Pool& pool, MaybeError* err) {
  ConnOptions o;
  {
    std::lock_guard lk(mu_);
    o = pool.conn;
  }
  std::unique_ptr<Conn> conn = Conn::Dial(o, err);
  if (conn || o.db == 0 || !*err || !IsSelectRefusedByCluster((*err)->text)) {
    return conn;
  }
  {
    std::lock_guard lk(mu_);
    if (!dbIgnored_) {
      dbIgnored_ = true;
      LOG("Redis:", Address(o.host, o.port),
          "is a Redis Cluster node, which has database 0 only: database", o.db,
          "of the URL is not used, commands go to database 0 of the cluster");
      for (auto& [addr, p] : pools_) p->conn.db = 0;
      EnterClusterModeLocked();
    }
  }
  o.db = 0;
  return Conn::Dial(o, err);
}

std::optional<Client::Lease> Client::Get(Pool& pool, MaybeError* err) {
  Closing closing;
  std::unique_lock lk(mu_);
  const auto deadline = Clock::now() + opt_.poolTimeout;
  for (;;) {
    if (pool.unreachable) {
      *err = pool.unreachable;
      return std::nullopt;
    }
    while (!pool.idle.empty()) {
      std::unique_ptr<Conn> conn = std::move(pool.idle.back());
      pool.idle.pop_back();
      // Connections the server closed while they sat idle (say, across a server restart)
      // are dropped here rather than costing the next command its write.
      if (Clock::now() - conn->lastUsed() < opt_.idleTimeout && !conn->Stale()) {
        return Lease(this, &pool, std::move(conn));
      }
      --pool.open;
      closing.push_back(std::move(conn));
    }
    if (pool.open < opt_.poolSize) break;
    if (platform::WaitUntil(slotFreed_, lk, deadline) == std::cv_status::timeout &&
        pool.idle.empty() && pool.open >= opt_.poolSize && !pool.unreachable) {
      *err = Error{"redis: connection pool timeout"};
      return std::nullopt;
    }
  }
  ++pool.open;
  lk.unlock();
  MaybeError dialErr;
  std::unique_ptr<Conn> conn = Dial(pool, &dialErr);
  if (conn) return Lease(this, &pool, std::move(conn));
  lk.lock();
  --pool.open;
  MarkUnreachableLocked(pool, *dialErr, &closing);
  slotFreed_.notify_all();
  *err = dialErr;
  return std::nullopt;
}

void Client::MarkUnreachableLocked(Pool& pool, const Error& err, Closing* closing) {
  if (pool.unreachable) return;
  pool.unreachable = err;
  // Idle connections lead to the same mute server (or through the same path that
  // swallows packets): none of them is tried again.
  pool.open -= static_cast<int>(pool.idle.size());
  for (auto& c : pool.idle) closing->push_back(std::move(c));
  pool.idle.clear();
  maintWake_.notify_all();
  slotFreed_.notify_all();
}

void Client::Put(Pool& pool, std::unique_ptr<Conn> conn, bool discard) {
  {
    std::lock_guard lk(mu_);
    if (discard || conn->broken()) {
      --pool.open;
    } else {
      pool.idle.push_back(std::move(conn));
    }
  }
  slotFreed_.notify_all();
  // A broken connection is closed here, outside the lock.
}

Result Client::DoOn(Pool& pool, std::span<const std::string> args, bool asking) {
  MaybeError err;
  std::optional<Lease> lease = Get(pool, &err);
  if (!lease) return {{}, err};
  Result r;
  try {
    if (asking) {
      static const std::string askingCmd[] = {"asking"};
      r = (*lease)->Do(askingCmd);
    }
    if (!r.err) r = (*lease)->Do(args);
  } catch (...) {
    lease->Discard();
    throw;
  }
  if ((*lease)->timedOut()) {
    Closing closing;
    std::lock_guard lk(mu_);
    MarkUnreachableLocked(pool, *r.err, &closing);
  }
  return r;
}

void Client::EnterClusterModeLocked() {
  if (cluster_) return;
  cluster_ = true;
  slots_.assign(kSlotCount, nullptr);
  mapWanted_ = true;
  maintWake_.notify_all();
}

Client::Pool& Client::RouteLocked(std::span<const std::string> args) {
  if (!cluster_) return *seed_;
  if (const auto key = RoutingKey(args)) {
    if (Pool* owner = slots_[static_cast<size_t>(KeySlot(*key))]) return *owner;
  }
  // Any node carries the others (PUBLISH reaches the whole cluster): the configured one
  // while it answers.
  if (!seed_->unreachable) return *seed_;
  for (auto& [addr, p] : pools_) {
    if (!p->unreachable) return *p;
  }
  return *seed_;
}

Result Client::Do(std::span<const std::string> args) {
  Pool* pool;
  {
    std::lock_guard lk(mu_);
    pool = &RouteLocked(args);
  }
  bool asking = false;
  for (int redirects = 0;; ++redirects) {
    Result r = DoOn(*pool, args, asking);
    if (!r.err || r.reply.type != resp::Type::kError) return r;
    std::optional<Redirect> to = ParseRedirect(r.reply.str);
    if (!to || redirects == kMaxRedirects) return r;
    asking = to->ask;
    pool = &FollowRedirect(*to, *pool);
  }
}

std::vector<Result> Client::Pipeline(std::span<const std::vector<std::string>> commands) {
  std::vector<Result> results(commands.size());
  std::map<Pool*, std::vector<size_t>> byNode;  // indexes of the commands per node
  {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < commands.size(); ++i) byNode[&RouteLocked(commands[i])].push_back(i);
  }
  for (const auto& [pool, indexes] : byNode) {
    std::vector<std::vector<std::string>> batch;
    batch.reserve(indexes.size());
    for (const size_t i : indexes) batch.push_back(commands[i]);
    MaybeError err;
    std::optional<Lease> lease = Get(*pool, &err);
    std::vector<Result> replies;
    if (lease) {
      replies = (*lease)->DoPipeline(batch);
      if ((*lease)->timedOut()) {
        Closing closing;
        std::lock_guard lk(mu_);
        MarkUnreachableLocked(*pool, *replies.back().err, &closing);
      }
    } else {
      replies.assign(batch.size(), Result{{}, err});
    }
    for (size_t k = 0; k < indexes.size(); ++k) {
      Result& r = replies[k];
      const bool redirected =
          r.err && r.reply.type == resp::Type::kError && ParseRedirect(r.reply.str).has_value();
      results[indexes[k]] = redirected ? Do(commands[indexes[k]]) : std::move(r);
    }
  }
  return results;
}

Client::Pool& Client::FollowRedirect(const Redirect& to, const Pool& from) {
  std::lock_guard lk(mu_);
  EnterClusterModeLocked();
  ++redirects_;
  Pool& target = PoolForLocked(to.host.empty() ? from.conn.host : to.host, to.port);
  if (!to.ask) {
    // The slot has a new owner for good: noted at once, the whole map read anew soon.
    slots_[static_cast<size_t>(to.slot)] = &target;
    mapWanted_ = true;
    maintWake_.notify_all();
  }
  return target;
}

std::vector<Result> Client::DoPipelineOn(Pool& pool, std::span<const std::vector<std::string>> cmds,
                                         bool asking) {
  MaybeError err;
  std::optional<Lease> lease = Get(pool, &err);
  if (!lease) return std::vector<Result>(cmds.size(), Result{{}, err});
  std::vector<Result> out;
  try {
    if (!asking) {
      out = (*lease)->DoPipeline(cmds);
    } else {
      // ASKING holds for the one command after it: one before each, their replies dropped.
      std::vector<std::vector<std::string>> withAsking;
      for (const auto& c : cmds) {
        withAsking.push_back({"asking"});
        withAsking.push_back(c);
      }
      std::vector<Result> all = (*lease)->DoPipeline(withAsking);
      for (size_t i = 1; i < all.size(); i += 2) out.push_back(std::move(all[i]));
    }
  } catch (...) {
    lease->Discard();
    throw;
  }
  if ((*lease)->timedOut()) {
    Closing closing;
    std::lock_guard lk(mu_);
    for (const Result& r : out) {
      if (r.err) {
        MarkUnreachableLocked(pool, *r.err, &closing);
        break;
      }
    }
  }
  return out;
}

std::vector<Result> Client::DoPipeline(std::span<const std::vector<std::string>> cmds) {
  if (cmds.empty()) return {};
  Pool* pool;
  {
    std::lock_guard lk(mu_);
    pool = &RouteLocked(cmds.front());
  }
  std::vector<Result> out = DoPipelineOn(*pool, cmds, false);
  for (int redirects = 0; redirects < kMaxRedirects; ++redirects) {
    // The first redirected command: it and every one after it go to the node named.
    size_t first = 0;
    std::optional<Redirect> to;
    for (; first < out.size(); ++first) {
      if (out[first].err && out[first].reply.type == resp::Type::kError &&
          (to = ParseRedirect(out[first].reply.str))) {
        break;
      }
    }
    if (!to) return out;
    pool = &FollowRedirect(*to, *pool);
    std::vector<Result> rest = DoPipelineOn(*pool, cmds.subspan(first), to->ask);
    std::move(rest.begin(), rest.end(), out.begin() + static_cast<std::ptrdiff_t>(first));
  }
  return out;
}

Result Client::Do(std::initializer_list<std::string_view> args) {
  std::vector<std::string> v(args.begin(), args.end());
  return Do(std::span<const std::string>(v));
}

// Reads CLUSTER SLOTS from a node that answers (the configured one first) and replaces
// the slot map. Runs on the maintainer's thread, never on a command's path.
void Client::RefreshMap() {
  std::vector<Pool*> candidates;
  {
    std::lock_guard lk(mu_);
    candidates.push_back(seed_);
    for (auto& [addr, p] : pools_) {
      if (p.get() != seed_) candidates.push_back(p.get());
    }
  }
  static const std::string slotsCmd[] = {"cluster", "slots"};
  for (Pool* p : candidates) {
    {
      std::lock_guard lk(mu_);
      if (p->unreachable) continue;
    }
    Result r = DoOn(*p, slotsCmd, false);
    if (r.err) continue;
    std::optional<std::vector<SlotRange>> ranges = ParseClusterSlots(r.reply);
    if (!ranges || ranges->empty()) continue;
    std::lock_guard lk(mu_);
    ApplySlotMapLocked(*ranges, *p);
    return;
  }
}

void Client::ApplySlotMapLocked(const std::vector<SlotRange>& ranges, const Pool& asked) {
  std::fill(slots_.begin(), slots_.end(), nullptr);
  for (const SlotRange& range : ranges) {
    Pool& owner = PoolForLocked(range.host.empty() ? asked.conn.host : range.host, range.port);
    std::fill(slots_.begin() + range.first, slots_.begin() + range.last + 1, &owner);
  }
}

// The nodes that own slots, each once, in slot order; the configured node when no map
// is known (a plain server, or a cluster whose map could not be read yet).
std::vector<Client::Pool*> Client::MastersLocked() {
  std::vector<Pool*> masters;
  if (cluster_) {
    for (Pool* p : slots_) {
      if (p && std::find(masters.begin(), masters.end(), p) == masters.end()) masters.push_back(p);
    }
  }
  if (masters.empty()) masters.push_back(seed_);
  return masters;
}

std::vector<std::string> Client::Masters() {
  bool probe = false;
  {
    std::lock_guard lk(mu_);
    probe = !cluster_ && !clusterProbed_;
  }
  if (probe) {
    static const std::string slotsCmd[] = {"cluster", "slots"};
    Result r = DoOn(*seed_, slotsCmd, false);
    std::lock_guard lk(mu_);
    // A connection failure says nothing about the server's kind: asked again next time.
    if (!r.err || r.reply.type == resp::Type::kError) clusterProbed_ = true;
    if (!r.err) {
      std::optional<std::vector<SlotRange>> ranges = ParseClusterSlots(r.reply);
      if (ranges && !ranges->empty()) {
        EnterClusterModeLocked();
        ApplySlotMapLocked(*ranges, *seed_);
        mapWanted_ = false;
        lastMapRead_ = Clock::now();
      }
    }
  }
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (Pool* p : MastersLocked()) out.push_back(Address(p->conn.host, p->conn.port));
  return out;
}

Result Client::DoOnNode(const std::string& node, std::span<const std::string> args) {
  Pool* pool = nullptr;
  {
    std::lock_guard lk(mu_);
    const auto it = pools_.find(node);
    if (it != pools_.end()) pool = it->second.get();
  }
  if (!pool) return {{}, Error{"redis: no such node " + node}};
  return DoOn(*pool, args, false);
}

std::vector<Client::NodeResult> Client::DoOnEachMaster(std::span<const std::string> args) {
  std::vector<NodeResult> out;
  for (const std::string& node : Masters()) out.push_back({node, DoOnNode(node, args)});
  return out;
}

bool Client::AnyUnreachableLocked() const {
  return std::any_of(pools_.begin(), pools_.end(),
                     [](const auto& e) { return e.second->unreachable.has_value(); });
}

void Client::ReapIdleLocked(Closing* closing) {
  const auto now = Clock::now();
  for (auto& [addr, pool] : pools_) {
    for (auto& c : pool->idle) {
      if (now - c->lastUsed() >= opt_.idleTimeout) closing->push_back(std::move(c));
    }
    const auto before = pool->idle.size();
    pool->idle.erase(std::remove(pool->idle.begin(), pool->idle.end(), nullptr), pool->idle.end());
    pool->open -= static_cast<int>(before - pool->idle.size());
  }
}

std::unique_ptr<Conn> Client::Check(Pool& pool, MaybeError* err) {
  std::unique_ptr<Conn> conn = Dial(pool, err);
  if (!conn) return nullptr;
  // An accepted TCP connection proves nothing: a hung server's kernel accepts too.
  static const std::string ping[] = {"ping"};
  Result r = conn->Do(ping);
  if (conn->broken()) {
    *err = r.err;
    return nullptr;
  }
  return conn;
}

// Background work: check unreachable nodes about once a second; in cluster mode read the
// slot map after a MOVED and while a node is unreachable (at most once per interval);
// close idle connections once a minute.
void Client::Maintain() {
  std::unique_lock lk(mu_);
  auto nextReap = Clock::now() + opt_.idleCheck;
  auto busy = [&] { return AnyUnreachableLocked() || mapWanted_; };
  while (!stop_) {
    if (busy()) {
      if (platform::WaitFor(maintWake_, lk, opt_.redialInterval, [&] { return stop_; })) break;
    } else {
      platform::WaitUntil(maintWake_, lk, nextReap, [&] { return stop_ || busy(); });
      if (stop_) break;
    }
    std::vector<Pool*> down;
    for (auto& [addr, p] : pools_) {
      if (p->unreachable) down.push_back(p.get());
    }
    for (Pool* p : down) {
      lk.unlock();
      MaybeError err;
      std::unique_ptr<Conn> conn = Check(*p, &err);
      lk.lock();
      if (!conn) {
        p->unreachable = err;
        continue;
      }
      p->unreachable.reset();
      if (p->open < opt_.poolSize) {
        ++p->open;
        p->idle.push_back(std::move(conn));
      }
      slotFreed_.notify_all();
    }
    if (cluster_ && (mapWanted_ || AnyUnreachableLocked()) &&
        Clock::now() - lastMapRead_ >= opt_.mapRefreshInterval) {
      mapWanted_ = false;
      lastMapRead_ = Clock::now();
      lk.unlock();
      RefreshMap();
      lk.lock();
    }
    if (Clock::now() >= nextReap) {
      Closing closing;
      ReapIdleLocked(&closing);
      nextReap = Clock::now() + opt_.idleCheck;
      lk.unlock();
      closing.clear();
      lk.lock();
    }
  }
}

PoolStats Client::Stats() {
  std::lock_guard lk(mu_);
  PoolStats s;
  for (const auto& [addr, p] : pools_) {
    s.open += p->open;
    s.idle += static_cast<int>(p->idle.size());
  }
  s.failingFast = AnyUnreachableLocked();
  s.cluster = cluster_;
  s.nodes = static_cast<int>(pools_.size());
  s.redirects = redirects_;
  return s;
}

// The configured node; in cluster mode each new connection goes to the next known node
// that is not unreachable, so a lost node's subscription moves on.
std::unique_ptr<Conn> Client::DialForSubscription(MaybeError* err) {
  Pool* pool = seed_;
  {
    std::lock_guard lk(mu_);
    if (cluster_) {
      std::vector<Pool*> known;
      for (auto& [addr, p] : pools_) {
        if (!p->unreachable) known.push_back(p.get());
      }
      if (!known.empty()) pool = known[subscriptionTurn_++ % known.size()];
    }
  }
  return Dial(*pool, err);
}

std::unique_ptr<Subscription> Client::PSubscribe(std::string pattern) {
  return std::make_unique<Subscription>(
      [this](MaybeError* err) { return DialForSubscription(err); }, std::move(pattern));
}

std::unique_ptr<Subscription> Client::PSubscribe(std::vector<std::string> patterns,
                                                 bool reportLink) {
  return std::make_unique<Subscription>(
      [this](MaybeError* err) { return DialForSubscription(err); }, std::move(patterns),
      reportLink);
}
std::unique_ptr<Subscription> Client::PSubscribe(std::vector<std::string> patterns, bool reportLink,
                                                 std::chrono::milliseconds gather) {
  return std::make_unique<Subscription>(
      [this](MaybeError* err) { return DialForSubscription(err); }, std::move(patterns), reportLink,
      gather);
}
// ---------------------------------------------------------------------------------------

Subscription::Subscription(ConnOptions opt, std::string pattern)
    : Subscription([opt = std::move(opt)](MaybeError* err) { return Conn::Dial(opt, err); },
                   std::move(pattern)) {}

Subscription::Subscription(Dialer dial, std::string pattern)
    : Subscription(std::move(dial), std::vector<std::string>{std::move(pattern)}, false) {}

Subscription::Subscription(Dialer dial, std::vector<std::string> patterns, bool reportLink,
                           std::chrono::milliseconds gather)
    : dial_(std::move(dial)),
      patterns_(std::move(patterns)),
      reportLink_(reportLink),
      gather_(std::max(gather, std::chrono::milliseconds(0))) {
  receiver_ = std::thread([this] { Run(); });
}

Subscription::~Subscription() {
  Close();
  receiver_.join();
}

void Subscription::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool Subscription::Closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

bool Subscription::Receive(Message* out) {
  std::unique_lock lk(mu_);
  changed_.wait(lk, [&] { return closed_ || !queue_.empty(); });
  if (closed_) return false;
  *out = std::move(queue_.front());
  queue_.pop_front();
  lk.unlock();
  changed_.notify_all();
  return true;
}

bool Subscription::ReceiveAll(std::vector<Message>* out) {
  out->clear();
  std::unique_lock lk(mu_);
  changed_.wait(lk, [&] { return closed_ || !queue_.empty(); });
  if (closed_) return false;
  out->assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  lk.unlock();
  changed_.notify_all();
  return true;
}

// Waits while the queue is full, then appends the whole batch (at most kGatherLimit).
bool Subscription::PushAll(std::vector<Message>* batch) {
  if (batch->empty()) return true;
  std::unique_lock lk(mu_);
  changed_.wait(lk, [&] { return closed_ || queue_.size() < kQueueLimit; });
  if (closed_) return false;
  queue_.insert(queue_.end(), std::make_move_iterator(batch->begin()),
                std::make_move_iterator(batch->end()));
  batch->clear();
  lk.unlock();
  changed_.notify_all();
  return true;
}

bool Subscription::Pause(std::chrono::milliseconds pause) {
  std::unique_lock lk(mu_);
  return !platform::WaitFor(changed_, lk, pause, [&] { return closed_; });
}

// Waits while the queue is full: a slow reader slows the receiver, nothing is dropped.
bool Subscription::Push(Message m) {
  std::unique_lock lk(mu_);
  changed_.wait(lk, [&] { return closed_ || queue_.size() < kQueueLimit; });
  if (closed_) return false;
  queue_.push_back(std::move(m));
  lk.unlock();
  changed_.notify_all();
  return true;
}

// Random pause in [cap/2, cap], cap = 8 ms doubled per consecutive error up to 512 ms.
// Returns false when closed meanwhile.
bool Subscription::PauseAfterError(int consecutiveErrors) {
  thread_local std::mt19937 rng{std::random_device{}()};
  const int shift = std::clamp(consecutiveErrors - 1, 0, 6);
  const auto cap =
      std::min<std::chrono::milliseconds>(kMaxPause, std::chrono::milliseconds(8 << shift));
  std::uniform_int_distribution<int64_t> pick(cap.count() / 2, cap.count());
  std::unique_lock lk(mu_);
  return !platform::WaitFor(changed_, lk, std::chrono::milliseconds(pick(rng)),
                            [&] { return closed_; });
}

void Subscription::Run() {
  // The network read is cut into slices so that Close takes effect within one; a second
  // keeps the idle service's wake-ups (and CPU time) low, and is fine-grained enough for
  // the 5 s PING and drop times.
  constexpr std::chrono::milliseconds kSlice{1000};
  std::vector<std::string> subscribe = {"psubscribe"};
  subscribe.insert(subscribe.end(), patterns_.begin(), patterns_.end());
  const std::vector<std::string> ping = {"ping"};
  std::unique_ptr<Conn> conn;
  int errors = 0;
  auto lastTraffic = Clock::now();
  // A PING waiting for its reply, and when it went out. (Not an optional time point: GCC 12
  // at -Os reports that one as maybe uninitialized, a false positive.)
  bool pingPending = false;
  Clock::time_point pingSent;
  bool linkUp = false;  // reportLink: the reader was told the subscription is in place
  // Gathering: the messages taken since the last hand-over. The first read after a pause
  // waits as a read without gathering does (it reads the socket in any case); the next ones
  // take only what is there at once, and when nothing is, the receiver hands the batch
  // over and pauses. A message that such a read misses is taken by the waiting one.
  std::vector<Message> batch;
  const bool gathering = gather_.count() > 0;
  bool waitForNext = true;
  auto deliver = [&](Message m) {
    if (!gathering) return Push(std::move(m));
    batch.push_back(std::move(m));
    return batch.size() < kGatherLimit || PushAll(&batch);
  };
  auto fail = [&] {
    conn.reset();
    if (!PushAll(&batch)) return false;
    if (linkUp) {
      linkUp = false;
      if (!Push({{}, {}, {}, Message::Kind::kLinkDown})) return false;
    }
    return PauseAfterError(++errors);
  };

  while (!Closed()) {
    if (!conn) {
      MaybeError err;
      conn = dial_(&err);
      if (!conn || conn->Send(subscribe)) {
        if (!fail()) return;
        continue;
      }
      lastTraffic = Clock::now();
      pingPending = false;
    }
    resp::Reply reply;
    bool timedOut = false;
    const Clock::duration wait = waitForNext ? Clock::duration(kSlice) : Clock::duration::zero();
    MaybeError err = conn->Receive(&reply, wait, true, &timedOut);
    const auto now = Clock::now();
    const bool drained = gathering && err && timedOut && !waitForNext;
    waitForNext = !gathering || err.has_value();
    if (drained) {
      // What had arrived is taken: handed over, then the pause (PING and drop below).
      if (!PushAll(&batch) || !Pause(gather_)) return;
    }
    if (err && timedOut) {
      if (!pingPending && now - lastTraffic >= kPingAfter) {
        if (conn->Send(ping)) {
          if (!fail()) return;
          continue;
        }
        pingPending = true;
        pingSent = now;
      } else if (pingPending && now - pingSent >= kDropAfter) {
        if (!fail()) return;  // silent server: reconnect and subscribe again
      }
      continue;
    }
    if (err) {
      if (!fail()) return;
      continue;
    }
    errors = 0;
    lastTraffic = now;
    pingPending = false;
    // ["pmessage", pattern, channel, payload]; confirmations and ["pong", ""] are not messages.
    const auto& e = reply.elements;
    if (reply.type == resp::Type::kArray && e.size() == 4 && e[0].type == resp::Type::kBulk &&
        e[0].str == "pmessage") {
      Message m{e[1].str, e[2].str, e[3].str};
      m.oversized = e[3].oversized;
      if (!deliver(std::move(m))) return;
    } else if (reportLink_ && !linkUp && reply.type == resp::Type::kArray && e.size() == 3 &&
               e[0].type == resp::Type::kBulk && e[0].str == "psubscribe") {
      // The server takes all patterns of the one command before it sends any message, so
      // the first confirmation means every pattern is in place.
      linkUp = true;
      if (!deliver({{}, {}, {}, Message::Kind::kLinkUp})) return;
    }
  }
}

}  // namespace redis
