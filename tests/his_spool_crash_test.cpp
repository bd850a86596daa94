// The history spool on a file layer of the test's own that records every write, flush,
// rename, truncation, removal and folder flush, and can make the state a power cut would
// leave at any of them: only what was flushed survives, a file's unflushed tail may be
// cut or kept, a change of the folder not yet flushed may or may not have happened (in
// order). A spool runs through appends, confirmations, rotations, the bound and a restart;
// the power is cut at every recorded point, in every variant, and the spool reopened:
// every entry whose append returned is there once (or delivered, or dropped by the bound,
// and counted), no seq is ever given to two cycles, nothing delivered comes again with
// other content. Also: segments that cannot be read or moved aside at start, and a
// segment name that is taken. Runs on Linux and, built for Windows, under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "his_spool.h"
#include "platform/spool_files.h"
#include "support/log_capture.h"

namespace {

const std::string kDir = "/spool";

// As the spool names its files (JoinPath: a backslash on Windows).
std::string Path(const std::string& name) {
  return platform::JoinPath(kDir, name);
}

std::string SegName(uint64_t id) {
  std::string digits = std::to_string(id);
  return std::string(20 - digits.size(), '0') + digits + ".seg";
}

// One folder of files in memory, as a disk and its cache hold them.
struct Disk {
  struct File {
    std::string data;     // as the system's cache has it
    std::string durable;  // as the disk has it: up to the last flush
  };
  struct FolderChange {
    std::string name;
    int file = 0;  // 0: the name goes
  };
  std::map<int, File> files;
  std::map<std::string, int> names;         // the folder as the system shows it
  std::map<std::string, int> durableNames;  // the folder as the disk has it
  std::vector<FolderChange> pending;        // since the folder's last flush, in order
  int nextFile = 1;

  // What a power cut leaves: changes of the folder up to `keepChanges` (of pending) and
  // each file's unflushed tail kept up to `keepTail` of it (0, 1/2, all).
  Disk AfterPowerCut(size_t keepChanges, int tailHalves) const {
    Disk d;
    std::map<std::string, int> n = durableNames;
    for (size_t i = 0; i < keepChanges && i < pending.size(); ++i) {
      if (pending[i].file == 0) {
        n.erase(pending[i].name);
      } else {
        n[pending[i].name] = pending[i].file;
      }
    }
    for (const auto& [name, id] : n) {
      const File& f = files.at(id);
      std::string kept = f.durable;
      if (f.data.starts_with(f.durable)) {
        const size_t tail = f.data.size() - f.durable.size();
        kept += f.data.substr(f.durable.size(), tail * static_cast<size_t>(tailHalves) / 2);
      } else if (tailHalves > 0) {
        kept = f.data;  // cut below what was flushed, the cut itself not flushed
      }
      d.files[id] = {kept, kept};
    }
    d.names = d.durableNames = n;
    d.nextFile = nextFile;
    return d;
  }
};

// The file layer: every change is one numbered point; at point `cutAt` the power goes and
// every change from then on fails.
class PowerCutFiles final : public platform::SpoolFiles {
 public:
  explicit PowerCutFiles(Disk disk, uint64_t cutAt = UINT64_MAX)
      : disk_(std::move(disk)), cutAt_(cutAt) {}

  const Disk& disk() const { return diskAtCut_ ? *diskAtCut_ : disk_; }
  bool dead() const { return diskAtCut_ != nullptr; }
  uint64_t points() const { return points_; }
  std::set<std::string> failRead, failRename;  // names whose reads / renames fail

