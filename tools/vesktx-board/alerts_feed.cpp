/*
 * Turns Alertmanager's GET /api/v2/alerts answers into Alert records and turns them back into the
 * JSON that the board's page reads from /api/alerts. AlertsFeed owns one thread, created by Start,
 * that calls ReadOnce every kPeriod until the board is stopping. Each read replaces view_ and
 * rebuilds json_ under mu_, so Json() only copies a finished string. Parsing caps the number of
 * alerts and the text sizes, and it keeps only the fields the page shows.
 */
#include "alerts_feed.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include <nlohmann/json.hpp>

#include "board_text.h"
#include "log.h"
#include "record_time.h"

namespace board {

namespace {

using nlohmann::json;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int y, int m, int d) {
  // Counts years from March so that the leap day falls at the end of a year. For 1970-01-01:
  // y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  // Subtracting 399 makes this a floor division for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// A text field of an object, cut to the bound; "" when absent or not a text.
std::string Text(const json& obj, const char* key, size_t maxBytes) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  const std::string& s = it->get_ref<const std::string&>();
  // Text that is not valid UTF-8 is treated like an absent field, so what is cut and later escaped
  // is always well formed.
  if (!ValidUtf8(s)) return {};
  return std::string(CutUtf8(s, maxBytes));
}

bool NonEmptyArray(const json& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_array() && !it->empty();
}

std::optional<Alert> AlertFrom(const json& a, const AlertBounds& bounds) {
  if (!a.is_object()) return std::nullopt;
  // The static empty object gives field() something lasting to return a reference to. A missing or
  // non-object labels, annotations or status then just yields empty texts.
  static const json kEmpty = json::object();
  const auto field = [&](const char* k) -> const json& {
    const auto it = a.find(k);
    return it != a.end() && it->is_object() ? *it : kEmpty;
  };
  const json& labels = field("labels");
  const json& annotations = field("annotations");
  const json& status = field("status");
  Alert out;
  out.station = Text(labels, "station", bounds.maxText);
  out.name = Text(labels, "alertname", bounds.maxText);
  out.severity = Text(labels, "severity", bounds.maxText);
  out.summary = Text(annotations, "summary", bounds.maxText);
  out.summaryZh = Text(annotations, "summary_zh", bounds.maxText);
  // A missing or unparseable start time becomes 0, which sorts such an alert first within its
  // station.
  out.startsAt = ParseRfc3339(Text(a, "startsAt", 64)).value_or(0);
  out.silenced = NonEmptyArray(status, "silencedBy");
  // An alert that is both silenced and inhibited counts as silenced only, so each alert has
  // exactly one state.
  out.inhibited = !out.silenced && NonEmptyArray(status, "inhibitedBy");
  return out;
}

const char* StateOf(const Alert& a) {
  return a.silenced ? "silenced" : a.inhibited ? "inhibited" : "firing";
}

void AppendTextOrNull(std::string& out, const std::string& s) {
  // Only the station uses null: it marks a fleet-wide alert. The other empty texts are written as
  // "".
  if (s.empty()) {
    out += "null";
  } else {
    AppendJsonText(out, s);
  }
}

void AppendAlert(std::string& out, const Alert& a) {
  out += R"({"station":)";
  AppendTextOrNull(out, a.station);
  out += R"(,"alertname":)";
  AppendJsonText(out, a.name);
  out += R"(,"severity":)";
  AppendJsonText(out, a.severity);
  out += R"(,"summary":)";
  AppendJsonText(out, a.summary);
  out += R"(,"summary_zh":)";
  AppendJsonText(out, a.summaryZh);
  out += R"(,"startsAt":)" + std::to_string(a.startsAt);
  out += R"(,"state":")";
  out += StateOf(a);
  out += "\"}";
}

// The always-firing alert of the rules (packaging/alerts): while Alertmanager has it,
// VictoriaMetrics, vmalert and Alertmanager all work, and silence can be trusted.
bool IsWatchdog(const Alert& a) {
  // A Watchdog alert that carries a station label is treated as an ordinary alarm.
  return a.name == kWatchdogAlert && a.station.empty();
}

