// Text helpers of the Windows platform layer: UTF-8 inside the system, UTF-16 at every
// Windows call. Used by the *_windows.cpp files only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::win {

// Invalid sequences become U+FFFD instead of failing: a name or a message is never lost.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The system's message for the error code in the user's language, as UTF-8, without the
// trailing line break; "error N" when the system has no text for it.
std::string ErrorText(uint32_t code);

}  // namespace platform::win
