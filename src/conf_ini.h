// The configuration record and its loading from <exe>.ini overlaid by <exe>.ini.ctl.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"

// One configured Modbus read: the request exactly as sent (CRC included) and its layout.
struct ModbusRTUCmd {
  Bytes req;
  std::string resMeta;
};

struct Cfg {
  std::string Code;
  std::string Com;        // serial port name; empty: find the controller by probing
  int32_t Baud = 0;       // bit/s
  int32_t Timeout = 0;    // serial read time-out, milliseconds
  int32_t Jzs = 0;        // number of units
  std::vector<int32_t> Jzkg;  // switch of entry 0 and of units 1..Jzs
  std::vector<int32_t> Jzpl;  // frequency of entry 0 and of units 1..Jzs
  bool Dmps = false;
  int32_t UdpPort = 0;    // not positive: no UDP publishing
  std::vector<std::string> UdpAddr;
  int32_t HttpPort = 0;
  std::string RedisUrl;   // empty: the build-time default
  std::string Res70;      // fixed-read layout; filled by InitCheck when empty
  std::vector<ModbusRTUCmd> modbusRtuRcmds;
  std::map<std::string, std::string> xzgs;               // value name -> formula
  std::map<std::string, std::vector<std::string>> sjbm;  // source name -> alias names
  std::map<std::string, std::string> dxsz;               // never filled; shown in the log

  // The formula for a value name (exact, case-sensitive), if any.
  std::optional<std::string> GetXzgs(const std::string& key) const;
  // Running frequency of entry jzh: Jzpl[jzh] when Jzkg[jzh] is exactly 1, else 0
  // (also 0 for an entry that does not exist).
  int32_t GetYxpl(int jzh) const;
};

// The start-up values: Jzs 1, Baud 9600, Timeout 40, everything else empty.
Cfg DefaultCfg();

extern Cfg cfg;
