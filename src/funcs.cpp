/*
 * Implements the correction-formula evaluator on top of the wrapping arithmetic, plus byte
 * reversal, case-insensitive comparison and hex-with-XOR password scrambling.
 */
#include "funcs.h"

#include <algorithm>
#include <limits>

#include "unicode.h"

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
    // Accumulation stops once it passes 2^32, so a long digit string cannot overflow int64 and is
    // clamped instead: "99999999999" gives 2147483647.
    if (mag <= int64_t{1} << 32) mag = mag * 10 + (s[i] - '0');
  }
  int64_t v = neg ? -mag : mag;
  v = std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(v);
}

}  // namespace

int32_t WrapDiv(int32_t a, int32_t b) {
  if (b == 0) return a;
  // INT32_MIN / -1 is undefined in C++, so a divisor of -1 becomes a wrapping negation.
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
      // The first character picks the operation and the rest is the operand; an unparsable operand
      // is 0, so "*x" zeroes the value and "/x" leaves it. Example: x=5 with "+3,*2" gives 8, then
      // 16. Empty items and unknown operators are skipped.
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
  return unicode::ToLower(s1) == unicode::ToLower(s2);
}

DecryptResult SimpleDecrypt(std::string_view str, uint8_t key) {
  Bytes b;
  // On a decoding failure the text is empty; no partial result is returned.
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
