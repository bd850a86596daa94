#include "funcs.h"

#include <algorithm>
#include <limits>

namespace {

// A decimal integer with an optional sign; anything else is 0; beyond 32 bits saturates.
int32_t ParseOperand(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return 0;
  int64_t mag = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    if (mag <= int64_t{1} << 32) mag = mag * 10 + (s[i] - '0');
  }
  int64_t v = neg ? -mag : mag;
  v = std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(v);
}

// Decodes one UTF-8 character at s[i]; an invalid byte stands for itself, mapped above
// the Unicode range so that it never equals a real character.
char32_t NextChar(std::string_view s, size_t& i) {
  const uint8_t c = static_cast<uint8_t>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  const size_t extra = (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 0;
  if (extra == 0 || i + extra >= s.size()) {
    ++i;
    return 0x110000 + c;
  }
  char32_t cp = c & (0x3F >> extra);
  for (size_t k = 1; k <= extra; ++k) {
    const uint8_t cc = static_cast<uint8_t>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0x110000 + c;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += extra + 1;
  return cp;
}

// Simple lower-case mapping for the alphabets a station may plausibly use in its texts:
// ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic capitals.
char32_t ToLowerSimple(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c == 0x130) return 'i';  // capital I with dot above
  if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;
  if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
  if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E && c % 2 == 1) return c + 1;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

}  // namespace

int32_t WrapDiv(int32_t a, int32_t b) {
  if (b == 0) return a;
  if (b == -1) return WrapSub(0, a);
  return a / b;
}

int32_t calc(int32_t x, std::string_view args) {
  int32_t y = x;
  size_t start = 0;
  for (;;) {
    size_t comma = args.find(',', start);
    std::string_view item = args.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!item.empty()) {
      int32_t operand = ParseOperand(item.substr(1));
      switch (item[0]) {
        case '*':
          y = WrapMul(y, operand);
          break;
        case '+':
          y = WrapAdd(y, operand);
          break;
        case '-':
          y = WrapSub(y, operand);
          break;
        case '/':
          y = WrapDiv(y, operand);
          break;
        default:
          break;
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return y;
}

Bytes ReverseBytes(ByteView buf) {
  return Bytes(buf.rbegin(), buf.rend());
}

bool EqualIgnorecase(std::string_view s1, std::string_view s2) {
  size_t i = 0, j = 0;
  while (i < s1.size() && j < s2.size()) {
    if (ToLowerSimple(NextChar(s1, i)) != ToLowerSimple(NextChar(s2, j))) return false;
  }
  return i == s1.size() && j == s2.size();
}

DecryptResult SimpleDecrypt(std::string_view str, uint8_t key) {
  Bytes b;
  if (!HexDecodeStrict(str, &b)) {
    return {{}, Error{"encoding/hex: invalid byte or odd length in scrambled password"}};
  }
  std::string out;
  out.reserve(b.size());
  for (uint8_t x : b) out.push_back(static_cast<char>(x ^ key));
  return {out, std::nullopt};
}

DecryptResult SimpleDecrypt(std::string_view str) {
  return SimpleDecrypt(str, kScrambleKey);
}

std::string SimpleEncrypt(std::string_view plain, uint8_t key) {
  Bytes b;
  b.reserve(plain.size());
  for (char c : plain) b.push_back(static_cast<uint8_t>(static_cast<uint8_t>(c) ^ key));
  return ToHex(b);
}
