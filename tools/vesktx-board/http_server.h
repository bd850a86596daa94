// The board's web front: the embedded page, the JSON API, the live event stream, the
// metrics and the login, on cpp-httplib (one worker thread per open connection; the pool
// is sized above the open-page limit so that pages and API requests are still served
// when every live page is taken).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

#include "board.h"
#include "board_options.h"
#include "login.h"
#include "metrics.h"

namespace board {

// Headers on every answer.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

inline constexpr std::chrono::seconds kKeepAliveComment{15};

class HttpServer {
 public:
  HttpServer(Board& board, const BoardOptions& opt, const Login* login,
             const MetricsFilter& metricsValues);
  ~HttpServer();

  // Routes of other parts of the board (look-back, alerts), put in place by Bind.
  void AddRoutes(std::function<void(httplib::Server&)> add) { extraRoutes_.push_back(add); }

  // Binds the listening socket; false with *err (the TLS files are read here too).
  bool Bind(std::string* err);
  int port() const { return port_; }
  // Serves until Stop (blocks); returns at once when Stop came first.
  void Serve();
  // Ends Serve, from any thread, also before Serve has begun.
  void Stop();

 private:
  enum class Access { kGranted, kRefused, kTooMany };
  void Routes();
  // A session cookie, or a bearer secret within the failure budget; *retryAfter (seconds)
  // with kTooMany.
  Access Authorize(const httplib::Request& req, int* retryAfter);
  // The secret of a sign-in (form or bearer) within the client's failure budget.
  Access CheckWithinBudget(const httplib::Request& req, std::string_view secret, int* retryAfter);
  void Events(const httplib::Request& req, httplib::Response& res);
  struct Stream;
  bool StreamStep(Stream& st, httplib::DataSink& sink);

  Board& board_;
  const BoardOptions opt_;
  const Login* login_;
  const MetricsFilter& metricsValues_;
  FailureBudget failures_;
  std::unique_ptr<httplib::Server> server_;
  std::vector<std::function<void(httplib::Server&)>> extraRoutes_;
  int port_ = 0;
};

}  // namespace board
