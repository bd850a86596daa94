// Small shared helpers: the correction formulas, byte reversal, case-insensitive
// comparison, 32-bit wrapping arithmetic and the password unscrambling.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bytes.h"
#include "error.h"

// 32-bit arithmetic that wraps modulo 2^32 (computed unsigned: no signed overflow).
inline int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t WrapSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t WrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
// Quotient truncated toward zero; INT32_MIN / -1 wraps to INT32_MIN; a zero divisor
// leaves the value unchanged.
int32_t WrapDiv(int32_t a, int32_t b);

// Applies a correction formula such as "/10" or "+3,*2" left to right.
int32_t calc(int32_t x, std::string_view args);

Bytes ReverseBytes(ByteView buf);

// Lower-cases both texts per character (Unicode simple case mapping; bytes that are not
// valid UTF-8 stay as they are), then compares byte for byte.
bool EqualIgnorecase(std::string_view s1, std::string_view s2);

// Hex text of the password bytes, each XORed with the build-time key.
// Returns the decoding error (odd length or a non-hex character) and no text on failure.
struct DecryptResult {
  std::string text;
  MaybeError err;
};
DecryptResult SimpleDecrypt(std::string_view str, uint8_t key);
DecryptResult SimpleDecrypt(std::string_view str);

// The scrambled form of a password: the inverse of SimpleDecrypt.
std::string SimpleEncrypt(std::string_view plain, uint8_t key);

constexpr uint8_t kScrambleKey = static_cast<uint8_t>(VESKTX_SCRAMBLE_KEY);
