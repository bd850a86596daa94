// The Windows platform layer: executable path, host name, local time and whole files with
// paths outside the ANSI code page.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "globals.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder under the temporary folder whose name holds Chinese characters.
class ChineseTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::path(u8"换热站-测试-");
    dir_ += std::to_string(::GetCurrentProcessId());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Utf8(const fs::path& p) const {
    std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
  }
  fs::path dir_;
};

TEST(ExecutablePath, IsThisProgramWithDriveAndExe) {
  const std::string path = platform::ExecutablePath();
  ASSERT_GT(path.size(), 3u);
  EXPECT_EQ(path[1], ':') << path;
  FileParts p = FilenameSplit(path);
  EXPECT_EQ(p.base, "test_platform_platform_windows_test");
  EXPECT_EQ(p.ext, ".exe");
  EXPECT_TRUE(platform::FileExists(path));
}

TEST(HostName, IsTheComputersName) {
  EXPECT_FALSE(platform::HostName().empty());
}

TEST(ToLocalTime, KeepsMicrosecondsAndCountsWholeSeconds) {
  using namespace std::chrono;
  const system_clock::time_point t0 =
      sys_days{year{2026} / 3 / 14} + hours{12} + microseconds{123456};
  platform::LocalTime a = platform::ToLocalTime(t0);
  EXPECT_EQ(a.microsecond, 123456);
  EXPECT_EQ(a.year, 2026);
  EXPECT_EQ(a.month, 3);
  EXPECT_EQ(a.day, 14);  // noon UTC stays on the same day in every time zone up to +-11 h
  platform::LocalTime b = platform::ToLocalTime(t0 + seconds{61});
  EXPECT_EQ((b.minute * 60 + b.second) - (a.minute * 60 + a.second), 61);
  // Before the Unix epoch the microseconds still count forward from the whole second.
  platform::LocalTime c = platform::ToLocalTime(system_clock::time_point{} - microseconds{1});
  EXPECT_EQ(c.microsecond, 999999);
}

TEST_F(ChineseTempDir, WholeFileRoundTrip) {
  const std::string file = Utf8(dir_ / u8"配置.exe.ini");
  const std::string data = "[cfg]\r\ncode=站1001\r\n" + std::string(200000, 'x');
  std::string err;
  ASSERT_TRUE(platform::WriteWholeFile(file, data, &err)) << err;
  EXPECT_TRUE(platform::FileExists(file));
  std::string back;
  ASSERT_TRUE(platform::ReadWholeFile(file, &back, &err)) << err;
  EXPECT_EQ(back, data);
  // A second write replaces the content entirely.
  ASSERT_TRUE(platform::WriteWholeFile(file, "short", &err)) << err;
  ASSERT_TRUE(platform::ReadWholeFile(file, &back, &err)) << err;
  EXPECT_EQ(back, "short");
}

TEST_F(ChineseTempDir, FailuresGiveTheSystemsTextWithoutLineBreak) {
  std::string data = "untouched", err;
  EXPECT_FALSE(platform::FileExists(Utf8(dir_ / u8"缺失.ini")));
  EXPECT_FALSE(platform::ReadWholeFile(Utf8(dir_ / u8"缺失.ini"), &data, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(err.find_first_of("\r\n"), std::string::npos) << err;
  err.clear();
  EXPECT_FALSE(platform::WriteWholeFile(Utf8(dir_ / u8"无此目录" / "t.ini"), "x", &err));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(err.find_first_of("\r\n"), std::string::npos) << err;
}

TEST(PathSeparators, BothSlashes) {
  EXPECT_EQ(platform::PathSeparators(), "\\/");
}

}  // namespace