  std::unique_ptr<platform::SpoolAppender> Create(const std::string& path,
                                                  std::string* err) override {
    if (disk_.names.count(path)) {
      *err = "File exists";
      return nullptr;
    }
    if (!Point(err)) return nullptr;
    const int id = disk_.nextFile++;
    disk_.files[id] = {};
    Change(path, id);
    if (!FlushFolder(err)) return nullptr;
    return std::make_unique<Appender>(this, id);
  }
  bool ReadRange(const std::string& path, uint64_t offset, size_t maxBytes, std::string* out,
                 std::string* err) override {
    out->clear();
    const auto it = disk_.names.find(path);
    if (it == disk_.names.end() || failRead.count(path)) {
      *err = it == disk_.names.end() ? "No such file" : "Input/output error";
      return false;
    }
    const std::string& data = disk_.files.at(it->second).data;
    if (offset < data.size()) *out = data.substr(offset, maxBytes);
    return true;
  }
  bool Truncate(const std::string& path, uint64_t size, std::string* err) override {
    const auto it = disk_.names.find(path);
    if (it == disk_.names.end()) {
      *err = "No such file";
      return false;
    }
    if (!Point(err)) return false;
    disk_.files.at(it->second).data.resize(size);
    return FlushFile(it->second, err);
  }
  bool Replace(const std::string& path, std::string_view data, std::string* err) override {
    // As the system's: a temporary file written and flushed, renamed over, folder flushed.
    const std::string tmp = path + ".tmp";
    if (!Point(err)) return false;
    const int id = disk_.nextFile++;
    disk_.files[id] = {};
    Change(tmp, id);
    if (!Point(err)) return false;
    disk_.files.at(id).data = std::string(data);
    if (!FlushFile(id, err) || !Point(err)) return false;
    Change(tmp, 0);
    Change(path, id);
    return FlushFolder(err);
  }
  bool RenameNoReplace(const std::string& from, const std::string& to, std::string* err) override {
    const auto it = disk_.names.find(from);
    if (it == disk_.names.end() || disk_.names.count(to) || failRename.count(from)) {
      *err = it == disk_.names.end() ? "No such file" : "Access is denied";
      return false;
    }
    if (!Point(err)) return false;
    const int id = it->second;
    Change(from, 0);
    Change(to, id);
    return FlushFolder(err);
  }
  bool MakeDirectories(const std::string&, std::string*) override { return true; }
  bool List(const std::string&, std::vector<std::string>* names, std::string*) override {
    names->clear();
    for (const auto& [path, id] : disk_.names) names->push_back(path.substr(kDir.size() + 1));
    return true;
  }
  bool Remove(const std::string& path, std::string* err) override {
    if (!disk_.names.count(path)) return true;
    if (!Point(err)) return false;
    Change(path, 0);  // as the system's removal: the folder is not flushed
    return true;
  }
  bool Exists(const std::string& path) override { return disk_.names.count(path) > 0; }

 private:
  class Appender final : public platform::SpoolAppender {
   public:
    Appender(PowerCutFiles* files, int id) : files_(files), id_(id) {}
    bool Append(std::string_view bytes, std::string* err) override {
      if (!files_->Point(err)) return false;
      files_->disk_.files.at(id_).data.append(bytes);
      return true;
    }
    bool Flush(std::string* err) override { return files_->FlushFile(id_, err); }
    bool Truncate(uint64_t size, std::string* err) override {
      if (!files_->Point(err)) return false;
      files_->disk_.files.at(id_).data.resize(size);
      return true;
    }
    uint64_t Size() const override { return files_->disk_.files.at(id_).data.size(); }

   private:
    PowerCutFiles* files_;
    int id_;
  };

  // One more change; false (and the disk as it was kept) once the power is gone.
  bool Point(std::string* err) {
    if (!diskAtCut_ && points_++ == cutAt_) diskAtCut_ = std::make_unique<Disk>(disk_);
    if (diskAtCut_) *err = "power cut";
    return !diskAtCut_;
  }
  void Change(const std::string& name, int id) {
    if (id == 0) {
      disk_.names.erase(name);
    } else {
      disk_.names[name] = id;
    }
    disk_.pending.push_back({name, id});
  }
  bool FlushFile(int id, std::string* err) {
    if (!Point(err)) return false;
    Disk::File& f = disk_.files.at(id);
    f.durable = f.data;
    return true;
  }
  bool FlushFolder(std::string* err) {
    if (!Point(err)) return false;
    disk_.durableNames = disk_.names;
    disk_.pending.clear();
    return true;
  }

  Disk disk_;
  uint64_t cutAt_;
  uint64_t points_ = 0;
  std::unique_ptr<Disk> diskAtCut_;
};

HisSpoolOptions Options(platform::SpoolFiles* files, uint64_t maxEntries = 10) {
  HisSpoolOptions o;
  o.dir = kDir;
  o.maxEntries = maxEntries;
  o.segmentEntries = 4;
  o.files = files;
  return o;
}

// What one run saw: the content given to each seq, what was delivered (taken by Redis),
// and the highest seq the bound dropped.
struct Seen {
  std::map<uint64_t, std::string> given;      // by the appends that returned ok
  std::map<uint64_t, std::string> delivered;  // every entry sent
  std::vector<std::string> conflicts;
  uint64_t droppedUpTo = 0;
  std::string runId;

