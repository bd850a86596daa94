// Shared pieces of the fuzz targets: a silent log (the decoders write one line per item,
// which would cost more than the decoding), a check that aborts with a message, and a
// strict JSON reader for the writer's output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log.h"

namespace fuzz {

// Sends the service log nowhere for the life of the fuzz process.
inline void SilenceLog() {
  vlog::SetSink([](std::string_view) {});
}

// A broken promise of the code under test: libFuzzer records the input as a crash.
[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "PROPERTY VIOLATED: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

inline void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

// True when s is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view s);

// One member of a JSON object as read: the key decoded, the value's text as written.
struct JsonMember {
  std::string key;
  std::string rawValue;
};

// Reads text as exactly one JSON object (RFC 8259, strict: no trailing data, no raw
// control characters or invalid UTF-8 in strings, no leading zeros). Nested values are
// checked and kept as raw text. False with the reason in *err on any fault.
bool ParseJsonObject(std::string_view text, std::vector<JsonMember>* members, std::string* err);

// Decodes the JSON string literal `literal` (with its quotes); false when not strict.
bool DecodeJsonString(std::string_view literal, std::string* out);

}  // namespace fuzz
