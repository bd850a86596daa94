// Process-wide state set once on the main thread before any other thread starts.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "value.h"

extern std::chrono::system_clock::time_point start_time;
extern std::string exe_path;  // full path of the running executable
extern std::string exe_base;  // its base name less the extension
extern std::string fzdm;      // the station code

constexpr const char* kProgramName = "vesktx";
constexpr const char* kProgramVersion = "0.1.0.2020-4-9";
constexpr const char* kProgramTitle = "Ostrana";

// "2006-01-02 15:04:05" in local time.
std::string DateTimeText(std::chrono::system_clock::time_point tp);

// dir, base (last element less ext), ext (from the last dot of the last element).
struct FileParts {
  std::string dir, base, ext;
};
FileParts FilenameSplit(const std::string& file);

// Station code from an executable base name: the text after the first "-" when that
// stands at position 1 or later, otherwise the host name.
std::string StationCodeFrom(const std::string& base, const std::string& hostName);

// Sets start_time, exe_path, exe_base and fzdm from the operating system.
void InitProcess();

// The snapshot: the latest completed real-time record. A published record is immutable;
// readers take the reference once under a short lock and then read it without one.
std::shared_ptr<const Record> LoadRtd();
void StoreRtd(std::shared_ptr<const Record> rec);
