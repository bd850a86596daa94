// The log's memory: lines up to kInlineMessage bytes allocate nothing, longer ones are
// logged whole up to kMaxMessage and cut beyond it, and storm after storm through the
// writer thread leaves the log's memory where the first storm left it. A line of any
// length never stops the lines after it, and Flush gives up on a writer that is stuck.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "log.h"

// Every allocation through operator new in this program is counted.
namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// GCC sees malloc's memory given to free through operator delete once both are inlined and
// takes it for a mismatch; here the pairing is by construction.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

uint64_t Allocations() {
  return allocations.load(std::memory_order_relaxed);
}

// A sink that keeps the last line in a fixed buffer (it allocates nothing itself).
struct LastLine {
  char text[8192];
  size_t size = 0;
  uint64_t count = 0;
  std::string_view View() const { return {text, size}; }
};
LastLine last;

void KeepLast(std::string_view line) {
  last.size = std::min(line.size(), sizeof last.text);
  std::copy_n(line.data(), last.size, last.text);
  ++last.count;
}

class LogToLastLine : public ::testing::Test {
 protected:
  void SetUp() override {
    last = LastLine{};
    vlog::SetSink(KeepLast);
  }
  void TearDown() override { vlog::SetSink(nullptr); }
};

const std::regex kPrefix(R"(\d\d:\d\d:\d\d\.\d{6} log_test\.cpp:\d+: )");

bool HasPrefix(std::string_view line) {
  std::cmatch m;
  return std::regex_search(line.data(), line.data() + line.size(), m, kPrefix,
                           std::regex_constants::match_continuous);
}

TEST_F(LogToLastLine, ShortLinesAllocateNothing) {
  const std::string name(200, 'n');
  const std::variant<int32_t, float, std::string> value = 2.5f;
  LOG("warm-up");  // first-use set-up of the clock and time zone is not per line
  const uint64_t before = Allocations();
  LOG("RO:", name, 42, -7LL, uint8_t{200}, true, value, std::string_view("v"));
  LOGF("Redis:{} failed after {} ms: {}", "set", 3000, name);
  LOG(std::string(vlog::kInlineMessage - 1, 'x'));  // the string is the caller's own
  const uint64_t during = Allocations() - before;
  EXPECT_EQ(during, 1u);  // the caller's string alone
  EXPECT_EQ(last.count, 4u);
  EXPECT_TRUE(HasPrefix(last.View()));
}

TEST_F(LogToLastLine, OperandsAndFormatsKeepTheirText) {
  const std::variant<int32_t, float, std::string> text = std::string("a b ");
  LOG("x", text, 3, false, 1.5f, static_cast<const char*>(nullptr), "end");
  EXPECT_TRUE(last.View().ends_with(": x a b  3 false 1.5  end\n")) << last.View();
  LOGF("{}:{:02}", "t", 7);
  EXPECT_TRUE(last.View().ends_with(": t:07\n")) << last.View();
  vlog::Write(__FILE__, __LINE__, "has its own break\n");
  EXPECT_TRUE(last.View().ends_with(": has its own break\n")) << last.View();
  EXPECT_EQ(vlog::Join("a", 1, std::string("b")), "a 1 b");
}

// Beyond kInlineMessage the line borrows heap memory, and still arrives whole.
TEST_F(LogToLastLine, LongerLinesArriveWhole) {
  const std::string body(vlog::kInlineMessage * 4, 'y');
  LOG("long:", body);
  ASSERT_TRUE(HasPrefix(last.View()));
  EXPECT_TRUE(last.View().ends_with(": long: " + body + "\n"));
  LOGF("long:{}", body);
  EXPECT_TRUE(last.View().ends_with(": long:" + body + "\n"));
}

// What the writer thread writes, checked as it comes, without allocating.
struct Written {
  std::mutex mu;
  uint64_t lines = 0;
  uint64_t droppedNoted = 0;
  uint64_t lastSeq = 0;
  bool ordered = true;
  bool whole = true;
};
Written written;
// While set, the reader is stuck after its batch: the buffer fills and lines are dropped.
std::atomic<bool> stuck{false};

