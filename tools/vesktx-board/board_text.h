// Small text pieces of the board: UTF-8 checks and cuts, the record's value form, and
// a JSON writer on top of the station's own string escaping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace board {

// True when every byte is part of well-formed UTF-8.
bool ValidUtf8(std::string_view s);

// The longest prefix of at most maxBytes that does not cut a character in two.
std::string_view CutUtf8(std::string_view s, size_t maxBytes);

// A record value as the board keeps it: a whole number, or a text (cut to the value
// bound; truncated tells that the station's text was longer).
struct BoardValue {
  bool isNumber = false;
  int64_t number = 0;
  std::string text;
  bool truncated = false;

  bool operator==(const BoardValue&) const = default;
};

// A value read from Redis, where everything is text: the plain decimal form of a 32-bit
// whole number (no plus, no leading zero, no "-0") is taken as that number, since that is
// how the station writes its numbers; everything else stays text ("0102" is hex text).
BoardValue ValueFromRedisText(std::string_view text, size_t maxBytes);
// True when the text is that plain decimal form (and so a number to ValueFromRedisText).
bool IsPlainInt32(std::string_view text);

// Appends JSON: strings through the station's escaping (which also escapes < > &).
void AppendJsonText(std::string& out, std::string_view s);
void AppendJsonValue(std::string& out, const BoardValue& v);

}  // namespace board
