/*
 * Works out where a Redis Cluster command belongs and reads the cluster's answers about placement,
 * with no I/O. RoutingKey picks a command's key argument, and KeySlot hashes that key (or its hash
 * tag) with Crc16Xmodem into one of kSlotCount slots. The caller then maps the slot to a node
 * using the ranges ParseClusterSlots extracts or the redirect ParseRedirect reads from an error
 * reply. Each parser returns nothing rather than partial data when its input departs from the
 * expected form.
 */
#include "redis_cluster.h"

#include <algorithm>
#include <charconv>

namespace redis {

namespace {

// The whole string must be the number: empty text, trailing bytes ("12x") or a value beyond int64
// is refused.
bool ParseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Only 1 through 65535 pass, so "0", "-1" and "70000" are refused before a port string is kept.
bool ValidPort(std::string_view s) {
  int64_t p = 0;
  return ParseInt(s, &p) && p > 0 && p <= 65535;
}

// host:port with the port after the last colon (IPv6 hosts keep their colons).
bool SplitAddress(std::string_view addr, std::string* host, std::string* port) {
  // The last colon is used so that "::1:6381" splits into host "::1" and port "6381".
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  // Brackets are stripped only as a pair: "[::1]:6381" gives host "::1", while ":6381" gives an
  // empty host.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = h;
  *port = addr.substr(colon + 1);
  return ValidPort(*port);
}

}  // namespace

uint16_t Crc16Xmodem(std::string_view bytes) {
  uint16_t crc = 0;
  for (const char c : bytes) {
    // Each byte enters the top of the 16-bit register and is then shifted through bit by bit, most
    // significant first.
    crc ^= static_cast<uint16_t>(static_cast<uint8_t>(c) << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

int KeySlot(std::string_view key) {
  // Only the first '{' counts: "{user1}.a" and "{user1}.b" both hash "user1" and share a slot.
  // "{}x" has an empty tag, so the whole key is hashed.
  const size_t open = key.find('{');
  if (open != std::string_view::npos) {
    const size_t close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  // The CRC ranges up to 65535; the modulo maps it to 0..16383.
  return Crc16Xmodem(key) % kSlotCount;
}

std::optional<std::string_view> RoutingKey(std::span<const std::string> args) {
  if (args.size() < 2) return std::nullopt;
  // Lowercases ASCII letters in a copy, so "SET" and "set" match; other bytes stay as they are.
  std::string cmd = args[0];
  std::transform(cmd.begin(), cmd.end(), cmd.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  // Each listed command routes by args[1]; MGET and DEL route by their first key only.
  for (const char* keyed :
       {"set", "del", "hmset", "expire", "get", "ttl", "hgetall", "exists", "mget", "getrange",
        "strlen", "xadd", "xack", "xdel", "xlen", "xautoclaim", "xpending", "xrange", "xtrim"}) {
    if (cmd == keyed) return std::string_view(args[1]);
  }
  // XGROUP CREATE key ..., XINFO STREAM key: the key after the subcommand.
  if ((cmd == "xgroup" || cmd == "xinfo") && args.size() >= 3) return std::string_view(args[2]);
  // EVAL/EVALSHA script numkeys key ...: the first key, when there is one.
  if ((cmd == "evalsha" || cmd == "eval") && args.size() >= 4 && args[2] != "0") {
    return std::string_view(args[3]);
  }
  return std::nullopt;
}

std::optional<Redirect> ParseRedirect(std::string_view text) {
  Redirect r;
  if (text.starts_with("MOVED ")) {
    text.remove_prefix(6);
  } else if (text.starts_with("ASK ")) {
    r.ask = true;
    text.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  int64_t slot = 0;
  // The slot must parse and lie in 0..16383, so "MOVED 16384 h:1" is refused.
  if (!ParseInt(text.substr(0, space), &slot) || slot < 0 || slot >= kSlotCount) {
    return std::nullopt;
  }
  r.slot = static_cast<int>(slot);
  if (!SplitAddress(text.substr(space + 1), &r.host, &r.port)) return std::nullopt;
  return r;
}

std::optional<std::vector<SlotRange>> ParseClusterSlots(const resp::Reply& reply) {
  if (reply.type != resp::Type::kArray) return std::nullopt;
  std::vector<SlotRange> out;
  for (const resp::Reply& e : reply.elements) {
    // [first, last, [host, port, id, ...], replicas...]
    if (e.type != resp::Type::kArray || e.elements.size() < 3) return std::nullopt;
    const auto& first = e.elements[0];
    const auto& last = e.elements[1];
    const auto& master = e.elements[2];
    if (first.type != resp::Type::kInteger || last.type != resp::Type::kInteger ||
        master.type != resp::Type::kArray || master.elements.size() < 2 ||
        master.elements[0].type != resp::Type::kBulk ||
        master.elements[1].type != resp::Type::kInteger) {
      return std::nullopt;
    }
    // Ranges must satisfy 0 <= first <= last < 16384, and the master's port must be 1..65535.
    if (first.integer < 0 || last.integer < first.integer || last.integer >= kSlotCount ||
        master.elements[1].integer <= 0 || master.elements[1].integer > 65535) {
      return std::nullopt;
    }
    // The port is kept as decimal text, in the same form as Redirect and ConnOptions.
    out.push_back({static_cast<int>(first.integer), static_cast<int>(last.integer),
                   master.elements[0].str, std::to_string(master.elements[1].integer)});
  }
  return out;
}

bool IsSelectRefusedByCluster(std::string_view text) {
  // Matched as a substring of the server's error text.
  return text.find("SELECT is not allowed in cluster mode") != std::string_view::npos;
}

}  // namespace redis
