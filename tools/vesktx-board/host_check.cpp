/*
 * Decides whether a listening address is loopback and whether a request's Host header passes a
 * HostRule. HostAllowed first splits the header into a name and an optional port with SplitHost.
 * It then tests a bracketed name as an IPv6 literal through asio, and any other name as
 * "localhost" or a strict dotted-quad IPv4 literal. IsLoopbackAddress applies the same tests to a
 * bare name that has no port and no brackets.
 */
#include "host_check.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include <asio/ip/address_v6.hpp>

namespace board {

namespace {

bool IsDecimalOctet(std::string_view part) {
  // Leading zeros ("01") are refused so that each octet has one spelling; at most three digits
  // keeps v far from overflow before the 255 check.
  if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
  int v = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v <= 255;
}

// The first octet of a dotted-quad IPv4 literal ("127.0.0.1"); -1 for anything else
// ("127.1", "0x7f.0.0.1", "127.0.0.1.example").
int Ipv4FirstOctet(std::string_view name) {
  int first = -1;
  for (int i = 0; i < 4; ++i) {
    const size_t dot = name.find('.');
    const std::string_view part = i < 3 ? name.substr(0, dot) : name;
    // The first three passes take the text before the next dot and the fourth takes the rest, so
    // "1.2.3.4.5" fails because its fourth part "4.5" holds a dot.
    if ((i < 3 && dot == std::string_view::npos) || !IsDecimalOctet(part)) return -1;
    if (i == 0) {
      first = 0;
      // The part has already passed IsDecimalOctet, so its digits are summed without further
      // checks.
      for (const char c : part) first = first * 10 + (c - '0');
    }
    name = i < 3 ? name.substr(dot + 1) : std::string_view();
  }
  return first;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

struct HostParts {
  std::string_view name;  // without the brackets of an IPv6 literal
  bool bracketed = false;
};

// "name", "name:port", "[v6]" or "[v6]:port", the port 1 to 5 digits; nothing otherwise.
std::optional<HostParts> SplitHost(std::string_view host) {
  HostParts p;
  std::string_view rest;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // "[::1]:8080" gives the name "::1" and the rest ":8080"; "[]" gives an empty name, which is
    // refused below.
    p.name = host.substr(1, close - 1);
    p.bracketed = true;
    rest = host.substr(close + 1);
  } else {
    const size_t colon = host.find(':');
    p.name = host.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  if (!rest.empty()) {
    const std::string_view port = rest.substr(1);
    // A rest that does not start with a colon, as in "[::1]x", is refused.
    if (rest[0] != ':' || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (p.name.empty()) return std::nullopt;
  return p;
}

std::optional<asio::ip::address_v6> Ipv6Literal(std::string_view name) {
  asio::error_code ec;
  // Parse errors land in ec instead of throwing.
  const asio::ip::address_v6 a = asio::ip::make_address_v6(std::string(name), ec);
  if (ec) return std::nullopt;
  return a;
}

}  // namespace

bool IsLoopbackAddress(std::string_view name) {
  if (EqualsIgnoringCase(name, "localhost")) return true;
  if (Ipv4FirstOctet(name) == 127) return true;
  const auto v6 = Ipv6Literal(name);
  return v6 && v6->is_loopback();
}

bool HostAllowed(std::string_view host, HostRule rule) {
  if (rule == HostRule::kAny) return true;
  const std::optional<HostParts> p = SplitHost(host);
  if (!p) return false;
  if (p->bracketed) {
    const auto v6 = Ipv6Literal(p->name);
    // kAddress takes any IPv6 literal, while kLoopback takes only the loopback address ::1.
    return v6 && (rule == HostRule::kAddress || v6->is_loopback());
  }
  if (EqualsIgnoringCase(p->name, "localhost")) return true;
  const int first = Ipv4FirstOctet(p->name);
  // With kAddress any dotted-quad passes (first >= 0); with kLoopback only 127.x.x.x passes. Other
  // names such as "example.org" give -1 and fail both rules.
  return rule == HostRule::kAddress ? first >= 0 : first == 127;
}

}  // namespace board
