// The fixed read: request 0x70 + one 16-bit frequency per entry, answer of
// 14 x units + 15 bytes, and its decoding by the Res70 layout dialect.
#include <algorithm>
#include <charconv>

#include "func_bcd.h"
#include "funcs.h"
#include "log.h"
#include "tx485.h"
#include "unicode.h"

namespace {

constexpr uint8_t kFixedReadCommand = 0x70;
constexpr char kNoDataMarker[] = "X";
constexpr char kInvalidType[] = "无效类型";
// Appended to the log line of a field that runs past the received bytes (it stores nothing).
constexpr char kShortField[] = "数据不足";

// Unicode white space at both ends removed; what is left is still read byte by byte.
std::string_view Trim(std::string_view s) {
  return unicode::TrimSpace(s);
}

int DigitValue(char c) {
  return c >= '0' && c <= '9' ? c - '0' : 0;
}

bool IsLowerLetter(char c) {
  return c >= 'a' && c <= 'z';
}

// The operands of an item's log line, joined by one blank each as they come.
class ItemLine {
 public:
  explicit ItemLine(DecodeLineSink sink) : sink_(sink) { text_.reserve(96); }
  ItemLine& Add(std::string_view operand) {
    if (!first_) text_.push_back(' ');
    text_.append(operand);
    first_ = false;
    return *this;
  }
  ItemLine& Add(int32_t v) {
    char buf[16];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return Add(std::string_view(buf, static_cast<size_t>(end - buf)));
  }
  ItemLine& Add(char c) { return Add(std::string_view(&c, 1)); }
  ItemLine& AddHex(ByteView b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    if (!first_) text_.push_back(' ');
    for (uint8_t x : b) {
      text_.push_back(kDigits[x >> 4]);
      text_.push_back(kDigits[x & 15]);
    }
    first_ = false;
    return *this;
  }
  ItemLine& AddBits8(uint8_t b) {
    char s[8];
    for (int i = 0; i < 8; ++i) s[7 - i] = ((b >> i) & 1) ? '1' : '0';
    return Add(std::string_view(s, 8));
  }
  void Write() const {
    if (sink_) return sink_(text_);
    vlog::Write(__FILE__, __LINE__, text_);
  }

 private:
  DecodeLineSink sink_;
  std::string text_;
  bool first_ = true;
};

// The bit position written between "b" and "=" in its plain decimal form: a decimal
// number (one optional sign, then digits) as such, however large ("+03" gives "3", "-0"
// gives "0"); anything else, which is no number, gives "0".
std::string BitPositionText(std::string_view s) {
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::string(1, '0');
  }
  s.remove_prefix(std::min(s.find_first_not_of('0'), s.size() - 1));  // keeps one "0"
  std::string text(negative && s != "0" ? "-" : "");
  text += s;
  return text;
}

// "b3=name" gives position 3 (0 when the text between "b" and "=" is no number) and the
// name after "="; any other part takes its position from its place in the list. Only
// positions 0 to 7 select a bit of the byte; any other number (negative, 8 or more, also
// beyond 32 bits) gives the bit 0.
void DecodeBits(uint8_t byte, std::string_view names, Record* out, ItemLine* line) {
  const int count = static_cast<int>(std::count(names.begin(), names.end(), '|')) + 1;
  size_t start = 0;
  for (int k = 0; k < count; ++k) {
    size_t bar = names.find('|', start);
    std::string_view part =
        Trim(names.substr(start, bar == std::string_view::npos ? names.npos : bar - start));
    start = bar + 1;
    if (part.empty()) continue;
    std::string bpos = std::to_string(count - k - 1);
    std::string_view bName = part;
    size_t eq = part.find('=');
    if (part[0] == 'b' && eq != std::string_view::npos) {
      bpos = BitPositionText(part.substr(1, eq - 1));
      bName = part.substr(eq + 1);
    }
    const bool inByte = bpos.size() == 1 && bpos[0] <= '7';
    int32_t bit = inByte ? (byte >> (bpos[0] - '0')) & 1 : 0;
    (*out)[std::string(bName)] = bit;
    line->Add(bpos).Add(bName).Add(bit);
  }
}

// Value of a "1D"/"2D"/"1I"/"2I"/"1U"/"2U" field (upper-case type); false for any other key.
bool DecodeNumber(int n, char type, ByteView f, int32_t* value, ItemLine* line) {
  if (n != 1 && n != 2) return false;
  switch (type) {
    case 'D':
      *value = DecodeBcd8421(f);
      line->Add(*value);
      return true;
    case 'I':
      *value = n == 1 ? static_cast<int8_t>(f[0]) : static_cast<int16_t>((f[0] << 8) | f[1]);
      break;
    case 'U':
      *value = n == 1 ? f[0] : (f[0] << 8) | f[1];
      break;
    default:
      return false;
  }
  line->Add(*value).Add(*value);  // decoded and stored number: equal
  return true;
}

