/*
 * Holds each station's state, built from Redis notifications, error messages, value reads and UDP
 * datagrams. Every change takes the next number of one sequence, seq_: stations carry seq for
 * their summary and detailSeq for their detail, and removals carry one too. NextEvent uses these
 * numbers to send a page only what its cursor has not seen. byLast_ orders stations by their last
 * cycle, so that when the table is full the longest-silent one can be forgotten. Trend rings of
 * compact points are kept per station, with the stations held in least-recently-used order. Wall
 * times are monotonic milliseconds plus wallOffset_, taken when each event arrives.
 */
#include "station_model.h"

#include "record_time.h"

#include <algorithm>
#include <set>

namespace board {

const char* StateName(State s) {
  switch (s) {
    case State::kFresh:
      return "fresh";
    case State::kLate:
      return "late";
    case State::kSilent:
      return "silent";
    case State::kUnknown:
      break;
  }
  return "unknown";
}

const char* LinkName(Link l) {
  switch (l) {
    case Link::kOff:
      return "off";
    case Link::kUp:
      return "up";
    case Link::kDown:
      break;
  }
  return "down";
}

namespace {

// One trend point: tenths of a second since the board started (13 years fit) and the
// value, 8 bytes.
struct TrendPoint {
  uint32_t t;
  int32_t v;
};

// A trend point holds an int32, so a larger number gets no trend point instead of wrapping.
bool Fits32(int64_t v) {
  return v >= INT32_MIN && v <= INT32_MAX;
}

// Rejects empty or over-long codes, invalid UTF-8, bytes below 0x20 and DEL.
bool ValidCode(std::string_view code, size_t maxBytes) {
  if (code.empty() || code.size() > maxBytes || !ValidUtf8(code)) return false;
  return std::none_of(code.begin(), code.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Only the keys are joined, in map order, so an error whose text changes does not trigger a
// rescan; one that appears or disappears does.
std::string ErrorKeys(const ErrorMap& errors) {
  std::string keys;
  for (const auto& [k, v] : errors) keys += k + '\n';
  return keys;
}

}  // namespace

// The latest record of a watched station.
struct Held {
  Ms readWall = 0;  // when it was read, on the wall clock of that moment
  Values values;
};

struct Model::Station {
  std::string code;
  bool redis = false, udp = false, expected = false;
  std::optional<Ms> lastRtd, lastUdp;  // last cycle by notification / by advancing `now`
  // The same cycles on the wall clock, taken once when they arrived: what the API shows
  // as `last` is this fact, not the monotonic time relabelled at every read.
  Ms rtdWall = 0, udpWall = 0;
  std::optional<Ms> skew;  // the record's `now` minus its cycle's arrival, wall clock, ms
  Ms skewAt = 0;           // when it was measured (monotonic)
  std::string udpNow;      // `now` of the last datagram
  bool hasUdpNow = false;
  ErrorMap errors;
  bool errorsFromMessage = false;  // an error message came for the latest notification
  State state = State::kUnknown;
  uint64_t seq = 0, detailSeq = 0;
  mutable std::string summaryJson;  // cache, emptied on change
  Ms watchedUntil = 0;
  // A new cycle is due when lastRtd is past readFor, and its read is timed from firstUnread.
  Ms readFor = 0;      // the notification whose values were asked for last
  Ms firstUnread = 0;  // the first notification after that one (0: none yet)
  Ms readAttempt = 0;  // when that was
  // The Last() value under which the station is entered in byLast_; empty when it is not entered,
  // as for expected stations or those without a cycle.
  std::optional<Ms> indexedLast;
  bool keysPartial = false;  // its key in byLast_, when there
  Ms scannedAt = 0;
  std::string scannedErrorKeys;  // error keys when the key names were last looked for
  std::unique_ptr<Held> held;

  // The later of the two arrivals; when only one exists, that one.
  std::optional<Ms> Last() const {
    if (lastRtd && lastUdp) return std::max(*lastRtd, *lastUdp);
    return lastRtd ? lastRtd : lastUdp;
  }
  std::optional<Ms> LastWall() const {
    // The wall time of whichever arrival is later on the monotonic clock; on a tie the
    // notification's.
    if (lastRtd && lastUdp) return *lastRtd >= *lastUdp ? rtdWall : udpWall;
    if (lastRtd) return rtdWall;
    if (lastUdp) return udpWall;
    return std::nullopt;
  }
  const char* Source() const {
    if (redis && udp) return "both";
    if (redis) return "redis";
    if (udp) return "udp";
    return "expected";
  }
};

struct Model::Trend {
  struct Ring {
    std::vector<TrendPoint> points;
    // Before the ring is full, points are appended and head stays 0, which is then also the oldest
    // point.
    size_t head = 0;  // the oldest point once the ring is full
  };
  std::map<std::string, Ring> series;
};

// With Redis configured, the link starts down, so Redis-only stations stay unknown until the first
// link-up sets settleFrom_.
Model::Model(Limits limits, Ms start, bool redisConfigured)
    : limits_(limits),
      start_(start),
      link_(redisConfigured ? Link::kDown : Link::kOff),
      settleFrom_(start) {}

Model::~Model() = default;

Model::Station* Model::Find(std::string_view code) {
  const auto it = stations_.find(code);
  return it == stations_.end() ? nullptr : it->second.get();
}

const Model::Station* Model::Find(std::string_view code) const {
  const auto it = stations_.find(code);
  return it == stations_.end() ? nullptr : it->second.get();
}

// An existing station is returned whatever the limits. A new one must pass ValidCode, and when the
// table is full it needs the longest-silent station forgotten first. Its state is computed and it
// gets a seq, so the next page lists it.
Model::Station* Model::FindOrAdd(std::string_view code, Ms now) {
  if (Station* s = Find(code)) return s;
  if (!ValidCode(code, limits_.maxCodeBytes)) {
    ++counters_.badCodes;
    return nullptr;
  }
  if (stations_.size() >= limits_.maxStations && !ForgetSilentLongest(now)) {
    ++counters_.refusedStations;
    return nullptr;
  }
  auto s = std::make_unique<Station>();
  s->code = code;
  Station* raw = s.get();
  stations_.emplace(std::string(code), std::move(s));
  raw->state = ComputeState(*raw, now);
  Changed(*raw);
  return raw;
}

// Expected stations stay out of byLast_, so ForgetSilentLongest can never pick them. The station's
// old entry is removed before the new one is added.
void Model::Reindex(Station& s) {
  const std::optional<Ms> last = s.expected ? std::nullopt : s.Last();
  if (last == s.indexedLast) return;
  if (s.indexedLast) byLast_.erase({*s.indexedLast, &s});
  if (last) byLast_.emplace(*last, &s);
  s.indexedLast = last;
}

bool Model::ForgetSilentLongest(Ms now) {
  // Nothing is evicted while the oldest last cycle is younger than kSilentFrom, so a full table of
  // live stations refuses new ones instead.
  if (byLast_.empty() || now - byLast_.begin()->first < kSilentFrom) return false;
  const std::string code = byLast_.begin()->second->code;
  byLast_.erase(byLast_.begin());
  if (trends_.erase(code)) trendOrder_.remove(code);
  stations_.erase(code);
  // Removals take a seq like changes do. Once more than kRemovalsKept are held, the oldest is
  // dropped, and removalsLostUpTo_ remembers its number so older cursors get a full list.
  removals_.emplace_back(++seq_, code);
  if (removals_.size() > kRemovalsKept) {
    removalsLostUpTo_ = removals_.front().first;
    removals_.pop_front();
  }
  ++counters_.forgottenStations;
  return true;
}

bool Model::HasStation(std::string_view code) const {
  return Find(code) != nullptr;
}

bool Model::IsWatched(std::string_view code, Ms now) const {
  const Station* s = Find(code);
  return s && s->watchedUntil > now;
}

bool Model::IsRedisFed(std::string_view code) const {
  const Station* s = Find(code);
  return s && s->redis;
}

size_t Model::stationCount() const {
  return stations_.size();
}

// With the link down, a Redis-only station is unknown, and one fed by both is judged by its
// datagrams only while they are younger than kSilentFrom. Otherwise the epoch is settleFrom_ for
// the Redis side and start_ for UDP. Within kSettleTime of that epoch a station is unknown unless
// a cycle arrived since; without any cycle it is silent.
State Model::ComputeState(const Station& s, Ms now) const {
  const auto byAge = [](Ms age) {
    if (age < kFreshBelow) return State::kFresh;
    if (age < kSilentFrom) return State::kLate;
    return State::kSilent;
  };
  if (link_ == Link::kDown && !s.udp) return State::kUnknown;
  if (link_ == Link::kDown && s.redis) {
    // Its datagrams still tell something while they keep coming.
    if (s.lastUdp && now - *s.lastUdp < kSilentFrom) return byAge(now - *s.lastUdp);
    return State::kUnknown;
  }
  // A station fed by neither source (only expected) counts as Redis-side when Redis is configured.
  const bool redisSide = link_ != Link::kOff && (s.redis || !s.udp);
  const Ms epoch = redisSide ? settleFrom_ : start_;
  const std::optional<Ms> last = s.Last();
  if (now - epoch < kSettleTime && (!last || *last < epoch)) return State::kUnknown;
  if (!last) return State::kSilent;
  return byAge(now - *last);
}

// Emptying the cached summary makes the next AppendSummary rebuild it.
void Model::Changed(Station& s) {
  s.seq = ++seq_;
  s.summaryJson.clear();
}

void Model::DetailChanged(Station& s) {
  s.detailSeq = ++seq_;
}

ErrorMap Model::Bounded(const ErrorMap& errors) {
  ErrorMap out;
  size_t bytes = 0;
  for (const auto& [key, text] : errors) {
    // Each entry needs its key bytes plus one text byte when the text is non-empty; the text is
    // then cut to the remaining room. With maxErrorBytes 100, 90 bytes used, a 6-byte key and 20
    // bytes of text: need is 7, so it fits, the text keeps 4 bytes, and bytes reaches 100.
    const size_t need = key.size() + std::min(text.size(), size_t{1});
    if (out.size() >= limits_.maxErrors || key.size() > limits_.maxNameBytes ||
        bytes + need > limits_.maxErrorBytes) {
      ++counters_.droppedErrors;
      continue;
    }
    const std::string_view kept = CutUtf8(text, limits_.maxErrorBytes - bytes - key.size());
    bytes += key.size() + kept.size();
    out.emplace(key, std::string(kept));
  }
  return out;
}

Values Model::Bounded(Values values) {
  Values out;
  size_t bytes = 0;
  for (auto& [name, v] : values) {
    // Over-long text is cut to the value bound first and counted as truncated, even if the value
    // is dropped afterwards for lack of room. A number counts as 8 bytes.
    if (!v.isNumber && v.text.size() > limits_.maxValueBytes) {
      v.text = std::string(CutUtf8(v.text, limits_.maxValueBytes));
      v.truncated = true;
    }
    if (v.truncated) ++counters_.truncatedValues;
    const size_t need = name.size() + (v.isNumber ? sizeof(int64_t) : v.text.size());
    if (out.size() >= limits_.maxValues || name.size() > limits_.maxNameBytes ||
        bytes + need > limits_.maxRecordBytes) {
      ++counters_.droppedValues;
      continue;
    }
    bytes += need;
    out.emplace(name, std::move(v));
  }
  return out;
}

bool Model::OnNotification(std::string_view code, Ms now) {
  Station* s = FindOrAdd(code, now);
  if (!s) return false;
  s->redis = true;
  s->lastRtd = now;
  s->rtdWall = now + wallOffset_;
  Reindex(*s);
  // firstUnread moves only when the previous first unread notification has been read, so a run of
  // fast notifications keeps the earliest, and the read is not put off.
  if (s->firstUnread <= s->readFor) s->firstUnread = now;
  s->errorsFromMessage = false;
  // A new cycle starts without errors; they come back by message or by the hash read for this
  // cycle.
  if (!s->errors.empty()) {
    s->errors.clear();
    DetailChanged(*s);
  }
  s->state = ComputeState(*s, now);
  Changed(*s);
  return true;
}

void Model::OnErrors(std::string_view code, const ErrorMap& errors, Ms now) {
  Station* s = Find(code);
  // Does not create a station, unlike the other inputs.
  if (!s || !s->lastRtd) return;  // an error message belongs to a notified cycle
  s->errors = Bounded(errors);
  s->errorsFromMessage = true;
  s->state = ComputeState(*s, now);
  Changed(*s);
  DetailChanged(*s);
}

void Model::OnRedisLink(bool up, Ms now) {
  if (link_ == Link::kOff) return;
  const Link next = up ? Link::kUp : Link::kDown;
  // Each link-up restarts the settle time, even when the link was already up, as after a
  // reconnect. A repeated down is ignored.
  if (up) settleFrom_ = now;
  if (next == link_ && !up) return;
  link_ = next;
  ++seq_;
  Tick(now);
}

bool Model::OnDatagram(std::string_view code, std::string_view nowText, Values values, Ms now) {
  Station* s = FindOrAdd(code, now);
  if (!s) return false;
  // A datagram counts as a new cycle only when its `now` text differs from the last one. A repeat
  // still refreshes the held record, but adds no trend point and leaves lastUdp as it was.
  const bool advanced = !s->hasUdpNow || nowText != s->udpNow;
  const bool wasUdp = s->udp;
  s->udp = true;
  if (advanced) {
    s->lastUdp = now;
    s->udpWall = now + wallOffset_;
    MeasureSkew(*s, nowText, s->udpWall, now);
    Reindex(*s);
    s->udpNow = CutUtf8(nowText, limits_.maxNameBytes);
    s->hasUdpNow = true;
  }
  if (s->watchedUntil > now) HoldRecord(*s, std::move(values), now, now, advanced);
  if (advanced || !wasUdp) {
    s->state = ComputeState(*s, now);
    Changed(*s);
  }
  return true;
}

void Model::OnValuesRead(std::string_view code, Ms cycle, Values values,
                         std::optional<ErrorMap> hashErrors, Ms now) {
  Station* s = Find(code);
  if (!s) return;
  // Skew and hash errors are used only when the read belongs to the latest notification. The
  // values are held either way, with trend points dated at the read's cycle.
  if (s->lastRtd == cycle) {
    if (const auto it = values.find("now"); it != values.end() && !it->second.isNumber) {
      MeasureSkew(*s, it->second.text, s->rtdWall, now);
    }
  }
  // Errors that came by message for this cycle take precedence over the hash.
  if (hashErrors && !s->errorsFromMessage && s->lastRtd == cycle) {
    ErrorMap errors = Bounded(*hashErrors);
    if (errors != s->errors) {
      s->errors = std::move(errors);
      Changed(*s);
      DetailChanged(*s);
    }
  }
  if (s->watchedUntil > now) HoldRecord(*s, std::move(values), now, cycle, true);
}

void Model::MeasureSkew(Station& s, std::string_view nowText, Ms arrivalWall, Ms now) {
  const std::optional<Ms> recordTime = RecordTimeMs(nowText);
  if (!recordTime) return;
  // With a record time of T+2000 and an arrival wall time of T, the skew is 2000 ms (the station's
  // clock ahead).
  const Ms skew = *recordTime - arrivalWall;
  if (s.skew != skew) DetailChanged(s);
  s.skew = skew;
  s.skewAt = now;
}

bool Model::AddExpected(std::string_view code, Ms now) {
  Station* s = FindOrAdd(code, now);
  if (!s) return false;
  // The count rises once per station however often it is expected.
  if (!s->expected) ++expectedCount_;
  s->expected = true;
  Reindex(*s);
  return true;
}

void Model::HoldRecord(Station& s, Values values, Ms read, Ms cycle, bool addTrend) {
  if (!s.held) s.held = std::make_unique<Held>();
  s.held->readWall = read + wallOffset_;
  s.held->values = Bounded(std::move(values));
  DetailChanged(s);
  if (!addTrend) return;
  Trend* trend = nullptr;
  // The point's time is taken from the cycle, not the read: a cycle 12345 ms after start_ gives t
  // = 123.
  const uint32_t t = static_cast<uint32_t>(std::max<Ms>(0, cycle - start_) / 100);
  for (const auto& [name, v] : s.held->values) {
    if (!v.isNumber || !Fits32(v.number)) continue;
    if (!trend) trend = &TrendFor(s.code);
    auto it = trend->series.find(name);
    if (it == trend->series.end()) {
      // A series new to the station is refused once trendValues series exist; existing series keep
      // growing.
      if (trend->series.size() >= limits_.trendValues) continue;
      it = trend->series.emplace(name, Trend::Ring{}).first;
    }
    Trend::Ring& ring = it->second;
    const TrendPoint p{t, static_cast<int32_t>(v.number)};
    if (ring.points.size() < limits_.trendPoints) {
      ring.points.push_back(p);
    } else {
      // When the ring is full, the oldest point at head is overwritten, and head moves on to the
      // next oldest.
      ring.points[ring.head] = p;
      ring.head = (ring.head + 1) % ring.points.size();
    }
  }
}

// Using a station's trend moves it to the back of trendOrder_. A new one evicts from the front
// until fewer than trendStations remain.
Model::Trend& Model::TrendFor(const std::string& code) {
  const auto it = trends_.find(code);
  if (it != trends_.end()) {
    trendOrder_.remove(code);
    trendOrder_.push_back(code);
    return *it->second;
  }
  while (trends_.size() >= limits_.trendStations && !trendOrder_.empty()) {
    trends_.erase(trendOrder_.front());
    trendOrder_.pop_front();
  }
  trendOrder_.push_back(code);
  return *trends_.emplace(code, std::make_unique<Trend>()).first->second;
}

bool Model::Watch(std::string_view code, Ms now) {
  Station* s = Find(code);
  if (!s) return false;
  // Renewing an active watch is always allowed; only a new watch counts against maxWatched.
  if (s->watchedUntil <= now && watchedCount(now) >= limits_.maxWatched) {
    ++counters_.refusedWatches;
    return false;
  }
  s->watchedUntil = now + kWatchTime;
  return true;
}

size_t Model::watchedCount(Ms now) const {
  size_t n = 0;
  for (const auto& [code, s] : stations_) n += s->watchedUntil > now;
  return n;
}

std::vector<DueRead> Model::DueReads(Ms now, Ms rescanEvery) {
  std::vector<DueRead> due;
  for (auto& [code, s] : stations_) {
    // Only watched, Redis-fed stations that have had a notification are read.
    if (s->watchedUntil <= now || !s->redis || !s->lastRtd) continue;
    // Half a period after the first notification not yet read: later ones (a station
    // that notifies faster than that) do not put the read off.
    const Ms cycle = *s->lastRtd;
    const bool newCycle = cycle > s->readFor;
    const Ms from = newCycle ? s->firstUnread : cycle;
    // With notifications at t1 and then t2 before t1+kReadDelay, firstUnread stays t1, and the
    // read at t1+kReadDelay fetches cycle t2.
    if (now < from + kReadDelay) continue;
    // A watched station with no held record is asked again for the same cycle, at most once a
    // second.
    const bool retry = !s->held && now - s->readAttempt >= 1000;
    if (!newCycle && !retry) continue;
    // Marking it here, under the model's lock, keeps the next DueReads from returning the same
    // cycle again.
    s->readFor = cycle;
    s->readAttempt = now;
    // Error keys that changed (a controller failed or came back) mean other record keys,
    // but a flapping one is looked at once per kMinRescanGap at most.
    const bool rescan =
        s->scannedAt == 0 || now - s->scannedAt >= rescanEvery ||
        (ErrorKeys(s->errors) != s->scannedErrorKeys && now - s->scannedAt >= kMinRescanGap);
    due.push_back({code, cycle, rescan});
  }
  return due;
}

void Model::MarkScanned(std::string_view code, Ms now) {
  if (Station* s = Find(code)) {
    // MarkScanned stores the error keys that DueReads later compares to decide on a rescan.
    s->scannedAt = now;
    s->scannedErrorKeys = ErrorKeys(s->errors);
  }
}

void Model::SetWallOffset(Ms offset) {
  const Ms step = offset - wallOffset_;
  wallOffset_ = offset;
  // A shift of under a second only changes later wall times.
  if (step > -1000 && step < 1000) return;
  // A step relabels the times already taken (a slew of less than a second does not: they
  // are facts of their moment).
  for (auto& [code, s] : stations_) {
    // A jump of 3600000 ms adds 3600000 to every stored wall time, and every station is marked
    // changed so pages receive the new times.
    s->rtdWall += step;
    s->udpWall += step;
    if (s->held) s->held->readWall += step;
    Changed(*s);
    DetailChanged(*s);
  }
}

void Model::SetKeysPartial(std::string_view code, bool partial) {
  Station* s = Find(code);
  if (!s || s->keysPartial == partial) return;
  s->keysPartial = partial;
  DetailChanged(*s);
}

// Rebuilds the state counts from scratch and, as states change, gives those stations new sequence
// numbers.
void Model::Tick(Ms now) {
  Counts c;
  for (auto& [code, s] : stations_) {
    const State st = ComputeState(*s, now);
    if (st != s->state) {
      s->state = st;
      Changed(*s);
      DetailChanged(*s);
    }
    if (s->held && s->watchedUntil <= now) s->held.reset();  // nobody looks any more
    switch (st) {
      case State::kFresh:
        ++c.fresh;
        break;
      case State::kLate:
        ++c.late;
        break;
      case State::kSilent:
        ++c.silent;
        break;
      case State::kUnknown:
        ++c.unknown;
        break;
    }
  }
  counts_ = c;
}

// ---- JSON ----

namespace {

void AppendErrors(std::string& out, const ErrorMap& errors) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : errors) {
    if (!first) out += ',';
    first = false;
    AppendJsonText(out, k);
    out += ':';
    AppendJsonText(out, v);
  }
  out += '}';
}

void AppendOptionalMs(std::string& out, const std::optional<Ms>& ms) {
  out += ms ? std::to_string(*ms) : "null";
}

}  // namespace

void Model::AppendSummary(std::string& out, const Station& s) const {
  if (s.summaryJson.empty()) {
    // The cache is filled inside a const method, which summaryJson's mutable allows; the next
    // Changed clears it.
    std::string& j = s.summaryJson;
    j += "{\"code\":";
    AppendJsonText(j, s.code);
    j += ",\"state\":\"";
    j += StateName(s.state);
    j += "\",\"last\":";
    AppendOptionalMs(j, s.LastWall());
    j += ",\"source\":\"";
    j += s.Source();
    j += "\",\"errors\":";
    AppendErrors(j, s.errors);
    j += '}';
  }
  out += s.summaryJson;
}

void Model::AppendHead(std::string& out, Ms now) const {
  // The object is left open; callers append their fields and close it.
  out += "{\"time\":" + std::to_string(now + wallOffset_) + ",\"redis\":\"" + LinkName(link_) +
         "\",\"counts\":{\"fresh\":" + std::to_string(counts_.fresh) +
         ",\"late\":" + std::to_string(counts_.late) +
         ",\"silent\":" + std::to_string(counts_.silent) +
         ",\"unknown\":" + std::to_string(counts_.unknown) + "}";
}

void Model::AppendDetail(std::string& out, const Station& s, Ms now) const {
  out += "{\"time\":" + std::to_string(now + wallOffset_) + ",\"code\":";
  AppendJsonText(out, s.code);
  out += ",\"state\":\"";
  out += StateName(s.state);
  out += "\",\"last\":";
  AppendOptionalMs(out, s.LastWall());
  out += ",\"clock_skew\":";
  out += s.skew ? std::to_string(*s.skew) : "null";
  out += ",\"source\":\"";
  out += s.Source();
  out += "\",\"errors\":";
  AppendErrors(out, s.errors);
  out += ",\"record\":";
  if (s.held) {
    out += "{\"read\":" + std::to_string(s.held->readWall) +
           ",\"partial\":" + (s.keysPartial ? "true" : "false") + ",\"values\":{";
    bool first = true;
    for (const auto& [name, v] : s.held->values) {
      if (!first) out += ',';
      first = false;
      AppendJsonText(out, name);
      out += ':';
      AppendJsonValue(out, v);
    }
    out += "}}";
  } else {
    out += "null";
  }
  out += ",\"trend\":{";
  if (const auto it = trends_.find(s.code); it != trends_.end()) {
    bool first = true;
    for (const auto& [name, ring] : it->second->series) {
      if (!first) out += ',';
      first = false;
      AppendJsonText(out, name);
      out += ":[";
      const size_t n = ring.points.size();
      for (size_t i = 0; i < n; ++i) {
        // Reads the ring oldest first: with head 2 and 5 points, the order is 2, 3, 4, 0, 1.
        const TrendPoint& p = ring.points[(ring.head + i) % n];
        if (i) out += ',';
        // The point's tenths are turned back into wall milliseconds from start_, with the current
        // offset.
        out += '[' + std::to_string(start_ + Ms{p.t} * 100 + wallOffset_) + ',' +
               std::to_string(p.v) + ']';
      }
      out += ']';
    }
  }
  out += "}}";
}

std::string Model::StationsJson(Ms now) {
  std::string out;
  out.reserve(64 + stations_.size() * 96);
  AppendHead(out, now);
  out += ",\"stations\":[";
  bool first = true;
  for (const auto& [code, s] : stations_) {
    if (!first) out += ',';
    first = false;
    AppendSummary(out, *s);
  }
  out += "]}";
  return out;
}

std::optional<std::string> Model::DetailJson(std::string_view code, Ms now) {
  const Station* s = Find(code);
  if (!s) return std::nullopt;
  std::string out;
  AppendDetail(out, *s, now);
  return out;
}

std::optional<std::string> Model::NextEvent(PageCursor& cursor, Ms now) {
  // A page that missed removals no longer kept gets the whole list again.
  const bool full = !cursor.started || cursor.seenSeq < removalsLostUpTo_;
  const Station* watched = cursor.station.empty() ? nullptr : Find(cursor.station);
  const bool detail = watched && (full || watched->detailSeq > cursor.seenDetailSeq);
  // Nothing is sent when no station changed, no removal happened and the watched detail is
  // unchanged.
  if (!full && !detail && seq_ <= cursor.seenSeq) return std::nullopt;
  std::string out;
  AppendHead(out, now);
  out += full ? ",\"full\":true,\"stations\":[" : ",\"full\":false,\"stations\":[";
  bool first = true;
  for (const auto& [code, s] : stations_) {
    if (!full && s->seq <= cursor.seenSeq) continue;
    if (!first) out += ',';
    first = false;
    AppendSummary(out, *s);
  }
  out += "],\"removed\":[";
  first = true;
  // Removals are walked newest first and stop at the first one the cursor has already seen.
  for (auto it = removals_.rbegin(); !full && it != removals_.rend() && it->first > cursor.seenSeq;
       ++it) {
    if (Find(it->second)) continue;  // back since then: listed above
    if (!first) out += ',';
    first = false;
    AppendJsonText(out, it->second);
  }
  out += ']';
  if (detail) {
    out += ",\"station\":";
    AppendDetail(out, *watched, now);
    cursor.seenDetailSeq = watched->detailSeq;
  }
  out += '}';
  cursor.started = true;
  // The cursor takes the current sequence number, so the next call sends only what changes after
  // this one.
  cursor.seenSeq = seq_;
  return out;
}

std::vector<StationMetric> Model::StationMetrics(Ms now) const {
  std::vector<StationMetric> out;
  out.reserve(stations_.size());
  for (const auto& [code, s] : stations_) {
    std::optional<Ms> skew;
    // A skew older than kSkewKept is not exported.
    if (s->skew && now - s->skewAt < kSkewKept) skew = s->skew;
    out.push_back({code, s->state, s->Last(), s->errors.size(), skew});
  }
  return out;
}

std::vector<MetricValue> Model::HeldValues(
    const std::function<bool(std::string_view)>& pass) const {
  std::vector<MetricValue> out;
  for (const auto& [code, s] : stations_) {
    if (!s->held) continue;
    for (const auto& [name, v] : s->held->values) {
      // Only numeric values whose names pass the filter are exported; text values never are.
      if (v.isNumber && pass(name)) out.push_back({code, name, v.number});
    }
  }
  return out;
}

size_t Model::HeldRecordCount() const {
  size_t n = 0;
  for (const auto& [code, s] : stations_) n += s->held != nullptr;
  return n;
}

}  // namespace board
