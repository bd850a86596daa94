#include "ini.h"

#include <algorithm>

#include "unicode.h"

namespace ini {
namespace {

constexpr int kMaxExpandRounds = 99;
// A reference that pulls in its own key (possible in the unnamed section) doubles the
// text each round; past this size resolution stops instead of exhausting memory.
constexpr size_t kMaxExpandedBytes = 64 * 1024;

// White space is Unicode white space: a full-width or no-break space typed after a value
// is as invisible as a blank.
std::string_view TrimLeft(std::string_view s) {
  return unicode::TrimLeftSpace(s);
}

std::string_view TrimRight(std::string_view s) {
  return unicode::TrimRightSpace(s);
}

std::string_view Trim(std::string_view s) {
  return unicode::TrimSpace(s);
}

// Key and section names fold by the Unicode simple lower-case mapping ("ÄB" gives "äb").
std::string Lower(std::string_view s) {
  return unicode::ToLower(s);
}

std::string_view SkipByteOrderMark(std::string_view text) {
  for (std::string_view bom : {std::string_view("\xEF\xBB\xBF"), std::string_view("\xFE\xFF"),
                               std::string_view("\xFF\xFE")}) {
    if (text.starts_with(bom)) return text.substr(bom.size());
  }
  return text;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// 'abc' and "abc" lose their quotes when the quote character occurs nowhere else.
std::string StripSimpleQuotes(std::string_view s) {
  if (s.size() >= 2 && (s[0] == '\'' || s[0] == '"') && s.back() == s[0] &&
      std::count(s.begin(), s.end(), s[0]) == 2) {
    s = s.substr(1, s.size() - 2);
  }
  return std::string(s);
}

}  // namespace

// Reads one text line by line into a File.
class Parser {
 public:
  Parser(File& file, std::string_view text)
      : file_(file), lines_(SplitLines(SkipByteOrderMark(text))) {}

  MaybeError Run() {
    while (next_ < lines_.size()) {
      std::string_view line = TrimLeft(lines_[next_++]);
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      MaybeError err = line[0] == '[' ? Header(line) : KeyLine(line);
      if (err) return err;
    }
    return std::nullopt;
  }

 private:
  MaybeError Header(std::string_view line) {
    size_t close = line.rfind(']');
    if (close == std::string_view::npos) {
      return Error{"unclosed section: " + std::string(TrimRight(line))};
    }
    std::string_view raw = line.substr(1, close - 1);
    if (raw.empty()) return Error{"error creating new section: empty section name"};
    // Any case of "default" but DEFAULT itself returns to the unnamed section.
    std::string name = raw == "DEFAULT" ? std::string(raw) : Lower(raw);
    section_ = name == "default" ? 0 : file_.SectionIndex(name);
    autoNumber_ = 0;
    return std::nullopt;
  }

  MaybeError KeyLine(std::string_view line) {
    std::string_view rawName, rest;
    if (line[0] == '"' || line[0] == '`') {
      std::string_view quote =
          line.size() > 6 && line.starts_with("\"\"\"") ? line.substr(0, 3) : line.substr(0, 1);
      size_t end = line.find(quote, quote.size());
      if (end == std::string_view::npos) {
        return Error{"missing closing key quote: " + std::string(TrimRight(line))};
      }
      rawName = line.substr(quote.size(), end - quote.size());
      std::string_view after = line.substr(end + quote.size());
      size_t delim = after.find_first_of("=:");
      if (delim == std::string_view::npos) return DelimiterMissing(line);
      rest = after.substr(delim + 1);
    } else {
      size_t delim = line.find_first_of("=:");
      if (delim == std::string_view::npos) return DelimiterMissing(line);
      rawName = line.substr(0, delim);
      rest = line.substr(delim + 1);
    }
    std::string name = Lower(Trim(rawName));
    if (name.empty()) return Error{"error creating new key: empty key name"};
    if (name == "-") {
      name = "#";
      name += std::to_string(++autoNumber_);
    }
    std::string value;
    if (MaybeError err = Value(rest, &value)) return err;
    file_.Set(section_, std::move(name), std::move(value));
    return std::nullopt;
  }

  static MaybeError DelimiterMissing(std::string_view line) {
    return Error{"key-value delimiter not found: " + std::string(TrimRight(line))};
  }

