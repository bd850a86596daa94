// Text pieces the fleet-side programs share: UTF-8 checks and cuts for what they take from
// the network (station codes, value names, error texts), and how a record value written
// as text is read as a number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tools {

// True when every byte is part of well-formed UTF-8.
bool ValidUtf8(std::string_view s);

// The longest prefix of at most maxBytes that does not cut a character in two.
std::string_view CutUtf8(std::string_view s, size_t maxBytes);

// The plain decimal form of a 32-bit whole number (no plus, no leading zero, no "-0"): how
// the station writes its numbers into Redis, so such a text is that number, while "0102"
// stays hex text. *out is set when true.
bool PlainInt32(std::string_view text, int64_t* out);
bool IsPlainInt32(std::string_view text);

}  // namespace tools
