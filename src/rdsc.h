// The Redis publisher: connection settings from the configured URL, the client, the key
// scheme (station code, a colon, the name) and the command listener.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "redis_client.h"
#include "value.h"

// What a Redis URL gives.
struct RedisOptions {
  std::string network = "tcp";
  std::string addr;        // host and port joined, an IPv6 literal in brackets
  std::string host;        // without port and brackets
  std::string port;        // decimal text
  std::string password;    // percent-escapes decoded; empty: no AUTH
  int64_t db = 0;          // SELECT only when above 0
  bool tls = false;        // scheme rediss
  std::string serverName;  // TLS: the name the server certificate must carry (the host)
};

struct ParsedRedisUrl {
  RedisOptions opt;
  std::optional<std::string> err;  // the reason shown after "RedisErr.InvalidUrl: "
};

// Pure: parses redis://[user][:password@]host[:port][/db] and rediss://. The reason of a
// URL that is not a URL at all never repeats the password.
ParsedRedisUrl ParseRedisUrl(std::string_view url);

// Connection settings for the client from the URL's options (time-outs at their defaults).
redis::ConnOptions ToConnOptions(const RedisOptions& opt);

struct Rdsc {
  RedisOptions opt;
  std::unique_ptr<redis::Client> cli;

  // Station code, a colon and the name.
  std::string key(std::string_view name) const;

  // Fire-and-forget writes: each command is sent once, its result ignored.
  void Set(std::string_view name, std::string_view val);  // SET S:name val EX 10
  // DEL S:name, then for a non-empty map HMSET S:name f v ... and EXPIRE S:name 7.
  void HMSet(std::string_view name, const std::map<std::string, std::string>& fields);
  void Publish(std::string_view channel, std::string_view message);

  // Bytes of a command message's payload and channel name that its log line shows; longer
  // ones are cut there, with their length after the cut (anyone who may publish on the
  // server can send a message of any size).
  static constexpr size_t kShownPayload = 4096;
  static constexpr size_t kShownChannel = 256;

  // PSUBSCRIBE "vesk:cmd*" and one log line per message, until StopListening:
  // "From: <channel> Msg: <payload>", each cut as above when longer.
  void ListenCmds();
  void Start() { ListenCmds(); }
  // Ends ListenCmds (tests; the service listens for its whole life).
  void StopListening();

 private:
  std::mutex listenMu_;
  redis::Subscription* listening_ = nullptr;
  bool stopListening_ = false;
};

struct NewRdscResult {
  std::unique_ptr<Rdsc> rdsc;
  std::optional<std::string> err;  // the URL could not be parsed
};

// The non-exiting core of NewRdsc: empty URL → the build-time default; the password is
// unscrambled when it is valid hex (used as written otherwise); no connection yet.
NewRdscResult TryNewRdsc(std::string_view url);

// As TryNewRdsc; on an unparsable URL prints "RedisErr.InvalidUrl: <reason>" on standard
// output and ends the process with exit status 0.
std::unique_ptr<Rdsc> NewRdsc(std::string_view url);

// The publisher of the process, created by start-up.
extern std::unique_ptr<Rdsc> rdsc;
