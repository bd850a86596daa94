// What the board knows about the stations, without any I/O or clock of its own: every
// call takes the current time (monotonic milliseconds: a step of the wall clock moves no
// age, state or read), so states and their changes follow from the inputs alone and tests
// need no sleeping. The wall clock only labels the times shown (SetWallOffset). Not thread-safe:
// the board guards it with one mutex (Board in board.h).
//
// A station's state follows from the time of its last cycle: fresh below 7 s, late from
// 7 s, silent from 10 s. While the Redis link is down every Redis-fed station is unknown
// (its notifications cannot arrive, so silence proves nothing), and for the first 10 s
// after the board starts or its Redis link comes (back) up, a station without news since
// then is unknown too.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "board_text.h"

namespace board {

using Ms = int64_t;  // milliseconds

// Bounds that keep memory finite whatever arrives (worst case in docs/board-api.md).
struct Limits {
  size_t maxStations = 20000;         // new codes beyond this are refused and counted
  size_t maxCodeBytes = 64;           // longer codes are refused
  size_t maxValues = 512;             // values per record; more are dropped
  size_t maxNameBytes = 128;          // longer value names are dropped
  size_t maxValueBytes = 4096;        // longer texts are cut (at a character boundary)
  size_t maxRecordBytes = 64 * 1024;  // names and values of one held record together
  size_t maxErrors = 16;              // error entries per station; more are dropped
  size_t maxErrorBytes = 2048;        // error keys and texts of one station together
  size_t trendPoints = 720;           // per numeric value: 1 h at one point per 5 s
  size_t trendStations = 16;          // stations with trends; the least recent goes first
  size_t trendValues = 256;           // numeric values with a trend per station
  size_t maxWatched = 64;             // stations whose values are read at a time
};

inline constexpr Ms kFreshBelow = 7000;
inline constexpr Ms kSilentFrom = 10000;
inline constexpr Ms kSettleTime = 10000;       // unknown after start / reconnect
inline constexpr Ms kWatchTime = 60000;        // a detail request watches for this long
inline constexpr Ms kReadDelay = 2500;         // values read this long after the notification
inline constexpr size_t kRemovalsKept = 4096;  // for the pages' deltas; older: a full list
inline constexpr Ms kMinRescanGap = 15000;     // key names looked for at most this often on
                                               // changed error keys
inline constexpr Ms kSkewKept = 60000;         // a clock skew measured longer ago is not exported
                                               // (a station's values are read while watched only)

enum class State { kFresh, kLate, kSilent, kUnknown };
enum class Link { kOff, kUp, kDown };
const char* StateName(State s);
const char* LinkName(Link l);

using Values = std::map<std::string, BoardValue>;
using ErrorMap = std::map<std::string, std::string>;

// Counts of what the model refused (all only grow).
struct ModelCounters {
  uint64_t refusedStations = 0;    // new codes beyond maxStations
  uint64_t badCodes = 0;           // empty, too long or not UTF-8
  uint64_t droppedValues = 0;      // values beyond the per-record bounds
  uint64_t truncatedValues = 0;    // texts cut to maxValueBytes
  uint64_t droppedErrors = 0;      // error entries beyond the bounds
  uint64_t refusedWatches = 0;     // watches beyond maxWatched
  uint64_t forgottenStations = 0;  // silent stations forgotten to make room for new codes
};

struct Counts {
  size_t fresh = 0, late = 0, silent = 0, unknown = 0;
};

// One page's position in the stream of changes.
struct PageCursor {
  std::string station;  // the watched station; empty: none
  bool started = false;
  uint64_t seenSeq = 0;
  uint64_t seenDetailSeq = 0;
};

// A station whose values are due for reading.
struct DueRead {
  std::string code;
  Ms cycle = 0;         // the notification time the values belong to
  bool rescan = false;  // its key names should be looked for again
};

// A numeric value of a station for /metrics.
struct MetricValue {
  std::string code, name;
  int64_t value = 0;
};

struct StationMetric {
  std::string code;
  State state = State::kUnknown;
  std::optional<Ms> last;
  size_t errors = 0;
  std::optional<Ms> clockSkew;  // the station's clock minus the board's, ms (none: unknown)
};

class Model {
 public:
  Model(Limits limits, Ms start, bool redisConfigured);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // ---- inputs ----
  // A vesk:rtd:<code> notification. False when the code was refused.
  bool OnNotification(std::string_view code, Ms now);
  // A vesk:err:<code> message: the errors of the station's latest cycle.
  void OnErrors(std::string_view code, const ErrorMap& errors, Ms now);
  void OnRedisLink(bool up, Ms now);
  // A datagram of a station: its `now` text and its values (kept only while watched).
  bool OnDatagram(std::string_view code, std::string_view nowText, Values values, Ms now);
  // Values read from Redis for the cycle notified at `cycle`; hashErrors: S:errors as read
  // (taken as the cycle's errors when no error message came for that cycle).
  void OnValuesRead(std::string_view code, Ms cycle, Values values,
                    std::optional<ErrorMap> hashErrors, Ms now);
  // A code of the expected-codes file.
  bool AddExpected(std::string_view code, Ms now);

