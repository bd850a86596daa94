// The board's Redis side: one pattern subscription to the stations' notifications and
// error messages (their order kept), and the value reads of watched stations.
//
// Per watched station and cycle: one MGET per hash slot of its keys (all keys in one
// MGET on a plain server) and one HGETALL of S:errors, 2.5 s after the notification
// (the station publishes before it writes). Its key names are found with SCAN MATCH on
// every master and kept; they are looked for again every kRescanEvery (5 min), when the
// cycle's error keys change (at most every 15 s), and with each cycle while none were found (a
// controller that fails or comes back changes the keys). A walk longer than a slice of SCAN
// calls goes on where it stopped; until the first one is through, the station's view says
// that its values may be incomplete.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "redis_client.h"
#include "redis_keys.h"

namespace board {

inline constexpr Ms kRescanEvery = 300000;
// SCAN calls of one walk in a row (about 100,000 keys); a longer walk goes on where it
// stopped, between the other stations' reads, until it is through.
inline constexpr int kScanCallsPerSlice = 100;

// A walk over every master's keyspace for the key names of one station, resumable.
struct KeyWalk {
  std::vector<std::string> nodes;
  size_t node = 0;  // nodes.size(): done
  std::string cursor = "0";
  std::vector<std::string> names;
  bool done() const { return node >= nodes.size(); }
};

// A value longer than the reply bound (kMaxReplyBulk) makes its MGET fail (the connection
// is dropped unread), and that group's values are then read one by one with GETRANGE, cut
// to the value bound. A longer message on the subscription drops its connection too (and
// it is made anew).
using tools::EscapeGlob;
using tools::kMaxReplyBulk;

// The error map of a vesk:err message: a flat JSON object of texts. Nothing when the
// payload is not of that form (or longer than maxBytes).
std::optional<ErrorMap> ParseErrorMessage(std::string_view payload, size_t maxBytes);

class RedisFeed {
 public:
  RedisFeed(Board& board, std::unique_ptr<redis::Client> client);
  ~RedisFeed();
  void Start();
  void Stop();

  // Up to maxCalls more SCAN calls of a station's walk; false when one failed. The names
  // are those after "<code>:", not "errors", and not those of a longer known code.
  bool ContinueWalk(const std::string& code, KeyWalk* walk, int maxCalls);
  Values ReadValues(const std::string& code, const std::vector<std::string>& keys, bool* ok);
  std::optional<ErrorMap> ReadErrorHash(const std::string& code);

 private:
  void Listen();
  void ReadLoop();
  void Take(const redis::Message& m);
  void ReadStation(const DueRead& due);
  // A slice of the station's walk in progress; at its end its names replace the kept ones.
  void AdvanceWalk(const std::string& code);
  // One group of keys of one slot: MGET, or GETRANGE per key when the MGET failed.
  void ReadGroup(const std::string& code, const std::vector<const std::string*>& names,
                 Values* values, bool* ok);

  Board& board_;
  std::unique_ptr<redis::Client> client_;
  std::unique_ptr<redis::Subscription> sub_;
  std::map<std::string, std::vector<std::string>> keyNames_;  // per watched station
  std::map<std::string, KeyWalk> walks_;                      // walks in progress
  std::thread listener_, reader_;
  std::atomic<bool> stop_{false};
};

}  // namespace board
