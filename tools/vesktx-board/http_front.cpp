#include "http_front.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <optional>
#include <unordered_map>
#include <vector>

#include <openssl/ssl.h>

namespace board {

const char* HttpRefusalName(HttpRefusal r) {
  switch (r) {
    case HttpRefusal::kHeadTooLarge:
      return "header_too_large";
    case HttpRefusal::kUriTooLong:
      return "uri_too_long";
    case HttpRefusal::kBodyTooLarge:
      return "body_too_large";
    case HttpRefusal::kChunkedBody:
      return "chunked_body";
    case HttpRefusal::kMalformed:
      return "malformed";
    case HttpRefusal::kTooSlow:
      return "too_slow";
    case HttpRefusal::kIdle:
      return "idle";
    case HttpRefusal::kConnectionCap:
      return "connection_cap";
    case HttpRefusal::kAddressCap:
      return "address_cap";
    case HttpRefusal::kTlsHandshake:
      return "tls_handshake";
    case HttpRefusal::kSlowReader:
      return "slow_reader";
    case HttpRefusal::kAnswerTooLarge:
      return "answer_too_large";
    case HttpRefusal::kInnerFailed:
      return "inner_failed";
    case HttpRefusal::kBusy:
      return "busy";
    case HttpRefusal::kInternal:
      return "internal";
    case HttpRefusal::kCount:
      break;
  }
  return "unknown";
}

namespace {

using asio::ip::tcp;
using Unix = asio::local::stream_protocol;
using TlsStream = asio::ssl::stream<tcp::socket>;

constexpr size_t kReadPiece = 4096;                     // bytes of one read of a request
constexpr size_t kAnswerPiece = 64 * 1024;              // bytes of one read of an inner answer
constexpr size_t kStreamPiece = 16 * 1024;              // bytes of one piece of an event stream
constexpr size_t kMaxDrained = 1024 * 1024;             // bytes read and dropped after an answer
constexpr std::chrono::seconds kLinger{2};              // for the client to close after an answer
constexpr std::chrono::milliseconds kAcceptPause{100};  // after a failed accept (no fds)
constexpr std::chrono::milliseconds kConnectPause{5};   // an inner server's queue was full

// A request the front answers itself.
struct Refusal {
  int status;
  HttpRefusal reason;
  const char* text;
};

std::string StatusLine(int status) {
  switch (status) {
    case 400:
      return "400 Bad Request";
    case 408:
      return "408 Request Timeout";
    case 411:
      return "411 Length Required";
    case 413:
      return "413 Content Too Large";
    case 414:
      return "414 URI Too Long";
    case 431:
      return "431 Request Header Fields Too Large";
    case 500:
      return "500 Internal Server Error";
    case 503:
      return "503 Service Unavailable";
    case 504:
      return "504 Gateway Timeout";
  }
  return std::to_string(status) + " Error";
}

std::string RefusalAnswer(const Refusal& r) {
  const std::string body = std::string(r.text) + "\n";
  return "HTTP/1.1 " + StatusLine(r.status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) +
         "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: "
         "nosniff\r\n\r\n" +
         body;
}

bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A header value: tabs, visible characters, spaces and bytes of UTF-8 and other 8-bit
// text; no control characters (a lone CR or a NUL could split the header inside).
bool IsFieldValue(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u == 0x7f)) return false;
  }
  return true;
}

