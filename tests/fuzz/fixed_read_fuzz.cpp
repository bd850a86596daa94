// The fixed-read answer decoding with layout, formulas and answer all from the input.
// The answer sits in a buffer of exactly its size, so a read past it is a sanitizer report.
#include <fuzzer/FuzzedDataProvider.h>

#include "conf_ini.h"
#include "fuzz/fuzz_support.h"
#include "tx485.h"

namespace {
void DropLine(std::string_view) {}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Cfg conf = DefaultCfg();
  const int formulas = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < formulas; ++i) {
    std::string name = in.ConsumeRandomLengthString(16);
    conf.xzgs[name] = in.ConsumeRandomLengthString(32);
  }
  const std::string meta = in.ConsumeRandomLengthString(512);
  const std::string answerText = in.ConsumeRemainingBytesAsString();
  const Bytes answer(answerText.begin(), answerText.end());  // heap, exactly sized

  const Record r = DecodeRes70(answer, meta, conf, &DropLine);
  for (const auto& [key, value] : r) {
    fuzz::Check(meta.find(key) != std::string::npos, "every stored name comes from the layout",
                key);
    if (const auto* s = std::get_if<std::string>(&value)) {
      fuzz::Check(*s == "X", "the only text a decoder stores is the no-data marker", *s);
    }
  }
  // The same answer through the service log gives the same record.
  fuzz::Check(DecodeRes70(answer, meta, conf) == r, "the log sink does not change the record");

  BufCursor cur{0, answer};
  size_t total = 0;
  for (char c : meta.substr(0, 16)) total += cur.ReadBytes(static_cast<uint8_t>(c) % 9).size();
  fuzz::Check(total <= answer.size() && cur.pos <= answer.size(), "the cursor stops at the end");
  return 0;
}