void Time(std::string& out, const char* key, Ms t) {
  out += ",\"";
  out += key;
  out += "\":";
  // A time of 0 means no read yet and is written as null.
  out += t ? std::to_string(t) : "null";
}

}  // namespace

std::optional<Ms> ParseRfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The size check makes sure indices up to 18 exist and that at least one character of zone or
  // fraction follows the seconds.
  if (!ReadDigits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !ReadDigits(s, 5, 2, &mo) ||
      s[7] != '-' || !ReadDigits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !ReadDigits(s, 11, 2, &h) || s[13] != ':' || !ReadDigits(s, 14, 2, &mi) || s[16] != ':' ||
      !ReadDigits(s, 17, 2, &sec)) {
    return std::nullopt;
  }
  // A seconds value of 60 allows for a leap second.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t i = 19;
  int ms = 0;
  // Only three fraction digits count. After them scale is 0, so ".123456" gives 123 ms.
  if (i < s.size() && s[i] == '.') {
    int scale = 100;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      ms += (s[i] - '0') * scale;
      scale /= 10;
    }
  }
  int offsetMin = 0;
  const std::string_view zone = s.substr(std::min(i, s.size()));
  if (zone == "Z" || zone == "z") {
    offsetMin = 0;
  } else if (int oh, om; zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
                         ReadDigits(zone, 1, 2, &oh) && zone[3] == ':' &&
                         ReadDigits(zone, 4, 2, &om)) {
    // For "+08:00", offsetMin is 480. Subtracting it below turns 03:40+08:00 into 19:40Z of the
    // previous day.
    offsetMin = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  const int64_t secs = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec -
                       static_cast<int64_t>(offsetMin) * 60;
  return secs * 1000 + ms;
}

std::optional<std::vector<Alert>> ParseAlerts(std::string_view body, const AlertBounds& bounds,
                                              size_t* dropped, std::string* err) {
  // Only what the board shows is kept of each alert (its receivers, fingerprint, URLs go).
  const json::parser_callback_t keep = [](int depth, json::parse_event_t event, json& parsed) {
    // Depth 2 key events are the keys of each alert object. Returning false for the others drops
    // them and their values while parsing.
    if (event != json::parse_event_t::key || depth != 2) return true;
    const std::string& k = parsed.get_ref<const std::string&>();
    return k == "labels" || k == "annotations" || k == "status" || k == "startsAt";
  };
  // With exceptions off, a malformed body comes back as a discarded value instead of throwing.
  const json all = json::parse(body.begin(), body.end(), keep, /*allow_exceptions=*/false);
  if (all.is_discarded() || !all.is_array()) {
    *err = "not an Alertmanager alert list";
    return std::nullopt;
  }
  std::vector<Alert> out;
  *dropped = 0;
  for (const json& a : all) {
    // Alerts past the cap are counted in dropped without being parsed. Elements that are not
    // objects are skipped without being counted.
    if (out.size() >= bounds.maxAlerts) {
      ++*dropped;
      continue;
    }
    if (std::optional<Alert> alert = AlertFrom(a, bounds)) out.push_back(std::move(*alert));
  }
  // An empty station sorts first, so fleet-wide alerts lead the list.
  std::sort(out.begin(), out.end(), [](const Alert& a, const Alert& b) {
    return std::tie(a.station, a.startsAt, a.name) < std::tie(b.station, b.startsAt, b.name);
  });
  return out;
}

