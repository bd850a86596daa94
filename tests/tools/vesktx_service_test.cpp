// The portable parts of vesktx-service: command line, station code and service name,
// refusal and restart policy, Windows argument quoting, and the size-rotated log on a real
// folder. The Windows service itself is exercised under Wine (scripts/test-windows-service).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "rotating_log.h"
#include "supervise.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each size suffix multiplies by 1024: "64K" gives 64 × 1024 = 65536 bytes. The target is kept
// exactly as given, backslashes included.
TEST(VesktxServiceCommandLine, InstallWithLimits) {
  std::string err;
  auto inv = vsvc::ParseCommandLine(
      {"install", R"(C:\st\vesktx-1001.exe)", "--log-size", "64K", "--log-files", "3"}, &err);
  ASSERT_TRUE(inv) << err;
  EXPECT_EQ(inv->command, vsvc::Command::kInstall);
  EXPECT_EQ(inv->target, R"(C:\st\vesktx-1001.exe)");
  EXPECT_EQ(inv->limits.size, 64u * 1024);
  EXPECT_EQ(inv->limits.files, 3);

  // The status command takes a bare station code. Because it names no limits, the parsed limits
  // still hold the defaults.
  inv = vsvc::ParseCommandLine({"status", "1001"}, &err);
  ASSERT_TRUE(inv) << err;
  EXPECT_EQ(inv->limits.size, 10u * 1024 * 1024);  // defaults: 10 files of 10 MiB
  EXPECT_EQ(inv->limits.files, 10);
  // Both the empty argument list and a lone --help must parse to the help command. The result is
  // dereferenced without a check, so either failing would crash the test rather than fail it.
  EXPECT_EQ(vsvc::ParseCommandLine({}, &err)->command, vsvc::Command::kHelp);
  EXPECT_EQ(vsvc::ParseCommandLine({"--help"}, &err)->command, vsvc::Command::kHelp);
}

TEST(VesktxServiceCommandLine, WrongOnesAreRefusedWithAReason) {
  // The cases are refused for different reasons: an unknown command, a missing target, a second
  // target, an option with no value, a zero or unknown size, a zero or too large file count,
  // limits given to a command other than install, and an option placed before the station code.
  const std::vector<std::vector<std::string>> wrong = {
      {"frobnicate"},
      {"install"},
      {"install", "a-1.exe", "b-2.exe"},
      {"install", "a-1.exe", "--log-size"},
      {"install", "a-1.exe", "--log-size", "0"},
      {"install", "a-1.exe", "--log-size", "12X"},
      {"install", "a-1.exe", "--log-files", "0"},
      {"install", "a-1.exe", "--log-files", "1001"},
      {"stop", "1001", "--log-files", "3"},  // limits belong to install
      {"start", "--force", "1001"},
  };
  for (const auto& args : wrong) {
    std::string err;
    // Every case has at least one argument, so args[0] can name the command in the failure
    // message.
    EXPECT_FALSE(vsvc::ParseCommandLine(args, &err)) << args[0];
    EXPECT_FALSE(err.empty());
  }
}

// Suffix letters are read in either case, as "10M" and "1g" show. A bare suffix, a sign, a
// fraction and a number too large for 64 bits are all refused.
TEST(VesktxServiceCommandLine, Sizes) {
  EXPECT_EQ(vsvc::ParseSize("4096"), 4096u);
  EXPECT_EQ(vsvc::ParseSize("10M"), 10u << 20);
  EXPECT_EQ(vsvc::ParseSize("1g"), 1u << 30);
  // 1024G is 1024 × 2^30 = 2^40 bytes, the largest accepted size; "1025G" is refused below.
  EXPECT_EQ(vsvc::ParseSize("1024G"), 1ull << 40);
  for (const char* bad : {"", "K", "0", "-1", "1.5M", "1025G", "99999999999999999999"}) {
    EXPECT_FALSE(vsvc::ParseSize(bad)) << bad;
  }
}

