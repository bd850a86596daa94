// The INI dialect of the configuration files. Pure: it parses text handed to it and
// does no I/O. A File collects one or more texts; the second and later texts overlay
// the earlier ones key by key (a repeated key keeps its first place, new keys and
// sections are added after the existing ones).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace ini {

struct Key {
  std::string name;   // trimmed, folded to lower case; "-" keys become "#1", "#2", ...
  std::string value;  // the value as read, before any %(name)s reference is resolved
};

struct Section {
  std::string name;  // "" is the unnamed section at the top of every file
  std::vector<Key> keys;

  const Key* Find(std::string_view keyName) const;
};

class File {
 public:
  File();

  // Reads one file's text into this File (the first call: the main file; later calls:
  // overlays). On failure returns the reader's message; keys read before the faulty
  // line stay.
  MaybeError Load(std::string_view text);

  // nullptr when the file has no such section. Names are compared as stored (lower
  // case, except the separate section DEFAULT).
  const Section* FindSection(std::string_view name) const;
  const Section& Unnamed() const { return sections_.front(); }
  const std::vector<Section>& Sections() const { return sections_; }

  // The value of a key with its %(name)s references resolved; nullopt when absent.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;

  // Resolves the %(name)s references of value, read as the value of keyName in section:
  // each name is looked up in the same section, else (also when it names keyName itself)
  // in the unnamed section; a name found nowhere stays as written. At most 99 rounds.
  std::string Expand(const Section& section, std::string_view keyName, std::string value) const;

 private:
  friend class Parser;
  size_t SectionIndex(const std::string& name);  // adds the section when new
  void Set(size_t section, std::string name, std::string value);

  std::vector<Section> sections_;
};

}  // namespace ini
