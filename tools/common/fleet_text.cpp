#include "fleet_text.h"

#include <charconv>
#include <cstdint>

#include "unicode.h"

namespace tools {

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unicode::Rune r = unicode::DecodeAt(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

namespace {

// The length a UTF-8 lead byte announces (1 for anything else).
size_t LeadLength(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0xF0 && b <= 0xF4) return 4;
  if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
  if (b >= 0xC2) return 2;
  return 1;
}

}  // namespace

std::string_view CutUtf8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t end = 0;
  while (end < maxBytes) {
    const unicode::Rune r = unicode::DecodeAt(s, end);
    // A character cut off by the end of s (a read of its beginning only) ends the text
    // too: its first bytes alone would show as a replacement character.
    if (end + r.size > maxBytes || (!r.valid && end + LeadLength(s[end]) > s.size())) break;
    end += r.size;
  }
  return s.substr(0, end);
}

bool PlainInt32(std::string_view t, int64_t* out) {
  if (t.empty() || t.size() > 11) return false;
  const bool negative = t[0] == '-';
  const std::string_view digits = t.substr(negative ? 1 : 0);
  if (digits.empty() || (digits[0] == '0' && (digits.size() > 1 || negative))) return false;
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
  int64_t v = 0;
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return false;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *out = v;
  return true;
}

bool IsPlainInt32(std::string_view text) {
  int64_t ignored = 0;
  return PlainInt32(text, &ignored);
}

}  // namespace tools
