// The %q form of a text: in double quotes with backslash escapes, so that any bytes,
// invisible or not valid UTF-8, show unambiguously in an error message.
#pragma once

#include <string>
#include <string_view>

// Printable characters stay as they are; \a \b \f \n \r \t \v \\ and \" are escaped by
// name; other characters below U+0080 and every byte that is not valid UTF-8 become
// \xhh; other characters that are not printable (separators other than the ASCII space,
// controls, format characters, unassigned code points) become \uhhhh, or \Uhhhhhhhh
// above U+FFFF. Hex digits are lower case.
std::string Quote(std::string_view s);
