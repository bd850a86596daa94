/*
 * Builds the station view's look-back from VictoriaMetrics and serves it over HTTP. For one
 * station and range, Lookback sends two query_range queries at once, one for the per-step lowest
 * and one for the highest of every value. MatrixReader reads each answer into a SeriesMap of value
 * name to points. LookbackJson then merges both maps into one JSON answer holding [time, lowest,
 * highest] per step. A counter caps how many look-backs run at once, and AddHistoryRoutes puts all
 * of this behind /api/history with checks on range and point count.
 */
#include "history_query.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <future>

#include <nlohmann/json.hpp>

#include "board_text.h"

namespace board {

namespace {

using nlohmann::json;

// A query_range answer read token by token:
//   {"status": "success", "data": {"resultType": "matrix", "result": [
//      {"metric": {"name": "t1", ...}, "values": [[1765800000, "52"], ...]}, ...]}}
// Only the label `label` of each series and its values are kept.
class MatrixReader : public nlohmann::json_sax<json> {
 public:
  // label names the metric label whose text becomes the series name; bounds cap the series and
  // points taken before the read fails.
  MatrixReader(std::string_view label, const MatrixBounds& bounds, SeriesMap* out)
      : label_(label), bounds_(bounds), out_(out) {}

  // status and error come from top-level members, while problem holds the reader's own reason to
  // stop, which ParseMatrix reports first.
  std::string status, error, problem;

  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t v) override { return Number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Number(v); }
  bool binary(binary_t&) override { return Scalar(); }

  bool string(string_t& s) override {
    // A path of size 1 means directly inside the top-level object.
    if (path_.size() == 1 && key_ == "status") status = s;
    // The server's error text is kept to at most 300 bytes.
    if (path_.size() == 1 && key_ == "error") error = std::string(CutUtf8(s, 300));
    // A string in a series' metric object whose key equals label names the series, and every other
    // label is ignored.
    if (InMetric() && key_ == label_) name_ = s;
    if (InPair()) return PairValue(s);
    return true;
  }

  bool start_object(std::size_t) override {
    // An object straight inside the result array starts a new series, so the previous series' name
    // and points are dropped.
    if (InResult()) {  // a series begins
      name_.reset();
      points_.clear();
    }
    // Each frame records the key that led to it, so the position checks can match on keys; the new
    // container starts with no key.
    path_.push_back({false, key_});
    key_.clear();
    return true;
  }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override {
    // Once popped, a path back at the result array means a series object just ended, so its points
    // are stored.
    Pop();
    if (InResult()) return EndSeries();
    return true;
  }
  bool start_array(std::size_t) override {
    path_.push_back({true, key_});
    key_.clear();
    // Every array resets the pair position, so each [t, v] pair starts at its time.
    pairIndex_ = 0;
    return true;
  }
  bool end_array() override {
    Pop();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // A reason already set by Fail is not replaced.
    if (problem.empty()) problem = "not JSON";
    return false;
  }

 private:
  struct Frame {
    bool array;
    std::string key;  // the key that led to it in its parent object
  };

  Frame Pop() {
    Frame f = path_.back();
    path_.pop_back();
    // While the parent is an object, key_ returns to the key that led to the closed container; it
    // is empty when the parent is an array or there is none.
    key_ = path_.empty() || path_.back().array ? std::string() : f.key;
    return f;
  }
  // Where we are: {data: {result: [ {metric: {...}, values: [ [t, v] ]} ]}}.
  bool InResult() const {
    // path_[0] is the top object, so size 3 is the result array itself, where series objects start
    // and end.
    return path_.size() == 3 && path_[1].key == "data" && path_[2].array &&
           path_[2].key == "result";
  }
  bool InSeries() const {
    return path_.size() >= 4 && path_[1].key == "data" && path_[2].key == "result" &&
           !path_[3].array;
  }
  bool InMetric() const { return InSeries() && path_.size() == 5 && path_[4].key == "metric"; }
  bool InPair() const {
    // Depth 6 is one [t, v] pair inside a series' values array.
    return InSeries() && path_.size() == 6 && path_[4].key == "values" && path_[5].array;
  }

