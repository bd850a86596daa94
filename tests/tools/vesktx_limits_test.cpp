// vesktx-limits: the limits file's reader (good files, every reason a file is refused
// for, with its line), the series it serves, and the watcher that takes a changed file
// or refuses it while the last good limits stay in force.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "limits_file.h"
#include "limits_metrics.h"
#include "limits_watch.h"

namespace {

using limits::Kind;

TEST(LimitsFile, ReadsEveryKindDefaultsOverridesAndComments) {
  const std::string text =
      "\xEF\xBB\xBF# return temperature\r\n"
      "high        th2       70\r\n"
      "high        th2       75      1001  St-\xE5\x8C\x97\xE4\xBA\xAC  # two stations\n"
      "\n"
      "   low   p2   +2.5\n"
      "diff_below  tg1 th1   5e0\n"
      "frozen      th1       0\n"
      "low         t_out     -20.5\n";
  const limits::ParseResult r = limits::Parse(text);
  ASSERT_FALSE(r.refusal) << r.refusal->line << ": " << r.refusal->reason;
  struct Want {
    Kind kind;
    const char* name;
    const char* minus;
    const char* station;
    double value;
    int line;
  };
  // One line with several stations yields one limit per station, in the listed order, all carrying
  // that line's number. A fleet-wide entry has an empty station.
  const std::vector<Want> want = {
      {Kind::kHigh, "th2", "", "", 70, 2},
      {Kind::kHigh, "th2", "", "1001", 75, 3},
      {Kind::kHigh, "th2", "", "St-\xE5\x8C\x97\xE4\xBA\xAC", 75, 3},
      {Kind::kLow, "p2", "", "", 2.5, 5},
      {Kind::kDiffBelow, "tg1", "th1", "", 5, 6},
      {Kind::kFrozen, "th1", "", "", 0, 7},
      {Kind::kLow, "t_out", "", "", -20.5, 8},
  };
  ASSERT_EQ(r.limits.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.limits[i].kind, want[i].kind);
    EXPECT_EQ(r.limits[i].name, want[i].name);
    EXPECT_EQ(r.limits[i].minus, want[i].minus);
    EXPECT_EQ(r.limits[i].station, want[i].station);
    EXPECT_EQ(r.limits[i].value, want[i].value);
    EXPECT_EQ(r.limits[i].line, want[i].line);
  }
  // An empty file and a file of only comments and blanks both parse to no limits and no refusal.
  EXPECT_TRUE(limits::Parse("").limits.empty());
  EXPECT_FALSE(limits::Parse("# nothing yet\n\n").refusal);
}

