// The board's web server: the embedded page, the JSON API, the live event stream, the
// metrics and the login. Clients reach a front of our own (http_front.h), which takes
// each request whole within its bounds and passes it to one of two cpp-httplib servers
// on Unix-domain sockets in a private folder: one for the live event streams (a pool
// above the open-page limit), one for everything else, so that neither starves the other
// and no slow or idle client holds a worker thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

#include "board.h"
#include "board_options.h"
#include "http_front.h"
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
             const MetricsFilter& metricsValues, FrontLimits limits = {});
  ~HttpServer();

  // Routes of other parts of the board (look-back, alerts), put in place by Bind.
  void AddRoutes(std::function<void(httplib::Server&)> add) { extraRoutes_.push_back(add); }

  // Binds the listening socket and the inner servers' sockets; false with *err (the TLS
  // files are read here too).
  bool Bind(std::string* err);
  int port() const { return front_ ? front_->port() : 0; }
  // Serves until Stop (blocks); returns at once when Stop came first.
  void Serve();
  // Ends Serve, from any thread, also before Serve has begun.
  void Stop();

 private:
  enum class Access { kGranted, kRefused, kTooMany };
  bool BindInner(httplib::Server& s, size_t workers, const std::string& socket, std::string* err);
  void Routes(httplib::Server& s);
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
  const FrontLimits limits_;
  FailureBudget failures_;
  std::string folder_;  // of the inner servers' sockets; removed at the end
  std::unique_ptr<httplib::Server> answers_, streams_;
  std::unique_ptr<HttpFront> front_;
  std::vector<std::function<void(httplib::Server&)>> extraRoutes_;
};

}  // namespace board
