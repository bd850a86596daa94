#include "his_spool.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "log.h"
#include "platform/spool_files.h"

namespace {

constexpr std::string_view kMagic = "vhs1";
constexpr std::string_view kSegmentSuffix = ".seg";
constexpr size_t kSegmentNameDigits = 20;
constexpr const char* kDeliveredFile = "delivered";
constexpr const char* kRunFile = "run";

uint32_t Crc32(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt: feed large bodies in pieces.
  while (!bytes.empty()) {
    const size_t n = std::min<size_t>(bytes.size(), 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

void PutLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The caller has checked that bytes holds at least `at + n` bytes.
uint64_t GetLe(std::string_view bytes, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) {
    v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  }
  return v;
}

// "00000000000000000042.seg" → 42; nothing for any other name.
std::optional<uint64_t> SegmentId(std::string_view name) {
  if (name.size() != kSegmentNameDigits + kSegmentSuffix.size() || !name.ends_with(kSegmentSuffix))
    return std::nullopt;
  uint64_t id = 0;
  const char* end = name.data() + kSegmentNameDigits;
  const auto [p, ec] = std::from_chars(name.data(), end, id);
  if (ec != std::errc() || p != end || id == 0) return std::nullopt;
  return id;
}

// "key=<decimal>" lines of the position file; nothing when the key is missing or bad.
std::optional<uint64_t> PositionValue(std::string_view text, std::string_view key) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=') continue;
    uint64_t v = 0;
    const char* begin = line.data() + key.size() + 1;
    const char* stop = line.data() + line.size();
    const auto [p, ec] = std::from_chars(begin, stop, v);
    if (ec == std::errc() && p == stop) return v;
    return std::nullopt;
  }
  return std::nullopt;
}

bool IsRunId(std::string_view text) {
  return text.size() == kHisRunIdDigits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// 64 random bits as 16 lowercase hex digits. The system's random source, mixed with the
// clock: two spools made on one machine, or on two machines, get different ids.
std::string NewRunId() {
  std::random_device device;
  uint64_t bits = (uint64_t{device()} << 32) ^ device();
  bits ^= static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  bits ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) << 17;
  return fmt::format("{:016x}", bits);
}

}  // namespace

std::string EncodeHisEntry(uint64_t seq, int64_t ms, std::string_view rec, std::string_view err) {
  std::string body;
  body.reserve(kHisFixedBodyBytes + rec.size() + err.size());
  PutLe(body, seq, 8);
  PutLe(body, static_cast<uint64_t>(ms), 8);
  PutLe(body, rec.size(), 4);
  body.append(rec);
  body.append(err);
  std::string out(kMagic);
  PutLe(out, body.size(), 4);
  PutLe(out, Crc32(body), 4);
  return out + body;
}

HisDecode DecodeHisEntry(std::string_view bytes, HisEntry* out, size_t* used) {
  const size_t magicSeen = std::min(bytes.size(), kMagic.size());
  if (bytes.substr(0, magicSeen) != kMagic.substr(0, magicSeen)) return HisDecode::kInvalid;
  if (bytes.size() < kHisHeaderBytes) return HisDecode::kShort;
  const size_t bodyLen = GetLe(bytes, 4, 4);
  if (bodyLen < kHisFixedBodyBytes || bodyLen > kHisMaxBodyBytes) return HisDecode::kInvalid;
  if (bytes.size() - kHisHeaderBytes < bodyLen) return HisDecode::kShort;
  const std::string_view body = bytes.substr(kHisHeaderBytes, bodyLen);
  if (Crc32(body) != GetLe(bytes, 8, 4)) return HisDecode::kInvalid;
  const size_t recLen = GetLe(body, 16, 4);
  if (recLen > bodyLen - kHisFixedBodyBytes) return HisDecode::kInvalid;
  out->seq = GetLe(body, 0, 8);
  out->ms = static_cast<int64_t>(GetLe(body, 8, 8));
  out->rec.assign(body.substr(kHisFixedBodyBytes, recLen));
  out->err.assign(body.substr(kHisFixedBodyBytes + recLen));
  *used = kHisHeaderBytes + bodyLen;
  return HisDecode::kOk;
}

