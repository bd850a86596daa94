// Values of the real-time record: a 32-bit signed whole number or a text
// (station code, date-time texts, hex texts, the no-data marker "X").
// A decoded bit is stored as the number 0 or 1.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

using Value = std::variant<int32_t, std::string>;

// Keys are kept in ascending byte order (std::string compares as unsigned bytes).
using Record = std::map<std::string, Value>;

// %v of a value: decimal for numbers, the text unchanged.
std::string ValueText(const Value& v);
