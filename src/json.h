// JSON text of a real-time record: one object, keys in ascending byte order, no white
// space, no trailing newline. Strings escape quotation mark and backslash, \n \r \t,
// other control characters as \u00xx, < > & as \u003c \u003e \u0026, U+2028 and U+2029,
// and every byte that is not part of valid UTF-8 as \ufffd.
#pragma once

#include <string>
#include <string_view>

#include "value.h"

void AppendJsonString(std::string& out, std::string_view s);
std::string EncodeJson(const Record& rec);

// A flat map from text to text, in the same form (used for the error notification).
std::string EncodeJson(const std::map<std::string, std::string>& m);
