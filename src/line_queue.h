// Whole log lines waiting to be written, in memory that is set aside once: two halves of
// equal size, one that takes new lines and one whose lines are being written. Queueing a
// line copies its bytes and allocates nothing, so a burst of lines leaves the heap as it
// found it. Not thread-safe: the log holds its own locks around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>

namespace vlog {

class LineQueue {
 public:
  // Room past the capacity for the notes that tell of dropped lines, each under 256 bytes:
  // the log queues one before the first line accepted after a gap and one each time the
  // writer takes the lines; a note that finds the room full waits for the next half.
  static constexpr size_t kNoteRoom = 512;

  // capacity: bytes of lines that may wait at once; both halves are set aside and written
  // now (capacity + kNoteRoom bytes each), so the queue's memory is resident from the start
  // and never grows.
  explicit LineQueue(size_t capacity);

  // True when a line of this many bytes would be queued now.
  bool Accepts(size_t length) const;

  // Queues the pieces as one line when Accepts its length. Otherwise the line is dropped
  // and counted, and so is every further line until the next Take: one gap, also when a
  // short line would still fit behind a long one. A line longer than the whole capacity,
  // which could never be queued, is dropped and counted alone: it starts no gap, so the
  // queue takes the next line that fits whatever it was handed before. True when queued.
  bool Push(std::initializer_list<std::string_view> pieces);

  // Queues a note on dropped lines into the room kept for notes; it does not count
  // against the capacity. A note that no longer fits that room is left out whole (false).
  bool PushNote(std::string_view line);

  // Lines dropped and not yet taken by TakeDropped.
  uint64_t Dropped() const { return dropped_; }

  // Lines dropped since the last call; the count starts again at zero.
  uint64_t TakeDropped();

  bool Empty() const { return pending_.size == 0; }

  // Every queued line, in order, in one piece; the queue is empty afterwards and takes
  // lines again. The bytes stay valid until the next Take.
  std::string_view Take();

 private:
  struct Half {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;       // bytes queued, notes included
    size_t noteBytes = 0;  // of which notes
  };
  void Append(std::string_view piece);

  size_t capacity_;
  Half pending_;  // lines waiting
  Half taken_;    // lines handed out by the last Take
  uint64_t dropped_ = 0;
  bool dropping_ = false;  // a line was dropped, and no Take since
};

}  // namespace vlog
