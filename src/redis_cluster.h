// The pieces of Redis Cluster routing that do no I/O: the hash slot of a key, the
// redirect replies (MOVED, ASK) and the slot map read from CLUSTER SLOTS.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "resp.h"

namespace redis {

inline constexpr int kSlotCount = 16384;

// CRC-16/XMODEM (polynomial 0x1021, initial value 0, no reflection); the check value of
// "123456789" is 0x31C3. Not the Modbus CRC of the field codecs.
uint16_t Crc16Xmodem(std::string_view bytes);

// The slot of a key: CRC-16/XMODEM of the key, or of its hash tag (the text between the
// first "{" and the next "}" when that text is not empty), modulo 16384.
int KeySlot(std::string_view key);

// The key whose slot decides where a command goes; nothing for commands without a key
// (PUBLISH, PING, ...), which any node carries.
std::optional<std::string_view> RoutingKey(std::span<const std::string> args);

// "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381"; an empty host ("MOVED 3999
// :6381") means the host of the node that sent the reply.
struct Redirect {
  bool ask = false;
  int slot = 0;
  std::string host;
  std::string port;
};
std::optional<Redirect> ParseRedirect(std::string_view errorText);

// One slot range and the address of its master.
struct SlotRange {
  int first = 0;
  int last = 0;  // inclusive
  std::string host;
  std::string port;
};
// The masters of the reply to CLUSTER SLOTS; nothing when the reply is not of its form.
// An empty host stands for the host of the node asked (as in redirects).
std::optional<std::vector<SlotRange>> ParseClusterSlots(const resp::Reply& reply);

// A cluster node's refusal of SELECT: the database number of the URL cannot exist there.
bool IsSelectRefusedByCluster(std::string_view errorText);

}  // namespace redis
