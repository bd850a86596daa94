// The limits file of the alarms: what operators edit by hand, one limit per line,
//
//   KIND  NAME [MINUS]  LIMIT  [STATION ...]
//
// KIND is high, low, diff_below (NAME minus MINUS below LIMIT; the only kind with MINUS)
// or frozen (LIMIT: the largest change over the rule's window that still counts as
// frozen). Without stations the line is the fleet default of NAME; with stations it is
// their own limit, which comes before the default. '#' starts a comment where a field
// would start. Pure: it parses text handed to it and does no I/O.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace limits {

enum class Kind { kHigh, kLow, kDiffBelow, kFrozen };

std::string_view KindName(Kind kind);

struct Limit {
  Kind kind = Kind::kHigh;
  std::string name;
  std::string minus;    // diff_below only: the value subtracted from name
  std::string station;  // empty: the fleet default
  double value = 0;
  int line = 0;  // where the file states it, counted from 1
};

// Why a file was refused: the first faulty line (0: the file as a whole) and the reason.
struct Refusal {
  int line = 0;
  std::string reason;
};

struct ParseResult {
  std::vector<Limit> limits;  // in the file's order; empty when refused
  std::optional<Refusal> refusal;
};

// Bounds that keep a wrong or hostile file from costing much: beyond them it is refused.
inline constexpr size_t kMaxFileBytes = 1 << 20;
inline constexpr size_t kMaxLimits = 100000;
inline constexpr size_t kMaxNameBytes = 128;    // value names, as the board bounds them
inline constexpr size_t kMaxStationBytes = 64;  // station codes, as the board bounds them

ParseResult Parse(std::string_view text);

// The number as the limit's label and the sample show it: the shortest text that reads
// back as the same double ("70", "2.5").
std::string FormatNumber(double value);

}  // namespace limits
