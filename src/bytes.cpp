/*
 * Converts between byte strings and hex text. ToHex writes two lower-case digits per byte, and
 * both decoders read pairs through HexDigit. They differ on bad input: HexPrefixDecode keeps the
 * good prefix, while HexDecodeStrict rejects the whole text.
 */
#include "bytes.h"

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each byte gives its high nibble first, so 0xA5 becomes "a5", and the output is exactly twice the
// input length.
std::string ToHex(ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t x : b) {
    out.push_back(kDigits[x >> 4]);
    out.push_back(kDigits[x & 0x0F]);
  }
  return out;
}

Bytes HexPrefixDecode(std::string_view text) {
  Bytes out;
  // The i + 1 < size bound drops a lone last digit, so "abc" decodes to {0xab}.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

bool HexDecodeStrict(std::string_view text, Bytes* out) {
  // Bytes are collected in a local vector and moved into *out only on success, so a false return
  // leaves *out as it was; "0g" returns false.
  if (text.size() % 2 != 0) return false;
  Bytes b;
  b.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    b.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  *out = std::move(b);
  return true;
}
