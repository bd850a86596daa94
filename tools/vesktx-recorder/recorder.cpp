#include "recorder.h"

#include <algorithm>
#include <charconv>

#include "log.h"
#include "redis_keys.h"

namespace recorder {

namespace {

constexpr std::string_view kRtdPrefix = "vesk:rtd:";
constexpr std::string_view kHisPrefix = "vesk:his:";
constexpr int kMaxScanRounds = 100000;  // SCAN calls per node and walk

// KEYS[1]: the stream; KEYS[2] (may be absent): the group's last seq, run and dropped
// count ("SEQ RUN DROPPED"; an older recorder wrote "SEQ").
// ARGV: group, consumer, count, idle time in ms after which other consumers' entries are
// taken over (0: none are), the bytes the read may hold, the largest entry a station
// keeps, the largest entry seen in the stream's last read, 1 to return this consumer's
// pending entries first (0 while its written entries wait for a snapshot: new ones only). Returns
// nothing when the stream does not exist, else {entries, gaps as first seq, last seq and how many
// of them the station dropped in turn, 1 when the entries were this consumer's pending ones, 1 when
// the read was full (more may wait), entries trimmed before the group ever read the stream, entries
// XAUTOCLAIM found deleted, seqs the station's spool dropped (the growth of dropped)}. An entry
// larger than a station keeps comes with the text 'big' in place of its fields.
//
// Entries are read in chunks of as many entries of the largest size seen (ARGV[7]: the
// stream's largest entry of its last read) as the bytes left allow, at least one; the
// reply holds at most the read's bytes, or one entry when that alone is larger. Entries
// read past the bytes stay pending in this consumer and come first in the next read. An
// ordinary read (a few entries) is one XREADGROUP.
constexpr const char* kReadScript = R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return false end
local g, c, n = ARGV[1], ARGV[2], tonumber(ARGV[3])
local room, most = tonumber(ARGV[5]), tonumber(ARGV[6])
local function entries(r)
  if type(r) == 'table' and r[1] and r[1][2] then return r[1][2] end
  return {}
end
local function size(f)
  local s = 0
  if type(f) == 'table' then for _, v in ipairs(f) do s = s + #v end end
  return s
end
local function read(id)
  local out, all, bytes, big = {}, {}, 0, tonumber(ARGV[7])
  while #all < n do
    local want = math.min(n - #all, math.max(1, math.floor((room - bytes) / big)))
    local r = redis.pcall('XREADGROUP', 'GROUP', g, c, 'COUNT', want, 'STREAMS', KEYS[1], id)
    if type(r) == 'table' and r.err then return r, false, {} end
    local got = entries(r)
    for _, e in ipairs(got) do
      all[#all + 1] = e
      local s = size(e[2])
      if s > big then big = s end
      -- Past the bytes: this one and the rest stay pending, returned first next time.
      if #out > 0 and bytes + s > room then bytes = room end
      if bytes < room then
        bytes = bytes + s
        out[#out + 1] = e
      end
    end
    if #got < want then return out, #out < #all, all end
    if bytes >= room then return out, true, all end
    if id ~= '>' then id = got[#got][1] end
  end
  return out, true, all
end
local function fit(list)
  for _, e in ipairs(list) do
    if size(e[2]) > most then e[2] = 'big' end
  end
  return list
end
local trimmed, claimedGone = 0, 0
local r, full = {}, false
if ARGV[8] == '1' then r, full = read('0') end
if r.err then
  if not string.find(r.err, 'NOGROUP', 1, true) then return r end
  if not KEYS[2] or redis.call('EXISTS', KEYS[2]) == 0 then
    -- Never read: what the stream took and no longer holds was trimmed unread.
    local info = redis.call('XINFO', 'STREAM', KEYS[1])
    local len, added = 0, 0
    for i = 1, #info - 1, 2 do
      if info[i] == 'length' then len = info[i + 1] end
      if info[i] == 'entries-added' then added = info[i + 1] end
    end
    if added > len then trimmed = added - len end
  end
  redis.call('XGROUP', 'CREATE', KEYS[1], g, '0')
  r, full = read('0')
  if r.err then return r end
end
if #r == 0 and ARGV[8] == '1' and tonumber(ARGV[4]) > 0 then
  local cl = redis.call('XAUTOCLAIM', KEYS[1], g, c, ARGV[4], '0-0', 'COUNT', n, 'JUSTID')
  if type(cl[3]) == 'table' then claimedGone = #cl[3] end
  r, full = read('0')
  if r.err then return r end
end
if #r > 0 then return {fit(r), {}, 1, full and 1 or 0, trimmed, claimedGone, 0} end
local new, more, delivered = read('>')
if new.err then return new end
local gaps, station = {}, 0
if KEYS[2] and #delivered > 0 then
  local last, run, dropped = nil, nil, 0
  local v = redis.call('GET', KEYS[2])
  if v then
    local a, b, d = string.match(v, '^(%d+) ?(%x*) ?(%d*)$')
    last, run, dropped = tonumber(a), b or '', tonumber(d) or 0
  end
  for _, e in ipairs(delivered) do
    local f, s, er, ed = e[2], nil, '', 0
    for i = 1, #f - 1, 2 do
      if f[i] == 'seq' then s = tonumber(f[i + 1])
      elseif f[i] == 'run' then er = f[i + 1]
      elseif f[i] == 'dropped' then ed = tonumber(f[i + 1]) or 0 end
    end
    if s then
      if run ~= nil and er ~= run then
        -- A new spool: its seqs start again at 1. After a run of an older station (no
        -- run), its count starts at its first entry, as a first read does.
        if run == '' then last = nil else last = 0 end
        dropped = 0
      end
      run = er
      local grew = ed > dropped and ed - dropped or 0
      station = station + grew
      if last and s > last + 1 then
        local missing = s - last - 1
        gaps[#gaps + 1] = string.format('%d', last + 1)
        gaps[#gaps + 1] = string.format('%d', s - 1)
        gaps[#gaps + 1] = string.format('%d', math.min(missing, grew))
      end
      if ed > dropped then dropped = ed end
      if not last or s > last then last = s end
    end
  end
  if last then redis.call('SET', KEYS[2], string.format('%d %s %d', last, run, dropped)) end
end
return {fit(new), gaps, 0, more and 1 or 0, trimmed, claimedGone, station}
)lua";

// An entry's size when nothing is known of its stream: a record of a few units.
constexpr size_t kOrdinaryEntryBytes = 16 << 10;

size_t FieldBytes(const resp::Reply& fields) {
  size_t n = 0;
  for (const resp::Reply& f : fields.elements) n += f.str.size();
  return n;
}

int64_t ReplyInt(const resp::Reply& r) {
  if (r.type == resp::Type::kInteger) return r.integer;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(r.str.data(), r.str.data() + r.str.size(), v);
  return ec == std::errc() ? v : 0;
}

}  // namespace

std::string StreamKey(const std::string& code) {
  return std::string(kHisPrefix) + code;
}

std::string SeqKey(const std::string& code) {
  if (code.find_first_of("{}") != std::string::npos) return "";
  std::string key = "{";
  key.append(kHisPrefix).append(code).append("}:seq");
  return key;
}

Recorder::Recorder(RecorderConfig config, std::unique_ptr<redis::Client> redis,
                   std::unique_ptr<VmWriter> vm)
    : cfg_(std::move(config)), redis_(std::move(redis)), vm_(std::move(vm)) {}

Recorder::~Recorder() {
  Stop();
}

void Recorder::RememberNoHistory(const std::string& code, Ms now) {
  std::lock_guard lk(mu_);
  if (noHistory_.size() >= cfg_.maxNoHistory) {
    std::erase_if(noHistory_, [now](const auto& kv) { return kv.second <= now; });
    // Still full (a flood of names): forgotten all at once, the memory given back; each
    // name costs one more read at most.
    if (noHistory_.size() >= cfg_.maxNoHistory / 2) noHistory_ = {};
  }
  noHistory_[code] = now + cfg_.noHistoryRecheck;
}

Ms Recorder::Now() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Recorder::Start() {
  // Gathering: thousands of notifications a second, none of which is needed at once (a
  // stream is read readDelay later), are taken a batch at a time.
  sub_ = redis_->PSubscribe({"vesk:rtd:*"}, /*reportLink=*/true,
                            std::chrono::milliseconds(cfg_.notificationGather));
  listener_ = std::thread([this] { Listen(); });
  worker_ = std::thread([this] { Work(); });
}

void Recorder::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (sub_) sub_->Close();
  if (listener_.joinable()) listener_.join();
  if (worker_.joinable()) worker_.join();
  sub_.reset();
}

std::map<std::string, uint64_t> Recorder::Gaps() {
  std::lock_guard lk(mu_);
  return gaps_;
}

std::map<std::string, Losses> Recorder::LossesByStation() {
  std::lock_guard lk(mu_);
  return losses_;
}

void Recorder::Due(const std::string& code, DueRead d) {
  std::lock_guard lk(mu_);
  DueLocked(code, d);
}

void Recorder::DueLocked(const std::string& code, DueRead d) {
  auto it = due_.find(code);
  if (it == due_.end() && due_.size() >= cfg_.maxDue) {
    ++counters.notificationsIgnored;  // the walk finds the stream, should there be one
    return;
  }
  // A stream whose reads fail waits out its pause, whatever its station notifies.
  if (!readBackoff_.empty()) {
    if (const auto b = readBackoff_.find(code); b != readBackoff_.end()) {
      d.at = std::max(d.at, b->second);
    }
  }
  bool added = false;
  std::tie(it, added) = due_.try_emplace(code, d);
  if (!added) {
    it->second.claim = it->second.claim || d.claim;
    if (d.at >= it->second.at) return;
    it->second.at = d.at;
  }
  dueOrder_.push({d.at, code});
}

void Recorder::Listen() {
  std::vector<redis::Message> batch;
  while (sub_->ReceiveAll(&batch)) {
    const Ms now = Now();
    std::lock_guard lk(mu_);
    for (const redis::Message& m : batch) {
      using Kind = redis::Message::Kind;
      if (m.kind != Kind::kMessage) {
        counters.redisUp = m.kind == Kind::kLinkUp ? 1 : 0;
        continue;
      }
      if (!m.channel.starts_with(kRtdPrefix)) continue;
      ++counters.notifications;
      const std::string code = m.channel.substr(kRtdPrefix.size());
      if (const auto it = noHistory_.find(code); it != noHistory_.end()) {
        if (it->second > now) continue;
        noHistory_.erase(it);
      }
      // The worker looks for due reads at least every quarter of a second: waking it for
      // each notification would cost more than the reads.
      DueLocked(code, {now + cfg_.readDelay, false});
    }
  }
}

void Recorder::Walk(Ms now) {
  ++counters.walks;
  int64_t found = 0;
  const std::string match = tools::EscapeGlob(kHisPrefix) + "*";
  for (const std::string& node : redis_->Masters()) {
    std::string cursor = "0";
    for (int round = 0; round < kMaxScanRounds; ++round) {
      const auto keys = tools::ScanStep(*redis_, node, &cursor, match, "stream");
      if (!keys) {
        ++counters.redisErrors;
        break;
      }
      for (const std::string& key : *keys) {
        if (!key.starts_with(kHisPrefix)) continue;
        const std::string code = key.substr(kHisPrefix.size());
        ++found;
        {
          std::lock_guard lk(mu_);
          noHistory_.erase(code);
        }
        Due(code, {now, true});
      }
      if (cursor == "0") break;
    }
  }
  counters.streams = found;
}

std::vector<std::pair<std::string, Recorder::DueRead>> Recorder::PickDue(Ms now, Ms* next) {
  std::vector<std::pair<std::string, DueRead>> picked;
  std::lock_guard lk(mu_);
  *next = now + 250;
  while (!dueOrder_.empty()) {
    const Ms at = dueOrder_.top().at;
    const auto it = due_.find(dueOrder_.top().code);
    if (it == due_.end() || it->second.at != at) {  // read already, or moved earlier
      dueOrder_.pop();
      continue;
    }
    if (at > now) {
      *next = std::min(*next, at);
      break;
    }
    if (picked.size() >= cfg_.streamsPerBatch) {
      *next = now;  // more is due at once
      break;
    }
    picked.emplace_back(it->first, it->second);
    due_.erase(it);
    dueOrder_.pop();
  }
  // After a flood of notifications the queue's and the map's memory goes back.
  if (dueOrder_.empty() && due_.empty() && due_.bucket_count() > 4096) {
    dueOrder_ = {};
    due_ = {};
  }
  return picked;
}

void Recorder::Work() {
  Ms nextWalk = 0;
  Ms nextRound = 0;  // a round that was not full lets the next one gather until then
  for (;;) {
    bool stopping = false;
    {
      std::lock_guard lk(mu_);
      stopping = stop_;
    }
    if (stopping) {
      // What was written is acknowledged once it is durable, rather than written again
      // after the restart.
      if (!unpersisted_.empty()) PersistAndAcknowledge();
      return;
    }
    Ms now = Now();
    if (now >= nextWalk) {
      Walk(now);
      nextWalk = now + cfg_.walkEvery;
    }
    if (!unpersisted_.empty() && now >= persistAt_) PersistAndAcknowledge();
    Ms next = nextRound;
    if (now >= nextRound) {
      const auto picked = PickDue(now, &next);
      if (!picked.empty()) {
        const bool full = Round(picked);
        nextRound = full ? 0 : Now() + cfg_.roundPause;
        continue;
      }
    }
    std::unique_lock lk(mu_);
    Ms until = std::min(next, nextWalk);
    if (!unpersisted_.empty()) until = std::min(until, persistAt_);
    wake_.wait_for(lk, std::chrono::milliseconds(std::max<Ms>(1, until - Now())),
                   [&] { return stop_; });
  }
}

bool Recorder::LoadScript() {
  const redis::Result r = redis_->Do({"script", "load", kReadScript});
  if (r.err || r.reply.type != resp::Type::kBulk) {
    ++counters.redisErrors;
    return false;
  }
  scriptSha_ = r.reply.str;
  return true;
}

std::vector<std::string> Recorder::ReadCommand(const std::string& code, bool claim, size_t count,
                                               size_t bytes) const {
  const std::string seqKey = SeqKey(code);
  std::vector<std::string> args = {"evalsha", scriptSha_, seqKey.empty() ? "1" : "2",
                                   StreamKey(code)};
  if (!seqKey.empty()) args.push_back(seqKey);
  args.insert(args.end(), {cfg_.group, cfg_.consumer, std::to_string(count),
                           claim ? std::to_string(cfg_.claimIdle) : "0", std::to_string(bytes),
                           std::to_string(cfg_.maxEntryBytes), std::to_string(EntryBytes(code)),
                           held_.contains(code) ? "0" : "1"});
  return args;
}

size_t Recorder::EntryBytes(const std::string& code) const {
  const auto it = written_.find(code);
  return it == written_.end() || it->second.entryBytes == 0 ? kOrdinaryEntryBytes
                                                            : it->second.entryBytes;
}

void Recorder::CountLosses(const std::string& code, const std::vector<resp::Reply>& parts) {
  // parts: entries, gaps, own, full, trimmed before the first read, claimed and deleted,
  // dropped by the station.
  Losses add;
  uint64_t gapCount = 0, inGaps = 0, stationInGaps = 0;
  const auto& gaps = parts[1].elements;
  for (size_t i = 0; i + 2 < gaps.size(); i += 3) {
    const int64_t from = ReplyInt(gaps[i]), to = ReplyInt(gaps[i + 1]);
    const int64_t missing = std::max<int64_t>(0, to - from + 1);
    const int64_t byStation = std::clamp<int64_t>(ReplyInt(gaps[i + 2]), 0, missing);
    ++gapCount;
    inGaps += static_cast<uint64_t>(missing);
    stationInGaps += static_cast<uint64_t>(byStation);
    add.trimmed += static_cast<uint64_t>(missing - byStation);
    if (byStation == 0) {
      LOGF("Gap: station {} seq {} to {} ({} entries) were trimmed from its stream unread", code,
           from, to, missing);
    } else if (byStation == missing) {
      LOGF(
          "Gap: station {} seq {} to {} ({} entries) were dropped unsent by the station's own "
          "spool (its bound; see the station's log)",
          code, from, to, missing);
    } else {
      LOGF(
          "Gap: station {} seq {} to {} ({} entries): {} dropped unsent by the station's own "
          "spool (its bound), {} trimmed from its stream unread",
          code, from, to, missing, byStation, missing - byStation);
    }
  }
  const int64_t neverRead = std::max<int64_t>(0, ReplyInt(parts[4]));
  const int64_t claimedGone = std::max<int64_t>(0, ReplyInt(parts[5]));
  const int64_t station = std::max<int64_t>(0, ReplyInt(parts[6]));
  if (neverRead > 0) {
    LOGF("Lost: station {}: {} entries were trimmed from its stream before any recorder read it",
         code, neverRead);
  }
  if (claimedGone > 0) {
    LOGF(
        "Lost: station {}: {} entries a consumer held were trimmed from its stream before they "
        "were written",
        code, claimedGone);
  }
  if (static_cast<uint64_t>(station) > stationInGaps) {
    LOGF("Lost: station {}: its spool dropped {} cycles unsent (its bound; see the station's log)",
         code, static_cast<uint64_t>(station) - stationInGaps);
  }
  add.trimmed += static_cast<uint64_t>(neverRead);
  add.claimedTrimmed += static_cast<uint64_t>(claimedGone);
  add.station += static_cast<uint64_t>(station);
  counters.missingEntries += inGaps;
  counters.entriesLost += static_cast<uint64_t>(claimedGone);
  if (gapCount == 0 && add.trimmed == 0 && add.claimedTrimmed == 0 && add.station == 0) return;
  std::lock_guard lk(mu_);
  if (gapCount > 0) gaps_[code] += gapCount;
  Losses& l = losses_[code];
  l.trimmed += add.trimmed;
  l.claimedTrimmed += add.claimedTrimmed;
  l.station += add.station;
}

void Recorder::TakeReply(const std::string& code, const resp::Reply& reply, std::string* body,
                         std::vector<WrittenSeq>* seqs, StreamRead* read, Ms* oldest) {
  const auto& parts = reply.elements;
  if (parts.size() != 7 || parts[0].type != resp::Type::kArray ||
      parts[1].type != resp::Type::kArray) {
    ++counters.redisErrors;
    return;
  }
  CountLosses(code, parts);
  const auto& entries = parts[0].elements;
  // A read of this consumer's own pending entries (written again) stops before the new
  // ones: the stream is read again once they are acknowledged.
  read->more = ReplyInt(parts[3]) == 1 || (ReplyInt(parts[2]) == 1 && !entries.empty());
  StationRun& known = written_[code];
  uint64_t refused = 0, lost = 0;
  std::vector<std::pair<std::string, int64_t>> taken;  // (run, seq) of this read
  size_t largest = 0;
  for (const resp::Reply& entry : entries) {
    if (entry.elements.size() != 2) continue;
    const std::string& id = entry.elements[0].str;
    read->ids.push_back(id);
    const resp::Reply& fields = entry.elements[1];
    largest = std::max(largest,
                       fields.type == resp::Type::kBulk ? cfg_.maxEntryBytes : FieldBytes(fields));
    if (fields.type == resp::Type::kBulk) {  // larger than a station's entry
      ++refused;
      LOGF("Refused: station {} entry {} is larger than {} bytes", code, id, cfg_.maxEntryBytes);
      continue;
    }
    if (fields.type != resp::Type::kArray) {  // trimmed while pending: gone
      ++lost;
      LOGF("Lost: station {} entry {} was trimmed from its stream before it was written", code, id);
      continue;
    }
    const size_t mark = body->size();
    const Converted c = AppendSamples(code, FieldsFromReply(fields), body);
    if (c.refusal != Refusal::kNone) {
      ++refused;
      continue;
    }
    if (c.run != known.run) {
      // A new spool of the station (a lost folder, a replaced PC) starts again at seq 1:
      // its seqs are not the old run's.
      if (!known.run.empty() || known.written.hi >= known.written.lo) {
        LOGF("Run: station {} sends a new run {} (was {}): its seqs start again", code,
             c.run.empty() ? "(none)" : c.run, known.run.empty() ? "(none)" : known.run);
      }
      known.run = std::string(c.run);
      known.written = Written{};
    }
    const bool twice = std::any_of(taken.begin(), taken.end(), [&](const auto& t) {
      return t.second == c.seq && t.first == c.run;
    });
    if (known.written.Has(c.seq) || twice) {
      body->resize(mark);
      ++read->duplicates;
      continue;
    }
    taken.emplace_back(std::string(c.run), c.seq);
    counters.skippedNames += c.skippedNames;
    if (c.badErrors) ++counters.badErrorMaps;
    counters.samples += c.samples;
    seqs->push_back({code, std::string(c.run), c.seq});
    *oldest = std::min(*oldest, c.ms);
  }
  if (largest > 0) known.entryBytes = largest;
  read->refused = refused;
  read->lost = lost;
}

void Recorder::ReadFailed(const std::string& code, const std::string& why, bool claim, Ms now) {
  ++counters.streamReadErrors;
  auto [it, first] = readPause_.try_emplace(code, cfg_.retryMin);
  if (first) {
    LOGF("Read: station {}'s stream cannot be read ({}); tried again after a pause growing to {} s",
         code, why.substr(0, 200), cfg_.retryMax / 1000);
  } else {
    it->second = std::min(cfg_.retryMax, it->second * 2);
  }
  counters.failingStreams = static_cast<int64_t>(readPause_.size());
  std::lock_guard lk(mu_);
  readBackoff_[code] = now + it->second;
  DueLocked(code, {now + it->second, claim});
}

void Recorder::ReadWorked(const std::string& code) {
  if (readPause_.empty() || readPause_.erase(code) == 0) return;
  LOGF("Read: station {}'s stream is read again", code);
  counters.failingStreams = static_cast<int64_t>(readPause_.size());
  std::lock_guard lk(mu_);
  readBackoff_.erase(code);
}

bool Recorder::Round(const std::vector<std::pair<std::string, DueRead>>& picked) {
  if (scriptSha_.empty() && !LoadScript()) {
    for (const auto& [code, d] : picked) Due(code, {Now() + cfg_.retryMin, d.claim});
    return false;
  }
  // A stream whose written entries wait for a Persist is read for new entries only (its
  // pending ones are those).
  const std::vector<std::pair<std::string, DueRead>>& reading = picked;
  std::vector<std::vector<std::string>> commands;
  commands.reserve(reading.size());
  // The round's entries stay within the batch: many streams read a few entries each (a
  // stream with more is read again at once), one stream up to entriesPerRead; its bytes
  // within roundBytes, each read at least two of the largest entries.
  const size_t count =
      std::clamp<size_t>(cfg_.batchEntries / reading.size(), 1, cfg_.entriesPerRead);
  const size_t bytes = std::clamp<size_t>(cfg_.roundBytes / reading.size(), 64 << 10, 2 << 20);
  for (const auto& [code, d] : reading) {
    commands.push_back(ReadCommand(code, d.claim, count, bytes));
  }
  std::vector<redis::Result> results = redis_->Pipeline(commands);
  counters.reads += results.size();

  const Ms now = Now();
  std::string& body = body_;
  body.clear();
  std::vector<WrittenSeq> seqs;
  std::vector<StreamRead> reads;
  Ms oldest = INT64_MAX;
  size_t failed = 0;
  for (redis::Result& r : results) failed += r.err ? 1 : 0;
  // Every read of several failed: Redis itself (down, or restarting), not a stream.
  const bool redisDown = failed == results.size() && results.size() > 1;
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& [code, d] = reading[i];
    redis::Result& r = results[i];
    if (r.err && r.err->text.starts_with("NOSCRIPT")) {
      // A node that has not seen the script yet (a cluster's other masters, a restarted
      // server): sent once in full, which makes that node keep it.
      std::vector<std::string> eval = commands[i];
      eval[0] = "eval";
      eval[1] = kReadScript;
      r = redis_->Do(eval);
    }
    if (r.err) {
      ++counters.redisErrors;
      if (redisDown) {
        Due(code, {now + cfg_.retryMin, d.claim});
      } else {
        ReadFailed(code, r.err->text, d.claim, now);
      }
      continue;
    }
    ReadWorked(code);
    if (r.reply.type != resp::Type::kArray) {  // no such stream
      RememberNoHistory(code, now);
      continue;
    }
    StreamRead read{code, {}, false};
    TakeReply(code, r.reply, &body, &seqs, &read, &oldest);
    if (!read.ids.empty()) reads.push_back(std::move(read));
  }
  const bool full = picked.size() >= cfg_.streamsPerBatch;
  if (reads.empty()) return full;
  return WriteAndAcknowledge(body, std::move(reads), seqs, oldest) || full;
}

bool Recorder::WriteAndAcknowledge(std::string_view body, std::vector<StreamRead> reads,
                                   const std::vector<WrittenSeq>& seqs, Ms oldest) {
  for (const StreamRead& r : reads) unwritten_[r.code] = static_cast<int64_t>(r.ids.size());
  UpdatePending();
  if (!body.empty()) {
    MaybeError err;
    if (vm_->CanPersist() && !vm_->Chained()) {
      // The chain's first snapshot, before the first write: the Persist after it then
      // tells whether the write went to the process that made this one.
      bool unbroken = false;
      err = vm_->Persist(&unbroken);
    }
    if (!err) err = vm_->Write(body);
    if (err) {
      if (counters.writeErrors++ == 0 || retryPause_.empty()) LOG("Write failed:", err->text);
      const Ms now = Now();
      for (const StreamRead& r : reads) {
        Ms& pause = retryPause_[r.code];
        pause = pause == 0 ? cfg_.retryMin : std::min(cfg_.retryMax, pause * 2);
        Due(r.code, {now + pause, false});
      }
      return false;
    }
    ++counters.writes;
    if (!retryPause_.empty()) {
      LOG("Write: VictoriaMetrics takes the entries again");
      retryPause_.clear();
    }
    const int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    if (oldest != INT64_MAX) counters.lagMs = wall - oldest;
  }
  // Not acknowledged before VictoriaMetrics has them on its disk: held until the next
  // Persist, a second later at most or once persistEntries wait; a stream with more
  // waiting (a backlog) is read on meanwhile.
  bool more = false;
  const Ms now = Now();
  if (unpersisted_.empty()) persistAt_ = now + cfg_.persistEvery;
  for (StreamRead& r : reads) {
    unwritten_.erase(r.code);
    if (r.more) {
      Due(r.code, {now, false});
      more = true;
    }
    held_[r.code] += static_cast<int>(r.ids.size());
    heldEntries_ += r.ids.size();
    unpersisted_.push_back(std::move(r));
  }
  unpersistedSeqs_.insert(unpersistedSeqs_.end(), seqs.begin(), seqs.end());
  UpdatePending();
  if (!vm_->CanPersist() || heldEntries_ >= cfg_.persistEntries) PersistAndAcknowledge();
  return more;
}

void Recorder::UpdatePending() {
  int64_t n = 0;
  for (const auto& [code, entries] : unwritten_) n += entries;
  for (const auto& [code, entries] : held_) n += entries;
  counters.pending = n;
}

void Recorder::WriteAgain() {
  // Still pending in this consumer and not yet in written_: the next read of each stream
  // returns them first, and they are written again (VictoriaMetrics keeps one sample per
  // series and time stamp).
  persistPause_ = persistPause_ == 0 ? cfg_.retryMin : std::min(cfg_.retryMax, persistPause_ * 2);
  const Ms at = Now() + persistPause_;
  for (const StreamRead& r : unpersisted_) {
    unwritten_[r.code] = static_cast<int64_t>(r.ids.size());
    Due(r.code, {at, false});
  }
  unpersisted_.clear();
  unpersistedSeqs_.clear();
  held_.clear();
  heldEntries_ = 0;
  UpdatePending();
}

bool Recorder::PersistAndAcknowledge() {
  if (vm_->CanPersist()) {
    bool unbroken = false;
    if (const MaybeError err = vm_->Persist(&unbroken)) {
      ++counters.writeErrors;
      if (persistPause_ == 0) LOG("Persist failed:", err->text);
      WriteAgain();
      return false;
    }
    ++counters.persists;
    if (!unbroken) {
      // VictoriaMetrics may have restarted since the write (or this is the first
      // snapshot): what it has on disk now need not hold the write.
      WriteAgain();
      persistPause_ = 0;
      return true;
    }
    if (persistPause_ != 0) LOG("Persist: VictoriaMetrics keeps the entries again");
    persistPause_ = 0;
  }
  std::vector<StreamRead> reads = std::move(unpersisted_);
  std::vector<WrittenSeq> seqs = std::move(unpersistedSeqs_);
  unpersisted_.clear();
  unpersistedSeqs_.clear();
  held_.clear();
  heldEntries_ = 0;
  for (const WrittenSeq& w : seqs) {
    StationRun& known = written_[w.code];
    if (known.run == w.run) known.written.Add(w.seq);
  }
  counters.entriesWritten += seqs.size();
  for (const StreamRead& r : reads) {
    counters.entriesDuplicate += r.duplicates;
    counters.entriesRefused += r.refused;
    counters.entriesLost += r.lost;
    if (r.refused == 0 && r.lost == 0) continue;
    std::lock_guard lk(mu_);
    losses_[r.code].refused += r.refused;
    losses_[r.code].claimedTrimmed += r.lost;
  }
  Acknowledge(reads);
  UpdatePending();
  // Entries read past a read's bytes stay pending: read again now that the stream's own
  // pending entries come first again.
  const Ms now = Now();
  for (const StreamRead& r : reads) {
    if (r.more) Due(r.code, {now, false});
  }
  return true;
}

void Recorder::Acknowledge(const std::vector<StreamRead>& reads) {
  std::vector<std::vector<std::string>> commands;
  commands.reserve(reads.size() * 2);
  for (const StreamRead& r : reads) {
    const std::string key = StreamKey(r.code);
    std::vector<std::string> ack = {"xack", key, cfg_.group};
    ack.insert(ack.end(), r.ids.begin(), r.ids.end());
    std::vector<std::string> del = {"xdel", key};
    del.insert(del.end(), r.ids.begin(), r.ids.end());
    commands.push_back(std::move(ack));
    commands.push_back(std::move(del));
  }
  const std::vector<redis::Result> results = redis_->Pipeline(commands);
  const Ms now = Now();
  for (size_t i = 0; i < results.size(); ++i) {
    if (!results[i].err) continue;
    ++counters.redisErrors;
    // Still pending in this consumer: read again (and, written already, only acknowledged).
    Due(reads[i / 2].code, {now + cfg_.retryMin, false});
  }
}

}  // namespace recorder
