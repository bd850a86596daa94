// Byte strings and their hex text (two lower-case digits per byte, no separators).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

std::string ToHex(ByteView b);

// The value of one hex digit (either case); -1 for any other character.
int HexDigit(char c);

// Two hex digits per byte, either case; stops at the first pair holding a character
// that is not a hex digit (keeping what came before) and drops a lone last digit.
Bytes HexPrefixDecode(std::string_view text);

// Strict decoding: false for an odd length or any character that is not a hex digit.
bool HexDecodeStrict(std::string_view text, Bytes* out);
