// The command line of vesktx-recorder. Parsing is a pure function, so every accepted and
// refused form can be checked from a table; main acts on the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace recorder {

struct RecorderOptions {
  std::string listenHost = "127.0.0.1";  // /metrics
  uint16_t listenPort = 8482;
  std::string redisUrlFile;
  std::string vmUrlFile;
  std::string group = "vesktx-recorder";
  std::string consumer;    // empty: the host name
  int walkEverySec = 180;  // look for streams with entries left
  int claimIdleSec = 60;   // another consumer's entries pending this long are taken over
  int readDelayMs = 1500;  // after a station's notification
  int batch = 2000;        // most entries per VictoriaMetrics request
  bool help = false;
  bool version = false;
};

struct ParsedArgs {
  RecorderOptions opt;
  std::optional<std::string> error;  // a wrong command line (exit status 2)
};

std::string RecorderUsage();
ParsedArgs ParseRecorderArgs(const std::vector<std::string>& args);  // args[0]: the program

}  // namespace recorder
