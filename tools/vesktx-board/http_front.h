// The board's connection front: one thread with asynchronous sockets owns the public
// listener (and TLS), reads each request's head and body within fixed bounds and one
// deadline, and hands only a complete, checked request to one of two inner HTTP servers
// on Unix-domain sockets (the live event streams to one, everything else to the other).
// An idle or slow connection costs a socket and a few KiB here, never an inner worker
// thread; an answer is taken whole from its inner server before it goes out, so a client
// that reads slowly never holds one either.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace board {

// The header an inner server finds the client's address in (one a client sent is removed).
inline constexpr std::string_view kPeerHeader = "X-Vesktx-Peer";

struct FrontLimits {
  size_t maxHead = 16 * 1024;           // bytes of the request line and header lines together
  size_t maxRequestLine = 8 * 1024;     // bytes of the request line
  size_t maxHeaders = 100;              // header lines
  size_t maxBody = 16 * 1024;           // bytes by Content-Length (chunked bodies are refused)
  size_t maxAnswer = 64 * 1024 * 1024;  // bytes of an inner answer taken whole
  size_t maxAnswersHeld = 256 * 1024 * 1024;  // bytes of all answers held at once
  size_t maxConnections = 1024;               // client connections open at once
  size_t maxPerAddress = 64;                  // of them from one client address
  // From the connection's acceptance: the TLS handshake, the head and the body (an idle
  // connection is closed then too).
  std::chrono::milliseconds requestDeadline{10000};
  // For an answer (or each piece of a stream) to be taken by the client.
  std::chrono::milliseconds writeDeadline{10000};
  // For an inner server's whole answer (a look-back waits for VictoriaMetrics).
  std::chrono::milliseconds answerDeadline{120000};
};

// Why the front refused or ended a connection (counted per reason).
enum class HttpRefusal {
  kHeadTooLarge,    // 431: head over its size or header count
  kUriTooLong,      // 414
  kBodyTooLarge,    // 413
  kChunkedBody,     // 411: Transfer-Encoding on a request
  kMalformed,       // 400
  kTooSlow,         // 408: the request was not whole by the deadline
  kIdle,            // nothing came by the deadline: closed
  kConnectionCap,   // closed at once: every connection place taken
  kAddressCap,      // closed at once: the client address has all its places
  kTlsHandshake,    // the TLS handshake failed
  kSlowReader,      // the client did not take an answer within the write deadline
  kAnswerTooLarge,  // 500: an inner answer over its bound
  kInnerFailed,     // 503/504: an inner server could not be reached or did not answer
  kBusy,            // 503: the answers held for clients fill their bound
  kInternal,        // an error inside the front (caught, the connection closed)
  kCount
};
inline constexpr size_t kHttpRefusalCount = static_cast<size_t>(HttpRefusal::kCount);
const char* HttpRefusalName(HttpRefusal r);

struct FrontCounters {
  std::array<std::atomic<uint64_t>, kHttpRefusalCount> refused{};
  std::atomic<int64_t> connections{0};  // client connections open now
  void Count(HttpRefusal r) { ++refused[static_cast<size_t>(r)]; }
};

struct FrontRoutes {
  std::string answersSocket;  // Unix-domain socket of the inner server for answers
  std::string streamsSocket;  // ... and of the one for event streams
  std::function<bool(std::string_view path)> isStream;
};

class HttpFront {
 public:
  HttpFront(FrontLimits limits, FrontCounters& counters, FrontRoutes routes);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Listens on host:port (port 0: a free one) with TLS when a certificate and key are
  // given; false with *err (a missing or unusable certificate or key too).
  bool Bind(const std::string& host, uint16_t port, const std::string& tlsCert,
            const std::string& tlsKey, std::string* err);
  int port() const;
  // Serves until Stop (blocks); returns at once when Stop came first.
  void Run();
  // From any thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace board
