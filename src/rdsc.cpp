/*
 * Turns a redis or rediss URL into connection options and builds the publisher around them.
 * ParseRedisUrl runs a generic URL parse (scheme, user info, host, decoded path, raw query), then
 * checks the scheme, refuses query parameters, splits host and port with defaults and reads a
 * single path segment as the database. Error texts go through ParseFailure or the fail lambda so
 * that a mis-cut password is masked before quoting. TryNewRdsc adds password unscrambling and the
 * client; the Rdsc methods prefix keys with the station code, and ListenCmds and StopListening
 * share listening_ and stopListening_ under listenMu_.
 */
#include "rdsc.h"

#include "conf_ini.h"

#include <charconv>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "funcs.h"
#include "globals.h"
#include "log.h"
#include "platform/platform.h"
#include "quote.h"

std::unique_ptr<Rdsc> rdsc;

namespace {

// ---- URL syntax (the generic rules of RFC 3986 as the usual URL parsers apply them) ----

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int HexValue(char c) {
  // Only called after IsHex; c | 0x20 folds 'A'..'F' to lower case, so 'B' gives 'b' - 'a' + 10 =
  // 11.
  return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}

enum class Mode { kHost, kUserPassword, kPath, kQuery };

// Characters a host may hold unescaped.
bool HostChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  // ':' and the brackets are allowed so that a port and an IPv6 literal pass; bytes from 0x80 up
  // are not checked by Unescape.
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// Percent-decoding; the error names the faulty escape or host character.
bool Unescape(std::string_view s, Mode mode, std::string* out, std::string* err) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Two hex digits must follow: for "%4" at the end, i + 2 equals s.size(), so the escape is
      // reported, and substr(i, 3) quotes only the bytes present.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        *err = "invalid URL escape " + Quote(s.substr(i, 3));
        return false;
      }
      // "%41" gives 4*16+1 = 65, 'A'; a decoded byte may be any value, and it bypasses the host
      // character check below.
      out->push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
      continue;
    }
    if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 && !HostChar(c)) {
      *err = "invalid character " + Quote(s.substr(i, 1)) + " in host name";
      return false;
    }
    if (mode == Mode::kQuery && c == '+') {
      out->push_back(' ');
      continue;
    }
    out->push_back(c);
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    // '@' may appear because the authority is split at its last '@'; '%' passes here and its
    // escapes are checked by Unescape later.
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

struct Url {
  std::string scheme;
  bool hasPassword = false;
  std::string password;
  std::string host;  // authority host with its port, brackets kept
  std::string path;  // decoded
  std::string rawQuery;
};

bool ParseHost(std::string_view host, std::string* out, std::string* err) {
  std::string_view colonPort;
  // For a bracketed host only the text after the last ']' can be a port, so the colons of "[::1]"
  // are not taken for a port separator.
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      *err = "missing ']' in host";
      return false;
    }
    colonPort = host.substr(close + 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    colonPort = host.substr(colon);
  }
  if (!ValidOptionalPort(colonPort)) {
    *err = "invalid port " + Quote(colonPort) + " after host";
    return false;
  }
  return Unescape(host, Mode::kHost, out, err);
}

bool ParseUrl(std::string_view raw, Url* u, std::string* err) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      *err = "net/url: invalid control character in URL";
      return false;
    }
  }
  std::string_view rest = raw.substr(0, raw.find('#'));  // the fragment plays no part
  // Scheme: a letter, then letters, digits, '+', '-', '.', up to the first ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (IsAlpha(c)) continue;
    if ((IsDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) {
        *err = "missing protocol scheme";
        return false;
      }
      for (char s : rest.substr(0, i))
        u->scheme.push_back(static_cast<char>(s | (IsAlpha(s) ? 0x20 : 0)));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  // The query is split off before the authority is read, so an unescaped '?' or '/' in a password
  // cuts the authority short, the case SuspectSecretEnd detects.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u->rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // "redis:x" sets no host and no path, so it later connects to localhost:6379, database 0.
    if (!u->scheme.empty()) return true;  // opaque form "redis:x": no host, no path
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      *err = "first path segment in URL cannot contain colon";
      return false;
    }
  }
  if (rest.starts_with("//") && (!u->scheme.empty() || !rest.starts_with("///"))) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view hostPart = authority;
    // The last '@' ends the user info, so an unescaped '@' in a password stays in it.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      hostPart = authority.substr(at + 1);
      if (!ValidUserinfo(userinfo)) {
        *err = "net/url: invalid userinfo";
        return false;
      }
      // Only a colon marks a password: "u@h" sets none, and the user name is decoded solely to
      // check its escapes, then dropped.
      if (const size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
        std::string ignored;
        // An escape fault is reported without quoting it: it sits inside the password.
        if (!Unescape(userinfo.substr(colon + 1), Mode::kUserPassword, &u->password, &ignored) ||
            !Unescape(userinfo.substr(0, colon), Mode::kUserPassword, &ignored, &ignored)) {
          *err = "net/url: invalid userinfo";
          return false;
        }
        u->hasPassword = true;
      }
    }
    if (!ParseHost(hostPart, &u->host, err)) return false;
  }
  return Unescape(rest, Mode::kPath, &u->path, err);
}

