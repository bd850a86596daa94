#include "log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "line_queue.h"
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
// waiting, new lines are dropped and counted; the first line accepted afterwards is
// preceded by one line that tells how many were dropped. The memory for the lines is set
// aside and written when the first line comes, at start-up (twice kCapacity: one half
// waits, one is being written), and kept as it is for the life of the process.
class StderrWriter {
 public:
  static constexpr size_t kCapacity = 1 << 20;  // bytes of lines waiting, 1 MiB

  // Queues one whole line, made of its pieces, or counts it as dropped when the queue is
  // full.
  void Push(std::string_view stamp, std::string_view msg, std::string_view end) {
    std::lock_guard lock(queueMu_);
    if (queue_.Accepts(stamp.size() + msg.size() + end.size())) QueueDroppedNote();
    if (!queue_.Push({stamp, msg, end})) return;
    StartThreadOnce();
    wake_.notify_one();
  }

  // Writes everything queued, in order, before it returns (also a pending drop note).
  void Flush() {
    std::lock_guard writing(writeMu_);
    std::string_view batch;
    {
      std::lock_guard lock(queueMu_);
      QueueDroppedNote();
      batch = queue_.Take();
    }
    WriteOut(batch);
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
        wake_.wait(lock, [&] { return !queue_.Empty(); });
      }
      // writeMu_ before taking the lines: a Flush can then never write later lines
      // ahead of the ones this thread has taken, and the taken lines stay put until
      // they are written.
      std::lock_guard writing(writeMu_);
      std::string_view batch;
      {
        std::lock_guard lock(queueMu_);
        batch = queue_.Take();
      }
      WriteOut(batch);
    }
  }

  // Caller holds queueMu_.
  void QueueDroppedNote() {
    const uint64_t dropped = queue_.TakeDropped();
    if (dropped == 0) return;
    char note[LineQueue::kNoteRoom / 2];
    auto r =
        fmt::format_to_n(note, sizeof note, "{}Log:{} lines dropped, standard error was blocked\n",
                         Stamp(__FILE__, __LINE__).View(), dropped);
    queue_.PushNote({note, std::min(r.size, sizeof note)});
  }

  std::mutex queueMu_;  // queue_, started_
  std::condition_variable wake_;
  LineQueue queue_{kCapacity};
  bool started_ = false;
  std::mutex writeMu_;  // held while a batch is taken and written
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

void Write(const char* file, int line, std::string_view msg) {
  const Stamp stamp(file, line);
  const std::string_view end = !msg.empty() && msg.back() == '\n' ? "" : "\n";
  {
    std::lock_guard lock(SinkMutex());
    if (CurrentSink()) {
      fmt::basic_memory_buffer<char, kInlineMessage + sizeof(Stamp) + 1> whole;
      for (std::string_view piece : {stamp.View(), msg, end}) {
        whole.append(piece.data(), piece.data() + piece.size());
      }
      CurrentSink()(std::string_view(whole.data(), whole.size()));
      return;
    }
  }
  Writer().Push(stamp.View(), msg, end);
}

void Flush() {
  Writer().Flush();
}

}  // namespace vlog
