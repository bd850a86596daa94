// The board's station model with times given by the test: states and their lower
// bounds, the Redis link, errors per cycle, the live pages' deltas, watching, trends and
// the bounds on what it keeps.
#include "station_model.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

namespace {

using board::Limits;
using board::Model;
using board::Ms;
using board::PageCursor;
using board::State;
using nlohmann::json;

constexpr Ms kStart = 1'800'000'000'000;

std::string StateOf(Model& m, const std::string& code, Ms now) {
  m.Tick(now);
  const json j = json::parse(*m.DetailJson(code, now));
  return j["state"];
}

struct Upped {
  Model m{Limits{}, kStart, true};
  Upped() { m.OnRedisLink(true, kStart); }
};

TEST(BoardModel, RedisStationFreshThenLateThenSilent) {
  Upped u;
  ASSERT_TRUE(u.m.OnNotification("1001", kStart + 1000));
  const Ms t = kStart + 1000;
  struct Case {
    Ms after;
    const char* state;
  } cases[] = {{0, "fresh"},   {6999, "fresh"},   {7000, "late"},
               {9999, "late"}, {10000, "silent"}, {3'600'000, "silent"}};
  for (const Case& c : cases) EXPECT_EQ(StateOf(u.m, "1001", t + c.after), c.state) << c.after;
}

TEST(BoardModel, LinkDownMakesRedisStationsUnknownNeverSilent) {
  Upped u;
  u.m.OnNotification("1001", kStart + 1000);
  u.m.OnRedisLink(false, kStart + 2000);
  EXPECT_EQ(StateOf(u.m, "1001", kStart + 2000), "unknown");
  EXPECT_EQ(StateOf(u.m, "1001", kStart + 600'000), "unknown");
  u.m.Tick(kStart + 600'000);
  EXPECT_EQ(u.m.counts().unknown, 1u);
  EXPECT_EQ(json::parse(u.m.StationsJson(kStart + 600'000))["redis"], "down");
}

// After the link comes back, a station without a notification since is unknown for the
// first 10 s, then silent; one with a notification since is fresh at once.
TEST(BoardModel, SettlingAfterReconnect) {
  Upped u;
  u.m.OnNotification("quiet", kStart + 1000);
  u.m.OnNotification("busy", kStart + 1000);
  u.m.OnRedisLink(false, kStart + 2000);
  const Ms up = kStart + 60'000;
  u.m.OnRedisLink(true, up);
  u.m.OnNotification("busy", up + 500);
  EXPECT_EQ(StateOf(u.m, "quiet", up + 9999), "unknown");
  EXPECT_EQ(StateOf(u.m, "busy", up + 600), "fresh");
  EXPECT_EQ(StateOf(u.m, "quiet", up + 10000), "silent");
}

TEST(BoardModel, ExpectedStationUnknownFirstTenSecondsThenSilent) {
  Model m(Limits{}, kStart, false);
  ASSERT_TRUE(m.AddExpected("9009", kStart));
  EXPECT_EQ(StateOf(m, "9009", kStart + 9999), "unknown");
  EXPECT_EQ(StateOf(m, "9009", kStart + 10000), "silent");
  EXPECT_EQ(json::parse(*m.DetailJson("9009", kStart))["source"], "expected");
  EXPECT_EQ(json::parse(m.StationsJson(kStart))["redis"], "off");
}

// Only an advancing `now` counts as a cycle: a station whose cycles stall keeps sending
// the same record every 5 s and goes late and silent all the same.
TEST(BoardModel, UdpStationCountsOnlyAdvancingNow) {
  Model m(Limits{}, kStart, false);
  m.OnDatagram("2002", "2026-12-15 19:40:00", {}, kStart + 1000);
  for (Ms t = kStart + 6000; t <= kStart + 16000; t += 5000) {
    m.OnDatagram("2002", "2026-12-15 19:40:00", {}, t);
  }
  EXPECT_EQ(StateOf(m, "2002", kStart + 8000), "late");
  EXPECT_EQ(StateOf(m, "2002", kStart + 16000), "silent");
  m.OnDatagram("2002", "2026-12-15 19:40:20", {}, kStart + 21000);
  EXPECT_EQ(StateOf(m, "2002", kStart + 21000), "fresh");
  EXPECT_EQ(json::parse(*m.DetailJson("2002", kStart))["source"], "udp");
}

TEST(BoardModel, BothSources) {
  Upped u;
  u.m.OnNotification("3003", kStart + 100);
  u.m.OnDatagram("3003", "2026-12-15 19:40:00", {}, kStart + 200);
  EXPECT_EQ(json::parse(*u.m.DetailJson("3003", kStart + 300))["source"], "both");
}

// A cycle's errors are the error message between its notification and the next one.
TEST(BoardModel, ErrorsBelongToTheirCycle) {
  Upped u;
  u.m.OnNotification("1001", kStart + 100);
  u.m.OnErrors("1001", {{"tx70", "超时"}}, kStart + 101);
  json j = json::parse(*u.m.DetailJson("1001", kStart + 200));
  EXPECT_EQ(j["errors"], json({{"tx70", "超时"}}));
  u.m.OnNotification("1001", kStart + 5100);
  j = json::parse(*u.m.DetailJson("1001", kStart + 5200));
  EXPECT_EQ(j["errors"], json::object());
  // An error message for a station never notified is no cycle's.
  u.m.OnErrors("7777", {{"tx70", "x"}}, kStart + 5300);
  EXPECT_FALSE(u.m.HasStation("7777"));
}

TEST(BoardModel, PageGetsFullEventThenOnlyChanges) {
  Upped u;
  u.m.OnNotification("a", kStart + 100);
  u.m.OnNotification("b", kStart + 100);
  u.m.Tick(kStart + 200);
  PageCursor page;
  json e = json::parse(*u.m.NextEvent(page, kStart + 200));
  EXPECT_TRUE(e["full"]);
  EXPECT_EQ(e["stations"].size(), 2u);
  EXPECT_FALSE(u.m.NextEvent(page, kStart + 1200).has_value());  // nothing changed
  u.m.OnNotification("b", kStart + 5100);
  e = json::parse(*u.m.NextEvent(page, kStart + 5200));
  EXPECT_FALSE(e["full"]);
  ASSERT_EQ(e["stations"].size(), 1u);
  EXPECT_EQ(e["stations"][0]["code"], "b");
  u.m.Tick(kStart + 7100);  // a goes late: a change by time alone
  e = json::parse(*u.m.NextEvent(page, kStart + 7200));
  ASSERT_EQ(e["stations"].size(), 1u);
  EXPECT_EQ(e["stations"][0]["state"], "late");
  EXPECT_EQ(e["counts"]["late"], 1);
}

TEST(BoardModel, WatchedPageGetsTheDetailWhenItChanges) {
  Model m(Limits{}, kStart, false);
  m.OnDatagram("2002", "t0", {}, kStart);
  ASSERT_TRUE(m.Watch("2002", kStart));
  PageCursor page{"2002"};
  json e = json::parse(*m.NextEvent(page, kStart + 10));
  EXPECT_EQ(e["station"]["record"], nullptr);
  m.OnDatagram("2002", "t1", {{"t1", {true, 5, "", false}}, {"now", {false, 0, "t1", false}}},
               kStart + 5000);
  e = json::parse(*m.NextEvent(page, kStart + 5010));
  EXPECT_EQ(e["station"]["record"]["values"], json({{"t1", 5}, {"now", "t1"}}));
  EXPECT_EQ(e["station"]["trend"]["t1"].size(), 1u);
  EXPECT_FALSE(m.NextEvent(page, kStart + 6010).has_value());
}

// Values are read no sooner than 2.5 s after the notification, once per cycle, and only
// for watched stations.
TEST(BoardModel, ReadsAreDueHalfAPeriodAfterTheNotification) {
  Upped u;
  u.m.OnNotification("1001", kStart + 1000);
  EXPECT_TRUE(u.m.DueReads(kStart + 5000, board::kWatchTime).empty());  // not watched
  ASSERT_TRUE(u.m.Watch("1001", kStart + 1100));
  EXPECT_TRUE(u.m.DueReads(kStart + 3499, board::kWatchTime).empty());
  auto due = u.m.DueReads(kStart + 3500, board::kWatchTime);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].cycle, kStart + 1000);
  EXPECT_TRUE(due[0].rescan);
  u.m.MarkScanned("1001", kStart + 3500);
  u.m.OnValuesRead("1001", kStart + 1000, {}, board::ErrorMap{}, kStart + 3600);
  EXPECT_TRUE(u.m.DueReads(kStart + 4000, board::kWatchTime).empty());
  u.m.OnNotification("1001", kStart + 6000);
  due = u.m.DueReads(kStart + 8500, board::kWatchTime);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_FALSE(due[0].rescan);
  // Watching ends 60 s after the last request: no more reads, the record is let go.
  u.m.OnNotification("1001", kStart + 70000);
  u.m.Tick(kStart + 72600);
  EXPECT_TRUE(u.m.DueReads(kStart + 72600, board::kWatchTime).empty());
  EXPECT_EQ(u.m.HeldRecordCount(), 0u);
}

// Notifications closer together than half a period do not put the read off for ever.
TEST(BoardModel, FastNotificationsDoNotPostponeTheRead) {
  Upped u;
  ASSERT_TRUE(u.m.OnNotification("1001", kStart));
  ASSERT_TRUE(u.m.Watch("1001", kStart));
  u.m.DueReads(kStart + 2500, board::kWatchTime);  // the first read
  for (Ms t = kStart + 3000; t <= kStart + 5000; t += 1000) u.m.OnNotification("1001", t);
  EXPECT_TRUE(u.m.DueReads(kStart + 5499, board::kWatchTime).empty());
  const auto due = u.m.DueReads(kStart + 5500, board::kWatchTime);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].cycle, kStart + 5000);
}

// The error hash counts as the cycle's errors when no error message came for it (a
// station that does not publish them).
TEST(BoardModel, ErrorHashStandsInForAMissingMessage) {
  Upped u;
  u.m.OnNotification("1001", kStart);
  u.m.Watch("1001", kStart);
  u.m.OnValuesRead("1001", kStart, {}, board::ErrorMap{{"tx_open", "串口连接失败"}}, kStart + 2600);
  EXPECT_EQ(json::parse(*u.m.DetailJson("1001", kStart + 2700))["errors"],
            json({{"tx_open", "串口连接失败"}}));
}

TEST(BoardModel, StationCapRefusesNewCodes) {
  Limits l;
  l.maxStations = 1000;
  Model m(l, kStart, true);
  m.OnRedisLink(true, kStart);
  for (int i = 0; i < 100'000; ++i) m.OnNotification(std::to_string(i), kStart + 1);
  EXPECT_EQ(m.stationCount(), 1000u);
  EXPECT_EQ(m.counters().refusedStations, 99'000u);
  // Known codes still count.
  EXPECT_TRUE(m.OnNotification("0", kStart + 5000));
}

// At the cap, a new code takes the place of the station silent longest that is not
// expected; pages learn of it in "removed". Only while every other station is still
// live (a flood within the last 10 s) is a new code refused.
TEST(BoardModel, StationCapForgetsTheStationSilentLongest) {
  Limits l;
  l.maxStations = 4;
  Model m(l, kStart, true);
  m.OnRedisLink(true, kStart);
  ASSERT_TRUE(m.AddExpected("E", kStart));
  m.OnNotification("old", kStart + 100);
  m.OnNotification("older", kStart + 50);
  m.OnNotification("live", kStart + 100);
  PageCursor page;
  m.Tick(kStart + 200);
  m.NextEvent(page, kStart + 200);
  EXPECT_FALSE(m.OnNotification("new", kStart + 5000));  // all live: refused
  EXPECT_EQ(m.counters().refusedStations, 1u);
  m.OnNotification("live", kStart + 12000);
  ASSERT_TRUE(m.OnNotification("new", kStart + 12000));
  EXPECT_FALSE(m.HasStation("older"));
  EXPECT_TRUE(m.HasStation("old"));
  EXPECT_TRUE(m.HasStation("E"));
  ASSERT_TRUE(m.OnNotification("newer", kStart + 12000));
  EXPECT_FALSE(m.HasStation("old"));
  EXPECT_TRUE(m.HasStation("E"));  // expected: never forgotten, however long silent
  EXPECT_EQ(m.counters().forgottenStations, 2u);
  EXPECT_FALSE(m.OnNotification("newest", kStart + 12000));  // the rest are live or expected
  m.Tick(kStart + 12100);
  const json e = json::parse(*m.NextEvent(page, kStart + 12100));
  EXPECT_FALSE(e["full"]);
  EXPECT_EQ(e["removed"], json({"old", "older"}));
  std::set<std::string> listed;
  for (const json& st : e["stations"]) listed.insert(st["code"]);
  EXPECT_TRUE(listed.count("new") && listed.count("newer"));
  EXPECT_EQ(json::parse(m.StationsJson(kStart + 12100))["stations"].size(), 4u);
}

// States and ages come from the monotonic times given; the wall clock only labels them.
// A step of it moves every label at once and sends every station to the pages again.
TEST(BoardModel, WallClockStepMovesLabelsOnly) {
  Upped u;
  u.m.SetWallOffset(1000);
  u.m.OnNotification("a", kStart + 100);
  u.m.Tick(kStart + 200);
  PageCursor page;
  u.m.NextEvent(page, kStart + 200);
  json d = json::parse(*u.m.DetailJson("a", kStart + 200));
  EXPECT_EQ(d["last"], kStart + 1100);
  EXPECT_EQ(d["time"], kStart + 1200);
  u.m.SetWallOffset(1000 - 3600000);  // the wall clock went back an hour
  u.m.Tick(kStart + 300);
  d = json::parse(*u.m.DetailJson("a", kStart + 300));
  EXPECT_EQ(d["state"], "fresh");
  EXPECT_EQ(d["last"], kStart + 1100 - 3600000);
  EXPECT_EQ(d["time"].get<Ms>() - d["last"].get<Ms>(), 200);
  const json e = json::parse(*u.m.NextEvent(page, kStart + 300));
  ASSERT_EQ(e["stations"].size(), 1u);
  EXPECT_EQ(e["stations"][0]["last"], kStart + 1100 - 3600000);
  u.m.SetWallOffset(1000 - 3600000 + 20);  // a slew: no new event
  EXPECT_FALSE(u.m.NextEvent(page, kStart + 400).has_value());
  EXPECT_EQ(StateOf(u.m, "a", kStart + 10100), "silent");
}

// A cycle's time is taken once, when it arrives. The wall clock's offset to the
// monotonic one is read again at every request and differs by a millisecond between two
// reads (the two clocks are read one after the other): a datagram that repeats the same
// `now` is the same cycle, and its `last` must not move with that.
TEST(BoardModel, CycleTimeIsTakenOnceNotAtEveryRead) {
  Model m(Limits{}, kStart, false);
  m.SetWallOffset(5000);
  ASSERT_TRUE(m.OnDatagram("u", "2026-12-15 19:40:00", {}, kStart + 100));
  m.Tick(kStart + 200);
  const json first = json::parse(*m.DetailJson("u", kStart + 200));
  EXPECT_EQ(first["last"], kStart + 5100);
  for (const Ms slew : {1, -1, 500, -400}) {  // each less than a second from the one before
    m.SetWallOffset(5000 + slew);
    m.OnDatagram("u", "2026-12-15 19:40:00", {}, kStart + 1100);  // the same cycle again
    m.Tick(kStart + 1200);
    EXPECT_EQ(json::parse(*m.DetailJson("u", kStart + 1200))["last"], kStart + 5100) << slew;
    const json list = json::parse(m.StationsJson(kStart + 1200));
    EXPECT_EQ(list["stations"][0]["last"], kStart + 5100) << slew;
  }
  // The next cycle is labelled with the offset of its own moment.
  m.SetWallOffset(5003);
  m.OnDatagram("u", "2026-12-15 19:40:05", {}, kStart + 5100);
  EXPECT_EQ(json::parse(*m.DetailJson("u", kStart + 5200))["last"], kStart + 10103);
}

// The station's clock against the board's: its record's `now` (local time, whole seconds)
// minus the wall time its cycle arrived, from a datagram and from a watched Redis
// station's record. Exported for a minute after the last measurement (a Redis station's
// records are read only while watched).
TEST(BoardModel, ClockSkewOfTheRecordsNow) {
  const auto localText = [](Ms wallMs) {
    const std::time_t t = static_cast<std::time_t>(wallMs / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(text);
  };
  Upped u;
  const Ms offset = 1'000'000;  // wall = monotonic + offset
  u.m.SetWallOffset(offset);
  const Ms arrival = kStart + 2000;  // monotonic; whole seconds on the wall clock too
  struct Case {
    const char* code;
    std::string now;
    std::optional<Ms> skew;
  } cases[] = {
      {"slow", localText(arrival + offset - 600'000), -600'000},
      {"right", localText(arrival + offset), 0},
      {"ahead", localText(arrival + offset + 25'000), 25'000},
      {"garbled", "19:40", std::nullopt},
      {"month13", "2026-13-15 19:40:00", std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(u.m.OnDatagram(c.code, c.now, {}, arrival));
    const json d = json::parse(*u.m.DetailJson(c.code, arrival));
    if (c.skew) {
      EXPECT_EQ(d["clock_skew"], *c.skew) << c.code;
    } else {
      EXPECT_TRUE(d["clock_skew"].is_null()) << c.code;
    }
  }
  // A watched Redis station: the `now` of the record read for its latest notification.
  u.m.OnNotification("r", arrival);
  ASSERT_TRUE(u.m.Watch("r", arrival));
  board::Values values;
  values["now"] = board::BoardValue{false, 0, localText(arrival + offset - 45'000), false};
  u.m.OnValuesRead("r", arrival, values, std::nullopt, arrival + 2500);
  EXPECT_EQ(json::parse(*u.m.DetailJson("r", arrival + 2500))["clock_skew"], -45'000);

  const auto exported = [&](Ms now) {
    std::map<std::string, Ms> out;
    for (const board::StationMetric& s : u.m.StationMetrics(now)) {
      if (s.clockSkew) out[s.code] = *s.clockSkew;
    }
    return out;
  };
  EXPECT_EQ(exported(arrival + 59'000),
            (std::map<std::string, Ms>{
                {"ahead", 25'000}, {"r", -45'000}, {"right", 0}, {"slow", -600'000}}));
  EXPECT_TRUE(exported(arrival + 62'500).empty());
}

TEST(BoardModel, ExpectedStationsAreCountedOnce) {
  Model m(Limits{}, kStart, false);
  EXPECT_EQ(m.expectedCount(), 0u);
  m.OnDatagram("seen", "t", {}, kStart);
  for (const char* code : {"a", "b", "a", "seen"}) m.AddExpected(code, kStart);
  EXPECT_EQ(m.expectedCount(), 3u);
}

TEST(BoardModel, CodesOfBadFormAreRefused) {
  Model m(Limits{}, kStart, false);
  for (const std::string& code : {std::string(), std::string(65, 'x'), std::string("\xff"),
                                  std::string("a\nb"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(m.OnDatagram(code, "t", {}, kStart)) << code;
  }
  EXPECT_EQ(m.counters().badCodes, 5u);
  EXPECT_TRUE(m.OnDatagram("站点<1>", "t", {}, kStart));
}

TEST(BoardModel, RecordBoundsCutAndDrop) {
  Limits l;
  l.maxValues = 3;
  Model m(l, kStart, false);
  m.OnDatagram("s", "t0", {}, kStart);
  m.Watch("s", kStart);
  board::Values v;
  std::string big(10'000, 'x');
  big.append("温度");
  v["big"] = board::BoardValue{false, 0, big, false};
  v["n1"] = board::BoardValue{true, 1, "", false};
  v["n2"] = board::BoardValue{true, 2, "", false};
  v["n3"] = board::BoardValue{true, 3, "", false};
  v[std::string(200, 'k')] = board::BoardValue{true, 4, "", false};
  m.OnDatagram("s", "t1", std::move(v), kStart + 5000);
  const json rec = json::parse(*m.DetailJson("s", kStart + 5000))["record"]["values"];
  EXPECT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec["big"].get<std::string>().size(), l.maxValueBytes);
  EXPECT_GE(m.counters().droppedValues, 2u);
  EXPECT_EQ(m.counters().truncatedValues, 1u);
}

TEST(BoardModel, TrendIsARingOfBoundedLength) {
  Limits l;
  l.trendPoints = 4;
  Model m(l, kStart, false);
  m.OnDatagram("s", "t", {}, kStart);
  m.Watch("s", kStart);
  for (int i = 1; i <= 6; ++i) {
    m.OnDatagram("s", std::to_string(i), {{"v", {true, i, "", false}}}, kStart + i * 5000);
  }
  const json trend = json::parse(*m.DetailJson("s", kStart + 40000))["trend"]["v"];
  ASSERT_EQ(trend.size(), 4u);
  EXPECT_EQ(trend[0][1], 3);  // oldest first
  EXPECT_EQ(trend[3][1], 6);
  EXPECT_LT(trend[0][0].get<Ms>(), trend[3][0].get<Ms>());
}

TEST(BoardModel, TrendsKeptForTheMostRecentStationsOnly) {
  Limits l;
  l.trendStations = 2;
  Model m(l, kStart, false);
  for (const char* code : {"a", "b", "c"}) {
    m.OnDatagram(code, "t0", {}, kStart);
    m.Watch(code, kStart);
    m.OnDatagram(code, "t1", {{"v", {true, 1, "", false}}}, kStart + 1000);
  }
  EXPECT_EQ(json::parse(*m.DetailJson("a", kStart + 2000))["trend"], json::object());
  EXPECT_EQ(json::parse(*m.DetailJson("c", kStart + 2000))["trend"]["v"].size(), 1u);
}

TEST(BoardModel, WatchCap) {
  Limits l;
  l.maxWatched = 2;
  Model m(l, kStart, false);
  for (const char* code : {"a", "b", "c"}) m.OnDatagram(code, "t", {}, kStart);
  EXPECT_TRUE(m.Watch("a", kStart));
  EXPECT_TRUE(m.Watch("b", kStart));
  EXPECT_FALSE(m.Watch("c", kStart));
  EXPECT_TRUE(m.Watch("a", kStart + 1));  // renewing is no new watch
  EXPECT_TRUE(m.Watch("c", kStart + board::kWatchTime + 1));
  EXPECT_FALSE(m.Watch("nope", kStart));
}

// Station texts are JSON-escaped the station's way, markup characters included.
TEST(BoardModel, HostileTextsStayText) {
  Model m(Limits{}, kStart, false);
  const std::string code = "<img src=x onerror=alert(1)>";
  m.OnDatagram(code, "t", {}, kStart);
  const std::string out = m.StationsJson(kStart);
  EXPECT_EQ(out.find('<'), std::string::npos);
  EXPECT_EQ(json::parse(out)["stations"][0]["code"], code);
}

}  // namespace