// One layout item: takes its bytes, stores what it decodes and logs one line.
void DecodeItem(int index, std::string_view item, BufCursor* cur, const Cfg& conf, Record* out,
                DecodeLineSink sink) {
  const std::string_view m = Trim(item);
  const int n = m.empty() ? 0 : DigitValue(m[0]);
  const char type = m.size() > 1 ? m[1] : '\0';
  ByteView field = cur->ReadBytes(static_cast<size_t>(n));
  ItemLine line(sink);
  line.Add(index).Add(m).Add(m.substr(0, 1)).Add(m.size() > 1 ? m.substr(1, 1) : "").AddHex(field);

  if (type == '-' || m.size() <= 3) return line.Write();  // skipped; bytes stay consumed
  const std::string sName(m.substr(3));
  if (field.size() < static_cast<size_t>(n) || ((type == 'b' || type == 'B') && n == 0)) {
    line.Add(kShortField);  // runs past the answer (or a bit item without a byte)
    return line.Write();
  }
  if (type == 'b' || type == 'B') {
    line.AddBits8(field[0]);
    DecodeBits(field[0], sName, out, &line);
    return line.Write();
  }

  Bytes reversed;
  char key = type;
  if (IsLowerLetter(type)) {
    reversed = ReverseBytes(field);
    field = reversed;
    key = static_cast<char>(type - 'a' + 'A');
    line.AddHex(field).Add(key);
  }
  // No data: FE in a one-byte field, FE EF (after any reversal) in a two-byte field.
  if ((n == 1 && field[0] == 0xFE) || (n == 2 && field[0] == 0xFE && field[1] == 0xEF)) {
    (*out)[sName] = std::string(kNoDataMarker);
    line.Add(kNoDataMarker);
    return line.Write();
  }
  int32_t value = 0;
  if (!DecodeNumber(n, key, field, &value, &line)) {
    line.Add(kInvalidType);
    return line.Write();
  }
  if (auto formula = conf.GetXzgs(sName)) {
    value = calc(value, *formula);
    line.Add(*formula).Add(value);
  }
  (*out)[sName] = value;
  line.Write();
}

}  // namespace

ByteView BufCursor::ReadBytes(size_t size) {
  size_t start = std::min(pos, buf.size());
  size_t take = std::min(size, buf.size() - start);
  pos = start + take;
  return buf.subspan(start, take);
}

Record DecodeRes70(ByteView res, std::string_view meta, const Cfg& conf, DecodeLineSink sink) {
  Record out;
  BufCursor cur{0, res};
  int index = 0;
  size_t start = 0;
  for (;;) {
    size_t comma = meta.find(',', start);
    std::string_view item =
        meta.substr(start, comma == std::string_view::npos ? meta.npos : comma - start);
    DecodeItem(index++, item, &cur, conf, &out, sink);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Record Tx485::Do_ParseRes(ByteView res) {
  return DecodeRes70(res, conf_.Res70, conf_);
}

Tx485::Tx70Result Tx485::Tx_70() {
  Tx70Result out;
  out.req.push_back(kFixedReadCommand);
  for (size_t i = 0; i < conf_.Jzpl.size(); ++i) {
    const bool on = i < conf_.Jzkg.size() && conf_.Jzkg[i] != 0;
    const uint16_t freq = on ? static_cast<uint16_t>(conf_.Jzpl[i]) : 0;  // low 16 bits
    out.req.push_back(static_cast<uint8_t>(freq >> 8));
    out.req.push_back(static_cast<uint8_t>(freq & 0xFF));
  }
  const int64_t resLen64 = 14 * static_cast<int64_t>(conf_.Jzs) + 15;
  const int resLen = static_cast<int>(std::clamp<int64_t>(resLen64, INT32_MIN, 1 << 20));
  const uint8_t units = static_cast<uint8_t>(conf_.Jzs);

  SendRecvResult tr = SendRecv(out.req, resLen);
  if (tr.err) {
    out.err = Error{"固定读错误:" + tr.err->text, tr.err->deviceGone};
    return out;
  }
  Bytes res = std::move(tr.res);
  // Re-synchronise on the first byte equal to the unit count when extra bytes came.
  if (res.size() > static_cast<size_t>(std::max(resLen, 0))) {
    auto first = std::find(res.begin(), res.end(), units);
    if (first != res.end()) res.erase(res.begin(), first);
  }
  const bool shortAnswer = resLen > 0 && res.size() < static_cast<size_t>(resLen);
  out.res = std::move(res);
  if (shortAnswer) {
    out.err = Error{"固定读响应数据缺失:" + std::to_string(out.res.size()) + "/" +
                    std::to_string(resLen)};
    return out;
  }
  if (out.res.empty() || out.res[0] != units) {
    // An empty answer can only get here when no answer was expected (a negative count).
    out.err = Error{"固定读返回机组数错误:" +
                    (out.res.empty() ? std::string("-") : std::to_string(out.res[0]))};
    return out;
  }
  out.values = Do_ParseRes(out.res);
  return out;
}
