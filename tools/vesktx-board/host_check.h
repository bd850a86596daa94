// Names and addresses: which listening addresses are this computer's alone (loopback), and
// which Host headers the board answers.
#pragma once

#include <string_view>

namespace board {

// Which Host headers a request may carry (a web page elsewhere whose name an attacker
// points at the board's address, DNS rebinding, sends its own name).
enum class HostRule {
  kLoopback,  // a loopback listener: localhost, 127.x.x.x literals and [::1], any port
  kAddress,   // no login: localhost and IP address literals only, never a name
  kAny,       // with a login on an open address
};
// "localhost" or a literal loopback address (listening addresses).
bool IsLoopbackAddress(std::string_view name);
// The Host header `host` ("name", "name:port", "[v6]:port") passes the rule.
bool HostAllowed(std::string_view host, HostRule rule);

}  // namespace board
