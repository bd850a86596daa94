/*
 * Builds one station record by running the service's own decoders over canned answers. The
 * configuration has three units, one fixed read and three Modbus reads: two Modbus reads get fixed
 * answers, and the third gets none. The decoded values, the request=answer texts and the aliases
 * go into one Record, which is then turned into key/value text. The failed third read supplies the
 * error map and its JSON. Decoder log lines go to a sink that drops them until just before the
 * error JSON is made.
 */
#include "fleet_record.h"

#include <chrono>

#include "bytes.h"
#include "conf_ini.h"
#include "func_crc16.h"
#include "func_hult.h"
#include "globals.h"
#include "json.h"
#include "log.h"
#include "tx485.h"
#include "value.h"

namespace {

// The CRC is appended low byte first, as Modbus RTU frames carry it.
Bytes WithCrc(Bytes frame) {
  const Crc16 c = Crc16_A001(frame);
  frame.push_back(c.lo);
  frame.push_back(c.hi);
  return frame;
}

void DropLine(std::string_view) {}  // a decoder item line, not wanted here

}  // namespace

StationRecord ThreeUnitStationRecord() {
  Cfg conf = DefaultCfg();
  conf.Com = "COM3";
  conf.Jzs = 3;
  conf.Jzkg = {0, 1, 1, 1};
  conf.Jzpl = {0, 5000, 4500, 4000};
  conf.Res70 = GenerateMeta_Res70_A(3, false);
  conf.xzgs = {{"gw10", "/10"}, {"t1", "/10"}};
  conf.sjbm = {{"gy10", {"p_supply"}}};
  conf.modbusRtuRcmds = {
      {WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x02}), "3-:h,2U:t1,2I:t2"},
      {WithCrc({0x02, 0x03, 0x00, 0x00, 0x00, 0x03}), "3-:h,2U:p1,2U:p2,2U:p3"},
      {WithCrc({0x03, 0x04, 0x00, 0x10, 0x00, 0x01}), "3-:h,2U:lv"},
  };
  // Bytes 3 to 8 are the units' frequencies 5000, 4500 and 4000, matching Jzpl.
  const Bytes fixedReq = {0x70, 0x00, 0x00, 0x13, 0x88, 0x11, 0x94, 0x0F, 0xA0};
  // The length, 57, is the fixed-read answer size for three units. The bytes repeat 0x00, 0x11 …
  // 0x88, and byte 0 holds the unit count.
  Bytes fixedRes(14 * 3 + 15);
  for (size_t i = 0; i < fixedRes.size(); ++i) fixedRes[i] = static_cast<uint8_t>(0x11 * (i % 9));
  fixedRes[0] = 3;
  // There are only two answers, so the loop below scans just the first two commands and leaves the
  // third for the failure case.
  const std::vector<Bytes> modbusRes = {
      WithCrc({0x01, 0x03, 0x04, 0x00, 0xFA, 0xFF, 0x38}),
      WithCrc({0x02, 0x03, 0x06, 0x00, 0x0B, 0x00, 0x16, 0x00, 0x21}),
  };
  vlog::SetSink(DropLine);  // the decoders' item lines are of no interest here

  Record dat = BuildRecordHead(conf, std::chrono::system_clock::now());
  dat["com"] = conf.Com;
  for (auto& [name, value] : DecodeRes70(fixedRes, conf.Res70, conf, DropLine)) dat[name] = value;
  dat["TX70"] = ToHex(fixedReq) + "=" + ToHex(fixedRes);
  for (size_t i = 0; i < modbusRes.size(); ++i) {
    const ModbusRTUCmd& cmd = conf.modbusRtuRcmds[i];
    ModbusScanResult r = ScanModbusAnswer(cmd.req, modbusRes[i], cmd.resMeta, conf);
    dat["TXR" + std::to_string(i)] = ToHex(cmd.req) + "=" + ToHex(modbusRes[i]);
    for (const auto& [name, value] : r.values) dat[name] = value;
  }
  ApplyAliases(conf, dat);

  StationRecord rec;
  rec.record = dat;
  for (const auto& [name, value] : dat) rec.values.emplace_back(name, ValueText(value));
  // The third Modbus read goes unanswered in every cycle: the error map holds it, so each
  // cycle also writes the error hash and the error message (a station's usual worst case).
  const ModbusRTUCmd& silent = conf.modbusRtuRcmds[2];
  // An empty answer makes the scan fail. The fallback text covers a scan that reports no error.
  ModbusScanResult failed = ScanModbusAnswer(silent.req, Bytes{}, silent.resMeta, conf);
  rec.errors["tx70"] = failed.err ? failed.err->text : "no answer";
  vlog::SetSink(nullptr);
  rec.errorsJson = EncodeJson(rec.errors);
  return rec;
}

std::string NowText() {
  return DateTimeText(std::chrono::system_clock::now());
}
