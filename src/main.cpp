// Process entry: station code, command line, banner, configuration, then the service.
// main runs a fixed sequence of steps; a step that ends the process returns its exit
// status, and main returns it.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "conf_ini.h"
#include "flags.h"
#include "globals.h"
#include "log.h"
#include "platform/platform.h"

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

}  // namespace

int main(int argc, char** argv) {
  InitProcess();
  if (StepResult s = ParseCommandLine(argc, argv)) return *s;
  if (StepResult s = deal_opt_version()) return *s;
  if (StepResult s = deal_opt_template(opt_temp)) return *s;
  if (StepResult s = LoadConfiguration()) return *s;
  return 0;
}
