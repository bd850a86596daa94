// The whole configuration load from the texts of the main file and the overlay: reading,
// the field conversions, the four tables, the checks and the configuration log line.
#include <fuzzer/FuzzedDataProvider.h>

#include "conf_ini.h"
#include "fuzz/fuzz_support.h"
#include "ini.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string overlay = in.ConsumeRandomLengthString(4096);
  const std::string main = in.ConsumeRemainingBytesAsString();

  ini::File f;
  if (f.Load(main)) return 0;
  if (f.Load(overlay)) return 0;
  Cfg c = DefaultCfg();
  c.FillFromIni(f);
  c.ParseXzgsFromIni(f);
  c.ParseDxszFromIni(f);
  c.ParseModbusRtuReadFromIni(f);
  c.ParseSjbmFromIni(f);
  const std::optional<int> status = c.InitCheck();
  if (status) {
    fuzz::Check(*status == 1, "a failed check ends with status 1");
    return 0;
  }
  fuzz::Check(c.Timeout >= 1, "a loaded read time-out is at least 1 ms");
  fuzz::Check(!c.Res70.empty(), "a loaded configuration has a fixed-read layout");
  const std::string text = CfgText(c);
  fuzz::Check(text.starts_with("&{") && text.ends_with("}"), "the log line is a record", text);
  for (int j = -1; j <= c.Jzs + 1; ++j) c.GetYxpl(j);
  return 0;
}
