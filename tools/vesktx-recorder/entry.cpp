#include "entry.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fleet_text.h"
#include "prom_text.h"

namespace recorder {

namespace {

// A positive decimal whole number without sign or leading zero.
bool PositiveDecimal(std::string_view t, int64_t* out) {
  if (t.empty() || t[0] == '0' || t.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
  return ec == std::errc() && end == t.data() + t.size();
}

// A run: absent (an older station), or 16 lowercase hex digits.
bool RunName(std::string_view t) {
  return t.empty() ||
         (t.size() == 16 && t.find_first_not_of("0123456789abcdef") == std::string_view::npos);
}

// dropped: absent (0), or a decimal whole number from 0.
bool Dropped(std::string_view t, int64_t* out) {
  *out = 0;
  if (t.empty() || t == "0") return true;
  return PositiveDecimal(t, out);
}

// A label value as the text format asks; the common case (nothing to escape) is copied.
void AppendLabel(std::string* out, std::string_view v) {
  if (v.find_first_of("\\\"\n") == std::string_view::npos) {
    out->append(v);
  } else {
    out->append(tools::EscapeLabel(v));
  }
}

// The sample lines of one entry. Every line of an entry shares its station label and its
// time stamp, so their text is made once per entry and each line is a few appends.
class Lines {
 public:
  Lines(std::string* out, std::string_view station, int64_t ms) : out_(out) {
    stationLabel_ = "{station=\"";
    AppendLabel(&stationLabel_, station);
    stationLabel_ += '"';
    valuePrefix_ = "vesktx_cycle_value" + stationLabel_ + ",name=\"";
    msSuffix_ = ' ' + std::to_string(ms) + '\n';
  }

  // vesktx_cycle_value{station="S",name="N"} V MS
  void Value(std::string_view name, std::string_view value) {
    out_->append(valuePrefix_);
    AppendLabel(out_, name);
    out_->append("\"} ");
    out_->append(value).append(msSuffix_);
  }
  // metric{station="S"[,label="V"]} VALUE MS
  void Line(std::string_view metric, std::string_view label, std::string_view labelValue,
            std::string_view value) {
    out_->append(metric).append(stationLabel_);
    if (!label.empty()) {
      out_->append(",").append(label).append("=\"");
      AppendLabel(out_, labelValue);
      out_->append("\"");
    }
    out_->append("} ").append(value).append(msSuffix_);
  }

 private:
  std::string* out_;
  std::string stationLabel_;  // {station="S"
  std::string valuePrefix_;   // vesktx_cycle_value{station="S",name="
  std::string msSuffix_;      // " MS\n"
};

// A JSON number's text as a sample value, as the record's reader takes numbers: a whole
// number that fits 64 bits in its decimal form ("-0" as 0), anything else as the nearest
// double (empty when that is not finite: no sample).
std::string_view SampleNumber(std::string_view text, char (&buffer)[32]) {
  char* const end = buffer + sizeof buffer;
  if (text.find_first_of(".eE") == std::string_view::npos) {
    int64_t i = 0;
    if (const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
        ec == std::errc() && p == text.data() + text.size()) {
      return std::string_view(buffer, std::to_chars(buffer, end, i).ptr);
    }
    uint64_t u = 0;
    if (const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), u);
        ec == std::errc() && p == text.data() + text.size()) {
      return std::string_view(buffer, std::to_chars(buffer, end, u).ptr);
    }
  }
  // strtod, as a JSON reader does, also for a magnitude beyond the double's range.
  const double d = std::strtod(std::string(text).c_str(), nullptr);
  if (!std::isfinite(d)) return {};
  const auto formatted = fmt::format_to_n(buffer, sizeof buffer, "{}", d);
  return std::string_view(buffer, std::min(formatted.out, end));
}

// Reads the record's JSON object without building it (RapidJSON's SAX reader, iterative,
// so that no nesting reaches the stack's end): each top-level value that is a number (or
// the plain decimal text of a 32-bit whole number) becomes a sample at once. Nested
// objects and arrays are skipped whole.
class RecordSamples : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RecordSamples> {
 public:
  RecordSamples(Lines* lines, Converted* c) : lines_(lines), c_(c) {}

  bool Default() { return true; }  // null, true, false: no sample
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    char buffer[32];
    const std::string_view value = SampleNumber(std::string_view(text, length), buffer);
    return value.empty() ? true : Sample(value);
  }
  // The plain decimal text is the number's own text.
  bool String(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view v(text, length);
    return tools::IsPlainInt32(v) ? Sample(v) : true;
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (depth_ == 1) key_.assign(text, length);
    return true;
  }
  bool StartObject() {
    ++depth_;
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    return true;
  }
  bool StartArray() {
    if (depth_ == 0) return false;  // the record must be an object
    ++depth_;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    return true;
  }

