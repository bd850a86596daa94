// Modbus RTU reads: the configured request goes out unchanged, the answer frame
// (address, function, byte count, data, CRC) is found in what came back and decoded by
// the Modbus layout dialect (untrimmed items, upper-case types, 4-byte types).
#include <limits>

#include "func_crc16.h"
#include "func_ieee754.h"
#include "funcs.h"
#include "log.h"
#include "tx485.h"

namespace {

constexpr size_t kMinRequest = 6;           // address, function, start register (2), count (2)
constexpr char kShortField[] = "数据不足";  // a field past the frame's end: stores nothing

int DigitValue(char c) {
  return c >= '0' && c <= '9' ? c - '0' : 0;
}

uint8_t ExpectedByteCount(ByteView req) {
  return static_cast<uint8_t>(2 * req[5]);
}

void WriteItemLine(const std::vector<std::string>& ctx) {
  vlog::Write(__FILE__, __LINE__, fmt::format("[{}]", vlog::JoinList(ctx)));
}

// Type keys that read their field; any other key reads nothing and gives 0.
bool ReadsField(std::string_view key) {
  return key == "1I" || key == "2I" || key == "1U" || key == "2U" || key == "4U" ||
         key == "4I" || key == "4F";
}

// The value of one field by its type key; 4F also shows the float in the log line.
int32_t FieldValue(std::string_view key, ByteView f, std::vector<std::string>* ctx) {
  if (key == "1I") return static_cast<int8_t>(f[0]);
  if (key == "2I") return static_cast<int16_t>((f[0] << 8) | f[1]);
  if (key == "1U" || key == "2U" || key == "4U" || key == "4I") {
    uint32_t v = 0;
    for (uint8_t b : f) v = v * 256 + b;  // 32 bits; 4U with its top bit set is negative
    return static_cast<int32_t>(v);
  }
  if (key == "4F") {
    float fl = Decode_ieee754_32(f);
    ctx->push_back(vlog::OperandText(fl));
    return FloatToInt32Saturated(fl);  // NaN gives 0, out of range saturates
  }
  return 0;
}

// One item at the cursor; returns the bytes it covers.
size_t DecodeItem(std::string_view item, ByteView rest, const Cfg& conf, ModbusValues* values) {
  const size_t bLen = item.empty() ? 0 : static_cast<size_t>(DigitValue(item[0]));
  if (item.size() < 4 || item[1] == '-') return bLen;
  const char sType = item[1];
  const std::string sName(item.substr(3));
  std::vector<std::string> ctx = {std::string(item), sName, std::to_string(bLen),
                                  std::string(1, sType)};
  const std::string_view key = item.substr(0, 2);
  const bool readsField = ReadsField(key);
  if (readsField && rest.size() < bLen) {
    ctx.push_back(kShortField);
    WriteItemLine(ctx);
    return bLen;
  }
  int32_t value = readsField ? FieldValue(key, rest.first(bLen), &ctx) : 0;
  ctx.push_back(std::to_string(value));
  if (auto formula = conf.GetXzgs(sName)) {
    value = calc(value, *formula);
    ctx.push_back(*formula);
    ctx.push_back(std::to_string(value));
  }
  WriteItemLine(ctx);
  (*values)[sName] = value;
  return bLen;
}

}  // namespace

int ModbusAnswerLength(ByteView req) {
  return ExpectedByteCount(req) + 5;
}

size_t DecodeModbusLayout(ByteView frame, std::string_view meta, const Cfg& conf,
                          ModbusValues* values) {
  size_t pos = 0;  // may run past the frame: later fields then find nothing to read
  size_t start = 0;
  for (;;) {
    size_t comma = meta.find(',', start);
    std::string_view item =
        meta.substr(start, comma == std::string_view::npos ? meta.npos : comma - start);
    ByteView rest = pos < frame.size() ? frame.subspan(pos) : ByteView();
    pos += DecodeItem(item, rest, conf, values);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pos;
}

ModbusScanResult ScanModbusAnswer(ByteView req, ByteView res0, std::string_view meta,
                                  const Cfg& conf) {
  ModbusScanResult out;
  if (req.size() < kMinRequest) {
    out.err = Error{"Modbus请求报文过短:" + ToHex(req)};
    return out;
  }
  const uint8_t byteSize = ExpectedByteCount(req);
  const size_t resLen = static_cast<size_t>(ModbusAnswerLength(req));
  if (res0.size() < resLen) {
    out.err = Error{"响应报文不完整:" + ToHex(req) + "=" + ToHex(res0)};
    return out;
  }
  ByteView res = res0;
  MaybeError outcome;
  while (res.size() >= resLen) {
    if (res[0] != req[0] || res[1] != req[1] || res[2] != byteSize) {
      res = res.subspan(1);
      outcome = Error{"响应报文不匹配:" + ToHex(req) + "=" + ToHex(res)};
      continue;
    }
    CrcCheck crc = Crc16_A001_Check(res);
    if (!crc.match) {
      std::string text = "crc校验码不匹配:" + ToHex(req) + "=" + ToHex(res) + "," +
                         fmt::format("{:02x}{:02x}", crc.lo, crc.hi);
      vlog::Write(__FILE__, __LINE__, text);
      outcome = Error{std::move(text)};
      res = res.subspan(1);
      continue;
    }
    outcome.reset();
    size_t used = DecodeModbusLayout(res, meta, conf, &out.values);
    if (used == 0) break;  // a layout that takes no bytes would decode this frame for ever
    res = used < res.size() ? res.subspan(used) : ByteView();
  }
  if (outcome) {
    out.values.clear();
    out.err = std::move(outcome);
  }
  return out;
}

Tx485::ModbusReadResult Tx485::Tx_modbus_rtu_read(ByteView req, std::string_view meta) {
  ModbusReadResult out;
  if (req.size() < kMinRequest) {  // no register count to size the answer: no exchange
    out.err = Error{"Modbus请求报文过短:" + ToHex(req)};
    return out;
  }
  SendRecvResult tr = SendRecv(req, ModbusAnswerLength(req));
  if (tr.err) {
    out.err = std::move(tr.err);
    return out;
  }
  out.res0 = std::move(tr.res);
  ModbusScanResult scan = ScanModbusAnswer(req, out.res0, meta, conf_);
  out.values = std::move(scan.values);
  out.err = std::move(scan.err);
  return out;
}
