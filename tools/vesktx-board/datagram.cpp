/*
 * Checks a station's UDP datagram and turns it into a Datagram holding the code, the time text and
 * every member as a value, or into a refusal reason. The cheap checks run first: size, UTF-8 and a
 * nesting pre-scan. Then nlohmann's SAX parser feeds FlatObject, which keeps each member and
 * records the first reason to refuse. The required code and time are checked last.
 */
#include "datagram.h"

#include <optional>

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
    // Falls through to the return after the switch, which also answers any value outside the enum.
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
      // A backslash skips the byte after it, so an escaped quote does not end the string.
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
      // A second opening bracket before the first one closes means nesting, so {"a":[1]} returns
      // 2.
      if (++depth > 1) return depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  // Any result of 1 or less means no member holds an object or array; ParseDatagram only asks
  // whether the result exceeds 1.
  return depth < 0 ? 0 : 1;
}

BoardValue Text(std::string text, size_t maxValueBytes) {
  BoardValue v;
  const std::string_view kept = CutUtf8(text, maxValueBytes);
  v.truncated = kept.size() < text.size();
  v.text = kept;
  return v;
}

// The flat object's members as the parser meets them: numbers keep the text they were
// written with (a number beyond 64 bits would otherwise come back as a rounded double).
class FlatObject : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit FlatObject(size_t maxValueBytes) : maxValueBytes_(maxValueBytes) {}

  Refusal refusal = Refusal::kNone;
  Values values;
  std::optional<std::string> code, now;

  // null, true and false are stored as their JSON words.
  bool null() override { return Scalar(Text("null", maxValueBytes_)); }
  bool boolean(bool b) override { return Scalar(Text(b ? "true" : "false", maxValueBytes_)); }
  bool number_integer(number_integer_t n) override { return Whole(std::to_string(n), n); }
  bool number_unsigned(number_unsigned_t n) override {
    // Anything above INT32_MAX is passed on as INT64_MAX so that Whole keeps it as text:
    // 4294967296 stays the text "4294967296".
    return Whole(std::to_string(n), n <= INT32_MAX ? static_cast<int64_t>(n) : INT64_MAX);
  }
  // The number's text is kept as it was written, so "1.50" stays "1.50".
  bool number_float(number_float_t, const string_t& text) override {
    return Scalar(Text(text, maxValueBytes_));
  }
  bool string(string_t& text) override {
    // Only string members count here. A numeric fzdm is kept as a value but leaves code unset, and
    // an empty fzdm counts as missing, while an empty now is accepted.
    if (key_ == "fzdm" && !text.empty()) code = text;
    if (key_ == "now") now = text;
    return Scalar(Text(std::move(text), maxValueBytes_));
  }
  bool binary(binary_t&) override { return Refuse(Refusal::kInvalidJson); }
  bool start_object(std::size_t) override {
    if (inObject_) return Refuse(Refusal::kNested);
    inObject_ = true;
    return true;
  }
  bool key(string_t& name) override {
    // The placeholder insert catches a second use of the same name; Scalar later overwrites it
    // with the real value.
    if (!values.emplace(name, BoardValue{}).second) return Refuse(Refusal::kDuplicateKey);
    key_ = std::move(name);
    return true;
  }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override {
    // An array at the top is no object, and one inside the object is nesting.
    return Refuse(inObject_ ? Refusal::kNested : Refusal::kNotObject);
  }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return Refuse(Refusal::kInvalidJson);
  }

 private:
  bool Refuse(Refusal r) {
    // Only the first reason is kept, and returning false stops the parser.
    if (refusal == Refusal::kNone) refusal = r;
    return false;
  }
  bool Scalar(BoardValue v) {
    // A bare scalar at the top, such as the datagram 42, is no object.
    if (!inObject_) return Refuse(Refusal::kNotObject);
    values[key_] = std::move(v);
    return true;
  }
  bool Whole(std::string text, int64_t n) {
    // Numbers within 32 bits become numbers, and larger ones keep their decimal text.
    if (n >= INT32_MIN && n <= INT32_MAX) {
      BoardValue v;
      v.isNumber = true;
      v.number = n;
      return Scalar(std::move(v));
    }
    return Scalar(Text(std::move(text), maxValueBytes_));
  }

  const size_t maxValueBytes_;
  bool inObject_ = false;
  std::string key_;
};

}  // namespace

Datagram ParseDatagram(std::string_view bytes, size_t maxValueBytes) {
  Datagram d;
  // The cheap checks run before the parser, and the nesting scan keeps deeply nested input away
  // from it.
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
  FlatObject object(maxValueBytes);
  const bool parsed = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &object);
  if (!parsed || object.refusal != Refusal::kNone) {
    // A parser failure with no recorded reason is counted as invalid JSON.
    d.refusal = object.refusal != Refusal::kNone ? object.refusal : Refusal::kInvalidJson;
    return d;
  }
  // An empty object {} parses without trouble and is refused here for having no code.
  if (!object.code) {
    d.refusal = Refusal::kNoCode;
    return d;
  }
  if (!object.now) {
    d.refusal = Refusal::kNoTime;
    return d;
  }
  d.code = std::move(*object.code);
  d.now = std::move(*object.now);
  d.values = std::move(object.values);
  return d;
}

}  // namespace board
