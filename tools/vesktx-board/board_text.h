// Small text pieces of the board: the record's value form, and a JSON writer on top of the
// station's own string escaping (the UTF-8 checks are the fleet library's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fleet_text.h"

namespace board {

using tools::CutUtf8;
using tools::IsPlainInt32;
using tools::ValidUtf8;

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

// Appends JSON: strings through the station's escaping (which also escapes < > &).
void AppendJsonText(std::string& out, std::string_view s);
void AppendJsonValue(std::string& out, const BoardValue& v);

}  // namespace board
