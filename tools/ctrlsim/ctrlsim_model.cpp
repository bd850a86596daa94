#include "ctrlsim_model.h"

#include <algorithm>

#include "func_crc16.h"

namespace {

// Two-digit-pair BCD of v (0..9999), most significant byte first.
std::pair<uint8_t, uint8_t> Bcd(int v) {
  v = std::clamp(v, 0, 9999);
  auto pair = [](int two) { return static_cast<uint8_t>(((two / 10) << 4) | (two % 10)); };
  return {pair(v / 100), pair(v % 100)};
}

// Fields of the default layout travel least significant byte first ("2d", "2u", "2i").
void PutBcdLsbFirst(Bytes* out, int v) {
  auto [hi, lo] = Bcd(v);
  out->push_back(lo);
  out->push_back(hi);
}

void Put16LsbFirst(Bytes* out, int v) {
  auto u = static_cast<uint16_t>(v);
  out->push_back(static_cast<uint8_t>(u & 0xFF));
  out->push_back(static_cast<uint8_t>(u >> 8));
}

bool IsModbusRead(ByteView f) {
  return f.size() == 8 && (f[1] == 3 || f[1] == 4) && Crc16_A001_Check(f).match;
}

}  // namespace

Bytes ControllerModel::ProbeAnswer() const {
  return {static_cast<uint8_t>(0xF0 | (ReportedUnits() & 0x0F))};
}

// The block the default layout (see GenerateMeta_Res70_A, dmps off) describes:
// count, sw, hw12..hw1N, gy10 gw10 hy10 hw11, per unit gy2N gw2N hy2N hw2N (BCD),
// dl10 ll10, per unit dl2N ll2N, running bits, alarm bits.
Bytes ControllerModel::FixedReadAnswer(ByteView request) {
  const int units = std::max(opt_.units, 0);
  const int wobble = static_cast<int>(tick_++ % 5);
  auto freqOf = [&](int unit) {  // 0.01 Hz, from the request; 0 when not asked for
    size_t at = 1 + 2 * static_cast<size_t>(unit);
    return at + 1 < request.size() ? (request[at] << 8) | request[at + 1] : 0;
  };
  Bytes out;
  out.push_back(static_cast<uint8_t>(ReportedUnits()));
  PutBcdLsbFirst(&out, 120);  // sw
  for (int n = 2; n <= units; ++n) PutBcdLsbFirst(&out, 410 + n + wobble);
  PutBcdLsbFirst(&out, 45);            // gy10: supply pressure
  PutBcdLsbFirst(&out, 652 + wobble);  // gw10: supply temperature
  PutBcdLsbFirst(&out, 30);            // hy10: return pressure
  PutBcdLsbFirst(&out, 415 + wobble);  // hw11: return temperature
  for (int n = 1; n <= units; ++n) {
    PutBcdLsbFirst(&out, 38 + n);
    PutBcdLsbFirst(&out, 553 + n + wobble);
    PutBcdLsbFirst(&out, 22 + n);
    PutBcdLsbFirst(&out, 421 + n + wobble);
  }
  Put16LsbFirst(&out, 0);     // dl10
  Put16LsbFirst(&out, 1234);  // ll10
  uint8_t running = 0;
  for (int n = 1; n <= units; ++n) {
    int f = freqOf(n);
    Put16LsbFirst(&out, f * 300 / 5000);  // current in 0.1 A, 30 A at 50 Hz
    Put16LsbFirst(&out, f / 10);          // flow follows the speed
    if (f > 0 && n <= 8) running = static_cast<uint8_t>(running | (1 << (n - 1)));
  }
  out.push_back(running);
  out.push_back(opt_.alarm);
  return out;
}

std::optional<Bytes> ControllerModel::ModbusAnswer(ByteView req) const {
  if (!IsModbusRead(req) || !opt_.slaves.count(req[0])) return std::nullopt;
  const uint16_t first = static_cast<uint16_t>((req[2] << 8) | req[3]);
  const int count = std::min((req[4] << 8) | req[5], 125);
  Bytes out = {req[0], req[1], static_cast<uint8_t>(2 * count)};
  for (int i = 0; i < count; ++i) {
    auto it = opt_.registers.find({req[0], static_cast<uint16_t>(first + i)});
    uint16_t v = it == opt_.registers.end() ? 0 : it->second;
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
  }
  Crc16 c = Crc16_A001(out);
  out.push_back(opt_.corruptCrc ? static_cast<uint8_t>(c.lo ^ 0xFF) : c.lo);
  out.push_back(c.hi);
  return out;
}

std::optional<Bytes> ControllerModel::Respond(ByteView frame, std::string* what) {
  std::optional<Bytes> answer;
  if (frame.size() == 1 && frame[0] == 0xF0) {
    *what = "probe";
    if (!opt_.noProbe) answer = ProbeAnswer();
  } else if (IsModbusRead(frame)) {
    *what = "modbus";
    answer = ModbusAnswer(frame);
  } else if (!frame.empty() && frame[0] == 0x70) {
    *what = "fixed read";
    answer = FixedReadAnswer(frame);
  } else {
    *what = "unknown";
  }
  if (!answer || opt_.silent) return std::nullopt;
  Bytes out = opt_.strayBefore;
  out.insert(out.end(), answer->begin(), answer->end());
  out.insert(out.end(), opt_.strayAfter.begin(), opt_.strayAfter.end());
  return out;
}