// The code is whatever follows the first hyphen of the file name once the extension is dropped:
// "a-b-c.exe" gives "b-c". Dots and hyphens in folder names play no part, and non-ASCII characters
// are kept.
TEST(VesktxServiceNames, StationCodeFollowsTheProgramsRule) {
  EXPECT_EQ(vsvc::StationCodeOfPath(R"(C:\st\vesktx-1001.exe)"), "1001");
  EXPECT_EQ(vsvc::StationCodeOfPath("C:/st/a-b-c.exe"), "b-c");
  EXPECT_EQ(vsvc::StationCodeOfPath(R"(D:\x.y\box-ex.exe)"), "ex");
  EXPECT_EQ(vsvc::StationCodeOfPath(R"(C:\st\vesktx-站01.exe)"), "站01");
  // No code in the name (the program would use the host name), or an empty one.
  for (const char* none : {R"(C:\st\vesktx.exe)", R"(C:\st\-9.exe)", R"(C:\st\x-.exe)",
                           R"(C:\a-b\pump.old.exe)", R"(C:\st\v-a b.exe)"}) {
    EXPECT_FALSE(vsvc::StationCodeOfPath(none)) << none;
  }
  // The argument may be a bare code, a service name, a file name or a full path, and all four give
  // the same code. A quote character is refused.
  EXPECT_EQ(vsvc::StationCodeOfArgument("1001"), "1001");
  EXPECT_EQ(vsvc::StationCodeOfArgument("vesktx-1001"), "1001");
  EXPECT_EQ(vsvc::StationCodeOfArgument(R"(C:\st\vesktx-1001.exe)"), "1001");
  EXPECT_EQ(vsvc::StationCodeOfArgument("vesktx-1001.exe"), "1001");
  EXPECT_FALSE(vsvc::StationCodeOfArgument("a\"b"));
  EXPECT_EQ(vsvc::ServiceName("1001"), "vesktx-1001");
  EXPECT_NE(vsvc::DisplayName("1001").find("1001"), std::string::npos);
}

// Only add-station accepts --config. For remove-station the config stays empty and backup defaults
// to true; --no-backup switches it off.
TEST(VesktxServiceCommandLine, AddStationTakesAConfigurationAndLimits) {
  std::string err;
  auto inv = vsvc::ParseCommandLine({"add-station", R"(C:\ProgramData\vesktx\vesktx-1001.exe)",
                                     "--config", R"(D:\prep\1001.ini)", "--log-files", "4"},
                                    &err);
  ASSERT_TRUE(inv) << err;
  EXPECT_EQ(inv->command, vsvc::Command::kAddStation);
  EXPECT_EQ(inv->config, R"(D:\prep\1001.ini)");
  EXPECT_EQ(inv->limits.files, 4);
  inv = vsvc::ParseCommandLine({"remove-station", R"(C:\st\vesktx-1001.exe)"}, &err);
  ASSERT_TRUE(inv) << err;
  EXPECT_EQ(inv->command, vsvc::Command::kRemoveStation);
  EXPECT_TRUE(inv->config.empty());
  EXPECT_TRUE(inv->backup);
  inv = vsvc::ParseCommandLine({"add-station", "x-1.exe", "--no-backup"}, &err);
  ASSERT_TRUE(inv) << err;
  EXPECT_FALSE(inv->backup);
  inv = vsvc::ParseCommandLine({"undo-add-station", R"(C:\st\vesktx-1001.exe)"}, &err);
  ASSERT_TRUE(inv) << err;
  EXPECT_EQ(inv->command, vsvc::Command::kUndoAddStation);
  inv = vsvc::ParseCommandLine({"commit-station", R"(C:\st\vesktx-1001.exe)"}, &err);
  ASSERT_TRUE(inv) << err;
  EXPECT_EQ(inv->command, vsvc::Command::kCommitStation);
  // A missing target, an option that does not belong to the command, and a --config that is absent
  // or empty must each be refused.
  for (const std::vector<std::string>& wrong : std::vector<std::vector<std::string>>{
           {"undo-add-station"},
           {"commit-station", "x-1.exe", "--no-backup"},  // only add-station keeps a backup
           {"undo-add-station", "x-1.exe", "--config", "a.ini"},
           {"add-station", "x-1.exe", "--config"},
           {"add-station", "x-1.exe", "--config", ""},
           {"remove-station", "x-1.exe", "--config", "a.ini"},  // only add-station copies one
           {"install", "x-1.exe", "--config", "a.ini"}}) {
    EXPECT_FALSE(vsvc::ParseCommandLine(wrong, &err)) << wrong[0] << " " << wrong.back();
  }
}

