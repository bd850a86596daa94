// The stations' keys in Redis as the fleet-side programs walk them: SCAN MATCH globs, one
// SCAN step on one master (a cluster is walked master by master), and the bound of one
// reply's bulk string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "redis_client.h"

namespace tools {

// No reply's bulk string is held whole beyond this: a longer value makes its command fail
// (the connection is dropped unread) rather than hold the program's memory. A program that
// reads bigger values on purpose sets a bound of its own.
inline constexpr int64_t kMaxReplyBulk = 256 * 1024;

// "*", "?", "[", "]" and "\" escaped, so that the text matches itself in SCAN MATCH.
std::string EscapeGlob(std::string_view text);

// One SCAN call on one node from *cursor ("0" at the start; "0" again when the walk of that
// node is through), for keys matching `match` (and of `type` when not empty), about 1,000
// keys looked at. The keys found; nothing when the call failed or its reply was not SCAN's.
std::optional<std::vector<std::string>> ScanStep(redis::Client& client, const std::string& node,
                                                 std::string* cursor, const std::string& match,
                                                 std::string_view type = {});

}  // namespace tools