  bool Scalar() { return true; }

  bool Number(double v) {
    // Only the first number of a pair is taken, as its time in seconds; numbers anywhere else are
    // ignored.
    if (InPair() && pairIndex_ == 0) {
      time_ = v;
      ++pairIndex_;
    }
    return true;
  }
  // The value half of a pair: a text ("52", "NaN").
  bool PairValue(const std::string& s) {
    if (pairIndex_ != 1) return true;
    ++pairIndex_;
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Values that are not one whole finite decimal, such as "NaN" or "+Inf", are skipped without
    // failing.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return true;
    // Reaching the point bound stops the whole read instead of cutting the series short.
    if (points_.size() >= bounds_.maxPoints) return Fail("more points per value than expected");
    // Seconds become milliseconds rounded to the nearest, so 1765800000.5 gives 1765800000500.
    points_.emplace_back(static_cast<Ms>(std::llround(time_ * 1000)), v);
    return true;
  }
  bool EndSeries() {
    if (!name_) return true;  // a series without the label: not one of ours
    // The series bound counts distinct names only, so a name already in the map still gets the new
    // points appended.
    if (out_->size() >= bounds_.maxSeries && !out_->contains(*name_)) {
      return Fail("more values than expected");
    }
    auto& dest = (*out_)[*name_];
    dest.insert(dest.end(), points_.begin(), points_.end());
    points_.clear();
    return true;
  }
  bool Fail(std::string why) {
    problem = std::move(why);
    return false;
  }

  const std::string label_;
  const MatrixBounds bounds_;
  SeriesMap* out_;
  std::vector<Frame> path_;
  std::string key_;
  std::optional<std::string> name_;
  std::vector<std::pair<Ms, double>> points_;
  int pairIndex_ = 0;
  double time_ = 0;
};

void AppendNumber(std::string& out, double v) {
  // On a conversion error nothing is appended.
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, ec == std::errc() ? end : buf);
}

void AppendStep(std::string& out, Ms t, double lo, double hi) {
  out += '[';
  out += std::to_string(t);
  out += ',';
  AppendNumber(out, lo);
  out += ',';
  AppendNumber(out, hi);
  out += ']';
}

// The two sorted lists of one value merged by time into [t, lowest, highest].
void AppendMerged(std::string& out, const std::vector<std::pair<Ms, double>>* lo,
                  const std::vector<std::pair<Ms, double>>* hi) {
  static const std::vector<std::pair<Ms, double>> kNone;
  const auto& a = lo ? *lo : kNone;
  const auto& b = hi ? *hi : kNone;
  size_t i = 0, j = 0;
  bool first = true;
  out += '[';
  while (i < a.size() || j < b.size()) {
    if (!first) out += ',';
    first = false;
    // The earlier time goes first, and a time found in only one list is written with that value as
    // both lowest and highest.
    if (j == b.size() || (i < a.size() && a[i].first < b[j].first)) {
      AppendStep(out, a[i].first, a[i].second, a[i].second);
      ++i;
    } else if (i == a.size() || b[j].first < a[i].first) {
      AppendStep(out, b[j].first, b[j].second, b[j].second);
      ++j;
    } else {
      // Equal times become one step with the smaller and larger value, so 7 and 3 give [t,3,7]
      // whichever list each came from.
      AppendStep(out, a[i].first, std::min(a[i].second, b[j].second),
                 std::max(a[i].second, b[j].second));
      ++i;
      ++j;
    }
  }
  out += ']';
}

bool ValidStationCode(std::string_view code) {
  // Length is bounded by the default limit, and control bytes and DEL are refused, which keeps
  // them out of the PromQL selector.
  if (code.empty() || code.size() > Limits{}.maxCodeBytes || !ValidUtf8(code)) return false;
  for (const char c : code) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

void Json(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "application/json; charset=utf-8");
}