// Formatting and then parsing must return every field unchanged, including non-ASCII text and a
// command line full of quotes and spaces.
TEST(VesktxServiceBackup, SavedServiceSettingsReadBackExactly) {
  const vsvc::SavedService saved{3, true, "vesktx station 站01",
                                 R"("C:\Program Files\vesktx\vesktx-service.exe" run --log-size )"
                                 R"(10485760 --log-files 10 "C:\换热站\vesktx-站01.exe")"};
  const std::string text = vsvc::FormatSavedService(saved);
  const auto back = vsvc::ParseSavedService(text);
  ASSERT_TRUE(back) << text;
  EXPECT_EQ(back->start_type, 3u);
  EXPECT_TRUE(back->running);
  EXPECT_EQ(back->display, saved.display);
  EXPECT_EQ(back->command, saved.command);
  // Only the first '=' splits a line, so "command=a=b" keeps "a=b"; an empty display is accepted.
  EXPECT_EQ(vsvc::ParseSavedService("start=2\nrunning=0\ndisplay=\ncommand=a=b\n")->command, "a=b");

  // A damaged or foreign file is refused rather than half applied.
  for (const char* bad : {"", "start=2\nrunning=0\ndisplay=x\n",         // no command
                          "start=2\nrunning=0\ndisplay=x\ncommand=c",    // cut short
                          "start=2\nrunning=0\ndisplay=x\ncommand=\n",   // empty command
                          "start=1\nrunning=0\ndisplay=x\ncommand=c\n",  // a driver's start type
                          "start=2x\nrunning=0\ndisplay=x\ncommand=c\n",
                          "start=2\nrunning=yes\ndisplay=x\ncommand=c\n",
                          "start=2\nrunning=0\nrunning=1\ndisplay=x\ncommand=c\n",
                          "start=2\nrunning=0\ndisplay=x\ncommand=c\nuser=LocalSystem\n",
                          "start=2\nrunning=0\ndisplay=x\ncommand c\n"}) {
    // Any of these makes the whole file refused: a missing or empty command, no final newline,
    // start type 1, non-numeric start, running other than 0 or 1, a repeated key, an unknown key,
    // or a line without '='.
    EXPECT_FALSE(vsvc::ParseSavedService(bad)) << bad;
  }
}

