#include "datagram.h"

#include <set>

#include <nlohmann/json.hpp>

namespace board {

const char* RefusalName(Refusal r) {
  switch (r) {
    case Refusal::kNone:
      return "none";
    case Refusal::kOversized:
      return "oversized";
    case Refusal::kInvalidUtf8:
      return "invalid_utf8";
    case Refusal::kInvalidJson:
      return "invalid_json";
    case Refusal::kNotObject:
      return "not_object";
    case Refusal::kNested:
      return "nested";
    case Refusal::kDuplicateKey:
      return "duplicate_key";
    case Refusal::kNoCode:
      return "no_code";
    case Refusal::kNoTime:
      break;
  }
  return "no_time";
}

namespace {

// The deepest nesting of objects and arrays, strings skipped; stops counting at 2,
// so a hostile "[[[[..." costs one pass and no parser stack.
int NestingDepth(std::string_view s) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > 1) return depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return depth < 0 ? 0 : 1;
}

BoardValue FromJson(const nlohmann::json& j, size_t maxValueBytes) {
  BoardValue v;
  if (j.is_number_integer()) {
    const int64_t n =
        j.is_number_unsigned() && j.get<uint64_t>() > INT64_MAX ? INT64_MAX : j.get<int64_t>();
    if (!j.is_number_unsigned() || j.get<uint64_t>() <= INT32_MAX) {
      if (n >= INT32_MIN && n <= INT32_MAX) {
        v.isNumber = true;
        v.number = n;
        return v;
      }
    }
  }
  std::string text = j.is_string()
                         ? j.get<std::string>()
                         : j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string_view kept = CutUtf8(text, maxValueBytes);
  v.truncated = kept.size() < text.size();
  v.text = kept;
  return v;
}

}  // namespace

Datagram ParseDatagram(std::string_view bytes, size_t maxValueBytes) {
  Datagram d;
  if (bytes.size() > kMaxDatagramBytes) {
    d.refusal = Refusal::kOversized;
    return d;
  }
  if (!ValidUtf8(bytes)) {
    d.refusal = Refusal::kInvalidUtf8;
    return d;
  }
  if (NestingDepth(bytes) > 1) {
    d.refusal = Refusal::kNested;
    return d;
  }
  bool duplicate = false;
  std::set<std::string> keys;
  const nlohmann::json::parser_callback_t seeKeys =
      [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && parsed.is_string()) {
          if (!keys.insert(parsed.get<std::string>()).second) duplicate = true;
        }
        return true;
      };
  const nlohmann::json j =
      nlohmann::json::parse(bytes.begin(), bytes.end(), seeKeys, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    d.refusal = Refusal::kInvalidJson;
    return d;
  }
  if (!j.is_object()) {
    d.refusal = Refusal::kNotObject;
    return d;
  }
  if (duplicate) {
    d.refusal = Refusal::kDuplicateKey;
    return d;
  }
  const auto code = j.find("fzdm");
  if (code == j.end() || !code->is_string() || code->get_ref<const std::string&>().empty()) {
    d.refusal = Refusal::kNoCode;
    return d;
  }
  const auto now = j.find("now");
  if (now == j.end() || !now->is_string()) {
    d.refusal = Refusal::kNoTime;
    return d;
  }
  d.code = code->get<std::string>();
  d.now = now->get<std::string>();
  for (const auto& [name, value] : j.items()) {
    if (value.is_structured()) {  // cannot happen after the depth check; kept for safety
      d.refusal = Refusal::kNested;
      return d;
    }
    d.values.emplace(name, FromJson(value, maxValueBytes));
  }
  return d;
}

}  // namespace board