// Storm lines read "storm <seq> <padding>"; notes read "Log:<n> lines dropped, ...".
void CheckBatch(std::string_view batch) {
  std::lock_guard lock(written.mu);
  if (!batch.ends_with('\n')) written.whole = false;
  while (!batch.empty()) {
    const size_t end = batch.find('\n');
    if (end == std::string_view::npos) break;
    const std::string_view line = batch.substr(0, end);
    batch.remove_prefix(end + 1);
    const size_t msg = line.find(": ", 16);
    if (msg == std::string_view::npos) {
      written.whole = false;
      continue;
    }
    const std::string_view text = line.substr(msg + 2);
    uint64_t n = 0;
    if (text.starts_with("storm ")) {
      std::from_chars(text.data() + 6, text.data() + text.size(), n);
      if (n <= written.lastSeq) written.ordered = false;
      written.lastSeq = n;
      ++written.lines;
    } else if (text.starts_with("Log:")) {
      std::from_chars(text.data() + 4, text.data() + text.size(), n);
      written.droppedNoted += n;
    }
  }
  while (stuck.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(LogWriter, StormsLeaveTheLogsMemoryAsTheFirstLeftIt) {
  vlog::SetOutput(CheckBatch);
  const std::string padding(200, 'p');
  uint64_t seq = 0;
  auto storm = [&](bool readerStuck) {
    stuck.store(readerStuck);
    for (int i = 0; i < 6000; ++i) LOG("storm", ++seq, padding);  // 1.4 MB, more than fits
    stuck.store(false);
    EXPECT_TRUE(vlog::Flush(std::chrono::minutes(1)));
  };
  storm(true);
  const uint64_t afterFirst = Allocations();
  for (int i = 1; i < 100; ++i) storm(i % 2 == 0);
  const uint64_t afterHundredth = Allocations();
  vlog::SetOutput(nullptr);

  EXPECT_EQ(afterHundredth, afterFirst);
  std::lock_guard lock(written.mu);
  EXPECT_TRUE(written.whole);
  EXPECT_TRUE(written.ordered);
  EXPECT_GT(written.droppedNoted, 0u);                   // the stuck reader made the log drop lines
  EXPECT_EQ(written.lines + written.droppedNoted, seq);  // every line written or counted
}

TEST(LogCut, KeepsWholeCharactersAndTellsTheLength) {
  const std::string han = "\xE4\xB8\xAD";        // 中, 3 bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600, 4 bytes
  const std::string loose(5, '\x80');            // continuation bytes, no character
  struct Case {
    std::string text;
    size_t limit;
    std::string shown;
  } cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc... [cut: 4 bytes in all]"},
      {"a" + han + "b", 5, "a" + han + "b"},
      {"a" + han + "b", 1, "a... [cut: 5 bytes in all]"},
      {"a" + han + "b", 2, "a... [cut: 5 bytes in all]"},
      {"a" + han + "b", 3, "a... [cut: 5 bytes in all]"},
      {"a" + han + "b", 4, "a" + han + "... [cut: 5 bytes in all]"},
      {smile + smile, 7, smile + "... [cut: 8 bytes in all]"},
      {smile, 3, "... [cut: 4 bytes in all]"},
      {loose, 4, "\x80... [cut: 5 bytes in all]"},  // backs over three bytes at most
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vlog::OperandText(vlog::Cut{c.text, c.limit}), c.shown) << c.text << " " << c.limit;
    EXPECT_EQ(vlog::Join("x", vlog::Cut{c.text, c.limit}, "y"), "x " + c.shown + " y");
  }
}

// What the writer thread writes, kept whole (this output allocates).
struct Kept {
  std::mutex mu;
  std::string text;
};
Kept kept;
// While set, the output does not return: standard error that nobody reads.
std::atomic<bool> blocked{false};

void Keep(std::string_view batch) {
  while (blocked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard lock(kept.mu);
  kept.text.append(batch);
}

// Sends what the writer writes to `kept`, empty at first.
void StartKeeping() {
  {
    std::lock_guard lock(kept.mu);
    kept.text.clear();
  }
  vlog::SetOutput(Keep);
}

std::vector<std::string> KeptMessages() {
  std::lock_guard lock(kept.mu);
  std::vector<std::string> out;
  std::string_view rest = kept.text;
  for (size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
    const std::string_view line = rest.substr(0, end);
    EXPECT_TRUE(HasPrefix(line)) << line.substr(0, 80);
    out.emplace_back(line.substr(std::min(line.size(), line.find(": ", 16) + 2)));
  }
  EXPECT_TRUE(rest.empty()) << "a line without its break";
  return out;
}

// A line longer than the log's whole buffer (1 MiB) is written cut, and the lines after it
// follow; a line of kMaxMessage bytes exactly is written whole.
TEST(LogWriter, OverlongLinesAreCutAndNeverStopTheLog) {
  StartKeeping();
  const std::string whole(vlog::kMaxMessage, 'w');
  const std::string huge = std::string(vlog::kMaxMessage - 1, 'h') + "\xE4\xB8\xAD" +
                           std::string(1'100'000 - vlog::kMaxMessage - 2, 'h');
  LOG("first");
  LOG(huge);
  LOG("after the huge one");
  vlog::Write(__FILE__, __LINE__, huge + "\n");  // its own line break goes with the cut part
  LOG(whole);
  LOG("last");
  EXPECT_TRUE(vlog::Flush(std::chrono::minutes(1)));
  vlog::SetOutput(nullptr);

  const std::string cut =
      std::string(vlog::kMaxMessage - 1, 'h') + "... [cut: 1100000 bytes in all]";
  const std::vector<std::string> expected = {
      "first",
      cut,
      "after the huge one",
      std::string(vlog::kMaxMessage - 1, 'h') + "... [cut: 1100001 bytes in all]",
      whole,
      "last"};
  const std::vector<std::string> got = KeptMessages();
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i] == expected[i])
        << i << ": " << got[i].size() << " bytes, ends "
        << got[i].substr(got[i].size() - std::min<size_t>(40, got[i].size()));
  }
}

// Flush waits for a writer stuck on its output no longer than its limit (returning false),
// and once the output moves again every line comes out, in order.
TEST(LogWriter, FlushGivesUpOnAStuckOutput) {
  StartKeeping();
  LOG("one");
  ASSERT_TRUE(vlog::Flush(std::chrono::minutes(1)));
  blocked.store(true);
  LOG("two");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(vlog::Flush(std::chrono::milliseconds(300)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  LOG("three");
  EXPECT_FALSE(vlog::Flush(std::chrono::milliseconds(10)));
  blocked.store(false);
  EXPECT_TRUE(vlog::Flush(std::chrono::minutes(1)));
  vlog::SetOutput(nullptr);
  EXPECT_EQ(KeptMessages(), (std::vector<std::string>{"one", "two", "three"}));
}

}  // namespace
