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

// One sample line: metric{labels} value ms.
void AppendLine(std::string* out, std::string_view metric, std::string_view labels,
                std::string_view extraLabel, std::string_view extraValue, std::string_view value,
                std::string_view ms) {
  out->append(metric).append("{").append(labels);
  if (!extraLabel.empty()) {
    out->append(",").append(extraLabel).append("=\"");
    AppendLabel(out, extraValue);
    out->append("\"");
  }
  out->append("} ").append(value).append(" ").append(ms).append("\n");
}

// Reads the record's JSON object without building it: each top-level value that is a
// number (or the plain decimal text of a 32-bit whole number) becomes a sample at once.
// Nested objects and arrays are skipped whole.
class RecordSamples : public nlohmann::json_sax<nlohmann::json> {
 public:
  RecordSamples(std::string* out, std::string_view labels, std::string_view ms, Converted* c)
      : out_(out), labels_(labels), ms_(ms), c_(c) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t v) override { return Sample(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Sample(std::to_string(v)); }
  bool number_float(number_float_t v, const string_t&) override {
    return std::isfinite(v) ? Sample(fmt::format("{}", v)) : true;
  }
  bool string(string_t& v) override {
    const board::BoardValue b = board::ValueFromRedisText(v, 0);
    return b.isNumber ? Sample(std::to_string(b.number)) : true;
  }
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
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool Sample(const std::string& number) {
    if (depth_ != 1) return true;  // inside a nested value, or a bare number
    // The parser takes only well-formed UTF-8; the check stays for what it may let through.
    if (key_.empty() || !board::ValidUtf8(key_)) {
      ++c_->skippedNames;
      return true;
    }
    AppendLine(out_, "vesktx_board_station_value", labels_, "name", key_, number, ms_);
    ++c_->samples;
    return true;
  }

  std::string* out_;
  std::string_view labels_, ms_;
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
  std::string stationLabel = "station=\"";
  AppendLabel(&stationLabel, station);
  stationLabel += "\"";
  const std::string ms = std::to_string(c.ms);
  const size_t mark = out->size();
  RecordSamples sax(out, stationLabel, ms, &c);
  const std::string_view rec = fields.rec;
  if (rec.empty() || rec[0] != '{' ||
      !nlohmann::json::sax_parse(rec.begin(), rec.end(), &sax, nlohmann::json::input_format_t::json,
                                 /*strict=*/true)) {
    out->resize(mark);
    c.refusal = Refusal::kBadRecord;
    c.samples = c.skippedNames = 0;
    return c;
  }
  const nlohmann::json err = nlohmann::json::parse(fields.err.empty() ? "{}" : fields.err, nullptr,
                                                   /*allow_exceptions=*/false);
  if (err.is_discarded() || !err.is_object()) {
    c.badErrors = true;
  } else {
    for (const auto& [key, text] : err.items()) {
      (void)text;
      if (key.empty() || !board::ValidUtf8(key)) {
        ++c.skippedNames;
        continue;
      }
      AppendLine(out, "vesktx_board_station_error", stationLabel, "key", key, "1", ms);
      ++c.samples;
    }
    AppendLine(out, "vesktx_board_station_errors", stationLabel, "", "", std::to_string(err.size()),
               ms);
    ++c.samples;
  }
  AppendLine(out, "vesktx_board_station_seq", stationLabel, "", "", std::to_string(c.seq), ms);
  ++c.samples;
  return c;
}

}  // namespace recorder
