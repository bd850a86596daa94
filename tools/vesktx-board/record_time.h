// The record's own time: the station writes `now` as its local time of day,
// "YYYY-MM-DD HH:MM:SS", with no zone. The board reads it in its own zone (the stations of
// a district and their board share one), so that a station's clock can be held against the
// board's: the skew the station view shows and /metrics exports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace board {

// The n decimal digits of s from `at` on as a number into *v; false when s is shorter or one
// of them is no digit. Also for the RFC 3339 times of Alertmanager's answers.
bool ReadDigits(std::string_view s, size_t at, size_t n, int* v);

// `now` as milliseconds since the Unix epoch, read as local time of the board's zone;
// nothing when the text is not of that form or no such local time exists.
std::optional<int64_t> RecordTimeMs(std::string_view now);

}  // namespace board