size_t FindNextHisEntry(std::string_view bytes, size_t from) {
  for (size_t at = bytes.find(kMagic, from); at != std::string_view::npos;
       at = bytes.find(kMagic, at + 1)) {
    HisEntry e;
    size_t used = 0;
    if (DecodeHisEntry(bytes.substr(at), &e, &used) == HisDecode::kOk) return at;
  }
  return std::string_view::npos;
}

HisSpool::HisSpool(HisSpoolOptions opt)
    : opt_(std::move(opt)), files_(opt_.files ? *opt_.files : platform::SystemSpoolFiles()) {}
HisSpool::~HisSpool() = default;

std::string HisSpool::SegmentPath(uint64_t id) const {
  return platform::JoinPath(opt_.dir, fmt::format("{:020}{}", id, kSegmentSuffix));
}

// The position file: delivered, the highest seq given when it was written, and the seqs
// dropped so far. A file of an older version holds only the first line.
bool HisSpool::LoadPosition(std::string* err) {
  std::string text;
  const std::string path = platform::JoinPath(opt_.dir, kDeliveredFile);
  if (!files_.Exists(path)) return true;  // a new spool: nothing delivered yet
  if (!files_.ReadRange(path, 0, 4096, &text, err)) return false;
  const std::optional<uint64_t> delivered = PositionValue(text, "delivered");
  if (!delivered) {
    if (!text.empty()) LOG("His: unreadable delivered position ignored:", path);
    return true;
  }
  delivered_ = durable_ = *delivered;
  lastSeq_ = std::max(delivered_, PositionValue(text, "given").value_or(0));
  dropped_ = std::min(delivered_, PositionValue(text, "dropped").value_or(0));
  return true;
}

// The run id, made and written durably before the spool's first entry.
bool HisSpool::LoadOrMakeRun(std::string* err) {
  const std::string path = platform::JoinPath(opt_.dir, kRunFile);
  std::string text;
  if (files_.Exists(path)) {
    if (!files_.ReadRange(path, 0, 64, &text, err)) return false;
    if (text.ends_with('\n')) text.pop_back();
    if (IsRunId(text)) {
      runId_ = text;
      return true;
    }
    LOG("His: unreadable run id replaced:", path);
  }
  const std::string id = NewRunId();
  if (!files_.Replace(path, id + "\n", err)) return false;
  runId_ = id;
  return true;
}

// Reads one segment: whole valid entries stay, a torn tail is cut, corrupt entries in the
// middle (and entries whose seq does not rise) are left out by rewriting the file. False
// when the segment cannot be read, cut or rewritten: the caller moves it aside.
bool HisSpool::RecoverSegment(Segment* seg, uint64_t minSeq) {
  std::string bytes, err;
  if (!files_.ReadRange(seg->path, 0, SIZE_MAX >> 1, &bytes, &err)) {
    LOG("His: segment unreadable:", seg->path, err);
    return false;
  }
  std::string kept;
  size_t pos = 0, validEnd = 0, skipped = 0;
  uint64_t prevSeq = minSeq;
  while (pos < bytes.size()) {
    HisEntry e;
    size_t used = 0;
    const std::string_view rest = std::string_view(bytes).substr(pos);
    if (DecodeHisEntry(rest, &e, &used) == HisDecode::kOk && e.seq > prevSeq) {
      if (pos != validEnd) skipped += pos - validEnd;
      kept.append(rest.substr(0, used));
      prevSeq = e.seq;
      seg->lastSeq = e.seq;
      ++seg->count;
      pos += used;
      validEnd = pos;
      continue;
    }
    const size_t next = FindNextHisEntry(bytes, pos + 1);
    if (next == std::string::npos) break;
    pos = next;
  }
  const size_t torn = bytes.size() - validEnd;
  if (torn > 0)
    LOG("His: torn last entry cut:", seg->path, "at byte", validEnd, "-", torn, "bytes");
  if (skipped > 0) LOG("His: corrupt entries skipped:", seg->path, "-", skipped, "bytes");
  seg->size = kept.size();
  if (skipped > 0) {
    if (!files_.Replace(seg->path, kept, &err)) {
      LOG("His: segment could not be rewritten:", seg->path, err);
      return false;
    }
  } else if (torn > 0 && !files_.Truncate(seg->path, validEnd, &err)) {
    LOG("His: torn entry could not be cut:", seg->path, err);
    return false;
  }
  return true;
}

