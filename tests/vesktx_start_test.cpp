// End to end: the built vesktx, copied under station names into a temp dir with its
// .ini/.ctl, run with real command lines; stdout, stderr and the exit status checked.
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include <csignal>

#include "conf_ini.h"
#include "platform/platform.h"
#include "support/log_capture.h"
#include "support/run_process.h"

namespace {

using testsupport::ProcessResult;
using testsupport::TempDir;
using testsupport::WriteTextFile;

// A port that does not exist, so that no test touches the machine's serial ports.
const char* kGoodConfig =
    "com=/dev/vesktx-no-such-port\njzs=2\njzkg=1,1,1\njzpl=30,40,40\ntimeout=50\n";
// The first line of the running service: start-up got past every check.
const char* kRunningLine = "Start 485...";

// One station: the program copied as dir/<name>, its files next to it.
class Station {
 public:
  explicit Station(const std::string& name = "vesktx-1001")
      : exe_(testsupport::CopyProgram("vesktx", dir_.path(), name)) {}

  const std::string& exe() const { return exe_; }
  std::string ini() const { return exe_ + ".ini"; }
  std::string ctl() const { return exe_ + ".ctl"; }
  std::string operator/(const std::string& name) const { return dir_ / name; }

  ProcessResult Run(const std::vector<std::string>& args = {}) const {
    return testsupport::RunProcess(exe_, args, {.cwd = dir_.path()});
  }
  // Runs the service until it has started its poll cycle, then stops it with SIGTERM.
  ProcessResult RunUntilRunning(const std::vector<std::string>& args = {}) const {
    return testsupport::RunProcess(exe_, args,
                                   {.cwd = dir_.path(), .stopWhenStderrHas = kRunningLine});
  }

 private:
  TempDir dir_;
  std::string exe_;
};

std::vector<std::string> LogMessages(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    out.push_back(testsupport::LogCapture::StripPrefix(line));
  }
  return out;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string Banner(const std::string& code) {
  return "vesktx-v0\\.1\\.0\\.2020-4-9\n\tfzdm:" + code +
         " StartAt: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n";
}

std::string Usage(const std::string& prog) {
  return "Usage of " + prog +
         ":\n  -temp string\n    \t创建ini配置模板文件\n  -v\t查看程序版本号\n";
}

TEST(VesktxStart, VersionShowsBannerAndTitle) {
  Station st;
  for (const auto& args :
       {std::vector<std::string>{"-v"}, std::vector<std::string>{"-v", "-temp", "t.ini"},
        std::vector<std::string>{"--v=true"}}) {
    ProcessResult r = st.Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(Banner("1001") + "\t Ostrana\n"))) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(st / "t.ini"));  // -v wins over -temp
  EXPECT_FALSE(std::filesystem::exists(st.ini()));
}

TEST(VesktxStart, StationCodeFromTheExecutableName) {
  struct Case {
    std::string name, code;
  } cases[] = {
      {"vesktx-1001", "1001"},
      {"a-b-c", "b-c"},
      {"x-", ""},
      {"box-ex.exe", "ex"},
      {"pump.old", platform::HostName()},
      {"-9", platform::HostName()},
  };
  for (const auto& c : cases) {
    ProcessResult r = Station(c.name).Run({"-v"});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(Banner(c.code) + "\t Ostrana\n")))
        << c.name << ": " << r.out;
  }
}

TEST(VesktxStart, RefusedCommandLines) {
  Station st;
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x\n"},
      {{"-temp"}, "flag needs an argument: -temp\n"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error\n"},
      {{"---v"}, "bad flag syntax: ---v\n"},
      {{"-h"}, ""},
      {{"-help"}, ""},
  };
  for (const auto& c : cases) {
    ProcessResult r = st.Run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];  // no banner before a refused command line
    EXPECT_EQ(r.err, c.line + Usage(st.exe())) << c.args[0];
  }
}

