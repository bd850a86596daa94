/*
 * Turns Redis text into a board value, and writes board values as JSON.
 */
#include "board_text.h"

#include <charconv>

#include "json.h"

namespace board {

BoardValue ValueFromRedisText(std::string_view text, size_t maxBytes) {
  BoardValue v;
  // A plain 32-bit decimal becomes a number and leaves text empty; anything else stays text cut to
  // maxBytes, with truncated set when bytes were dropped.
  if (tools::PlainInt32(text, &v.number)) {
    v.isNumber = true;
    return v;
  }
  const std::string_view kept = CutUtf8(text, maxBytes);
  v.text = kept;
  v.truncated = kept.size() < text.size();
  return v;
}

void AppendJsonText(std::string& out, std::string_view s) {
  AppendJsonString(out, s);
}

void AppendJsonValue(std::string& out, const BoardValue& v) {
  if (v.isNumber) {
    out += std::to_string(v.number);
  } else {
    AppendJsonString(out, v.text);
  }
}

}  // namespace board
