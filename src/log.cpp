#include "log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "line_queue.h"
#include "platform/platform.h"
#include "platform/steady_wait.h"

namespace vlog {
namespace {

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}

Sink& CurrentSink() {
  static Sink sink;
  return sink;
}

std::atomic<Output> currentOutput{nullptr};

void WriteOut(std::string_view batch) {
  if (batch.empty()) return;
  if (Output out = currentOutput.load()) {
    out(batch);
  } else {
    platform::WriteStderr(batch);
  }
}

std::string_view BaseName(const char* file) {
  std::string_view f = file ? file : "";
  auto slash = f.find_last_of("/\\");
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

// "HH:MM:SS.uuuuuu file:line: ", the local time of day now, in a buffer of its own (a file
// name too long for it is cut).
class Stamp {
 public:
  Stamp(const char* file, int line) {
    platform::LocalTime t = platform::ToLocalTime(std::chrono::system_clock::now());
    auto r = fmt::format_to_n(text_, sizeof text_, "{:02}:{:02}:{:02}.{:06} {}:{}: ", t.hour,
                              t.minute, t.second, t.microsecond, BaseName(file), line);
    size_ = std::min(r.size, sizeof text_);
  }
  std::string_view View() const { return {text_, size_}; }

 private:
  char text_[128];
  size_t size_;
};

// Lines waiting for standard error, written by a thread of their own so that no thread
// that logs ever waits for the reader of standard error (a stalled pipe, a paused
// terminal or console). When the reader stops for so long that kCapacity bytes are
// waiting, new lines are dropped and counted; the writer's next batch ends with one line
// that tells how many were dropped. The memory for the lines is set aside and written
// when the first line comes, at start-up (twice kCapacity: one half waits, one is being
// written), and kept as it is for the life of the process. Only the writer thread takes
// lines and writes them; Flush waits for it, with a time limit.
class StderrWriter {
 public:
  static constexpr size_t kCapacity = 1 << 20;  // bytes of lines waiting, 1 MiB

  // Queues one whole line, made of its pieces, or counts it as dropped when the queue is
  // full.
  void Push(std::initializer_list<std::string_view> pieces) {
    size_t length = 0;
    for (std::string_view p : pieces) length += p.size();
    std::lock_guard lock(mu_);
    if (queue_.Accepts(length)) QueueDroppedNote();
    queue_.Push(pieces);
    // A queued line or a dropped one to tell of: the writer has work either way.
    if (StartThreadOnce()) wake_.notify_one();
  }

  // Waits until the writer has written every line queued so far (and a pending drop note),
  // or until the limit has passed. True when all was written.
  bool Flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    QueueDroppedNote();
    // Queued lines go out in the writer's next batch; without any, the batch it may be
    // writing now is the last one to wait for.
    const uint64_t last = queue_.Empty() ? batchesTaken_ : batchesTaken_ + 1;
    if (batchesWritten_ >= last) return true;
    if (!StartThreadOnce()) return false;  // no thread to be had: the lines stay queued
    wake_.notify_one();
    return platform::WaitFor(written_, lock, limit, [&] { return batchesWritten_ >= last; });
  }

 private:
  bool HasWork() const { return !queue_.Empty() || queue_.Dropped() > 0; }

  // Caller holds mu_. Without a thread to be had the lines wait (and, once the queue is
  // full, are dropped) and the next line tries again. True when the thread runs.
  bool StartThreadOnce() {
    if (started_) return true;
    try {
      std::thread([this] { Run(); }).detach();  // lives as long as the process
      started_ = true;
    } catch (const std::system_error&) {
    }
    return started_;
  }

  [[noreturn]] void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return HasWork(); });
      QueueDroppedNote();
      // The taken lines stay put until the next Take, which only this thread makes.
      const std::string_view batch = queue_.Take();
      const uint64_t number = ++batchesTaken_;
      lock.unlock();
      WriteOut(batch);
      lock.lock();
      batchesWritten_ = number;
      written_.notify_all();
    }
  }

  // Caller holds mu_. A note that finds the note room full keeps its count for the next.
  void QueueDroppedNote() {
    const uint64_t dropped = queue_.Dropped();
    if (dropped == 0) return;
    char note[LineQueue::kNoteRoom / 2];
    auto r =
        fmt::format_to_n(note, sizeof note, "{}Log:{} lines dropped, standard error was blocked\n",
                         Stamp(__FILE__, __LINE__).View(), dropped);
    if (queue_.PushNote({note, std::min(r.size, sizeof note)})) queue_.TakeDropped();
  }

  std::mutex mu_;                    // everything below
  std::condition_variable wake_;     // the writer has work
  std::condition_variable written_;  // a batch was written
  LineQueue queue_{kCapacity};
  bool started_ = false;
  uint64_t batchesTaken_ = 0;    // batches the writer has taken, the one in hand included
  uint64_t batchesWritten_ = 0;  // of which written to the end
};

// Never destroyed: threads may log while the process ends.
StderrWriter& Writer() {
  static StderrWriter* w = new StderrWriter;
  return *w;
}

}  // namespace

void SetOutput(Output output) {
  currentOutput.store(output);
}

void SetSink(Sink sink) {
  std::lock_guard lock(SinkMutex());
  CurrentSink() = std::move(sink);
}

std::string JoinList(const std::vector<std::string>& operands) {
  std::string out;
  for (size_t i = 0; i < operands.size(); ++i) {
    if (i) out += ' ';
    out += operands[i];
  }
  return out;
}

std::string_view CutKept(const Cut& c) {
  if (c.text.size() <= c.limit) return c.text;
  // Back over the continuation bytes (10xxxxxx) of a character the limit splits: at most
  // three, the longest UTF-8 character having four bytes.
  size_t end = c.limit;
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(c.text[end]) & 0xC0) == 0x80;
       ++i) {
    --end;
  }
  return c.text.substr(0, end);
}

CutMark::CutMark(size_t wholeLength) {
  auto r = fmt::format_to_n(text_, sizeof text_, "... [cut: {} bytes in all]", wholeLength);
  size_ = std::min(r.size, sizeof text_);
}

void Write(const char* file, int line, std::string_view msg) {
  const Stamp stamp(file, line);
  const std::string_view kept = CutKept({msg, kMaxMessage});
  const bool cut = kept.size() < msg.size();
  std::optional<CutMark> mark;
  if (cut) mark.emplace(msg.size());
  const std::string_view markText = mark ? mark->View() : "";
  const std::string_view end = !cut && kept.ends_with('\n') ? "" : "\n";
  {
    std::lock_guard lock(SinkMutex());
    if (CurrentSink()) {
      fmt::basic_memory_buffer<char, kInlineMessage + sizeof(Stamp) + 1> whole;
      for (std::string_view piece : {stamp.View(), kept, markText, end}) {
        whole.append(piece.data(), piece.data() + piece.size());
      }
      CurrentSink()(std::string_view(whole.data(), whole.size()));
      return;
    }
  }
  Writer().Push({stamp.View(), kept, markText, end});
}

bool Flush(std::chrono::milliseconds limit) {
  return Writer().Flush(limit);
}

}  // namespace vlog
