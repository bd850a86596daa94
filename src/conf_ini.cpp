/*
 * Builds the global configuration record from an INI main file and an optional overlay, both
 * loaded into one ini::File, then checks the record and logs it with Redis passwords masked.
 * LoadCfgFrom drives the sequence: FillFromIni copies the top-level keys, the section parsers
 * rebuild their tables, and ParseHisFromIni and InitCheck validate. CfgText then renders the final
 * log line. The parsers must keep their order, because ParseDxszFromIni adds to xzgs after
 * ParseXzgsFromIni has cleared and filled it. Failures come back as exit statuses, which loadCfg
 * ends the process with.
 */
#include "conf_ini.h"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "func_hult.h"
#include "globals.h"
#include "ini.h"
#include "log.h"
#include "platform/platform.h"
#include "unicode.h"

// The process-wide record that loadCfg fills; until then it holds the Cfg member defaults.
Cfg cfg;

namespace {

constexpr int kStatusConfigError = 1;
// Returned when the main file was missing and the template was written in its place, and when
// deal_opt_template cannot write the template.
constexpr int kStatusConfigMissing = 100;
constexpr std::string_view kPasswordMask = "xxxxx";

// Unicode white space at both ends removed (a full-width space is white space too).
std::string Trim(std::string_view s) {
  return std::string(unicode::TrimSpace(s));
}

// Plain split at every ",", no escapes: the value lists of [dxsz] and [sjbm].
std::vector<std::string> SplitAtCommas(std::string_view s) {
  // An empty input still yields one empty item, and items are not trimmed here: "a, b" gives "a"
  // and " b", so callers trim.
  std::vector<std::string> items;
  for (;;) {
    size_t comma = s.find(',');
    items.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return items;
    s.remove_prefix(comma + 1);
  }
}

// Digit value for bases up to 36; 99 for any other character, which is at least every base
// ParseCfgInt uses, so its d >= base test rejects it.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// A key missing from the unnamed section, or set to an empty value, leaves the field as it was.
void SetText(const ini::File& f, std::string_view key, std::string& field) {
  if (auto v = f.Get("", key); v && !v->empty()) field = *v;
}

// An unparsable value such as "40ms" is dropped without a log line, and the previous value is
// kept.
void SetInt(const ini::File& f, std::string_view key, int32_t& field) {
  if (auto v = f.Get("", key)) field = ParseCfgInt(*v).value_or(field);
}

void SetBool(const ini::File& f, std::string_view key, bool& field) {
  if (auto v = f.Get("", key)) field = ParseCfgBool(*v).value_or(field);
}

void SetTextList(const ini::File& f, std::string_view key, std::vector<std::string>& field) {
  if (auto v = f.Get("", key); v && !v->empty()) field = SplitCfgList(*v);
}

// Unlike a bad scalar, an item that does not parse becomes 0 instead of being dropped, so "1,x,1"
// still gives three entries for the count check in InitCheck.
void SetIntList(const ini::File& f, std::string_view key, std::vector<int32_t>& field) {
  auto v = f.Get("", key);
  if (!v || v->empty()) return;
  field.clear();
  for (const std::string& item : SplitCfgList(*v)) field.push_back(ParseCfgInt(item).value_or(0));
}

// Items separated by spaces inside brackets, e.g. {1,0,1} becomes "[1 0 1]"; an empty vector gives
// "[]".
template <class T, class F>
std::string ListText(const std::vector<T>& items, F itemText) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += itemText(items[i]);
  }
  return out + "]";
}

// Entries come out in std::map key order: {b:"2", a:"1"} gives "map[a:1 b:2]".
template <class V, class F>
std::string MapText(const std::map<std::string, V>& m, F valueText) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + valueText(v);
  }
  return out + "]";
}

std::string Same(const std::string& s) {
  return s;
}

