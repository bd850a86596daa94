// Where the board reads from over HTTP (VictoriaMetrics, Alertmanager): a URL read from a
// file, since it may carry a user and password (http://user:password@host:port/prefix).
// The password is never logged and no error text repeats the URL.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

namespace board {

struct HttpTarget {
  bool tls = false;      // https
  std::string host;      // without brackets for IPv6
  int port = 0;          // 80 / 443 when the URL names none
  std::string basePath;  // "" or "/prefix" (no trailing slash): put before every path
  std::string user;      // empty: no basic authentication
  std::string password;

  // The URL with the password replaced by "***" (for the log).
  std::string Masked() const;
};

// "http://[user[:password]@]host[:port][/prefix]" or https; nothing (and *err) otherwise.
// *err never repeats the URL.
std::optional<HttpTarget> ParseHttpTarget(std::string_view url, std::string* err);

// The URL on the first line of FILE (blanks around it ignored).
std::optional<HttpTarget> HttpTargetFromFile(const std::string& file, std::string* err);

// A client for one request or a few in a row (not shared between threads), with the
// connection and read time-outs given.
std::unique_ptr<httplib::Client> MakeClient(const HttpTarget& t, std::chrono::milliseconds connect,
                                            std::chrono::milliseconds read);

// GET path (the target's basePath already in front); the body only up to maxBytes (a longer answer
// fails). The status, or 0 with *err when there was no answer (refused, timed out, too long).
int BoundedGet(httplib::Client& client, const std::string& path, size_t maxBytes, std::string* body,
               std::string* err);

// Percent-encodes everything but unreserved characters (for a query parameter).
std::string UrlEncode(std::string_view s);

}  // namespace board