// Query parameters as the usual parsers count them: "a&&b=1" has two, "&" none;
// malformed pairs are skipped.
size_t CountQueryParams(std::string_view q) {
  size_t n = 0;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // "x;y=1&db=2" counts one; a pair with a bad escape such as "a=%zz" is skipped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    std::string k, v, e;
    if (!Unescape(pair.substr(0, eq), Mode::kQuery, &k, &e)) continue;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), Mode::kQuery, &v, &e))
      continue;
    ++n;
  }
  return n;
}

// host[:port] or [v6][:port]; false when it is not of that form.
bool SplitHostPort(std::string_view hp, std::string* host, std::string* port) {
  // "[::1]:6380" gives host "::1" and port "6380"; "[::1]x" fails because the text after ']' is no
  // port.
  if (!hp.empty() && hp[0] == '[') {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = hp.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    *host = hp.substr(1, close - 1);
    *port = after.empty() ? std::string_view() : after.substr(1);
    return host->find_first_of("[]") == std::string::npos;
  }
  const size_t colon = hp.rfind(':');
  *host = hp.substr(0, colon);
  *port = colon == std::string_view::npos ? std::string_view() : hp.substr(colon + 1);
  // Without brackets the last colon splits, so "::1" leaves host ":" with a colon and fails; the
  // caller then keeps the whole text as host.
  return host->find_first_of(":[]") == std::string::npos;
}

