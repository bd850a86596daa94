#include "his_send.h"

#include <fmt/format.h>

#include "globals.h"
#include "log.h"
#include "platform/spool_files.h"
#include "platform/steady_wait.h"

std::unique_ptr<History> history;

namespace {

using Clock = std::chrono::steady_clock;

std::string FreeSpaceText(const std::string& dir) {
  const auto free = platform::FreeDiskBytes(dir);
  return free ? fmt::format("{} bytes free", *free) : std::string("free space unknown");
}

}  // namespace

std::string HisDirectory(const std::string& configured, const std::string& exePath) {
  if (configured.empty()) return exePath + ".his";
  if (platform::IsAbsolutePath(configured)) return configured;
  return platform::JoinPath(FilenameSplit(exePath).dir, configured);
}

// MAXLEN ~ stays as a ceiling that the pacing never reaches (Redis's "~" trims only whole
// blocks and never below the cap): it bounds Redis's memory should a second writer share
// the stream by mistake.
std::vector<std::string> HisXadd(const std::string& stream, int64_t maxLen,
                                 const std::string& runId, const HisEntry& e) {
  return {"xadd",
          stream,
          "maxlen",
          "~",
          std::to_string(maxLen),
          "*",
          "seq",
          std::to_string(e.seq),
          "ms",
          std::to_string(e.ms),
          "rec",
          e.rec,
          "err",
          e.err,
          "run",
          runId,
          "dropped",
          std::to_string(e.dropped)};
}

History::History(HisOptions opt, std::unique_ptr<redis::Client> cli)
    : opt_(std::move(opt)),
      cli_(std::move(cli)),
      spool_(opt_.spool),
      batchLimit_(opt_.batchEntries) {}

History::~History() {
  Stop();
}

void History::Start() {
  {
    std::lock_guard lk(spoolMu_);
    OpenSpool();
  }
  writer_ = std::thread([this] { WriteLoop(); });
  sender_ = std::thread([this] { SendLoop(); });
}

void History::Stop() {
  {
    std::lock_guard a(queueMu_);
    std::lock_guard b(spoolMu_);
    stop_ = true;
  }
  queued_.notify_all();
  spooled_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (sender_.joinable()) sender_.join();
}

void History::Add(int64_t ms, std::string rec, std::string err) {
  {
    std::lock_guard lk(queueMu_);
    if (queue_.size() >= opt_.queueLimit) {
      // The writer is stuck (a disk that does not answer): the cycle thread never waits.
      if (!queueFull_) LOG("His: spool writer is behind; cycles are not kept until it catches up");
      queueFull_ = true;
      ++queueLost_;
      return;
    }
    queue_.push_back({ms, std::move(rec), std::move(err)});
  }
  queued_.notify_one();
}

uint64_t History::Pending() {
  std::lock_guard lk(spoolMu_);
  return spool_.Pending();
}

uint64_t History::LastSeq() {
  std::lock_guard lk(spoolMu_);
  return spool_.LastSeq();
}

// With spoolMu_ held.
bool History::OpenSpool() {
  std::string err;
  if (!spool_.Open(&err)) {
    if (!openFailing_) {
      LOG("His: spool folder unusable:", opt_.spool.dir, err + "; cycles are not kept until it is");
    }
    openFailing_ = true;
    return false;
  }
  openFailing_ = false;
  spoolOpen_ = true;
  LOG("His: spool " + opt_.spool.dir + ":", spool_.Pending(), "cycles to send, next seq",
      spool_.LastSeq() + 1, "- stream", opt_.stream, "MAXLEN ~", opt_.maxLen, "- at most",
      opt_.spool.maxEntries, "cycles kept - run", spool_.RunId());
  startBacklog_ = spool_.Pending();
  return true;
}

