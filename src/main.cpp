// Process entry: station code, command line, banner, configuration, then the service.
// main runs a fixed sequence of steps; a step that ends the process returns its exit
// status, and main returns it.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "conf_ini.h"
#include "flags.h"
#include "globals.h"
#include "his_send.h"
#include "log.h"
#include "platform/platform.h"
#include "rdsc.h"
#include "tx485.h"
#include "udp.h"

namespace {

std::string opt_temp;  // -temp: where to write the configuration template
bool opt_ver = false;  // -v: show the program title and stop

using StepResult = std::optional<int>;  // an exit status ends the process

StepResult ParseCommandLine(int argc, char** argv) {
  FlagResult flags = ParseFlags(std::vector<std::string>(argv, argv + argc));
  if (flags.exitStatus) {
    platform::WriteStderr(flags.stderrText);
    return flags.exitStatus;
  }
  opt_temp = flags.temp;
  opt_ver = flags.v;
  return std::nullopt;
}

// The banner on every accepted start; with -v also the title, and stop.
StepResult deal_opt_version() {
  platform::WriteStdout(fmt::format("{}-v{}\n", kProgramName, kProgramVersion));
  platform::WriteStdout(fmt::format("\tfzdm:{} StartAt: {}\n", fzdm, DateTimeText(start_time)));
  if (!opt_ver) return std::nullopt;
  platform::WriteStdout(fmt::format("\t {}\n", kProgramTitle));
  return 0;
}

StepResult LoadConfiguration() {
  cfg = DefaultCfg();
  loadCfg();  // ends the process for a missing file or a refused configuration
  return std::nullopt;
}

// Runs a thread's body for the life of the process; should it ever throw, the failure is
// logged and the body started again a second later, so no exception leaves the thread.
void RunForever(const char* what, const std::function<void()>& body) {
  for (;;) {
    try {
      body();
      return;
    } catch (const std::exception& e) {
      LOG(what, "failed:", e.what());
    } catch (...) {
      LOG(what, "failed");
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

StepResult CreateRedisPublisher() {
  rdsc = NewRdsc(cfg.RedisUrl);  // ends the process for a URL it cannot use
  return std::nullopt;
}

// The history, when the configuration turns it on: a Redis client of its own, so that
// its batches never wait for or hold up the real-time commands.
void CreateHistory() {
  if (!cfg.His) return;
  HisOptions o;
  o.spool.dir = HisDirectory(cfg.HisDir, exe_path);
  o.spool.maxEntries = static_cast<uint64_t>(cfg.HisDays) * kHisCyclesPerDay;
  o.stream = "vesk:his:" + fzdm;
  o.maxLen = cfg.HisMaxlen;
  redis::ClientOptions co = rdsc->cli->options();
  // A batch takes longer than one command on a slow link.
  co.conn.readTimeout = co.conn.writeTimeout = std::chrono::seconds(30);
  co.poolSize = 2;
  history = std::make_unique<History>(std::move(o), std::make_unique<redis::Client>(co));
}

void CreateSerialLink() {
  tx = std::make_unique<Tx485>(cfg);
  tx->publisher = rdsc.get();
  tx->his = history.get();
}

// The command listener and the UDP publisher, each on its own thread for ever.
void StartThreads() {
  std::thread([] { RunForever("ListenCmds", [] { rdsc->Start(); }); }).detach();
  std::thread([] { RunForever("UdpServ", [] { udp.Start(cfg.UdpPort, cfg.UdpAddr); }); }).detach();
  if (history) history->Start();
}

// Every way out of the process writes the log's queued lines first.
int Exit(int status) {
  vlog::Flush();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  platform::PrepareConsole();
  InitProcess();
  if (StepResult s = ParseCommandLine(argc, argv)) return Exit(*s);
  if (StepResult s = deal_opt_version()) return Exit(*s);
  if (StepResult s = deal_opt_template(opt_temp)) return Exit(*s);
  if (StepResult s = LoadConfiguration()) return Exit(*s);
  if (StepResult s = CreateRedisPublisher()) return Exit(*s);
  platform::DefaultStopSignals();
  CreateHistory();
  CreateSerialLink();
  StartThreads();
  RunForever("Start 485", [] { tx->Start(); });  // the poll cycle: never returns
  return Exit(0);
}
