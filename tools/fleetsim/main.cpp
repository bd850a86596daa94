// fleetsim: many simulated stations in one process, each with its own Redis client (pool,
// connections, pattern subscription) as that many real stations would have, each writing
// a three-unit station's record every period. Reports what the fleet achieved; the
// servers' CPU is measured from outside (scripts/fleet).
//
// With --notify-only the stations send only their cycle notifications, over one client
// per worker thread, so that tens of thousands fit one machine for a subscriber's sake
// (the board); the first --full of them still run whole cycles.
//
// Portable code only: it is built for Windows too.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fleet_record.h"
#include "globals.h"
#include "json.h"
#include "rdsc.h"
#include "redis_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char kUsage[] =
    R"(Usage: fleetsim [options]
Simulates a fleet of stations publishing to one Redis (a single node, or any node of a
cluster). Each simulated station has its own client, pool and pattern subscription and
runs its cycles one after another: PUBLISH on its notification channel (and on its error
channel when the cycle has errors), one SET EX 10 per record key, DEL of the error hash
and, with errors, HMSET and EXPIRE 7. A pool of worker threads drives the stations'
cycles; each station's first cycle is spread over the first period.

  --url URL          Redis URL of the service's syntax (default redis://127.0.0.1:6379)
  --stations N       simulated stations (default 10)
  --period-ms MS     cycle period of each station (default 5000; a period of 5000/k
                     makes N stations load Redis like N*k real ones)
  --duration-ms MS   measured time after the warm-up (default 10000)
  --warmup-ms MS     time before measuring (default: one period)
  --workers W        threads driving the cycles (default 8)
  --prefix P         station codes are P0001, P0002, ... (default fleet)
  --no-subscribe     no pattern subscription (no listener)
  --no-publish       no notification PUBLISH (keyed commands only)
  --no-errors        cycles without errors: DEL of the error hash only, no error PUBLISH
  --burst M          in the middle of the measured time, publish M messages on a command
                     channel and wait (at most 10 s) until every subscriber has them
  --notify-only      the stations send only their notifications: PUBLISH on the
                     notification channel and, for every K-th station (--error-every),
                     on the error channel; no keyed commands, no subscriptions; all
                     stations share one client per worker thread
  --error-every K    with --notify-only: stations 1, 1+K, 1+2K, ... have errors in every
                     cycle (default 10; --no-errors: none)
  --full F           with --notify-only: the first F stations still run whole cycles
                     with their own client, no subscription (default 0)
  --history          every cycle also adds the station's history entry, after its
                     notification: XADD vesk:his:CODE MAXLEN ~ N * with the fields seq
                     (from --history-seq on, one more per cycle), ms (the cycle's time,
                     milliseconds since the Unix epoch), rec (the record's JSON text, as
                     the datagram's), err (the error map's JSON text, {} when none), run
                     (the station's run: made from its code, the same in every fleetsim
                     run, so --history-seq goes on in it) and dropped (0)
  --history-maxlen N the streams' cap (default 17280, a day of cycles)
  --history-seq S    the first cycle's seq (default 1), so that a second run can go on
  --history-varying  the history entries' whole-number values (except 0 and 1, which are
                     mostly bits) move as measured values do: each follows a sine of 5 %
                     of its value (at least 3) over 20 minutes, with a phase per station
                     and value, in its own whole steps (default: the same values in
                     every cycle, which no real station sends)
  --help             this text
Prints one line of name=value figures on standard output; client_cpu_s is the process'
CPU time (std::clock: all threads on Linux; wall time on Windows).
)";

struct Options {
  std::string url = "redis://127.0.0.1:6379";
  int stations = 10;
  int periodMs = 5000;
  int durationMs = 10000;
  int warmupMs = -1;  // -1: one period
  int workers = 8;
  std::string prefix = "fleet";
  bool subscribe = true;
  bool publish = true;
  bool errors = true;
  int burst = 0;
  bool notifyOnly = false;
  int errorEvery = 10;
  int full = 0;
  bool history = false;
  int historyMaxlen = 17280;
  int historySeq = 1;
  bool historyVarying = false;
};