std::string ErrorJson(std::string_view text) {
  std::string out = R"({"error":)";
  AppendJsonText(out, text);
  out += '}';
  return out;
}

}  // namespace

// Exact match against the named ranges; any other text gives nullopt.
std::optional<Ms> LookbackSpan(std::string_view name) {
  for (const LookbackRange& r : kLookbackRanges) {
    if (r.name == name) return r.span;
  }
  return std::nullopt;
}

Ms LookbackStep(Ms span, int points) {
  // A point count below 1 counts as 1.
  const Ms perPoint = span / std::max(points, 1);
  // Rounds up to whole cycles with at least two cycles per step, so a span/points shorter than one
  // cycle still gives a step of two cycles.
  const Ms cycles = (perPoint + kCycleMs - 1) / kCycleMs;
  return std::max<Ms>(cycles, 2) * kCycleMs;
}

std::string PromQuoted(std::string_view s) {
  // Only backslash and double quote are escaped; Lookback passes only codes that ValidStationCode
  // accepted.
  std::string out = "\"";
  for (const char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool ParseMatrix(std::string_view body, std::string_view label, const MatrixBounds& bounds,
                 SeriesMap* out, std::string* err) {
  MatrixReader reader(label, bounds, out);
  const bool parsed = json::sax_parse(body.begin(), body.end(), &reader);
  // A reader problem or a failed parse is reported first, and only a well-formed answer has its
  // status checked.
  if (!parsed || !reader.problem.empty()) {
    *err = reader.problem.empty() ? "not JSON" : reader.problem;
    return false;
  }
  // A parsed answer whose status is not success reports the server's error text when it gave one.
  if (reader.status != "success") {
    *err = reader.error.empty() ? "not a query answer" : reader.error;
    return false;
  }
  return true;
}

std::string LookbackJson(std::string_view code, std::string_view range, Ms start, Ms end, Ms step,
                         const SeriesMap& lowest, const SeriesMap& highest) {
  std::string out = R"({"station":)";
  AppendJsonText(out, code);
  out += R"(,"range":)";
  AppendJsonText(out, range);
  out += ",\"start\":" + std::to_string(start) + ",\"end\":" + std::to_string(end) +
         ",\"step\":" + std::to_string(step) + ",\"values\":{";
  // Keyed by views into the names of both maps, which outlive this function's use of them. Names
  // come out sorted, each with its lowest and highest list, and either list may be null.
  std::map<std::string_view, std::pair<const std::vector<std::pair<Ms, double>>*,
                                       const std::vector<std::pair<Ms, double>>*>>
      names;
  for (const auto& [n, pts] : lowest) names[n].first = &pts;
  for (const auto& [n, pts] : highest) names[n].second = &pts;
  bool first = true;
  for (const auto& [name, lists] : names) {
    // Names that are not UTF-8 are left out of the answer.
    if (!ValidUtf8(name)) continue;
    if (!first) out += ',';
    first = false;
    AppendJsonText(out, name);
    out += ':';
    AppendMerged(out, lists.first, lists.second);
  }
  out += "}}";
  return out;
}

bool HistoryQuery::Query(const std::string& query, Ms start, Ms end, Ms step, SeriesMap* out,
                         std::string* err) const {
  // Times and step are sent in whole seconds, truncated by the division, so a 60000 ms step goes
  // out as step=60s.
  const std::string path = target_.basePath + "/api/v1/query_range?query=" + UrlEncode(query) +
                           "&start=" + std::to_string(start / 1000) +
                           "&end=" + std::to_string(end / 1000) +
                           "&step=" + std::to_string(step / 1000) + "s";
  auto client = MakeClient(target_, kConnectTimeout, kReadTimeout);
  std::string body;
  // A status of 0 is taken as no answer at all.
  const int status = BoundedGet(*client, path, kMaxAnswerBytes, &body, err);
  if (status == 0) return false;
  // The body is parsed even for a non-2xx status, so the server's error text can reach err; series
  // are named by their "name" label.
  if (ParseMatrix(body, "name", MatrixBounds{}, out, err)) {
    if (status / 100 == 2) return true;
    *err = "HTTP " + std::to_string(status);
    return false;
  }
  *err = "HTTP " + std::to_string(status) + ": " + *err;
  return false;
}

HistoryQuery::Answer HistoryQuery::Lookback(std::string_view code, std::string_view range,
                                            int points, Ms now) {
  const std::optional<Ms> span = LookbackSpan(range);
  if (!span) return {400, ErrorJson("range must be one of 1h, 24h, 7d, 30d")};
  if (!ValidStationCode(code)) return {400, ErrorJson("not a station code")};
  // The count is raised first and lowered again when over the cap, so a refused call leaves it as
  // it was.
  if (++running_ > kMaxAtOnce) {
    --running_;
    return {503, ErrorJson("the board is reading other look-backs; try again")};
  }
  const Ms step = LookbackStep(*span, points);
  // With now 125000 and step 60000, end is 180000, so the step in progress lies inside the range;
  // start is one span before end.
  const Ms end = (now / step + 1) * step;  // the step now in progress is the last one
  const Ms start = end - *span;
  const std::string selector =
      "vesktx_cycle_value{station=" + PromQuoted(code) + "}[" + std::to_string(step / 1000) + "s]";
  // The two queries at once: the answer comes in the time of the slower one.
  SeriesMap lowest, highest;
  std::string lowErr, highErr;
  // The lambda captures locals by reference, and low.get() below waits for it before any of them
  // go out of scope.
  auto low = std::async(std::launch::async, [&] {
    return Query("min_over_time(" + selector + ")", start, end, step, &lowest, &lowErr);
  });
  const bool highOk =
      Query("max_over_time(" + selector + ")", start, end, step, &highest, &highErr);
  const bool lowOk = low.get();
  // Lowered only after both queries have finished.
  --running_;
  // When both queries fail, the error of the lowest query is shown.
  if (!lowOk || !highOk) return {502, ErrorJson("VictoriaMetrics: " + (lowOk ? highErr : lowErr))};
  return {200, LookbackJson(code, range, start, end, step, lowest, highest)};
}

void AddHistoryRoutes(httplib::Server& server, HistoryQuery* history, std::function<Ms()> clock) {
  // Tells the page whether look-backs are available, and which ranges and cycle length it may use.
  server.Get("/api/history", [history](const httplib::Request&, httplib::Response& res) {
    std::string out = R"({"configured":)";
    out += history ? "true" : "false";
    out += R"(,"ranges":["1h","24h","7d","30d"],"cycle":)" + std::to_string(kCycleMs) + "}";
    Json(res, 200, std::move(out));
  });
  // The pattern takes everything after /api/history/ as the station code, which Lookback checks.
  server.Get(R"(/api/history/(.+))", [history, clock](const httplib::Request& req,
                                                      httplib::Response& res) {
    if (!history) {
      Json(res, 404, ErrorJson("no history: the board has no VictoriaMetrics URL"));
      return;
    }
    // Without a points parameter the default width is used.
    int points = kDefaultPoints;
    if (req.has_param("points")) {
      const std::string p = req.get_param_value("points");
      const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), points);
      // Refused, not clamped: a page that asks for another width should learn
      // it, not draw a look-back of a width it did not ask for.
      if (p.empty() || ec != std::errc() || end != p.data() + p.size() || points < kMinPoints ||
          points > kMaxPoints) {
        Json(res, 400,
             ErrorJson("points must be a whole number from " + std::to_string(kMinPoints) + " to " +
                       std::to_string(kMaxPoints)));
        return;
      }
    }
    // A missing range parameter arrives as empty text, which LookbackSpan refuses with a 400.
    HistoryQuery::Answer a =
        history->Lookback(req.matches[1].str(), req.get_param_value("range"), points, clock());
    Json(res, a.status, std::move(a.body));
  });
}

}  // namespace board
