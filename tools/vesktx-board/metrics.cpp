#include "metrics.h"

#include <fmt/format.h>

#include "board_text.h"

namespace board {

MetricsFilter::MetricsFilter(std::string_view globs) {
  while (!globs.empty()) {
    const size_t comma = globs.find(',');
    const std::string_view g = globs.substr(0, comma);
    if (!g.empty()) globs_.emplace_back(g);
    globs = comma == std::string_view::npos ? std::string_view() : globs.substr(comma + 1);
  }
}

bool MetricsFilter::Pass(std::string_view name) const {
  for (const std::string& g : globs_) {
    if (GlobMatch(g, name)) return true;
  }
  return false;
}

// Iterative, with one remembered star: linear in practice, no recursion.
bool GlobMatch(std::string_view glob, std::string_view text) {
  size_t g = 0, t = 0;
  size_t starG = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (g < glob.size() && (glob[g] == '?' || glob[g] == text[t])) {
      ++g;
      ++t;
    } else if (g < glob.size() && glob[g] == '*') {
      starG = g++;
      starT = t;
    } else if (starG != std::string_view::npos) {
      g = starG + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  return g == glob.size();
}

namespace {

using tools::prom::Head;
using tools::prom::Line;

std::string StationLabel(const std::string& code) {
  return "station=\"" + EscapeLabel(code) + "\"";
}

}  // namespace

std::string MetricsText(Board& board, const MetricsFilter& values) {
  const Ms now = board.Now();
  std::vector<StationMetric> stations;
  std::vector<MetricValue> held;
  Counts counts;
  size_t expected = 0;
  Link link = Link::kOff;
  ModelCounters mc;
  board.Update([&](Model& m) {
    m.Tick(now);
    stations = m.StationMetrics(now);
    expected = m.expectedCount();
    if (values.enabled()) {
      held = m.HeldValues([&](std::string_view name) { return values.Pass(name); });
    }
    counts = m.counts();
    link = m.link();
    mc = m.counters();
  });
  const Counters& c = board.counters;
  std::string out;
  out.reserve(256 + stations.size() * 200);

  Head(out, "vesktx_station_state", "gauge",
       "Station state: 1 on the series of its current state (fresh, late, silent, unknown).");
  for (const StationMetric& s : stations) {
    Line(out, "vesktx_station_state",
         StationLabel(s.code) + ",state=\"" + StateName(s.state) + "\"", 1);
  }
  Head(out, "vesktx_station_seconds_since_cycle", "gauge",
       "Seconds since the station's last cycle (absent when none was seen).");
  for (const StationMetric& s : stations) {
    if (s.last) {
      Line(out, "vesktx_station_seconds_since_cycle", StationLabel(s.code),
           static_cast<double>(now - *s.last) / 1000.0);
    }
  }
  Head(out, "vesktx_station_clock_skew_seconds", "gauge",
       "The station's clock minus the board's: its record's now against the arrival of its "
       "cycle (stations whose records the board reads: UDP ones, and Redis ones while watched; "
       "now has whole seconds).");
  for (const StationMetric& s : stations) {
    if (s.clockSkew) {
      Line(out, "vesktx_station_clock_skew_seconds", StationLabel(s.code),
           static_cast<double>(*s.clockSkew) / 1000.0);
    }
  }
  Head(out, "vesktx_station_errors", "gauge", "Error entries of the station's last cycle.");
  for (const StationMetric& s : stations) {
    Line(out, "vesktx_station_errors", StationLabel(s.code), static_cast<double>(s.errors));
  }
  if (values.enabled()) {
    Head(out, "vesktx_station_value", "gauge",
         "Numeric values of the records the board holds (watched stations), by value name.");
    for (const MetricValue& v : held) {
      // The text format is UTF-8: one name of other bytes would void the whole scrape.
      if (!ValidUtf8(v.name)) {
        ++board.counters.metricNamesSkipped;
        continue;
      }
      Line(out, "vesktx_station_value",
           StationLabel(v.code) + ",name=\"" + EscapeLabel(v.name) + "\"",
           static_cast<double>(v.value));
    }
  }

  Head(out, "vesktx_stations", "gauge", "Stations the board lists, by state.");
  const std::pair<const char*, size_t> byState[] = {{"fresh", counts.fresh},
                                                    {"late", counts.late},
                                                    {"silent", counts.silent},
                                                    {"unknown", counts.unknown}};
  for (const auto& [state, n] : byState) {
    Line(out, "vesktx_stations", std::string("state=\"") + state + "\"", static_cast<double>(n));
  }
  Head(out, "vesktx_board_expected_stations", "gauge",
       "Stations of the expected-codes file (--expected; 0: none, so a station dead when the "
       "board starts is never listed).");
  Line(out, "vesktx_board_expected_stations", "", static_cast<double>(expected));
  Head(out, "vesktx_board_redis_up", "gauge",
       "1 while the subscription to the stations' notifications is in place (absent without "
       "Redis).");
  if (link != Link::kOff) Line(out, "vesktx_board_redis_up", "", link == Link::kUp ? 1 : 0);

  Head(out, "vesktx_board_messages_total", "counter", "Messages taken, by source.");
  Line(out, "vesktx_board_messages_total", "source=\"redis_rtd\"",
       static_cast<double>(c.rtdMessages.load()));
  Line(out, "vesktx_board_messages_total", "source=\"redis_err\"",
       static_cast<double>(c.errMessages.load()));
  Line(out, "vesktx_board_messages_total", "source=\"udp\"",
       static_cast<double>(c.datagrams.load()));
  Head(out, "vesktx_board_redis_reconnects_total", "counter",
       "Times the subscription was put in place again after it was lost.");
  const uint64_t connects = c.redisConnects.load();
  Line(out, "vesktx_board_redis_reconnects_total", "",
       static_cast<double>(connects > 0 ? connects - 1 : 0));
  Head(out, "vesktx_board_redis_reads_total", "counter",
       "Value reads of watched stations (one per station and cycle).");
  Line(out, "vesktx_board_redis_reads_total", "", static_cast<double>(c.redisReads.load()));
  Head(out, "vesktx_board_redis_read_errors_total", "counter", "Value reads that failed.");
  Line(out, "vesktx_board_redis_read_errors_total", "",
       static_cast<double>(c.redisReadErrors.load()));
  Head(out, "vesktx_board_redis_commands_total", "counter",
       "Redis commands sent for value reads (SCAN, MGET, HGETALL).");
  Line(out, "vesktx_board_redis_commands_total", "", static_cast<double>(c.redisCommands.load()));
  Head(out, "vesktx_board_open_pages", "gauge", "Live pages (event streams) open now.");
  Line(out, "vesktx_board_open_pages", "", c.openPages.load());
  Head(out, "vesktx_board_refused_pages_total", "counter",
       "Event streams refused because the open-page limit was reached.");
  Line(out, "vesktx_board_refused_pages_total", "", static_cast<double>(c.refusedPages.load()));

  Head(out, "vesktx_board_http_connections", "gauge", "Client connections open now.");
  Line(out, "vesktx_board_http_connections", "", static_cast<double>(c.http.connections.load()));
  Head(out, "vesktx_board_http_refused_total", "counter",
       "Client connections refused or ended before their answer, by reason.");
  for (size_t r = 0; r < kHttpRefusalCount; ++r) {
    Line(out, "vesktx_board_http_refused_total",
         std::string("reason=\"") + HttpRefusalName(static_cast<HttpRefusal>(r)) + "\"",
         static_cast<double>(c.http.refused[r].load()));
  }

  Head(out, "vesktx_board_refused_datagrams_total", "counter", "Datagrams refused, by reason.");
  for (int r = 1; r < kRefusalCount; ++r) {
    Line(out, "vesktx_board_refused_datagrams_total",
         std::string("reason=\"") + RefusalName(static_cast<Refusal>(r)) + "\"",
         static_cast<double>(c.refusedDatagrams[static_cast<size_t>(r)].load()));
  }
  Head(out, "vesktx_board_refused_total", "counter",
       "Input refused or cut to keep memory bounded, by what.");
  const std::pair<const char*, uint64_t> refused[] = {
      {"station_cap", mc.refusedStations},
      {"bad_code", mc.badCodes},
      {"bad_error_message", c.badErrMessages.load()},
      {"oversized_message", c.oversizedMessages.load()},
      {"dropped_value", mc.droppedValues},
      {"truncated_value", mc.truncatedValues},
      {"dropped_error", mc.droppedErrors},
      {"watch_cap", mc.refusedWatches},
      {"station_forgotten", mc.forgottenStations},
      {"metrics_name", c.metricNamesSkipped.load()}};
  for (const auto& [what, n] : refused) {
    Line(out, "vesktx_board_refused_total", std::string("what=\"") + what + "\"",
         static_cast<double>(n));
  }
  Head(out, "vesktx_board_login_failures_total", "counter", "Failed logins.");
  Line(out, "vesktx_board_login_failures_total", "", static_cast<double>(c.loginFailures.load()));
  Head(out, "vesktx_board_login_refused_total", "counter",
       "Sign-ins refused unchecked (429): the client or everyone failed too often.");
  Line(out, "vesktx_board_login_refused_total", "", static_cast<double>(c.loginRefusals.load()));
  return out;
}

}  // namespace board