// A segment that cannot be used goes under a name the spool never gives a segment, after
// the position file has taken the seqs it may hold (so they are never given again).
bool HisSpool::MoveAside(const Segment& seg, std::string* err) {
  std::string why;
  if (!WritePosition(&why)) {
    *err = fmt::format("segment {} unusable and the position not written: {}", seg.path, why);
    return false;
  }
  for (int n = 1; n <= 1000; ++n) {
    const std::string to = fmt::format("{}.unreadable-{}", seg.path, n);
    if (files_.Exists(to)) continue;
    if (files_.RenameNoReplace(seg.path, to, &why)) {
      LOG("His: segment moved aside:", seg.path, "->", to + "; its cycles are not sent");
      return true;
    }
    if (!files_.Exists(to)) break;  // not a name taken meanwhile: the rename itself fails
  }
  *err = fmt::format("segment {} can be neither used nor moved aside: {}", seg.path, why);
  return false;
}

bool HisSpool::Open(std::string* err) {
  segs_.clear();
  deliveredFiles_.clear();
  active_.reset();
  headOffset_ = headCount_ = 0;
  delivered_ = durable_ = lastSeq_ = dropped_ = 0;
  runId_.clear();
  if (!files_.MakeDirectories(opt_.dir, err)) return false;
  if (!LoadPosition(err)) return false;
  if (!LoadOrMakeRun(err)) return false;
  std::vector<std::string> names;
  if (!files_.List(opt_.dir, &names, err)) return false;
  std::vector<uint64_t> ids;
  for (const std::string& n : names) {
    if (auto id = SegmentId(n)) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  uint64_t seqSoFar = 0;  // entries must rise across segments as well
  for (size_t i = 0; i < ids.size(); ++i) {
    Segment seg{ids[i], SegmentPath(ids[i])};
    if (!RecoverSegment(&seg, seqSoFar)) {
      // Its seqs run up to the next segment's name; the newest one holds at most a
      // segment's worth of entries (a new segment starts at every start).
      const uint64_t bound = i + 1 < ids.size() ? ids[i + 1] - 1 : seg.id + opt_.segmentEntries - 1;
      lastSeq_ = std::max(lastSeq_, bound);
      if (!MoveAside(seg, err)) return false;
      continue;
    }
    if (seg.count == 0) {
      std::string ignored;
      files_.Remove(seg.path, &ignored);
      continue;
    }
    seqSoFar = seg.lastSeq;
    lastSeq_ = std::max(lastSeq_, seg.lastSeq);
    segs_.push_back(std::move(seg));
  }
  // Entries up to the delivered position are skipped: whole segments go, the first
  // remaining one is read up to its first undelivered entry.
  RemoveDeliveredSegments();
  if (!segs_.empty() && delivered_ > 0) {
    std::string bytes;
    if (files_.ReadRange(segs_.front().path, 0, segs_.front().size, &bytes, err)) {
      size_t pos = 0;
      HisEntry e;
      size_t used = 0;
      while (pos < bytes.size() &&
             DecodeHisEntry(std::string_view(bytes).substr(pos), &e, &used) == HisDecode::kOk &&
             e.seq <= delivered_) {
        pos += used;
        ++headCount_;
      }
      headOffset_ = pos;
    }
  }
  return true;
}

bool HisSpool::StartSegment(uint64_t seq, std::string* err) {
  Segment seg{seq, SegmentPath(seq)};
  active_ = files_.Create(seg.path, err);
  if (!active_) {
    // A file of that name (left by a failed removal, or not ours): its name is never
    // taken over. The seq is passed over, so that the next try has a name of its own.
    if (files_.Exists(seg.path)) lastSeq_ = std::max(lastSeq_, seq);
    return false;
  }
  segs_.push_back(std::move(seg));
  return true;
}

HisSpool::AppendResult HisSpool::Append(int64_t ms, std::string_view rec, std::string_view err) {
  AppendResult r;
  if (kHisFixedBodyBytes + rec.size() + err.size() > kHisMaxBodyBytes) {
    r.tooBig = true;
    r.err = fmt::format("entry of {} bytes is larger than {}",
                        kHisFixedBodyBytes + rec.size() + err.size(), kHisMaxBodyBytes);
    return r;
  }
  // The bound with all entries in the one open segment: it is closed, so that it can go.
  if (Pending() >= opt_.maxEntries && segs_.size() == 1 && active_) active_.reset();
  if (active_ &&
      (segs_.back().count >= opt_.segmentEntries || segs_.back().size >= opt_.segmentBytes)) {
    active_.reset();
  }
  const uint64_t seq = lastSeq_ + 1;
  if (!active_ && !StartSegment(seq, &r.err)) return r;
  Segment& seg = segs_.back();
  const std::string bytes = EncodeHisEntry(seq, ms, rec, err);
  if (!active_->Append(bytes, &r.err) || !active_->Flush(&r.err)) {
    std::string ignored;
    // Cut back, so that later entries follow the last whole one and the seq is free
    // again. Should even that fail, the bytes may stay on the disk: the seq is never
    // given again, and later appends go to a new segment (the start cuts a torn tail).
    if (!active_->Truncate(seg.size, &ignored) || !active_->Flush(&ignored)) {
      active_.reset();
      lastSeq_ = seq;
    }
    return r;
  }
  seg.size += bytes.size();
  ++seg.count;
  seg.lastSeq = seq;
  lastSeq_ = seq;
  r.seq = seq;
  r.ok = true;
  while (Pending() > opt_.maxEntries && segs_.size() > 1) {
    const uint64_t before = Pending();
    DropOldestSegment();
    r.dropped += before - Pending();
  }
  return r;
}

void HisSpool::DropOldestSegment() {
  const Segment& front = segs_.front();
  const uint64_t dropped = front.count - headCount_;
  if (dropped > 0) {
    LOG("His: spool full (" + std::to_string(opt_.maxEntries) + " cycles): the oldest", dropped,
        "cycles dropped, seq", front.lastSeq - dropped + 1, "to", front.lastSeq);
  }
  // Every seq passed over counts, also the gaps of damaged entries among them.
  if (front.lastSeq > delivered_) {
    dropped_ += front.lastSeq - delivered_;
    delivered_ = front.lastSeq;
  }
  std::string err;
  if (WritePosition(&err)) durable_ = delivered_;
  // A later segment holds a higher seq, so the file may go even when the position could
  // not be written: the next seq after a restart stays above every one given out.
  files_.Remove(front.path, &err);
  segs_.pop_front();
  headOffset_ = headCount_ = 0;
}

uint64_t HisSpool::Pending() const {
  uint64_t n = 0;
  for (const Segment& s : segs_) n += s.count;
  return n - headCount_;
}

std::vector<HisEntry> HisSpool::Peek(size_t maxEntries, size_t maxBytes) {
  std::vector<HisEntry> out;
  size_t bytesSoFar = 0;
  // Seqs between the delivered position and an entry that the spool does not hold were
  // lost on the station (damaged, or in a file that vanished): each entry carries them.
  uint64_t expected = delivered_ + 1;
  uint64_t gaps = 0;
  for (size_t i = 0; i < segs_.size() && out.size() < maxEntries && bytesSoFar < maxBytes; ++i) {
    const Segment& seg = segs_[i];
    const uint64_t offset = i == 0 ? headOffset_ : 0;
    uint64_t index = i == 0 ? headCount_ : 0;
    if (offset >= seg.size) continue;
    std::string bytes, err;
    const auto read = [&](size_t n) {
      n = static_cast<size_t>(std::min<uint64_t>(seg.size - offset, n));
      if (files_.ReadRange(seg.path, offset, n, &bytes, &err)) return true;
      LOG("His: segment unreadable:", seg.path, err);
      return false;
    };
    if (!read(std::max(maxBytes - bytesSoFar, kHisHeaderBytes))) return out;
    // An entry bigger than the window: read whole, however big (up to the bound).
    if (bytes.size() >= kHisHeaderBytes && bytes.substr(0, 4) == "vhs1") {
      const size_t first = kHisHeaderBytes + static_cast<size_t>(GetLe(bytes, 4, 4));
      if (first > bytes.size() && first <= kHisHeaderBytes + kHisMaxBodyBytes && !read(first)) {
        return out;
      }
    }
    const bool windowToEnd = offset + bytes.size() >= seg.size;
    size_t pos = 0;
    while (pos < bytes.size() && out.size() < maxEntries &&
           (out.empty() || bytesSoFar < maxBytes)) {
      HisEntry e;
      size_t used = 0;
      const HisDecode d = DecodeHisEntry(std::string_view(bytes).substr(pos), &e, &used);
      if (d == HisDecode::kShort && !windowToEnd) break;  // the rest comes with the next batch
      if (d != HisDecode::kOk) {
        // Damaged since it was written: passed over. At the head nothing before it waits
        // for a confirmation, so the head moves past it at once.
        const size_t next = FindNextHisEntry(bytes, pos + 1);
        if (lastCorrupt_ != std::pair(seg.id, offset + pos)) {  // once, not once per batch
          LOG("His: corrupt entry skipped:", seg.path, "at byte", offset + pos);
          lastCorrupt_ = {seg.id, offset + pos};
        }
        if (i == 0 && out.empty()) {
          headOffset_ = next != std::string::npos ? offset + next
                        : windowToEnd             ? seg.size
                                                  : offset + bytes.size();
        }
        if (next == std::string::npos) {
          pos = bytes.size();
          break;
        }
        pos = next;
        continue;
      }
      pos += used;
      bytesSoFar += used;
      e.segment = seg.id;
      e.end = offset + pos;
      e.index = index++;
      if (e.seq > expected) gaps += e.seq - expected;
      expected = std::max(expected, e.seq + 1);
      e.dropped = dropped_ + gaps;
      out.push_back(std::move(e));
    }
    if (pos < bytes.size() || !windowToEnd) break;  // the batch is full
  }
  return out;
}

bool HisSpool::Confirm(const HisEntry& last, std::string* err) {
  if (last.seq <= delivered_) return true;
  const auto it = std::find_if(segs_.begin(), segs_.end(),
                               [&](const Segment& s) { return s.id == last.segment; });
  if (it == segs_.end()) return true;  // dropped by the bound meanwhile
  // Every entry of the segments before it came before `last`. Their files go once the
  // position says so: a delivered entry whose file went before that would look dropped.
  while (segs_.front().id != last.segment) {
    deliveredFiles_.push_back(segs_.front().path);
    segs_.pop_front();
  }
  headOffset_ = last.end;
  headCount_ = last.index + 1;
  delivered_ = last.seq;
  dropped_ = std::max(dropped_, last.dropped);
  const bool ok = WritePosition(err);
  if (ok) durable_ = delivered_;
  RemoveDeliveredSegments();
  return ok;
}

bool HisSpool::WritePosition(std::string* err) {
  return files_.Replace(
      platform::JoinPath(opt_.dir, kDeliveredFile),
      fmt::format("delivered={}\ngiven={}\ndropped={}\n", delivered_, lastSeq_, dropped_), err);
}

// The oldest segments whose entries are all delivered go, except the open one (it takes
// the next entries) and the last one holding entries while the position on the disk lags
// behind it (its seqs keep the next seq after a restart above every one given).
void HisSpool::RemoveDeliveredSegments() {
  while (!segs_.empty()) {
    const Segment& front = segs_.front();
    const bool open = active_ && segs_.size() == 1;
    const bool seqKeptElsewhere = front.lastSeq <= durable_ || segs_.size() > 1;
    if (front.lastSeq > delivered_ || open || !seqKeptElsewhere) break;
    deliveredFiles_.push_back(front.path);
    segs_.pop_front();
    headOffset_ = headCount_ = 0;
  }
  if (durable_ < delivered_) return;  // kept until the position on the disk covers them
  std::string err;
  for (const std::string& path : deliveredFiles_) files_.Remove(path, &err);
  deliveredFiles_.clear();
}
