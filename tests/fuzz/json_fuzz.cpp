// The JSON writer: for any record (keys and texts of arbitrary bytes, any numbers) the
// output is one strict JSON object with every key, valid UTF-8 keys and texts unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <set>

#include "fuzz/fuzz_support.h"
#include "json.h"

namespace {

// Parses json strictly, then checks three things: the member count equals expectedKeys, each key
// in plainTexts is among the decoded keys, and the value of each such key decodes back to its
// text. Value text is compared only when the raw value starts with a quote, so a member written in
// another form is not checked here.
void CheckObject(const std::string& json, size_t expectedKeys,
                 const std::vector<std::pair<std::string, std::string>>& plainTexts) {
  std::vector<fuzz::JsonMember> members;
  std::string err;
  fuzz::Check(fuzz::ParseJsonObject(json, &members, &err), "strict JSON", err + ": " + json);
  fuzz::Check(members.size() == expectedKeys, "every key written once", json);
  std::set<std::string> keys;
  for (const auto& m : members) keys.insert(m.key);
  for (const auto& [key, text] : plainTexts) {
    fuzz::Check(keys.count(key) == 1, "a valid UTF-8 key comes back unchanged", key);
  }
  for (const auto& m : members) {
    for (const auto& [key, text] : plainTexts) {
      if (m.key != key) continue;
      std::string decoded;
      if (m.rawValue.starts_with('"')) {
        fuzz::Check(fuzz::DecodeJsonString(m.rawValue, &decoded), "a strict string value");
        fuzz::Check(decoded == text, "a valid UTF-8 text comes back unchanged", m.rawValue);
      }
    }
  }
  // A raw <, > or & anywhere in the output fails, in keys as much as in values, so the writer must
  // escape all three wherever they appear.
  fuzz::Check(json.find('<') == std::string::npos && json.find('>') == std::string::npos &&
                  json.find('&') == std::string::npos,
              "< > & are escaped", json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Record rec;
  std::map<std::string, std::string> flat;
  // Input ends the loop, or 64 distinct keys do. A repeated key overwrites its earlier value in
  // both maps, so rec.size() and flat.size() count distinct keys only.
  while (in.remaining_bytes() > 0 && rec.size() < 64) {
    std::string key = in.ConsumeRandomLengthString(24);
    if (in.ConsumeBool()) {
      rec[key] = in.ConsumeIntegral<int32_t>();
    } else {
      rec[key] = in.ConsumeRandomLengthString(48);
    }
    // flat gets the same key each round, so its keys are exactly rec's keys and only the values
    // differ.
    flat[key] = in.ConsumeRandomLengthString(24);
  }

  size_t invalidKeys = 0;
  for (const auto& [k, v] : rec) invalidKeys += fuzz::IsValidUtf8(k) ? 0 : 1;
  // Keys that are not valid UTF-8 may fold together after the replacement of their bad
  // bytes: the count is exact only when every key is valid.
  const std::string recJson = EncodeJson(rec);
  std::vector<fuzz::JsonMember> members;
  std::string err;
  fuzz::Check(fuzz::ParseJsonObject(recJson, &members, &err), "strict JSON", err + ": " + recJson);
  if (invalidKeys == 0) {
    std::vector<std::pair<std::string, std::string>> onlyTexts;
    for (const auto& [k, v] : rec) {
      if (const auto* s = std::get_if<std::string>(&v); s && fuzz::IsValidUtf8(*s)) {
        onlyTexts.emplace_back(k, *s);
      }
    }
    CheckObject(recJson, rec.size(), onlyTexts);
    for (const auto& m : members) {
      // at() can find every decoded key only because every key is valid here and so comes back
      // unchanged.
      const Value& v = rec.at(m.key);
      if (const auto* n = std::get_if<int32_t>(&v)) {
        fuzz::Check(m.rawValue == std::to_string(*n), "numbers written in decimal", m.rawValue);
      }
    }
    // Strictly ascending, so two members with equal keys also fail this check.
    for (size_t i = 1; i < members.size(); ++i) {
      fuzz::Check(members[i - 1].key < members[i].key, "keys in ascending byte order");
    }
  }

  bool flatValid = true;
  std::vector<std::pair<std::string, std::string>> flatTexts;
  for (const auto& [k, v] : flat) {
    flatValid = flatValid && fuzz::IsValidUtf8(k);
    if (fuzz::IsValidUtf8(v)) flatTexts.emplace_back(k, v);
  }
  const std::string flatJson = EncodeJson(flat);
  // With an invalid key the count and the texts cannot be predicted, so only strictness is
  // checked.
  if (flatValid) {
    CheckObject(flatJson, flat.size(), flatTexts);
  } else {
    members.clear();
    fuzz::Check(fuzz::ParseJsonObject(flatJson, &members, &err), "strict JSON", flatJson);
  }
  return 0;
}