TEST(LimitsFile, RefusesAWrongFileWithItsLineAndReason) {
  struct Case {
    std::string text;
    int line;
    std::string reason;
  };
  // Each is one byte over its bound: 64 for a station code and 128 for a value name.
  const std::string longStation(65, 's');
  const std::string longName(129, 'n');
  // Each reason is matched as a substring, so a case may give only the telling part of the
  // message.
  const std::vector<Case> cases = {
      {"high th2 70\nhgh th2 70\n", 2, "unknown kind 'hgh' (high, low, diff_below or frozen)"},
      {"high th2\n", 1, "too few fields: expected KIND NAME LIMIT [STATION ...]"},
      {"high th2 7O\n", 1, "the limit '7O' is not a number"},
      {"high th2 nan\n", 1, "the limit 'nan' is not a number"},
      {"high th2 inf\n", 1, "the limit 'inf' is not a number"},
      {"high th2 1e999\n", 1, "the limit '1e999' is not a number"},
      {"high th2 70,5\n", 1, "the limit '70,5' is not a number"},
      {"high tg1 th1 5\n", 1,
       "the limit 'th1' is not a number (two value names are for diff_below only)"},
      {"diff_below tg1 5\n", 1, "too few fields"},
      {"diff_below tg1 tg1 5\n", 1, "'tg1' minus itself"},
      {"frozen th1 -0.1\n", 1, "the frozen tolerance -0.1 is below 0"},
      {"high th2 70\n# again\nhigh th2 71\n", 3, "high th2 for the fleet is already set on line 1"},
      {"high th2 70 1001\nhigh th2 71 1002 1001\n", 2,
       "high th2 for station 1001 is already set on line 1"},
      {"diff_below tg1 th1 5\ndiff_below tg1 th2 3 1001\n", 2,
       "tg1 is paired with th1 on line 1: a value is the first of one pair only"},
      {"high th2 60\nlow th2 65\n", 2, "low 65 is not below high 60 of line 1"},
      {"low th2 60\nhigh th2 60\n", 2, "high 60 is not above low 60 of line 1"},
      {"high th2 70\nlow th2 20\nlow th2 75 1001\n", 3,
       "low 75 is not below high 70 of line 1 for station 1001"},
      {"high th2 70 \xFF\n", 1,
       "the station code is a field with control characters or invalid UTF-8"},
      {"high th\x01 70\n", 1, "the value name is a field with control characters or invalid UTF-8"},
      {"high th2 70 \xED\xA0\x80\n", 1,
       "the station code is a field with control characters or invalid UTF-8"},
      {"high th2 70 " + longStation + "\n", 1, "is longer than 64 bytes"},
      {"high " + longName + " 70\n", 1, "is longer than 128 bytes"},
      {std::string(limits::kMaxFileBytes + 1, '#'), 0, "the file is larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    const limits::ParseResult r = limits::Parse(c.text);
    ASSERT_TRUE(r.refusal);
    EXPECT_EQ(r.refusal->line, c.line);
    EXPECT_NE(r.refusal->reason.find(c.reason), std::string::npos) << r.refusal->reason;
    // A refusal drops every limit, including those from lines before the faulty one.
    EXPECT_TRUE(r.limits.empty());
  }
}

TEST(LimitsFile, RefusesMoreLimitsThanItsBound) {
  std::string text = "high th2 70";
  // Adding kMaxLimits + 1 station codes makes one line alone expand past the bound. The refusal is
  // then charged to that line.
  for (size_t i = 0; i <= limits::kMaxLimits; ++i) text += " s" + std::to_string(i);
  const limits::ParseResult r = limits::Parse(text + "\n");
  ASSERT_TRUE(r.refusal);
  EXPECT_EQ(r.refusal->line, 1);
  EXPECT_EQ(r.refusal->reason, "more than 100000 limits");
}

TEST(LimitsMetrics, ServesEveryLimitWithItsLabelsAndTheFileState) {
  limits::State state;
  // The quote and backslash in the station code check that label values are escaped as metrics
  // text needs.
  state.inForce = limits::Parse(
                      "high th2 70\n"
                      "high th2 75 a\"b\\c\n"
                      "diff_below tg1 th1 2.5\n")
                      .limits;
  // A fractional time checks that the timestamp is rendered with three decimals.
  state.loadedUnixSeconds = 1797000000.25;
  state.reloads = 2;
  state.refusals = 3;
  const std::string text = limits::RenderMetrics(state);
  // Labels come in a fixed order (kind, name, then station or minus, then limit). Station and
  // minus appear only when set, and in_force counts limits after station expansion.
  for (const char* line : {
           "vesktx_limit{kind=\"high\",name=\"th2\",limit=\"70\"} 70\n",
           "vesktx_limit{kind=\"high\",name=\"th2\",station=\"a\\\"b\\\\c\",limit=\"75\"} 75\n",
           "vesktx_limit{kind=\"diff_below\",name=\"tg1\",minus=\"th1\",limit=\"2.5\"} 2.5\n",
           "vesktx_limits_ok 1\n",
           "vesktx_limits_in_force 3\n",
           "vesktx_limits_loaded_timestamp_seconds 1797000000.250\n",
           "vesktx_limits_reloads_total 2\n",
           "vesktx_limits_refused_total 3\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  // While a refusal is held, the ok gauge drops to 0 and carries the refusal's line and reason as
  // labels.
  state.refusal = limits::Refusal{7, "the limit '7O' is not a number"};
  EXPECT_NE(limits::RenderMetrics(state).find(
                "vesktx_limits_ok{line=\"7\",reason=\"the limit '7O' is not a number\"} 0\n"),
            std::string::npos);
}

class LimitsWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name includes the process id, so test processes running at the same time do
    // not share a file.
    dir_ = std::filesystem::temp_directory_path() /
           ("vesktx-limits-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "limits.conf").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Binary mode writes the bytes exactly as given, with no newline translation.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(LimitsWatcherTest, TakesAChangedFileAndKeepsTheLastGoodOneWhenItIsWrong) {
  // The watcher is built before the file exists. The time passed to Poll becomes the load time of
  // a file that is taken.
  limits::Watcher w(path_);
  Write("high th2 70\n");
  // Poll returns true only when a changed file parses cleanly and replaces the limits in force.
  EXPECT_TRUE(w.Poll(100));
  EXPECT_FALSE(w.Poll(101));  // unchanged: not read again
  limits::State s = w.Snapshot();
  ASSERT_EQ(s.inForce.size(), 1u);
  EXPECT_EQ(s.loadedUnixSeconds, 100);

  Write("high th2 70\nlow th2 80\n");
  EXPECT_FALSE(w.Poll(102));
  // refusals stays at 1 after two polls because the unchanged wrong file is not parsed again.
  EXPECT_FALSE(w.Poll(103));  // the same wrong file is refused once
  s = w.Snapshot();
  ASSERT_EQ(s.inForce.size(), 1u);
  EXPECT_EQ(s.inForce[0].value, 70);
  ASSERT_TRUE(s.refusal);
  EXPECT_EQ(s.refusal->line, 2);
  EXPECT_EQ(s.refusals, 1u);
  EXPECT_EQ(s.loadedUnixSeconds, 100);
  EXPECT_NE(w.Metrics().find("vesktx_limits_ok{line=\"2\""), std::string::npos);
  EXPECT_NE(w.Metrics().find("limit=\"70\"} 70"), std::string::npos);

  std::filesystem::remove(path_);  // an editor replacing the file: gone for a moment
  EXPECT_FALSE(w.Poll(104));
  s = w.Snapshot();
  ASSERT_TRUE(s.refusal);
  EXPECT_EQ(s.refusal->line, 0);
  EXPECT_EQ(s.refusal->reason, "cannot read " + path_);
  EXPECT_EQ(s.inForce.size(), 1u);

  Write("high th2 72\nlow th2 20\n");
  EXPECT_TRUE(w.Poll(105));
  s = w.Snapshot();
  EXPECT_FALSE(s.refusal);
  EXPECT_EQ(s.inForce.size(), 2u);
  EXPECT_EQ(s.inForce[0].value, 72);
  // The first load does not count as a reload, so reloads is 1 after the second good file. A good
  // load also clears the held refusal.
  EXPECT_EQ(s.reloads, 1u);
  EXPECT_EQ(s.refusals, 2u);
  EXPECT_EQ(s.loadedUnixSeconds, 105);
  EXPECT_NE(w.Metrics().find("vesktx_limits_ok 1\n"), std::string::npos);
}

// With no good file ever taken, nothing is in force and the load time stays 0.
TEST_F(LimitsWatcherTest, AWrongFileAtStartLeavesNoLimitsInForce) {
  limits::Watcher w(path_);
  Write("high th2 seventy\n");
  EXPECT_FALSE(w.Poll(100));
  const limits::State s = w.Snapshot();
  EXPECT_TRUE(s.inForce.empty());
  ASSERT_TRUE(s.refusal);
  EXPECT_EQ(s.refusal->line, 1);
  EXPECT_EQ(s.loadedUnixSeconds, 0);
}

}  // namespace
