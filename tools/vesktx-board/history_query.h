// The board's look-back: a station's values over the last hour, day, week or month, read
// from VictoriaMetrics (where the recorder writes every cycle of every station) by the
// board itself, so that the page's Content-Security-Policy stays on its own origin.
//
// Per value and drawn step, the lowest and the highest sample of the step
// (min_over_time and max_over_time over exactly the step), so that a one-cycle spike
// shows at every range. A step without a sample has no point: the page draws a gap there.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib.h>

#include "http_target.h"
#include "station_model.h"

namespace board {

inline constexpr Ms kCycleMs = 5000;  // the stations' period: one sample per value per cycle

struct LookbackRange {
  std::string_view name;
  Ms span;
};
inline constexpr LookbackRange kLookbackRanges[] = {
    {"1h", 3600000}, {"24h", 86400000}, {"7d", 7 * 86400000LL}, {"30d", 30 * 86400000LL}};

// The span of a range name ("7d"), or nothing.
std::optional<Ms> LookbackSpan(std::string_view name);

// Drawing width bounds (points per value) and the default when the page names none.
inline constexpr int kMinPoints = 50, kMaxPoints = 2000, kDefaultPoints = 600;

// The step for a span drawn over `points`: whole cycles, at least two, so that a step holds
// a cycle while the station runs (at one cycle per step the jitter of the cycles' times
// would show as gaps); a missed single cycle is no gap, two in a row may be.
Ms LookbackStep(Ms span, int points);

// A station code as a double-quoted PromQL string (backslash and quote escaped).
std::string PromQuoted(std::string_view s);

// Per value name: (time in ms, value), oldest first.
using SeriesMap = std::map<std::string, std::vector<std::pair<Ms, double>>>;

struct MatrixBounds {
  size_t maxSeries = 256;   // values per station, as the board trends at most
  size_t maxPoints = 4100;  // per series: kMaxPoints plus VictoriaMetrics' alignment
};

// The series of a /api/v1/query_range answer ("matrix"), keyed by the label `label` of
// each; non-finite values skipped. False with *err when the body is not such an answer,
// is VictoriaMetrics' error, or exceeds the bounds. Reads the body as a stream of tokens:
// no document tree of a large answer is built.
bool ParseMatrix(std::string_view body, std::string_view label, const MatrixBounds& bounds,
                 SeriesMap* out, std::string* err);

// The board's answer: {"station", "range", "start", "end", "step", "values": {name:
// [[time, lowest, highest], ...]}}.
std::string LookbackJson(std::string_view code, std::string_view range, Ms start, Ms end, Ms step,
                         const SeriesMap& lowest, const SeriesMap& highest);

class HistoryQuery {
 public:
  explicit HistoryQuery(HttpTarget target) : target_(std::move(target)) {}

  struct Answer {
    int status = 200;
    std::string body;  // JSON
  };
  // The look-back of one station; now: the board's clock. At most kMaxAtOnce run at a
  // time (each with its two queries at once): one more is answered 503 at once.
  Answer Lookback(std::string_view code, std::string_view range, int points, Ms now);

  static constexpr int kMaxAtOnce = 2;
  static constexpr size_t kMaxAnswerBytes = 16 * 1024 * 1024;  // per query to VictoriaMetrics
  static constexpr std::chrono::milliseconds kConnectTimeout{2000}, kReadTimeout{10000};

 private:
  // One query_range; false with *err.
  bool Query(const std::string& query, Ms start, Ms end, Ms step, SeriesMap* out,
             std::string* err) const;

  const HttpTarget target_;
  std::atomic<int> running_{0};
};

// GET /api/history (whether the board has a VictoriaMetrics URL, and the ranges) and
// GET /api/history/<code>?range=7d&points=N. `history` may be null (no URL): the first
// says so, the second answers 404.
void AddHistoryRoutes(httplib::Server& server, HistoryQuery* history, std::function<Ms()> clock);

}  // namespace board