// Decimal: one optional sign, then digits and nothing else ("+-1" is no number), within
// 64 bits.
bool Atoi(std::string_view s, int64_t* out) {
  const bool signed_ = !s.empty() && (s[0] == '+' || s[0] == '-');
  const std::string_view digits = s.substr(signed_ ? 1 : 0);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  // s is non-empty here since digits is; a value beyond the int64 range makes from_chars report an
  // error.
  if (s[0] == '+') s.remove_prefix(1);  // from_chars takes a minus only
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::vector<std::string_view> PathParts(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Empty segments are dropped: "/3" and "//3//" give ["3"], while "/" and "" give none.
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Where what may be user info begins: after "scheme://", or after "scheme:" (the start
// when there is no colon) when the two slashes are missing, as in the typing slip
// "redis:/:pw@h". Without them nothing is read as user info, so the password would
// otherwise show up in the quoted path.
struct SecretSpan {
  size_t start = 0;
  bool authority = false;  // "//" follows the scheme
};
SecretSpan SecretStart(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return {0, false};
  if (url.substr(colon + 1, 2) == "//") return {colon + 3, true};
  return {colon + 1, false};
}

// An '@' after the authority means a password that holds an unescaped '/', '?' or '#'
// cut the authority short, and an '@' in a URL without "//" after its scheme means user
// info that was not read as such: then everything up to that '@' may be secret.
size_t SuspectSecretEnd(std::string_view url) {
  const size_t lastAt = url.rfind('@');
  if (lastAt == std::string_view::npos) return std::string_view::npos;
  const SecretSpan span = SecretStart(url);
  if (!span.authority) return lastAt >= span.start ? lastAt : std::string_view::npos;
  const size_t authEnd = url.find_first_of("/?#", span.start);
  if (authEnd == std::string_view::npos || lastAt < authEnd) return std::string_view::npos;
  return lastAt;
}

std::string ParseFailure(std::string_view url, const std::string& reason) {
  if (const size_t end = SuspectSecretEnd(url); end != std::string_view::npos) {
    const SecretSpan span = SecretStart(url);
    const std::string masked =
        std::string(url.substr(0, span.start)) + "xxxxx" + std::string(url.substr(end));
    return "parse " + Quote(masked.substr(0, masked.find('#'))) +
           (span.authority ? ": the password holds a character that must be percent-escaped"
                           : ": user info needs \"//\" after the scheme");
  }
  const std::string masked = MaskRedisPassword(url);
  return "parse " + Quote(masked.substr(0, masked.find('#'))) + ": " + reason;
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  // A colon in the host means an IPv6 literal: "::1" and "6379" give "[::1]:6379".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace

ParsedRedisUrl ParseRedisUrl(std::string_view url) {
  ParsedRedisUrl r;
  Url u;
  std::string err;
  if (!ParseUrl(url, &u, &err)) {
    r.err = ParseFailure(url, err);
    return r;
  }
  auto fail = [&](std::string reason) {
    // A reason quoting part of a mis-cut URL could hold part of the password.
    if (SuspectSecretEnd(url) != std::string_view::npos) return ParseFailure(url, reason);
    return reason;
  };
  if (u.scheme != "redis" && u.scheme != "rediss") {
    r.err = fail("invalid redis URL scheme: " + u.scheme);
    return r;
  }
  RedisOptions& o = r.opt;
  if (u.hasPassword) o.password = u.password;
  // Any counted parameter is an error, but "?" alone or "?&" counts zero and passes.
  if (CountQueryParams(u.rawQuery) > 0) {
    r.err = fail("no options supported");
    return r;
  }
  if (!SplitHostPort(u.host, &o.host, &o.port)) {
    o.host = u.host;
    o.port.clear();
  }
  if (o.host.empty()) o.host = "localhost";
  if (o.port.empty()) o.port = "6379";
  o.addr = JoinHostPort(o.host, o.port);
  const auto parts = PathParts(u.path);
  // A single segment must be a 64-bit number: "/2" selects database 2, "/x" fails; without
  // segments db stays 0.
  if (parts.size() == 1 && !Atoi(parts[0], &o.db)) {
    r.err = fail("invalid redis database number: " + Quote(parts[0]));
    return r;
  }
  if (parts.size() > 1) {
    r.err = fail("invalid redis URL path: " + u.path);
    return r;
  }
  if (u.scheme == "rediss") {
    o.tls = true;
    o.serverName = o.host;
  }
  return r;
}

redis::ConnOptions ToConnOptions(const RedisOptions& opt) {
  redis::ConnOptions c;
  c.host = opt.host;
  c.port = opt.port;
  c.password = opt.password;
  c.db = opt.db;
  c.tls = opt.tls;
  c.serverName = opt.serverName;
  return c;
}

NewRdscResult TryNewRdsc(std::string_view url) {
  // The build-time default then parses like any other URL.
  if (url.empty()) url = VESKTX_DEFAULT_REDIS_URL;
  ParsedRedisUrl parsed = ParseRedisUrl(url);
  if (parsed.err) return {nullptr, parsed.err};
  auto r = std::make_unique<Rdsc>();
  r->opt = std::move(parsed.opt);
  if (!r->opt.password.empty()) {
    // A password that SimpleDecrypt cannot unscramble is kept as written; only a successful result
    // replaces it.
    DecryptResult plain = SimpleDecrypt(r->opt.password);
    if (!plain.err) r->opt.password = std::move(plain.text);
  }
  redis::ClientOptions co;
  co.conn = ToConnOptions(r->opt);
  r->cli = std::make_unique<redis::Client>(std::move(co));
  return {std::move(r), std::nullopt};
}

std::unique_ptr<Rdsc> NewRdsc(std::string_view url) {
  NewRdscResult r = TryNewRdsc(url);
  if (r.err) {
    vlog::Flush();  // the configuration lines logged before
    // The process ends with status 0, so no caller sees a null publisher.
    platform::WriteStdout("RedisErr.InvalidUrl: " + *r.err + "\n");
    std::exit(0);
  }
  return std::move(r.rdsc);
}

std::string Rdsc::key(std::string_view name) const {
  // With station code "S1", key("temp") gives "S1:temp".
  return fmt::format("{}:{}", fzdm, name);
}

void Rdsc::Set(std::string_view name, std::string_view val) {
  cli->Do({"set", key(name), val, "ex", "10"});
}

void Rdsc::HMSet(std::string_view name, const std::map<std::string, std::string>& fields) {
  const std::string k = key(name);
  // DEL first, so fields absent from the new map do not survive; an empty map leaves the key
  // deleted and sets no expiry.
  cli->Do({"del", k});
  if (fields.empty()) return;
  std::vector<std::string> args = {"hmset", k};
  args.reserve(2 + 2 * fields.size());
  for (const auto& [f, v] : fields) {
    args.push_back(f);
    args.push_back(v);
  }
  cli->Do(args);
  cli->Do({"expire", k, "7"});
}

void Rdsc::Publish(std::string_view channel, std::string_view message) {
  cli->Do({"publish", channel, message});
}

void Rdsc::ListenCmds() {
  // The subscription exists before the check, so if StopListening ran first, the return below
  // destroys it unused.
  std::unique_ptr<redis::Subscription> sub = cli->PSubscribe("vesk:cmd*");
  {
    std::lock_guard lk(listenMu_);
    if (stopListening_) return;
    listening_ = sub.get();
  }
  redis::Message m;
  while (sub->Receive(&m)) {
    LOG("From:", vlog::Cut{m.channel, kShownChannel}, "Msg:", vlog::Cut{m.payload, kShownPayload});
  }
  // listening_ is cleared under the lock before sub is destroyed, so StopListening never closes a
  // freed subscription.
  std::lock_guard lk(listenMu_);
  listening_ = nullptr;
}

void Rdsc::StopListening() {
  std::lock_guard lk(listenMu_);
  stopListening_ = true;
  // Close makes the blocked Receive return false; before a subscription exists, the flag alone
  // stops ListenCmds at its check.
  if (listening_) listening_->Close();
}