  void Give(uint64_t seq, const std::string& content) {
    const auto [it, fresh] = given.emplace(seq, content);
    if (!fresh && it->second != content)
      conflicts.push_back("seq " + std::to_string(seq) + " given to " + it->second + " and " +
                          content);
  }
  void Deliver(const HisEntry& e) {
    const auto g = given.find(e.seq);
    if (g != given.end() && g->second != e.rec)
      conflicts.push_back("seq " + std::to_string(e.seq) + " sent as " + e.rec + ", given to " +
                          g->second);
    const auto [it, fresh] = delivered.emplace(e.seq, e.rec);
    if (!fresh && it->second != e.rec)
      conflicts.push_back("seq " + std::to_string(e.seq) + " sent as " + it->second + " and " +
                          e.rec);
  }
};

// Sends one batch of up to n, as the sender does: Redis takes it, then it is confirmed.
bool SendBatch(HisSpool& s, size_t n, Seen* seen) {
  const std::vector<HisEntry> batch = s.Peek(n, 1 << 20);
  if (batch.empty()) return false;
  for (const HisEntry& e : batch) seen->Deliver(e);
  std::string err;
  s.Confirm(batch.back(), &err);
  return true;
}

// The run before the cut: appends with confirmations, segments of 4, a clean restart, then
// appends without confirmations past the bound of 10. Stops where the power goes.
void RunUntilTheCut(PowerCutFiles& files, Seen* seen) {
  auto spool = std::make_unique<HisSpool>(Options(&files));
  std::string err;
  if (!spool->Open(&err)) return;
  seen->runId = spool->RunId();
  for (int step = 0; step < 30 && !files.dead(); ++step) {
    if (step == 12) {  // a restart
      spool = std::make_unique<HisSpool>(Options(&files));
      if (!spool->Open(&err)) return;
    }
    const std::string content = "{\"cycle\":" + std::to_string(step) + "}";
    const HisSpool::AppendResult r = spool->Append(1000 * step, content, "{}");
    if (r.ok) seen->Give(r.seq, content);
    // The bound's drop counts once the position says so; a cut in the middle of it may
    // leave it done or not: either way those seqs are not owed.
    if (r.dropped > 0) seen->droppedUpTo = spool->Delivered();
    if (files.dead()) return;
    if (step % 3 == 2 && (step < 16 || step > 27)) {
      SendBatch(*spool, 3, seen);
      if (files.dead()) return;
    }
  }
}

void CheckAfterTheCut(const Disk& disk, const Seen& before, const std::string& where) {
  PowerCutFiles files(disk);
  Seen seen = before;
  seen.conflicts.clear();
  HisSpool s(Options(&files));
  std::string err;
  ASSERT_TRUE(s.Open(&err)) << where << ": " << err;
  if (!before.given.empty()) {
    EXPECT_EQ(s.RunId(), before.runId) << where;
  }
  // Later cycles, then everything out.
  for (int i = 0; i < 3; ++i) {
    const std::string content = "{\"after\":" + std::to_string(i) + "}";
    const HisSpool::AppendResult r = s.Append(99000 + i, content, "{}");
    ASSERT_TRUE(r.ok) << where << ": " << r.err;
    seen.Give(r.seq, content);
    if (r.dropped > 0) seen.droppedUpTo = s.Delivered();
  }
  std::vector<uint64_t> sentAfter;
  for (;;) {
    const std::vector<HisEntry> batch = s.Peek(5, 1 << 20);
    if (batch.empty()) break;
    for (const HisEntry& e : batch) {
      seen.Deliver(e);
      sentAfter.push_back(e.seq);
    }
    ASSERT_TRUE(s.Confirm(batch.back(), &err)) << where << ": " << err;
  }
  for (const std::string& c : seen.conflicts) ADD_FAILURE() << where << ": " << c;
  EXPECT_TRUE(std::is_sorted(sentAfter.begin(), sentAfter.end()) &&
              std::adjacent_find(sentAfter.begin(), sentAfter.end()) == sentAfter.end())
      << where << ": sent again out of order or twice";
  // Every entry whose append returned: delivered, or dropped by the bound.
  for (const auto& [seq, content] : seen.given) {
    if (!seen.delivered.count(seq) && seq > seen.droppedUpTo)
      ADD_FAILURE() << where << ": seq " << seq << " (" << content << ") lost; sent after"
                    << ::testing::PrintToString(sentAfter) << ", bound dropped up to "
                    << seen.droppedUpTo << ", spool: delivered " << s.Delivered();
  }
  // The spool's count of dropped seqs explains every seq it passed over. (It may count
  // more: entries Redis took just before the cut, unconfirmed, then dropped by the bound.)
  uint64_t deliveredSeqs = 0;
  for (const auto& [seq, content] : seen.delivered) deliveredSeqs += seq <= s.Delivered();
  std::string sent;
  for (const auto& [seq, content] : seen.delivered) sent += " " + std::to_string(seq);
  EXPECT_GE(deliveredSeqs, s.Delivered() - s.Dropped())
      << where << ": delivered" << sent << "; spool: delivered " << s.Delivered() << ", dropped "
      << s.Dropped();
}

TEST(HisSpoolPowerCut, EveryPointEveryVariant) {
  LogCapture quiet;  // the spool's lines about torn entries, thousands of them
  PowerCutFiles whole{Disk{}};
  Seen all;
  RunUntilTheCut(whole, &all);
  ASSERT_TRUE(all.conflicts.empty());
  ASSERT_GT(all.droppedUpTo, 0u);  // the run reaches the bound
  const uint64_t points = whole.points();
  RecordProperty("points", std::to_string(points));
  ASSERT_GT(points, 100u);
  for (uint64_t cut = 0; cut < points; ++cut) {
    quiet.Clear();
    PowerCutFiles files(Disk{}, cut);
    Seen seen;
    RunUntilTheCut(files, &seen);
    ASSERT_TRUE(files.dead()) << cut;
    const Disk& atCut = files.disk();
    const size_t changes = atCut.pending.size();
    for (size_t keep : {size_t{0}, changes / 2, changes}) {
      for (int tail = 0; tail <= 2; ++tail) {
        CheckAfterTheCut(atCut.AfterPowerCut(keep, tail), seen,
                         "cut at " + std::to_string(cut) + ", folder changes kept " +
                             std::to_string(keep) + "/" + std::to_string(changes) +
                             ", tails kept " + std::to_string(tail) + "/2");
        if (HasFatalFailure() || HasFailure()) {
          for (const std::string& l : quiet.Messages()) std::cerr << l << "\n";
          return;
        }
      }
    }
  }
}

// A spool of 10 entries (segments 1-4, 5-8, 9-10), 1 and 2 delivered.
Disk TenEntries() {
  PowerCutFiles files{Disk{}};
  HisSpool s(Options(&files, 1000));
  std::string err;
  EXPECT_TRUE(s.Open(&err)) << err;
  for (int i = 1; i <= 10; ++i)
    EXPECT_TRUE(s.Append(i, "{\"n\":" + std::to_string(i) + "}", "{}").ok);
  const std::vector<HisEntry> b = s.Peek(2, 1 << 20);
  EXPECT_TRUE(s.Confirm(b.back(), &err)) << err;
  return files.disk();
}

std::vector<uint64_t> DrainSeqs(HisSpool& s, std::vector<uint64_t>* dropped = nullptr) {
  std::vector<uint64_t> out;
  std::string err;
  for (;;) {
    const std::vector<HisEntry> b = s.Peek(3, 1 << 20);
    if (b.empty()) return out;
    for (const HisEntry& e : b) {
      out.push_back(e.seq);
      if (dropped) dropped->push_back(e.dropped);
    }
    EXPECT_TRUE(s.Confirm(b.back(), &err)) << err;
  }
}

// A segment that cannot be read at start (a read error; on Windows a sharing violation)
// goes aside under a name of its own; its seqs are never given again, the gap is counted,
// and a segment that can be neither read nor moved stops the history with a clear reason.
TEST(HisSpoolAtStart, AnUnreadableSegmentIsMovedAsideAndItsSeqsNeverComeAgain) {
  struct Case {
    std::string name;
    uint64_t unreadable;  // the segment's first seq
    bool renameFails;
    bool asideNameTaken;
    std::vector<uint64_t> sent;  // after the start, with one more entry appended
    std::vector<uint64_t> dropped;
  } cases[] = {
      {"newest", 9, false, false, {3, 4, 5, 6, 7, 8, 13}, {0, 0, 0, 0, 0, 0, 4}},
      {"middle", 5, false, false, {3, 4, 9, 10, 11}, {0, 0, 4, 4, 4}},
      {"aside name taken", 9, false, true, {3, 4, 5, 6, 7, 8, 13}, {0, 0, 0, 0, 0, 0, 4}},
      {"cannot be moved", 9, true, false, {}, {}},
  };
  for (const Case& c : cases) {
    Disk disk = TenEntries();
    const std::string seg = Path(SegName(c.unreadable));
    if (c.asideNameTaken) {
      disk.files[disk.nextFile] = {"mine", "mine"};
      disk.names[seg + ".unreadable-1"] = disk.nextFile++;
    }
    PowerCutFiles files(disk);
    files.failRead.insert(seg);
    if (c.renameFails) files.failRename.insert(seg);
    LogCapture log;
    HisSpool s(Options(&files, 1000));
    std::string err;
    if (c.renameFails) {
      EXPECT_FALSE(s.Open(&err)) << c.name;
      EXPECT_NE(err.find("can be neither used nor moved aside"), std::string::npos) << err;
      EXPECT_TRUE(files.Exists(seg)) << c.name;  // left as it is, nothing overwritten
      continue;
    }
    ASSERT_TRUE(s.Open(&err)) << c.name << ": " << err;
    const std::string aside = seg + (c.asideNameTaken ? ".unreadable-2" : ".unreadable-1");
    EXPECT_TRUE(files.Exists(aside)) << c.name;
    EXPECT_FALSE(files.Exists(seg)) << c.name;
    EXPECT_EQ(log.MessagesStartingWith("His: segment moved aside:"),
              std::vector<std::string>{"His: segment moved aside: " + seg + " -> " + aside +
                                       "; its cycles are not sent"})
        << c.name;
    ASSERT_TRUE(s.Append(100, "{}", "{}").ok);
    std::vector<uint64_t> dropped;
    EXPECT_EQ(DrainSeqs(s, &dropped), c.sent) << c.name;
    EXPECT_EQ(dropped, c.dropped) << c.name;
    // Restarted with the moved segment gone too: the position file keeps the seqs.
    PowerCutFiles later(files.disk());
    std::string ignored;
    later.Remove(aside, &ignored);
    HisSpool again(Options(&later, 1000));
    ASSERT_TRUE(again.Open(&err)) << err;
    EXPECT_EQ(again.LastSeq(), c.sent.back()) << c.name;
    EXPECT_EQ(again.Dropped(), 4u) << c.name;
  }
}

// A file that holds the name the next segment would take is never opened nor cut: the
// append fails, the seq is passed over, the next append gets a segment of its own.
TEST(HisSpoolAtStart, ASegmentNameThatIsTakenIsNeverOverwritten) {
  PowerCutFiles files(TenEntries());
  HisSpool s(Options(&files, 1000));
  std::string err;
  ASSERT_TRUE(s.Open(&err)) << err;
  const std::string taken = Path(SegName(11));
  std::string ignored;
  auto w = files.Create(taken, &ignored);
  ASSERT_TRUE(w && w->Append("precious", &ignored) && w->Flush(&ignored));
  const HisSpool::AppendResult r = s.Append(11, "{}", "{}");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, "File exists");
  const HisSpool::AppendResult next = s.Append(12, "{}", "{}");
  ASSERT_TRUE(next.ok) << next.err;
  EXPECT_EQ(next.seq, 12u);
  std::string bytes;
  ASSERT_TRUE(files.ReadRange(taken, 0, 100, &bytes, &ignored));
  EXPECT_EQ(bytes, "precious");
  std::vector<uint64_t> dropped;
  EXPECT_EQ(DrainSeqs(s, &dropped), (std::vector<uint64_t>{3, 4, 5, 6, 7, 8, 9, 10, 12}));
  EXPECT_EQ(dropped.back(), 1u);  // seq 11 was given to no cycle: counted
}

}  // namespace