TEST(VesktxStart, TemplateOnRequest) {
  Station st;
  ProcessResult r = st.Run({"-temp", "t.ini"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex(Banner("1001")))) << r.out;
  EXPECT_EQ(LogMessages(r.err), std::vector<std::string>{"模板文件创建成功 t.ini"});
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(^\d\d:\d\d:\d\d\.\d{6} conf_ini\.cpp:\d+: )")))
      << r.err;
  EXPECT_EQ(testsupport::ReadTextFile(st / "t.ini"), ConfigTemplate());

  r = st.Run({"--temp=no-such-dir/t.ini"});
  EXPECT_EQ(r.status, 100);
  EXPECT_EQ(LogMessages(r.err), std::vector<std::string>{"创建文件失败 No such file or directory"});
}

TEST(VesktxStart, StartsUpToTheConfigurationLine) {
  Station st;
  WriteTextFile(st.ini(), kGoodConfig);
  // -temp= names no file, and "extra" ends the options before -v: both start normally.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"-temp="},
                           std::vector<std::string>{"extra", "-v"}}) {
    ProcessResult r = st.RunUntilRunning(args);
    EXPECT_EQ(r.signal, SIGTERM) << r.err;  // SIGTERM ends the service at once
    EXPECT_TRUE(std::regex_match(r.out, std::regex(Banner("1001")))) << r.out;
    std::vector<std::string> log = LogMessages(r.err);
    ASSERT_GE(log.size(), 3u) << r.err;
    EXPECT_EQ(log[0], "load  " + st.ini());
    EXPECT_TRUE(log[1].starts_with(
        "Cfg: &{ /dev/vesktx-no-such-port 9600 50 2 [1 1 1] [30 40 40] false 0 [] 0  1u:jzs,"))
        << log[1];
    EXPECT_EQ(log[2], kRunningLine);
  }
  EXPECT_FALSE(std::filesystem::exists(st / "t.ini"));
}

// Ctrl-C ends the service also when whoever started it had SIGINT ignored.
TEST(VesktxStart, SigintEndsTheServiceEvenWhenInheritedIgnored) {
  Station st;
  WriteTextFile(st.ini(), kGoodConfig);
  ProcessResult r = testsupport::RunProcess(
      st.exe(), {},
      {.stopWhenStderrHas = kRunningLine, .stopSignal = SIGINT, .ignoreSigint = true});
  EXPECT_EQ(r.signal, SIGINT) << r.err;
  EXPECT_FALSE(r.timedOut);
}

TEST(VesktxStart, MissingFileThenTemplateFailsTheCheck) {
  Station st;
  ProcessResult r = st.Run();
  EXPECT_EQ(r.status, 100);
  EXPECT_TRUE(std::regex_match(r.out, std::regex(Banner("1001")))) << r.out;
  EXPECT_EQ(
      LogMessages(r.err),
      (std::vector<std::string>{"load  " + st.ini(), "缺少配置文件，创建缺省配置: " + st.ini()}));
  EXPECT_EQ(testsupport::ReadTextFile(st.ini()), ConfigTemplate());

  r = st.Run();
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> log = LogMessages(r.err);
  EXPECT_TRUE(Contains(log, "配置错误：机组数与机组开关数量不符")) << r.err;
  EXPECT_TRUE(Contains(log, "配置错误：机组数与机组频率数量不符")) << r.err;
}

TEST(VesktxStart, OverlayOverridesTheMainFile) {
  Station st;
  WriteTextFile(st.ini(), kGoodConfig);
  WriteTextFile(st.ctl(), "jzpl=0,0,0\n");
  ProcessResult r = st.RunUntilRunning();
  EXPECT_EQ(r.signal, SIGTERM) << r.err;
  EXPECT_NE(r.err.find("Cfg: &{ /dev/vesktx-no-such-port 9600 50 2 [1 1 1] [0 0 0] false"),
            std::string::npos)
      << r.err;
}

TEST(VesktxStart, RefusedConfigurationsEndWithStatus1) {
  struct Case {
    std::string ini, ctl, message;
  } cases[] = {
      {std::string(kGoodConfig) + "timeout=0\n", "",
       "配置错误：串口读超时timeout必须至少为1毫秒: 0"},
      {"[abc\n", "", "unclosed section: [abc"},
      {kGoodConfig, "=x\n", "error creating new key: empty key name"},
  };
  for (const auto& c : cases) {
    Station st;
    WriteTextFile(st.ini(), c.ini);
    if (!c.ctl.empty()) WriteTextFile(st.ctl(), c.ctl);
    ProcessResult r = st.Run();
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_TRUE(r.err.ends_with(c.message + "\n")) << r.err;
  }
  Station st;  // a directory in place of the file: the system's read error
  std::filesystem::create_directory(st.ini());
  ProcessResult r = st.Run();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("配置文件错误: " + st.ini() + " Is a directory\n")) << r.err;
}

