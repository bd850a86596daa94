#include "http_target.h"

#include <charconv>
#include <fstream>

#include "bytes.h"

namespace board {

namespace {

// Percent-decoding of the user and password; nothing when a "%" is not followed by two
// hex digits.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool HasControlOrBlank(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string Trim(std::string s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  size_t start = 0;
  while (start < s.size() && blank(s[start])) ++start;
  return s.substr(start);
}

bool ParsePort(std::string_view p, int* port) {
  int v = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || v < 1 || v > 65535) {
    return false;
  }
  *port = v;
  return true;
}

// host[:port] or [v6]:port into t; false when malformed.
bool ParseHostPort(std::string_view hp, HttpTarget* t) {
  std::string_view port;
  if (hp.starts_with('[')) {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    t->host = std::string(hp.substr(1, close - 1));
    const std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    const size_t colon = hp.find(':');
    t->host = std::string(hp.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = hp.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (t->host.empty() || t->host.find(']') != std::string::npos) return false;
  }
  t->port = t->tls ? 443 : 80;
  return port.empty() || ParsePort(port, &t->port);
}

// The host as in a URL: an IPv6 address in brackets.
void AppendHost(std::string& s, const std::string& host) {
  const bool v6 = host.find(':') != std::string::npos;
  if (v6) s.push_back('[');
  s.append(host);
  if (v6) s.push_back(']');
}

}  // namespace

std::string HttpTarget::Masked() const {
  std::string s = tls ? "https://" : "http://";
  if (!user.empty()) {
    s.append(user);
    if (!password.empty()) s.append(":***");
    s.push_back('@');
  }
  AppendHost(s, host);
  s.push_back(':');
  s.append(std::to_string(port));
  s.append(basePath);
  return s;
}

std::optional<HttpTarget> ParseHttpTarget(std::string_view url, std::string* err) {
  HttpTarget t;
  if (url.starts_with("https://")) {
    t.tls = true;
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else {
    *err = "not an http:// or https:// URL";
    return std::nullopt;
  }
  if (HasControlOrBlank(url)) {
    *err = "the URL holds a blank or a control character";
    return std::nullopt;
  }
  if (url.find_first_of("?#") != std::string_view::npos) {
    *err = "the URL may not hold a query (?) or a fragment (#)";
    return std::nullopt;
  }
  const size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : url.substr(slash);
  while (path.ends_with('/')) path.remove_suffix(1);
  t.basePath = std::string(path);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t colon = info.find(':');
    const auto user = PercentDecode(info.substr(0, colon));
    const auto password = colon == std::string_view::npos ? std::optional<std::string>("")
                                                          : PercentDecode(info.substr(colon + 1));
    if (!user || !password || user->empty()) {
      *err = "the URL's user and password are not of the form user:password (percent-encoded)";
      return std::nullopt;
    }
    t.user = *user;
    t.password = *password;
  }
  if (!ParseHostPort(authority, &t)) {
    *err = "the URL's host and port are not of the form host, host:port or [v6 address]:port";
    return std::nullopt;
  }
  return t;
}

std::optional<HttpTarget> HttpTargetFromFile(const std::string& file, std::string* err) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *err = "cannot read " + file;
    return std::nullopt;
  }
  std::string line;
  std::getline(in, line);
  line = Trim(line);
  if (line.empty()) {
    *err = file + " holds no URL";
    return std::nullopt;
  }
  std::string why;
  std::optional<HttpTarget> t = ParseHttpTarget(line, &why);
  if (!t) *err = file + ": " + why;
  return t;
}

std::unique_ptr<httplib::Client> MakeClient(const HttpTarget& t, std::chrono::milliseconds connect,
                                            std::chrono::milliseconds read) {
  std::string origin = t.tls ? "https://" : "http://";
  AppendHost(origin, t.host);
  origin.push_back(':');
  origin.append(std::to_string(t.port));
  auto c = std::make_unique<httplib::Client>(origin);
  c->set_connection_timeout(connect);
  c->set_read_timeout(read);
  c->set_write_timeout(read);
  c->set_keep_alive(false);
  if (!t.user.empty()) c->set_basic_auth(t.user, t.password);
  return c;
}

int BoundedGet(httplib::Client& client, const std::string& path, size_t maxBytes, std::string* body,
               std::string* err) {
  body->clear();
  bool tooLong = false;
  httplib::Result r = client.Get(path, [&](const char* data, size_t n) {
    if (body->size() + n > maxBytes) {
      tooLong = true;
      return false;
    }
    body->append(data, n);
    return true;
  });
  if (tooLong) {
    *err = "the answer is longer than " + std::to_string(maxBytes / 1024) + " KiB";
    body->clear();
    return 0;
  }
  if (!r) {
    *err = httplib::to_string(r.error());
    return 0;
  }
  return r->status;
}

std::string UrlEncode(std::string_view s) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace board