void History::WriteLoop() {
  for (;;) {
    Cycle c;
    uint64_t lostBefore = 0;
    {
      std::unique_lock lk(queueMu_);
      queued_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      c = std::move(queue_.front());
      queue_.pop_front();
      if (queueFull_ && queue_.empty()) {
        queueFull_ = false;
        lostBefore = queueLost_;
        queueLost_ = 0;
      }
    }
    Spool(c, lostBefore);
  }
}

// Appends one cycle; a failure is logged once per episode, and the first success after
// it says how many cycles were lost meanwhile.
void History::Spool(const Cycle& c, uint64_t lostBefore) {
  notKept_ += lostBefore;
  HisSpool::AppendResult r;
  {
    std::lock_guard lk(spoolMu_);
    if (!spoolOpen_ && !OpenSpool()) {
      ++notKept_;
      return;
    }
    r = spool_.Append(c.ms, c.rec, c.err);
  }
  if (r.tooBig) {
    // Not an episode: the next cycle is likely of the usual size. Each one is logged.
    ++tooBig_;
    LOG(fmt::format("His: cycle not kept: {}; {} such cycles since the start", r.err, tooBig_));
    return;
  }
  if (!r.ok) {
    if (!writeFailing_) {
      LOG(
          fmt::format("His: spool write failed: {} ({}); cycles are not kept until it succeeds, "
                      "polling and publishing go on",
                      r.err, FreeSpaceText(opt_.spool.dir)));
    }
    writeFailing_ = true;
    ++notKept_;
    return;
  }
  if (writeFailing_ || notKept_ > 0) {
    LOG("His: spool writes again;", notKept_, "cycles were not kept");
  }
  writeFailing_ = false;
  notKept_ = 0;
  spooled_.notify_one();
}

// The stream's length, asked on its own when not known from the last batch.
bool History::LearnStreamLength(std::string* why) {
  const redis::Result r = cli_->Do({"xlen", opt_.stream});
  if (r.err || r.reply.type != resp::Type::kInteger) {
    *why = r.err ? r.err->text
                 : "XLEN reply of type " + std::to_string(static_cast<int>(r.reply.type));
    return false;
  }
  streamLen_ = r.reply.integer;
  return true;
}

History::Sent History::SendBatch(std::string* why) {
  if ((streamLen_ < 0 || streamLen_ >= opt_.maxLen) && !LearnStreamLength(why)) {
    return Sent::kFailed;
  }
  // Never more than the stream has room for below its cap: MAXLEN never trims then.
  const uint64_t room = static_cast<uint64_t>(std::max<int64_t>(0, opt_.maxLen - streamLen_));
  if (room == 0) return Sent::kFull;
  std::vector<HisEntry> batch;
  std::string runId;
  {
    std::lock_guard lk(spoolMu_);
    batch =
        spool_.Peek(static_cast<size_t>(std::min<uint64_t>(batchLimit_, room)), opt_.batchBytes);
    runId = spool_.RunId();
  }
  if (batch.empty()) return Sent::kNothing;
  std::vector<std::vector<std::string>> cmds;
  cmds.reserve(batch.size() + 1);
  for (const HisEntry& e : batch) cmds.push_back(HisXadd(opt_.stream, opt_.maxLen, runId, e));
  // The length after the batch, in the same round trip: an upper bound of the length
  // when the next batch goes (only the recorder changes it meanwhile, by deleting).
  cmds.push_back({"xlen", opt_.stream});
  const std::vector<redis::Result> results = cli_->DoPipeline(cmds);
  size_t confirmed = 0;
  while (confirmed < batch.size() && confirmed < results.size() && !results[confirmed].err &&
         results[confirmed].reply.type == resp::Type::kBulk) {
    ++confirmed;
  }
  const bool lengthKnown = results.size() == cmds.size() && !results.back().err &&
                           results.back().reply.type == resp::Type::kInteger;
  streamLen_ = lengthKnown ? results.back().reply.integer : -1;
  if (confirmed > 0) {
    std::string err;
    bool written;
    {
      std::lock_guard lk(spoolMu_);
      written = spool_.Confirm(batch[confirmed - 1], &err);
    }
    if (!written && !positionFailing_) {
      LOG("His: delivered position not written:",
          err + "; entries may be sent again after a restart");
    }
    positionFailing_ = !written;
  }
  if (confirmed == batch.size()) {
    batchLimit_ = std::min(opt_.batchEntries, batchLimit_ * 2);
    return Sent::kAll;
  }
  if (confirmed >= results.size()) {
    *why = "no reply";
    batchLimit_ = std::max<size_t>(1, batchLimit_ / 2);
    return Sent::kFailed;
  }
  const redis::Result& failed = results[confirmed];
  *why = failed.err ? failed.err->text
                    : "reply of type " + std::to_string(static_cast<int>(failed.reply.type));
  // A connection that failed mid-batch may be a slow link: fewer entries next time.
  if (failed.reply.type != resp::Type::kError) batchLimit_ = std::max<size_t>(1, batchLimit_ / 2);
  return Sent::kFailed;
}

