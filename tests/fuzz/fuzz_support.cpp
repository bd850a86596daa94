/*
 * Checks UTF-8 and reads one JSON object into its top-level members, each with a decoded key and
 * its value kept as raw source text. Reader is a recursive-descent cursor over a string_view.
 * Every method advances i_, and on failure Bad records a message with the byte offset and returns
 * false, which each caller passes upward. Nested values are checked for syntax but not kept.
 * ParseJsonObject requires the object followed only by white space, and DecodeJsonString requires
 * exactly one string literal.
 */
#include "fuzz/fuzz_support.h"

namespace fuzz {
namespace {

// Length of the UTF-8 sequence at s[i], or 0 when it is not well formed.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  // The cast to uint8_t makes the range comparisons below hold where char is signed.
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  uint32_t cp = 0;
  // Lead bytes 0xC0 and 0xC1 fall through to the rejection, since they could only start overlong
  // two-byte forms. Bytes above 0xF4 are rejected too, as they would start code points beyond
  // U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong three- and four-byte forms are rejected: E0 80 80 decodes to 0, below 0x800.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF) return 0;
  // Surrogate code points cannot appear in UTF-8.
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

// Expects cp at most 0x10FFFF. Escape never passes more, since a surrogate pair tops out there.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  // Empty braces are accepted. A trailing comma is refused because the loop then demands a key
  // string. Duplicate keys are all kept, in order.
  bool Object(std::vector<JsonMember>* members) {
    SkipSpace();
    if (!Eat('{')) return Bad("object expected");
    SkipSpace();
    if (Eat('}')) return true;
    for (;;) {
      SkipSpace();
      JsonMember m;
      if (!String(&m.key)) return false;
      SkipSpace();
      if (!Eat(':')) return Bad("colon expected");
      SkipSpace();
      // The raw value runs from its first byte to its last: for "a": [1, 2] it is "[1, 2]", with
      // inner spaces kept and outer ones already skipped.
      const size_t start = i_;
      if (!Value(0)) return false;
      m.rawValue = std::string(t_.substr(start, i_ - start));
      members->push_back(std::move(m));
      SkipSpace();
      if (Eat('}')) return true;
      if (!Eat(',')) return Bad("comma or end of object expected");
    }
  }

  bool AtEnd() {
    SkipSpace();
    return i_ == t_.size();
  }

  // Appends to *out without clearing it; the cursor must sit on the opening quote.
  bool String(std::string* out) {
    if (!Eat('"')) return Bad("string expected");
    for (;;) {
      if (i_ >= t_.size()) return Bad("unterminated string");
      const char c = t_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      // JSON requires control characters below 0x20 to be escaped.
      if (static_cast<uint8_t>(c) < 0x20) return Bad("raw control character in string");
      if (c == '\\') {
        if (!Escape(out)) return false;
        continue;
      }
      // Each character is copied as its whole UTF-8 sequence, so invalid bytes stop the string.
      const size_t n = Utf8SequenceLength(t_, i_);
      if (n == 0) return Bad("invalid UTF-8 in string");
      out->append(t_.substr(i_, n));
      i_ += n;
    }
  }

  std::string error;

 private:
  // Entered on the backslash, which ++i_ skips.
  bool Escape(std::string* out) {
    ++i_;
    if (i_ >= t_.size()) return Bad("unterminated escape");
    const char e = t_[i_++];
    switch (e) {
      case '"':
        out->push_back('"');
        return true;
      case '\\':
        out->push_back('\\');
        return true;
      case '/':
        out->push_back('/');
        return true;
      case 'b':
        out->push_back('\b');
        return true;
      case 'f':
        out->push_back('\f');
        return true;
      case 'n':
        out->push_back('\n');
        return true;
      case 'r':
        out->push_back('\r');
        return true;
      case 't':
        out->push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return Bad("invalid escape");
    }
    uint32_t cp = 0;
    if (!Hex4(&cp)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (!Eat('\\') || !Eat('u') || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF) {
        return Bad("lone high surrogate");
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return Bad("lone low surrogate");
    }
    AppendUtf8(*out, cp);
    return true;
  }

  // Accumulates into *cp, so the caller must start it at zero, as both callers do.
  bool Hex4(uint32_t* cp) {
    if (i_ + 4 > t_.size()) return Bad("short \\u escape");
    for (int k = 0; k < 4; ++k) {
      const int h = HexValue(t_[i_++]);
      if (h < 0) return Bad("bad hex digit");
      *cp = *cp * 16 + static_cast<uint32_t>(h);
    }
    return true;
  }

  // Depth grows by one with each array level; beyond 64 the value is refused.
  bool Value(int depth) {
    if (depth > 64) return Bad("nested too deep");
    if (i_ >= t_.size()) return Bad("value expected");
    const char c = t_[i_];
    if (c == '"') {
      std::string ignored;
      return String(&ignored);
    }
    if (c == '{') {
      std::vector<JsonMember> ignored;
      return Object(&ignored);
    }
    if (c == '[') {
      ++i_;
      SkipSpace();
      if (Eat(']')) return true;
      for (;;) {
        SkipSpace();
        if (!Value(depth + 1)) return false;
        SkipSpace();
        if (Eat(']')) return true;
        if (!Eat(',')) return Bad("comma or end of array expected");
      }
    }
    // Matches the literal bytes only. In "trueX" the X is left for the caller, who then fails on
    // it.
    if (Word("true") || Word("false") || Word("null")) return true;
    return Number();
  }

  // Follows the JSON grammar: an optional minus, then a single 0 or a run of digits, an optional
  // fraction that needs digits, and an optional exponent with an optional sign. In "01" the 1 is
  // left over and fails the caller.
  bool Number() {
    Eat('-');
    if (Eat('0')) {
      // no further digits: a leading zero stands alone
    } else if (Digits() == 0) {
      return Bad("number expected");
    }
    if (Eat('.') && Digits() == 0) return Bad("digits expected after the point");
    if (Eat('e') || Eat('E')) {
      if (!Eat('+')) Eat('-');
      if (Digits() == 0) return Bad("exponent digits expected");
    }
    return true;
  }

  size_t Digits() {
    size_t n = 0;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_, ++n;
    return n;
  }

  // substr stops at the end of the text, so a shorter remainder simply compares unequal.
  bool Word(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool Eat(char c) {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  // Only the four JSON white-space bytes are skipped.
  void SkipSpace() {
    while (i_ < t_.size() &&
           (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) {
      ++i_;
    }
  }

  // Stores the reason with the byte offset reached, and returns false so failures read as return
  // Bad(...).
  bool Bad(const char* why) {
    error = std::string(why) + " at byte " + std::to_string(i_);
    return false;
  }

  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

// Empty text counts as valid.
bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// On failure, members may already hold the members read before the error.
bool ParseJsonObject(std::string_view text, std::vector<JsonMember>* members, std::string* err) {
  Reader r(text);
  if (!r.Object(members)) {
    *err = r.error;
    return false;
  }
  if (!r.AtEnd()) {
    *err = "data after the object";
    return false;
  }
  return true;
}

// Succeeds only for one complete string literal with nothing but white space after it.
bool DecodeJsonString(std::string_view literal, std::string* out) {
  Reader r(literal);
  return r.String(out) && r.AtEnd();
}

}  // namespace fuzz