bool ParseInt(std::string_view text, int lo, int* out) {
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < lo) return false;
  *out = v;
  return true;
}

// Fills *o; false (after a message) on a wrong command line.
bool ParseArgs(int argc, char** argv, Options* o, bool* help) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const auto value = [&]() -> std::string_view { return i + 1 < argc ? argv[++i] : ""; };
    const auto number = [&](int lo, int* out) {
      if (ParseInt(value(), lo, out)) return true;
      std::cerr << "fleetsim: " << a << " needs a whole number >= " << lo << "\n";
      return false;
    };
    bool ok = true;
    if (a == "--help") {
      *help = true;
    } else if (a == "--url") {
      o->url = value();
    } else if (a == "--stations") {
      ok = number(1, &o->stations);
    } else if (a == "--period-ms") {
      ok = number(1, &o->periodMs);
    } else if (a == "--duration-ms") {
      ok = number(1, &o->durationMs);
    } else if (a == "--warmup-ms") {
      ok = number(0, &o->warmupMs);
    } else if (a == "--workers") {
      ok = number(1, &o->workers);
    } else if (a == "--prefix") {
      o->prefix = value();
    } else if (a == "--no-subscribe") {
      o->subscribe = false;
    } else if (a == "--no-publish") {
      o->publish = false;
    } else if (a == "--no-errors") {
      o->errors = false;
    } else if (a == "--burst") {
      ok = number(0, &o->burst);
    } else if (a == "--notify-only") {
      o->notifyOnly = true;
    } else if (a == "--error-every") {
      ok = number(1, &o->errorEvery);
    } else if (a == "--full") {
      ok = number(0, &o->full);
    } else if (a == "--history") {
      o->history = true;
    } else if (a == "--history-maxlen") {
      ok = number(1, &o->historyMaxlen);
    } else if (a == "--history-seq") {
      ok = number(1, &o->historySeq);
    } else if (a == "--history-varying") {
      o->historyVarying = true;
    } else {
      std::cerr << "fleetsim: unknown option " << a << "\n";
      ok = false;
    }
    if (!ok) return false;
  }
  if (o->warmupMs < 0) o->warmupMs = o->periodMs;
  if (o->notifyOnly) o->subscribe = false;
  return true;
}

// One simulated station: its own publisher (client, pool) and listener, as on a real one.
struct Station {
  std::string code;
  bool fullCycle = true;  // false: notifications only, over the worker's client
  bool errors = true;     // this station's cycles have errors
  std::unique_ptr<Rdsc> pub;
  std::unique_ptr<redis::Subscription> sub;
  std::thread listener;  // a real station's command-listener thread
  std::atomic<int64_t> messages{0};
  int64_t seq = 0;  // the last history entry's seq (one worker at a time runs its cycle)
  std::string run;  // its history entries' run: 16 hex digits
};

// A station's run made from its code (FNV-1a, 64 bits), so that a second fleetsim run with
// --history-seq goes on in the same run instead of starting a new one.
std::string RunOf(std::string_view code) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : code) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return fmt::format("{:016x}", h);
}

// What the workers measured; merged at the end.
struct Tally {
  std::vector<double> redisMs;  // each measured cycle's time in Redis commands
  std::vector<double> lateMs;   // how late each measured cycle started
  int64_t cycles = 0;           // all cycles, warm-up included
  int64_t measuredCycles = 0;
  int64_t commands = 0;
  int64_t failed = 0;
  std::string firstError;
};

class Fleet {
 public:
  Fleet(const Options& o, StationRecord record) : o_(o), record_(std::move(record)) {}

