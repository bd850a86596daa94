/*
 * Builds SCAN MATCH patterns that match a text literally, and runs one SCAN step on a named node,
 * returning its keys and moving the caller's cursor; a caller repeats the step until the cursor is
 * "0" again.
 */
#include "redis_keys.h"

namespace tools {

std::string EscapeGlob(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // "a*b" becomes "a\*b", so a text holding glob characters matches only itself.
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::optional<std::vector<std::string>> ScanStep(redis::Client& client, const std::string& node,
                                                 std::string* cursor, const std::string& match,
                                                 std::string_view type) {
  std::vector<std::string> args = {"scan", *cursor, "match", match, "count", "1000"};
  if (!type.empty()) {
    args.emplace_back("type");
    args.emplace_back(type);
  }
  const redis::Result r = client.DoOnNode(node, args);
  const auto& e = r.reply.elements;
  if (r.err || r.reply.type != resp::Type::kArray || e.size() != 2 ||
      e[0].type != resp::Type::kBulk || e[1].type != resp::Type::kArray) {
    return std::nullopt;
  }
  std::vector<std::string> keys;
  keys.reserve(e[1].elements.size());
  for (const resp::Reply& key : e[1].elements) keys.push_back(key.str);
  *cursor = e[0].str;
  return keys;
}

}  // namespace tools
