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

// KEYS[1]: the stream; KEYS[2] (may be absent): the last seq given to the group.
// ARGV: group, consumer, count, idle time in ms after which other consumers' entries are
// taken over (0: none are). Returns nothing when the stream does not exist, else
// {entries, gaps as first and last missing seq in turn, 1 when the entries were this
// consumer's pending ones}.
constexpr const char* kReadScript = R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return false end
local g, c, n = ARGV[1], ARGV[2], ARGV[3]
local function read(id)
  return redis.pcall('XREADGROUP', 'GROUP', g, c, 'COUNT', n, 'STREAMS', KEYS[1], id)
end
local function entries(r)
  if type(r) == 'table' and r[1] and r[1][2] then return r[1][2] end
  return {}
end
local r = read('0')
if type(r) == 'table' and r.err then
  if not string.find(r.err, 'NOGROUP', 1, true) then return r end
  redis.call('XGROUP', 'CREATE', KEYS[1], g, '0')
  r = read('0')
end
local own = entries(r)
if #own == 0 and tonumber(ARGV[4]) > 0 then
  redis.call('XAUTOCLAIM', KEYS[1], g, c, ARGV[4], '0-0', 'COUNT', n, 'JUSTID')
  own = entries(read('0'))
end
if #own > 0 then return {own, {}, 1} end
local new = entries(read('>'))
local gaps = {}
if KEYS[2] and #new > 0 then
  local last = tonumber(redis.call('GET', KEYS[2]) or '0') or 0
  for _, e in ipairs(new) do
    local f = e[2]
    for i = 1, #f - 1, 2 do
      if f[i] == 'seq' then
        local s = tonumber(f[i + 1])
        if s then
          if last > 0 and s > last + 1 then
            gaps[#gaps + 1] = string.format('%d', last + 1)
            gaps[#gaps + 1] = string.format('%d', s - 1)
          end
          if s > last then last = s end
        end
        break
      end
    end
  end
  redis.call('SET', KEYS[2], string.format('%d', last))
end
return {new, gaps, 0}
)lua";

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

void Recorder::Due(const std::string& code, DueRead d) {
  std::lock_guard lk(mu_);
  DueLocked(code, d);
}

void Recorder::DueLocked(const std::string& code, DueRead d) {
  auto [it, added] = due_.try_emplace(code, d);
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
  return picked;
}

void Recorder::Work() {
  Ms nextWalk = 0;
  Ms nextRound = 0;  // a round that was not full lets the next one gather until then
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
    }
    Ms now = Now();
    if (now >= nextWalk) {
      Walk(now);
      nextWalk = now + cfg_.walkEvery;
    }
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
    const Ms until = std::min(next, nextWalk);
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

std::vector<std::string> Recorder::ReadCommand(const std::string& code, bool claim,
                                               size_t count) const {
  const std::string seqKey = SeqKey(code);
  std::vector<std::string> args = {"evalsha", scriptSha_, seqKey.empty() ? "1" : "2",
                                   StreamKey(code)};
  if (!seqKey.empty()) args.push_back(seqKey);
  args.insert(args.end(), {cfg_.group, cfg_.consumer, std::to_string(count),
                           claim ? std::to_string(cfg_.claimIdle) : "0"});
  return args;
}

void Recorder::TakeReply(const std::string& code, const resp::Reply& reply, size_t count,
                         std::string* body, std::vector<std::pair<std::string, int64_t>>* seqs,
                         StreamRead* read, Ms* oldest) {
  const auto& parts = reply.elements;
  if (parts.size() != 3 || parts[0].type != resp::Type::kArray) {
    ++counters.redisErrors;
    return;
  }
  const auto& gaps = parts[1].elements;
  for (size_t i = 0; i + 1 < gaps.size(); i += 2) {
    const int64_t from = ReplyInt(gaps[i]), to = ReplyInt(gaps[i + 1]);
    counters.missingEntries += static_cast<uint64_t>(std::max<int64_t>(0, to - from + 1));
    {
      std::lock_guard lk(mu_);
      ++gaps_[code];
    }
    LOGF("Gap: station {} seq {} to {} ({} entries) were trimmed from its stream unread", code,
         from, to, to - from + 1);
  }
  const auto& entries = parts[0].elements;
  read->more = entries.size() >= count;
  written_.try_emplace(code);
  for (const resp::Reply& entry : entries) {
    if (entry.elements.size() != 2) continue;
    read->ids.push_back(entry.elements[0].str);
    const resp::Reply& fields = entry.elements[1];
    if (fields.type != resp::Type::kArray) {  // trimmed while pending: gone
      ++counters.entriesLost;
      LOGF("Lost: station {} entry {} was trimmed from its stream before it was written", code,
           entry.elements[0].str);
      continue;
    }
    const size_t mark = body->size();
    const Converted c = AppendSamples(code, FieldsFromReply(fields), body);
    if (c.refusal != Refusal::kNone) {
      ++counters.entriesRefused;
      continue;
    }
    if (written_[code].Has(c.seq)) {
      body->resize(mark);
      ++counters.entriesDuplicate;
      continue;
    }
    counters.skippedNames += c.skippedNames;
    if (c.badErrors) ++counters.badErrorMaps;
    counters.samples += c.samples;
    seqs->emplace_back(code, c.seq);
    *oldest = std::min(*oldest, c.ms);
  }
}

bool Recorder::Round(const std::vector<std::pair<std::string, DueRead>>& picked) {
  if (scriptSha_.empty() && !LoadScript()) {
    for (const auto& [code, d] : picked) Due(code, {Now() + cfg_.retryMin, d.claim});
    return false;
  }
  std::vector<std::vector<std::string>> commands;
  commands.reserve(picked.size());
  // The round's entries stay within the batch: many streams read a few entries each (a
  // stream with more is read again at once), one stream up to entriesPerRead.
  const size_t count =
      std::clamp<size_t>(cfg_.batchEntries / picked.size(), 1, cfg_.entriesPerRead);
  for (const auto& [code, d] : picked) commands.push_back(ReadCommand(code, d.claim, count));
  std::vector<redis::Result> results = redis_->Pipeline(commands);
  counters.reads += results.size();

  const Ms now = Now();
  std::string& body = body_;
  body.clear();
  std::vector<std::pair<std::string, int64_t>> seqs;
  std::vector<StreamRead> reads;
  Ms oldest = INT64_MAX;
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& [code, d] = picked[i];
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
      Due(code, {now + cfg_.retryMin, d.claim});
      continue;
    }
    if (r.reply.type != resp::Type::kArray) {  // no such stream
      std::lock_guard lk(mu_);
      noHistory_[code] = now + cfg_.noHistoryRecheck;
      continue;
    }
    StreamRead read{code, {}, false};
    TakeReply(code, r.reply, count, &body, &seqs, &read, &oldest);
    if (!read.ids.empty()) reads.push_back(std::move(read));
  }
  const bool full = picked.size() >= cfg_.streamsPerBatch;
  if (reads.empty()) return full;
  return WriteAndAcknowledge(body, reads, seqs, oldest) || full;
}

bool Recorder::WriteAndAcknowledge(std::string_view body, const std::vector<StreamRead>& reads,
                                   const std::vector<std::pair<std::string, int64_t>>& seqs,
                                   Ms oldest) {
  size_t entries = 0;
  for (const StreamRead& r : reads) entries += r.ids.size();
  counters.pending = static_cast<int64_t>(entries);
  if (!body.empty()) {
    if (const MaybeError err = vm_->Write(body)) {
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
  for (const auto& [code, seq] : seqs) written_[code].Add(seq);
  counters.entriesWritten += seqs.size();
  Acknowledge(reads);
  counters.pending = 0;
  const Ms now = Now();
  bool more = false;
  for (const StreamRead& r : reads) {
    if (!r.more) continue;
    Due(r.code, {now, false});
    more = true;
  }
  return more;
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
