#include "redis_client.h"

#include <algorithm>
#include <random>

namespace redis {

int ClientOptions::DefaultPoolSize() {
  return 10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

Client::Client(ClientOptions opt) : opt_(std::move(opt)) {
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
  if (conn_) owner_->Put(std::move(conn_));
}

std::optional<Client::Lease> Client::Get(MaybeError* err) {
  std::vector<std::unique_ptr<Conn>> closing;  // closed after the lock is released
  std::unique_lock lk(mu_);
  const auto deadline = Clock::now() + opt_.poolTimeout;
  for (;;) {
    if (unreachable_) {
      *err = unreachable_;
      return std::nullopt;
    }
    while (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      // Connections the server closed while they sat idle (say, across a server restart)
      // are dropped here rather than costing the next command its write.
      if (Clock::now() - conn->lastUsed() < opt_.idleTimeout && !conn->Stale()) {
        return Lease(this, std::move(conn));
      }
      --open_;
      closing.push_back(std::move(conn));
    }
    if (open_ < opt_.poolSize) break;
    if (slotFreed_.wait_until(lk, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= opt_.poolSize && !unreachable_) {
      *err = Error{"redis: connection pool timeout"};
      return std::nullopt;
    }
  }
  ++open_;
  lk.unlock();
  MaybeError dialErr;
  std::unique_ptr<Conn> conn = Conn::Dial(opt_.conn, &dialErr);
  if (conn) return Lease(this, std::move(conn));
  lk.lock();
  --open_;
  MarkUnreachableLocked(*dialErr, &closing);
  slotFreed_.notify_one();
  *err = dialErr;
  return std::nullopt;
}

void Client::MarkUnreachableLocked(const Error& err, std::vector<std::unique_ptr<Conn>>* closing) {
  if (unreachable_) return;
  unreachable_ = err;
  // Idle connections lead to the same mute server (or through the same path that
  // swallows packets): none of them is tried again.
  open_ -= static_cast<int>(idle_.size());
  for (auto& c : idle_) closing->push_back(std::move(c));
  idle_.clear();
  maintWake_.notify_all();
  slotFreed_.notify_all();
}

void Client::Put(std::unique_ptr<Conn> conn) {
  {
    std::lock_guard lk(mu_);
    if (conn->broken()) {
      --open_;
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  slotFreed_.notify_one();
  // A broken connection is closed here, outside the lock.
}

Result Client::Do(std::span<const std::string> args) {
  MaybeError err;
  std::optional<Lease> lease = Get(&err);
  if (!lease) return {{}, err};
  Result r = (*lease)->Do(args);
  if ((*lease)->timedOut()) {
    std::vector<std::unique_ptr<Conn>> closing;
    std::lock_guard lk(mu_);
    MarkUnreachableLocked(*r.err, &closing);
  }
  return r;
}

Result Client::Do(std::initializer_list<std::string_view> args) {
  std::vector<std::string> v(args.begin(), args.end());
  return Do(std::span<const std::string>(v));
}

void Client::ReapIdleLocked(std::vector<std::unique_ptr<Conn>>* closing) {
  const auto now = Clock::now();
  auto stale = [&](const std::unique_ptr<Conn>& c) {
    return now - c->lastUsed() >= opt_.idleTimeout;
  };
  for (auto& c : idle_) {
    if (stale(c)) closing->push_back(std::move(c));
  }
  const auto before = idle_.size();
  idle_.erase(std::remove(idle_.begin(), idle_.end(), nullptr), idle_.end());
  open_ -= static_cast<int>(before - idle_.size());
}

std::unique_ptr<Conn> Client::Check(MaybeError* err) {
  std::unique_ptr<Conn> conn = Conn::Dial(opt_.conn, err);
  if (!conn) return nullptr;
  // An accepted TCP connection proves nothing: a hung server's kernel accepts too.
  const std::string ping[] = {"ping"};
  Result r = conn->Do(ping);
  if (conn->broken()) {
    *err = r.err;
    return nullptr;
  }
  return conn;
}

// Background work: check the server about once a second while it is unreachable; close
// idle connections once a minute.
void Client::Maintain() {
  std::unique_lock lk(mu_);
  auto nextReap = Clock::now() + opt_.idleCheck;
  while (!stop_) {
    if (unreachable_) {
      if (maintWake_.wait_for(lk, opt_.redialInterval, [&] { return stop_; })) break;
      lk.unlock();
      MaybeError err;
      std::unique_ptr<Conn> conn = Check(&err);
      lk.lock();
      if (!conn) {
        unreachable_ = err;
        continue;
      }
      unreachable_.reset();
      if (open_ < opt_.poolSize) {
        ++open_;
        idle_.push_back(std::move(conn));
      }
      slotFreed_.notify_all();
      continue;
    }
    maintWake_.wait_until(lk, nextReap, [&] { return stop_ || unreachable_.has_value(); });
    if (Clock::now() >= nextReap) {
      std::vector<std::unique_ptr<Conn>> closing;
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
  return {open_, static_cast<int>(idle_.size()), unreachable_.has_value()};
}

std::unique_ptr<Subscription> Client::PSubscribe(std::string pattern) {
  return std::make_unique<Subscription>(opt_.conn, std::move(pattern));
}

// ---------------------------------------------------------------------------------------

Subscription::Subscription(ConnOptions opt, std::string pattern)
    : opt_(std::move(opt)), pattern_(std::move(pattern)) {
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
  return !changed_.wait_for(lk, std::chrono::milliseconds(pick(rng)), [&] { return closed_; });
}

void Subscription::Run() {
  // The network read is cut into slices so that Close takes effect within one; a second
  // keeps the idle service's wake-ups (and CPU time) low, and is fine-grained enough for
  // the 5 s PING and drop times.
  constexpr std::chrono::milliseconds kSlice{1000};
  const std::vector<std::string> subscribe = {"psubscribe", pattern_};
  const std::vector<std::string> ping = {"ping"};
  std::unique_ptr<Conn> conn;
  int errors = 0;
  auto lastTraffic = Clock::now();
  std::optional<Clock::time_point> pingSent;
  auto fail = [&] {
    conn.reset();
    return PauseAfterError(++errors);
  };

  while (!Closed()) {
    if (!conn) {
      MaybeError err;
      conn = Conn::Dial(opt_, &err);
      if (!conn || conn->Send(subscribe)) {
        if (!fail()) return;
        continue;
      }
      lastTraffic = Clock::now();
      pingSent.reset();
    }
    resp::Reply reply;
    bool timedOut = false;
    MaybeError err = conn->Receive(&reply, kSlice, true, &timedOut);
    const auto now = Clock::now();
    if (err && timedOut) {
      if (!pingSent && now - lastTraffic >= kPingAfter) {
        if (conn->Send(ping)) {
          if (!fail()) return;
          continue;
        }
        pingSent = now;
      } else if (pingSent && now - *pingSent >= kDropAfter) {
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
    pingSent.reset();
    // ["pmessage", pattern, channel, payload]; confirmations and ["pong", ""] are not messages.
    const auto& e = reply.elements;
    if (reply.type == resp::Type::kArray && e.size() == 4 && e[0].type == resp::Type::kBulk &&
        e[0].str == "pmessage") {
      if (!Push({e[1].str, e[2].str, e[3].str})) return;
    }
  }
}

}  // namespace redis
