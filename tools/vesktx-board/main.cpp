// vesktx-board: the live board of the stations (web page, JSON API, event stream,
// Prometheus metrics), fed by the stations' Redis notifications and UDP datagrams.
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alerts_feed.h"
#include "board.h"
#include "board_options.h"
#include "conf_ini.h"
#include "history_query.h"
#include "host_check.h"
#include "http_server.h"
#include "http_target.h"
#include "log.h"
#include "login.h"
#include "metrics.h"
#include "platform/platform.h"
#include "program_head.h"
#include "prom_text.h"
#include "rdsc.h"
#include "redis_feed.h"
#include "stop_signals.h"
#include "udp_feed.h"

namespace {

using namespace board;

int Fail(const std::string& message) {
  return tools::FailStart("vesktx-board", message);
}

std::string TrimLine(std::string s) {
  while (!s.empty() &&
         (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) {
    s.pop_back();
  }
  size_t start = 0;
  while (start < s.size() && (s[start] == ' ' || s[start] == '\t')) ++start;
  return s.substr(start);
}

// A file holding a secret should be the board's alone. As PostgreSQL asks of its key file:
// others may never read it, its group only when root owns it (a service's group, 0640).
void WarnIfReadableByOthers(const std::string& option, const std::string& file) {
  const std::optional<platform::FileReaders> r = platform::ReadersOf(file);
  if (!r) return;
  if (r->others) {
    LOG("Warning:", option, file,
        "is readable by every user of this computer (it holds a secret): chmod o-r", file);
  } else if (r->group && !r->ownedByRoot) {
    LOG("Warning:", option, file,
        "is readable by its group (it holds a secret): chmod 600, or make root its owner and "
        "the board's group its group (0640)");
  }
}

int HashPassword() {
  std::string password((std::istreambuf_iterator<char>(std::cin)),
                       std::istreambuf_iterator<char>());
  if (password.ends_with('\n')) password.pop_back();
  if (password.ends_with('\r')) password.pop_back();
  if (password.empty()) return Fail("no password on standard input");
  std::cout << HashPasswordLine(password) << "\n";
  return 0;
}

// A VictoriaMetrics or Alertmanager URL from its file; nothing (after a message) when it
// cannot be had. The log shows it with the password masked.
std::optional<HttpTarget> TargetFromFile(const std::string& option, const std::string& file,
                                         const char* what, int* status) {
  std::string err;
  std::optional<HttpTarget> t = HttpTargetFromFile(file, &err);
  if (!t) {
    *status = Fail(option + ": " + err);
    return std::nullopt;
  }
  LOG(what, t->Masked());
  return t;
}

void AddExpected(Board& board, const std::string& file, int* status) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *status = Fail("--expected: cannot read " + file);
    return;
  }
  std::string line;
  size_t taken = 0, refused = 0;
  const Ms now = board.Now();
  while (std::getline(in, line)) {
    const std::string code = TrimLine(line);
    if (code.empty() || code.starts_with('#')) continue;  // a blank line, a comment
    if (board.Update([&](Model& m) { return m.AddExpected(code, now); })) {
      ++taken;
    } else {
      ++refused;
    }
  }
  LOG("Expected stations:", taken, "from", file, refused ? "refused:" : "",
      refused ? std::to_string(refused) : "");
}

