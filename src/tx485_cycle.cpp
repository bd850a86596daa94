// The poll cycle: every 5 s a fresh real-time record of the station and the cycle's error
// map, the snapshot replaced in one step, then the record and the errors to Redis.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "globals.h"
#include "his_send.h"
#include "json.h"
#include "log.h"
#include "rdsc.h"
#include "tx485.h"

std::unique_ptr<Tx485> tx;

namespace {

constexpr const char* kNoPortError = "串口连接失败";

std::string ExchangeText(ByteView req, ByteView res) {
  return ToHex(req) + "=" + ToHex(res);
}

}  // namespace

Record BuildRecordHead(const Cfg& conf, std::chrono::system_clock::time_point now) {
  Record dat;
  dat["fzdm"] = fzdm;
  dat["jzs"] = conf.Jzs;
  // The start-up check guarantees entries 0..Jzs, but a unit count of -1 with empty lists
  // passes it too: an entry that does not exist gives no keys.
  const auto setEntry = [&](int e, std::string plKey, std::string kgKey) {
    const auto i = static_cast<size_t>(e);
    if (i >= conf.Jzkg.size() || i >= conf.Jzpl.size()) return;
    dat[std::move(plKey)] = conf.GetYxpl(e);
    dat[std::move(kgKey)] = conf.Jzkg[i];
  };
  setEntry(0, "pl10", "kg10");
  for (int n = 1; n <= conf.Jzs; ++n) {
    setEntry(n, fmt::format("pl2{}", n), fmt::format("kg2{}", n));
  }
  dat["qdtm"] = DateTimeText(start_time);
  dat["now"] = DateTimeText(now);
  return dat;
}

void ApplyAliases(const Cfg& conf, Record& dat) {
  for (const auto& [source, aliases] : conf.sjbm) {
    const auto it = dat.find(source);
    if (it == dat.end()) continue;
    const Value v = it->second;  // a copy: an alias may be the source name itself
    for (const auto& alias : aliases) dat[alias] = v;
  }
}

void Tx485::Do_WorkOnce() {
  const auto now = std::chrono::system_clock::now();
  Record dat = BuildRecordHead(conf_, now);
  std::map<std::string, std::string> errs;

  if (HasPort() || Do_Open()) {
    dat["com"] = com.Name;
    Tx70Result fixed = Tx_70();
    if (fixed.err) {
      errs["tx70"] = fixed.err->text;
    } else {
      for (auto& [name, value] : fixed.values) dat[name] = std::move(value);
      dat["TX70"] = ExchangeText(fixed.req, fixed.res);
    }
    for (size_t i = 0; i < conf_.modbusRtuRcmds.size(); ++i) {
      std::this_thread::sleep_for(modbusPause);
      const ModbusRTUCmd& cmd = conf_.modbusRtuRcmds[i];
      ModbusReadResult r = Tx_modbus_rtu_read(cmd.req, cmd.resMeta);
      if (r.err) {
        errs["tx70"] = r.err->text;
        LOGF("ll.Err\t{}\n", r.err->text);
        continue;
      }
      dat[fmt::format("TXR{}", i)] = ExchangeText(cmd.req, r.res0);
      for (const auto& [name, value] : r.values) dat[name] = value;
    }
  } else {
    errs["tx_open"] = kNoPortError;
  }

  ApplyAliases(conf_, dat);
  auto snapshot = std::make_shared<const Record>(std::move(dat));
  StoreRtd(snapshot);
  PublishToRedis(*snapshot, errs);
  // After the real-time commands, which keep their order and timing: the history's
  // threads spool and send it.
  if (his) {
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    his->Add(ms, EncodeJson(*snapshot), EncodeJson(errs));
  }
}

void Tx485::PublishToRedis(const Record& dat, const std::map<std::string, std::string>& errs) {
  if (!publisher) return;
  publisher->Publish("vesk:rtd:" + fzdm, fzdm);
  // The cycle's errors as one JSON object, for subscribers that want them without polling.
  if (!errs.empty()) publisher->Publish("vesk:err:" + fzdm, EncodeJson(errs));
  // One command at a time, each waiting for its reply: no pipelining.
  for (const auto& [key, value] : dat) publisher->Set(key, ValueText(value));
  publisher->HMSet("errors", errs);
}

void Tx485::Start() {
  LOG("Start 485...");
  Do_WorkOnce();
  cycleTicker_.Run(cyclePeriod, [this] { Do_WorkOnce(); });
}