// Reads one file into f; logs the reader's message on failure.
bool ReadInto(ini::File& f, const std::string& path) {
  std::string text, err;
  if (!platform::ReadWholeFile(path, &text, &err)) {
    LOG("配置文件错误:", path, err);
    return false;
  }
  // f is not reset here, so for the overlay the text is loaded into the File that already holds
  // the main file.
  if (MaybeError e = f.Load(text)) {
    LOG("配置文件错误:", path, e->text);
    return false;
  }
  return true;
}

}  // namespace

// These three values differ from the Cfg member defaults, which leave Baud, Timeout and Jzs at 0.
Cfg DefaultCfg() {
  Cfg c;
  c.Jzs = 1;
  c.Baud = 9600;
  c.Timeout = 40;
  return c;
}

std::optional<std::string> Cfg::GetXzgs(const std::string& key) const {
  auto it = xzgs.find(key);
  if (it == xzgs.end()) return std::nullopt;
  return it->second;
}

// Each vector is bounds-checked on its own, so lists of unequal length give 0 instead of an
// out-of-range read. Example: Jzkg {1,1,0} and Jzpl {0,50,45} give 50 for jzh 1, 0 for jzh 2
// (switch off) and 0 for jzh 3 (no entry).
int32_t Cfg::GetYxpl(int jzh) const {
  if (jzh < 0 || static_cast<size_t>(jzh) >= Jzkg.size() || static_cast<size_t>(jzh) >= Jzpl.size())
    return 0;
  return Jzkg[static_cast<size_t>(jzh)] == 1 ? Jzpl[static_cast<size_t>(jzh)] : 0;
}

std::optional<int32_t> ParseCfgInt(std::string_view s) {
  // The sign is taken before the base prefix, so "-0x10" is -16 but "0x-10" is refused.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // A sign alone or a prefix alone, such as "+" or "0x", leaves nothing to read and is refused; so
  // is the empty string.
  if (s.empty()) return std::nullopt;
  // The magnitude of INT32_MIN is the largest that fits; stop as soon as it is passed.
  constexpr int64_t kLimit = int64_t{1} << 31;
  int64_t magnitude = 0;
  for (char c : s) {
    int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    magnitude = magnitude * base + d;
    if (magnitude > kLimit) return std::nullopt;
  }
  int64_t v = negative ? -magnitude : magnitude;
  // The magnitude 2147483648 passes the loop, but only its negative fits: "2147483648" is refused
  // and "-2147483648" accepted.
  if (v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(v);
}

// Only exact, case-sensitive matches count: "Yes" is true, but "yES" and " yes" give nullopt, so
// the Set helpers keep their field.
std::optional<bool> ParseCfgBool(std::string_view s) {
  for (std::string_view w :
       {"1", "t", "T", "true", "TRUE", "True", "y", "yes", "YES", "Yes", "on", "ON", "On"}) {
    if (s == w) return true;
  }
  for (std::string_view w :
       {"0", "f", "F", "false", "FALSE", "False", "n", "no", "NO", "No", "off", "OFF", "Off"}) {
    if (s == w) return false;
  }
  return std::nullopt;
}

std::vector<std::string> SplitCfgList(std::string_view s) {
  // Starts with one empty item so that the text before the first comma has somewhere to go.
  std::vector<std::string> items(1);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A backslash escapes only a comma or another backslash; before any other character it is
    // kept, so "a\,b,c\d" gives "a,b" and "c\d".
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == ',' || s[i + 1] == '\\')) {
      items.back() += s[++i];
    } else if (c == ',') {
      items.emplace_back();
    } else {
      items.back() += c;
    }
  }
  // Items are trimmed before the emptiness check, so "a, " drops its blank last item. Empty input
  // gives an empty vector, while an empty middle item, as in "a,,b", is kept.
  for (std::string& item : items) item = Trim(item);
  if (items.back().empty()) items.pop_back();
  return items;
}

// jzkg and jzpl supply the per-entry lists whose lengths InitCheck compares with jzs + 1.
void Cfg::FillFromIni(const ini::File& f) {
  SetText(f, "code", Code);
  SetText(f, "com", Com);
  SetInt(f, "baud", Baud);
  SetInt(f, "timeout", Timeout);
  SetInt(f, "jzs", Jzs);
  SetIntList(f, "jzkg", Jzkg);
  SetIntList(f, "jzpl", Jzpl);
  SetBool(f, "dmps", Dmps);
  SetInt(f, "udp-port", UdpPort);
  SetTextList(f, "udp-addrs", UdpAddr);
  SetInt(f, "httpport", HttpPort);
  SetText(f, "redis", RedisUrl);
  SetText(f, "res70", Res70);
}