  // Creates every station's client (and subscription); false when the URL is refused.
  bool Open() {
    if (o_.notifyOnly) {
      for (int w = 0; w < o_.workers; ++w) {
        NewRdscResult r = TryNewRdsc(o_.url);
        if (r.err) {
          std::cerr << "fleetsim: " << *r.err << "\n";
          return false;
        }
        shared_.push_back(std::move(r.rdsc));
      }
    }
    for (int i = 0; i < o_.stations; ++i) {
      auto st = std::make_unique<Station>();
      st->code = fmt::format("{}{:04}", o_.prefix, i + 1);
      st->run = RunOf(st->code);
      st->fullCycle = !o_.notifyOnly || i < o_.full;
      st->errors = o_.errors && (!o_.notifyOnly || i % o_.errorEvery == 0);
      st->seq = o_.historySeq - 1;
      if (st->fullCycle) {
        NewRdscResult r = TryNewRdsc(o_.url);
        if (r.err) {
          std::cerr << "fleetsim: " << *r.err << "\n";
          return false;
        }
        st->pub = std::move(r.rdsc);
      }
      if (o_.subscribe) {
        st->sub = st->pub->cli->PSubscribe("vesk:cmd*");
        Station* s = st.get();
        st->listener = std::thread([s] {
          redis::Message m;
          while (s->sub->Receive(&m)) s->messages.fetch_add(1, std::memory_order_relaxed);
        });
      }
      stations_.push_back(std::move(st));
    }
    return true;
  }

  // Ends every subscription. Their receivers stop at their next read time-out, so they
  // are let go on a few threads at once rather than one after another.
  void Close() {
    for (auto& st : stations_) {
      if (!st->sub) continue;
      st->sub->Close();
      st->listener.join();
    }
    constexpr size_t kClosers = 32;
    std::vector<std::thread> closers;
    for (size_t c = 0; c < kClosers; ++c) {
      closers.emplace_back([this, c] {
        for (size_t i = c; i < stations_.size(); i += kClosers) stations_[i]->sub.reset();
      });
    }
    for (auto& t : closers) t.join();
  }

  // Runs the cycles until the end of the measured time; returns the merged tally.
  Tally Run() {
    const auto start = Clock::now();
    measureFrom_ = start + milliseconds(o_.warmupMs);
    measureTo_ = measureFrom_ + milliseconds(o_.durationMs);
    const auto period = milliseconds(o_.periodMs);
    for (size_t i = 0; i < stations_.size(); ++i) {
      // Real stations are not in step: their first cycles spread over one period.
      due_.push(
          {start + period * static_cast<int64_t>(i) / static_cast<int64_t>(stations_.size()), i});
    }
    std::vector<Tally> tallies(static_cast<size_t>(o_.workers));
    std::vector<std::thread> workers;
    for (size_t w = 0; w < tallies.size(); ++w) {
      Rdsc* client = w < shared_.size() ? shared_[w].get() : nullptr;
      workers.emplace_back([this, &tallies, w, client] { Work(&tallies[w], client); });
    }
    for (auto& w : workers) w.join();
    return Merge(tallies);
  }

