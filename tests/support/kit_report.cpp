// The Windows test kit's report: with VESKTX_KIT_REPORT naming a file, every test program
// appends one line per case to it, "passed", "failed" or "skipped" with the case's name,
// and for a skip or failure its reason, so that run-tests.cmd needs no parsing of the
// programs' output. Linked into each Windows test program; idle without the variable.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// One line: no line breaks inside, at most 300 bytes of reason.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.size() > 300) text = text.substr(0, 300) + "...";
  return text;
}

class KitReport : public testing::EmptyTestEventListener {
 public:
  explicit KitReport(std::string path) : path_(std::move(path)) {}

  void OnTestStart(const testing::TestInfo&) override { reason_.clear(); }

  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (result.type() == testing::TestPartResult::kSuccess || !reason_.empty()) return;
    reason_ = OneLine(result.message());
    if (result.failed() && result.file_name()) {
      reason_ = std::string(result.file_name()) + ":" + std::to_string(result.line_number()) +
                ": " + reason_;
    }
  }

  void OnTestEnd(const testing::TestInfo& info) override {
    const testing::TestResult* r = info.result();
    const char* verdict = r->Skipped() ? "skipped" : r->Failed() ? "failed" : "passed";
    std::string line = std::string(verdict) + " " + info.test_suite_name() + "." + info.name();
    if (!r->Passed() && !reason_.empty()) line += ": " + reason_;
    line += "\r\n";
    if (std::FILE* f = std::fopen(path_.c_str(), "ab")) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }

 private:
  std::string path_;
  std::string reason_;
};

// Registered before main runs: gtest_main's main keeps the listeners it finds.
const bool kRegistered = [] {
  const char* path = std::getenv("VESKTX_KIT_REPORT");
  if (path && *path) testing::UnitTest::GetInstance()->listeners().Append(new KitReport(path));
  return true;
}();

}  // namespace
