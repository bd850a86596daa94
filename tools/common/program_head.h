// The head every fleet-side program (vesktx-board, vesktx-recorder, vesktx-limits) starts
// with: its command line's common forms (--name=value, whole numbers in a range,
// ADDR:PORT, --help and --version), the first line of a file that holds a URL, the Redis
// client of a URL file, and the listening port of its HTTP server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "redis_client.h"

namespace httplib {
class Server;
}

namespace tools {

// One word of the command line: "--name=value" split at the first "=", anything else whole
// (its value, if any, is the next word).
struct OptionWord {
  std::string name;
  std::optional<std::string> inlineValue;
};
OptionWord SplitOptionWord(const std::string& word);

// A whole number from lo to hi written as plain decimal digits (a leading minus allowed).
bool ParseWholeNumber(std::string_view text, int lo, int hi, int* out);

// "[ADDR:]PORT" / "ADDR:PORT" ("[::1]:8480" for IPv6); port 0 means any free port. False
// when not of that form.
bool ParseHostPort(const std::string& text, bool hostOptional, std::string* host, uint16_t* port);

// "PROGRAM: message" on standard error; returns 2, the status of a start refused for its
// command line or a file it names.
int FailStart(std::string_view program, const std::string& message);

// The common end of main's command-line handling: a wrong command line (status 2, with a
// hint to --help), --help (the usage, 0) and --version (0). Nothing when the program goes on.
std::optional<int> EndOfCommandLine(std::string_view program, std::string_view version,
                                    const std::optional<std::string>& error, bool help,
                                    bool showVersion, std::string_view usage);

// The first line of a file, blanks around it removed; false when the file cannot be read.
bool FirstLineOfFile(const std::string& file, std::string* line);

// The Redis client of a URL file (the stations' URL syntax, the password unscrambled as for
// a station), the URL logged by masked(). Null when the file cannot be read, holds no URL or
// an invalid one: *err then says why ("--redis-url-file: ..."), never with the password.
struct RedisUrlFile {
  int64_t maxBulk = 256 * 1024;   // longest bulk string of a reply held whole
  bool discardOversized = false;  // skip a longer one and keep the link (else drop it)
  std::string (*masked)(std::string_view url) = nullptr;  // how the log shows the URL
};
std::unique_ptr<redis::Client> RedisClientFromUrlFile(const std::string& file,
                                                      const RedisUrlFile& how, std::string* err);

// Binds the server to host:port (port 0: any free port). The port it listens on, or -1.
int BindServer(httplib::Server& server, const std::string& host, int port);

}  // namespace tools
