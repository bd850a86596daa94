#include "entry.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board_text.h"
#include "metrics.h"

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

// A label value as the text format asks; the common case (nothing to escape) is copied.
void AppendLabel(std::string* out, std::string_view v) {
  if (v.find_first_of("\\\"\n") == std::string_view::npos) {
    out->append(v);
  } else {
    out->append(board::EscapeLabel(v));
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
    valuePrefix_ = "vesktx_board_station_value" + stationLabel_ + ",name=\"";
    msSuffix_ = ' ' + std::to_string(ms) + '\n';
  }

  // vesktx_board_station_value{station="S",name="N"} V MS
  void Value(std::string_view name, std::string_view value) {
    out_->append(valuePrefix_);
    AppendLabel(out_, name);
    out_->append("\"} ");
    out_->append(value).append(msSuffix_);
  }
  void Value(std::string_view name, int64_t value) {
    char text[24];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    Value(name, std::string_view(text, static_cast<size_t>(end - text)));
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
  std::string valuePrefix_;   // vesktx_board_station_value{station="S",name="
  std::string msSuffix_;      // " MS\n"
};

// Reads the record's JSON object without building it: each top-level value that is a
// number (or the plain decimal text of a 32-bit whole number) becomes a sample at once.
// Nested objects and arrays are skipped whole.
class RecordSamples : public nlohmann::json_sax<nlohmann::json> {
 public:
  RecordSamples(Lines* lines, Converted* c) : lines_(lines), c_(c) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t v) override { return Sample(v); }
  bool number_unsigned(number_unsigned_t v) override {
    return v <= static_cast<number_unsigned_t>(INT64_MAX) ? Sample(static_cast<int64_t>(v))
                                                          : Sample(std::to_string(v));
  }
  bool number_float(number_float_t v, const string_t&) override {
    return std::isfinite(v) ? Sample(fmt::format("{}", v)) : true;
  }
  // The plain decimal text is the number's own text.
  bool string(string_t& v) override { return board::IsPlainInt32(v) ? Sample(v) : true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // the record must be an object
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_.swap(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  template <typename Number>
  bool Sample(const Number& number) {
    if (depth_ != 1) return true;  // inside a nested value, or a bare number
    // The parser takes only well-formed UTF-8; the check stays for what it may let through.
    if (key_.empty() || !board::ValidUtf8(key_)) {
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
    }
  }
  return f;
}

namespace {

// One sample per error key and the number of errors; most cycles have none ("{}").
void AppendErrorSamples(std::string_view err, Lines* lines, Converted* c) {
  if (err.empty() || err == "{}") {
    lines->Line("vesktx_board_station_errors", "", "", "0");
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
    if (key.empty() || !board::ValidUtf8(key)) {
      ++c->skippedNames;
      continue;
    }
    lines->Line("vesktx_board_station_error", "key", key, "1");
    ++c->samples;
  }
  lines->Line("vesktx_board_station_errors", "", "", std::to_string(map.size()));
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
  }
  return "?";
}

Converted AppendSamples(std::string_view station, const EntryFields& fields, std::string* out) {
  Converted c;
  if (station.empty() || !board::ValidUtf8(station)) {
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
  const size_t mark = out->size();
  Lines lines(out, station, c.ms);
  RecordSamples sax(&lines, &c);
  const std::string_view rec = fields.rec;
  if (rec.empty() || rec[0] != '{' ||
      !nlohmann::json::sax_parse(rec.begin(), rec.end(), &sax, nlohmann::json::input_format_t::json,
                                 /*strict=*/true)) {
    out->resize(mark);
    c.refusal = Refusal::kBadRecord;
    c.samples = c.skippedNames = 0;
    return c;
  }
  AppendErrorSamples(fields.err, &lines, &c);
  char seq[24];
  const auto [end, ec] = std::to_chars(seq, seq + sizeof seq, c.seq);
  lines.Line("vesktx_board_station_seq", "", "", std::string_view(seq, end));
  ++c.samples;
  return c;
}

}  // namespace recorder
