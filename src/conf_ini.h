// The configuration record and its loading from <exe>.ini overlaid by <exe>.ctl
// (the executable's full path with ".ini" and with ".ctl" appended).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"

namespace ini {
class File;
}

// One configured Modbus read: the request exactly as sent (CRC included) and its layout.
struct ModbusRTUCmd {
  Bytes req;
  std::string resMeta;
};

struct Cfg {
  std::string Code;
  std::string Com;            // serial port name; empty: find the controller by probing
  int32_t Baud = 0;           // bit/s
  int32_t Timeout = 0;        // serial read time-out, milliseconds; at least 1 after loading
  int32_t Jzs = 0;            // number of units
  std::vector<int32_t> Jzkg;  // switch of entry 0 and of units 1..Jzs
  std::vector<int32_t> Jzpl;  // frequency of entry 0 and of units 1..Jzs
  bool Dmps = false;
  int32_t UdpPort = 0;  // not positive: no UDP publishing
  std::vector<std::string> UdpAddr;
  int32_t HttpPort = 0;
  std::string RedisUrl;  // empty: the build-time default
  std::string Res70;     // fixed-read layout; filled by InitCheck when empty
  std::vector<ModbusRTUCmd> modbusRtuRcmds;
  std::map<std::string, std::string> xzgs;               // value name -> formula
  std::map<std::string, std::vector<std::string>> sjbm;  // source name -> alias names
  std::map<std::string, std::string> dxsz;               // never filled; shown in the log

  // The history (off unless `his` turns it on): each cycle kept in a spool on the disk
  // until the Redis stream vesk:his:<station> has it.
  bool His = false;
  std::string HisDir;                     // the spool folder; empty: the executable's path + ".his"
  int32_t HisDays = 7;                    // undelivered cycles kept: this many days of 5 s cycles
  int32_t HisMaxlen = kHisDefaultMaxlen;  // the stream's cap (MAXLEN ~), entries

  static constexpr int32_t kHisDefaultMaxlen = 17280;  // one day of 5 s cycles
  static constexpr int32_t kHisMaxDays = 3650;

  // The formula for a value name (exact, case-sensitive), if any.
  std::optional<std::string> GetXzgs(const std::string& key) const;
  // Running frequency of entry jzh: Jzpl[jzh] when Jzkg[jzh] is exactly 1, else 0
  // (also 0 for an entry that does not exist).
  int32_t GetYxpl(int jzh) const;

  // Fields from the keys of the unnamed section; absent or unusable values keep the field.
  void FillFromIni(const ini::File& f);
  // The four sections, each replacing its table or list (logging one line per entry).
  void ParseXzgsFromIni(const ini::File& f);
  void ParseDxszFromIni(const ini::File& f);
  void ParseModbusRtuReadFromIni(const ini::File& f);
  void ParseSjbmFromIni(const ini::File& f);
  // The history's keys (his, his-dir, his-days, his-maxlen), each checked whenever it is
  // present; logs each fault and returns the exit status 1 when there is one.
  std::optional<int> ParseHisFromIni(const ini::File& f);
  // Checks the unit counts and the read time-out, logging each fault, and fills Res70
  // when it is empty. Returns the exit status 1 when a check failed.
  std::optional<int> InitCheck();
};

// The start-up values: Jzs 1, Baud 9600, Timeout 40, everything else empty.
Cfg DefaultCfg();

extern Cfg cfg;

// Field conversions of the configuration values.
// Whole number with optional sign and base prefix (0x/0X hex, leading 0 octal); nullopt
// for anything else, including values outside 32 bits and units such as "40ms".
std::optional<int32_t> ParseCfgInt(std::string_view s);
std::optional<bool> ParseCfgBool(std::string_view s);
// Items split at ","; "\," and "\\" are literal, items trimmed, an empty last item dropped.
std::vector<std::string> SplitCfgList(std::string_view s);

// The configuration template (454 bytes) written on -temp and for a missing main file.
std::string ConfigTemplate();

// The Redis URL with the password of its user info replaced by "xxxxx".
std::string MaskRedisPassword(std::string_view url);

// The record as the configuration log line shows it: "&{Code Com Baud ... dxsz}".
std::string CfgText(const Cfg& c);

// Loads mainPath overlaid by overlayPath into c, checks it and logs the result. Returns
// the exit status when the process must end: 100 for a missing main file (the template
// is written there), 1 for an unreadable or unparsable file or a failed check.
std::optional<int> LoadCfgFrom(const std::string& mainPath, const std::string& overlayPath, Cfg& c);

// LoadCfgFrom for the executable's files into cfg; ends the process when it says so.
void loadCfg();

// -temp: writes the template to fileName unless it is empty. Returns the exit status:
// 0 after "模板文件创建成功", 100 after "创建文件失败" with the error text.
std::optional<int> deal_opt_template(const std::string& fileName);
