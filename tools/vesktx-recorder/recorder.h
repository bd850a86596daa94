// The recorder's work: which stations' streams to read and when, the reads (a consumer
// group), the conversion, the write to VictoriaMetrics and, only after the write was
// confirmed and made durable (VmWriter::Persist), XACK and XDEL.
//
// When a stream is read: about readDelay after the station's notification on
// vesk:rtd:CODE (the station notifies before it adds the entry); at start and every
// walkEvery for every stream SCAN finds on every master (entries left by a backlog, by a
// station that no longer notifies, or by a recorder that died), with XAUTOCLAIM of
// entries pending longer than claimIdle in other consumers; and again after a failed
// write, with a pause that grows to 30 s.
//
// A read is one script in Redis per stream (so that it is one round trip, and atomic): it
// creates the group when missing, returns this consumer's own pending entries first (a
// failed write, or a recorder restarted under the same name), else the next new ones, and
// for new entries compares their seq with the last seq the group was given (kept with the
// station's run and dropped count in the key {vesk:his:CODE}:seq, same slot as the
// stream): a jump within a run is a gap, split into the seqs the station's own spool
// dropped (its dropped field grew) and those trimmed from the stream unread. The reads of
// a batch are pipelined per node; one read holds at most a byte budget of entries.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "entry.h"
#include "redis_client.h"
#include "vm_writer.h"

namespace recorder {

using Ms = int64_t;

struct RecorderConfig {
  std::string group = "vesktx-recorder";
  std::string consumer = "recorder";
  Ms readDelay = 1500;
  Ms walkEvery = 180000;
  Ms claimIdle = 60000;
  size_t batchEntries = 2000;     // most entries per VictoriaMetrics request
  size_t entriesPerRead = 500;    // COUNT of one stream's read
  size_t streamsPerBatch = 1000;  // most streams read per round (at most batchEntries)
  Ms noHistoryRecheck = 60000;    // a notifying station without a stream is read again after
  // After a round that took all that was due (and found no backlog), the next round waits
  // this long, so that it gathers the streams of many notifications: one read pipeline,
  // one VictoriaMetrics request and one acknowledgement pipeline for hundreds of stations
  // rather than for each. A full round (a backlog) is followed at once.
  Ms roundPause = 200;
  // The notifications are taken from the subscription this often (a batch at a time).
  Ms notificationGather = 100;
  Ms retryMin = 1000, retryMax = 30000;
  // Written entries wait at most this long for the Persist that lets them be acknowledged
  // (a round with a backlog persists at once): one snapshot a second rather than one per
  // round.
  Ms persistEvery = 1000;
  // ... or once this many written entries wait (a backlog): one snapshot per 10,000
  // entries rather than per read; on a failure they are written again.
  size_t persistEntries = 10000;
  // The bytes the replies of one round may hold: a read holds at most this over the
  // streams of the round, from 64 KiB to 2 MiB (or one entry when that alone is larger).
  // The reply's reader copies what it has parsed each time more arrives, so a reply of
  // many MB would cost seconds: a big entry comes alone.
  size_t roundBytes = 32 << 20;
  // The largest entry a station keeps: a body of 4 MiB plus its other fields. A larger one
  // is refused without being sent to the recorder.
  size_t maxEntryBytes = (4 << 20) + (64 << 10);
  // Notifications of names not yet read are taken up to this many due at once; beyond,
  // a name is left to the walk (which finds every stream): any client that may PUBLISH on
  // vesk:rtd:* cannot grow the recorder's memory without bound.
  size_t maxDue = 50000;
  size_t maxNoHistory = 20000;  // names known to have no stream, remembered for a minute
};

// Where entries were lost, per station: what the recorder could not write.
struct Losses {
  uint64_t trimmed = 0;         // removed from the stream before any recorder read them
  uint64_t claimedTrimmed = 0;  // removed while a consumer held them unwritten
  uint64_t refused = 0;         // not readable as an entry (or larger than a station's)
  uint64_t station = 0;         // dropped unsent by the station's own spool (its bound)
};

// The recorder's figures for /metrics.
struct RecorderCounters {
  std::atomic<uint64_t> notifications{0};
  std::atomic<uint64_t> walks{0};
  std::atomic<uint64_t> reads{0};  // stream reads (scripts run)
  std::atomic<uint64_t> redisErrors{0};
  std::atomic<uint64_t> writes{0};  // confirmed VictoriaMetrics requests
  std::atomic<uint64_t> writeErrors{0};
  std::atomic<uint64_t> entriesWritten{0};
  std::atomic<uint64_t> entriesDuplicate{0};  // a seq already written: acknowledged only
  std::atomic<uint64_t> entriesRefused{0};    // not of the entry's form: acknowledged only
  std::atomic<uint64_t> entriesLost{0};       // pending entries trimmed before they were written
  std::atomic<uint64_t> streamReadErrors{0};  // reads of one stream that failed
  std::atomic<uint64_t> persists{0};          // Persist calls that succeeded
  std::atomic<uint64_t> notificationsIgnored{0};  // beyond maxDue: left to the walk
  std::atomic<uint64_t> samples{0};
  std::atomic<uint64_t> skippedNames{0};    // names not valid UTF-8
  std::atomic<uint64_t> badErrorMaps{0};    // err fields that are no JSON object
  std::atomic<uint64_t> missingEntries{0};  // seqs in gaps
  std::atomic<int64_t> pending{0};          // entries read and not yet acknowledged
  std::atomic<int64_t> lagMs{0};            // age of the oldest entry of the last write
  std::atomic<int64_t> streams{0};          // history streams known
  std::atomic<int64_t> failingStreams{0};   // streams whose reads fail, backed off
  std::atomic<int> redisUp{0};
};

class Recorder {
 public:
  Recorder(RecorderConfig config, std::unique_ptr<redis::Client> redis,
           std::unique_ptr<VmWriter> vm);
  ~Recorder();
  void Start();
  void Stop();