int Run(const BoardOptions& opt) {
  // The full lists (about 1 MB at 10,000 stations) are built on the HTTP threads: blocks
  // that large go back to the system when freed instead of staying in per-thread heaps.
  platform::ReturnLargeBlocksToSystem(256 * 1024);
  int status = 0;
  for (const auto& [option, file] :
       {std::pair{"--redis-url-file", &opt.redisUrlFile}, std::pair{"--login", &opt.loginFile},
        std::pair{"--tls-key", &opt.tlsKey}}) {
    if (!file->empty()) WarnIfReadableByOthers(option, *file);
  }
  if (opt.openWithoutLogin && opt.loginFile.empty() && !IsLoopbackAddress(opt.listenHost)) {
    LOG("Warning: serving", opt.listenHost,
        "without a login (--open-without-login): every "
        "computer that reaches it reads every station; names in Host are refused");
  }
  std::unique_ptr<Login> login;
  if (!opt.loginFile.empty()) {
    std::string err;
    login = Login::Load(opt.loginFile, &err);
    if (!login) return Fail("--login: " + err);
  }
  std::unique_ptr<redis::Client> client;
  if (!opt.redisUrlFile.empty()) {
    // A huge message or value is skipped, the link stays.
    std::string err;
    client = tools::RedisClientFromUrlFile(
        opt.redisUrlFile, {.maxBulk = kMaxReplyBulk, .discardOversized = true}, &err);
    if (!client) return Fail(err);
  }
  Board board(Limits{}, client != nullptr);
  if (!opt.expectedFile.empty()) {
    AddExpected(board, opt.expectedFile, &status);
    if (status) return status;
  }
  std::unique_ptr<UdpFeed> udp;
  if (opt.udp) {
    udp = std::make_unique<UdpFeed>(board);
    std::string err;
    if (!udp->Open(opt.udpHost, opt.udpPort, &err)) {
      return Fail("--udp: cannot listen on " + opt.udpHost + ":" + std::to_string(opt.udpPort) +
                  ": " + err);
    }
  }
  std::unique_ptr<HistoryQuery> history;
  if (!opt.victoriaMetricsUrlFile.empty()) {
    auto t = TargetFromFile("--victoria-metrics-url-file", opt.victoriaMetricsUrlFile,
                            "VictoriaMetrics (look-back):", &status);
    if (!t) return status;
    history = std::make_unique<HistoryQuery>(std::move(*t));
  }
  std::unique_ptr<AlertsFeed> alerts;
  if (!opt.alertmanagerUrlFile.empty()) {
    auto t = TargetFromFile("--alertmanager-url-file", opt.alertmanagerUrlFile,
                            "Alertmanager:", &status);
    if (!t) return status;
    alerts = std::make_unique<AlertsFeed>(board, std::move(*t));
  }
  const MetricsFilter metricsValues(opt.metricsValues);
  HttpServer http(board, opt, login.get(), metricsValues);
  http.AddRoutes([&](httplib::Server& s) {
    AddHistoryRoutes(s, history.get(), WallClockMs);  // VictoriaMetrics keeps wall-clock times
    AddAlertRoutes(s, alerts.get());
  });
  std::string err;
  if (!http.Bind(&err)) return Fail(err);

  std::unique_ptr<RedisFeed> redisFeed;
  if (client) {
    redisFeed = std::make_unique<RedisFeed>(board, std::move(client));
    redisFeed->Start();
  }
  if (alerts) alerts->Start();
  if (udp) {
    udp->Start();
    LOG("UDP: taking datagrams on", opt.udpHost + ":" + std::to_string(udp->LocalPort()));
  }
  std::thread ticker([&board] {
    while (!board.stopping()) {
      const Ms now = board.Now();
      board.Update([&](Model& m) { m.Tick(now); });
      board.Sleep(std::chrono::milliseconds(250));
    }
  });
  {
    // A signal that comes before the server listens is not lost: Serve returns at once then.
    const tools::StopOnSignals signals([&http] { http.Stop(); });
    const std::string scheme = opt.tlsCert.empty() ? "http" : "https";
    LOG("vesktx-board: serving",
        scheme + "://" + tools::UrlHost(opt.listenHost) + ":" + std::to_string(http.port()) + "/",
        login ? "(login required)" : "");
    http.Serve();
    http.Stop();
  }
  ticker.join();
  if (redisFeed) redisFeed->Stop();
  if (udp) udp->Stop();
  if (alerts) alerts->Stop();
  LOG("vesktx-board: stopped");
  vlog::Flush();  // the writer thread would otherwise end with the process, the line unwritten
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const ParsedArgs parsed = ParseBoardArgs(args);
  if (const auto end = tools::EndOfCommandLine("vesktx-board", VESKTX_BOARD_VERSION, parsed.error,
                                               parsed.opt.help, parsed.opt.version, BoardUsage())) {
    return *end;
  }
  if (parsed.opt.hashPassword) return HashPassword();
  return Run(parsed.opt);
}
