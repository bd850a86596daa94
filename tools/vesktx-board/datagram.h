// A station's UDP datagram: one flat JSON object, the record, with the station code in
// "fzdm" and the record's time text in "now". Anything else is refused with a reason
// (counted by the board, never fatal).
#pragma once

#include <string>
#include <string_view>

#include "station_model.h"

namespace board {

// Datagrams longer than this are refused unread (the station's own are a few KiB).
inline constexpr size_t kMaxDatagramBytes = 32 * 1024;

enum class Refusal {
  kNone,
  kOversized,     // longer than kMaxDatagramBytes
  kInvalidUtf8,   // bytes that are not UTF-8
  kInvalidJson,   // not JSON (bad \u escapes included)
  kNotObject,     // JSON, but not an object
  kNested,        // an object or array inside (deep nesting is refused unparsed)
  kDuplicateKey,  // a name twice: which value counts would be a guess
  kNoCode,        // no "fzdm" text
  kNoTime,        // no "now" text
};
inline constexpr int kRefusalCount = 9;
const char* RefusalName(Refusal r);  // metrics label: "oversized", "invalid_json", ...

struct Datagram {
  Refusal refusal = Refusal::kNone;
  std::string code;
  std::string now;
  Values values;  // every member, "fzdm" and "now" included
};

// Whole numbers within 32 bits are numbers; other numbers, true, false and null are kept
// as their JSON text.
Datagram ParseDatagram(std::string_view bytes, size_t maxValueBytes);

}  // namespace board