  RecorderCounters counters;
  // Gaps per station (station code -> gaps seen); copied for /metrics.
  std::map<std::string, uint64_t> Gaps();
  // Losses per station (only stations with a loss); copied for /metrics.
  std::map<std::string, Losses> LossesByStation();

 private:
  struct DueRead {
    Ms at = 0;
    bool claim = false;  // take over other consumers' idle entries too
  };
  // A station's read in the order of time; an element whose time is no longer its
  // station's in due_ (read already, or moved earlier) is passed over.
  struct DueAt {
    Ms at = 0;
    std::string code;
    bool operator>(const DueAt& o) const { return at > o.at; }
  };
  // What a round read from one stream.
  struct StreamRead {
    std::string code;
    std::vector<std::string> ids;  // every entry to acknowledge once written
    bool more = false;             // the read was full: read again at once
    // Entries only acknowledged, counted when they are (a read written again would count
    // them twice).
    uint64_t duplicates = 0, refused = 0, lost = 0;
  };
  // Seqs of one station written so far: one run, lo..hi (a station's seq grows by one per
  // cycle; a jump starts a new run).
  struct Written {
    int64_t lo = 0, hi = -1;
    bool Has(int64_t s) const { return s >= lo && s <= hi; }
    void Add(int64_t s) {
      if (s == hi + 1 && hi >= lo) {
        hi = s;
      } else if (!Has(s)) {
        lo = hi = s;
      }
    }
  };

  // What the recorder knows of a station's run: the seqs written of it.
  struct StationRun {
    std::string run;
    Written written;
    size_t entryBytes = 0;  // the largest entry of the stream's last read (0: none yet)
  };
  void Listen();
  void Work();
  void Walk(Ms now);
  // True when the round was full (as many streams as a round takes, or a stream with more
  // entries than its read took): the next round follows at once.
  bool Round(const std::vector<std::pair<std::string, DueRead>>& picked);
  bool LoadScript();
  std::vector<std::string> ReadCommand(const std::string& code, bool claim, size_t count,
                                       size_t bytes) const;
  // A written entry's place: station, run, seq.
  struct WrittenSeq {
    std::string code, run;
    int64_t seq = 0;
  };
  void TakeReply(const std::string& code, const resp::Reply& reply, std::string* body,
                 std::vector<WrittenSeq>* seqs, StreamRead* read, Ms* oldest);
  size_t EntryBytes(const std::string& code) const;
  void CountLosses(const std::string& code, const std::vector<resp::Reply>& parts);
  bool WriteAndAcknowledge(std::string_view body, std::vector<StreamRead> reads,
                           const std::vector<WrittenSeq>& seqs, Ms oldest);
  // Persists what was written and acknowledges it; true when it did.
  bool PersistAndAcknowledge();
  // Gives up what waits for a Persist: its entries are read and written again.
  void WriteAgain();
  void Acknowledge(const std::vector<StreamRead>& reads);
  void ReadFailed(const std::string& code, const std::string& why, bool claim, Ms now);
  void ReadWorked(const std::string& code);
  void UpdatePending();  // entries read and not yet acknowledged
  void Due(const std::string& code, DueRead d);
  void DueLocked(const std::string& code, DueRead d);
  void RememberNoHistory(const std::string& code, Ms now);
  std::vector<std::pair<std::string, DueRead>> PickDue(Ms now, Ms* next);
  Ms Now() const;

  const RecorderConfig cfg_;
  std::unique_ptr<redis::Client> redis_;
  std::unique_ptr<VmWriter> vm_;
  std::unique_ptr<redis::Subscription> sub_;
  std::string scriptSha_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::unordered_map<std::string, DueRead> due_;  // station code -> when to read its stream
  std::priority_queue<DueAt, std::vector<DueAt>, std::greater<>> dueOrder_;  // earliest first
  std::unordered_map<std::string, Ms> noHistory_;    // station code -> not read before then
  std::unordered_map<std::string, Ms> readBackoff_;  // failing stream -> not read before then
  std::map<std::string, uint64_t> gaps_;
  std::map<std::string, Losses> losses_;
  bool stop_ = false;

  std::unordered_map<std::string, StationRun> written_;  // worker thread only
  // Written, not yet persisted nor acknowledged (worker thread only): their streams are
  // read for new entries only until then (their pending entries are these).
  std::vector<StreamRead> unpersisted_;
  std::vector<WrittenSeq> unpersistedSeqs_;
  std::unordered_map<std::string, int> held_;      // stream -> entries of it in unpersisted_
  size_t heldEntries_ = 0;                         // entries in unpersisted_
  Ms persistAt_ = 0;                               // when unpersisted_ must be persisted
  Ms persistPause_ = 0;                            // after a failed Persist, doubling
  std::unordered_map<std::string, Ms> readPause_;  // failing streams (worker thread only)
  // Entries of a stream whose write failed, read again later (worker thread only).
  std::unordered_map<std::string, int64_t> unwritten_;
  // A round's request body (worker thread only), kept between rounds: a body of several
  // MB made anew each round would cost a page fault per 4 KB as it grows.
  std::string body_;
  std::unordered_map<std::string, Ms> retryPause_;  // worker thread only
  std::thread listener_, worker_;
};

// The stream key of a station, and the key of the last seq given to the group (in the
// stream's slot; empty for a code with braces, whose stream has a slot of its own).
std::string StreamKey(const std::string& code);
std::string SeqKey(const std::string& code);

}  // namespace recorder
