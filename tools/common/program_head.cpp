/*
 * Helpers behind the command line and start-up of the fleet-side programs: option words are split,
 * whole numbers and ADDR:PORT checked, start-up failures written to standard error with status 2,
 * a Redis client built from the first line of a URL file, and an HTTP server bound. The number and
 * address parsers write their out-parameters only on success, so a caller's defaults survive a
 * refused value.
 */
#include "program_head.h"

#include <charconv>
#include <fstream>
#include <iostream>

#include <httplib.h>

#include "conf_ini.h"
#include "log.h"
#include "rdsc.h"

namespace tools {

OptionWord SplitOptionWord(const std::string& word) {
  // Only a word starting with "--" is split, at its first "=": "--port=0" gives "--port" and "0",
  // "--a=b=c" gives value "b=c"; "-p=1" stays whole.
  if (const size_t eq = word.find('='); word.starts_with("--") && eq != std::string::npos) {
    return {word.substr(0, eq), word.substr(eq + 1)};
  }
  return {word, std::nullopt};
}

bool ParseWholeNumber(std::string_view text, int lo, int hi, int* out) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars takes a leading minus but no plus or blanks; a value too big for int sets ec and
  // trailing text leaves end short, so "12x", "+3" and "99999999999" are all refused.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < lo || n > hi) {
    return false;
  }
  *out = n;
  return true;
}

bool ParseHostPort(const std::string& text, bool hostOptional, std::string* host, uint16_t* port) {
  std::string h, p;
  // Bracketed form: "[::1]:8480" gives host "::1" and port "8480"; anything but ":" right after
  // "]" is refused.
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || text.substr(close + 1, 1) != ":") return false;
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    if (h.find(':') != std::string::npos) return false;
  } else {
    // No colon: the whole text is the port, allowed only when the host is optional.
    if (!hostOptional) return false;
    p = text;
  }
  if (h.empty() && !hostOptional) return false;
  int v = 0;
  // The minus check keeps "-0" out, which ParseWholeNumber would read as 0.
  if (p.starts_with('-') || !ParseWholeNumber(p, 0, 65535, &v)) return false;
  // An empty host leaves *host as the caller set it.
  if (!h.empty()) *host = h;
  *port = static_cast<uint16_t>(v);
  return true;
}

int FailStart(std::string_view program, const std::string& message) {
  std::cerr << program << ": " << message << "\n";
  return 2;
}

std::optional<int> EndOfCommandLine(std::string_view program, std::string_view version,
                                    const std::optional<std::string>& error, bool help,
                                    bool showVersion, std::string_view usage) {
  // An error wins over --help, and --help wins over --version.
  if (error) {
    std::cerr << program << ": " << *error << "\n"
              << "Try " << program << " --help.\n";
    return 2;
  }
  if (help) {
    std::cout << usage;
    return 0;
  }
  if (showVersion) {
    std::cout << program << " " << version << "\n";
    return 0;
  }
  return std::nullopt;
}

bool FirstLineOfFile(const std::string& file, std::string* line) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  line->clear();
  std::getline(in, *line);
  const std::string_view blanks = " \t\r\n";
  while (!line->empty() && blanks.find(line->back()) != std::string_view::npos) line->pop_back();
  const size_t start = line->find_first_not_of(" \t");
  *line = start == std::string::npos ? "" : line->substr(start);
  return true;
}

std::unique_ptr<redis::Client> RedisClientFromUrlFile(const std::string& file,
                                                      const RedisUrlFile& how, std::string* err) {
  std::string url;
  if (!FirstLineOfFile(file, &url)) {
    *err = "--redis-url-file: cannot read " + file;
    return nullptr;
  }
  if (url.empty()) {
    *err = "--redis-url-file: " + file + " holds no URL";
    return nullptr;
  }
  NewRdscResult r = TryNewRdsc(url);
  if (r.err) {
    *err = "--redis-url-file: " + file + ": invalid Redis URL: " + *r.err;
    return nullptr;
  }
  // The caller's masking function, when given, replaces the default password mask in the log line.
  LOG("Redis:", how.masked ? how.masked(url) : MaskRedisPassword(url));
  redis::ClientOptions co;
  co.conn = ToConnOptions(r.rdsc->opt);
  co.conn.maxBulkLength = how.maxBulk;
  co.conn.discardOversized = how.discardOversized;
  return std::make_unique<redis::Client>(std::move(co));
}

int BindServer(httplib::Server& server, const std::string& host, int port) {
  // Port 0 lets the library pick a free port and returns its result; otherwise the asked-for port
  // on success, or -1.
  if (port == 0) return server.bind_to_any_port(host);
  return server.bind_to_port(host, port) ? port : -1;
}

}  // namespace tools