// A request target in origin form: a path and query of visible ASCII characters.
bool IsOriginTarget(std::string_view s) {
  if (s.empty() || s.front() != '/') return false;
  for (const char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Headers the front acts on or that concern one connection only: never passed inside.
bool IsDropped(std::string_view name) {
  for (const std::string_view n :
       {std::string_view("Connection"), std::string_view("Keep-Alive"),
        std::string_view("Proxy-Connection"), std::string_view("TE"), std::string_view("Upgrade"),
        std::string_view("Expect"), std::string_view("Content-Length"), kPeerHeader}) {
    if (EqualsNoCase(name, n)) return true;
  }
  return false;
}

// A checked request head, as it goes inside.
struct Head {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;  // those passed inside
  std::optional<size_t> contentLength;
  bool expectContinue = false;
};

std::optional<size_t> ParseLength(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  size_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

constexpr Refusal kMalformed{400, HttpRefusal::kMalformed, "malformed request"};

std::optional<Refusal> ParseRequestLine(std::string_view line, Head* head) {
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return kMalformed;
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || !IsOriginTarget(target) ||
      (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return kMalformed;
  }
  head->method = method;
  head->target = target;
  head->version = version;
  return std::nullopt;
}

std::optional<Refusal> ParseHeader(std::string_view line, const FrontLimits& limits, Head* head) {
  const size_t colon = line.find(':');
  // No folded lines (a leading space), no space before the colon.
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return kMalformed;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = TrimSpace(line.substr(colon + 1));
  if (!IsFieldValue(value)) return kMalformed;
  if (EqualsNoCase(name, "Transfer-Encoding")) {
    return Refusal{411, HttpRefusal::kChunkedBody,
                   "request bodies need Content-Length (no Transfer-Encoding)"};
  }
  if (EqualsNoCase(name, "Content-Length")) {
    const std::optional<size_t> n = ParseLength(value);
    if (!n || (head->contentLength && *head->contentLength != *n)) return kMalformed;
    if (*n > limits.maxBody) {
      return Refusal{413, HttpRefusal::kBodyTooLarge, "request body over the board's limit"};
    }
    head->contentLength = n;
  }
  if (EqualsNoCase(name, "Expect") && EqualsNoCase(value, "100-continue")) {
    head->expectContinue = true;
  }
  if (!IsDropped(name)) head->headers.emplace_back(name, value);
  return std::nullopt;
}

// The head's lines (each ended by LF, CR LF mostly), up to and without the empty line.
std::optional<Refusal> ParseHead(std::string_view text, const FrontLimits& limits, Head* head) {
  bool first = true;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;  // the head's end
    const std::optional<Refusal> r =
        first ? ParseRequestLine(line, head) : ParseHeader(line, limits, head);
    if (r) return r;
    first = false;
  }
  return std::nullopt;
}

// Finds the end of a request head in bytes as they arrive, within the limits.
class HeadScanner {
 public:
  explicit HeadScanner(const FrontLimits& limits) : limits_(limits) {}
  // Looks at the bytes that came since the last call.
  std::optional<Refusal> Scan(std::string_view in) {
    for (; scanned_ < in.size() && end_ == 0; ++scanned_) {
      if (in[scanned_] != '\n') continue;
      size_t length = scanned_ - lineStart_;
      if (length > 0 && in[scanned_ - 1] == '\r') --length;
      if (length == 0) {
        if (lines_ == 0) return kMalformed;  // no request line
        end_ = scanned_ + 1;
      } else if (++lines_ == 1 && length > limits_.maxRequestLine) {
        return UriTooLong();
      } else if (lines_ > limits_.maxHeaders + 1) {
        return TooLarge();
      }
      lineStart_ = scanned_ + 1;
    }
    if (lines_ == 0 && in.size() - lineStart_ > limits_.maxRequestLine) return UriTooLong();
    if ((end_ == 0 && in.size() > limits_.maxHead) || end_ > limits_.maxHead) return TooLarge();
    return std::nullopt;
  }
  // The offset just after the head's empty line; 0 while it has not come.
  size_t end() const { return end_; }

 private:
  static Refusal TooLarge() {
    return {431, HttpRefusal::kHeadTooLarge, "request head over the board's limits"};
  }
  static Refusal UriTooLong() {
    return {414, HttpRefusal::kUriTooLong, "request line over the board's limit"};
  }
  const FrontLimits& limits_;
  size_t scanned_ = 0, lineStart_ = 0, lines_ = 0, end_ = 0;
};

std::string InnerRequest(const Head& h, std::string_view body, const std::string& peer) {
  std::string out = h.method + " " + h.target + " " + h.version + "\r\n";
  for (const auto& [name, value] : h.headers) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (h.contentLength || h.method == "POST" || h.method == "PUT" || h.method == "PATCH") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out.append(kPeerHeader).append(": ").append(peer).append("\r\nConnection: close\r\n\r\n");
  out.append(body);
  return out;
}

// What every connection shares; touched on the front's thread only.
struct FrontState {
  FrontLimits limits;
  FrontCounters& counters;
  FrontRoutes routes;
  std::unordered_map<std::string, size_t> perAddress;  // open connections by client address
  size_t answersHeld = 0;  // bytes of the inner answers connections hold
};

// One client connection, from its acceptance to its close. Its handlers run on the
// front's one thread; each holds the connection alive, and a state that moved on makes a
// late one do nothing.
template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  Connection(FrontState& front, Stream client, std::string peer)
      : front_(front),
        client_(std::move(client)),
        timer_(client_.get_executor()),
        pause_(client_.get_executor()),
        inner_(client_.get_executor()),
        scanner_(front.limits),
        peer_(std::move(peer)) {
    ++front_.counters.connections;
    ++front_.perAddress[peer_];
  }
  ~Connection() {
    Hold(0);
    --front_.counters.connections;
    const auto it = front_.perAddress.find(peer_);
    if (it != front_.perAddress.end() && --it->second == 0) front_.perAddress.erase(it);
  }

  void Start() {
    Arm(front_.limits.requestDeadline);
    if constexpr (kTls) {
      state_ = State::kHandshake;
      client_.async_handshake(asio::ssl::stream_base::server,
                              [self = Self()](const asio::error_code& ec) {
                                if (self->state_ != State::kHandshake) return;
                                if (ec) {
                                  self->front_.counters.Count(HttpRefusal::kTlsHandshake);
                                  self->Close();
                                  return;
                                }
                                self->state_ = State::kHead;
                                self->ReadClient();
                              });
    } else {
      state_ = State::kHead;
      ReadClient();
    }
  }

 private:
  enum class State {
    kHandshake,  // TLS
    kHead,       // reading the request head
    kContinue,   // writing "100 Continue"
    kBody,       // reading the request body
    kInner,      // passing the request inside, taking the answer
    kStream,     // piping an event stream
    kAnswering,  // writing an answer
    kFinishing,  // answer written: waiting for the client to close
    kClosed
  };

  std::shared_ptr<Connection> Self() { return this->shared_from_this(); }

  // One timer for whatever is waited for now; an older wait's end does nothing.
  void Arm(std::chrono::steady_clock::duration d) {
    timer_.expires_after(d);
    timer_.async_wait([self = Self(), armed = ++timerArmed_](const asio::error_code& ec) {
      if (!ec && armed == self->timerArmed_) self->OnTimer();
    });
  }
  void Disarm() {
    ++timerArmed_;
    timer_.cancel();
  }

  void OnTimer() {
    switch (state_) {
      case State::kHandshake:
      case State::kHead:
      case State::kBody:
        if (got_ == 0) {
          front_.counters.Count(HttpRefusal::kIdle);
          Close();
        } else {
          Refuse({408, HttpRefusal::kTooSlow, "the request did not come in time"});
        }
        return;
      case State::kContinue:
        front_.counters.Count(HttpRefusal::kTooSlow);
        Close();
        return;
      case State::kInner:
        CloseInner();
        Refuse({504, HttpRefusal::kInnerFailed, "no answer in time"});
        return;
      case State::kStream:
      case State::kAnswering:
        front_.counters.Count(HttpRefusal::kSlowReader);
        Close();
        return;
      case State::kFinishing:
      case State::kClosed:
        Close();
        return;
    }
  }

  // Reads from the client unless a read is under way; at most `room` bytes into in_.
  void ReadClient() {
    if (reading_ || state_ == State::kClosed) return;
    size_t room = kReadPiece;
    if (state_ == State::kHead) room = std::min(room, front_.limits.maxHead + 1 - in_.size());
    if (state_ == State::kBody) room = std::min(room, bodyEnd_ - in_.size());
    const size_t had = in_.size();
    const bool keep = state_ == State::kHead || state_ == State::kBody;
    if (!keep) in_.clear();
    in_.resize((keep ? had : 0) + room);
    reading_ = true;
    client_.async_read_some(asio::buffer(in_.data() + (keep ? had : 0), room),
                            [self = Self(), keep, had](const asio::error_code& ec, size_t n) {
                              self->reading_ = false;
                              self->in_.resize((keep ? had : 0) + (ec ? 0 : n));
                              self->OnClientRead(ec, n);
                            });
  }

  void OnClientRead(const asio::error_code& ec, size_t n) {
    switch (state_) {
      case State::kHead:
      case State::kBody:
        if (ec) {
          Close();  // the client went away before its request was whole
          return;
        }
        got_ += n;
        state_ == State::kHead ? OnHeadBytes() : OnBodyBytes();
        return;
      case State::kStream:
      case State::kFinishing:
        // A stream's client sends nothing more: its end (or an error) ends the stream.
        if (ec || (drained_ += n) > kMaxDrained) {
          Close();
          return;
        }
        ReadClient();
        return;
      default:
        return;  // the bytes of a refused request, or the client gone: the write tells
    }
  }

  void OnHeadBytes() {
    if (std::optional<Refusal> r = scanner_.Scan(in_)) {
      Refuse(*r);
      return;
    }
    if (scanner_.end() == 0) {
      ReadClient();
      return;
    }
    if (std::optional<Refusal> r =
            ParseHead(std::string_view(in_).substr(0, scanner_.end()), front_.limits, &head_)) {
      Refuse(*r);
      return;
    }
    bodyEnd_ = scanner_.end() + head_.contentLength.value_or(0);
    if (in_.size() > bodyEnd_) in_.resize(bodyEnd_);  // nothing after a request is taken
    state_ = State::kBody;
    if (in_.size() < bodyEnd_ && head_.expectContinue) {
      state_ = State::kContinue;
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(client_, asio::buffer(kContinue),
                        [self = Self()](const asio::error_code& ec, size_t) {
                          if (self->state_ != State::kContinue) return;
                          if (ec) {
                            self->Close();
                            return;
                          }
                          self->state_ = State::kBody;
                          self->ReadClient();
                        });
      return;
    }
    OnBodyBytes();
  }

  void OnBodyBytes() {
    if (in_.size() < bodyEnd_) {
      ReadClient();
      return;
    }
    Forward();
  }

  // Hands the whole request to its inner server.
  void Forward() {
    const std::string_view path = std::string_view(head_.target).substr(0, head_.target.find('?'));
    stream_ = front_.routes.isStream && front_.routes.isStream(path);
    std::string request = InnerRequest(head_, std::string_view(in_).substr(scanner_.end()), peer_);
    in_.clear();
    in_.shrink_to_fit();
    head_.headers.clear();
    out_ = std::move(request);
    state_ = State::kInner;
    Arm(front_.limits.answerDeadline);
    ConnectInner();
  }

  // An inner server's queue of connections to accept is short (the library's): a full
  // one refuses at once, so the front tries again, within the answer deadline.
  void ConnectInner() {
    const std::string& socket = stream_ ? front_.routes.streamsSocket : front_.routes.answersSocket;
    inner_.async_connect(Unix::endpoint(socket), [self = Self()](const asio::error_code& ec) {
      if (self->state_ != State::kInner) return;
      if (ec == asio::error::try_again || ec == asio::error::would_block ||
          ec == asio::error::no_buffer_space) {  // Linux: ENOBUFS when the queue is full
        self->CloseInner();
        self->pause_.expires_after(kConnectPause);
        self->pause_.async_wait([self](const asio::error_code& e) {
          if (!e && self->state_ == State::kInner) self->ConnectInner();
        });
        return;
      }
      if (ec) {
        self->Refuse({503, HttpRefusal::kInnerFailed, "the board cannot answer now"});
        return;
      }
      self->WriteInner();
    });
  }

  void WriteInner() {
    auto self = Self();
    asio::async_write(
        self->inner_, asio::buffer(self->out_), [self](const asio::error_code& ec, size_t) {
          if (self->state_ != State::kInner) return;
          if (ec) {
            self->CloseInner();
            self->Refuse({503, HttpRefusal::kInnerFailed, "the board cannot answer now"});
            return;
          }
          self->out_.clear();
          self->out_.shrink_to_fit();
          if (self->stream_) {
            self->Disarm();
            self->state_ = State::kStream;
            self->piece_.resize(kStreamPiece);
            self->PipeStream();
            self->ReadClient();
          } else {
            self->ReadAnswer();
          }
        });
  }

  // The inner answer, whole (its server closes after it), within the answer bound and the
  // bound of all answers held.
  void ReadAnswer() {
    const size_t had = out_.size();
    const size_t room = std::min(kAnswerPiece, front_.limits.maxAnswer + 1 - had);
    if (front_.answersHeld + room > front_.limits.maxAnswersHeld) {
      CloseInner();
      out_.clear();
      Hold(0);
      Refuse({503, HttpRefusal::kBusy, "the board is busy: try again in a while"});
      return;
    }
    out_.resize(had + room);
    Hold(out_.size());
    inner_.async_read_some(asio::buffer(out_.data() + had, room),
                           [self = Self(), had](const asio::error_code& ec, size_t n) {
                             if (self->state_ != State::kInner) return;
                             self->out_.resize(had + (ec ? 0 : n));
                             self->Hold(self->out_.size());
                             self->OnAnswerBytes(ec);
                           });
  }

  // Counts the bytes of the answer this connection holds in the front's sum.
  void Hold(size_t bytes) {
    front_.answersHeld = front_.answersHeld + bytes - held_;
    held_ = bytes;
  }

  void OnAnswerBytes(const asio::error_code& ec) {
    if (out_.size() > front_.limits.maxAnswer) {
      CloseInner();
      out_.clear();
      Hold(0);
      Refuse({500, HttpRefusal::kAnswerTooLarge, "the answer is over the board's limit"});
      return;
    }
    if (!ec) {
      ReadAnswer();
      return;
    }
    CloseInner();
    // An inner server may close on request bytes it did not read (a body it refused):
    // the answer it wrote before is still the answer.
    const bool ended = ec == asio::error::eof || ec == asio::error::connection_reset;
    if (!ended || out_.empty()) {
      out_.clear();
      Hold(0);
      Refuse({503, HttpRefusal::kInnerFailed, "the board cannot answer now"});
      return;
    }
    Write(std::move(out_));
  }

  // An event stream's bytes as they come, one piece at a time: the next is read from the
  // inner server only once the client has taken the last (its own write time-out then
  // ends a stream nobody reads).
  void PipeStream() {
    inner_.async_read_some(asio::buffer(piece_),
                           [self = Self()](const asio::error_code& ec, size_t n) {
                             if (self->state_ != State::kStream) return;
                             if (ec) {
                               self->CloseInner();
                               self->Finish();
                               return;
                             }
                             self->Arm(self->front_.limits.writeDeadline);
                             asio::async_write(self->client_, asio::buffer(self->piece_.data(), n),
                                               [self](const asio::error_code& ec, size_t) {
                                                 if (self->state_ != State::kStream) return;
                                                 if (ec) {
                                                   self->Close();
                                                   return;
                                                 }
                                                 self->Disarm();
                                                 self->PipeStream();
                                               });
                           });
  }

  void Refuse(const Refusal& r) {
    front_.counters.Count(r.reason);
    Write(RefusalAnswer(r));
  }

  // Writes a whole answer within the write deadline, then finishes.
  void Write(std::string answer) {
    state_ = State::kAnswering;
    out_ = std::move(answer);
    Arm(front_.limits.writeDeadline);
    asio::async_write(client_, asio::buffer(out_),
                      [self = Self()](const asio::error_code& ec, size_t) {
                        if (self->state_ != State::kAnswering) return;
                        if (ec) {
                          self->Close();
                          return;
                        }
                        self->Finish();
                      });
  }

  // After the answer: the client should close. Plain TCP says the end (FIN) and reads what
  // still comes (a bounded while), so that unread request bytes do not reset the
  // connection under the answer; a TLS connection just closes.
  void Finish() {
    out_.clear();
    out_.shrink_to_fit();
    Hold(0);
    if constexpr (kTls) {
      Close();
    } else {
      state_ = State::kFinishing;
      asio::error_code ignored;
      client_.shutdown(tcp::socket::shutdown_send, ignored);
      Arm(kLinger);
      ReadClient();
    }
  }

  void CloseInner() {
    asio::error_code ignored;
    inner_.close(ignored);
  }

  void Close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    Disarm();
    pause_.cancel();
    CloseInner();
    asio::error_code ignored;
    client_.lowest_layer().close(ignored);
  }

  FrontState& front_;
  Stream client_;
  asio::steady_timer timer_;
  asio::steady_timer pause_;  // before connecting inside again
  Unix::socket inner_;
  HeadScanner scanner_;
  const std::string peer_;
  State state_ = State::kHead;
  uint64_t timerArmed_ = 0;
  bool reading_ = false;
  bool stream_ = false;
  size_t got_ = 0;      // request bytes come so far
  size_t bodyEnd_ = 0;  // offset in in_ just after the body
  size_t drained_ = 0;  // bytes dropped after the request
  size_t held_ = 0;     // bytes of an answer counted in the front's sum
  std::string in_;      // the request as read
  Head head_;
  std::string out_;          // the request inside, then the answer
  std::vector<char> piece_;  // a piece of an event stream
};

