/*
 * Links the board's model to Redis over two threads. The listener thread turns each subscription
 * message or link change into a counter and a model update. The reader thread wakes every 250 ms,
 * asks the model which watched stations have a cycle due, and reads their values and error hash.
 * It finds each station's key names with resumable SCAN walks, whose results it keeps in keyNames_
 * and walks_. Start subscribes before either thread exists; Stop must close the subscription
 * before joining, or the listener stays blocked in Receive.
 */
#include "redis_feed.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "redis_cluster.h"

namespace board {

namespace {

constexpr std::string_view kRtdPrefix = "vesk:rtd:";
constexpr std::string_view kErrPrefix = "vesk:err:";
// An error message larger than this is counted as bad, not parsed.
constexpr size_t kMaxErrorPayload = 16 * 1024;
// A slot group larger than this is split: 300 keys of one slot make MGETs of 128, 128 and 44.
constexpr size_t kMgetChunk = 128;  // keys per MGET

}  // namespace

// Size and UTF-8 are checked before parsing, and the parser runs without exceptions. One
// non-string value rejects the whole message, not just that entry.
std::optional<ErrorMap> ParseErrorMessage(std::string_view payload, size_t maxBytes) {
  if (payload.size() > maxBytes || !ValidUtf8(payload)) return std::nullopt;
  const nlohmann::json j =
      nlohmann::json::parse(payload.begin(), payload.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ErrorMap errors;
  for (const auto& [key, value] : j.items()) {
    if (!value.is_string()) return std::nullopt;
    errors.emplace(key, value.get<std::string>());
  }
  return errors;
}

RedisFeed::RedisFeed(Board& board, std::unique_ptr<redis::Client> client)
    : board_(board), client_(std::move(client)) {}

RedisFeed::~RedisFeed() {
  Stop();
}

void RedisFeed::Start() {
  // With link reporting on, connects and losses arrive through Receive as messages of other kinds,
  // which Take turns into link events.
  sub_ = client_->PSubscribe({"vesk:rtd:*", "vesk:err:*"}, /*reportLink=*/true);
  listener_ = std::thread([this] { Listen(); });
  reader_ = std::thread([this] { ReadLoop(); });
}

// Setting stop_ first lets the reader thread leave between stations. Closing the subscription
// makes Receive return false, which ends Listen. After the joins, neither thread still uses sub_
// when it is reset; a second call finds nothing joinable.
void RedisFeed::Stop() {
  stop_ = true;
  if (sub_) sub_->Close();
  if (listener_.joinable()) listener_.join();
  if (reader_.joinable()) reader_.join();
  sub_.reset();
}

void RedisFeed::Listen() {
  redis::Message m;
  while (sub_->Receive(&m)) Take(m);
}

void RedisFeed::Take(const redis::Message& m) {
  // One timestamp for the whole message, taken before the model lock, so link events and
  // notifications are dated on arrival.
  const Ms now = board_.Now();
  using Kind = redis::Message::Kind;
  if (m.kind != Kind::kMessage) {
    // Every kind other than kLinkUp (and kMessage) is handled as the link going down.
    const bool up = m.kind == Kind::kLinkUp;
    if (up) ++board_.counters.redisConnects;
    board_.Update([&](Model& model) { model.OnRedisLink(up, now); });
    return;
  }
  const std::string_view channel = m.channel;
  if (m.oversized) {  // dropped unread by the connection, which stays
    ++board_.counters.oversizedMessages;
    return;
  }
  if (channel.starts_with(kRtdPrefix)) {
    ++board_.counters.rtdMessages;
    const std::string_view code = channel.substr(kRtdPrefix.size());
    // The model refuses a notification when the code is invalid or no room can be made for a new
    // station; both count as refused input.
    if (!board_.Update([&](Model& model) { return model.OnNotification(code, now); })) {
      ++board_.counters.refusedInputs;
    }
  } else if (channel.starts_with(kErrPrefix)) {
    ++board_.counters.errMessages;
    const std::string_view code = channel.substr(kErrPrefix.size());
    // Parsed outside the model's lock. The model drops it when the station has never had a
    // notification.
    const std::optional<ErrorMap> errors = ParseErrorMessage(m.payload, kMaxErrorPayload);
    if (!errors) {
      ++board_.counters.badErrMessages;
      return;
    }
    board_.Update([&](Model& model) { model.OnErrors(code, *errors, now); });
  } else {
    ++board_.counters.otherMessages;
  }
}

// The SCAN pattern escapes glob characters in the code, so a code with * or ? matches only itself.
// The prefix test then keeps keys with a non-empty name after "<code>:": "1001:temp" gives "temp",
// and "1001:" gives nothing.
bool RedisFeed::ContinueWalk(const std::string& code, KeyWalk* walk, int maxCalls) {
  const std::string prefix = code + ":";
  const std::string match = EscapeGlob(code) + ":*";
  std::vector<std::string> found;
  for (int call = 0; call < maxCalls && !walk->done(); ++call) {
    ++board_.counters.redisCommands;
    // A failed step ends the slice with false, and nothing found in it reaches walk->names.
    const auto keys = tools::ScanStep(*client_, walk->nodes[walk->node], &walk->cursor, match);
    if (!keys) return false;
    for (const std::string& key : *keys) {
      if (key.starts_with(prefix) && key.size() > prefix.size()) {
        found.push_back(key.substr(prefix.size()));
      }
    }
    // A cursor of "0" after a call means this master is through. The cursor stays "0", which
    // starts the next master's scan from its beginning.
    if (walk->cursor == "0") ++walk->node;
  }
  // "1001:a:now" is a key of station "1001:a", when the board knows that one, not a
  // value "a:now" of station "1001": a key belongs to the longest known code before it.
  board_.Read([&](Model& model) {
    // Drops "errors", which ReadErrorHash reads as a hash, and any name whose part before one of
    // its colons completes a known station's code.
    std::erase_if(found, [&](const std::string& name) {
      if (name == "errors") return true;
      for (size_t colon = name.find(':'); colon != std::string::npos;
           colon = name.find(':', colon + 1)) {
        if (model.HasStation(prefix + name.substr(0, colon))) return true;
      }
      return false;
    });
  });
  const size_t maxKeys = board_.limits().maxValues;
  for (std::string& name : found) {
    if (walk->names.size() <= maxKeys) walk->names.push_back(std::move(name));
  }
  // Names from successive slices, or a key SCAN reports twice, collapse to one sorted entry each.
  std::sort(walk->names.begin(), walk->names.end());
  walk->names.erase(std::unique(walk->names.begin(), walk->names.end()), walk->names.end());
  return true;
}

Values RedisFeed::ReadValues(const std::string& code, const std::vector<std::string>& names,
                             bool* ok) {
  *ok = true;
  // Keys of one slot go together (a cluster refuses MGET across slots); on a plain server
  // every key is in one group.
  const bool cluster = client_->Stats().cluster;
  // The groups hold pointers into names, which outlives this call. Groups are ordered by slot, so
  // MGETs go slot by slot.
  std::map<int, std::vector<const std::string*>> groups;
  for (const std::string& name : names) {
    groups[cluster ? redis::KeySlot(code + ":" + name) : 0].push_back(&name);
  }
  Values values;
  for (const auto& [slot, group] : groups) {
    for (size_t from = 0; from < group.size(); from += kMgetChunk) {
      const size_t to = std::min(group.size(), from + kMgetChunk);
      ReadGroup(code, std::vector<const std::string*>(group.begin() + from, group.begin() + to),
                &values, ok);
    }
  }
  return values;
}

void RedisFeed::ReadGroup(const std::string& code, const std::vector<const std::string*>& names,
                          Values* values, bool* ok) {
  const size_t maxValueBytes = board_.limits().maxValueBytes;
  std::vector<std::string> args = {"mget"};
  for (const std::string* name : names) args.push_back(code + ":" + *name);
  ++board_.counters.redisCommands;
  redis::Result r = client_->Do(args);
  std::vector<const std::string*> tooLong;
  // Values are matched to names by position, so the reply must hold exactly one element per key.
  if (!r.err && r.reply.type == resp::Type::kArray && r.reply.elements.size() == names.size()) {
    for (size_t i = 0; i < names.size(); ++i) {
      const resp::Reply& v = r.reply.elements[i];
      if (v.oversized) {
        tooLong.push_back(names[i]);
      } else if (v.type == resp::Type::kBulk) {  // nil: expired meanwhile
        values->emplace(*names[i], ValueFromRedisText(v.str, maxValueBytes));
      }
    }
  } else if (r.err && r.reply.type == resp::Type::kError) {  // the server refused it
    *ok = false;
    return;
  } else {
    // Any other outcome, such as an error without an error reply or a reply of the wrong shape,
    // falls back to one GETRANGE per key.
    tooLong = names;  // a lost connection: each value's beginning alone
  }
  // A value too long to take whole was dropped unread: its beginning alone.
  for (const std::string* name : tooLong) {
    const std::string key = code + ":" + *name;
    ++board_.counters.redisCommands;
    const redis::Result g = client_->Do({"getrange", key, "0", std::to_string(maxValueBytes)});
    if (g.err || g.reply.type != resp::Type::kBulk) {
      *ok = false;
      // A failed key marks the read as not ok, but the group's other keys are still tried.
      continue;
    }
    // One byte more than kept was asked for, so that a cut shows.
    values->emplace(*name, ValueFromRedisText(g.reply.str, maxValueBytes));
  }
}

// HGETALL answers with a flat array of field, value, field, value. A trailing odd element is
// ignored. A failed call gives nothing rather than an empty map, so the model can tell "no errors"
// from "unread".
std::optional<ErrorMap> RedisFeed::ReadErrorHash(const std::string& code) {
  ++board_.counters.redisCommands;
  redis::Result r = client_->Do({"hgetall", code + ":errors"});
  if (r.err || r.reply.type != resp::Type::kArray) return std::nullopt;
  ErrorMap errors;
  const auto& e = r.reply.elements;
  for (size_t i = 0; i + 1 < e.size(); i += 2) errors.emplace(e[i].str, e[i + 1].str);
  return errors;
}

// Runs one slice of at most kScanCallsPerSlice SCAN calls. On failure, the walk and its names so
// far are dropped. On completion, its names replace the kept ones, and MarkScanned records the
// time and current error keys that DueReads compares against later.
void RedisFeed::AdvanceWalk(const std::string& code) {
  const auto w = walks_.find(code);
  if (w == walks_.end()) return;
  if (!ContinueWalk(code, &w->second, kScanCallsPerSlice)) {
    ++board_.counters.redisReadErrors;
    walks_.erase(w);  // begun afresh with the next cycle
    return;
  }
  if (!w->second.done()) return;
  keyNames_.insert_or_assign(code, std::move(w->second.names));
  walks_.erase(w);
  board_.Update([&](Model& model) {
    model.MarkScanned(code, board_.Now());
    model.SetKeysPartial(code, false);
  });
}

void RedisFeed::ReadStation(const DueRead& due) {
  ++board_.counters.redisReads;
  const auto cached = keyNames_.find(due.code);
  // A station without keys at the last look (say, watched just before it wrote them) is
  // looked at again with its next cycle.
  const bool complete = cached != keyNames_.end() && !cached->second.empty();
  // A new walk starts only when none is already running for the code. For a newly seen station,
  // keyNames_ has no entry, so a walk begins over all masters, and its first slice runs right
  // here.
  if ((due.rescan || !complete) && !walks_.count(due.code)) {
    walks_[due.code].nodes = client_->Masters();
  }
  AdvanceWalk(due.code);
  // The kept names, or while there are none yet, those the walk found so far.
  const auto kept = keyNames_.find(due.code);
  const auto walk = walks_.find(due.code);
  // The view is marked partial only while a walk runs and no earlier complete name list exists; a
  // rescan of a known station reads with its old names and is not partial.
  const bool partial = walk != walks_.end() && (kept == keyNames_.end() || kept->second.empty());
  const std::vector<std::string>* names = nullptr;
  if (kept != keyNames_.end() && !kept->second.empty()) names = &kept->second;
  if (!names && walk != walks_.end()) names = &walk->second.names;
  static const std::vector<std::string> kNone;
  if (!names) names = &kNone;  // the walk failed: the error hash still tells
  bool ok = false;
  Values values = ReadValues(due.code, *names, &ok);
  std::optional<ErrorMap> errors = ReadErrorHash(due.code);
  // A failure of values or error hash counts once per station read; whatever was read is still
  // handed to the model.
  if (!ok || !errors) ++board_.counters.redisReadErrors;
  board_.Update([&](Model& model) {
    model.SetKeysPartial(due.code, partial);
    model.OnValuesRead(due.code, due.cycle, std::move(values), std::move(errors), board_.Now());
  });
}

void RedisFeed::ReadLoop() {
  while (!stop_) {
    const Ms now = board_.Now();
    std::vector<DueRead> due =
        board_.Read([&](Model& model) { return model.DueReads(now, kRescanEvery); });
    for (const DueRead& d : due) {
      if (stop_) return;
      ReadStation(d);
    }
    // Walks go on between the cycles' reads, a slice at a time.
    std::vector<std::string> walking;
    // The codes are copied first because AdvanceWalk and the erase below remove entries from
    // walks_.
    for (const auto& [code, walk] : walks_) walking.push_back(code);
    for (const std::string& code : walking) {
      if (stop_) return;
      // A walk whose station is no longer watched is dropped unfinished; a later read starts it
      // afresh.
      if (board_.Read([&](Model& m) { return m.IsWatched(code, now); })) {
        AdvanceWalk(code);
      } else {
        walks_.erase(code);
      }
    }
    // Forget the key names of stations nobody watches any more.
    if (keyNames_.size() > board_.limits().maxWatched) {
      for (auto it = keyNames_.begin(); it != keyNames_.end();) {
        const bool watched = board_.Read([&](Model& m) { return m.IsWatched(it->first, now); });
        it = watched ? std::next(it) : keyNames_.erase(it);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace board
