// The INI reader on arbitrary text, alone and as an overlay: every key it keeps can be
// looked up and expanded, and an overlay's values win over the main file's.
#include <fuzzer/FuzzedDataProvider.h>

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

  ini::File alone;
  const bool overlayOk = !alone.Load(overlay);
  ini::File both;
  const bool mainOk = !both.Load(main);
  if (!mainOk) return 0;
  const bool bothOk = !both.Load(overlay);
  fuzz::Check(bothOk == overlayOk, "an overlay reads the same alone and on top of a file", overlay);

  // Each lookup resolves references (up to 99 rounds of up to 64 KiB): a few keys suffice.
  int lookups = 0;
  for (const ini::Section& s : both.Sections()) {
    for (const ini::Key& k : s.keys) {
      if (++lookups > 16) break;
      fuzz::Check(both.Get(s.name, k.name).has_value(), "a kept key can be looked up", k.name);
    }
  }
  if (!overlayOk) return 0;
  for (const ini::Section& s : alone.Sections()) {
    const ini::Section* merged = both.FindSection(s.name);
    fuzz::Check(merged != nullptr, "an overlay's section is in the merged file", s.name);
    for (const ini::Key& k : s.keys) {
      if (k.name.starts_with('#')) continue;  // "-" keys are numbered per file
      const ini::Key* m = merged->Find(k.name);
      fuzz::Check(m != nullptr && m->value == k.value, "an overlay's value wins", k.name);
    }
  }
  return 0;
}
