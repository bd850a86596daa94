// The board's HTTP server in this process: a stop asked for before the server listens (a
// SIGTERM right after the start) ends it as surely as one that comes while it serves; and
// its connection front against hostile clients: slow heads, huge heads, bodies beyond the
// limit, idle connections by the dozen, a page limit full of live streams, slow TLS.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <fstream>
#include <thread>

#include "board.h"
#include "http_server.h"
#include "metrics.h"
#include "support/eventually.h"
#include "support/redis_server.h"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using board::HttpRefusal;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__)
// Debian's HTTP library, which serves inside this process here, is not built with
// ThreadSanitizer (tests/tools/vesktx_board_tsan.supp says why).
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}
#endif

// Resident memory tells about the program only in a build without sanitizers.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryTellsAboutTheProgram = false;
#else
constexpr bool kMemoryTellsAboutTheProgram = true;
#endif

TEST(BoardHttp, StopIsNeverLost) {
  for (const bool stopFirst : {true, false}) {
    board::Board b(board::Limits{}, false);
    board::BoardOptions opt;
    opt.listenPort = 0;
    const board::MetricsFilter none("");
    board::HttpServer http(b, opt, nullptr, none);
    std::string err;
    ASSERT_TRUE(http.Bind(&err)) << err;
    if (stopFirst) http.Stop();
    std::atomic<bool> returned{false};
    std::thread serving([&] {
      http.Serve();
      returned = true;
    });
    if (!stopFirst) {
      std::this_thread::sleep_for(200ms);  // serving by now, most likely; either way it ends
      http.Stop();
    }
    const bool ended = testsupport::Eventually([&] { return returned.load(); }, 20s);
    EXPECT_TRUE(ended) << (stopFirst ? "a stop before Serve was lost" : "a stop was lost");
    while (!returned) {  // let the thread end, whatever happened
      http.Stop();
      std::this_thread::sleep_for(100ms);
    }
    serving.join();
  }
}

// A board's HTTP server serving on a free loopback port until the end of the test.
class Served {
 public:
  explicit Served(board::FrontLimits limits = {}, board::BoardOptions opt = {}) {
    opt.listenPort = 0;
    http_ = std::make_unique<board::HttpServer>(board_, opt, nullptr, none_, limits);
    std::string err;
    const bool bound = http_->Bind(&err);
    EXPECT_TRUE(bound) << err;
    if (bound) serving_ = std::thread([this] { http_->Serve(); });
  }
  ~Served() {
    http_->Stop();
    if (serving_.joinable()) serving_.join();
  }
  int port() const { return http_->port(); }
  uint64_t Refused(HttpRefusal r) const {
    return board_.counters.http.refused[static_cast<size_t>(r)].load();
  }
  int Get(const std::string& path) const {
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(10, 0);
    const auto r = c.Get(path.c_str());
    return r ? r->status : 0;
  }
  board::Board& board() { return board_; }

 private:
  board::Board board_{board::Limits{}, false};
  const board::MetricsFilter none_{""};
  std::unique_ptr<board::HttpServer> http_;
  std::thread serving_;
};

tcp::socket Connect(asio::io_context& io, int port, const std::string& from = "127.0.0.1") {
  tcp::socket s(io);
  asio::error_code ec;
  s.open(tcp::v4(), ec);
  if (!ec) s.bind({asio::ip::make_address(from), 0}, ec);
  if (!ec) s.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
  EXPECT_FALSE(ec) << ec.message();
  return s;
}

// Sends the request (as far as the server takes it: a refusal may close early), then reads
// the answer up to the server's close.
std::string Exchange(int port, const std::string& request) {
  asio::io_context io;
  tcp::socket s = Connect(io, port);
  asio::error_code ec;
  asio::write(s, asio::buffer(request), ec);
  std::string answer;
  asio::read(s, asio::dynamic_buffer(answer), ec);
  return answer;
}

