#include "http_server.h"

#include <atomic>
#include <thread>

#include <httplib.h>

#include "assets.h"
#include "host_check.h"

namespace board {

namespace {

using httplib::Request;
using httplib::Response;

constexpr size_t kExtraWorkers = 16;  // beyond the open-page limit: pages, API, metrics
constexpr size_t kMaxBody = 16 * 1024;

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

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && FromHex(s[i + 1]) >= 0 &&
               FromHex(s[i + 2]) >= 0) {
      out += static_cast<char>(FromHex(s[i + 1]) * 16 + FromHex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A field of an application/x-www-form-urlencoded body.
std::optional<std::string> FormField(std::string_view body, std::string_view name) {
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
  PageCursor cursor;
  Ms nextEvent = 0;  // no event before this (one per second)
  Ms lastWrite = 0;
  Ms lastWatch = 0;
};

HttpServer::HttpServer(Board& board, const BoardOptions& opt, const Login* login,
                       const MetricsFilter& metricsValues)
    : board_(board),
      opt_(opt),
      login_(login),
      metricsValues_(metricsValues),
      failures_(opt.loginFailuresPerClient, opt.loginFailuresTotal) {}

HttpServer::~HttpServer() = default;

bool HttpServer::Bind(std::string* err) {
  if (!opt_.tlsCert.empty()) {
    server_ = std::make_unique<httplib::SSLServer>(opt_.tlsCert.c_str(), opt_.tlsKey.c_str());
    if (!server_->is_valid()) {
      *err = "cannot use the TLS certificate " + opt_.tlsCert + " with the key " + opt_.tlsKey;
      return false;
    }
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  const size_t workers = static_cast<size_t>(opt_.maxPages) + kExtraWorkers;
  server_->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  server_->set_read_timeout(5, 0);
  server_->set_write_timeout(5, 0);
  server_->set_keep_alive_timeout(5);
  server_->set_payload_max_length(kMaxBody);
  server_->set_default_headers({
      {"Content-Security-Policy", kContentSecurityPolicy},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
  });
  Routes();
  if (opt_.listenPort == 0) {
    port_ = server_->bind_to_any_port(opt_.listenHost);
    if (port_ <= 0) {
      *err = "cannot listen on " + opt_.listenHost;
      return false;
    }
  } else {
    if (!server_->bind_to_port(opt_.listenHost, opt_.listenPort)) {
      *err = "cannot listen on " + opt_.listenHost + ":" + std::to_string(opt_.listenPort) +
             " (in use, or not an address of this computer)";
      return false;
    }
    port_ = opt_.listenPort;
  }
  return true;
}

void HttpServer::Serve() {
  // The library's stop() acts only on a server that runs: a stop asked for before it runs
  // (a SIGTERM right after the start) is applied here once it does, never lost.
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    while (!board_.stopping()) board_.Sleep(std::chrono::hours(1));
    while (!returned) {
      if (server_->is_running()) {
        server_->stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  if (!board_.stopping()) server_->listen_after_bind();
  returned = true;
  board_.Stop();  // wakes the stopper when the server ended by itself
  stopper.join();
}

void HttpServer::Stop() {
  board_.Stop();
}

HttpServer::Access HttpServer::CheckWithinBudget(const Request& req, std::string_view secret,
                                                 int* retryAfter) {
  const Ms wait = failures_.Take(req.remote_addr, board_.Now());
  if (wait > 0) {
    ++board_.counters.loginRefusals;
    *retryAfter = static_cast<int>((wait + 999) / 1000);
    return Access::kTooMany;
  }
  if (login_->CheckSecret(secret)) {
    failures_.GiveBack(req.remote_addr);
    return Access::kGranted;
  }
  ++board_.counters.loginFailures;
  return Access::kRefused;
}

HttpServer::Access HttpServer::Authorize(const Request& req, int* retryAfter) {
  if (!login_) return Access::kGranted;
  if (const auto id = CookieValue(req, kSessionCookie)) {
    if (login_->ValidSession(*id, board_.Now())) return Access::kGranted;
  }
  const std::string auth = req.get_header_value("Authorization");
  if (auth.size() > 7 && auth.starts_with("Bearer ")) {
    return CheckWithinBudget(req, std::string_view(auth).substr(7), retryAfter);
  }
  return Access::kRefused;
}

void HttpServer::Routes() {
  httplib::Server& s = *server_;
  for (const auto& add : extraRoutes_) add(s);

  // A loopback board answers requests for loopback names only, and a board without a
  // login requests for an address only: a web page elsewhere whose name an attacker points
  // at the board's address (DNS rebinding) gets nothing.
  const HostRule hosts = IsLoopbackAddress(opt_.listenHost) ? HostRule::kLoopback
                         : login_                           ? HostRule::kAny
                                                            : HostRule::kAddress;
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
    if (path == "/login") return httplib::Server::HandlerResponse::Unhandled;
    // The login page's own files are open to everyone; the board's page is not.
    if (path.size() > 1 && path.find('/', 1) == std::string::npos) {
      const std::string_view name = std::string_view(path).substr(1);
      if (FindAsset(name) && (!name.ends_with(".html") || name == "login.html")) {
        return httplib::Server::HandlerResponse::Unhandled;
      }
    }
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
    Json(res, 200, board_.Update([&](Model& m) {
      m.Tick(now);
      return m.StationsJson(now);
    }));
  });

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

  s.Get("/api/events", [this](const Request& req, Response& res) { Events(req, res); });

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
      if (!secret) ++board_.counters.loginFailures;
      res.set_header("Location", "/login?failed=1");
      return;
    }
    std::string cookie = std::string(kSessionCookie) + "=" + login_->NewSession(board_.Now()) +
                         "; Path=/; HttpOnly; SameSite=Strict";
    if (!opt_.tlsCert.empty()) cookie += "; Secure";
    res.set_header("Set-Cookie", cookie);
    res.set_header("Location", "/");
  });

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
    if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
  });

  s.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("internal error\n", "text/plain; charset=utf-8");
  });
}

void HttpServer::Events(const Request& req, Response& res) {
  if (++board_.counters.openPages > opt_.maxPages) {
    --board_.counters.openPages;
    ++board_.counters.refusedPages;
    Json(res, 503,
         R"({"error":"too many open pages","limit":)" + std::to_string(opt_.maxPages) + "}");
    return;
  }
  auto stream = std::make_shared<Stream>();
  stream->cursor.station = req.get_param_value("station");
  res.set_header("X-Accel-Buffering", "no");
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
    if (board_.stopping() || !sink.is_writable()) return false;
    const Ms now = board_.Now();
    if (!st.cursor.station.empty() && now - st.lastWatch >= 5000) {
      st.lastWatch = now;
      board_.Update([&](Model& m) { m.Watch(st.cursor.station, now); });
    }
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
    if (now - st.lastWrite >= std::chrono::milliseconds(kKeepAliveComment).count()) {
      st.lastWrite = now;
      static const std::string kComment = ": keep-alive\n\n";
      return sink.write(kComment.data(), kComment.size());
    }
    board_.Sleep(kStep);
  }
}

}  // namespace board
