#include "unicode.h"

#include <algorithm>
#include <cstdint>

#include "unicode_table.h"

namespace unicode {
namespace {

bool InRanges(std::span<const table::Range> ranges, char32_t cp) {
  // The first range whose end is not below cp, if any, holds cp when it starts at or before it.
  auto it = std::lower_bound(ranges.begin(), ranges.end(), cp,
                             [](const table::Range& r, char32_t c) { return r.hi < c; });
  return it != ranges.end() && it->lo <= cp;
}

bool IsContinuation(uint8_t b) {
  return (b & 0xC0) == 0x80;
}

}  // namespace

Rune DecodeAt(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  const Rune invalid{b0, 1, false};
  if (b0 < 0x80) return {b0, 1, true};
  // The lead byte fixes the length and the allowed range of the second byte, which
  // rules out overlong forms, surrogates and code points beyond U+10FFFF.
  size_t size = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return invalid;
  }
  if (s.size() - i < size) return invalid;
  const auto b1 = static_cast<uint8_t>(s[i + 1]);
  if (b1 < lo || b1 > hi) return invalid;
  char32_t cp = b0 & (0x7F >> size);
  for (size_t k = 1; k < size; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if (!IsContinuation(b)) return invalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, size, true};
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char32_t ToLower(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
  const auto runs = table::kLower;
  auto it = std::lower_bound(runs.begin(), runs.end(), cp,
                             [](const table::CaseRun& r, char32_t c) { return r.hi < c; });
  if (it == runs.end() || it->lo > cp || (cp - it->lo) % it->stride != 0) return cp;
  return static_cast<char32_t>(static_cast<int32_t>(cp) + it->delta);
}

bool IsSpace(char32_t cp) {
  return InRanges(table::kWhiteSpace, cp);
}

bool IsPrint(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  return InRanges(table::kPrintable, cp);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeAt(s, i);
    if (r.valid) {
      AppendUtf8(out, ToLower(r.cp));
    } else {
      out += s[i];
    }
    i += r.size;
  }
  return out;
}

std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const Rune r = DecodeAt(s, i);
    if (!r.valid || !IsSpace(r.cp)) break;
    i += r.size;
  }
  return s.substr(i);
}

std::string_view TrimRightSpace(std::string_view s) {
  size_t end = 0;  // just after the last character that is not white space
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeAt(s, i);
    i += r.size;
    if (!r.valid || !IsSpace(r.cp)) end = i;
  }
  return s.substr(0, end);
}

std::string_view TrimSpace(std::string_view s) {
  return TrimRightSpace(TrimLeftSpace(s));
}

}  // namespace unicode