void History::NoteDelivered() {
  if (!draining_) return;
  uint64_t pending;
  {
    std::lock_guard lk(spoolMu_);
    pending = spool_.Pending();
  }
  if (pending > 0) return;
  const double seconds = std::chrono::duration<double>(Clock::now() - drainStart_).count();
  LOG("His: backlog sent:", drainCount_, fmt::format("cycles in {:.1f} s", seconds));
  draining_ = false;
}

void History::SendLoop() {
  std::chrono::milliseconds pause = opt_.firstPause;
  bool failing = false;
  while (!stop_) {
    {
      std::unique_lock lk(spoolMu_);
      spooled_.wait(lk, [&] { return stop_ || (spoolOpen_ && spool_.Pending() > 0); });
      if (startBacklog_ > 1) {  // a backlog from before the start: its end is logged
        draining_ = true;
        drainCount_ = startBacklog_;
        drainStart_ = Clock::now();
      }
      startBacklog_ = 0;
    }
    if (stop_) return;
    std::string why;
    const uint64_t pending = failing ? Pending() : 0;  // the backlog when Redis comes back
    const Sent sent = SendBatch(&why);
    if (sent == Sent::kNothing) {
      // Counted entries that could not be read (damaged on the disk): no busy loop, the
      // next cycle's entry wakes the sender.
      std::unique_lock lk(spoolMu_);
      platform::WaitFor(spooled_, lk, opt_.maxPause, [&] { return stop_.load(); });
      continue;
    }
    if (sent == Sent::kFull) {
      // The recorder has not taken what the stream holds: the rest waits in the spool.
      if (!streamFull_) {
        LOG("His: stream", opt_.stream, "holds", streamLen_,
            fmt::format("entries (cap {}): the history waits for the recorder; {} cycles kept",
                        opt_.maxLen, Pending()));
      }
      streamFull_ = true;
      pause = opt_.firstPause;
      std::unique_lock lk(spoolMu_);
      platform::WaitFor(spooled_, lk, opt_.fullPause, [&] { return stop_.load(); });
      continue;
    }
    if (streamFull_ && sent == Sent::kAll) {
      LOG("His: stream", opt_.stream, "takes entries again;", Pending(), "cycles to send");
      streamFull_ = false;
    }
    if (sent == Sent::kAll) {
      if (failing) {
        LOG("His: Redis takes the history again;", pending, "cycles to send");
        draining_ = true;
        drainCount_ = pending;
        drainStart_ = Clock::now();
      }
      failing = false;
      pause = opt_.firstPause;
      NoteDelivered();
      continue;
    }
    if (!failing) {
      LOG("His: Redis does not take the history:", why + ";", Pending(),
          "cycles kept for the next try");
    }
    failing = true;
    std::unique_lock lk(spoolMu_);
    platform::WaitFor(spooled_, lk, pause, [&] { return stop_.load(); });
    pause = std::min(opt_.maxPause, pause * 2);
  }
}
