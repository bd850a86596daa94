// The command line of vesktx-board. Parsing is a pure function, so every accepted and
// refused form can be checked from a table; main acts on the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "program_head.h"

namespace board {

struct BoardOptions {
  std::string listenHost = "127.0.0.1";
  uint16_t listenPort = 8480;
  std::string redisUrlFile;  // empty: no Redis
  bool udp = false;
  std::string udpHost = "127.0.0.1";
  uint16_t udpPort = 0;
  std::string expectedFile;
  int maxPages = 32;
  std::string metricsValues;  // name filter; empty: no station values in /metrics
  std::string tlsCert, tlsKey;
  std::string loginFile;
  std::string victoriaMetricsUrlFile;  // empty: no look-back
  std::string alertmanagerUrlFile;     // empty: no alerts
  bool openWithoutLogin = false;       // a non-loopback listener without a login, asked for
  int loginFailuresPerClient = 5;      // failed sign-ins per minute and client address ...
  int loginFailuresTotal = 30;         // ... and in total; beyond: 429
  bool hashPassword = false;
  bool help = false;
  bool version = false;
};

struct ParsedArgs {
  BoardOptions opt;
  std::optional<std::string> error;  // a wrong command line (exit status 2)
};

std::string BoardUsage();
ParsedArgs ParseBoardArgs(const std::vector<std::string>& args);  // args[0]: the program

using tools::ParseHostPort;

}  // namespace board
