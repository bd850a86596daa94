// The history spool on real files: the entry's bytes, recovery after a torn or corrupt
// entry, the bound, seq across restarts and the delivered position. Runs on Linux and,
// built for Windows, under Wine.
#include "his_spool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed afterwards.
class Folder {
 public:
  Folder() {
    static std::atomic<int> n = 0;
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = fs::temp_directory_path() /
            ("vesktx-his-" + std::to_string(stamp) + "-" + std::to_string(n++));
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<fs::path> Segments(const Folder& f) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(f.str())) {
    if (e.path().extension() == ".seg") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

HisSpoolOptions Options(const Folder& f, uint64_t maxEntries = 1000, uint64_t segmentEntries = 4) {
  HisSpoolOptions o;
  o.dir = f.str();
  o.maxEntries = maxEntries;
  o.segmentEntries = segmentEntries;
  return o;
}

std::string Rec(uint64_t i) {
  return R"({"fzdm":"1001","gw21":)" + std::to_string(500 + i) + R"(,"now":"2026-01-02 03:04:05"})";
}

// Appends entries 1..n with rec Rec(i) and ms 1000*i; each must be kept.
void AppendMany(HisSpool& s, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t seq = s.LastSeq() + 1;
    const HisSpool::AppendResult r = s.Append(static_cast<int64_t>(1000 * seq), Rec(seq), "{}");
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(r.seq, seq);
  }
}

std::vector<uint64_t> Seqs(const std::vector<HisEntry>& entries) {
  std::vector<uint64_t> out;
  for (const auto& e : entries) out.push_back(e.seq);
  return out;
}

std::vector<uint64_t> Range(uint64_t first, uint64_t last) {
  std::vector<uint64_t> out;
  for (uint64_t s = first; s <= last; ++s) out.push_back(s);
  return out;
}

// Every undelivered entry, confirmed as it goes.
std::vector<uint64_t> DrainAll(HisSpool& s, size_t batch = 3) {
  std::vector<uint64_t> out;
  for (;;) {
    std::vector<HisEntry> b = s.Peek(batch, 1 << 20);
    if (b.empty()) return out;
    for (const auto& e : b) {
      EXPECT_EQ(e.rec, Rec(e.seq));
      EXPECT_EQ(e.ms, static_cast<int64_t>(1000 * e.seq));
      out.push_back(e.seq);
    }
    std::string err;
    EXPECT_TRUE(s.Confirm(b.back(), &err)) << err;
  }
}

TEST(HisSpool, EntryBytesRoundTrip) {
  const std::string rec = R"({"a":"中文","b":-1})";
  const std::string bytes = EncodeHisEntry(42, -5, rec, R"({"tx70":"x"})");
  EXPECT_EQ(bytes.substr(0, 4), "vhs1");
  EXPECT_EQ(bytes.size(), kHisHeaderBytes + kHisFixedBodyBytes + rec.size() + 12);
  HisEntry e;
  size_t used = 0;
  ASSERT_EQ(DecodeHisEntry(bytes + "trailing", &e, &used), HisDecode::kOk);
  EXPECT_EQ(used, bytes.size());
  EXPECT_EQ(e.seq, 42u);
  EXPECT_EQ(e.ms, -5);
  EXPECT_EQ(e.rec, rec);
  EXPECT_EQ(e.err, R"({"tx70":"x"})");

  // Every cut is short, every changed byte invalid (magic, length, CRC or body).
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_EQ(DecodeHisEntry(bytes.substr(0, cut), &e, &used), HisDecode::kShort) << cut;
  }
  for (size_t at = 0; at < bytes.size(); ++at) {
    std::string bad = bytes;
    bad[at] = static_cast<char>(bad[at] ^ 0x20);
    EXPECT_NE(DecodeHisEntry(bad, &e, &used), HisDecode::kOk) << at;
  }
  // A length beyond the bound is refused before any body is awaited.
  std::string huge = bytes;
  huge[7] = '\x7f';
  EXPECT_EQ(DecodeHisEntry(huge, &e, &used), HisDecode::kInvalid);
}

TEST(HisSpool, EntriesComeBackInSeqOrderAcrossSegments) {
  Folder f;
  HisSpool s(Options(f));
  std::string err;
  ASSERT_TRUE(s.Open(&err)) << err;
  EXPECT_EQ(s.LastSeq(), 0u);
  AppendMany(s, 10);
  EXPECT_EQ(Segments(f).size(), 3u);  // 4 + 4 + 2
  EXPECT_EQ(s.Pending(), 10u);
  EXPECT_EQ(Seqs(s.Peek(100, 1 << 20)), Range(1, 10));
  EXPECT_EQ(Seqs(s.Peek(3, 1 << 20)), Range(1, 3));
  EXPECT_EQ(s.Peek(100, 1).size(), 1u);  // at least one, however small the limit
  EXPECT_EQ(DrainAll(s), Range(1, 10));
  EXPECT_EQ(s.Pending(), 0u);
  // Only the open segment stays.
  EXPECT_EQ(Segments(f).size(), 1u);
  EXPECT_EQ(ReadBytes(f / "delivered"), "delivered=10\ngiven=10\ndropped=0\n");
}