std::string AlertsJson(const AlertsView& v) {
  // configured is false only when the board has no Alertmanager URL.
  if (!v.configured) return R"({"alertmanager":"off","alerts":[]})";
  size_t firing = 0, silenced = 0, inhibited = 0;
  bool watchdog = false;
  for (const Alert& a : v.alerts) {
    if (IsWatchdog(a)) {
      watchdog = true;
    } else if (a.silenced) {
      ++silenced;
    } else if (a.inhibited) {
      ++inhibited;
    } else {
      ++firing;
    }
  }
  std::string out = R"({"alertmanager":)";
  // A checked time of 0 means no read has finished yet.
  out += v.checked == 0 ? "\"unknown\"" : v.up ? "\"up\"" : "\"down\"";
  Time(out, "checked", v.checked);
  Time(out, "ok", v.ok);
  // A read error is only reported while Alertmanager is down.
  if (!v.up && !v.error.empty()) {
    out += R"(,"error":)";
    AppendJsonText(out, v.error);
  }
  out += ",\"firing\":" + std::to_string(firing) + ",\"silenced\":" + std::to_string(silenced) +
         ",\"inhibited\":" + std::to_string(inhibited) +
         ",\"dropped\":" + std::to_string(v.dropped) +
         ",\"watchdog\":" + (watchdog ? "true" : "false") + ",\"alerts\":[";
  bool first = true;
  for (const Alert& a : v.alerts) {
    if (IsWatchdog(a)) continue;  // the chain's heartbeat, shown in the header, not an alarm
    if (!first) out += ',';
    first = false;
    AppendAlert(out, a);
  }
  out += "]}";
  return out;
}

AlertsFeed::AlertsFeed(Board& board, HttpTarget target)
    : board_(board), target_(std::move(target)) {
  // Marking the view configured before the first read makes the page see "unknown" rather than
  // "off".
  view_.configured = true;
  json_ = AlertsJson(view_);
}

AlertsFeed::~AlertsFeed() {
  Stop();
}

void AlertsFeed::Start() {
  thread_ = std::thread([this] {
    while (!board_.stopping()) {
      ReadOnce();
      board_.Sleep(kPeriod);
    }
  });
}

void AlertsFeed::Stop() {
  // The join returns only once board_.stopping() is true, so it must follow the board's stop.
  if (thread_.joinable()) thread_.join();  // the board's Stop ends its sleep
}

void AlertsFeed::ReadOnce() {
  // Each read builds a fresh client with the short timeouts, so a hung connection cannot outlast
  // one period.
  auto client = MakeClient(target_, kConnectTimeout, kReadTimeout);
  std::string body, err;
  const int status = BoundedGet(
      *client, target_.basePath + "/api/v2/alerts?active=true&silenced=true&inhibited=true",
      kMaxAnswerBytes, &body, &err);
  size_t dropped = 0;
  std::optional<std::vector<Alert>> alerts;
  // A status of 0 keeps whatever err BoundedGet set.
  if (status == 200) {
    alerts = ParseAlerts(body, AlertBounds{}, &dropped, &err);
  } else if (status != 0) {
    err = "HTTP " + std::to_string(status);
  }
  const Ms now = WallClockMs();  // shown as a time of day
  std::lock_guard lk(mu_);
  // The failure is logged only on the first read or on a change from up to down, so an outage does
  // not flood the log.
  const bool wasUp = view_.up || view_.checked == 0;
  view_.checked = now;
  view_.up = alerts.has_value();
  if (alerts) {
    view_.ok = now;
    view_.alerts = std::move(*alerts);
    view_.dropped = dropped;
    view_.error.clear();
  } else {
    view_.error = err;  // the alerts of the last good read stay, marked stale by the page
    if (wasUp) LOG("Alertmanager: cannot read the alerts:", err);
  }
  // json_ is rebuilt while mu_ is still held, so Json() never sees a half-updated view.
  json_ = AlertsJson(view_);
}

std::string AlertsFeed::Json() const {
  std::lock_guard lk(mu_);
  return json_;
}

void AddAlertRoutes(httplib::Server& server, const AlertsFeed* feed) {
  server.Get("/api/alerts", [feed](const httplib::Request&, httplib::Response& res) {
    // Without a feed, the answer is the default view, which reads as {"alertmanager":"off"}.
    res.set_content(feed ? feed->Json() : AlertsJson(AlertsView{}),
                    "application/json; charset=utf-8");
  });
}

}  // namespace board
