// The station's history spool: every cycle's record kept on the station's disk until
// Redis has confirmed it. An append-only queue with an acknowledged head, in a folder:
//
//   <20-digit seq>.seg  segment files, named after the seq of the first entry written to
//                       them; each holds up to segmentEntries entries (or segmentBytes)
//   delivered           "delivered=<seq>\ngiven=<seq>\ndropped=<n>\n": every entry up to
//                       `delivered` was confirmed by Redis or dropped; `given` was the
//                       highest seq given out when it was written (the next seq stays
//                       above it also when segment files vanish); `dropped` counts the seqs
//                       up to `delivered` that were never delivered (replaced durably)
//   run                 "<16 lowercase hex digits>\n": the spool's run id, made with the
//                       spool (a folder made anew is a new run, from seq 1)
//   <name>.unreadable-<n>  a segment that could not be read, cut or rewritten at start,
//                       moved aside (its entries are not sent, its seqs never given again)
//
// An entry in a segment: the 4 bytes "vhs1", the body's length and its CRC-32 (zlib's,
// the one of Ethernet and PNG), both 32-bit little-endian, then the body: seq (64-bit),
// ms (64-bit, signed), the length of rec (32-bit), rec, and err (the rest), all
// little-endian. An entry counts as spooled once it is appended and flushed to the disk.
//
// Not thread-safe: the history (his_send.h) holds a lock around every call.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {
class SpoolAppender;
class SpoolFiles;
}  // namespace platform

// One cycle as kept and sent: the fields of the stream entry.
struct HisEntry {
  uint64_t seq = 0;  // from 1 in a run, never given to two cycles of one run
  int64_t ms = 0;    // the cycle's wall-clock time, milliseconds since the Unix epoch (UTC)
  std::string rec;   // the record as the UDP datagram's JSON
  std::string err;   // the cycle's error map as a JSON object, "{}" when empty
  // Where it lies: the segment (its name's seq), the byte after the entry there, and
  // the entries of that segment before it.
  uint64_t segment = 0;
  uint64_t end = 0;
  uint64_t index = 0;
  // Seqs of this run up to this one that the spool dropped unsent (the bound, damage on
  // the disk): what the recorder needs to tell a gap made here from one made later.
  uint64_t dropped = 0;
};

// ---- The entry's bytes (no I/O) ----

inline constexpr size_t kHisHeaderBytes = 12;            // magic, length, CRC
inline constexpr size_t kHisMaxBodyBytes = 4u << 20;     // a bigger entry is refused
inline constexpr size_t kHisFixedBodyBytes = 8 + 8 + 4;  // seq, ms, length of rec

std::string EncodeHisEntry(uint64_t seq, int64_t ms, std::string_view rec, std::string_view err);

enum class HisDecode {
  kOk,       // *out filled, *used bytes taken
  kShort,    // the bytes end inside the entry (or its header)
  kInvalid,  // no entry starts here: wrong magic, impossible length, CRC mismatch
};
HisDecode DecodeHisEntry(std::string_view bytes, HisEntry* out, size_t* used);

// The offset of the next whole valid entry at or after `from`, or npos.
size_t FindNextHisEntry(std::string_view bytes, size_t from);

// ---- The spool ----

struct HisSpoolOptions {
  std::string dir;
  uint64_t maxEntries = 7 * 17280;  // entries not yet delivered; beyond: the oldest go
  uint64_t segmentEntries = 720;    // one hour of 5 s cycles per segment file
  uint64_t segmentBytes = 8u << 20;
  platform::SpoolFiles* files = nullptr;  // the file operations; null: this system's files
};

inline constexpr size_t kHisRunIdDigits = 16;

class HisSpool {
 public:
  explicit HisSpool(HisSpoolOptions opt);
  ~HisSpool();

  // Reads the folder (made when missing): cuts a torn last entry of each segment, skips
  // corrupt entries in the middle (rewriting the segment without them), each with a log
  // line, and removes segments that hold nothing undelivered. False and *err when the
  // folder cannot be used.
  bool Open(std::string* err);

  struct AppendResult {
    bool ok = false;
    uint64_t seq = 0;      // the seq given to the entry; 0 when it was not kept
    uint64_t dropped = 0;  // oldest entries dropped by the bound to make room
    bool tooBig = false;   // refused: its body is over kHisMaxBodyBytes
    std::string err;       // why the entry was not kept
  };
  // Gives the entry the next seq, appends it and flushes it to the disk. When the bound is
  // passed, the oldest segment's undelivered entries are dropped (and logged). An entry
  // not kept takes no seq (the next one takes it), unless its bytes may have stayed on
  // the disk.
  AppendResult Append(int64_t ms, std::string_view rec, std::string_view err);

  // Up to maxEntries undelivered entries (about maxBytes at most, at least one), oldest
  // first. Nothing leaves the spool here.
  std::vector<HisEntry> Peek(size_t maxEntries, size_t maxBytes);

  // Redis confirmed every entry up to and including `last` (one of Peek's): they leave the
  // spool. False and *err when the delivered position could not be written (the entries
  // leave the spool in memory; their segments stay until a later write succeeds, so they
  // may be sent again after a restart).
  bool Confirm(const HisEntry& last, std::string* err);

  uint64_t Pending() const;                      // entries not yet delivered
  uint64_t LastSeq() const { return lastSeq_; }  // the last seq given out
  uint64_t Delivered() const { return delivered_; }
  uint64_t Dropped() const { return dropped_; }  // seqs up to Delivered() never delivered
  const std::string& RunId() const { return runId_; }
  size_t SegmentFiles() const { return segs_.size(); }
  const HisSpoolOptions& options() const { return opt_; }

 private:
  struct Segment {
    uint64_t id = 0;  // the seq in its name
    std::string path;
    uint64_t size = 0;     // bytes of whole entries
    uint64_t count = 0;    // entries
    uint64_t lastSeq = 0;  // 0: none
  };

  bool LoadPosition(std::string* err);
  bool LoadOrMakeRun(std::string* err);
  bool RecoverSegment(Segment* seg, uint64_t minSeq);
  bool MoveAside(const Segment& seg, std::string* err);
  bool StartSegment(uint64_t seq, std::string* err);
  void DropOldestSegment();
  bool WritePosition(std::string* err);
  void RemoveDeliveredSegments();
  std::string SegmentPath(uint64_t id) const;

  HisSpoolOptions opt_;
  platform::SpoolFiles& files_;
  std::deque<Segment> segs_;
  std::vector<std::string> deliveredFiles_;  // out of segs_, removed once durable_ covers them
  std::unique_ptr<platform::SpoolAppender> active_;  // segs_.back() while it takes appends
  uint64_t headOffset_ = 0;  // in segs_.front(): the first undelivered entry
  uint64_t headCount_ = 0;   // entries of segs_.front() before headOffset_
  uint64_t delivered_ = 0;   // every seq up to here delivered or dropped
  uint64_t durable_ = 0;     // the delivered position as the file holds it
  uint64_t lastSeq_ = 0;
  uint64_t dropped_ = 0;  // seqs up to delivered_ that were never delivered
  std::string runId_;
  std::pair<uint64_t, uint64_t> lastCorrupt_{};  // segment and offset last logged as corrupt
};
