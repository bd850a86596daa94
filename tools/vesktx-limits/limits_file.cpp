/*
 * Parses a limits file into Limit entries, refusing the whole file at the first wrong line with
 * its line number and a reason. Lines are split at spaces and tabs, and a field starting with '#'
 * ends the line. A line that names stations gives one limit per station; otherwise it gives one
 * fleet limit with an empty station. Add refuses a repeated (kind, name, station) and a diff_below
 * name paired with two different minus names. After all lines, HighAboveLow checks each high/low
 * pair. Fields quoted in reasons go through Shown so the text stays printable.
 */
#include "limits_file.h"

#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

namespace limits {

namespace {

const char kUsageLine[] =
    "expected KIND NAME LIMIT [STATION ...] or diff_below NAME MINUS LIMIT "
    "[STATION ...]";

// True when s is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t extra = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, cp = b & 0x07;
    } else {
      return false;
    }
    // The lead byte plus `extra` continuation bytes need extra+1 bytes, so fewer remaining means a
    // cut-off sequence: with i = size-2 and extra = 2, 2 <= 2 refuses.
    if (s.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // The smallest code point each length may encode: bytes C0 80 decode to 0 with extra = 1,
    // which is below 0x80, so this overlong form is refused.
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Text that may go into a label and a log line as it is: UTF-8 without control characters.
bool PlainText(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return ValidUtf8(s);
}

// A field quoted in a reason: its text when plain and short, else what is wrong with it.
std::string Shown(std::string_view field) {
  if (!PlainText(field)) return "a field with control characters or invalid UTF-8";
  if (field.size() > 64) {
    size_t cut = 40;  // at a character's start, so that the text stays UTF-8
    while (cut > 0 && (static_cast<unsigned char>(field[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("'{}...'", field.substr(0, cut));
  }
  return fmt::format("'{}'", field);
}

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // '#' ends the line only at the start of a field; "a#b" stays one field.
    if (i == line.size() || line[i] == '#') break;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::optional<Kind> ParseKind(std::string_view s) {
  if (s == "high") return Kind::kHigh;
  if (s == "low") return Kind::kLow;
  if (s == "diff_below") return Kind::kDiffBelow;
  if (s == "frozen") return Kind::kFrozen;
  return std::nullopt;
}

// A finite decimal number, the whole field (an optional sign, digits, a point, an
// exponent); nothing else.
std::optional<double> ParseNumber(std::string_view s) {
  std::string_view digits = s;
  // from_chars takes a leading minus but no plus, so one plus is stripped here. A lone "+" leaves
  // an empty view, which is refused below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars also parses "inf" and "nan"; isfinite refuses both, and the end check refuses
  // trailing text such as "5x".
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

std::optional<std::string> CheckName(std::string_view what, std::string_view s, size_t maxBytes) {
  if (!PlainText(s)) return fmt::format("the {} is {}", what, Shown(s));
  if (s.size() > maxBytes) {
    return fmt::format("the {} {} is longer than {} bytes", what, Shown(s), maxBytes);
  }
  return std::nullopt;
}

class Parser {
 public:
  ParseResult Run(std::string_view text) {
    if (text.size() > kMaxFileBytes) return Refused(0, "the file is larger than 1 MiB");
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    int number = 0;
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      // A last line without '\n' is still read, and text ending in '\n' yields no extra empty
      // line.
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      // Lines ending in CRLF are read like those ending in LF.
      if (line.ends_with('\r')) line.remove_suffix(1);
      ++number;
      if (std::optional<std::string> reason = Line(line, number)) {
        return Refused(number, std::move(*reason));
      }
    }
    // This runs only when every line passed. Its refusal names the later of the two conflicting
    // lines.
    if (std::optional<Refusal> r = HighAboveLow()) return Refused(r->line, std::move(r->reason));
    return ParseResult{std::move(limits_), std::nullopt};
  }

 private:
  static ParseResult Refused(int line, std::string reason) {
    return ParseResult{{}, Refusal{line, std::move(reason)}};
  }

  // One line: its limits are added; the reason when it is wrong.
  std::optional<std::string> Line(std::string_view line, int number) {
    const std::vector<std::string_view> f = SplitFields(line);
    if (f.empty()) return std::nullopt;
    const std::optional<Kind> kind = ParseKind(f[0]);
    if (!kind) {
      return fmt::format("unknown kind {} (high, low, diff_below or frozen)", Shown(f[0]));
    }
    // diff_below needs kind, two names and a limit (four fields); the other kinds need three.
    const size_t names = *kind == Kind::kDiffBelow ? 2 : 1;
    if (f.size() < 2 + names) return fmt::format("too few fields: {}", kUsageLine);
    Limit limit;
    limit.kind = *kind;
    limit.line = number;
    if (auto bad = CheckName("value name", f[1], kMaxNameBytes)) return bad;
    limit.name = f[1];
    if (names == 2) {
      if (auto bad = CheckName("value name", f[2], kMaxNameBytes)) return bad;
      limit.minus = f[2];
      if (limit.minus == limit.name) return fmt::format("{} minus itself", Shown(f[1]));
    }
    const std::optional<double> value = ParseNumber(f[1 + names]);
    if (!value) {
      // This adds a hint for lines like "high a b 5", where a number in the fourth field suggests
      // a second name was meant.
      const bool twoNames = names == 1 && f.size() > 3 && ParseNumber(f[3]);
      return fmt::format("the limit {} is not a number{}", Shown(f[1 + names]),
                         twoNames ? " (two value names are for diff_below only)" : "");
    }
    if (*kind == Kind::kFrozen && *value < 0) {
      return fmt::format("the frozen tolerance {} is below 0", FormatNumber(*value));
    }
    limit.value = *value;
    // No station fields: one fleet-wide limit with an empty station.
    if (f.size() == 2 + names) return Add(std::move(limit));
    for (size_t i = 2 + names; i < f.size(); ++i) {
      if (auto bad = CheckName("station code", f[i], kMaxStationBytes)) return bad;
      // Each station gets its own copy. A failure on a later station refuses the whole file, since
      // Refused returns no limits.
      Limit own = limit;
      own.station = f[i];
      if (auto bad = Add(std::move(own))) return bad;
    }
    return std::nullopt;
  }

  std::optional<std::string> Add(Limit limit) {
    if (limits_.size() >= kMaxLimits) {
      return fmt::format("more than {} limits", kMaxLimits);
    }
    // The fleet uses the empty station in the key, so "high x 5" and "high x 6 S1" coexist, while
    // a station repeated on one line is refused as already set.
    const auto key = std::make_tuple(limit.kind, limit.name, limit.station);
    if (const auto seen = lines_.find(key); seen != lines_.end()) {
      return fmt::format("{} {} {} is already set on line {}", KindName(limit.kind), limit.name,
                         limit.station.empty() ? std::string("for the fleet")
                                               : fmt::format("for station {}", limit.station),
                         seen->second);
    }
    if (limit.kind == Kind::kDiffBelow) {
      // try_emplace keeps the first pairing and its line. The same name with the same minus may
      // recur for other stations.
      const auto [pair, fresh] = partners_.try_emplace(limit.name, limit.minus, limit.line);
      if (!fresh && pair->second.first != limit.minus) {
        return fmt::format("{} is paired with {} on line {}: a value is the first of one pair only",
                           limit.name, pair->second.first, pair->second.second);
      }
    }
    lines_.emplace(key, limit.line);
    limits_.push_back(std::move(limit));
    return std::nullopt;
  }

  // Every station's high limit of a value (its own, else the fleet's) must lie above its
  // low limit: otherwise one of the two alarms is always on.
  std::optional<Refusal> HighAboveLow() const {
    std::map<std::pair<std::string, std::string>, const Limit*> high, low;
    std::set<std::pair<std::string, std::string>> scopes;  // (name, station) with either
    for (const Limit& l : limits_) {
      if (l.kind != Kind::kHigh && l.kind != Kind::kLow) continue;
      (l.kind == Kind::kHigh ? high : low)[{l.name, l.station}] = &l;
      scopes.insert({l.name, l.station});
    }
    const auto effective = [](const auto& table, const std::pair<std::string, std::string>& at) {
      auto it = table.find(at);
      if (it == table.end()) it = table.find({at.first, ""});
      return it == table.end() ? nullptr : it->second;
    };
    std::optional<Refusal> first;
    for (const auto& scope : scopes) {
      const Limit* h = effective(high, scope);
      const Limit* l = effective(low, scope);
      // Equal values are refused too: high must lie strictly above low.
      if (!h || !l || h->value > l->value) continue;
      const Limit* later = h->line > l->line ? h : l;
      const Limit* other = later == h ? l : h;
      Refusal r{later->line,
                fmt::format("{} {} is not {} {} {} of line {}", KindName(later->kind),
                            FormatNumber(later->value), later == h ? "above" : "below",
                            KindName(other->kind), FormatNumber(other->value), other->line)};
      if (!scope.second.empty()) r.reason += fmt::format(" for station {}", scope.second);
      // This keeps the failing scope with the smallest line, so the reason does not depend on the
      // order of the scopes.
      if (!first || r.line < first->line) first = std::move(r);
    }
    return first;
  }

  std::vector<Limit> limits_;
  std::map<std::tuple<Kind, std::string, std::string>, int> lines_;  // -> line
  std::map<std::string, std::pair<std::string, int>> partners_;      // name -> (minus, line)
};

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kHigh:
      return "high";
    case Kind::kLow:
      return "low";
    case Kind::kDiffBelow:
      return "diff_below";
    case Kind::kFrozen:
      return "frozen";
  }
  // Reached only for a value outside the four kinds.
  return "";
}

std::string FormatNumber(double value) {
  // -0 compares equal to 0, so it also prints as "0".
  if (value == 0) return "0";  // never "-0"
  return fmt::format("{}", value);
}

ParseResult Parse(std::string_view text) {
  return Parser().Run(text);
}

}  // namespace limits
