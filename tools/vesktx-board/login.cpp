#include "login.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace board {

namespace {

constexpr std::string_view kHashPrefix = "pbkdf2_sha256$";
constexpr int kMinIterations = 1000;

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> FromBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t size = static_cast<size_t>(n);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;  // padding
  out.resize(size);
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return {};
  }
  return out;
}

std::string Pbkdf2(std::string_view password, std::string_view salt, int iterations) {
  std::string out(32, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), 32,
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return {};
  }
  return out;
}

std::string Sha256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

bool SameBytes(std::string_view a, std::string_view b) {
  // Lengths are not secret (a token's length is fixed by whoever made it); the bytes are.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// A token as a generator makes one (hex, base64, URL-safe): long, of token characters only,
// and not a few characters repeated. A password or a phrase belongs in a hash line.
bool RandomLookingToken(std::string_view line) {
  if (line.size() < kMinTokenLength) return false;
  std::set<char> distinct;
  for (const char c : line) {
    const bool tokenChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') ||
                           std::string_view("-._~+/=").find(c) != std::string_view::npos;
    if (!tokenChar) return false;
    distinct.insert(c);
  }
  return distinct.size() >= kMinTokenDistinct;
}

}  // namespace

std::string HashPasswordLine(std::string_view password, int iterations) {
  // A salt of 16 random bytes, written as text (base64 without padding), used as text.
  std::string salt = Base64(RandomBytes(16));
  while (!salt.empty() && salt.back() == '=') salt.pop_back();
  for (char& c : salt) {
    if (c == '$') c = '.';  // never in base64; kept for the separator's sake
  }
  return std::string(kHashPrefix) + std::to_string(iterations) + "$" + salt + "$" +
         Base64(Pbkdf2(password, salt, iterations));
}

std::unique_ptr<Login> Login::FromLine(std::string_view line, std::string* err) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::unique_ptr<Login> owned(new Login());
  Login& l = *owned;
  if (line.starts_with(kHashPrefix)) {
    std::string_view rest = line.substr(kHashPrefix.size());
    const size_t d1 = rest.find('$');
    const size_t d2 = d1 == std::string_view::npos ? d1 : rest.find('$', d1 + 1);
    if (d2 == std::string_view::npos) {
      *err = "a password hash line has the form pbkdf2_sha256$ITERATIONS$SALT$HASH";
      return nullptr;
    }
    const std::string iter(rest.substr(0, d1));
    l.iterations_ = 0;
    for (const char c : iter) {
      if (c < '0' || c > '9' || l.iterations_ > 100000000) {
        l.iterations_ = 0;
        break;
      }
      l.iterations_ = l.iterations_ * 10 + (c - '0');
    }
    l.salt_ = rest.substr(d1 + 1, d2 - d1 - 1);
    const std::optional<std::string> hash = FromBase64(rest.substr(d2 + 1));
    if (l.iterations_ < kMinIterations || l.salt_.empty() || !hash || hash->size() != 32) {
      *err = "the password hash line is damaged (make it again with --hash-password)";
      return nullptr;
    }
    l.hash_ = *hash;
    return owned;
  }
  if (!RandomLookingToken(line)) {
    *err = "the login file holds neither a password hash line nor a token (at least " +
           std::to_string(kMinTokenLength) +
           " characters of letters, digits and -._~+/=, made at random: openssl rand -hex 32; "
           "for a password, give its hash line from --hash-password)";
    return nullptr;
  }
  l.token_ = line;
  return owned;
}

std::unique_ptr<Login> Login::Load(const std::string& file, std::string* err) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *err = "cannot read " + file;
    return nullptr;
  }
  std::string line;
  std::getline(in, line);
  std::string why;
  std::unique_ptr<Login> l = FromLine(line, &why);
  if (!l) *err = file + ": " + why;
  return l;
}

bool Login::CheckSecret(std::string_view secret) const {
  if (!token_.empty()) return SameBytes(Sha256(secret), Sha256(token_));
  const std::string digest = Sha256(secret);
  {
    std::lock_guard lk(mu_);
    if (checked_.count(digest)) return true;  // a bearer secret already found right
  }
  // One derivation at a time: a flood of attempts costs one core, not all of them.
  static std::mutex deriving;
  std::lock_guard one(deriving);
  const bool ok = SameBytes(Pbkdf2(secret, salt_, iterations_), hash_);
  if (ok) {
    std::lock_guard lk(mu_);
    if (checked_.size() >= 16) checked_.clear();
    checked_[digest] = true;
  }
  return ok;
}

std::string Login::NewSession(Ms now) const {
  const std::string id = Hex(RandomBytes(32));
  std::lock_guard lk(mu_);
  while (sessions_.size() >= kMaxSessions && !order_.empty()) {
    sessions_.erase(order_.front());
    order_.pop_front();
  }
  sessions_[id] = now + kSessionLifetime;
  order_.push_back(id);
  return id;
}

bool Login::ValidSession(std::string_view id, Ms now) const {
  if (id.size() != 64) return false;
  std::lock_guard lk(mu_);
  const auto it = sessions_.find(id);
  return it != sessions_.end() && it->second > now;
}

FailureBudget::FailureBudget(int perClient, int total, Ms period)
    : client_{period / std::max(perClient, 1), period - period / std::max(perClient, 1)},
      total_{period / std::max(total, 1), period - period / std::max(total, 1)} {}

// 0 and the cell advanced when an attempt fits; else the wait until one does.
Ms FailureBudget::Due(Ms* tat, const Cell& cell, Ms now) {
  const Ms from = std::max(*tat, now);
  if (from - now > cell.ahead) return from - now - cell.ahead;
  *tat = from + cell.interval;
  return 0;
}

Ms FailureBudget::Take(const std::string& client, Ms now) {
  std::lock_guard lk(mu_);
  auto it = clients_.find(client);
  if (it == clients_.end()) {
    if (clients_.size() >= kMaxClients) {
      std::erase_if(clients_, [&](const auto& e) { return e.second <= now; });  // idle again
    }
    if (clients_.size() >= kMaxClients) return client_.interval;
    it = clients_.emplace(client, now).first;
  }
  Ms clientTat = it->second, totalTat = totalTat_;
  const Ms waitClient = Due(&clientTat, client_, now);
  if (waitClient > 0) return waitClient;
  const Ms waitTotal = Due(&totalTat, total_, now);
  if (waitTotal > 0) return waitTotal;
  it->second = clientTat;
  totalTat_ = totalTat;
  return 0;
}

void FailureBudget::GiveBack(const std::string& client) {
  std::lock_guard lk(mu_);
  if (const auto it = clients_.find(client); it != clients_.end()) it->second -= client_.interval;
  totalTat_ -= total_.interval;
}

}  // namespace board
