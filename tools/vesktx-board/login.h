// The board's login: a file holds either a token (a random line of at least 32 characters
// of letters, digits and -._~+/=, as `openssl rand -hex 32` makes) or a password hash line
// "pbkdf2_sha256$<iterations>$<salt>$<base64 of the 32-byte PBKDF2-HMAC-SHA256>" (the form Django
// uses), made by `vesktx-board --hash-password`. Secrets are compared in constant time; sessions
// are random 256-bit cookies kept in memory (a restart logs everyone out).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "station_model.h"

namespace board {

inline constexpr int kPbkdf2Iterations = 600000;  // OWASP's figure for PBKDF2-HMAC-SHA256
inline constexpr size_t kMinTokenLength = 32;
inline constexpr size_t kMinTokenDistinct = 8;  // "aaaa..." or "abab..." is no random token
inline constexpr Ms kSessionLifetime = 12 * 3600 * 1000;
inline constexpr size_t kMaxSessions = 1024;  // the oldest goes first
inline constexpr const char* kSessionCookie = "vesktx_board_session";

// A hash line for the password (a fresh random salt each time).
std::string HashPasswordLine(std::string_view password, int iterations = kPbkdf2Iterations);

class Login {
 public:
  // The login file's first line; nothing with *err when it is neither form. *err never
  // holds the file's content.
  static std::unique_ptr<Login> FromLine(std::string_view line, std::string* err);
  static std::unique_ptr<Login> Load(const std::string& file, std::string* err);

  // The password, or the token: a token's SHA-256 is compared (a long random token needs no
  // slow hash); a password is derived (PBKDF2, one derivation at a time), and a bearer
  // password found right is remembered by its SHA-256, so it is derived once.
  bool CheckSecret(std::string_view secret) const;
  bool isToken() const { return !token_.empty(); }

  std::string NewSession(Ms now) const;
  bool ValidSession(std::string_view id, Ms now) const;

 private:
  Login() = default;
  std::string token_;
  std::string salt_;
  std::string hash_;  // 32 bytes
  int iterations_ = 0;
  mutable std::mutex mu_;
  mutable std::map<std::string, Ms, std::less<>> sessions_;  // id → expiry
  mutable std::list<std::string> order_;                     // oldest first
  mutable std::map<std::string, bool> checked_;  // SHA-256 of bearer secrets found right
};

// Failed sign-in attempts allowed per client address and in total: each budget is a
// window of `period` holding at most its limit of attempts (a generic cell rate: one more
// attempt every period/limit). An attempt takes its place before the secret is checked
// (so a flood never queues derivations), and a right one gives it back (so successes cost
// nothing). Thread-safe; times are monotonic milliseconds.
class FailureBudget {
 public:
  static constexpr size_t kMaxClients = 65536;  // addresses tracked; beyond: refused

  FailureBudget(int perClient, int total, Ms period = 60000);
  // 0: go on; otherwise the milliseconds until this client may try again.
  Ms Take(const std::string& client, Ms now);
  void GiveBack(const std::string& client);

 private:
  struct Cell {
    Ms interval = 0;  // period / limit
    Ms ahead = 0;     // period - interval: how far the cell may run ahead of now
  };
  static Ms Due(Ms* tat, const Cell& cell, Ms now);
  const Cell client_, total_;
  std::mutex mu_;
  std::map<std::string, Ms, std::less<>> clients_;  // theoretical arrival time per address
  Ms totalTat_ = 0;
};

}  // namespace board