TEST(HisSpool, DeliveredPositionAndSeqSurviveARestart) {
  Folder f;
  {
    HisSpool s(Options(f));
    std::string err;
    ASSERT_TRUE(s.Open(&err)) << err;
    AppendMany(s, 7);
    const std::vector<HisEntry> b = s.Peek(5, 1 << 20);
    ASSERT_TRUE(s.Confirm(b.back(), &err)) << err;  // 1..5 delivered
  }
  {
    HisSpool s(Options(f));
    std::string err;
    ASSERT_TRUE(s.Open(&err)) << err;
    EXPECT_EQ(s.Pending(), 2u);
    EXPECT_EQ(s.LastSeq(), 7u);
    AppendMany(s, 1);  // seq 8, in a new segment
    EXPECT_EQ(DrainAll(s), Range(6, 8));
  }
  // Everything delivered: the delivered position alone keeps the seq going.
  for (const auto& seg : Segments(f)) fs::remove(seg);
  {
    HisSpool s(Options(f));
    std::string err;
    ASSERT_TRUE(s.Open(&err)) << err;
    EXPECT_EQ(s.Pending(), 0u);
    EXPECT_EQ(s.LastSeq(), 8u);
  }
  // The delivered position lost: the segments keep it going.
  {
    HisSpool s(Options(f));
    std::string err;
    ASSERT_TRUE(s.Open(&err)) << err;
    AppendMany(s, 2);  // 9, 10
  }
  fs::remove(f / "delivered");
  {
    HisSpool s(Options(f));
    std::string err;
    ASSERT_TRUE(s.Open(&err)) << err;
    EXPECT_EQ(s.LastSeq(), 10u);
    EXPECT_EQ(DrainAll(s), Range(9, 10));  // sent again after the loss: never lost
  }
}

// kill -9 or a power cut in the middle of an append: the last entry is torn at any byte.
TEST(HisSpool, TornLastEntryIsCutAtEveryByte) {
  Folder master;
  {
    HisSpool s(Options(master, 1000, 100));
    std::string err;
    ASSERT_TRUE(s.Open(&err)) << err;
    AppendMany(s, 3);
  }
  const fs::path seg = Segments(master).at(0);
  const std::string whole = ReadBytes(seg);
  const size_t lastStart = 2 * (whole.size() / 3);  // three entries of equal size
  ASSERT_EQ(whole.substr(lastStart, 4), "vhs1");
  for (size_t cut = lastStart; cut < whole.size(); ++cut) {
    Folder f;
    fs::create_directories(f.str());
    WriteBytes(f / seg.filename().string(), whole.substr(0, cut));
    LogCapture log;
    HisSpool s(Options(f, 1000, 100));
    std::string err;
    ASSERT_TRUE(s.Open(&err)) << err;
    EXPECT_EQ(s.Pending(), 2u) << cut;
    const auto lines = log.MessagesStartingWith("His: torn last entry cut:");
    if (cut == lastStart) {
      EXPECT_TRUE(lines.empty()) << cut;  // nothing torn: the cut fell between entries
    } else {
      ASSERT_EQ(lines.size(), 1u) << cut;
      EXPECT_EQ(lines[0], "His: torn last entry cut: " + (f / seg.filename().string()).string() +
                              " at byte " + std::to_string(lastStart) + " - " +
                              std::to_string(cut - lastStart) + " bytes");
    }
    EXPECT_EQ(fs::file_size(f / seg.filename().string()), lastStart) << cut;
    // The torn entry was never whole, so never sent: its seq is given again.
    AppendMany(s, 1);
    EXPECT_EQ(s.LastSeq(), 3u);
    EXPECT_EQ(DrainAll(s), Range(1, 3)) << cut;
  }
}

TEST(HisSpool, CorruptEntryInTheMiddleIsSkipped) {
  Folder f;
  {
    HisSpool s(Options(f, 1000, 100));
    std::string err;
    ASSERT_TRUE(s.Open(&err)) << err;
    AppendMany(s, 5);
  }
  const fs::path seg = Segments(f).at(0);
  std::string bytes = ReadBytes(seg);
  const size_t entry = bytes.size() / 5;
  bytes[2 * entry + 30] ^= 0x01;  // inside entry 3's body: its CRC no longer matches
  WriteBytes(seg, bytes);
  LogCapture log;
  HisSpool s(Options(f, 1000, 100));
  std::string err;
  ASSERT_TRUE(s.Open(&err)) << err;
  EXPECT_EQ(log.MessagesStartingWith("His: corrupt entries skipped:"),
            std::vector<std::string>{"His: corrupt entries skipped: " + seg.string() + " - " +
                                     std::to_string(entry) + " bytes"});
  EXPECT_EQ(fs::file_size(seg), 4 * entry);  // rewritten without it
  EXPECT_EQ(s.Pending(), 4u);
  EXPECT_EQ(DrainAll(s), (std::vector<uint64_t>{1, 2, 4, 5}));
}

