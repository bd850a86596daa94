// Unicode text rules: UTF-8 decoding, the simple lower-case mapping, white space and
// printability, from one table generated from the Unicode Character Database.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace unicode {

// One decoded character: its code point and its size in bytes. A byte that does not
// start a well-formed UTF-8 sequence (overlong forms, surrogates and code points above
// U+10FFFF included) decodes alone: valid is false and cp holds the byte's value.
struct Rune {
  char32_t cp;
  size_t size;
  bool valid;
};

// The character that starts at s[i]; i must be below s.size().
Rune DecodeAt(std::string_view s, size_t i);

// Appends the UTF-8 form of a code point (at most U+10FFFF, no surrogate).
void AppendUtf8(std::string& out, char32_t cp);

// The simple lower-case mapping; a code point without one maps to itself.
char32_t ToLower(char32_t cp);

// The White_Space property: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t cp);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t cp);

// Every character lower-cased; bytes that are not valid UTF-8 are kept as they are.
std::string ToLower(std::string_view s);

// White space removed at the start, the end or both; invalid UTF-8 is never white space.
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
std::string_view TrimSpace(std::string_view s);

}  // namespace unicode
