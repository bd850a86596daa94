// What is firing: the board reads Alertmanager's alerts (API v2) every few seconds, so
// that the page shows the alerts of each station, with their start times, and marks the
// ones silenced (or inhibited) in Alertmanager, wherever the silence was set.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "board.h"
#include "http_target.h"

namespace board {

struct Alert {
  std::string station;  // label "station"; empty: a fleet-wide alert
  std::string name;     // label "alertname"
  std::string severity;
  std::string summary, summaryZh;  // annotations "summary" and "summary_zh"
  Ms startsAt = 0;
  bool silenced = false;   // status.silencedBy not empty
  bool inhibited = false;  // status.inhibitedBy not empty (and not silenced)
};

// The name of the rules' always-firing alert: its presence in Alertmanager says the alarm
// chain works. It is not counted or listed among the alarms; /api/alerts says "watchdog".
inline constexpr std::string_view kWatchdogAlert = "Watchdog";

struct AlertBounds {
  size_t maxAlerts = 10000;  // more are counted, not kept
  size_t maxText = 512;      // bytes per label or annotation kept (cut at a character)
};

// An RFC 3339 time ("2026-12-16T03:40:00.123Z", "...+08:00") as ms since the epoch.
std::optional<Ms> ParseRfc3339(std::string_view s);

// The alerts of a GET /api/v2/alerts answer; nothing (and *err) when it is not one.
// *dropped counts the alerts beyond the bound.
std::optional<std::vector<Alert>> ParseAlerts(std::string_view body, const AlertBounds& bounds,
                                              size_t* dropped, std::string* err);

// What the page gets from GET /api/alerts.
struct AlertsView {
  bool configured = false;
  bool up = false;    // the last read succeeded
  Ms checked = 0;     // the last read (0: none yet)
  Ms ok = 0;          // the last successful read (0: none yet)
  std::string error;  // why the last read failed
  std::vector<Alert> alerts;
  size_t dropped = 0;
};
std::string AlertsJson(const AlertsView& v);

class AlertsFeed {
 public:
  AlertsFeed(Board& board, HttpTarget target);
  ~AlertsFeed();
  void Start();
  void Stop();
  // One read of Alertmanager (the feed's thread calls it every kPeriod).
  void ReadOnce();
  std::string Json() const;

  static constexpr std::chrono::milliseconds kPeriod{5000};
  static constexpr std::chrono::milliseconds kConnectTimeout{2000}, kReadTimeout{4000};
  static constexpr size_t kMaxAnswerBytes = 8 * 1024 * 1024;

 private:
  Board& board_;
  const HttpTarget target_;
  mutable std::mutex mu_;
  AlertsView view_;
  std::string json_;  // of view_, made once per read
  std::thread thread_;
};

// GET /api/alerts: the alerts as last read, or {"alertmanager":"off"} without a URL.
void AddAlertRoutes(httplib::Server& server, const AlertsFeed* feed);

}  // namespace board