// Damage after the start (a failing disk): the sender passes over it, never stalls on it.
TEST(HisSpool, EntryDamagedWhileRunningIsPassedOver) {
  struct Case {
    int damaged;  // 0-based among 6 entries, segments of 4: entries 0-3, then 4-5
    std::vector<uint64_t> delivered;
  } cases[] = {
      {0, {2, 3, 4, 5, 6}},
      {2, {1, 2, 4, 5, 6}},
      {3, {1, 2, 3, 5, 6}},
      {5, {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    Folder f;
    HisSpool s(Options(f));
    std::string err;
    ASSERT_TRUE(s.Open(&err)) << err;
    AppendMany(s, 6);
    const fs::path seg = Segments(f).at(c.damaged / 4);
    std::string bytes = ReadBytes(seg);
    const size_t entry = bytes.size() / (c.damaged < 4 ? 4 : 2);
    bytes[(c.damaged % 4) * entry + 20] ^= 0x01;
    WriteBytes(seg, bytes);
    LogCapture log;
    EXPECT_EQ(DrainAll(s), c.delivered) << c.damaged;
    EXPECT_EQ(log.MessagesStartingWith("His: corrupt entry skipped:").size(), 1u) << c.damaged;
    EXPECT_TRUE(s.Peek(10, 1 << 20).empty());
  }
}

TEST(HisSpool, TheBoundDropsTheOldestSegment) {
  Folder f;
  LogCapture log;
  HisSpool s(Options(f, 10, 4));
  std::string err;
  ASSERT_TRUE(s.Open(&err)) << err;
  uint64_t dropped = 0;
  for (int i = 0; i < 25; ++i) {
    const HisSpool::AppendResult r =
        s.Append(1000 * (i + 1), Rec(static_cast<uint64_t>(i + 1)), "{}");
    ASSERT_TRUE(r.ok) << r.err;
    dropped += r.dropped;
    EXPECT_LE(s.Pending(), 10u);
  }
  // Segments of 4: at 11 the first four go, at 15 the next four, and so on.
  EXPECT_EQ(dropped, 16u);
  EXPECT_EQ(log.MessagesStartingWith("His: spool full"),
            (std::vector<std::string>{
                "His: spool full (10 cycles): the oldest 4 cycles dropped, seq 1 to 4",
                "His: spool full (10 cycles): the oldest 4 cycles dropped, seq 5 to 8",
                "His: spool full (10 cycles): the oldest 4 cycles dropped, seq 9 to 12",
                "His: spool full (10 cycles): the oldest 4 cycles dropped, seq 13 to 16"}));
  EXPECT_EQ(Segments(f).size(), 3u);
  // A partly delivered oldest segment loses only its undelivered entries.
  std::vector<HisEntry> b = s.Peek(2, 1 << 20);
  ASSERT_EQ(Seqs(b), Range(17, 18));
  ASSERT_TRUE(s.Confirm(b.back(), &err)) << err;
  AppendMany(s, 5);  // 26..30: pending 7 + 5 = 12 > 10 at seq 29
  EXPECT_EQ(log.MessagesStartingWith("His: spool full").back(),
            "His: spool full (10 cycles): the oldest 2 cycles dropped, seq 19 to 20");
  // After a restart the dropped ones stay gone and seq goes on.
  HisSpool again(Options(f, 10, 4));
  ASSERT_TRUE(again.Open(&err)) << err;
  EXPECT_EQ(again.LastSeq(), 30u);
  EXPECT_EQ(DrainAll(again), Range(21, 30));
}

// A bound smaller than a segment: the one open segment is closed so that it can go.
TEST(HisSpool, BoundWithinOneSegment) {
  Folder f;
  HisSpool s(Options(f, 3, 720));
  std::string err;
  ASSERT_TRUE(s.Open(&err)) << err;
  AppendMany(s, 7);
  EXPECT_LE(s.Pending(), 3u);
  const std::vector<uint64_t> left = DrainAll(s);
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.back(), 7u);
  EXPECT_TRUE(std::is_sorted(left.begin(), left.end()));
}

// A folder that cannot be made is a failure with the system's reason, not a crash.
TEST(HisSpool, UnusableFolderIsAnError) {
  Folder f;
  fs::create_directories(f.str());
  WriteBytes(f / "file", "x");
  HisSpoolOptions o = Options(f);
  o.dir = (f / "file" / "spool").string();
  HisSpool s(o);
  std::string err;
  EXPECT_FALSE(s.Open(&err));
  EXPECT_FALSE(err.empty());
}

// Files of other names in the folder are left alone; an empty segment goes.
TEST(HisSpool, ForeignFilesAreLeftAlone) {
  Folder f;
  fs::create_directories(f.str());
  WriteBytes(f / "notes.txt", "mine");
  WriteBytes(f / "123.seg", "not a segment name");
  WriteBytes(f / "00000000000000000005.seg", "");
  HisSpool s(Options(f));
  std::string err;
  ASSERT_TRUE(s.Open(&err)) << err;
  EXPECT_EQ(s.Pending(), 0u);
  EXPECT_TRUE(fs::exists(f / "notes.txt"));
  EXPECT_TRUE(fs::exists(f / "123.seg"));
  EXPECT_FALSE(fs::exists(f / "00000000000000000005.seg"));
}

// An entry over the bound is refused at the spool and takes no seq: the next one takes it
// (no gap in the stream for a cycle that never had a seq).
TEST(HisSpool, AnEntryOverTheBoundIsRefusedAndTakesNoSeq) {
  Folder f;
  HisSpool s(Options(f));
  std::string err;
  ASSERT_TRUE(s.Open(&err)) << err;
  AppendMany(s, 1);
  const std::string justFits(kHisMaxBodyBytes - kHisFixedBodyBytes - 2, 'x');
  const HisSpool::AppendResult fits = s.Append(2, justFits, "{}");
  ASSERT_TRUE(fits.ok) << fits.err;
  EXPECT_EQ(fits.seq, 2u);
  const HisSpool::AppendResult big = s.Append(3, justFits + "x", "{}");
  EXPECT_FALSE(big.ok);
  EXPECT_TRUE(big.tooBig);
  EXPECT_EQ(big.seq, 0u);
  EXPECT_EQ(big.err, "entry of 4194305 bytes is larger than 4194304");
  AppendMany(s, 1);
  EXPECT_EQ(s.LastSeq(), 3u);
  std::vector<HisEntry> b = s.Peek(10, 1 << 20);
  ASSERT_EQ(Seqs(b), Range(1, 1));
  ASSERT_TRUE(s.Confirm(b.back(), &err)) << err;
  b = s.Peek(10, 1 << 20);
  ASSERT_EQ(Seqs(b), Range(2, 2));  // the big one alone in its batch, whole
  EXPECT_EQ(b[0].rec, justFits);
  EXPECT_EQ(b[0].dropped, 0u);
}

// A file that holds the name the next segment would take is never opened nor cut (on the
// real file system: O_EXCL, CREATE_NEW); the seq is passed over and counted.
TEST(HisSpool, ATakenSegmentNameIsNeverOverwritten) {
  Folder f;
  {
    HisSpool s(Options(f));
    std::string err;
    ASSERT_TRUE(s.Open(&err)) << err;
    AppendMany(s, 2);
  }
  HisSpool s(Options(f));
  std::string err;
  ASSERT_TRUE(s.Open(&err)) << err;
  WriteBytes(f / "00000000000000000003.seg", "precious");
  EXPECT_FALSE(s.Append(3, "{}", "{}").ok);
  AppendMany(s, 1);
  EXPECT_EQ(s.LastSeq(), 4u);
  EXPECT_EQ(ReadBytes(f / "00000000000000000003.seg"), "precious");
  const std::vector<HisEntry> all = s.Peek(10, 1 << 20);
  ASSERT_EQ(Seqs(all), (std::vector<uint64_t>{1, 2, 4}));
  EXPECT_EQ(all.back().dropped, 1u);
}

// The run id: made with the spool, kept across restarts, new for a spool made anew.
TEST(HisSpool, RunIdIsMadeWithTheSpool) {
  Folder f;
  std::string first;
  {
    HisSpool s(Options(f));
    std::string err;
    ASSERT_TRUE(s.Open(&err)) << err;
    first = s.RunId();
    AppendMany(s, 2);
  }
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  EXPECT_EQ(ReadBytes(f / "run"), first + "\n");
  {
    HisSpool s(Options(f));
    std::string err;
    ASSERT_TRUE(s.Open(&err)) << err;
    EXPECT_EQ(s.RunId(), first);
    EXPECT_EQ(s.LastSeq(), 2u);
  }
  fs::remove_all(f.str());  // the folder lost: a new run from seq 1
  HisSpool s(Options(f));
  std::string err;
  ASSERT_TRUE(s.Open(&err)) << err;
  EXPECT_NE(s.RunId(), first);
  AppendMany(s, 1);
  EXPECT_EQ(s.LastSeq(), 1u);
}

}  // namespace