// The existence of the config file is passed in, so the check needs no file system. The result is
// the reason as text, or nothing when the settings are accepted.
TEST(VesktxServiceNames, InstallerPropertiesAreCheckedBeforeAnythingChanges) {
  struct Case {
    const char* station;
    const char* config;
    bool config_exists;
    const char* problem;  // a part of the reason; nullptr: accepted
  };
  const Case cases[] = {
      {"", "", false, nullptr},  // the programs only
      {"1001", "", false, nullptr},
      {"1001", R"(C:\prep\1001.ini)", true, nullptr},
      {"站-7_a.b", "", false, nullptr},
      {"1001", R"(C:\prep\missing.ini)", false, "no file C:\\prep\\missing.ini"},
      {"", R"(C:\prep\1001.ini)", true, "without STATION"},
      {" ", "", false, "holds \" \""},
      {"a/b", "", false, "holds \"/\""},
      {"a\\b", "", false, "holds \"\\\""},
      {"a:b", "", false, "holds \":\""},
      {"a*b", "", false, "holds \"*\""},
      {"a\"b", "", false, "holds \"\"\""},
      {"a|b", "", false, "holds \"|\""},
      {"a\tb", "", false, "control character"},
      {"..", "", false, "names a folder"},
  };
  for (const Case& c : cases) {
    const auto problem = vsvc::InstallerSettingsProblem(c.station, c.config, c.config_exists);
    if (!c.problem) {
      // The streamed *problem is only evaluated when the expectation fails, and then problem holds
      // a value.
      EXPECT_FALSE(problem) << c.station << ": " << *problem;
    } else {
      ASSERT_TRUE(problem) << c.station;
      EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
  }
  // 200 characters is the longest station code accepted.
  EXPECT_TRUE(vsvc::StationCodeProblem(std::string(201, '1')));
  EXPECT_FALSE(vsvc::StationCodeProblem(std::string(200, '1')));
}

// Statuses 0, 1, 2 and 100 count as a refusal only when the run is shorter than kStartupWindow. A
// run lasting exactly the window already counts as ordinary and is restarted.
TEST(VesktxServicePolicy, RefusalsOnlyAtStartUp) {
  for (std::uint32_t st : {0u, 1u, 2u, 100u}) {
    EXPECT_TRUE(vsvc::IsStartupRefusal(st, 200ms)) << st;
    EXPECT_FALSE(vsvc::RefusalReason(st).empty());
    // Ended later with such a status: from outside (taskkill /F gives 1): restarted.
    EXPECT_FALSE(vsvc::IsStartupRefusal(st, vsvc::kStartupWindow)) << st;
  }
  // Any other status, including a crash code and all bits set, is never a refusal, however short
  // the run.
  for (std::uint32_t st : {3u, 99u, 101u, 255u, 0xC0000005u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(vsvc::IsStartupRefusal(st, 200ms)) << st;
  }
}

// After short runs the pause doubles from 1 s: 1, 2, 4, 8, 16, 32, then 64 is capped to 60. A
// one-minute run resets it to 1 s, and the next short run continues the doubling from there (2 s).
TEST(VesktxServicePolicy, PauseGrowsToAMinuteAndFallsBackAfterALongRun) {
  vsvc::RestartPause pause;
  std::vector<long> got;
  for (int i = 0; i < 9; ++i) got.push_back(pause.Next(2s).count());
  EXPECT_EQ(got, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  EXPECT_EQ(pause.Next(1min).count(), 1);
  EXPECT_EQ(pause.Next(0s).count(), 2);
}

// Splits a Windows command line by the rules of CommandLineToArgvW (arguments after the
// first), to check that quoting gives every argument back.
std::vector<std::string> SplitWindows(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      // Backslashes are counted first. Before a quote, each pair gives one backslash and an odd
      // one escapes the quote; anywhere else they are taken literally.
      std::size_t bs = 0;
      while (i < line.size() && line[i] == '\\') ++bs, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(bs / 2, '\\');
        if (bs % 2) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(bs, '\\');
        // Outside quotes a space or tab ends the argument. The end of the line is checked again
        // because the backslash loop may have reached it.
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    out.push_back(arg);
  }
  return out;
}

TEST(VesktxServiceQuoting, EveryArgumentComesBackUnchanged) {
  const std::vector<std::string> args = {R"(C:\st\vesktx-1001.exe)",
                                         R"(C:\Program Files\vesktx\vesktx-1 001.exe)",
                                         "",
                                         R"(a"b)",
                                         R"(ends\)",
                                         R"(C:\dir with\ )",
                                         R"(x\\"y)",
                                         "tab\there",
                                         "站01"};
  for (const auto& a : args) {
    EXPECT_EQ(SplitWindows(vsvc::QuoteWindowsArg(a)), std::vector<std::string>{a}) << a;
  }
  // A path with no space, tab or quote is left unquoted.
  EXPECT_EQ(vsvc::QuoteWindowsArg(R"(C:\st\vesktx-1001.exe)"), R"(C:\st\vesktx-1001.exe)");
  // The service line is the service program, then "run", the size in bytes, the file count, and
  // the target last; the target with a space must come back as one argument.
  const std::string line = vsvc::ServiceCommandLine(R"(C:\Program Files\vesktx\vesktx-service.exe)",
                                                    R"(C:\st 2\vesktx-1001.exe)", {4096, 3});
  EXPECT_EQ(SplitWindows(line),
            (std::vector<std::string>{R"(C:\Program Files\vesktx\vesktx-service.exe)", "run",
                                      "--log-size", "4096", "--log-files", "3",
                                      R"(C:\st 2\vesktx-1001.exe)"}));
}

