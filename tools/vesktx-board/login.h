// The board's login: a file holds either a token (any line of at least 16 characters)
// or a password hash line "pbkdf2_sha256$<iterations>$<salt>$<base64 of the 32-byte
// PBKDF2-HMAC-SHA256>" (the form Django uses), made by `vesktx-board --hash-password`.
// Secrets are compared in constant time; sessions are random 256-bit cookies kept in
// memory (a restart logs everyone out).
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
inline constexpr size_t kMinTokenLength = 16;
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

  bool CheckSecret(std::string_view secret) const;  // the password, or the token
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

}  // namespace board
