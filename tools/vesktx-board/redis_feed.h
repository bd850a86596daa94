// The board's Redis side: one pattern subscription to the stations' notifications and
// error messages (their order kept), and the value reads of watched stations.
//
// Per watched station and cycle: one MGET per hash slot of its keys (all keys in one
// MGET on a plain server) and one HGETALL of S:errors, 2.5 s after the notification
// (the station publishes before it writes). Its key names are found with SCAN MATCH on
// every master and kept; they are looked for again every kRescanEvery (5 min), when the
// cycle's error keys change (at most every 15 s), and with each cycle while none were found (a
// controller that fails or comes back changes the keys).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "redis_client.h"

namespace board {

inline constexpr Ms kRescanEvery = 300000;

// No reply's bulk string is held whole beyond this: a longer value makes its MGET fail (the
// connection is dropped unread), and that group's values are then read one by one with
// GETRANGE, cut to the value bound. A longer message on the subscription drops its
// connection too (and it is made anew).
inline constexpr int64_t kMaxReplyBulk = 256 * 1024;

// "*", "?", "[", "]" and "\" of a station code escaped for SCAN MATCH.
std::string EscapeGlob(std::string_view code);

// The error map of a vesk:err message: a flat JSON object of texts. Nothing when the
// payload is not of that form (or longer than maxBytes).
std::optional<ErrorMap> ParseErrorMessage(std::string_view payload, size_t maxBytes);

class RedisFeed {
 public:
  RedisFeed(Board& board, std::unique_ptr<redis::Client> client);
  ~RedisFeed();
  void Start();
  void Stop();

  // One watched station's key names (SCAN on every master), and its values and errors;
  // exposed for tests.
  std::vector<std::string> ScanKeys(const std::string& code, bool* ok);
  Values ReadValues(const std::string& code, const std::vector<std::string>& keys, bool* ok);
  std::optional<ErrorMap> ReadErrorHash(const std::string& code);

 private:
  void Listen();
  void ReadLoop();
  void Take(const redis::Message& m);
  void ReadStation(const DueRead& due);
  // One group of keys of one slot: MGET, or GETRANGE per key when the MGET failed.
  void ReadGroup(const std::string& code, const std::vector<const std::string*>& names,
                 Values* values, bool* ok);

  Board& board_;
  std::unique_ptr<redis::Client> client_;
  std::unique_ptr<redis::Subscription> sub_;
  std::map<std::string, std::vector<std::string>> keyNames_;  // per watched station
  std::thread listener_, reader_;
  std::atomic<bool> stop_{false};
};

}  // namespace board
