// The record's own time: the station writes `now` as its local time of day,
// "YYYY-MM-DD HH:MM:SS", with no zone. The board reads it in its own zone (the stations of
// a district and their board share one), so that a station's clock can be held against the
// board's: the skew the station view shows and /metrics exports.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace board {

// `now` as milliseconds since the Unix epoch, read as local time of the board's zone;
// nothing when the text is not of that form or no such local time exists.
std::optional<int64_t> RecordTimeMs(std::string_view now);

}  // namespace board