  // Publishes m messages on a command channel; waits until all subscribers have them.
  // Returns the milliseconds it took, or -1 when they did not all arrive within 10 s.
  double Burst(int m, int64_t* delivered) {
    NewRdscResult r = TryNewRdsc(o_.url);
    const int64_t before = Received();
    const auto t0 = Clock::now();
    for (int i = 0; i < m; ++i)
      r.rdsc->cli->Do({"publish", "vesk:cmd:fleetsim", fmt::format("burst {}", i)});
    const int64_t expected = static_cast<int64_t>(m) * static_cast<int64_t>(stations_.size());
    const auto deadline = t0 + std::chrono::seconds(10);
    while (Received() - before < expected && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(2));
    }
    *delivered = Received() - before;
    if (*delivered < expected) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }

  int64_t Received() const {
    int64_t n = 0;
    for (const auto& st : stations_) n += st->messages.load(std::memory_order_relaxed);
    return n;
  }

  // Open client connections (pooled, all nodes) per station, plus the subscription's;
  // the shared clients of the notifications-only stations count too.
  double ConnectionsPerStation() {
    int64_t open = 0;
    for (const auto& st : stations_) {
      open += (st->pub ? st->pub->cli->Stats().open : 0) + (st->sub ? 1 : 0);
    }
    for (const auto& c : shared_) open += c->cli->Stats().open;
    return static_cast<double>(open) / static_cast<double>(stations_.size());
  }

  Clock::time_point MeasureFrom() const { return measureFrom_; }

 private:
  struct Due {
    Clock::time_point at;
    size_t station;
    bool operator>(const Due& o) const { return at > o.at; }
  };

  // shared: this worker's client for the notifications-only stations (else none).
  void Work(Tally* t, Rdsc* shared) {
    const auto period = milliseconds(o_.periodMs);
    for (;;) {
      Due d;
      {
        std::lock_guard lk(mu_);
        if (due_.empty()) return;
        d = due_.top();
        due_.pop();
      }
      if (d.at >= measureTo_) return;  // this station is done; the others come later
      std::this_thread::sleep_until(d.at);
      const auto begin = Clock::now();
      Station& st = *stations_[d.station];
      redis::Client& client = st.fullCycle ? *st.pub->cli : *shared->cli;
      if (st.fullCycle) {
        Cycle(st, t);
      } else {
        Notify(client, st, t);
      }
      if (o_.history) AddHistory(client, st, t);
      const auto end = Clock::now();
      ++t->cycles;
      if (begin >= measureFrom_ && begin < measureTo_) {
        ++t->measuredCycles;
        t->redisMs.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
        t->lateMs.push_back(std::chrono::duration<double, std::milli>(begin - d.at).count());
      }
      // As the service's ticker: an overrun cycle is followed at once by the next one.
      const auto next = std::max(d.at + period, end);
      std::lock_guard lk(mu_);
      due_.push({next, d.station});
    }
  }

  void Count(const redis::Result& r, Tally* t) {
    ++t->commands;
    if (!r.err) return;
    if (t->failed++ == 0) t->firstError = r.err->text;
  }

  // A cycle's notifications: the record's, then the errors' when the cycle has errors.
  void Notify(redis::Client& c, const Station& st, Tally* t) {
    if (!o_.publish) return;
    Count(c.Do({"publish", "vesk:rtd:" + st.code, st.code}), t);
    if (st.errors) Count(c.Do({"publish", "vesk:err:" + st.code, record_.errorsJson}), t);
  }

  // The cycle's history entry, after its real-time commands.
  void AddHistory(redis::Client& c, Station& st, Tally* t) {
    const auto wall = std::chrono::system_clock::now();
    Record rec = record_.record;
    if (o_.historyVarying) Vary(&rec, st, wall);
    rec["fzdm"] = st.code;
    rec["now"] = DateTimeText(wall);
    const int64_t ms = std::chrono::duration_cast<milliseconds>(wall.time_since_epoch()).count();
    Count(c.Do({"xadd", "vesk:his:" + st.code, "maxlen", "~", std::to_string(o_.historyMaxlen), "*",
                "seq", std::to_string(++st.seq), "ms", std::to_string(ms), "rec", EncodeJson(rec),
                "err", st.errors ? record_.errorsJson : "{}", "run", st.run, "dropped", "0"}),
          t);
  }

  // Moves the record's whole-number values as a station's measured values move: slowly,
  // each on a curve of its own, in whole steps of the value's unit. 0 and 1 stay (bits).
  static void Vary(Record* rec, const Station& st, std::chrono::system_clock::time_point wall) {
    constexpr double kPeriodS = 1200;  // 20 minutes
    constexpr double kTwoPi = 6.283185307179586;
    const double t =
        std::chrono::duration<double>(wall.time_since_epoch()).count() / kPeriodS * kTwoPi;
    const size_t stationPhase = std::hash<std::string>{}(st.code);
    size_t i = 0;
    for (auto& [name, value] : *rec) {
      ++i;
      int32_t* v = std::get_if<int32_t>(&value);
      if (!v || *v == 0 || *v == 1) continue;
      const double amplitude = std::max(3.0, std::abs(*v) * 0.05);
      const double phase = static_cast<double>((stationPhase + i * 7919) % 1000) / 1000 * kTwoPi;
      *v += static_cast<int32_t>(std::lround(amplitude * std::sin(t + phase)));
    }
  }

  // One cycle's Redis commands, in the service's order, each waiting for its reply.
  void Cycle(Station& st, Tally* t) {
    redis::Client& c = *st.pub->cli;
    const std::string& s = st.code;
    Notify(c, st, t);
    const std::string now = NowText();
    for (const auto& [name, value] : record_.values) {
      const std::string_view v = name == "now" ? std::string_view(now) : name == "fzdm" ? s : value;
      Count(c.Do({"set", s + ":" + name, v, "ex", "10"}), t);
    }
    const std::string errKey = s + ":errors";
    Count(c.Do({"del", errKey}), t);
    if (!st.errors) return;
    std::vector<std::string> args = {"hmset", errKey};
    for (const auto& [f, v] : record_.errors) {
      args.push_back(f);
      args.push_back(v);
    }
    Count(c.Do(args), t);
    Count(c.Do({"expire", errKey, "7"}), t);
  }

  static Tally Merge(std::vector<Tally>& tallies) {
    Tally all;
    for (auto& t : tallies) {
      all.redisMs.insert(all.redisMs.end(), t.redisMs.begin(), t.redisMs.end());
      all.lateMs.insert(all.lateMs.end(), t.lateMs.begin(), t.lateMs.end());
      all.cycles += t.cycles;
      all.measuredCycles += t.measuredCycles;
      all.commands += t.commands;
      all.failed += t.failed;
      if (all.firstError.empty()) all.firstError = t.firstError;
    }
    return all;
  }

  const Options o_;
  const StationRecord record_;
  std::vector<std::unique_ptr<Station>> stations_;
  std::vector<std::unique_ptr<Rdsc>> shared_;  // one per worker, for notifications only
  std::mutex mu_;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
  Clock::time_point measureFrom_, measureTo_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// A figure's text without blanks: name=value.