TEST(VesktxStart, RedisPasswordNeverShown) {
  Station st;
  WriteTextFile(st.ini(), std::string(kGoodConfig) +
                              "redis=redis://ops:topsecret@127.0.0.1:6379/0\ncode=%(redis)s\n"
                              "[xzgs]\nq=%(redis)s\n[modbus_rtu_read]\nr=%(redis)s\n");
  ProcessResult r = st.RunUntilRunning();
  EXPECT_EQ(r.signal, SIGTERM) << r.err;
  EXPECT_EQ(r.out.find("topsecret"), std::string::npos);
  EXPECT_EQ(r.err.find("topsecret"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Cfg: &{redis://ops:xxxxx@127.0.0.1:6379/0 "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" redis://ops:xxxxx@127.0.0.1:6379/0 1u:jzs,"), std::string::npos) << r.err;
}

// Standard error that nobody reads does not hold up the end: the refusal's lines fill the
// pipe, and the service ends with its status once the log has waited its time for them.
TEST(VesktxStart, UnreadStandardErrorDoesNotHoldUpTheEnd) {
  Station st;
  WriteTextFile(st.ini(), "[" + std::string(300'000, 's') + "\n");  // a line of 64 KiB to log
  const auto start = std::chrono::steady_clock::now();
  ProcessResult r = testsupport::RunProcess(st.exe(), {}, {.cwd = st / "", .stderrUnread = true});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, vlog::kFlushLimit);  // it waited
  EXPECT_LE(r.err.size(), 4096u);                                          // the pipe's one page
  EXPECT_TRUE(r.err.find(": load  " + st.ini() + "\n") < 100) << r.err.substr(0, 200);
}

// The refusal of a configuration line of 300,000 bytes: its log line is cut to 64 KiB of
// message, with the message's whole length.
TEST(VesktxStart, HugeConfigurationLineIsLoggedCut) {
  Station st;
  WriteTextFile(st.ini(), "[" + std::string(300'000, 's') + "\n");
  ProcessResult r = st.Run();
  EXPECT_EQ(r.status, 1);
  const std::string head = "配置文件错误: " + st.ini() + " unclosed section: [";
  const std::string line = head + std::string(vlog::kMaxMessage - head.size(), 's') +
                           "... [cut: " + std::to_string(head.size() + 300'000) + " bytes in all]";
  std::vector<std::string> log = LogMessages(r.err);
  ASSERT_EQ(log.size(), 2u) << r.err.substr(0, 300);
  EXPECT_TRUE(log[1] == line) << log[1].size() << " bytes: " << log[1].substr(0, 100) << "..."
                              << log[1].substr(log[1].size() - std::min<size_t>(60, log[1].size()));
}

// A Redis URL the service cannot use ends it with status 0 after the configuration line,
// the reason on standard output, before the serial link is made.
TEST(VesktxStart, InvalidRedisUrlEndsWithStatus0) {
  struct Case {
    std::string url, reason;
  } cases[] = {
      {"redis://h/a", "invalid redis database number: \"a\""},
      {"redis://h/+-1", "invalid redis database number: \"+-1\""},
      {"redis://h/1/2", "invalid redis URL path: /1/2"},
      {"redis://h/0?x=1", "no options supported"},
      {"http://h", "invalid redis URL scheme: http"},
  };
  for (const auto& c : cases) {
    Station st;
    WriteTextFile(st.ini(), std::string(kGoodConfig) + "redis=" + c.url + "\n");
    ProcessResult r = st.Run();
    EXPECT_EQ(r.status, 0) << c.url;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(Banner("1001") + "RedisErr\\.InvalidUrl: .*\n")))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("RedisErr.InvalidUrl: " + c.reason + "\n")) << r.out;
    EXPECT_NE(r.err.find("Cfg: &{"), std::string::npos);
    EXPECT_EQ(r.err.find(kRunningLine), std::string::npos);
  }
}

}  // namespace
