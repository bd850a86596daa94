#include "log.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/platform.h"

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

std::string_view BaseName(const char* file) {
  std::string_view f = file ? file : "";
  auto slash = f.find_last_of("/\\");
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

// "HH:MM:SS.uuuuuu file:line: ", the local time of day now.
std::string Stamp(const char* file, int line) {
  platform::LocalTime t = platform::ToLocalTime(std::chrono::system_clock::now());
  return fmt::format("{:02}:{:02}:{:02}.{:06} {}:{}: ", t.hour, t.minute, t.second, t.microsecond,
                     BaseName(file), line);
}

// Lines waiting for standard error, written by a thread of their own so that no thread
// that logs ever waits for the reader of standard error (a stalled pipe, a paused
// terminal or console). When the reader stops for so long that kCapacity bytes are
// waiting, new lines are dropped and counted; the first line accepted afterwards is
// preceded by one line that tells how many were dropped.
class StderrWriter {
 public:
  static constexpr size_t kCapacity = 1 << 20;  // bytes of lines waiting, 1 MiB

  // Queues one whole line, or counts it as dropped when the queue is full.
  void Push(std::string line) {
    std::lock_guard lock(queueMu_);
    // Once full, everything is dropped until the writer takes the queue: one gap, one
    // note, also when a short line would still fit behind a long one.
    if (dropping_ || queuedBytes_ + line.size() > kCapacity) {
      dropping_ = true;
      ++dropped_;
      return;
    }
    QueueDroppedNote();  // the note itself may pass the capacity by its few bytes
    queuedBytes_ += line.size();
    queue_.push_back(std::move(line));
    StartThreadOnce();
    wake_.notify_one();
  }

  // Writes everything queued, in order, before it returns (also a pending drop note).
  void Flush() {
    std::lock_guard writing(writeMu_);
    std::string batch;
    {
      std::lock_guard lock(queueMu_);
      QueueDroppedNote();
      batch = TakeQueued();
    }
    if (!batch.empty()) platform::WriteStderr(batch);
  }

 private:
  // Caller holds queueMu_. Without a thread to be had the lines wait (and, once the
  // queue is full, are dropped) and the next line tries again.
  void StartThreadOnce() {
    if (started_) return;
    try {
      std::thread([this] { Run(); }).detach();  // lives as long as the process
      started_ = true;
    } catch (const std::system_error&) {
    }
  }

  [[noreturn]] void Run() {
    for (;;) {
      {
        std::unique_lock lock(queueMu_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
      }
      // writeMu_ before taking the lines: a Flush can then never write later lines
      // ahead of the ones this thread has taken.
      std::lock_guard writing(writeMu_);
      std::string batch;
      {
        std::lock_guard lock(queueMu_);
        batch = TakeQueued();
      }
      if (!batch.empty()) platform::WriteStderr(batch);
    }
  }

  // Caller holds queueMu_. Whole lines only, so a batch never splits a line.
  std::string TakeQueued() {
    std::string batch;
    batch.reserve(queuedBytes_);
    for (const std::string& l : queue_) batch += l;
    queue_.clear();
    queuedBytes_ = 0;
    dropping_ = false;
    return batch;
  }

  // Caller holds queueMu_.
  void QueueDroppedNote() {
    if (dropped_ == 0) return;
    std::string note = Stamp(__FILE__, __LINE__) +
                       fmt::format("Log:{} lines dropped, standard error was blocked\n", dropped_);
    dropped_ = 0;
    queuedBytes_ += note.size();
    queue_.push_back(std::move(note));
  }

  std::mutex queueMu_;  // queue_, queuedBytes_, dropped_, started_
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  size_t queuedBytes_ = 0;
  uint64_t dropped_ = 0;   // lines dropped since the last note
  bool dropping_ = false;  // the queue was full and the writer has not taken it since
  bool started_ = false;
  std::mutex writeMu_;  // held while a batch is taken and written
};

// Never destroyed: threads may log while the process ends.
StderrWriter& Writer() {
  static StderrWriter* w = new StderrWriter;
  return *w;
}

}  // namespace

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

void Write(const char* file, int line, std::string_view msg) {
  std::string text = Stamp(file, line);
  text.append(msg);
  if (text.empty() || text.back() != '\n') text.push_back('\n');

  {
    std::lock_guard lock(SinkMutex());
    if (CurrentSink()) {
      CurrentSink()(text);
      return;
    }
  }
  Writer().Push(std::move(text));
}

void Flush() {
  Writer().Flush();
}

}  // namespace vlog