namespace {

// A configuration value as the log shows it: a %(redis)s reference may have copied the
// Redis URL into it, whose password must not appear.
std::string LoggedValue(const std::string& value) {
  // Only values that contain "://" go through MaskRedisPassword; formulas and other text are
  // logged unchanged.
  return value.find("://") == std::string::npos ? value : MaskRedisPassword(value);
}

}  // namespace

void Cfg::ParseXzgsFromIni(const ini::File& f) {
  // Cleared first, so a second call keeps only the current file's formulas; the expanded value,
  // not the raw one, is both logged and stored.
  xzgs.clear();
  const ini::Section* s = f.FindSection("xzgs");
  if (!s) return;
  for (const ini::Key& k : s->keys) {
    std::string value = f.Expand(*s, k.name, k.value);
    LOG("xzgs:\t", k.name, LoggedValue(value));
    xzgs[k.name] = value;
  }
}

void Cfg::ParseDxszFromIni(const ini::File& f) {
  // xzgs is not cleared here, so this must run after ParseXzgsFromIni. Each comma-separated item
  // becomes a name mapped to the key itself, replacing any formula of that name. Example:
  // "*10=dl10, dl21" maps dl10 and dl21 to "*10". Values are not expanded, and the log shows the
  // untrimmed items.
  const ini::Section* s = f.FindSection("dxsz");
  if (!s) return;
  for (const ini::Key& k : s->keys) {
    for (const std::string& item : SplitAtCommas(k.value)) {
      LOG("dxsz:\t", item, k.name);
      xzgs[Trim(item)] = k.name;
    }
  }
}

void Cfg::ParseModbusRtuReadFromIni(const ini::File& f) {
  modbusRtuRcmds.clear();
  const ini::Section* s = f.FindSection("modbus_rtu_read");
  if (!s) return;
  for (const ini::Key& k : s->keys) {
    // The text before the first "=" goes to HexPrefixDecode as the request, and the rest, which
    // may contain further "=", is the layout. A value without "=" is logged as "RTU---" and
    // skipped, so the list can be shorter than the section.
    std::string value = f.Expand(*s, k.name, k.value);
    size_t eq = value.find('=');
    if (eq == std::string::npos) {
      LOG("RTU---: ", k.name, LoggedValue(value));
      continue;
    }
    std::string request = value.substr(0, eq);
    std::string layout = value.substr(eq + 1);
    modbusRtuRcmds.push_back(ModbusRTUCmd{HexPrefixDecode(request), layout});
    LOG("RTU: ", k.name, LoggedValue(value), LoggedValue(request), LoggedValue(layout));
  }
}

void Cfg::ParseSjbmFromIni(const ini::File& f) {
  // Items are trimmed, but empty ones are kept, and values are not expanded. If the section yields
  // a key name twice, the later list replaces the earlier.
  sjbm.clear();
  const ini::Section* s = f.FindSection("sjbm");
  if (!s) return;
  for (const ini::Key& k : s->keys) {
    std::vector<std::string> aliases;
    for (const std::string& item : SplitAtCommas(k.value)) {
      LOG("sjbm:\t", k.name, item);
      aliases.push_back(Trim(item));
    }
    sjbm[k.name] = std::move(aliases);
  }
}