  // ---- watching ----
  // The station's values are read for kWatchTime from now. False when there is no such
  // station or too many are watched.
  bool Watch(std::string_view code, Ms now);
  std::vector<DueRead> DueReads(Ms now, Ms rescanEvery);
  void MarkScanned(std::string_view code, Ms now);
  // The walk for the station's key names has not come through yet: its record may lack
  // values (the detail says "partial").
  void SetKeysPartial(std::string_view code, bool partial);

  // ---- time ----
  // Wall-clock time minus the monotonic time: added to every time shown. A change of more
  // than a second (the wall clock was stepped) sends every station to the pages again.
  void SetWallOffset(Ms offset);
  // Brings every state up to `now`; changed stations get a new change number.
  void Tick(Ms now);

  // ---- output (call Tick first) ----
  std::string StationsJson(Ms now);
  // nullopt: no such station.
  std::optional<std::string> DetailJson(std::string_view code, Ms now);
  // The next SSE data object for a page, or nothing when nothing changed for it.
  std::optional<std::string> NextEvent(PageCursor& cursor, Ms now);

  Counts counts() const { return counts_; }
  Link link() const { return link_; }
  size_t stationCount() const;
  size_t watchedCount(Ms now) const;
  const ModelCounters& counters() const { return counters_; }
  // Every station; its clock skew when measured within kSkewKept of `now`.
  std::vector<StationMetric> StationMetrics(Ms now) const;
  size_t expectedCount() const { return expectedCount_; }
  // Numeric values of held records whose name passes the filter.
  std::vector<MetricValue> HeldValues(const std::function<bool(std::string_view)>& pass) const;
  bool HasStation(std::string_view code) const;
  bool IsWatched(std::string_view code, Ms now) const;
  bool IsRedisFed(std::string_view code) const;

  // Bytes of the text kept for values and errors (for the memory figures).
  size_t HeldRecordCount() const;

 private:
  struct Station;
  struct Trend;
  Station* Find(std::string_view code);
  const Station* Find(std::string_view code) const;
  Station* FindOrAdd(std::string_view code, Ms now);
  // Keeps the station's place in byLast_ (stations not expected, by their last cycle).
  void Reindex(Station& s);
  // Forgets the station silent longest that is not expected; false when none is silent.
  bool ForgetSilentLongest(Ms now);
  State ComputeState(const Station& s, Ms now) const;
  void Changed(Station& s);
  void DetailChanged(Station& s);
  void HoldRecord(Station& s, Values values, Ms read, Ms cycle, bool addTrend);
  // The record's `now` against the wall time its cycle arrived: the station's clock skew.
  void MeasureSkew(Station& s, std::string_view nowText, Ms arrivalWall, Ms now);
  Trend& TrendFor(const std::string& code);
  void AppendSummary(std::string& out, const Station& s) const;
  void AppendDetail(std::string& out, const Station& s, Ms now) const;
  void AppendHead(std::string& out, Ms now) const;
  ErrorMap Bounded(const ErrorMap& errors);
  Values Bounded(Values values);

  const Limits limits_;
  const Ms start_;
  Ms wallOffset_ = 0;
  Link link_;
  Ms settleFrom_;  // the last (re)connect of the Redis link
  std::map<std::string, std::unique_ptr<Station>, std::less<>> stations_;
  std::map<std::string, std::unique_ptr<Trend>, std::less<>> trends_;
  std::list<std::string> trendOrder_;  // least recently updated first
  std::set<std::pair<Ms, const Station*>> byLast_;
  std::deque<std::pair<uint64_t, std::string>> removals_;  // change number, code
  uint64_t removalsLostUpTo_ = 0;  // the change number of the last removal no longer kept
  uint64_t seq_ = 0;
  Counts counts_;
  ModelCounters counters_;
  size_t expectedCount_ = 0;  // stations of the expected-codes file
};

}  // namespace board
