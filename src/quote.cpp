#include "quote.h"

#include <fmt/format.h>

#include "unicode.h"

namespace {

// The named escape of an ASCII character, or nullptr.
const char* NamedEscape(char32_t c) {
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    case '\\':
      return "\\\\";
    case '"':
      return "\\\"";
    default:
      return nullptr;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unicode::Rune r = unicode::DecodeAt(s, i);
    i += r.size;
    if (!r.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.cp));
    } else if (const char* named = NamedEscape(r.cp)) {
      out += named;
    } else if (unicode::IsPrint(r.cp)) {
      unicode::AppendUtf8(out, r.cp);
    } else if (r.cp < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.cp));
    } else if (r.cp <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r.cp));
    }
  }
  return out + "\"";
}