// The client's address as text; an IPv4 client of an IPv6 listener as IPv4.
std::string AddressText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

}  // namespace

struct HttpFront::Impl {
  Impl(FrontLimits limits, FrontCounters& counters, FrontRoutes routes)
      : state{limits, counters, std::move(routes), {}} {}

  void Accept() {
    acceptor.async_accept([this](const asio::error_code& ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {  // out of file descriptors, mostly: try again in a while
        acceptPause.expires_after(kAcceptPause);
        acceptPause.async_wait([this](const asio::error_code& e) {
          if (!e) Accept();
        });
        return;
      }
      Accept();  // first: should taking this one fail (no memory), the next still comes
      Take(std::move(s));
    });
  }

  // A new connection within the caps; otherwise closed at once.
  void Take(tcp::socket s) {
    asio::error_code ec;
    const tcp::endpoint peer = s.remote_endpoint(ec);
    if (ec) return;  // gone already
    const std::string address = AddressText(peer.address());
    if (static_cast<size_t>(state.counters.connections.load()) >= state.limits.maxConnections) {
      state.counters.Count(HttpRefusal::kConnectionCap);
      return;
    }
    const auto it = state.perAddress.find(address);
    if (it != state.perAddress.end() && it->second >= state.limits.maxPerAddress) {
      state.counters.Count(HttpRefusal::kAddressCap);
      return;
    }
    s.set_option(tcp::no_delay(true), ec);
    if (tls) {
      std::make_shared<Connection<TlsStream>>(state, TlsStream(std::move(s), *tls), address)
          ->Start();
    } else {
      std::make_shared<Connection<tcp::socket>>(state, std::move(s), address)->Start();
    }
  }