std::optional<int> Cfg::ParseHisFromIni(const ini::File& f) {
  // failed gathers every fault instead of returning at the first, so a bad his and a bad his-days
  // both reach the log.
  bool failed = false;
  if (auto v = f.Get("", "his")) {
    if (auto b = ParseCfgBool(*v)) {
      His = *b;
    } else {
      LOG("配置错误：his must be 0 (off) or 1 (on):", *v);
      failed = true;
    }
  }
  // Any text is accepted after trimming, including an empty one.
  if (auto v = f.Get("", "his-dir")) HisDir = Trim(*v);
  // An unparsable or out-of-range value leaves the field as it was and marks the failure;
  // his-days=0 and his-days=4000 are both refused with the range 1 to 3650.
  const auto wholeNumber = [&](std::string_view key, int32_t lowest, int32_t highest,
                               int32_t& field) {
    auto v = f.Get("", key);
    if (!v) return;
    const std::optional<int32_t> n = ParseCfgInt(*v);
    if (!n || *n < lowest || *n > highest) {
      LOG(fmt::format("配置错误：{} must be a whole number from {} to {}:", key, lowest, highest),
          *v);
      failed = true;
      return;
    }
    field = *n;
  };
  wholeNumber("his-days", 1, kHisMaxDays, HisDays);
  wholeNumber("his-maxlen", 1, std::numeric_limits<int32_t>::max(), HisMaxlen);
  if (failed) return kStatusConfigError;
  return std::nullopt;
}

std::optional<int> Cfg::InitCheck() {
  // 64-bit counts: Jzs + 1 must not overflow for jzs=2147483647.
  const int64_t want = int64_t{Jzs} + 1;
  bool failed = false;
  // Example: jzs=2 needs three entries in both jzkg and jzpl, entry 0 plus units 1 and 2.
  if (static_cast<int64_t>(Jzkg.size()) != want) {
    LOG("配置错误：机组数与机组开关数量不符");
    failed = true;
  }
  if (static_cast<int64_t>(Jzpl.size()) != want) {
    LOG("配置错误：机组数与机组频率数量不符");
    failed = true;
  }
  // A zero time-out would make every serial read wait for ever.
  if (Timeout < 1) {
    LOG("配置错误：串口读超时timeout必须至少为1毫秒:", Timeout);
    failed = true;
  }
  if (failed) return kStatusConfigError;
  // Only generated for a configuration that passed: the process ends otherwise, and a
  // refused jzs such as 2000000000 must not make a layout of gigabytes first.
  if (Res70.empty()) Res70 = GenerateMeta_Res70_A(Jzs, Dmps);
  return std::nullopt;
}

std::string ConfigTemplate() {
  // The same text serves LoadCfgFrom for a missing main file and deal_opt_template for -temp.
  return "\n"
         "code=test\n"
         "com=com1\n"
         "com-check=1\n"
         "baud=9600\n"
         "timeout=40\n"
         "jzs=1\n"
         "dmps=0\n"
         "redis=redis://\n"
         "\n"
         "res70=1u:jzs,2d:sw, 2d:gy10,2d:gw10,2d:hy10,2d:hw11, 2d:gy21,2d:gw21,2d:hy21,2d:hw21, "
         "2u:dl10,2i:ll10, 2u:dl21,2i:ll21, 1b:bj21|bjps, 1b:dx21|dxps\n"
         "res70:2=1u:jzs,2d:sw, 2d:hw12,2d:gy10,2d:gw10,2d:hy10,2d:hw11, "
         "2d:gy21,2d:gw21,2d:hy21,2d:hw21, 2d:gy22,2d:gw22,2d:hy22,2d:hw22, "
         "2u:dl10,2i:ll10, 2u:dl21,2i:ll21, 2u:dl22,2i:ll22, 2u:bjdx\n"
         "\n"
         "[xzgs];数据修正公式\n"
         "dl10=*10\n"
         "\n";
}

std::string MaskRedisPassword(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The last "@" ends the user info; should a later "@" stand in the path, more is
  // hidden than needed, which is the safe side.
  size_t at = url.rfind('@');
  // No "@" after the scheme means there is no user info, and the URL is returned as it is.
  if (at == std::string_view::npos || at < start) return std::string(url);
  size_t colon = url.substr(start, at - start).find(':');
  if (colon == std::string_view::npos || start + colon + 1 == at) return std::string(url);
  return fmt::format("{}{}{}", url.substr(0, start + colon + 1), kPasswordMask, url.substr(at));
}