  // The value rules: quoted (possibly over several lines), continued with a backslash,
  // or plain; "#" and ";" inside a value are ordinary characters.
  MaybeError Value(std::string_view rest, std::string* out) {
    std::string_view v = TrimLeft(rest);
    if (v.empty()) {
      out->clear();
      return std::nullopt;
    }
    if ((v.size() > 3 && v.starts_with("\"\"\"")) || v[0] == '`') {
      return QuotedValue(v, v[0] == '`' ? "`" : "\"\"\"", out);
    }
    std::string s(TrimRight(v));
    if (s.ends_with('\\')) {
      s.pop_back();
      while (next_ < lines_.size()) {
        std::string_view more = Trim(lines_[next_++]);
        if (more.empty()) break;  // an empty line ends the value and is consumed
        s.append(more);
        if (!s.ends_with('\\')) break;
        s.pop_back();
      }
    }
    *out = StripSimpleQuotes(s);
    return std::nullopt;
  }

  // The text up to the last quote on the first line that has one, line breaks included.
  MaybeError QuotedValue(std::string_view v, std::string_view quote, std::string* out) {
    std::string_view body = v.substr(quote.size());
    if (size_t end = body.rfind(quote); end != std::string_view::npos) {
      *out = std::string(body.substr(0, end));
      return std::nullopt;
    }
    std::string text(body);
    while (next_ < lines_.size()) {
      std::string_view line = lines_[next_++];
      text += '\n';
      if (size_t end = line.rfind(quote); end != std::string_view::npos) {
        text.append(line.substr(0, end));
        *out = std::move(text);
        return std::nullopt;
      }
      text.append(line);
    }
    return Error{"missing closing key quote from '" + std::string(TrimRight(v)) + "' to '" +
                 std::string(quote) + "'"};
  }

  File& file_;
  std::vector<std::string_view> lines_;
  size_t next_ = 0;
  size_t section_ = 0;  // index into the File's sections; 0 is the unnamed section
  int autoNumber_ = 0;  // last number given to a "-" key in this file and section run
};

const Key* Section::Find(std::string_view keyName) const {
  for (const Key& k : keys) {
    if (k.name == keyName) return &k;
  }
  return nullptr;
}

File::File() {
  sections_.push_back(Section{});
}

MaybeError File::Load(std::string_view text) {
  return Parser(*this, text).Run();
}

const Section* File::FindSection(std::string_view name) const {
  for (const Section& s : sections_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

size_t File::SectionIndex(const std::string& name) {
  for (size_t i = 0; i < sections_.size(); ++i) {
    if (sections_[i].name == name) return i;
  }
  sections_.push_back(Section{name, {}});
  return sections_.size() - 1;
}

void File::Set(size_t section, std::string name, std::string value) {
  std::vector<Key>& keys = sections_[section].keys;
  for (Key& k : keys) {
    if (k.name == name) {
      k.value = std::move(value);
      return;
    }
  }
  keys.push_back(Key{std::move(name), std::move(value)});
}

std::optional<std::string> File::Get(std::string_view section, std::string_view key) const {
  const Section* s = FindSection(section);
  const Key* k = s ? s->Find(key) : nullptr;
  if (!k) return std::nullopt;
  return Expand(*s, key, k->value);
}

std::string File::Expand(const Section& section, std::string_view keyName,
                         std::string value) const {
  auto lookup = [&](const std::string& name) -> const Key* {
    const Key* k = name == keyName ? nullptr : section.Find(name);
    return k ? k : Unnamed().Find(name);
  };
  for (int round = 0; round < kMaxExpandRounds; ++round) {
    std::string out;
    bool replaced = false;
    size_t pos = 0;
    for (;;) {
      size_t open = value.find("%(", pos);
      size_t close = open == std::string::npos ? open : value.find(')', open + 2);
      if (close == std::string::npos) {
        out.append(value, pos);
        break;
      }
      if (close == open + 2 || close + 1 >= value.size() || value[close + 1] != 's') {
        out.append(value, pos, open + 1 - pos);  // not a reference: go on after the "%"
        pos = open + 1;
        continue;
      }
      out.append(value, pos, open - pos);
      const Key* ref = lookup(Lower(std::string_view(value).substr(open + 2, close - open - 2)));
      if (ref) {
        out += ref->value;
        replaced = true;
      } else {
        out.append(value, open, close + 2 - open);  // unknown name: left as written
      }
      pos = close + 2;
      if (out.size() > kMaxExpandedBytes) return value;
    }
    if (!replaced) break;
    value = std::move(out);
  }
  return value;
}

}  // namespace ini
