// vesktx-limits: serves the alarms' limits file as Prometheus series for VictoriaMetrics
// to scrape, so that the alarm rules stay fixed while operators edit the limits. The file
// is read again when it changes; a wrong one is refused with its line and reason and the
// last good limits stay in force.
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "limits_watch.h"
#include "log.h"
#include "program_head.h"
#include "prom_text.h"
#include "stop_signals.h"

namespace {

const char kUsage[] =
    R"(Usage: vesktx-limits --file FILE [--listen ADDR:PORT] [--poll-ms MS]
       vesktx-limits --check FILE
       vesktx-limits --help | --version
Serves the limits of the alarms, read from FILE, on http://ADDR:PORT/metrics for
VictoriaMetrics to scrape (docs/alarms.md). FILE is read again when its content changes;
a wrong file is refused with its line and reason (logged, and vesktx_limits_ok 0) and the
limits read before stay in force.

  --file FILE         the limits file
  --listen ADDR:PORT  where /metrics is served (default 127.0.0.1:8481; port 0: any free
                      port, shown in the log)
  --poll-ms MS        how often FILE is looked at, 100 to 60000 ms (default 1000)
  --check FILE        check FILE, print its limits or the line and reason it is refused
                      for, and exit (0: good, 1: refused)
  --help, --version
)";

// An empty file or check means the option was not given.
struct Options {
  std::string file;
  std::string check;
  std::string host = "127.0.0.1";
  int port = 8481;
  int pollMs = 1000;
  bool help = false;
  bool version = false;
};

// The reason when the command line is wrong.
std::optional<std::string> ParseArgs(const std::vector<std::string>& args, Options* o) {
  // Index 0 is the program name.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Consumes the next argument by advancing i, so the loop skips it; nullopt when the option is
    // last.
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--help") {
      o->help = true;
    } else if (a == "--version") {
      o->version = true;
    } else if (a == "--file" || a == "--check") {
      const auto v = value();
      if (!v || v->empty()) return a + " needs a file";
      (a == "--file" ? o->file : o->check) = *v;
    } else if (a == "--listen") {
      const auto v = value();
      uint16_t port = 0;
      if (!v || !tools::ParseHostPort(*v, false, &o->host, &port))
        return "--listen needs ADDR:PORT";
      o->port = port;
    } else if (a == "--poll-ms") {
      const auto v = value();
      if (!v || !tools::ParseWholeNumber(*v, 100, 60000, &o->pollMs))
        return "--poll-ms needs 100 to 60000";
    } else {
      return "unknown option " + a;
    }
  }
  // --help or --version alone needs no file.
  if (!o->help && !o->version && o->file.empty() && o->check.empty()) return "--file is needed";
  return std::nullopt;
}

int Check(const std::string& file) {
  std::string text, reason;
  if (!limits::ReadLimitsFile(file, &text, &reason)) {
    std::cout << file << ": refused: " << reason << "\n";
    return 1;
  }
  const limits::ParseResult r = limits::Parse(text);
  if (r.refusal) {
    std::cout << file << ":" << r.refusal->line << ": refused: " << r.refusal->reason << "\n";
    return 1;
  }
  // A State with no refusal, time 0 and counters 0, so the printout shows vesktx_limits_ok 1 and a
  // load time of 0.000.
  std::cout << limits::RenderMetrics(limits::State{r.limits, std::nullopt, 0, 0, 0});
  std::cout << file << ": good, " << r.limits.size() << " limits\n";
  return 0;
}

double UnixSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

int Serve(const Options& opt) {
  limits::Watcher watcher(opt.file);
  // Polled once before serving, so the first scrape already shows the limits or the refusal; a
  // refused or unreadable file does not stop the start.
  watcher.Poll(UnixSeconds());

  httplib::Server http;
  http.Get("/metrics", [&watcher](const httplib::Request&, httplib::Response& res) {
    res.set_content(watcher.Metrics(), "text/plain; version=0.0.4; charset=utf-8");
  });
  http.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("vesktx-limits: the limits are on /metrics\n", "text/plain; charset=utf-8");
  });
  // With --listen port 0 the bound port is returned; 0 or less means binding failed, and the exit
  // status is 2.
  const int port = tools::BindServer(http, opt.host, opt.port);
  if (port <= 0) {
    std::cerr << "vesktx-limits: cannot listen on " << opt.host << ":" << opt.port << "\n";
    return 2;
  }

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread poller([&] {
    std::unique_lock lock(mutex);
    // The predicate is true only once stopping is set; each timeout of pollMs without it runs one
    // Poll.
    while (!wake.wait_for(lock, std::chrono::milliseconds(opt.pollMs), [&] { return stopping; })) {
      // The mutex is released during Poll, so a stop request is not held up by a slow read.
      lock.unlock();
      watcher.Poll(UnixSeconds());
      lock.lock();
    }
  });
  LOGF("vesktx-limits: serving http://{}:{}/metrics from {}", tools::UrlHost(opt.host), port,
       opt.file);
  tools::ServeUntilSignal(http);
  {
    // stopping is set under the mutex so the poller cannot miss it between its check and its wait;
    // the notify wakes it without waiting out pollMs.
    std::lock_guard lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  // Joined before watcher goes out of scope, because the poller uses it by reference.
  poller.join();
  LOG("vesktx-limits: stopped");
  vlog::Flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  const auto err = ParseArgs(std::vector<std::string>(argv, argv + argc), &opt);
  if (const auto end = tools::EndOfCommandLine("vesktx-limits", VESKTX_LIMITS_VERSION, err,
                                               opt.help, opt.version, kUsage)) {
    return *end;
  }
  // --check takes precedence over --file.
  if (!opt.check.empty()) return Check(opt.check);
  return Serve(opt);
}
