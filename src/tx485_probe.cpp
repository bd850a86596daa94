// Port selection: the configured port as it is, or the first of COM1 to COM20 whose
// device answers the one-byte probe 0xF0 with 0xF0 | unit count (low nibble).
#include <array>

#include "log.h"
#include "tx485.h"

namespace {
constexpr uint8_t kProbe = 0xF0;
constexpr int kLastAutoPort = 20;
}  // namespace

bool Tx485::Do_Open() {
  if (conf_.Com.empty()) return Do_AutoOpen();
  com.Name = conf_.Com;
  return !OpenPort().has_value();  // a configured port is taken without a probe
}

bool Tx485::Do_AutoOpen() {
  for (int i = 1; i <= kLastAutoPort; ++i) {
    com.Name = "COM" + std::to_string(i);
    if (OpenPort()) continue;  // ports that do not open are skipped silently
    if (Do_Handshake()) return true;
    ClosePort();
  }
  return false;
}

bool Tx485::Do_Handshake() {
  if (!sp) return false;
  const uint8_t probe[] = {kProbe};
  sp->WriteAll(probe);  // the write's outcome is judged by the answer alone
  std::array<uint8_t, 2> buf{};
  platform::IoResult r = sp->Read(buf);
  if (r.err) return false;
  ByteView got = ByteView(buf).first(r.count);
  LOGF("H:{},f0={}\n", com.Name, ToHex(got));
  const uint8_t want = kProbe | (static_cast<uint8_t>(conf_.Jzs) & 0x0F);
  return got.size() == 1 && got[0] == want;
}