std::string CfgText(const Cfg& c) {
  // The fields follow the declaration order of Cfg, from Code to dxsz; the history fields are not
  // shown.
  auto num = [](auto v) { return std::to_string(v); };
  // Each command shows as "{[..] layout}": the request bytes through std::to_string, then the
  // layout text.
  auto cmd = [&](const ModbusRTUCmd& m) {
    return fmt::format("{{{} {}}}", ListText(m.req, num), m.resMeta);
  };
  std::vector<std::string> fields = {
      c.Code,
      c.Com,
      num(c.Baud),
      num(c.Timeout),
      num(c.Jzs),
      ListText(c.Jzkg, num),
      ListText(c.Jzpl, num),
      c.Dmps ? "true" : "false",
      num(c.UdpPort),
      ListText(c.UdpAddr, Same),
      num(c.HttpPort),
      MaskRedisPassword(c.RedisUrl),
      c.Res70,
      ListText(c.modbusRtuRcmds, cmd),
      MapText(c.xzgs, Same),
      MapText(c.sjbm, [](const std::vector<std::string>& v) { return ListText(v, Same); }),
      MapText(c.dxsz, Same),
  };
  std::string text = "&{" + vlog::JoinList(fields) + "}";
  // A %(redis)s reference can copy the whole URL into another field: hide it there too.
  const std::string masked = MaskRedisPassword(c.RedisUrl);
  if (masked != c.RedisUrl) {
    // The search resumes after each inserted mask, so the replaced text is not scanned again.
    for (size_t pos = text.find(c.RedisUrl); pos != std::string::npos;
         pos = text.find(c.RedisUrl, pos + masked.size())) {
      text.replace(pos, c.RedisUrl.size(), masked);
    }
  }
  return text;
}

std::optional<int> LoadCfgFrom(const std::string& mainPath, const std::string& overlayPath,
                               Cfg& c) {
  LOG("load ", mainPath);
  // A missing main file returns before the overlay is looked at. A missing overlay is simply
  // skipped, but an overlay that exists and fails to read or parse ends the load with status 1.
  if (!platform::FileExists(mainPath)) {
    LOG("缺少配置文件，创建缺省配置:", mainPath);
    std::string err;
    // Status 100 is returned even when writing the template fails; that failure is only logged.
    if (!platform::WriteWholeFile(mainPath, ConfigTemplate(), &err)) LOG("创建文件失败", err);
    return kStatusConfigMissing;
  }
  ini::File f;
  if (!ReadInto(f, mainPath)) return kStatusConfigError;
  if (platform::FileExists(overlayPath) && !ReadInto(f, overlayPath)) return kStatusConfigError;

  c.FillFromIni(f);
  c.ParseXzgsFromIni(f);
  c.ParseDxszFromIni(f);
  c.ParseModbusRtuReadFromIni(f);
  c.ParseSjbmFromIni(f);
  // Every check runs and logs its line before the start ends: a wrong history key must not
  // hide a unit-switch count that does not match (both give the same status).
  const std::optional<int> hisStatus = c.ParseHisFromIni(f);
  const std::optional<int> initStatus = c.InitCheck();
  if (hisStatus) return hisStatus;
  if (initStatus) return initStatus;
  // Logged only after every check has passed, and through CfgText, so passwords are masked.
  LOG("Cfg:", CfgText(c));
  return std::nullopt;
}

void loadCfg() {
  if (auto status = LoadCfgFrom(exe_path + ".ini", exe_path + ".ctl", cfg)) {
    vlog::Flush();  // the lines that say why
    std::exit(*status);
  }
}

std::optional<int> deal_opt_template(const std::string& fileName) {
  // An empty name means -temp was not given: nullopt tells the caller there is nothing to do,
  // while 0 and 100 are exit statuses.
  if (fileName.empty()) return std::nullopt;
  std::string err;
  if (!platform::WriteWholeFile(fileName, ConfigTemplate(), &err)) {
    LOG("创建文件失败", err);
    return kStatusConfigMissing;
  }
  LOG("模板文件创建成功", fileName);
  return 0;
}
