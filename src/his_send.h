// The station's history: every cycle's record and error map, kept in the spool on the
// station's disk (his_spool.h) and sent to the Redis stream vesk:his:<station> as
//
//   XADD vesk:his:<station> MAXLEN ~ <cap> * seq <n> ms <ms> rec <json> err <json>
//        run <16 hex> dropped <n>
//
// Two threads of its own, so that the cycle's real-time commands keep their order and
// timing: the spool writer appends and flushes each cycle handed over by the poll cycle,
// and the history sender sends what the spool holds, oldest first in seq order, up to a
// few hundred entries per round trip (pipelined, on a Redis connection of its own). An
// entry leaves the spool only once Redis has answered its XADD with an entry ID; an error
// reply or a lost connection keeps it for the next try, after a pause that grows to 5 s.
// The sender paces itself by the stream's length: the recorder deletes what it has
// written, so the length is what no recorder has taken yet; the sender adds no more than
// the cap minus that length and keeps the rest in the spool, so the stream's MAXLEN
// never trims an entry no recorder has read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "his_spool.h"
#include "redis_client.h"

struct HisOptions {
  HisSpoolOptions spool;
  std::string stream;                         // vesk:his:<station>
  int64_t maxLen = 17280;                     // the stream's cap (MAXLEN ~)
  size_t batchEntries = 256;                  // entries per round trip, at most
  size_t batchBytes = 1u << 20;               // bytes of spooled entries per round trip
  size_t queueLimit = 60;                     // cycles waiting for the spool writer
  std::chrono::milliseconds firstPause{100};  // after a failed send; doubles
  std::chrono::milliseconds maxPause{5000};   // up to this
  std::chrono::milliseconds fullPause{250};   // between looks at a full stream (XLEN)
};

inline constexpr uint64_t kHisCyclesPerDay = 17280;  // 5 s cycles

// The spool folder: the configured one (a relative one from the program's folder), or
// the program's path followed by ".his".
std::string HisDirectory(const std::string& configured, const std::string& exePath);

// The XADD of one entry.
std::vector<std::string> HisXadd(const std::string& stream, int64_t maxLen,
                                 const std::string& runId, const HisEntry& e);

class History {
 public:
  // cli: the history's own client (its pipelines never hold up the real-time commands).
  History(HisOptions opt, std::unique_ptr<redis::Client> cli);
  ~History();  // Stop()
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Opens the spool (with its start line) and starts both threads.
  void Start();
  // Ends both threads; entries not yet spooled are lost (as on a crash).
  void Stop();

  // From the poll cycle, after its real-time commands: never waits for the disk or the
  // network. ms: the cycle's wall-clock time; rec and err: JSON texts.
  void Add(int64_t ms, std::string rec, std::string err);

  // For tests and figures.
  uint64_t Pending();
  uint64_t LastSeq();

 private:
  struct Cycle {
    int64_t ms;
    std::string rec, err;
  };
  void WriteLoop();
  void SendLoop();
  bool OpenSpool();
  void Spool(const Cycle& c, uint64_t lostBefore);
  // One round trip. kFailed: *why says what failed.
  // kFull: the stream holds its cap; nothing was sent.
  enum class Sent { kAll, kNothing, kFailed, kFull };
  Sent SendBatch(std::string* why);
  bool LearnStreamLength(std::string* why);
  void NoteDelivered();

  const HisOptions opt_;
  std::unique_ptr<redis::Client> cli_;
  std::atomic<bool> stop_ = false;

  // The cycles handed over, for the spool writer. The cycle thread takes only this lock.
  std::mutex queueMu_;
  std::condition_variable queued_;  // a cycle was handed over, or stop
  std::deque<Cycle> queue_;
  bool queueFull_ = false;  // an episode of a full queue is under way
  uint64_t queueLost_ = 0;  // cycles not taken in it

  // The spool, shared by the writer and the sender.
  std::mutex spoolMu_;
  std::condition_variable spooled_;  // an entry reached the spool, or stop
  HisSpool spool_;
  bool spoolOpen_ = false;

  // The writer's episodes of failure (its thread only).
  bool openFailing_ = false;
  bool writeFailing_ = false;
  uint64_t notKept_ = 0;  // cycles lost in the episode
  uint64_t tooBig_ = 0;   // cycles refused as too big since the start

  uint64_t startBacklog_ = 0;  // the spool's entries when it was opened; under spoolMu_

  // The sender's state (its thread only).
  size_t batchLimit_ = 0;
  bool positionFailing_ = false;
  int64_t streamLen_ = -1;   // the stream's length after the last batch; -1: ask first
  bool streamFull_ = false;  // waiting for the recorder to take entries: logged once
  bool draining_ = false;    // a backlog is being sent: its end is logged
  uint64_t drainCount_ = 0;
  std::chrono::steady_clock::time_point drainStart_{};

  std::thread writer_, sender_;
};

// The history of the process, when the configuration turns it on.
extern std::unique_ptr<History> history;