  bool PrepareTls(const std::string& cert, const std::string& key) {
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    // A key with a passphrase is refused, never asked for on a terminal.
    tls->set_password_callback(
        [](size_t, asio::ssl::context::password_purpose) { return std::string(); });
    // Idle connections keep no buffers of OpenSSL's.
    SSL_CTX_set_mode(tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    asio::error_code ec;
    tls->use_certificate_chain_file(cert, ec);
    if (!ec) tls->use_private_key_file(key, asio::ssl::context::pem, ec);
    return !ec && SSL_CTX_check_private_key(tls->native_handle()) == 1;
  }

  // Members in this order: the io_context (with every connection's handlers) goes first,
  // then what connections use.
  FrontState state;
  std::unique_ptr<asio::ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptPause{io};
  int port = 0;
};

HttpFront::HttpFront(FrontLimits limits, FrontCounters& counters, FrontRoutes routes)
    : impl_(std::make_unique<Impl>(limits, counters, std::move(routes))) {}

HttpFront::~HttpFront() = default;

bool HttpFront::Bind(const std::string& host, uint16_t port, const std::string& tlsCert,
                     const std::string& tlsKey, std::string* err) {
  if (!tlsCert.empty() && !impl_->PrepareTls(tlsCert, tlsKey)) {
    *err = "cannot use the TLS certificate " + tlsCert + " with the key " + tlsKey;
    return false;
  }
  const std::string where = port == 0 ? host : host + ":" + std::to_string(port);
  asio::error_code ec;
  tcp::resolver resolver(impl_->io);
  const auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
  if (ec || found.empty()) {
    *err = "cannot listen on " + where + " (not an address of this computer)";
    return false;
  }
  const tcp::endpoint at = *found.begin();
  tcp::acceptor& a = impl_->acceptor;
  a.open(at.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *err = "cannot listen on " + where + " (in use, or not an address of this computer)";
    a.close(ec);
    return false;
  }
  impl_->port = a.local_endpoint(ec).port();
  impl_->Accept();
  return true;
}

int HttpFront::port() const {
  return impl_->port;
}

void HttpFront::Run() {
  for (;;) {
    try {
      impl_->io.run();
      return;
    } catch (...) {  // a handler's failure (no memory) ends its connection, not the front
      impl_->state.counters.Count(HttpRefusal::kInternal);
    }
  }
}

void HttpFront::Stop() {
  impl_->io.stop();
}

}  // namespace board