 private:
  bool Sample(std::string_view number) {
    if (depth_ != 1) return true;  // inside a nested value, or a bare number
    // The reader takes only well-formed UTF-8; the check stays for what it may let through.
    if (key_.empty() || !tools::ValidUtf8(key_)) {
      ++c_->skippedNames;
      return true;
    }
    lines_->Value(key_, number);
    ++c_->samples;
    return true;
  }

  Lines* lines_;
  Converted* c_;
  int depth_ = 0;
  std::string key_;
};

// True when rec is one JSON object (strict: well-formed UTF-8, nothing but blanks after
// it), its samples appended through sax.
bool ReadRecord(std::string_view rec, RecordSamples* sax) {
  if (rec.empty() || rec[0] != '{') return false;
  constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseIterativeFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::MemoryStream bytes(rec.data(), rec.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(bytes);
  rapidjson::Reader reader;
  if (reader.Parse<kFlags>(in, *sax).IsError()) return false;
  // The reader takes a NUL byte for the end: what follows one is not JSON either.
  return bytes.Tell() == rec.size();
}

}  // namespace

EntryFields FieldsFromReply(const resp::Reply& fields) {
  EntryFields f;
  const auto& e = fields.elements;
  for (size_t i = 0; i + 1 < e.size(); i += 2) {
    const std::string& name = e[i].str;
    if (name == "seq") {
      f.seq = e[i + 1].str;
    } else if (name == "ms") {
      f.ms = e[i + 1].str;
    } else if (name == "rec") {
      f.rec = e[i + 1].str;
    } else if (name == "err") {
      f.err = e[i + 1].str;
    } else if (name == "run") {
      f.run = e[i + 1].str;
    } else if (name == "dropped") {
      f.dropped = e[i + 1].str;
    }
  }
  return f;
}

namespace {

// One sample per error key and the number of errors; most cycles have none ("{}").
void AppendErrorSamples(std::string_view err, Lines* lines, Converted* c) {
  if (err.empty() || err == "{}") {
    lines->Line("vesktx_cycle_errors", "", "", "0");
    ++c->samples;
    return;
  }
  const nlohmann::json map = nlohmann::json::parse(err, nullptr, /*allow_exceptions=*/false);
  if (map.is_discarded() || !map.is_object()) {
    c->badErrors = true;
    return;
  }
  for (const auto& [key, text] : map.items()) {
    (void)text;
    if (key.empty() || !tools::ValidUtf8(key)) {
      ++c->skippedNames;
      continue;
    }
    lines->Line("vesktx_cycle_error", "key", key, "1");
    ++c->samples;
  }
  lines->Line("vesktx_cycle_errors", "", "", std::to_string(map.size()));
  ++c->samples;
}

}  // namespace

const char* RefusalName(Refusal r) {
  switch (r) {
    case Refusal::kNone:
      return "none";
    case Refusal::kBadStation:
      return "bad_station";
    case Refusal::kBadSeq:
      return "bad_seq";
    case Refusal::kBadMs:
      return "bad_ms";
    case Refusal::kBadRecord:
      return "bad_record";
    case Refusal::kBadRun:
      return "bad_run";
  }
  return "?";
}

Converted AppendSamples(std::string_view station, const EntryFields& fields, std::string* out) {
  Converted c;
  if (station.empty() || !tools::ValidUtf8(station)) {
    c.refusal = Refusal::kBadStation;
    return c;
  }
  if (!PositiveDecimal(fields.seq, &c.seq)) {
    c.refusal = Refusal::kBadSeq;
    return c;
  }
  if (!PositiveDecimal(fields.ms, &c.ms)) {
    c.refusal = Refusal::kBadMs;
    return c;
  }
  if (!RunName(fields.run) || !Dropped(fields.dropped, &c.dropped)) {
    c.refusal = Refusal::kBadRun;
    return c;
  }
  c.run = fields.run;
  const size_t mark = out->size();
  Lines lines(out, station, c.ms);
  RecordSamples sax(&lines, &c);
  if (!ReadRecord(fields.rec, &sax)) {
    out->resize(mark);
    c.refusal = Refusal::kBadRecord;
    c.samples = c.skippedNames = 0;
    return c;
  }
  AppendErrorSamples(fields.err, &lines, &c);
  char seq[24];
  const auto [end, ec] = std::to_chars(seq, seq + sizeof seq, c.seq);
  lines.Line("vesktx_cycle_seq", "", "", std::string_view(seq, end));
  ++c.samples;
  return c;
}

}  // namespace recorder