std::string Escape(std::string s) {
  for (char& ch : s) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') ch = '_';
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool help = false;
  if (!ParseArgs(argc, argv, &o, &help)) {
    std::cerr << kUsage;
    return 2;
  }
  if (help) {
    std::cout << kUsage;
    return 0;
  }
  Fleet fleet(o, ThreeUnitStationRecord());
  if (!fleet.Open()) return 1;

  // The burst runs beside the cycles, in the middle of the measured time.
  double burstMs = 0;
  int64_t delivered = 0;
  std::thread burster;
  if (o.burst > 0 && o.subscribe) {
    burster = std::thread([&] {
      std::this_thread::sleep_for(milliseconds(o.warmupMs + o.durationMs / 2));
      burstMs = fleet.Burst(o.burst, &delivered);
    });
  }
  const auto t0 = Clock::now();
  Tally t = fleet.Run();
  const double wallS = std::chrono::duration<double>(Clock::now() - t0).count();
  const double measuredS = o.durationMs / 1000.0;
  if (burster.joinable()) burster.join();
  const double conns = fleet.ConnectionsPerStation();
  fleet.Close();

  const double cmdsPerCycle =
      t.cycles > 0 ? static_cast<double>(t.commands) / static_cast<double>(t.cycles) : 0;
  std::cout << fmt::format(
      "stations={} period_ms={} duration_ms={} workers={} subscribe={} publish={} errors={} "
      "notify_only={} full={} "
      "cycles={} measured_cycles={} cycles_per_s={:.1f} target_per_s={:.1f} "
      "cmds_per_cycle={:.1f} redis_ms_p50={:.3f} redis_ms_p99={:.3f} late_ms_p99={:.1f} "
      "failed_cmds={} conns_per_station={:.2f} burst={} burst_delivered={} burst_ms={:.1f} "
      "wall_s={:.2f} client_cpu_s={:.3f} first_error={}\n",
      o.stations, o.periodMs, o.durationMs, o.workers, o.subscribe ? 1 : 0, o.publish ? 1 : 0,
      o.errors ? 1 : 0, o.notifyOnly ? 1 : 0,
      o.notifyOnly ? std::min(o.full, o.stations) : o.stations, t.cycles, t.measuredCycles,
      static_cast<double>(t.measuredCycles) / measuredS, o.stations * 1000.0 / o.periodMs,
      cmdsPerCycle, Percentile(t.redisMs, 0.5), Percentile(t.redisMs, 0.99),
      Percentile(t.lateMs, 0.99), t.failed, conns, o.burst, delivered, burstMs, wallS,
      static_cast<double>(std::clock()) / CLOCKS_PER_SEC,
      t.firstError.empty() ? "-" : Escape(t.firstError));
  return 0;
}