int StatusOf(const std::string& answer) {
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ")) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

std::string HeaderLines(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "X-Line-" + std::to_string(i) + ": v\r\n";
  return out;
}

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

TEST(BoardFront, RefusesHeadsAndBodiesBeyondItsBounds) {
  Served s;
  const std::string get = "GET /api/stations HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string post =
      "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\n";
  const std::string octets =
      "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"100 header lines", get + HeaderLines(99) + "\r\n", 200},
      {"101 header lines", get + HeaderLines(100) + "\r\n", 431},
      {"a 17 KiB header", get + "X-Big: " + std::string(17 * 1024, 'x') + "\r\n\r\n", 431},
      {"a 9 KiB request line",
       "GET /api/stations?" + std::string(9 * 1024, 'x') + " HTTP/1.1\r\n\r\n", 414},
      {"a 16 KiB body", octets + "Content-Length: 16384\r\n\r\n" + std::string(16384, 'x'), 303},
      {"a 9 KiB form (the HTTP library's own bound)",
       post + "Content-Length: 9216\r\n\r\n" + std::string(9216, 'x'), 413},
      {"a 17 KiB body", post + "Content-Length: 17408\r\n\r\n" + std::string(17408, 'x'), 413},
      {"a chunked body",
       post + "Transfer-Encoding: chunked\r\n\r\n4000\r\n" + std::string(16384, 'x') +
           "\r\n0\r\n\r\n",
       411},
      {"two lengths", post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nxy", 400},
      {"a length not a number", post + "Content-Length: 1x\r\n\r\nx", 400},
      {"a folded line", get + "X-A: a\r\n b\r\n\r\n", 400},
      {"a space before the colon", get + "X-A : a\r\n\r\n", 400},
      {"a NUL in a value", get + "X-A: a" + std::string(1, '\0') + "b\r\n\r\n", 400},
      {"no version", "GET /api/stations\r\n\r\n", 400},
      {"an absolute target", "GET http://127.0.0.1/ HTTP/1.1\r\n\r\n", 400},
      {"a line of LF only", "GET /api/stations HTTP/1.1\nHost: 127.0.0.1\n\n", 200},
  };
  for (const Case& c : cases) {
    const std::string answer = Exchange(s.port(), c.request);
    EXPECT_EQ(StatusOf(answer), c.status) << c.what << ": " << answer.substr(0, 200);
  }
  EXPECT_EQ(s.Refused(HttpRefusal::kHeadTooLarge), 2u);
  EXPECT_EQ(s.Refused(HttpRefusal::kUriTooLong), 1u);
  EXPECT_EQ(s.Refused(HttpRefusal::kBodyTooLarge), 1u);
  EXPECT_EQ(s.Refused(HttpRefusal::kChunkedBody), 1u);
  EXPECT_EQ(s.Refused(HttpRefusal::kMalformed), 7u);
  // "100 Continue" before a body the client holds back until it is asked for.
  asio::io_context io;
  tcp::socket c = Connect(io, s.port());
  asio::write(c, asio::buffer(post + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  std::string interim(25, '\0');
  asio::read(c, asio::buffer(interim));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(c, asio::buffer(std::string("a=b&c")));
  std::string answer;
  asio::error_code ec;
  asio::read(c, asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(StatusOf(answer), 303) << answer;
}

// 48 MB of header lines: refused after the first 16 KiB, read no further than a bounded
// drain, so memory stays where it was.
TEST(BoardFront, AHugeHeadCostsNoMemory) {
  Served s;
  ASSERT_EQ(s.Get("/api/stations"), 200);  // every pool and buffer of a request in use once
  const long before = ResidentKiB();
  asio::io_context io;
  tcp::socket c = Connect(io, s.port());
  std::string piece;
  while (piece.size() < 64 * 1024) piece += "X-Fill: " + std::string(100, 'x') + "\r\n";
  asio::error_code ec;
  asio::write(c, asio::buffer("GET /api/stations HTTP/1.1\r\n", 28), ec);
  size_t sent = 0;
  while (!ec && sent < 48'000'000) sent += asio::write(c, asio::buffer(piece), ec);
  std::string answer;
  asio::read(c, asio::dynamic_buffer(answer), ec);
  // The 431 comes first; the client may miss it when the board closes on its flood.
  if (!answer.empty()) {
    EXPECT_EQ(StatusOf(answer), 431) << answer.substr(0, 200);
  }
  EXPECT_LT(sent, 48'000'000u) << "the board read all of it";
  EXPECT_EQ(s.Refused(HttpRefusal::kHeadTooLarge), 1u);
  const long after = ResidentKiB();
  if (kMemoryTellsAboutTheProgram) {
    EXPECT_LT(after - before, 4 * 1024) << before << " KiB before, " << after << " KiB after";
  }
  EXPECT_EQ(s.Get("/api/stations"), 200);
}

// Slow clients, each sending one header line a second, hold no worker: the API answers
// meanwhile, and each of them is closed at the deadline (never before it), with a 408.
TEST(BoardFront, SlowClientsAreClosedAtTheDeadline) {
  board::FrontLimits limits;
  limits.requestDeadline = 3s;
  Served s(limits);
  struct Slow {
    explicit Slow(tcp::socket sock) : s(std::move(sock)) {}
    tcp::socket s;
    Clock::time_point opened = Clock::now(), closed{};
    std::string answer;
  };
  asio::io_context io;
  std::vector<std::unique_ptr<Slow>> slow;
  std::atomic<int> open{0};
  for (int i = 0; i < 60; ++i) {
    slow.push_back(std::make_unique<Slow>(Connect(io, s.port(), "127.0.0.2")));
    Slow& c = *slow.back();
    asio::write(c.s, asio::buffer(std::string("GET /api/stations HTTP/1.1\r\n")));
    ++open;
    asio::async_read(c.s, asio::dynamic_buffer(c.answer), [&c, &open](asio::error_code, size_t) {
      c.closed = Clock::now();
      asio::error_code ignored;
      c.s.close(ignored);
      --open;
    });
  }
  // Plus one that sends nothing at all.
  tcp::socket idle = Connect(io, s.port(), "127.0.0.3");
  Clock::time_point idleClosed{};
  char none[1];
  idle.async_read_some(asio::buffer(none),
                       [&](asio::error_code, size_t) { idleClosed = Clock::now(); });
  const Clock::time_point idleOpened = Clock::now();
  int line = 0;
  asio::steady_timer tick(io);
  std::function<void()> everySecond = [&] {
    ++line;
    for (auto& c : slow) {
      if (!c->s.is_open()) continue;
      auto text = std::make_shared<std::string>("X-Slow: " + std::to_string(line) + "\r\n");
      asio::async_write(c->s, asio::buffer(*text), [text](asio::error_code, size_t) {});
    }
    tick.expires_after(1s);
    tick.async_wait([&](asio::error_code ec) {
      if (!ec && (open > 0 || idleClosed == Clock::time_point{})) everySecond();
    });
  };
  everySecond();
  std::thread clients([&] { io.run_for(60s); });
  // Meanwhile the API answers.
  EXPECT_TRUE(testsupport::Eventually([&] { return s.Get("/api/stations") == 200; }, 20s));
  clients.join();
  EXPECT_EQ(open.load(), 0);
  for (const auto& c : slow) {
    EXPECT_NE(c->closed, Clock::time_point{});
    EXPECT_GE(c->closed - c->opened, 3s) << "closed before the deadline";
    EXPECT_EQ(StatusOf(c->answer), 408) << c->answer;
  }
  EXPECT_GE(idleClosed - idleOpened, 3s);
  EXPECT_EQ(s.Refused(HttpRefusal::kTooSlow), 60u);
  EXPECT_EQ(s.Refused(HttpRefusal::kIdle), 1u);
}

// Every live page taken and 60 idle connections: pages and API answers still come, from a
// pool of their own; and connections beyond the per-address cap are closed at once.
TEST(BoardFront, StreamsAndAnswersApart) {
  board::BoardOptions opt;
  opt.maxPages = 4;
  board::FrontLimits limits;
  limits.requestDeadline = 120s;  // the idle ones stay for the whole test
  Served s(limits, opt);
  asio::io_context io;
  std::vector<tcp::socket> streams;
  for (int i = 0; i < opt.maxPages; ++i) {
    streams.push_back(Connect(io, s.port()));
    asio::write(streams.back(),
                asio::buffer(std::string("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    std::string head(12, '\0');
    asio::read(streams.back(), asio::buffer(head));
    EXPECT_EQ(head, "HTTP/1.1 200");
  }
  EXPECT_EQ(s.board().counters.openPages.load(), opt.maxPages);
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 60; ++i) idle.push_back(Connect(io, s.port(), "127.0.0.4"));
  EXPECT_EQ(s.Get("/api/stations"), 200);
  EXPECT_EQ(s.Get("/"), 200);
  EXPECT_EQ(s.Get("/api/events"), 503);  // one page more than the limit
  // 64 from one address at most: the next is closed unread.
  for (int i = 0; i < 4; ++i) idle.push_back(Connect(io, s.port(), "127.0.0.4"));
  tcp::socket beyond = Connect(io, s.port(), "127.0.0.4");
  char byte;
  asio::error_code ec;
  beyond.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(s.Refused(HttpRefusal::kAddressCap), 1u);
}

// 200 requests at once (more than an inner server's short queue of connections to accept
// takes): each is answered whole.
TEST(BoardFront, ABurstIsAnsweredWhole) {
  Served s;
  asio::io_context io;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(Connect(io, s.port(), "127.0.1." + std::to_string(1 + i % 4)));
    asio::write(clients.back(),
                asio::buffer(std::string("GET /api/stations HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  }
  int answered = 0;
  for (tcp::socket& c : clients) {
    std::string answer;
    asio::error_code ec;
    asio::read(c, asio::dynamic_buffer(answer), ec);
    answered += StatusOf(answer) == 200 && answer.ends_with("}");
  }
  EXPECT_EQ(answered, 200);
  EXPECT_EQ(s.Refused(HttpRefusal::kInnerFailed), 0u);
}

// Over TLS too, a head that comes slowly is cut at the deadline.
TEST(BoardFront, SlowTlsHeadIsClosedAtTheDeadline) {
  board::FrontLimits limits;
  limits.requestDeadline = 2s;
  board::BoardOptions opt;
  opt.tlsCert = testsupport::TestTls().cert;
  opt.tlsKey = testsupport::TestTls().key;
  Served s(limits, opt);
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(testsupport::TestTls().ca);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  const Clock::time_point t0 = Clock::now();  // the deadline counts from before the handshake
  asio::ssl::stream<tcp::socket> c(Connect(io, s.port()), ctx);
  c.handshake(asio::ssl::stream_base::client);
  asio::write(c, asio::buffer(std::string("GET /api/stations HTTP/1.1\r\nHost: localhost\r\n")));
  std::string answer;
  asio::error_code ec;
  asio::read(c, asio::dynamic_buffer(answer), ec);
  EXPECT_GE(Clock::now() - t0, 2s);
  EXPECT_EQ(StatusOf(answer), 408) << answer;
  EXPECT_EQ(s.Refused(HttpRefusal::kTooSlow), 1u);
  // A whole request over TLS is answered.
  asio::ssl::stream<tcp::socket> d(Connect(io, s.port()), ctx);
  d.handshake(asio::ssl::stream_base::client);
  asio::write(d,
              asio::buffer(std::string("GET /api/stations HTTP/1.1\r\nHost: localhost\r\n\r\n")));
  answer.clear();
  asio::read(d, asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(StatusOf(answer), 200) << answer;
}

}  // namespace
