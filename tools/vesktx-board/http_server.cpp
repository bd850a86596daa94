/*
 * Serves the board's page, JSON API, live event stream, metrics and login through two cpp-httplib
 * servers on Unix-domain sockets in a private folder, which an HttpFront feeds with whole
 * requests. Bind makes the folder, binds both inner servers with their own pools and routes, then
 * binds the front; Serve runs all three on threads until the board stops, then stops the front
 * before the inner servers. Each request first passes the pre-routing handler: the Host check,
 * then a session cookie or a bearer secret charged against the failure budget. Event streams count
 * against maxPages and hold a stream worker, writing at most one event a second or a keep-alive
 * comment.
 */
#include "http_server.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <httplib.h>

#include "assets.h"
#include "bytes.h"
#include "host_check.h"
#include "platform/platform.h"

namespace board {

namespace {

using httplib::Request;
using httplib::Response;

constexpr size_t kAnswerWorkers = 16;      // pages, API, metrics, login, look-back, alerts
constexpr size_t kSpareStreamWorkers = 4;  // beyond the open-page limit: the 503s past it
constexpr std::string_view kStreamPath = "/api/events";

// The client's address as the front passed it inside (the inner connection's own peer is
// the front).
std::string PeerOf(const Request& req) {
  return req.get_header_value(std::string(kPeerHeader));
}

// The library's stop() acts only on a server that runs: a stop asked for before it runs
// (a SIGTERM right after the start) is applied here once it does, never lost.
void StopWhenRunning(httplib::Server& s, const std::atomic<bool>& returned) {
  // Polls every 10 ms; the returned flag ends the loop when listen_after_bind came back without
  // ever running, so the wait cannot last forever.
  while (!returned) {
    if (s.is_running()) {
      s.stop();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Json(Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "application/json; charset=utf-8");
}

// Refused before the secret was looked at: the client (or everyone) failed too often.
void TooMany(Response& res, int retryAfter) {
  res.status = 429;
  res.set_header("Retry-After", std::to_string(retryAfter));
  res.set_content("too many failed sign-ins: try again in " + std::to_string(retryAfter) + " s\n",
                  "text/plain; charset=utf-8");
}

void ServeAsset(const Asset& a, Response& res) {
  res.set_header("Cache-Control", "no-cache");
  res.set_content(a.data.data(), a.data.size(), std::string(ContentType(a.name)));
}

// '+' becomes a space and '%' followed by two hex digits becomes that byte; anything else, such as
// a cut-off "%4", is kept as it is: "a%2Bb+c" gives "a+b c".
std::string FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 &&
               HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A field of an application/x-www-form-urlencoded body.
std::optional<std::string> FormField(std::string_view body, std::string_view name) {
  // Pairs are split on '&' and those without '=' are skipped; the first pair whose decoded name
  // matches wins, and "secret=" gives an empty string rather than nullopt. Example:
  // "x=1&secret=a%20b" gives "a b".
  while (!body.empty()) {
    const size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && FormDecode(pair.substr(0, eq)) == name) {
      return FormDecode(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// Every Cookie header is searched, pairs split on ';' with leading spaces dropped; the check on
// the character after the name keeps "sessionx=..." from matching "session". The first match wins.
std::optional<std::string> CookieValue(const Request& req, std::string_view name) {
  for (size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
    const std::string header = req.get_header_value("Cookie", i);
    std::string_view all = header;
    while (!all.empty()) {
      const size_t semi = all.find(';');
      std::string_view pair = all.substr(0, semi);
      all = semi == std::string_view::npos ? std::string_view() : all.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
        return std::string(pair.substr(name.size() + 1));
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// A page's place in its event stream.
struct HttpServer::Stream {
  // nextEvent keeps events to one a second, lastWrite times the keep-alive comment, and lastWatch
  // renews the watch on the page's station every 5 s.
  PageCursor cursor;
  Ms nextEvent = 0;  // no event before this (one per second)
  Ms lastWrite = 0;
  Ms lastWatch = 0;
};

HttpServer::HttpServer(Board& board, const BoardOptions& opt, const Login* login,
                       const MetricsFilter& metricsValues, FrontLimits limits)
    : board_(board),
      opt_(opt),
      login_(login),
      metricsValues_(metricsValues),
      limits_(limits),
      failures_(opt.loginFailuresPerClient, opt.loginFailuresTotal) {}

HttpServer::~HttpServer() {
  // The front goes first, then the inner servers it forwards to, and only then the folder holding
  // their socket files.
  front_.reset();
  answers_.reset();
  streams_.reset();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

bool HttpServer::Bind(std::string* err) {
  std::string why;
  folder_ = platform::MakePrivateFolder("vesktx-board.", &why);
  // On failure folder_ stays empty, so the destructor removes nothing.
  if (folder_.empty()) {
    *err = "cannot make a private folder for the inner sockets: " + why;
    return false;
  }
  const std::string answersSocket = folder_ + "/answers";
  const std::string streamsSocket = folder_ + "/streams";
  answers_ = std::make_unique<httplib::Server>();
  streams_ = std::make_unique<httplib::Server>();
  // The stream pool is larger than the page limit so a page past it still gets a worker to answer
  // 503: maxPages 20 gives 24 workers.
  const size_t streamWorkers = static_cast<size_t>(opt_.maxPages) + kSpareStreamWorkers;
  // The second server is not bound when the first fails; the folder remains and is removed by the
  // destructor.
  if (!BindInner(*answers_, kAnswerWorkers, answersSocket, err) ||
      !BindInner(*streams_, streamWorkers, streamsSocket, err)) {
    return false;
  }
  front_ = std::make_unique<HttpFront>(
      limits_, board_.counters.http,
      FrontRoutes{answersSocket, streamsSocket,
                  [](std::string_view path) { return path == kStreamPath; }});
  return front_->Bind(opt_.listenHost, opt_.listenPort, opt_.tlsCert, opt_.tlsKey, err);
}

bool HttpServer::BindInner(httplib::Server& s, size_t workers, const std::string& socket,
                           std::string* err) {
  // Each inner server makes its own pool of the given size, so streams and answers never share
  // worker threads.
  s.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  s.set_address_family(AF_UNIX);
  // The front forwards only complete requests, so a short read timeout is enough.
  s.set_read_timeout(5, 0);
  s.set_write_timeout(5, 0);      // a stream nobody reads ends after this
  s.set_keep_alive_max_count(1);  // the front sends one request per connection
  // Matches the front's body bound, so both sides refuse the same sizes.
  s.set_payload_max_length(limits_.maxBody);
  s.set_default_headers({
      {"Content-Security-Policy", kContentSecurityPolicy},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
  });
  Routes(s);
  if (!s.bind_to_port(socket, 80)) {  // the port means nothing on a Unix-domain socket
    *err = "cannot listen on the inner socket " + socket;
    return false;
  }
  return true;
}

void HttpServer::Serve() {
  // Nothing is started when Stop came first or Bind never made the front.
  if (board_.stopping() || !front_) return;
  // A server that ends by itself ends the board, as a stop would.
  std::atomic<bool> answersReturned{false}, streamsReturned{false};
  // Any server that returns stops the board, so the other two are stopped below; the flags tell
  // StopWhenRunning that a server has already returned.
  std::thread answers([&] {
    answers_->listen_after_bind();
    answersReturned = true;
    board_.Stop();
  });
  std::thread streams([&] {
    streams_->listen_after_bind();
    streamsReturned = true;
    board_.Stop();
  });
  std::thread front([&] {
    front_->Run();
    board_.Stop();
  });
  while (!board_.stopping()) board_.Sleep(std::chrono::hours(1));
  // The front is stopped and joined first, so no new request reaches an inner server while it is
  // being stopped.
  front_->Stop();
  front.join();
  StopWhenRunning(*answers_, answersReturned);
  StopWhenRunning(*streams_, streamsReturned);
  answers.join();
  streams.join();
}

void HttpServer::Stop() {
  board_.Stop();
}

HttpServer::Access HttpServer::CheckWithinBudget(const Request& req, std::string_view secret,
                                                 int* retryAfter) {
  const std::string peer = PeerOf(req);
  // An attempt is charged before the secret is looked at; a positive wait means the budget is
  // spent.
  const Ms wait = failures_.Take(peer, board_.Now());
  if (wait > 0) {
    ++board_.counters.loginRefusals;
    *retryAfter = static_cast<int>((wait + 999) / 1000);
    return Access::kTooMany;
  }
  if (login_->CheckSecret(secret)) {
    // A correct secret hands back what Take charged, so good sign-ins do not use up the budget.
    failures_.GiveBack(peer);
    return Access::kGranted;
  }
  ++board_.counters.loginFailures;
  return Access::kRefused;
}

HttpServer::Access HttpServer::Authorize(const Request& req, int* retryAfter) {
  // Without a login every request is granted.
  if (!login_) return Access::kGranted;
  // A valid session cookie costs no budget; an invalid one falls through to the bearer check.
  if (const auto id = CookieValue(req, kSessionCookie)) {
    if (login_->ValidSession(*id, board_.Now())) return Access::kGranted;
  }
  const std::string auth = req.get_header_value("Authorization");
  // The size check requires at least one character of secret after "Bearer ".
  if (auth.size() > 7 && auth.starts_with("Bearer ")) {
    return CheckWithinBudget(req, std::string_view(auth).substr(7), retryAfter);
  }
  // Neither a session nor a secret: refused, and not counted as a failed sign-in.
  return Access::kRefused;
}

void HttpServer::Routes(httplib::Server& s) {
  // Registered before the board's own routes, so httplib, which tries handlers in order, matches
  // these first.
  for (const auto& add : extraRoutes_) add(s);

  // A loopback board answers requests for loopback names only, and a board without a
  // login requests for an address only: a web page elsewhere whose name an attacker points
  // at the board's address (DNS rebinding) gets nothing.
  const HostRule hosts = IsLoopbackAddress(opt_.listenHost) ? HostRule::kLoopback
                         : login_                           ? HostRule::kAny
                                                            : HostRule::kAddress;
  // Runs before routing for every request; Handled sends res as it stands and Unhandled lets
  // routing go on.
  s.set_pre_routing_handler([this, hosts](const Request& req, Response& res) {
    ++board_.counters.httpRequests;
    if (!HostAllowed(req.get_header_value("Host"), hosts)) {
      res.status = 421;
      res.set_content(hosts == HostRule::kLoopback
                          ? "this board answers for 127.0.0.1, [::1] and localhost only\n"
                          : "this board answers for its address only (no login: no names)\n",
                      "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    int retryAfter = 0;
    const Access access = Authorize(req, &retryAfter);
    if (access == Access::kGranted) return httplib::Server::HandlerResponse::Unhandled;
    if (access == Access::kTooMany) {
      TooMany(res, retryAfter);
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string& path = req.path;
    // Both the sign-in form and its POST stay open without a session.
    if (path == "/login") return httplib::Server::HandlerResponse::Unhandled;
    // The login page's own files are open to everyone; the board's page is not.
    if (path.size() > 1 && path.find('/', 1) == std::string::npos) {
      const std::string_view name = std::string_view(path).substr(1);
      if (FindAsset(name) && (!name.ends_with(".html") || name == "login.html")) {
        return httplib::Server::HandlerResponse::Unhandled;
      }
    }
    // API clients and metrics scrapers get a 401 with a Bearer challenge; browsers are sent to the
    // sign-in page.
    if (path.starts_with("/api/") || path == "/metrics") {
      res.set_header("WWW-Authenticate", "Bearer");
      Json(res, 401, R"({"error":"login required"})");
    } else {
      res.status = 303;
      res.set_header("Location", "/login");
    }
    return httplib::Server::HandlerResponse::Handled;
  });

  s.Get("/", [](const Request&, Response& res) {
    if (const Asset* a = FindAsset("index.html")) {
      ServeAsset(*a, res);
    } else {
      res.status = 404;
    }
  });

  s.Get("/api/stations", [this](const Request&, Response& res) {
    const Ms now = board_.Now();
    // The model is ticked and read within one Update call, so the JSON reflects that tick.
    Json(res, 200, board_.Update([&](Model& m) {
      m.Tick(now);
      return m.StationsJson(now);
    }));
  });

  // The pattern (.+) also takes slashes into the code; Watch runs before the lookup, even for a
  // code that turns out unknown.
  s.Get(R"(/api/stations/(.+))", [this](const Request& req, Response& res) {
    const std::string code = req.matches[1];
    const Ms now = board_.Now();
    std::optional<std::string> body = board_.Update([&](Model& m) {
      m.Watch(code, now);
      m.Tick(now);
      return m.DetailJson(code, now);
    });
    if (!body) {
      Json(res, 404, R"({"error":"no such station"})");
      return;
    }
    Json(res, 200, std::move(*body));
  });

  s.Get(std::string(kStreamPath), [this](const Request& req, Response& res) { Events(req, res); });

  s.Get("/metrics", [this](const Request&, Response& res) {
    res.set_content(MetricsText(board_, metricsValues_),
                    "text/plain; version=0.0.4; charset=utf-8");
  });

  s.Get("/login", [this](const Request&, Response& res) {
    const Asset* a = FindAsset("login.html");
    if (!login_ || !a) {
      res.status = 303;
      res.set_header("Location", "/");
      return;
    }
    ServeAsset(*a, res);
  });

  s.Post("/login", [this](const Request& req, Response& res) {
    // Every outcome below redirects unless it is refused with 429.
    res.status = 303;
    if (!login_) {
      res.set_header("Location", "/");
      return;
    }
    const std::optional<std::string> secret = FormField(req.body, "secret");
    int retryAfter = 0;
    const Access access = secret ? CheckWithinBudget(req, *secret, &retryAfter) : Access::kRefused;
    if (access == Access::kTooMany) {
      TooMany(res, retryAfter);
      return;
    }
    if (access != Access::kGranted) {
      // A body without a secret field charges no budget but still counts as a failed sign-in.
      if (!secret) ++board_.counters.loginFailures;
      res.set_header("Location", "/login?failed=1");
      return;
    }
    std::string cookie = std::string(kSessionCookie) + "=" + login_->NewSession(board_.Now()) +
                         "; Path=/; HttpOnly; SameSite=Strict";
    // Secure is added only when TLS is configured, since the browser would not send it back over
    // plain HTTP.
    if (!opt_.tlsCert.empty()) cookie += "; Secure";
    res.set_header("Set-Cookie", cookie);
    res.set_header("Location", "/");
  });

  // Registered after the specific routes, so it catches only the single-segment paths they leave,
  // such as the page's files.
  s.Get(R"(/([^/]+))", [](const Request& req, Response& res) {
    const Asset* a = FindAsset(std::string(req.matches[1]));
    if (!a) {
      res.status = 404;
      res.set_content("not found\n", "text/plain; charset=utf-8");
      return;
    }
    ServeAsset(*a, res);
  });

  s.set_error_handler([](const Request& req, Response& res) {
    // Handlers that wrote their own body, like the 404 for an unknown station, keep it.
    if (!res.body.empty()) return;
    if (req.path.starts_with("/api/")) {
      res.set_content(R"({"error":"not found"})", "application/json; charset=utf-8");
    } else {
      res.set_content(std::to_string(res.status) + "\n", "text/plain; charset=utf-8");
    }
  });

  // Answers that came from a station are never kept by a cache; the page's files are
  // checked each time (no-cache, set where they are served).
  s.set_post_routing_handler([](const Request&, Response& res) {
    // Assets already carry no-cache from ServeAsset; everything else gets no-store.
    if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
  });

  // Whatever a handler throws becomes a plain 500; the exception itself is dropped.
  s.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("internal error\n", "text/plain; charset=utf-8");
  });
}

void HttpServer::Events(const Request& req, Response& res) {
  // Incremented before the check and undone when over: with maxPages 20, the 21st page sees 21, is
  // refused, and the count goes back to 20.
  if (++board_.counters.openPages > opt_.maxPages) {
    --board_.counters.openPages;
    ++board_.counters.refusedPages;
    Json(res, 503,
         R"({"error":"too many open pages","limit":)" + std::to_string(opt_.maxPages) + "}");
    return;
  }
  // Shared so the provider lambda owns the cursor across all its calls.
  auto stream = std::make_shared<Stream>();
  stream->cursor.station = req.get_param_value("station");
  // Tells a buffering proxy such as nginx to pass each event on at once.
  res.set_header("X-Accel-Buffering", "no");
  // The release callback runs however the stream ends, so every admitted page frees its place.
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, stream](size_t, httplib::DataSink& sink) { return StreamStep(*stream, sink); },
      [this](bool) { --board_.counters.openPages; });
}

// Writes the page's next event (or a keep-alive comment) when one is due, waiting in
// quarter seconds; false ends the stream.
bool HttpServer::StreamStep(Stream& st, httplib::DataSink& sink) {
  constexpr std::chrono::milliseconds kStep{250};
  for (;;) {
    // Ends the stream when the board stops or the client is gone, which frees the worker.
    if (board_.stopping() || !sink.is_writable()) return false;
    const Ms now = board_.Now();
    // The station is watched again every 5 s while the page stays open.
    if (!st.cursor.station.empty() && now - st.lastWatch >= 5000) {
      st.lastWatch = now;
      board_.Update([&](Model& m) { m.Watch(st.cursor.station, now); });
    }
    // When NextEvent has nothing, nextEvent is not moved, so the next step asks again.
    if (now >= st.nextEvent) {
      std::optional<std::string> event =
          board_.Read([&](Model& m) { return m.NextEvent(st.cursor, now); });
      if (event) {
        st.nextEvent = now + 1000;
        st.lastWrite = now;
        // In pieces: no second copy of a full list.
        return sink.write("data: ", 6) && sink.write(event->data(), event->size()) &&
               sink.write("\n\n", 2);
      }
    }
    // A comment goes out after 15 s without a write, so idle streams are not taken for dead.
    if (now - st.lastWrite >= std::chrono::milliseconds(kKeepAliveComment).count()) {
      st.lastWrite = now;
      static const std::string kComment = ": keep-alive\n\n";
      return sink.write(kComment.data(), kComment.size());
    }
    // Waits in 250 ms steps, keeping this stream's worker until a write is due or the stream ends.
    board_.Sleep(kStep);
  }
}

}  // namespace board