std::string Slurp(const fs::path& p) {
  // Binary mode returns the bytes as written, so Windows line-end translation cannot change the
  // lengths checked below.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh folder per test, removed afterwards; standard C++ only, so that the test also
// runs as a Windows program (where renaming has its own rules).
class TempFolder {
 public:
  TempFolder() {
    // The static counter keeps two folders made within the same clock tick apart.
    static int n = 0;
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = fs::temp_directory_path() /
            ("vesktx-service-test-" + std::to_string(stamp) + "-" + std::to_string(++n));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class RotatingLogTest : public ::testing::Test {
 protected:
  TempFolder dir_;
  // dir_ is declared first, so it exists before file_ is built from its path. The logs subfolder
  // itself is left for Open to make.
  fs::path file_ = dir_.path() / "logs" / "vesktx-1001.log";
};

TEST_F(RotatingLogTest, KeepsWholeLinesWithinTheSizeAndTheNewestFiles) {
  // The limits are 100 bytes per file and 3 files, so the names in use are the file, .1 and .2.
  vsvc::RotatingLog log(file_, {100, 3});
  std::string err;
  ASSERT_TRUE(log.Open(&err)) << err;  // makes the logs folder
  std::string all;
  for (int i = 0; i < 40; ++i) {
    const std::string line = "line " + std::to_string(i) + " 0123456789\n";  // 17-18 bytes
    all += line;
    // Arrives in pieces that cut lines, as from a pipe.
    log.Write(line.substr(0, 7));
    log.Write(line.substr(7));
  }
  log.Close();
  EXPECT_FALSE(fs::exists(fs::path(file_) += ".3"));
  std::string kept;
  for (const char* suffix : {".2", ".1", ""}) {
    const auto p = fs::path(file_) += suffix;
    ASSERT_TRUE(fs::exists(p)) << p;
    const std::string text = Slurp(p);
    EXPECT_LE(text.size(), 100u) << p;
    if (*suffix) {
      // No line reaches 20 bytes, so a rotated file of 80 bytes or less could still have taken
      // another line (80 + 19 = 99 ≤ 100); more than 80 means it rotated only when the next line
      // would not fit.
      EXPECT_GT(text.size(), 80u) << p;  // rotated when full, not earlier
    }
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << p;
    EXPECT_EQ(text.substr(0, 5), "line ") << p;  // starts at a line's start
    kept += text;
  }
  // The three files hold the last lines, in order, without loss in between.
  EXPECT_EQ(all.substr(all.size() - kept.size()), kept);
}

// WriteLine first ends the pending "partial" with a newline. The second log appends rather than
// truncating, and its unended text gets a newline when it is closed.
TEST_F(RotatingLogTest, AppendsAcrossRestartsAndFinishesAPartialLineOnClose) {
  {
    vsvc::RotatingLog log(file_, {1000, 2});
    std::string err;
    ASSERT_TRUE(log.Open(&err)) << err;
    log.Write("first\n");
    log.Write("partial");
    log.WriteLine("service line");
  }
  {
    vsvc::RotatingLog log(file_, {1000, 2});
    std::string err;
    ASSERT_TRUE(log.Open(&err)) << err;
    log.Write("second without end");
  }  // closed by its destructor
  EXPECT_EQ(Slurp(file_), "first\npartial\nservice line\nsecond without end\n");
}

TEST_F(RotatingLogTest, OneFileOnlyStartsAfreshAndALongLineIsKept) {
  // With one file nothing is renamed. A second 31-byte line would make 62 > 50 bytes, so the file
  // restarts holding only the b's.
  vsvc::RotatingLog log(file_, {50, 1});
  std::string err;
  ASSERT_TRUE(log.Open(&err)) << err;
  log.Write(std::string(30, 'a') + "\n");
  log.Write(std::string(30, 'b') + "\n");
  EXPECT_EQ(Slurp(file_), std::string(30, 'b') + "\n");
  log.Write(std::string(80, 'c') + "\n");  // longer than a file: written whole, alone
  log.Close();
  EXPECT_EQ(Slurp(file_), std::string(80, 'c') + "\n");
  EXPECT_FALSE(fs::exists(fs::path(file_) += ".1"));
}

TEST_F(RotatingLogTest, OpenFailsWithAReasonWhereNoFolderCanBeMade) {
  // A plain file named logs stands where the folder must go, so the folder cannot be made. The
  // reason must name the log file, and {} takes the default limits.
  std::ofstream(dir_.path() / "logs") << "a file where the folder should be";
  vsvc::RotatingLog log(file_, {});
  std::string err;
  EXPECT_FALSE(log.Open(&err));
  EXPECT_NE(err.find("vesktx-1001.log"), std::string::npos) << err;
}

}  // namespace
