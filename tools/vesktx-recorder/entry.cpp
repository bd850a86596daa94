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

// The number of a record value; false for everything that is no number.
bool NumberOf(const nlohmann::json& v, std::string* text) {
  if (v.is_number_integer()) {
    *text = v.is_number_unsigned() ? std::to_string(v.get<uint64_t>())
                                   : std::to_string(v.get<int64_t>());
    return true;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return false;
    *text = fmt::format("{}", d);
    return true;
  }
  if (v.is_string()) {
    const board::BoardValue b = board::ValueFromRedisText(v.get_ref<const std::string&>(), 0);
    if (!b.isNumber) return false;
    *text = std::to_string(b.number);
    return true;
  }
  return false;
}

void AppendLine(std::string* out, std::string_view metric, std::string_view labels,
                std::string_view value, int64_t ms) {
  fmt::format_to(std::back_inserter(*out), "{}{{{}}} {} {}\n", metric, labels, value, ms);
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
  const nlohmann::json rec = nlohmann::json::parse(fields.rec, nullptr, /*allow_exceptions=*/false);
  if (rec.is_discarded() || !rec.is_object()) {
    c.refusal = Refusal::kBadRecord;
    return c;
  }
  const std::string stationLabel = "station=\"" + board::EscapeLabel(station) + "\"";
  std::string number;
  for (const auto& [name, value] : rec.items()) {
    if (!NumberOf(value, &number)) continue;
    // The parser takes only well-formed UTF-8; the check stays for what it may let through.
    if (name.empty() || !board::ValidUtf8(name)) {
      ++c.skippedNames;
      continue;
    }
    AppendLine(out, "vesktx_board_station_value",
               stationLabel + ",name=\"" + board::EscapeLabel(name) + "\"", number, c.ms);
    ++c.samples;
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
      AppendLine(out, "vesktx_board_station_error",
                 stationLabel + ",key=\"" + board::EscapeLabel(key) + "\"", "1", c.ms);
      ++c.samples;
    }
    AppendLine(out, "vesktx_board_station_errors", stationLabel, std::to_string(err.size()), c.ms);
    ++c.samples;
  }
  AppendLine(out, "vesktx_board_station_seq", stationLabel, std::to_string(c.seq), c.ms);
  ++c.samples;
  return c;
}

}  // namespace recorder
